/*
 * Exercises the offloader: how many workers it keeps, the order in which it runs actions, and how
 * check, cancel, await and destruction treat an action that is queued, running or gone. A test
 * that needs a known state shuts the board's gate, submits a gated action and waits until it
 * counts as running; that worker is then occupied, so later submissions stay queued. Opening the
 * gate lets the backlog run, and the recorded uids and counters tell what happened. Board and
 * slots are declared before the offloader, so they are destroyed after it and outlast the workers
 * that write to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bux/number.h"
#include "bux/offloader.h"
#include "bux/release_pool.h"
#include "thread_support.h"

namespace {

using namespace threaded;

// The context of the test functions: what ran, in order, and a gate that holds the functions
// whose code has tag 1 until it opens.
struct Board {
    // Guards only `ran`. The other fields are atomic, so that wait conditions can poll them
    // without taking the mutex.
    std::mutex mutex;
    std::vector<uint32_t> ran;  // uids
    std::atomic<bool> gate{true};
    std::atomic<int> running{0};
    std::atomic<int> finished{0};

    // Returns a copy made under the mutex, so a comparison never reads the vector while a worker
    // appends to it.
    std::vector<uint32_t> order() {
        std::lock_guard<std::mutex> guard(mutex);
        return ran;
    }
};

// The order of the counters is what the tests rely on. `running` rises before the gate is looked
// at, so a test that sees it knows the action has left the queue. `finished` rises last, after the
// uid is recorded and `running` has dropped, so seeing finished == n means n uids can be read. The
// function has not returned at that moment, so the offloader may still count the action as
// running.
bool work(BUXTCode code, void* context, BUXBObject*) {
    auto* board = static_cast<Board*>(context);
    board->running++;
    // The wait has a limit and its result is ignored: an action whose gate stays shut still
    // records its uid in the end instead of blocking its worker for good.
    if (code.mTag == 1) waitFor([&] { return board->gate.load(); }, 30000);
    {
        std::lock_guard<std::mutex> guard(board->mutex);
        board->ran.push_back(code.mUid);
    }
    board->running--;
    board->finished++;
    return true;
}

// Behaves as `work` does but has another address, so a lookup that differs only in the function
// can be told apart.
bool otherWork(BUXTCode code, void* context, BUXBObject* argument) { return work(code, context, argument); }

BUXTCode gated(uint32_t uid) { return BUXTCode::make(uid, 1, 0); }
BUXTCode quick(uint32_t uid) { return BUXTCode::make(uid, 0, 0); }

BUXTRef<BUXCOffloader> make(uint32_t min, uint32_t max, uint32_t timeout) {
    BUXTOffloaderSetup setup = {min, max, timeout};
    // The init hands over a reference, which `adopt` takes without adding one; retaining here
    // would leave the offloader alive after the test drops it.
    return BUXTRef<BUXCOffloader>::adopt(BUXCOffloader::alloc()->initWithSetup(&setup));
}

TEST(Offloader, SetupIsCorrected) {
    // Zero bounds become 1 and reversed bounds are swapped. {2, 0} needs both corrections and ends
    // as 1 to 2, while {4, 2} is only swapped. A time-out of 0 leaves the bounds as they are.
    const struct {
        BUXTOffloaderSetup given;
        uint32_t min, max;
    } cases[] = {
        {{0, 0, 50}, 1, 1},
        {{4, 2, 50}, 2, 4},
        {{2, 0, 50}, 1, 2},
        {{3, 3, 0}, 3, 3},
    };
    for (const auto& c : cases) {
        BUXTRef<BUXCOffloader> offloader = make(c.given.mPoolMin, c.given.mPoolMax, c.given.mTimeout);
        ASSERT_TRUE(offloader);
        EXPECT_EQ(offloader->setup().mPoolMin, c.min);
        EXPECT_EQ(offloader->setup().mPoolMax, c.max);
        EXPECT_EQ(offloader->workerCount(), c.min) << "the minimum starts at once";
    }
}

TEST(Offloader, AWorkerIsAddedOnlyWhenTheBacklogExceedsTheWorkers) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 3, 0);
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, nullptr));
    // Needed before the next submission: while action 1 is still queued, action 2 would make a
    // backlog of two against one worker and a second worker would start too early.
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(2), &board, nullptr));
    EXPECT_EQ(offloader->workerCount(), 1u) << "one queued, one busy worker";
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    // The backlog is compared after the new action has joined it. Action 2 made it 1 against 1
    // worker, which is not more; action 3 makes it 2 against 1, so a worker is added.
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(3), &board, nullptr));
    EXPECT_EQ(offloader->workerCount(), 2u) << "two queued";
    board.gate = true;
    ASSERT_TRUE(waitFor([&] { return board.finished == 3; }));
}

TEST(Offloader, IdleWorkersAboveTheMinimumStopAfterTheTimeOut) {
    for (uint32_t timeout : {150u, 0u}) {
        Board board;
        board.gate = false;
        BUXTRef<BUXCOffloader> offloader = make(1, 4, timeout);
        // Workers are added while the backlog exceeds them: eight held actions make four.
        for (uint32_t i = 0; i < 8; i++) {
            // Even if each worker takes an action at once, eight are enough. With one worker the
            // third submission leaves two queued, with two workers the fifth leaves three, and
            // with three workers the seventh leaves four, so a worker is added each time until the
            // maximum of 4 is reached.
            ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(i), &board, nullptr));
        }
        ASSERT_TRUE(waitFor([&] { return board.running == 4; }));
        EXPECT_EQ(offloader->workerCount(), 4u);
        board.gate = true;
        ASSERT_TRUE(waitFor([&] { return board.finished == 8; }));
        if (timeout) {
            EXPECT_TRUE(waitFor([&] { return offloader->workerCount() == 1; }, 10000)) << "back to the minimum";
            // Stays idle for three time-outs in a row, 450 ms for 150, so the last worker would
            // have had time to stop if the minimum did not hold it.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * timeout));
            EXPECT_EQ(offloader->workerCount(), 1u) << "never below it";
            // Workers that stopped are released by the next submit.
            ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(9), &board, nullptr));
            ASSERT_TRUE(waitFor([&] { return board.finished == 9; }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(offloader->workerCount(), 4u) << "without a time-out no worker stops";
        }
    }
}

TEST(Offloader, NonZeroPrioritiesRunFirstInSubmissionOrder) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    // Occupies the only worker, so that the six submissions below are all queued before the next
    // one is chosen. Without this the order would depend on how fast the worker is.
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(0), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    const struct {
        uint32_t uid;
        uint8_t priority;
    } submissions[] = {{1, 0}, {2, 0}, {3, 7}, {4, 1}, {5, 0}, {6, 255}};
    for (const auto& s : submissions) {
        ASSERT_TRUE(offloader->submit_withCode_context_argument_andPriority(&work, quick(s.uid), &board, nullptr, s.priority));
    }
    board.gate = true;
    ASSERT_TRUE(waitFor([&] { return board.finished == 7; }));
    // Priority counts only as zero or non-zero here. 3, 4 and 6 have priorities 7, 1 and 255 and
    // still run in the order they were submitted; 1, 2 and 5 follow, also in order.
    EXPECT_EQ(board.order(), (std::vector<uint32_t>{0, 3, 4, 6, 1, 2, 5}));
}

TEST(Offloader, CheckFindsLikeActionsQueuedOrRunning) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    BUXTRef<BUXCNumber> argument = BUXTRef<BUXCNumber>::retain(BUXCNumber::numberWithSint(1));
    BUXTRef<BUXCNumber> equal = BUXTRef<BUXCNumber>::retain(BUXCNumber::numberWithSint(1));
    // Shows that the two numbers are equal by value, so the "not found" for `equal` below can only
    // come from comparing arguments by identity.
    ASSERT_EQ(argument->compareTo(equal), 0);
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, argument));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(2), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    // The first two rows match an action in all four parts. The others each change one part of the
    // running action, so a lookup that ignored that part would wrongly find it. "other code"
    // differs in the third value of the code alone; uid and tag are the same.
    const struct {
        const char* name;
        BUXTOffloaderFunction function;
        BUXTCode code;
        void* context;
        BUXBObject* argument;
        bool found;
    } cases[] = {
        {"running", &work, gated(1), &board, argument, true},
        {"queued", &work, quick(2), &board, nullptr, true},
        {"equal argument, not the same", &work, gated(1), &board, equal, false},
        {"other function", &otherWork, gated(1), &board, argument, false},
        {"other code", &work, BUXTCode::make(1, 1, 1), &board, argument, false},
        {"other context", &work, gated(1), nullptr, argument, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offloader->check_withCode_context_argument(c.function, c.code, c.context, c.argument), c.found) << c.name;
    }
    board.gate = true;
    ASSERT_TRUE(waitFor([&] { return board.finished == 2; }));
    // Polled, not asserted at once: `finished` rises inside the function, so the action can still
    // be found for a short while until the worker has taken note of its return.
    ASSERT_TRUE(waitFor([&] { return !offloader->check_withCode_context_argument(&work, gated(1), &board, argument); }))
        << "false once it has returned";
}

TEST(Offloader, CancelWithdrawsEveryLikeQueuedActionAndLeavesTheRunningOne) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    BUXCNumber* argument = BUXCNumber::numberWithSint(3);
    // Later counts are compared with this one, so the test does not depend on how many references
    // a new number starts with.
    uint32_t before = argument->retainCount();
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    for (int i = 0; i < 3; i++) {
        // Like actions are not merged: three submissions give three queue entries, each with its
        // own reference to the argument, hence before + 3.
        ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(2), &board, argument));
    }
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(3), &board, nullptr));
    EXPECT_EQ(argument->retainCount(), before + 3) << "held while queued";
    // One call withdraws all three and drops their references before it returns. The repeated call
    // therefore finds nothing and answers false.
    EXPECT_TRUE(offloader->cancel_withCode_context_argument(&work, quick(2), &board, argument));
    EXPECT_EQ(argument->retainCount(), before);
    EXPECT_FALSE(offloader->cancel_withCode_context_argument(&work, quick(2), &board, argument));
    EXPECT_FALSE(offloader->cancel_withCode_context_argument(&work, gated(1), &board, nullptr)) << "running";
    board.gate = true;
    ASSERT_TRUE(waitFor([&] { return board.finished == 2; }));
    // Leaves time for an action that was wrongly kept in the queue to run and show up in the
    // order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(board.order(), (std::vector<uint32_t>{1, 3}));
}

TEST(Offloader, AwaitAnswersForActionsQueuedOrRunning) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, nullptr));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(2), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    // A time-out of 0 answers at once (the gated action never ends by itself: a wait would hold
    // the test until its watchdog ends it).
    EXPECT_FALSE(offloader->await_withCode_context_argument_andTimeout(&work, gated(1), &board, nullptr, 0));
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(offloader->await_withCode_context_argument_andTimeout(&work, gated(1), &board, nullptr, 50));
    // The bound lies a little under the time-out of 50, so a small difference between clocks does
    // not fail the test, while an await that returned at once still would.
    EXPECT_GE(msSince(start), 45);
    // Two callers wait for the running action, one for the queued one.
    std::atomic<int> answers{0};
    // Each true answer adds 1 to `answers`, so the total of 3 needs all waiters to be told that
    // their action ended. The two on the same action must both be woken by its one return.
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&] {
            answers += offloader->await_withCode_context_argument(&work, gated(1), &board, nullptr);
        });
    }
    waiters.emplace_back([&] {
        // This action is still queued when the wait begins, so the wait has to follow it from the
        // queue into its run and must not end when a worker takes it.
        answers += offloader->await_withCode_context_argument_andTimeout(&work, quick(2), &board, nullptr, 20000);
    });
    // A waiter that came after its action ended would be told "not there": the gate opens once
    // all three wait.
    EXPECT_TRUE(waitFor([&] { return offloader->waiterCount() == 3; }));
    board.gate = true;
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(answers.load(), 3);
    EXPECT_FALSE(offloader->await_withCode_context_argument(&work, quick(2), &board, nullptr))
        << "finished and no longer queued or running";
}

TEST(Offloader, CancellingAnAwaitedActionWakesItsWaiter) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, nullptr));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(2), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    // -1 stands for "no answer yet". The bool from await turns it into 0 or 1, so 0 proves that
    // the call returned and said false.
    std::atomic<int> answer{-1};
    std::thread waiter([&] { answer = offloader->await_withCode_context_argument(&work, quick(2), &board, nullptr); });
    // Gives the waiter time to start waiting before the cancel. If it comes later, the action is
    // already gone and the answer is false as well, so the result does not hang on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(offloader->cancel_withCode_context_argument(&work, quick(2), &board, nullptr));
    waiter.join();
    EXPECT_EQ(answer.load(), 0);
    // Lets the running action end, so that destroying the offloader at the end of the scope is not
    // held up by it.
    board.gate = true;
}

TEST(Offloader, DestructionDropsQueuedActionsAndReleasesWaiters) {
    Board board;
    board.gate = false;
    // Two workers for two gated actions: with both occupied, the ten that follow can only be
    // queued when the destruction starts.
    BUXTRef<BUXCOffloader> offloader = make(2, 2, 0);
    BUXCNumber* argument = BUXCNumber::numberWithSint(3);
    uint32_t before = argument->retainCount();
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(1), &board, nullptr));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(2), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 2; }));
    for (uint32_t i = 10; i < 20; i++) {
        ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(i), &board, argument));
    }
    std::atomic<int> answer{-1};
    // The waiter needs a plain pointer. A counted reference would keep the offloader alive and the
    // destroyer's would not be the last; reading `offloader` itself would race with the assignment
    // that clears it.
    BUXCOffloader* raw = offloader.get();
    std::atomic<bool> awaiting{false};
    std::thread waiter([&] {
        awaiting = true;
        answer = raw->await_withCode_context_argument(&work, quick(15), &board, argument);
    });
    ASSERT_TRUE(waitFor([&] { return awaiting.load() && raw->waiterCount() == 1; }));
    // The last reference goes on another thread while the gated actions still run; the waiter
    // hears of the stop before the gate opens, so no worker can take a queued action after it.
    std::thread destroyer([&] { offloader = nullptr; });
    // The gate is still shut here, so the answer can only come from the stop itself. Opening the
    // gate earlier would let a freed worker take queued actions before it learns of the stop.
    EXPECT_TRUE(waitFor([&] { return answer.load() != -1; }));
    board.gate = true;
    destroyer.join();
    waiter.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(board.order().size(), 2u) << "queued actions are not run";
    // The ten dropped actions have given back the references they held to the argument.
    EXPECT_EQ(argument->retainCount(), before);
}

// The creator's mutex and lock callback: callers pass the offloader, workers nothing.
struct LockLog {
    std::atomic<int> callers{0};
    std::atomic<int> workers{0};
    std::atomic<int> depth{0};
};

// Stands in for direct locking. `depth` changes only while the mutex is held, raised after locking
// and lowered before unlocking, so a final depth of 0 means that each lock taken here was matched
// by an unlock.
void lockThrough(BUXCOffloader* offloader, BUXCLock* mutex, void* context, bool lock) {
    auto* log = static_cast<LockLog*>(context);
    if (lock) {
        mutex->lock();
        log->depth++;
        (offloader ? log->callers : log->workers)++;
    } else {
        log->depth--;
        mutex->unlock();
    }
}

TEST(Offloader, ExternalMutexAndLockCallback) {
    Board board;
    LockLog log;
    BUXTRef<BUXCLock> mutex = BUXTRef<BUXCLock>::adopt(BUXCLock::new_());
    BUXTOffloaderSetup setup = {1, 2, 0};
    BUXTRef<BUXCOffloader> offloader = BUXTRef<BUXCOffloader>::adopt(
        BUXCOffloader::alloc()->initWithSetup_andMutex_callback_context(&setup, mutex, &lockThrough, &log));
    ASSERT_TRUE(offloader);
    EXPECT_EQ(log.callers.load(), 0) << "creation locks the mutex itself";
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(1), &board, nullptr));
    // Await may also answer false, when the action ended before the wait began; in that case
    // `finished` is already 1, so one of the two must hold.
    EXPECT_TRUE(offloader->await_withCode_context_argument_andTimeout(&work, quick(1), &board, nullptr, 10000) ||
                board.finished == 1);
    ASSERT_TRUE(waitFor([&] { return board.finished == 1; }));
    // Submit and await each go through the callback at least once with the offloader as caller.
    EXPECT_GE(log.callers.load(), 2);
    EXPECT_TRUE(waitFor([&] { return log.workers.load() >= 1; }));
    // While the creator holds the mutex, nothing of the offloader moves.
    mutex->lock();
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
        offloader->submit_withCode_context_argument(&work, quick(2), &board, nullptr);
        submitted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(submitted.load());
    mutex->unlock();
    submitter.join();
    ASSERT_TRUE(waitFor([&] { return board.finished == 2; }));
    offloader = nullptr;
    EXPECT_EQ(log.depth.load(), 0);
    // The offloader held a reference of its own to the mutex and has given it up; only the test's
    // is left.
    EXPECT_EQ(mutex->retainCount(), 1u);
}

// A carry: the work the submitting thread is on (tWork) goes with each call, except calls of
// `otherWork`, and the call runs wearing it (tWorn).
thread_local BUXBObject* tWork = nullptr;
// Set on the worker thread for the length of one call. Being thread-local, it cannot mix up calls
// that run on different workers.
thread_local BUXBObject* tWorn = nullptr;
// Indexed by the uid of the call, so `noteWorn` may only be submitted with uids 0 to 3.
std::atomic<BUXBObject*> gWornByCall[4];

// Reads the thread-local of the submitting thread, so it has to run there and not on a worker. It
// adds no reference; the retain counts in the test show that the offloader holds one itself.
BUXBObject* takeWork(BUXTOffloaderFunction function) { return function == &otherWork ? nullptr : tWork; }

void runWearing(BUXBObject* carried, BUXTOffloaderFunction function, BUXTCode code, void* context,
                BUXBObject* argument) {
    tWorn = carried;
    function(code, context, argument);
    tWorn = nullptr;
}

bool noteWorn(BUXTCode code, void* context, BUXBObject* argument) {
    // Stored before `work` raises `running`, so a test that has seen the call running can read its
    // slot.
    gWornByCall[code.mUid] = tWorn;
    return work(code, context, argument);
}

const BUXTOffloaderCarry kCarry = {takeWork, runWearing};

// What a call carries is held from its submission to the end of its run, and no longer: a call
// dropped unrun lets go of it too.
TEST(Offloader, ACallCarriesItsSubmittersWorkUntilItHasRun) {
    Board board;
    board.gate = false;
    BUXTRef<BUXCOffloader> offloader = make(1, 1, 0);
    offloader->setCarry(&kCarry);
    BUXTRef<BUXCNumber> line = BUXTRef<BUXCNumber>::retain(BUXCNumber::numberWithSint(7));
    // The count while no call holds the number; the test comes back to it twice, after a normal
    // run and after a dropped call.
    const uint32_t free = line->retainCount();
    for (auto& worn : gWornByCall) worn = nullptr;
    tWork = line.get();
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&noteWorn, gated(0), &board, nullptr));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&noteWorn, quick(1), &board, nullptr));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&otherWork, quick(2), &board, nullptr));
    tWork = nullptr;
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&noteWorn, quick(3), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    EXPECT_EQ(gWornByCall[0].load(), line.get()) << "worn while it runs";
    // Calls 0 and 1 hold one reference each. Call 2 goes to `otherWork` and call 3 was submitted
    // after tWork was cleared, so neither adds any.
    EXPECT_EQ(line->retainCount(), free + 2) << "held by the running call and the queued one";
    board.gate = true;
    ASSERT_TRUE(waitFor([&] { return board.finished == 4; }));
    EXPECT_EQ(gWornByCall[1].load(), line.get());
    EXPECT_EQ(gWornByCall[3].load(), nullptr) << "submitted on no work";
    // `finished` reaches 4 before the last call has returned, so the test waits until no worker is
    // busy and the references are back.
    EXPECT_TRUE(waitFor([&] { return offloader->busyCount() == 0 && line->retainCount() == free; }));

    board.gate = false;
    board.finished = 0;
    tWork = line.get();
    // Uses `work` and not `noteWorn`, since uids 4 and 5 would fall outside gWornByCall.
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, gated(4), &board, nullptr));
    ASSERT_TRUE(waitFor([&] { return board.running == 1; }));
    ASSERT_TRUE(offloader->submit_withCode_context_argument(&work, quick(5), &board, nullptr));
    tWork = nullptr;
    std::thread destroyer([&] { offloader = nullptr; });
    // Lets the destruction begin while the worker is still held at the gate, so that it finds the
    // stop and not call 5 when it comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.gate = true;
    destroyer.join();
    EXPECT_EQ(board.order().back(), 4u) << "the queued call was not run";
    EXPECT_EQ(line->retainCount(), free);
}

// Producers submit, cancel, check and await at once: every action either runs once or is
// withdrawn, and each answer agrees with what happened.
TEST(Offloader, StressEveryActionAccountedFor) {
    constexpr int kProducers = 4;
    constexpr int kEach = 1500;
    // One per action, found by using the code's uid as index into the array passed as context.
    struct Slot {
        std::atomic<int> runs{0};
        std::atomic<bool> withdrawn{false};
    };
    std::unique_ptr<Slot[]> slots(new Slot[kProducers * kEach]);
    auto run = [](BUXTCode code, void* context, BUXBObject*) -> bool {
        static_cast<Slot*>(context)[code.mUid].runs++;
        return true;
    };
    // The short time-out makes idle workers stop and new ones start during the run, so growing and
    // shrinking overlap with the calls of the producers.
    BUXTRef<BUXCOffloader> offloader = make(1, 4, 5);
    std::atomic<int> failures{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            ThreadPool pool;
            for (int k = 0; k < kEach; k++) {
                // Unique across producers: producer 1 starts at 1500, producer 2 at 3000. A cancel
                // or await by code can therefore only meet the action this thread has just
                // submitted.
                uint32_t i = p * kEach + k;
                BUXTCode code = BUXTCode::make(i, 0, 0);
                if (!offloader->submit_withCode_context_argument_andPriority(run, code, slots.get(), nullptr, k % 3 == 0)) {
                    failures++;
                    continue;
                }
                if (k % 4 == 1 && offloader->cancel_withCode_context_argument(run, code, slots.get(), nullptr)) {
                    slots[i].withdrawn = true;
                }
                // k % 6 == 2 holds only for even k and the cancel above only for odd k, so an
                // awaited action is never a withdrawn one and must have run, whichever answer
                // comes.
                if (k % 6 == 2) {
                    bool awaited = offloader->await_withCode_context_argument_andTimeout(run, code, slots.get(), nullptr, 20000);
                    // False only when it had already run before the wait began.
                    if (awaited ? slots[i].runs != 1 : slots[i].runs == 0) failures++;
                }
                // The answer is not used: the action may be queued, running or done by now. The
                // call is there to search the queue while other threads change it.
                if (k % 5 == 3) offloader->check_withCode_context_argument(run, code, slots.get(), nullptr);
            }
        });
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kProducers * kEach; i++) {
        // Must come before the offloader is destroyed, since destruction drops queued actions and
        // those would count as neither run nor withdrawn.
        ASSERT_TRUE(waitFor([&] { return slots[i].runs.load() == 1 || slots[i].withdrawn; }, 20000)) << i;
    }
    offloader = nullptr;
    int withdrawn = 0;
    for (int i = 0; i < kProducers * kEach; i++) {
        EXPECT_NE(slots[i].runs.load() == 1, slots[i].withdrawn.load()) << "run once or withdrawn: " << i;
        // Catches what the line above lets through: an action that was withdrawn and yet ran twice
        // has runs == 1 false and withdrawn true, which differ as demanded.
        EXPECT_LE(slots[i].runs.load(), 1) << i;
        withdrawn += slots[i].withdrawn;
    }
    EXPECT_GT(withdrawn, 0);
}

}  // namespace
