// Coroutines: the switch and its stacks, the life cycle of a body, calls with their argument and
// ancillary, release pools that travel with the coroutine, nesting and the thread records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bux/coroutine.h"
#include "bux/coroutine_context.h"
#include "bux/dictionary.h"
#include "bux/release_pool.h"
#include "bux/values.h"

namespace {

// Stacks big enough for the bodies below also when every frame carries sanitizer redzones.
constexpr uint64_t kRoomyStack = 256 * 1024;

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Counts its deallocations.
class CoroutineTestToken : public BUXBObject {
    BUX_CLASS(CoroutineTestToken, BUXBObject)

public:
    int* deallocs = nullptr;
    void dealloc() override {
        if (deallocs) ++*deallocs;
        super::dealloc();
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestToken);

// What a body saw at one of its waits.
struct Seen {
    uint32_t state;
    BUXTCode code;
    BUXBObject* argument;
    BUXCDictionary* ancillary;
    uint32_t argumentCount;  // the argument's count while the body held it
    BUXBCoroutine* running;  // BUXBCoroutine::caller() inside the body
};

// Shared with the test so that it outlives the coroutine.
struct Journal {
    std::vector<Seen> seen;
    int passes = 0;
    int deallocs = 0;
};

// A body that records every wait. `finishAfter` passes end it (0: never by itself); with
// `ignoreQuit` it goes on waiting after a quit.
class CoroutineTestBody : public BUXBCoroutine {
    BUX_CLASS(CoroutineTestBody, BUXBCoroutine)

public:
    Journal* journal = nullptr;
    int finishAfter = 0;
    bool ignoreQuit = false;

    bool main() override {
        journal->passes++;
        if (finishAfter && journal->passes >= finishAfter) return true;
        for (;;) {
            Seen s{};
            s.state = awaitCode_argument_andAncillary(&s.code, &s.argument, &s.ancillary);
            s.argumentCount = s.argument ? s.argument->retainCount() : 0;
            s.running = BUXBCoroutine::caller();
            journal->seen.push_back(s);
            // A quit that is not honoured: the body waits again within the same pass.
            if (!(ignoreQuit && s.state == kBUXCoroutineQuit)) return false;
        }
    }
    void dealloc() override {
        journal->deallocs++;
        super::dealloc();
    }

    static CoroutineTestBody* make(Journal* journal, uint64_t stack = kRoomyStack) {
        CoroutineTestBody* body = alloc();
        if (body) body->journal = journal;
        return body ? static_cast<CoroutineTestBody*>(body->initWithStackSize(stack)) : nullptr;
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestBody);

// The mapping of /proc/self/maps that holds an address: its permission text ("rw-p"), or "".
std::string permissionsAt(const void* address) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return "";
    char line[512];
    std::string found;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    while (fgets(line, sizeof line, maps)) {
        uintptr_t low = 0, high = 0;
        char perms[8] = {0};
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &low, &high, perms) != 3) continue;
        if (a >= low && a < high) {
            found = perms;
            break;
        }
    }
    fclose(maps);
    return found;
}

TEST(Coroutine, StacksAreWholePagesAboveFourGuardPages) {
    const size_t page = pageSize();
    const size_t fallback = kBUXCoroutineDefaultStackWords * sizeof(void*);
    struct Case {
        const char* name;
        bool viaInit;
        uint64_t bytes;
        size_t expected;
    } cases[] = {
        {"init", true, 0, page},
        {"zero", false, 0, fallback},
        {"below one pointer", false, sizeof(void*) - 1, fallback},
        // The size counts whole pointers: a part of one is dropped.
        {"one byte over a page", false, page + 1, page},
        {"one pointer over a page", false, page + sizeof(void*), 2 * page},
        {"exact pages", false, 3 * page, 3 * page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXBCoroutine* coroutine =
            c.viaInit ? BUXBCoroutine::new_() : BUXBCoroutine::alloc()->initWithStackSize(c.bytes);
        ASSERT_NE(coroutine, nullptr);
        EXPECT_EQ(coroutine->stackSize(), c.expected);
        char* base = static_cast<char*>(coroutine->stackBase());
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % page, 0u);
        // Readable and writable, never executable; the four pages below are inaccessible.
        EXPECT_EQ(permissionsAt(base), "rw-p");
        EXPECT_EQ(permissionsAt(base + c.expected - 1), "rw-p");
        EXPECT_EQ(permissionsAt(base - 1), "---p");
        EXPECT_EQ(permissionsAt(base - kBUXCoroutineGuardPages * page), "---p");
        EXPECT_FALSE(coroutine->isAlive());
        coroutine->release();
    }
}

