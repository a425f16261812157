// Actions and the active offloader: the action's flag and outcome, waitable actions, the pool's
// size rules, the two priority levels, completion and time-out notices, cancel and teardown.
#include <thread>

#include "active/offloader.h"
#include "runtime_support.h"

namespace {

// --- actions ---

TEST(ActiveAction, NewActionIsIdleWithOutcomeZero) {
    TUJBActiveAction* action = BUXFAutorelease(TUJBActiveAction::new_());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->outcome(), 0);
    EXPECT_FALSE(action->ongoing());
    // Called directly on the base class, with neither an offloader nor an ancillary, so the hook
    // has to accept null for both and still give 0.
    EXPECT_EQ(action->onExecutedBy_withAncillary(nullptr, nullptr), 0);
    action->setOutcome(-7);
    action->setOngoing(true);
    EXPECT_EQ(action->outcome(), -7);
    EXPECT_TRUE(action->ongoing());
}

TEST(ActiveWaitableAction, WaitsOnlyWhileOngoing) {
    TUJBActiveWaitableAction* action = BUXFAutorelease(TUJBActiveWaitableAction::new_());
    ASSERT_NE(action, nullptr);
    ASSERT_NE(action->mutex(), nullptr);
    action->setOutcome(3);
    // Never submitted: both waits return the outcome at once.
    action->mutex()->lock();
    EXPECT_EQ(action->await(), 3);
    // The long time-out must not be used up: a result of 3 shows that an idle action skips the
    // wait, because a wait that ran out would give 6. Both waits are called with the action's lock
    // held, and the caller still has to unlock it afterwards.
    EXPECT_EQ(action->awaitWithTimeout(10000), 3);
    action->mutex()->unlock();

    // Ongoing: a zero time-out gives 6 without blocking (nothing ends the action: a wait would
    // hold the test until its watchdog ends it), and so does a work outcome of 6 for an idle
    // action (the two cannot be told apart).
    action->setOngoing(true);
    action->mutex()->lock();
    EXPECT_EQ(action->awaitWithTimeout(0), 6);
    action->mutex()->unlock();
}

TEST(ActiveWaitableAction, DisposalWakesTheWaiter) {
    TUJBActiveWaitableAction* action = BUXFAutorelease(TUJBActiveWaitableAction::new_());
    // Set before the thread starts. If await() found the action idle before the worker had stored
    // its outcome, it would return 0 at once and the test would prove nothing.
    action->setOngoing(true);
    std::thread worker([action] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The worker plays the pool's part by hand. The outcome is stored before the flag is
        // cleared, because a waiter that finds the action idle returns whatever outcome is there;
        // onDisposedBy() comes last and wakes it. If the main thread is slower than the pause,
        // await() finds an idle action and still gives 42.
        action->setOutcome(42);
        action->setOngoing(false);
        action->onDisposedBy(nullptr);
    });
    action->mutex()->lock();
    EXPECT_EQ(action->await(), 42);
    action->mutex()->unlock();
    worker.join();
}

TEST(ActiveWaitableAction, SharesAGivenLockAndReleasesItOnce) {
    BUXCLock* lock = BUXFAutorelease(BUXCLock::new_());
    uint32_t before = lock->retainCount();
    // Made with alloc and init rather than autoreleased, so that the release() below ends the
    // action at that point and the lock's count can be compared straight afterwards.
    TUJBActiveWaitableAction* action = TUJBActiveWaitableAction::alloc()->initWithLock(lock);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->mutex(), lock);
    EXPECT_GT(lock->retainCount(), before);
    action->release();
    EXPECT_EQ(lock->retainCount(), before);
}

// --- the offloader ---

