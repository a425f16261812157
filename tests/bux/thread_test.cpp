/*
 * Tests starting, stopping, joining, restarting, pinning and prioritising threads, plus values
 * kept per thread under a key. Most tests use a worker whose main records what it sees of itself
 * in its fields and then raises a running flag. The test waits for that flag, for the end of
 * execution or for a join before it reads those fields.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bux/release_pool.h"
#include "bux/log.h"
#include "bux/thread.h"
#include "thread_support.h"

namespace {

using namespace threaded;

// Runs until asked to stop (or until released, when it ignores the stop flag) and records what
// it saw of itself from its own thread.
class ThreadTestWorker : public BUXBThread {
    BUX_CLASS(ThreadTestWorker, BUXBThread)

public:
    std::atomic<bool> ignoreStop{false};
    // Ends the loop in main even when ignoreStop is set.
    std::atomic<bool> letGo{false};
    std::atomic<bool> returnAtOnce{false};
    std::atomic<bool> running{false};
    std::atomic<bool> sawCaller{false};
    // Starts true, so the false a test expects can only have been written by main.
    std::atomic<bool> sawOther{true};
    std::atomic<uint64_t> selfUid{0};
    std::atomic<int> runs{0};
    std::atomic<int>* pooledDeallocs = nullptr;
    // Not atomic, unlike the flags: read it only after a join.
    cpu_set_t cpus;

    void main() override {
        runs++;
        sawCaller = isCaller();
        sawOther = isExecutingButNotTheCaller();
        selfUid = getUid();
        sched_getaffinity(0, sizeof(cpus), &cpus);
        if (pooledDeallocs) autoreleaseCountedToken(pooledDeallocs);
        // Set after the records above, so a test that sees it true can read the atomic ones, and
        // the token is already in the pool.
        running = true;
        if (returnAtOnce) return;
        while (!letGo && (ignoreStop || !shouldStop())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
BUX_IMPLEMENT_CLASS(ThreadTestWorker);

// Bit n of the mask names CPU n, so 1u << 3 asks for CPU 3 alone.
BUXTRef<ThreadTestWorker> makeWorker(uint32_t affinity = 0) {
    return BUXTRef<ThreadTestWorker>::adopt(
        static_cast<ThreadTestWorker*>(ThreadTestWorker::alloc()->initWithAffinity(affinity)));
}

TEST(Thread, StartsOnceAndKnowsItsOwnThread) {
    auto worker = makeWorker();
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->getUid(), 0u);
    EXPECT_FALSE(worker->isExecuting());
    ASSERT_TRUE(worker->start());
    EXPECT_FALSE(worker->start());  // already executing: nothing new is made
    ASSERT_TRUE(waitFor([&] { return worker->running.load(); }));
    // Still 1, so the refused second start did not run main again.
    EXPECT_EQ(worker->runs, 1);
    EXPECT_TRUE(worker->isExecuting());
    EXPECT_TRUE(worker->sawCaller);
    EXPECT_FALSE(worker->sawOther);
    // The same questions asked from the test's thread give the opposite answers to those main
    // recorded.
    EXPECT_FALSE(worker->isCaller());
    EXPECT_TRUE(worker->isExecutingButNotTheCaller());
    EXPECT_NE(worker->getUid(), 0u);
    EXPECT_EQ(worker->getUid(), worker->selfUid.load());

    EXPECT_FALSE(worker->shouldStop());
    worker->stopAndJoin();
    // The stop flag outlives the join, while the uid goes back to 0.
    EXPECT_TRUE(worker->shouldStop());
    EXPECT_FALSE(worker->isExecuting());
    EXPECT_EQ(worker->getUid(), 0u);
    EXPECT_FALSE(worker->isExecutingButNotTheCaller());
}

TEST(Thread, TimedStopLeavesAThreadThatIgnoresItRunning) {
    auto worker = makeWorker();
    // Leaves letGo as the only way out of the loop, so the timed stop has to run out.
    worker->ignoreStop = true;
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(waitFor([&] { return worker->running.load(); }));
    auto start = Clock::now();
    EXPECT_FALSE(worker->stopAndJoinWithTimeout(80));
    // msSince drops fractions, so 79.9 ms counts as 79; hence the bound one below the timeout.
    EXPECT_GE(msSince(start), 79);
    EXPECT_TRUE(worker->isExecuting());
    EXPECT_FALSE(worker->joinWithTimeout(0));

    // Must come before the long join: with the stop flag ignored, the loop would otherwise never
    // end.
    worker->letGo = true;
    EXPECT_TRUE(worker->joinWithTimeout(20000));
    EXPECT_FALSE(worker->isExecuting());
    EXPECT_TRUE(worker->stopAndJoinWithTimeout(0));  // not executing: true at once
}

TEST(Thread, RestartsAfterItsMainReturned) {
    auto worker = makeWorker();
    worker->returnAtOnce = true;
    // No join between the passes: each later start finds a thread that has ended but was not
    // joined, and must still run main once more.
    for (int run = 1; run <= 3; run++) {
        ASSERT_TRUE(worker->start()) << run;
        ASSERT_TRUE(waitFor([&] { return !worker->isExecuting(); }));
        EXPECT_EQ(worker->runs, run);
    }
    worker->join();
}

// Size of the process's address space in kB, or 0 when the status file cannot be opened, which the
// caller takes as a reason to skip.
uint64_t virtualMemoryKB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    uint64_t kb = 0;
    while (fgets(line, sizeof(line), status)) {
        // Skips the 7 characters of the label; strtoull then passes over the blanks and stops at
        // the unit.
        if (strncmp(line, "VmSize:", 7) == 0) kb = strtoull(line + 7, nullptr, 10);
    }
    fclose(status);
    return kb;
}

TEST(Thread, ThreadsWhoseMainReturnedLeaveNoHandleBehind) {
    // An ended thread that is never joined keeps its whole stack mapped. Start and drop many
    // threads whose main returns on its own; the address space must not grow by their stacks.
    const int kThreads = 48;
    for (int i = 0; i < 4; i++) {  // warm up the C library's stack cache
        auto worker = makeWorker();
        worker->returnAtOnce = true;
        worker->start();
        waitFor([&] { return !worker->isExecuting(); });
    }
    uint64_t before = virtualMemoryKB();
    for (int i = 0; i < kThreads; i++) {
        auto worker = makeWorker();
        worker->returnAtOnce = true;
        ASSERT_TRUE(worker->start());
        ASSERT_TRUE(waitFor([&] { return !worker->isExecuting(); }));
        // Released here without any join call.
    }
    uint64_t after = virtualMemoryKB();
    if (before == 0) GTEST_SKIP() << "no /proc";
    // The limit is 128 MB, about 2.7 MB for each of the 48 threads. Stacks of 8 MB left mapped
    // would add 384 MB and fail. Adding to the old size, not subtracting, keeps the unsigned
    // comparison right when the address space shrank.
    EXPECT_LT(after, before + 128 * 1024) << "grew by " << (after - before) << " kB";
}

TEST(Thread, MainRunsInsideAPoolOfItsOwn) {
    // Declared before the worker so that it outlives it; the token keeps only its address.
    std::atomic<int> deallocs{0};
    auto worker = makeWorker();
    worker->pooledDeallocs = &deallocs;
    worker->returnAtOnce = true;
    ASSERT_TRUE(worker->start());
    worker->join();
    // main makes no pool itself, so a count of 1 after the join shows that the thread's own pool
    // was drained before it ended.
    EXPECT_EQ(deallocs, 1);
}

TEST(Thread, AffinityStaysInsideTheAllowedCPUs) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = -1;
    // The mask has 32 bits, so a CPU numbered 32 or above cannot be named in it.
    for (int cpu = 0; cpu < 32 && first < 0; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) first = cpu;
    }
    if (first < 0) GTEST_SKIP() << "no CPU below 32";

    // One allowed CPU: the thread runs there only.
    auto pinned = makeWorker(1u << first);
    pinned->returnAtOnce = true;
    ASSERT_TRUE(pinned->start());
    pinned->join();
    EXPECT_EQ(CPU_COUNT(&pinned->cpus), 1);
    EXPECT_TRUE(CPU_ISSET(first, &pinned->cpus));

    // Every bit: the set is cut down to the allowed CPUs.
    auto all = makeWorker(0xFFFFFFFFu);
    all->returnAtOnce = true;
    ASSERT_TRUE(all->start());
    all->join();
    // Checks for a subset, not equality, since allowed CPUs above 31 may be absent. With CPUs 0 to
    // 3 allowed, bits 4 to 31 must have been dropped.
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &all->cpus)) {
            EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << cpu;
        }
    }

    cpu_set_t set;
    BUXFThreadAffinitySet(0, &set);
    // The set was not initialised here, so a count of 0 shows that the call clears it.
    EXPECT_EQ(CPU_COUNT(&set), 0);
}

TEST(Thread, MaskNamingNoAllowedCPUStillStarts) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = -1, second = -1;
    for (int cpu = 0; cpu < 32; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (first < 0) {
            first = cpu;
        } else if (second < 0) {
            second = cpu;
        }
    }
    if (second < 0) GTEST_SKIP() << "needs two CPUs";
    // A creator confined to one CPU asks for another one only: the thread runs unpinned, and
    // nothing was refused, so nothing is logged.
    static std::atomic<int> refusals{0};
    // Static, so the lambda below can reach it without a capture; reset because it keeps its value
    // if the test is repeated in one process.
    refusals = 0;
    BUXFLogSetRoute([](const char* line) {
        if (std::strstr(line, "failed to set affinity")) refusals++;
        return false;
    });
    bool started = false;
    cpu_set_t seen;
    CPU_ZERO(&seen);
    // sched_setaffinity with 0 changes the calling thread only, so confining a separate thread
    // leaves the test's own CPUs alone. A thread it creates inherits that confinement, which is
    // why the unpinned worker is expected on the first CPU.
    std::thread creator([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        sched_setaffinity(0, sizeof(one), &one);
        auto worker = makeWorker(1u << second);
        worker->returnAtOnce = true;
        started = worker->start();
        worker->join();
        seen = worker->cpus;
    });
    creator.join();
    // Only after the join, so that lines logged while the worker starts and runs still reach the
    // counter.
    BUXFLogSetRoute(nullptr);
    EXPECT_TRUE(started);
    EXPECT_TRUE(CPU_ISSET(first, &seen));
    EXPECT_FALSE(CPU_ISSET(second, &seen));
    EXPECT_EQ(refusals.load(), 0);
}

TEST(Thread, PriorityLevels) {
    // The expected values follow one pattern: level 0 is min, levels 6 and 7 are max, and levels 1
    // to 5 add 10, 30, 50, 70 or 90 percent of (max - min + 1), rounded down, to min. For 1..99,
    // level 2 is 1 + 29 = 30; for -20..19, level 1 is -20 + 4 = -16.
    struct Case {
        int32_t min, max;
        int32_t want[8];
    } cases[] = {
        {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, 99, {1, 10, 30, 50, 70, 90, 99, 99}},
        {0, 9, {0, 1, 3, 5, 7, 9, 9, 9}},
        {-20, 19, {-20, -16, -8, 0, 8, 16, 19, 19}},
    };
    for (const Case& c : cases) {
        for (uint32_t level = 0; level < 8; level++) {
            EXPECT_EQ(BUXFThreadPriorityOfLevel(level, c.min, c.max), c.want[level])
                << "bounds " << c.min << ".." << c.max << " level " << level;
        }
    }
    // On Linux both bounds of SCHED_OTHER are 0, so the first row above is the case that applies
    // there.
    EXPECT_EQ(gPriorityMin, sched_get_priority_min(SCHED_OTHER));
    EXPECT_EQ(gPriorityMax, sched_get_priority_max(SCHED_OTHER));

    auto worker = makeWorker();
    ASSERT_TRUE(worker->startWithPriority(3));
    ASSERT_TRUE(waitFor([&] { return worker->running.load(); }));
    worker->stopAndJoin();
}

// A target whose operation runs as the default main.
class ThreadTestTarget : public BUXBObject {
    BUX_CLASS(ThreadTestTarget, BUXBObject)

public:
    std::atomic<BUXBObject*> received{nullptr};
    BUXBObject* work(BUXBObject* object) {
        received = object;
        return nullptr;
    }
    // Registers work with the class so that the selector given to the thread can be resolved to
    // it.
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, ThreadTestTarget, work); }
};
BUX_IMPLEMENT_CLASS(ThreadTestTarget);

TEST(Thread, DefaultMainPerformsTheSelectorOnTheTarget) {
    ThreadTestTarget* target = ThreadTestTarget::alloc();
    BUXBObject* object = BUXBObject::new_();
    BUXBThread* thread = BUXBThread::alloc()->initWithTarget_selector_object(target, BUX_SEL(work), object);
    ASSERT_NE(thread, nullptr);
    // One reference is the test's and one the thread's; releasing the thread must give its own
    // back, leaving 1.
    EXPECT_EQ(target->retainCount(), 2u);
    EXPECT_EQ(object->retainCount(), 2u);
    ASSERT_TRUE(thread->start());
    thread->join();
    EXPECT_EQ(target->received.load(), object);
    thread->release();
    EXPECT_EQ(target->retainCount(), 1u);
    EXPECT_EQ(object->retainCount(), 1u);
    target->release();
    object->release();
}

TEST(Thread, ReleasingARunningThreadStopsAndJoinsIt) {
    std::atomic<int> deallocs{0};
    ThreadTestWorker* worker = static_cast<ThreadTestWorker*>(ThreadTestWorker::alloc()->init());
    worker->pooledDeallocs = &deallocs;
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(waitFor([&] { return worker->running.load(); }));
    // The worker is still looping here, so the release itself has to stop it and wait. The pointer
    // must not be used afterwards.
    worker->release();
    EXPECT_EQ(deallocs, 1);  // the thread ended and drained its pool
}

// Adds up the values destroyed instead of counting calls, so the total tells whose they were: 10
// is the other thread's, 1 this thread's, 11 both.
std::atomic<int> gKeyDestroyed{0};

TEST(ThreadKey, ValuesArePerThread) {
    BUXTThreadKey key = BUXFThreadKeyCreate([](void* value) { gKeyDestroyed += *static_cast<int*>(value); });
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(BUXFThreadKeyFetch(key), nullptr);
    int mine = 1, theirs = 10;
    BUXFThreadKeyStore(key, &mine);
    // Starts non-null, so the null expected later proves that the other thread's fetch did not see
    // this thread's value.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    std::thread other([&] {
        seenBefore = BUXFThreadKeyFetch(key);
        BUXFThreadKeyStore(key, &theirs);
        seenAfter = BUXFThreadKeyFetch(key);
    });
    other.join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    EXPECT_EQ(BUXFThreadKeyFetch(key), &mine);
    EXPECT_EQ(gKeyDestroyed, 10);  // the other thread's value went to the destructor
    // Empties this thread's slot before the key goes, so it no longer holds the address of a
    // local.
    BUXFThreadKeyStore(key, nullptr);
    BUXFThreadKeyDelete(key);

    // A null key is accepted by all three calls, and fetch answers null.
    EXPECT_EQ(BUXFThreadKeyFetch(nullptr), nullptr);
    BUXFThreadKeyStore(nullptr, &mine);
    BUXFThreadKeyDelete(nullptr);
}

}  // namespace