// Recurses until the stack runs out.
__attribute__((noinline)) int descend(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    __asm__ volatile("" : : "r"(frame) : "memory");
    if (depth == 0) return frame[0];
    return descend(depth - 1) + frame[0];
}

class CoroutineTestOverflow : public BUXBCoroutine {
    BUX_CLASS(CoroutineTestOverflow, BUXBCoroutine)

public:
    bool main() override {
        if (awaitCode_argument_andAncillary(nullptr, nullptr, nullptr) == kBUXCoroutineCall) descend(1 << 24);
        return true;
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestOverflow);

// Atomic: the handler reads them on the coroutine's stack, which thread checkers see as a
// thread of its own.
std::atomic<uintptr_t> gGuardLow{0};
std::atomic<uintptr_t> gGuardHigh{0};

constexpr int kHitGuard = 42;
constexpr int kHitElsewhere = 43;

void onSegv(int, siginfo_t* info, void*) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool inGuard = address >= gGuardLow.load(std::memory_order_relaxed) &&
                   address < gGuardHigh.load(std::memory_order_relaxed);
    _exit(inGuard ? kHitGuard : kHitElsewhere);
}

TEST(Coroutine, AnOverflowFaultsInTheGuardPages) {
    BUXBCoroutine* coroutine = CoroutineTestOverflow::new_();  // one page of stack
    ASSERT_NE(coroutine, nullptr);
    coroutine->boot();
    ASSERT_TRUE(coroutine->isAlive());
    gGuardHigh = reinterpret_cast<uintptr_t>(coroutine->stackBase());
    gGuardLow = gGuardHigh - kBUXCoroutineGuardPages * pageSize();

    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The handler runs on a stack of its own: the faulting one is exhausted.
        static char altStack[64 * 1024];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        sigaltstack(&ss, nullptr);
        struct sigaction action {};
        action.sa_sigaction = onSegv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGSEGV, &action, nullptr);
        coroutine->call();
        _exit(0);
    }
    // A bounded wait: a child stuck anywhere is killed and the test fails.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && ended == 0; i++) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) usleep(10 * 1000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kHitGuard);
    coroutine->release();
}

TEST(Coroutine, BootRunsToTheFirstWaitAndCallsCarryCodeArgumentAndAncillary) {
    Journal journal;
    CoroutineTestBody* body = CoroutineTestBody::make(&journal);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(BUXBCoroutine::caller(), nullptr);

    // Never booted: a call does not switch.
    EXPECT_FALSE(body->callWithCode(BUXTCode::make(1, 2, 3)));
    EXPECT_EQ(journal.passes, 0);

    body->boot();
    EXPECT_TRUE(body->isAlive());
    EXPECT_EQ(journal.passes, 1);
    EXPECT_TRUE(journal.seen.empty());

    int tokenDeallocs = 0;
    CoroutineTestToken* token = CoroutineTestToken::new_();
    token->deallocs = &tokenDeallocs;
    BUXCDictionary* ancillary = BUXCDictionary::new_();
    BUXTCode code = BUXTCode::make(7, 8, 9);
    EXPECT_TRUE(body->callWithCode_argument_andAncillary(code, token, ancillary));
    EXPECT_TRUE(body->callWithCode_andArgument(BUXTCode::make(4, 0, 0), token));
    EXPECT_TRUE(body->call());
    ASSERT_EQ(journal.seen.size(), 3u);

    const Seen& first = journal.seen[0];
    EXPECT_EQ(first.state, kBUXCoroutineCall);
    EXPECT_TRUE(first.code == code);
    EXPECT_EQ(first.argument, token);
    EXPECT_EQ(first.ancillary, ancillary);
    EXPECT_EQ(first.argumentCount, 2u);  // retained for the call
    EXPECT_EQ(first.running, body);
    EXPECT_TRUE(journal.seen[1].code == BUXTCode::make(4, 0, 0));
    EXPECT_EQ(journal.seen[1].ancillary, nullptr);
    EXPECT_TRUE(journal.seen[2].code.isNull());
    EXPECT_EQ(journal.seen[2].argument, nullptr);

    // Released again after each call.
    EXPECT_EQ(token->retainCount(), 1u);
    EXPECT_EQ(ancillary->retainCount(), 1u);
    EXPECT_EQ(BUXBCoroutine::caller(), nullptr);
    token->release();
    ancillary->release();
    EXPECT_EQ(tokenDeallocs, 1);

    // Quit: the wait sees state 3 and the body ends.
    body->quit();
    EXPECT_FALSE(body->isAlive());
    ASSERT_EQ(journal.seen.size(), 4u);
    EXPECT_EQ(journal.seen[3].state, kBUXCoroutineQuit);
    EXPECT_EQ(journal.passes, 4);

    // Ended: neither calls nor quits switch in, nor does its destruction.
    EXPECT_FALSE(body->call());
    body->quit();
    body->release();
    EXPECT_EQ(journal.passes, 4);
    EXPECT_EQ(journal.seen.size(), 4u);
    EXPECT_EQ(journal.deallocs, 1);
}