class ActiveOffloader : public testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(2);
        ASSERT_NE(iScheduler, nullptr);
        iRecorder = ActiveRecorder::recorder();
        // Notices are addressed by name: the tests pass str("r") as the target, which reaches the
        // recorder only because it is attached under that name here.
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorder, str("r"), nullptr));
    }

    // The offloader comes from the factory method, so callers don't release it. Tests that must
    // tear the pool down at a known moment use alloc and init instead. The setup is a local and
    // its address is good only during the call.
    TUJCActiveOffloader* make(uint32_t min, uint32_t max, uint32_t timeout = 0) {
        TUJTActiveOffloaderSetup setup = {min, max, timeout, 0};
        return TUJCActiveOffloader::offloaderWithScheduler_andSetup(iScheduler, &setup);
    }

    // Submits a gated action and waits until a worker runs it.
    TestAction* occupy(TUJCActiveOffloader* offloader, ActionGate* gate, uint32_t running) {
        TestAction* action = TestAction::action(100 + running, gate);
        // This submission asks for a completion notice, so each occupied worker adds one 'd'
        // arrival once the gate opens; tests that count 'd' must allow for it. EXPECT is used
        // because the ASSERT macros return without a value, which a function returning a pointer
        // can't do.
        EXPECT_TRUE(offloader->submit_andNotify_withSelector(action, str("r"), BUX_SEL(done)));
        // The number is the total held at the gate, this action included, not the number added by
        // this call.
        EXPECT_TRUE(gate->waitWaiting(running));
        return action;
    }

    TUJCActiveScheduler* iScheduler = nullptr;
    ActiveRecorder* iRecorder = nullptr;
};

TEST_F(ActiveOffloader, RunsTheHooksInOrderAndNotifiesWithTheAction) {
    TUJCActiveOffloader* offloader = make(1, 2);
    ASSERT_NE(offloader, nullptr);
    TestAction* bySelector = TestAction::action(5);
    TestAction* byCode = TestAction::action(-9);
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(4);
    ASSERT_TRUE(offloader->submit_andNotify_withSelector(bySelector, str("r"), BUX_SEL(done)));
    ASSERT_TRUE(offloader->submit_andNotify_withCode_andAncillary(byCode, str("r"), codeOf(77), ancillary));
    // Both notices are awaited before the actions are read, so the checks below don't race with
    // the workers.
    ASSERT_TRUE(iRecorder->waitFor('d', 1));
    ASSERT_TRUE(iRecorder->waitFor('c', 1));

    EXPECT_EQ(bySelector->mHooks, "pex");
    EXPECT_EQ(bySelector->outcome(), 5);
    EXPECT_FALSE(bySelector->ongoing());
    EXPECT_EQ(byCode->outcome(), -9);
    EXPECT_TRUE(byCode->mSawAncillary.load());
    // The pool may have two workers, so the notices can arrive in either order; each is matched by
    // its kind instead of its position.
    for (const Arrival& arrival : iRecorder->arrivals()) {
        if (arrival.mKind == 'd') {
            EXPECT_EQ(arrival.mArgument, bySelector);
        } else if (arrival.mKind == 'c') {
            EXPECT_EQ(arrival.mArgument, byCode);
            EXPECT_EQ(arrival.mUid, 77u);
            EXPECT_TRUE(arrival.mAncillary);
        }
    }
}

TEST_F(ActiveOffloader, WithoutTargetTheActionRunsWithoutNotice) {
    TUJCActiveOffloader* offloader = make(1, 1);
    TestAction* action = TestAction::action(1);
    ASSERT_TRUE(offloader->submit(action));
    // A quick worker may have finished before this line, so the flag alone may already be false;
    // then mRan has to be true.
    EXPECT_TRUE(action->ongoing() || action->mRan.load());
    // Both conditions are needed: mRan can turn true while the action still counts as ongoing.
    ASSERT_TRUE(eventually([&] { return action->mRan.load() && !action->ongoing(); }));
    // An absent notice can't be waited for, so a stray one gets a little time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(iRecorder->arrivals().empty());
}