TEST(Coroutine, EndingAndDestruction) {
    struct Case {
        const char* name;
        int finishAfter;
        bool ignoreQuit;
        bool aliveAfterBoot;
        size_t seenAtDestruction;  // waits recorded after release
        uint32_t lastState;
    } cases[] = {
        // A body that finishes on its first pass ends inside boot.
        {"finishes at once", 1, false, false, 0, 0},
        // Destroying an alive coroutine switches in once with state 3.
        {"alive when released", 0, false, true, 1, kBUXCoroutineQuit},
        // A body that ignores the quit is still freed, stack and all.
        {"ignores the quit", 0, true, true, 1, kBUXCoroutineQuit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        CoroutineTestBody* body = CoroutineTestBody::make(&journal);
        ASSERT_NE(body, nullptr);
        body->finishAfter = c.finishAfter;
        body->ignoreQuit = c.ignoreQuit;
        body->boot();
        EXPECT_EQ(body->isAlive(), c.aliveAfterBoot);
        EXPECT_EQ(body->call(), c.aliveAfterBoot);
        size_t before = journal.seen.size();
        body->release();
        EXPECT_EQ(journal.deallocs, 1);
        ASSERT_EQ(journal.seen.size(), before + c.seenAtDestruction);
        if (c.seenAtDestruction) {
            EXPECT_EQ(journal.seen.back().state, c.lastState);
        }
    }
}

// Keeps many integer and floating-point values live across every switch, so that a switch that
// loses a callee-saved register of either kind changes the result.
#define MIX_DECLARE(seed)                                                                      \
    double d0 = (seed) + 0.5, d1 = (seed) + 1.25, d2 = (seed) + 2.125, d3 = (seed) + 3.0625;   \
    double d4 = (seed) + 4.5, d5 = (seed) + 5.25, d6 = (seed) + 6.125, d7 = (seed) + 7.0625;   \
    uint32_t u0 = (seed) + 11u, u1 = (seed) + 13u, u2 = (seed) + 17u, u3 = (seed) + 19u;       \
    uint32_t u4 = (seed) + 23u, u5 = (seed) + 29u, u6 = (seed) + 31u, u7 = (seed) + 37u
#define MIX_STEP()                                                                              \
    do {                                                                                        \
        d0 = d0 * 0.75 + d7; d1 = d1 * 0.5 + d0; d2 = d2 * 0.25 + d1; d3 = d3 * 0.125 + d2;     \
        d4 = d4 * 0.75 - d3; d5 = d5 * 0.5 - d4; d6 = d6 * 0.25 - d5; d7 = d7 * 0.125 - d6;     \
        u0 = u0 * 31u + u7; u1 = u1 * 37u + u0; u2 = u2 * 41u + u1; u3 = u3 * 43u + u2;         \
        u4 = u4 * 47u ^ u3; u5 = u5 * 53u ^ u4; u6 = u6 * 59u ^ u5; u7 = u7 * 61u ^ u6;         \
    } while (0)
#define MIX_RESULT()                                                                            \
    (d0 + d1 * 3 + d2 * 5 + d3 * 7 + d4 * 11 + d5 * 13 + d6 * 17 + d7 * 19 +                    \
     static_cast<double>(u0 ^ u1 ^ (u2 << 1) ^ (u3 << 2) ^ (u4 << 3) ^ (u5 << 4) ^ (u6 << 5) ^ (u7 << 6)))

constexpr int kMixRounds = 200;

__attribute__((noinline)) double mixWithoutSwitches(uint32_t seed) {
    MIX_DECLARE(seed);
    for (int i = 0; i < kMixRounds; i++) {
        MIX_STEP();
        __asm__ volatile("" ::: "memory");
    }
    return MIX_RESULT();
}

class CoroutineTestMixer : public BUXBCoroutine {
    BUX_CLASS(CoroutineTestMixer, BUXBCoroutine)

public:
    double result = 0;
    bool main() override {
        MIX_DECLARE(1000u);
        for (int i = 0; i < kMixRounds; i++) {
            MIX_STEP();
            yield();
        }
        result = MIX_RESULT();
        return true;
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestMixer);

TEST(Coroutine, CalleeSavedRegistersSurviveEverySwitch) {
    CoroutineTestMixer* mixer = static_cast<CoroutineTestMixer*>(CoroutineTestMixer::alloc()->initWithStackSize(kRoomyStack));
    ASSERT_NE(mixer, nullptr);
    mixer->boot();
    MIX_DECLARE(7u);
    int rounds = 0;
    while (mixer->isAlive()) {
        MIX_STEP();
        mixer->call();
        rounds++;
    }
    EXPECT_EQ(rounds, kMixRounds);
    EXPECT_EQ(MIX_RESULT(), mixWithoutSwitches(7u));
    EXPECT_EQ(mixer->result, mixWithoutSwitches(1000u));
    mixer->release();
}

// Makes a release pool of its own, autoreleases a token into it while suspended, and drains it
// on the next call.
class CoroutineTestPooler : public BUXBCoroutine {
    BUX_CLASS(CoroutineTestPooler, BUXBCoroutine)

public:
    int* deallocs = nullptr;
    BUXCAutoreleasePool* poolAtStart = reinterpret_cast<BUXCAutoreleasePool*>(1);
    uint64_t pendingBeforeDrain = 0;
    bool main() override {
        poolAtStart = BUXCAutoreleasePool::localPool();
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        CoroutineTestToken* token = CoroutineTestToken::new_();
        token->deallocs = deallocs;
        BUXFAutorelease(token);
        yield();
        pendingBeforeDrain = pool->pendingCount();
        pool->release();
        yield();
        return true;
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestPooler);

TEST(Coroutine, TheReleasePoolTravelsWithTheCoroutine) {
    int deallocs = 0;
    auto* pooler = static_cast<CoroutineTestPooler*>(CoroutineTestPooler::alloc()->initWithStackSize(kRoomyStack));
    ASSERT_NE(pooler, nullptr);
    pooler->deallocs = &deallocs;
    BUXCAutoreleasePool* mine = BUXCAutoreleasePool::localPool();
    uint64_t pending = mine ? mine->pendingCount() : 0;

    pooler->boot();
    EXPECT_EQ(pooler->poolAtStart, nullptr);  // the body starts without a pool
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), mine);
    EXPECT_EQ(mine ? mine->pendingCount() : 0, pending);
    EXPECT_EQ(deallocs, 0);

    pooler->call();
    EXPECT_EQ(pooler->pendingBeforeDrain, 1u);
    EXPECT_EQ(deallocs, 1);
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), mine);
    pooler->release();
}

TEST(Coroutine, APoolLeftBehindIsDrainedWithTheCoroutine) {
    int deallocs = 0;
    auto* pooler = static_cast<CoroutineTestPooler*>(CoroutineTestPooler::alloc()->initWithStackSize(kRoomyStack));
    ASSERT_NE(pooler, nullptr);
    pooler->deallocs = &deallocs;
    BUXCAutoreleasePool* mine = BUXCAutoreleasePool::localPool();
    pooler->boot();
    // Destruction quits it; yield does not end the body, which is freed anyway, pool and all.
    pooler->release();
    EXPECT_EQ(deallocs, 1);
    EXPECT_EQ(BUXCAutoreleasePool::localPool(), mine);
}

// Calls an inner coroutine from its own body and records who runs where.
class CoroutineTestOuter : public BUXBCoroutine {
    BUX_CLASS(CoroutineTestOuter, BUXBCoroutine)

public:
    CoroutineTestBody* inner = nullptr;
    BUXBCoroutine* runningBefore = nullptr;
    BUXBCoroutine* runningAfter = nullptr;
    bool innerCallResult = true;
    bool runsItself = false;
    bool main() override {
        runningBefore = BUXBCoroutine::caller();
        inner->boot();
        inner->callWithCode(BUXTCode::make(5, 0, 0));
        runningAfter = BUXBCoroutine::caller();
        runsItself = isRunning() && !inner->isRunning();
        // Switching into itself, or into a coroutine down its own caller chain, is refused.
        innerCallResult = callWithCode(BUXTCode::make(6, 0, 0));
        yield();
        return true;
    }
};
BUX_IMPLEMENT_CLASS(CoroutineTestOuter);