TEST_F(ActiveOffloader, WaitableActionThroughThePool) {
    TUJCActiveOffloader* offloader = make(1, 1);
    TUJBActiveWaitableAction* action = BUXFAutorelease(TUJBActiveWaitableAction::new_());
    ActionGate gate;
    // The only worker is held at the gate, which keeps the waitable action in the queue for the
    // timed wait below.
    occupy(offloader, &gate, 1);
    ASSERT_TRUE(offloader->submit(action));
    action->mutex()->lock();
    EXPECT_EQ(action->awaitWithTimeout(20), 6);  // still queued behind the gate
    action->mutex()->unlock();
    gate.open();
    action->mutex()->lock();
    // The worker may or may not have finished the action by now. In the first case await() returns
    // at once, in the second it blocks until disposal, and both give the action's outcome of 0.
    EXPECT_EQ(action->await(), 0);
    action->mutex()->unlock();
    EXPECT_FALSE(action->ongoing());
}

TEST_F(ActiveOffloader, SetupZeroRulesAndExchange) {
    // Zero counts as 1 for either bound, and bounds in the wrong order are exchanged: {5, 2}
    // starts with 2 workers and grows to 5. The minimum is live as soon as the offloader is made,
    // before any submission.
    struct Case {
        uint32_t mMin, mMax;
        uint32_t mStartWorkers, mMostWorkers;
    } cases[] = {{0, 0, 1, 1}, {5, 2, 2, 5}, {1, 3, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mMin << "," << c.mMax);
        TUJCActiveOffloader* offloader = make(c.mMin, c.mMax);
        ASSERT_NE(offloader, nullptr);
        EXPECT_EQ(offloader->liveWorkers(), c.mStartWorkers);
        ActionGate gate;
        std::vector<TestAction*> actions;
        // The pool grows while more entries wait than workers live: with every worker busy,
        // reaching n workers takes more than 2n submissions.
        for (uint32_t i = 0; i < 2 * c.mMostWorkers + 2; i++) {
            TestAction* action = TestAction::action(static_cast<int32_t>(i), &gate);
            actions.push_back(action);
            ASSERT_TRUE(offloader->submit(action));
        }
        EXPECT_TRUE(gate.waitWaiting(c.mMostWorkers));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The ceiling is tested as well as the growth. For {5, 2} there are 12 submissions: 5 run
        // and 7 wait, which is more than the 5 live workers, yet no sixth may appear during the
        // pause.
        EXPECT_EQ(offloader->liveWorkers(), c.mMostWorkers);
        gate.open();
        // The gate is local to this pass of the loop and the actions hold its address, so all of
        // them must be done before it goes out of scope.
        for (TestAction* action : actions) EXPECT_TRUE(eventually([&] { return !action->ongoing(); }));
    }
}

TEST_F(ActiveOffloader, GrowsOnlyWhileMoreEntriesWaitThanWorkersLive) {
    TUJCActiveOffloader* offloader = make(1, 4);
    ActionGate gate;
    // One idle worker: a single submission wakes it, nobody is added.
    occupy(offloader, &gate, 1);
    EXPECT_EQ(offloader->liveWorkers(), 1u);
    // One busy worker and one waiting entry: still nobody.
    ASSERT_TRUE(offloader->submit(TestAction::action(2, &gate)));
    EXPECT_EQ(offloader->liveWorkers(), 1u);
    // A second waiting entry: one more worker, which takes one of them.
    ASSERT_TRUE(offloader->submit(TestAction::action(3, &gate)));
    // Read without waiting, so a new worker has to be counted by the time submit() returns. Two
    // entries waited against one live worker, hence the second one.
    EXPECT_EQ(offloader->liveWorkers(), 2u);
    EXPECT_TRUE(gate.waitWaiting(2));
    // Three were submitted and two are at the gate. The one left does not exceed two live workers,
    // so the pool stays below its maximum of 4.
    EXPECT_EQ(offloader->waitingEntries(), 1u);
    gate.open();
    EXPECT_TRUE(iRecorder->waitFor('d', 1));
    EXPECT_TRUE(eventually([&] { return offloader->waitingEntries() == 0; }));
}

TEST_F(ActiveOffloader, TwoLevelsHigherFirstThenSubmissionOrder) {
    TUJCActiveOffloader* offloader = make(1, 1);
    ActionGate gate;
    std::vector<int32_t> order;
    std::mutex orderMutex;
    // The blocker keeps the single worker busy until all five submissions are queued; otherwise
    // the first could run before a higher one arrived. It records 0 at the head of the order.
    TestAction* blocker = TestAction::action(0, &gate, 0, &order, &orderMutex);
    ASSERT_TRUE(offloader->submit(blocker));
    ASSERT_TRUE(gate.waitWaiting(1));
    // Only zero and non-zero differ: 5 and 200 share the higher level. So 2, 3 and 4 run first, in
    // the order submitted, although 3 has a much smaller priority than 4; then come 1 and 5.
    const std::pair<int32_t, uint8_t> submissions[] = {{1, 0}, {2, 200}, {3, 5}, {4, 200}, {5, 0}};
    std::vector<TestAction*> actions;
    for (const auto& [outcome, priority] : submissions) {
        TestAction* action = TestAction::action(outcome, nullptr, 0, &order, &orderMutex);
        actions.push_back(action);
        ASSERT_TRUE(offloader->submit_withPriority_andNotify_withSelector(action, priority, str("r"), BUX_SEL(done)));
    }
    gate.open();
    // The blocker asked for no notice, so the five 'd' arrivals all belong to these actions and
    // the order is complete.
    ASSERT_TRUE(iRecorder->waitFor('d', actions.size()));
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 2, 3, 4, 1, 5}));
}

TEST_F(ActiveOffloader, TimeOutNoticeComesBeforeTheCompletionOfASlowAction) {
    TUJCActiveOffloader* offloader = make(1, 2);
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(2);
    // The action takes about 300 ms and its time-out is 50 ms, so the two notices should lie some
    // 250 ms apart. The check at the end asks for more than 100 ms, which leaves room for a slow
    // machine.
    TestAction* slow = TestAction::action(1, nullptr, 300);
    ASSERT_TRUE(offloader->submit_andNotify_withCode_andAncillary_timeout_withCode(slow, str("r"), codeOf(10),
                                                                                  ancillary, 50, codeOf(11)));
    // Both notices go out by code and are recorded as 'c', so only the code tells them apart: 11
    // for the time-out, 10 for the completion.
    ASSERT_TRUE(iRecorder->waitFor('c', 2));
    std::vector<Arrival> arrivals = iRecorder->arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].mUid, 11u);
    EXPECT_EQ(arrivals[1].mUid, 10u);
    for (const Arrival& arrival : arrivals) {
        EXPECT_EQ(arrival.mArgument, slow);
        EXPECT_TRUE(arrival.mAncillary);
    }
    // The time-out came while the action was still running.
    EXPECT_LT(arrivals[0].mAt + 100, arrivals[1].mAt);
}

TEST_F(ActiveOffloader, QuickActionGetsNoTimeOutNotice) {
    TUJCActiveOffloader* offloader = make(1, 2);
    TestAction* quick = TestAction::action(1);
    ASSERT_TRUE(offloader->submit_andNotify_withSelector_timeout_withSelector(quick, str("r"), BUX_SEL(done), 200,
                                                                             BUX_SEL(late)));
    ASSERT_TRUE(iRecorder->waitFor('d', 1));
    // Past its time-out: nothing more comes for a finished action. (A busy machine may hold the
    // quick action past 200 ms, and then its time-out notice rightly comes before it ends.)
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<Arrival> arrivals = iRecorder->arrivals();
    // Stops the test here when nothing arrived, since back() on an empty vector is undefined.
    ASSERT_FALSE(arrivals.empty());
    // A time-out notice sent after the completion would be the last arrival and fail this check,
    // while one sent before it is tolerated.
    EXPECT_EQ(arrivals.back().mKind, 'd');
    EXPECT_LE(iRecorder->count('t'), 1u);
}