TEST(Coroutine, ACoroutineCallsAnotherAsItsCaller) {
    Journal journal;
    CoroutineTestBody* inner = CoroutineTestBody::make(&journal);
    auto* outer = static_cast<CoroutineTestOuter*>(CoroutineTestOuter::alloc()->initWithStackSize(kRoomyStack));
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(outer, nullptr);
    outer->inner = inner;
    outer->boot();
    EXPECT_EQ(outer->runningBefore, outer);
    EXPECT_EQ(outer->runningAfter, outer);
    EXPECT_FALSE(outer->innerCallResult);
    EXPECT_TRUE(outer->runsItself);
    EXPECT_FALSE(outer->isRunning());
    ASSERT_EQ(journal.seen.size(), 1u);
    EXPECT_EQ(journal.seen[0].running, inner);
    EXPECT_TRUE(journal.seen[0].code == BUXTCode::make(5, 0, 0));
    EXPECT_EQ(BUXBCoroutine::caller(), nullptr);
    // The inner one, suspended inside the outer's run, is now resumed from the thread.
    EXPECT_TRUE(inner->callWithCode(BUXTCode::make(8, 0, 0)));
    EXPECT_EQ(journal.seen.size(), 2u);
    EXPECT_EQ(journal.seen[1].running, inner);
    outer->call();
    EXPECT_FALSE(outer->isAlive());
    outer->release();
    inner->release();
}

TEST(Coroutine, WaitsOutsideTheBodyDoNotSwitch) {
    Journal journal;
    CoroutineTestBody* body = CoroutineTestBody::make(&journal);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->yield(), kBUXCoroutineQuit);
    body->boot();
    BUXTCode code = BUXTCode::make(1, 1, 1);
    EXPECT_EQ(body->awaitCode_argument_andAncillary(&code, nullptr, nullptr), kBUXCoroutineQuit);
    EXPECT_TRUE(code == BUXTCode::make(1, 1, 1));
    body->release();
}

// Each thread keeps its own record; coroutines on several threads at once stay apart, and a
// thread's record goes when the thread ends.
TEST(Coroutine, ThreadsKeepTheirOwnRecords) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::vector<std::thread> threads;
    int passes[kThreads] = {0};
    bool clean[kThreads] = {false};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &passes, &clean] {
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            Journal journal;
            CoroutineTestBody* body = CoroutineTestBody::make(&journal);
            if (!body) return;
            body->boot();
            bool ok = true;
            for (int i = 0; i < kCalls; i++) ok = body->callWithCode(BUXTCode::make(t, i, 0)) && ok;
            for (int i = 0; i < kCalls; i++) {
                const Seen& s = journal.seen[i];
                ok = ok && s.code == BUXTCode::make(t, i, 0) && s.running == body;
            }
            ok = ok && BUXBCoroutine::caller() == nullptr;
            body->release();
            passes[t] = journal.passes;
            clean[t] = ok;
            pool->release();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_TRUE(clean[t]) << "thread " << t;
        EXPECT_EQ(passes[t], kCalls + 1) << "thread " << t;  // boot, then one pass per call
    }
}

TEST(Coroutine, EnterAndLeaveCountEntries) {
    std::thread([] {
        EXPECT_TRUE(BUXBCoroutine::enter());
        EXPECT_TRUE(BUXBCoroutine::enter());
        EXPECT_EQ(BUXBCoroutine::caller(), nullptr);
        BUXBCoroutine::leave();
        // Still entered once: coroutines run as before.
        Journal journal;
        CoroutineTestBody* body = CoroutineTestBody::make(&journal);
        ASSERT_NE(body, nullptr);
        body->boot();
        EXPECT_TRUE(body->call());
        body->release();
        BUXBCoroutine::leave();
        BUXBCoroutine::leave();  // one too many: nothing happens
        EXPECT_TRUE(BUXBCoroutine::enter());
        BUXBCoroutine::leave();
    }).join();
}

// Many short-lived coroutines: stacks are mapped and unmapped cleanly again and again.
TEST(Coroutine, ManyCoroutinesComeAndGo) {
    for (int i = 0; i < 200; i++) {
        Journal journal;
        CoroutineTestBody* body = CoroutineTestBody::make(&journal, 64 * 1024);
        ASSERT_NE(body, nullptr);
        body->boot();
        ASSERT_TRUE(body->callWithCode(BUXTCode::make(i, 0, 0)));
        body->release();
        ASSERT_EQ(journal.passes, 2);
    }
}

}  // namespace