TEST_F(ActiveOffloader, ZeroTimeOutFiresAtTheNextWatcherPass) {
    TUJCActiveOffloader* offloader = make(1, 1);
    ActionGate gate;
    TestAction* blocked = TestAction::action(1, &gate);
    // A time-out of 0 here means at once, not "no time-out"; leaving the time-out out takes a
    // different submit method.
    ASSERT_TRUE(offloader->submit_andNotify_withSelector_timeout_withSelector(blocked, str("r"), BUX_SEL(done), 0,
                                                                             BUX_SEL(late)));
    EXPECT_TRUE(iRecorder->waitFor('t', 1, 5.0));
    EXPECT_EQ(iRecorder->count('d'), 0u);
    gate.open();
    ASSERT_TRUE(iRecorder->waitFor('d', 1));
    // The action stayed blocked after its time-out had fired, and the count is still 1 after
    // completion: the notice is sent once per submission.
    EXPECT_EQ(iRecorder->count('t'), 1u);
}

TEST_F(ActiveOffloader, CancelRemovesOnlyQueuedEntries) {
    TUJCActiveOffloader* offloader = make(1, 1);
    ActionGate gate;
    TestAction* running = occupy(offloader, &gate, 1);
    TestAction* queued = TestAction::action(2);
    // The time-out is shorter than the 150 ms pause below, during which the gate stays shut. If
    // cancel() left the time-out behind, it would fire in that pause.
    ASSERT_TRUE(offloader->submit_andNotify_withSelector_timeout_withSelector(queued, str("r"), BUX_SEL(done), 50,
                                                                             BUX_SEL(late)));
    EXPECT_TRUE(offloader->cancel(queued));
    // The entry left the queue with the first cancel, so there is nothing to find. A running
    // action is refused in the same way, and it still completes with its notice.
    EXPECT_FALSE(offloader->cancel(queued));
    EXPECT_FALSE(offloader->cancel(running));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gate.open();
    ASSERT_TRUE(iRecorder->waitFor('d', 1));
    // The freed worker would take a leftover entry next, so it gets time to do so before the
    // arrivals are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Arrival> arrivals = iRecorder->arrivals();
    ASSERT_EQ(arrivals.size(), 1u);  // neither the completion nor the time-out of the cancelled one
    EXPECT_EQ(arrivals[0].mArgument, running);
    EXPECT_FALSE(queued->mRan.load());
}

TEST_F(ActiveOffloader, IdleWorkersAboveTheMinimumEnd) {
    struct Case {
        // Idle time in milliseconds before a worker above the minimum ends. With 80 the pool
        // shrinks from 2 workers to the minimum of 1; with 0 idle workers stay, so both remain.
        uint32_t mTimeout;
        uint32_t mAfterIdle;
    } cases[] = {{80, 1}, {0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mTimeout);
        TUJCActiveOffloader* offloader = make(1, 3, c.mTimeout);
        ActionGate gate;
        occupy(offloader, &gate, 1);
        ASSERT_TRUE(offloader->submit(TestAction::action(2, &gate)));
        // The first action runs and two now wait against one live worker, which brings in the
        // second worker.
        ASSERT_TRUE(offloader->submit(TestAction::action(3, &gate)));
        ASSERT_TRUE(gate.waitWaiting(2));
        EXPECT_EQ(offloader->liveWorkers(), 2u);
        gate.open();
        ASSERT_TRUE(iRecorder->waitFor('d', 1));
        if (c.mAfterIdle < 2) {
            EXPECT_TRUE(eventually([&] { return offloader->liveWorkers() == c.mAfterIdle; }));
        }
        // Well past 80 ms, so this also shows that the last worker does not end, and that with 0
        // neither does.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(offloader->liveWorkers(), c.mAfterIdle);
        // A shrunk pool still serves and grows again.
        TestAction* again = TestAction::action(4);
        ASSERT_TRUE(offloader->submit_andNotify_withSelector(again, str("r"), BUX_SEL(done)));
        EXPECT_TRUE(eventually([&] { return again->mRan.load(); }));
    }
}

TEST_F(ActiveOffloader, TeardownReleasesQueuedActionsWithoutRunningThem) {
    TUJTActiveOffloaderSetup setup = {1, 1, 0, 0};
    // Owned by the test, so that release() below tears the pool down at that very line.
    TUJCActiveOffloader* offloader = TUJCActiveOffloader::alloc()->initWithScheduler_andSetup(iScheduler, &setup);
    ASSERT_NE(offloader, nullptr);
    ActionGate gate;
    TestAction* running = occupy(offloader, &gate, 1);
    TestAction* queued = TestAction::action(2);
    // Taken before the submission, to check later that the offloader gives back whatever it
    // retained.
    uint32_t held = queued->retainCount();
    ASSERT_TRUE(offloader->submit_andNotify_withSelector(queued, str("r"), BUX_SEL(done)));
    EXPECT_GT(queued->retainCount(), held);
    // The release below blocks until the running action ends, and that action is held at the gate,
    // so another thread has to open it. The delay lets teardown begin first; with the gate opened
    // earlier, the worker could go on to run the queued action.
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open();
    });
    offloader->release();  // waits for the running action, drops the queued one
    opener.join();
    EXPECT_TRUE(running->mRan.load());
    EXPECT_FALSE(queued->mRan.load());
    EXPECT_EQ(queued->mHooks, "");
    // It will never run: it no longer counts as ongoing, and its outcome says it failed.
    EXPECT_FALSE(queued->ongoing());
    EXPECT_EQ(queued->outcome(), static_cast<int32_t>(kBUXStatusFailure));
    EXPECT_EQ(queued->retainCount(), held);
    ASSERT_TRUE(iRecorder->waitFor('d', 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The one notice belongs to the running action. The queued one had asked for a notice too,
    // which would make 2.
    EXPECT_EQ(iRecorder->count('d'), 1u);
}

// A thread awaiting a queued action is woken with a failure when the action will never run:
// withdrawn by cancel, or still queued when the offloader goes.
TEST_F(ActiveOffloader, AwaitedActionThatWillNeverRunWakesItsWaiter) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "offloader destroyed" : "action cancelled");
        TUJTActiveOffloaderSetup setup = {1, 1, 0, 0};
        TUJCActiveOffloader* offloader = TUJCActiveOffloader::alloc()->initWithScheduler_andSetup(iScheduler, &setup);
        ASSERT_NE(offloader, nullptr);
        ActionGate gate;
        occupy(offloader, &gate, 1);
        TUJBActiveWaitableAction* action = TUJBActiveWaitableAction::new_();
        ASSERT_TRUE(offloader->submit(action));
        std::atomic<bool> waiting{false};
        // Here -1 stands for "await() has not returned yet", which the checks below rely on.
        std::atomic<int32_t> result{-1};
        std::thread waiter([&] {
            action->mutex()->lock();
            // Set while the lock is held, so once the main thread sees it and then gets the lock
            // itself, the waiter must have given it up inside await().
            waiting = true;
            result = action->await();
            action->mutex()->unlock();
        });
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        // The waiter holds the lock until its wait gives it up; taking it here means it waits.
        action->mutex()->lock();
        action->mutex()->unlock();
        if (destroy) {
            std::thread opener([&gate] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                gate.open();
            });
            offloader->release();
            opener.join();
        } else {
            EXPECT_TRUE(offloader->cancel(action));
        }
        EXPECT_TRUE(eventually([&] { return result.load() != -1; }));
        if (result.load() == -1) {
            // Not woken: wake it by hand so that the test can end, and fail.
            action->abandonWithOutcome(-2);
        }
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<int32_t>(kBUXStatusFailure));
        EXPECT_FALSE(action->ongoing());
        if (!destroy) {
            // After a cancel the occupying action is still at the gate. It must be let through
            // before release(), which would otherwise wait for it forever.
            gate.open();
            offloader->release();
        }
        action->release();
    }
}

TEST_F(ActiveOffloader, RefusesNullActionAndNullScheduler) {
    TUJCActiveOffloader* offloader = make(1, 1);
    EXPECT_FALSE(offloader->submit(nullptr));
    TUJTActiveOffloaderSetup setup = {1, 1, 0, 0};
    EXPECT_EQ(TUJCActiveOffloader::offloaderWithScheduler_andSetup(nullptr, &setup), nullptr);
}

}  // namespace
