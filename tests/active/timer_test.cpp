// The count-down that the timer, the pacer and the offloader's watcher share, then the timer and
// the pacer on a real scheduler: identity of ticks, one-shot and repeating deliveries, suspend
// and restart, and ticks with a period of 0.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "active/countdown.h"
#include "active/pacer.h"
#include "active/timer.h"
#include "runtime_support.h"

namespace {

// --- the count-down ---

TEST(ActiveCountdown, PassesOverOneTick) {
    // Each row is one pass: the elapsed time since the previous pass, then what the tick and
    // the loop's next wait look like afterwards.
    struct Pass {
        // Milliseconds that the pass is told have gone by, not a running total.
        int64_t mElapsed;
        bool mDue;
        int64_t mDelay;      // after the pass (rearmed when due)
        uint32_t mTimeout;   // the loop's next wait
    };
    struct Case {
        const char* mName;
        // Serves both as the first delay and as the period to rearm with.
        int64_t mPeriod;
        std::vector<Pass> mPasses;
    } cases[] = {
        {"fresh delay counts from the first pass", 100, {{40, false, 100, 100}, {40, false, 60, 60}, {60, true, 100, 100}}},
        {"late by 30 is due again 70 later", 100, {{0, false, 100, 100}, {130, true, 70, 70}, {70, true, 100, 100}}},
        {"paced every 500, 40 late", 500, {{0, false, 500, 500}, {540, true, 460, 460}}},
        {"late by exactly its period fires at the next pass", 100, {{0, false, 100, 100}, {200, true, 0, 1}, {1, true, 99, 99}}},
        {"late by more than its period", 100, {{0, false, 100, 100}, {350, true, 0, 1}, {2, true, 98, 98}}},
        {"period of 0 fires at every pass, never waiting below 1 ms", 0,
         {{0, false, 0, 1}, {1, true, 0, 1}, {1, true, 0, 1}, {5, true, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // The delay and the fresh flag belong to the tick and carry over from pass to pass, while
        // the countdown object is made anew for each pass and only gathers that pass's shortest
        // wait.
        int64_t delay = c.mPeriod;
        bool fresh = true;
        for (size_t i = 0; i < c.mPasses.size(); i++) {
            const Pass& pass = c.mPasses[i];
            SCOPED_TRACE(i);
            TUJTActiveCountdown countdown;
            // Only meaningful when the step reports the tick due; it then holds how late the tick
            // is.
            int64_t overshoot = -1;
            // A fresh tick ignores the elapsed time of its first pass, because that time began
            // before the tick existed: 40 leaves 100 at 100. The next 40 leaves 60, and another 60
            // makes it due with an overshoot of 0.
            bool due = countdown.step(&delay, &fresh, pass.mElapsed, &overshoot);
            EXPECT_EQ(due, pass.mDue);
            // Lateness is taken off the next period so the rhythm does not drift: 130 elapsed on a
            // delay of 100 is 30 late, which leaves 70. At 350 elapsed the tick is 250 late, and
            // the result stops at 0 instead of going negative, so missed periods are not made up
            // one by one.
            if (due) delay = countdown.rearm(c.mPeriod, overshoot);
            EXPECT_FALSE(fresh);
            EXPECT_EQ(delay, pass.mDelay);
            // A tick that is not due has its remaining delay counted by the step itself, a due one
            // by the rearm. A delay of 0 yields a wait of 1, since a wait of 0 is what an empty
            // countdown reports.
            EXPECT_EQ(countdown.loopTimeout(), pass.mTimeout);
        }
    }
}

TEST(ActiveCountdown, NothingPendingWaitsUntilNudged) {
    TUJTActiveCountdown countdown;
    EXPECT_FALSE(countdown.any());
    // Here 0 means that there is no deadline at all, not that the loop should come back at once.
    EXPECT_EQ(countdown.loopTimeout(), 0u);
    countdown.count(7);
    countdown.count(3);
    // The shortest of the counted delays wins, so the loop wakes in time for the nearest tick.
    EXPECT_EQ(countdown.loopTimeout(), 3u);
    // A previous time of -1 stands for no earlier pass and gives 0 elapsed, not 501.
    EXPECT_EQ(TUJFActiveElapsedSince(-1, 500), 0);
    EXPECT_EQ(TUJFActiveElapsedSince(200, 500), 300);
}

// --- the timer ---

class ActiveTimer : public testing::Test {
protected:
    // Leaves each test with a running scheduler, a timer on it and two attached recorders. The
    // recorders must be attached before a tick can reach them by name.
    void SetUp() override {
        iScheduler = makeScheduler(2);
        ASSERT_NE(iScheduler, nullptr);
        iTimer = TUJCActiveTimer::timerWithScheduler(iScheduler);
        ASSERT_NE(iTimer, nullptr);
        // The loop variable is a reference to the pointer, so the assignment fills the array
        // itself.
        for (ActiveRecorder*& recorder : iRecorders) recorder = ActiveRecorder::recorder();
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorders[0], str("a"), nullptr));
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorders[1], str("b"), nullptr));
    }

    TUJCActiveScheduler* iScheduler = nullptr;
    TUJCActiveTimer* iTimer = nullptr;
    // Index 0 is attached as "a" and index 1 as "b".
    ActiveRecorder* iRecorders[2] = {};
};

TEST_F(ActiveTimer, OneTickPerTargetAndCodeAndPerTargetAndSelector) {
    // Long enough that no tick comes due during the test, which looks only at what the timer
    // accepts and finds.
    const uint32_t hour = 3600 * 1000;
    EXPECT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_every(str("a"), codeOf(1), nullptr, nullptr,
                                                                               0, hour));
    // The same code again, also as a function tick: refused.
    EXPECT_FALSE(iTimer->schedule_withCode_argument_ancillary_andPriority_after(str("a"), codeOf(1), nullptr, nullptr,
                                                                                0, hour));
    // The kind of delivery is not part of the identity: a function tick with code 1 clashes with
    // the plain code tick already held for "a".
    EXPECT_FALSE(iTimer->schedule_withCode_function_argument_andPriority_every(str("a"), codeOf(1),
                                                                               ActiveRecorder::record, nullptr, 0,
                                                                               hour));
    // Another code, the same code for another target, a selector tick beside a code tick.
    EXPECT_TRUE(iTimer->schedule_withCode_function_argument_andPriority_every(str("a"), codeOf(2),
                                                                              ActiveRecorder::record, nullptr, 0,
                                                                              hour));
    EXPECT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_every(str("b"), codeOf(1), nullptr, nullptr,
                                                                               0, hour));
    // Selectors are kept apart from codes, so this tick stands beside codes 1 and 2 of the same
    // target.
    EXPECT_TRUE(iTimer->schedule_withSelector_argument_andPriority_every(str("a"), BUX_SEL(ping), nullptr, 0, hour));
    EXPECT_FALSE(iTimer->schedule_withSelector_argument_andPriority_after(str("a"), BUX_SEL(ping), nullptr, 0, hour));
    EXPECT_TRUE(iTimer->schedule_withSelector_argument_andPriority_every(str("a"), BUX_SEL(late), nullptr, 0, hour));

    // Lookups by an equal target object, not the same one.
    EXPECT_TRUE(iTimer->suspend_withCode(str("a"), codeOf(2)));
    // Naming a tick that was never scheduled is reported by false and changes nothing.
    EXPECT_FALSE(iTimer->suspend_withCode(str("a"), codeOf(3)));
    // Restarting succeeds on a tick that was not suspended, so true means that the tick was found,
    // not that it had been standing still.
    EXPECT_TRUE(iTimer->restart_withSelector(str("a"), BUX_SEL(ping)));
    EXPECT_FALSE(iTimer->restart_withSelector(str("b"), BUX_SEL(ping)));
    EXPECT_TRUE(iTimer->unschedule_withSelector(str("a"), BUX_SEL(late)));
    EXPECT_FALSE(iTimer->unschedule_withSelector(str("a"), BUX_SEL(late)));
    EXPECT_TRUE(iTimer->unschedule_withCode(str("b"), codeOf(1)));

    // Everything of a target at once; afterwards its codes are free again.
    EXPECT_TRUE(iTimer->unschedule(str("a")));
    EXPECT_FALSE(iTimer->unschedule(str("a")));
    EXPECT_FALSE(iTimer->unschedule(str("nobody")));
    EXPECT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_every(str("a"), codeOf(1), nullptr, nullptr,
                                                                               0, hour));
}

TEST_F(ActiveTimer, EachKindArrivesAsItsDelivery) {
    // The arrivals are compared with this pointer, so the very object handed to the timer must
    // come out at the recorder, not an equal one.
    BUXCString* argument = str("arg");
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(2);
    ASSERT_TRUE(iTimer->schedule_withSelector_argument_andPriority_after(str("a"), BUX_SEL(ping), argument, 3, 20));
    ASSERT_TRUE(iTimer->schedule_withCode_function_argument_andPriority_after(str("a"), codeOf(5),
                                                                              ActiveRecorder::record, argument, 3, 20));
    ASSERT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_after(str("a"), codeOf(6), argument,
                                                                               ancillary, 3, 20));
    // The recorder marks an arrival 's' for a selector, 'f' for a function and 'c' for a code.
    // Waiting for one of each first makes sure that the loop below has all three kinds to look at.
    ASSERT_TRUE(iRecorders[0]->waitFor('s', 1));
    ASSERT_TRUE(iRecorders[0]->waitFor('f', 1));
    ASSERT_TRUE(iRecorders[0]->waitFor('c', 1));
    for (const Arrival& arrival : iRecorders[0]->arrivals()) {
        EXPECT_EQ(arrival.mArgument, argument);
        if (arrival.mKind == 'f') {
            EXPECT_EQ(arrival.mUid, 5u);
        } else if (arrival.mKind == 'c') {
            EXPECT_EQ(arrival.mUid, 6u);
            EXPECT_TRUE(arrival.mAncillary);
        }
    }
}

TEST_F(ActiveTimer, OneShotIsDeliveredOnceAfterItsDelay) {
    // Taken before the call, so the time spent scheduling can only lengthen the measured delay and
    // never make a punctual delivery look early.
    double scheduled = nowMS();
    ASSERT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_after(str("a"), codeOf(1), nullptr, nullptr,
                                                                               0, 100));
    ASSERT_TRUE(iRecorders[0]->waitFor('c', 1));
    // Never before its delay; a busy machine may deliver it later.
    double delay = iRecorders[0]->arrivals()[0].mAt - scheduled;
    // Allows 5 ms below the requested 100 for differences between clocks and rounding.
    EXPECT_GE(delay, 95.0);
    EXPECT_FALSE(iTimer->restart_withCode(str("a"), codeOf(1)));  // gone after its delivery
    // Two and a half times the delay, so a tick that wrongly repeated would have shown itself
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(iRecorders[0]->count('c'), 1u);
}

TEST_F(ActiveTimer, RepeatingTickKeepsItsRhythmUntilUnscheduled) {
    // The rhythm is measured from before the scheduling call, which keeps the lower bounds below
    // valid however long that call takes.
    double scheduled = nowMS();
    ASSERT_TRUE(iTimer->schedule_withCode_function_argument_andPriority_every(str("b"), codeOf(9),
                                                                              ActiveRecorder::record, nullptr, 0, 40));
    ASSERT_TRUE(iRecorders[1]->waitFor('f', 10));
    ASSERT_TRUE(iTimer->unschedule_withCode(str("b"), codeOf(9)));
    std::vector<Arrival> arrivals = iRecorders[1]->arrivals();
    // Ten periods of 40 ms: none comes before its time on the rhythm set at scheduling.
    for (size_t k = 0; k < 10; ++k) EXPECT_GE(arrivals[k].mAt - scheduled, 40.0 * double(k + 1) - 5.0) << k;
    size_t seen = iRecorders[1]->count('f');
    // Five periods long, so a tick that survived its removal would add more than the single late
    // arrival allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(iRecorders[1]->count('f'), seen + 1);  // at most one already under way
}

TEST_F(ActiveTimer, SuspendFreezesAndRestartStartsAFullPeriod) {
    ASSERT_TRUE(iTimer->schedule_withSelector_argument_andPriority_every(str("a"), BUX_SEL(ping), nullptr, 0, 100));
    // Waiting for one delivery proves the tick is running before it is suspended.
    ASSERT_TRUE(iRecorders[0]->waitFor('s', 1));
    ASSERT_TRUE(iTimer->suspend_withSelector(str("a"), BUX_SEL(ping)));
    size_t seen = iRecorders[0]->count('s');
    // Spans three full periods, in which a tick that was not frozen would deliver about three
    // times.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_LE(iRecorders[0]->count('s'), seen + 1);
    // Read again because one delivery may have arrived after the suspension. The count is also the
    // index of the next arrival: with 2 seen, the first one after the restart is arrivals()[2].
    seen = iRecorders[0]->count('s');
    double restarted = nowMS();
    ASSERT_TRUE(iTimer->restart_withSelector(str("a"), BUX_SEL(ping)));
    ASSERT_TRUE(iRecorders[0]->waitFor('s', seen + 1));
    // Restarting grants the whole period of 100 again and not what was left at the suspension; the
    // bound leaves 5 ms of tolerance.
    EXPECT_GE(iRecorders[0]->arrivals()[seen].mAt - restarted, 95.0);
}

TEST_F(ActiveTimer, PeriodOfZeroKeepsFiring) {
    ASSERT_TRUE(iTimer->schedule_withCode_function_argument_andPriority_every(str("a"), codeOf(1),
                                                                              ActiveRecorder::record, nullptr, 0, 0));
    // Twenty arrivals show that a period of 0 means as often as possible, and neither once nor
    // never.
    ASSERT_TRUE(iRecorders[0]->waitFor('f', 20, 5.0));
    ASSERT_TRUE(iTimer->unschedule(str("a")));
    // Other ticks keep their own time beside it.
    ASSERT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_every(str("a"), codeOf(2), nullptr, nullptr,
                                                                               0, 0));
    // This one-shot for "b" has to come through although the tick of "a" is due at every pass of
    // the same timer.
    ASSERT_TRUE(iTimer->schedule_withCode_argument_ancillary_andPriority_after(str("b"), codeOf(3), nullptr, nullptr,
                                                                               0, 60));
    ASSERT_TRUE(iRecorders[1]->waitFor('c', 1));
    EXPECT_TRUE(iRecorders[0]->waitFor('c', 20, 5.0));
}

TEST_F(ActiveTimer, TicksForATargetThatIsNotAttachedGoOn) {
    // Nothing is attached as "ghost", so its ticks find no receiver. They share the timer and the
    // period with the ticks for "a", which must keep arriving.
    ASSERT_TRUE(iTimer->schedule_withSelector_argument_andPriority_every(str("ghost"), BUX_SEL(ping), nullptr, 0, 10));
    ASSERT_TRUE(iTimer->schedule_withSelector_argument_andPriority_every(str("a"), BUX_SEL(ping), nullptr, 0, 10));
    ASSERT_TRUE(iRecorders[0]->waitFor('s', 5));
    // True shows that the tick was still registered: failed deliveries do not remove it.
    EXPECT_TRUE(iTimer->unschedule(str("ghost")));
}

TEST(ActiveTimerLifecycle, NeedsASchedulerAndDropsPendingTicks) {
    // Without a scheduler there is nowhere to deliver to, so creation yields null.
    EXPECT_EQ(TUJCActiveTimer::timerWithScheduler(nullptr), nullptr);
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    ActiveRecorder* recorder = ActiveRecorder::recorder();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(recorder, str("a"), nullptr));
    // Made by alloc and init so that the test owns the reference and the release below ends the
    // timer at a known moment, not when a pool is drained.
    TUJCActiveTimer* timer = TUJCActiveTimer::alloc()->initWithScheduler(scheduler);
    ASSERT_NE(timer, nullptr);
    BUXCString* argument = str("kept by the tick");
    // The baseline against which the tick's own hold on the argument is measured.
    uint32_t held = argument->retainCount();
    // A delay of 200 leaves time to release the timer while the tick is still pending.
    ASSERT_TRUE(timer->schedule_withSelector_argument_andPriority_after(str("a"), BUX_SEL(ping), argument, 0, 200));
    EXPECT_GT(argument->retainCount(), held);
    timer->release();
    // Read directly after the release: the timer has to give up the arguments of its pending ticks
    // before its teardown returns.
    EXPECT_EQ(argument->retainCount(), held);
    // Sleeps past the moment at which the dropped tick would have been due.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder->count('s'), 0u);
}

// --- the pacer ---

class ActivePacer : public ActiveTimer {
protected:
    // The base set-up has to come first, since the joins need the scheduler and the names "a" and
    // "b". Both recorders end up in group "g", the target of the pulses.
    void SetUp() override {
        ActiveTimer::SetUp();
        iPacer = TUJCActivePacer::pacerWithScheduler(iScheduler);
        ASSERT_NE(iPacer, nullptr);
        ASSERT_TRUE(iScheduler->join_into(str("a"), str("g")));
        ASSERT_TRUE(iScheduler->join_into(str("b"), str("g")));
    }

    TUJCActivePacer* iPacer = nullptr;
};

TEST_F(ActivePacer, OneTickPerGroupWhateverItsKind) {
    const uint32_t hour = 3600 * 1000;
    ASSERT_TRUE(iPacer->coalesce_withSelector_argument_sequentially_priority_every(str("g"), BUX_SEL(ping), nullptr,
                                                                                   false, 0, hour));
    // The group alone is the key here, unlike in the timer: another selector, a function or a code
    // is refused as long as "g" has a tick.
    EXPECT_FALSE(iPacer->coalesce_withSelector_argument_sequentially_priority_every(str("g"), BUX_SEL(late), nullptr,
                                                                                    false, 0, hour));
    EXPECT_FALSE(iPacer->coalesce_withFunction_argument_sequentially_priority_every(str("g"), ActiveRecorder::record,
                                                                                    nullptr, true, 0, hour));
    EXPECT_FALSE(iPacer->coalesce_withCode_argument_andAncillary_sequentially_priority_every(
        str("g"), codeOf(1), nullptr, nullptr, false, 0, hour));
    // Nobody has joined "other", yet the tick is accepted, so registering one does not require the
    // group to have members.
    EXPECT_TRUE(iPacer->coalesce_withCode_argument_andAncillary_sequentially_priority_every(
        str("other"), codeOf(1), nullptr, nullptr, false, 0, hour));
    EXPECT_TRUE(iPacer->uncoalesce(str("g")));
    EXPECT_FALSE(iPacer->uncoalesce(str("g")));
    // With the tick gone, suspending and restarting find nothing, and the group is free for a tick
    // of another kind.
    EXPECT_FALSE(iPacer->suspend(str("g")));
    EXPECT_FALSE(iPacer->restart(str("g")));
    EXPECT_TRUE(iPacer->coalesce_withFunction_argument_sequentially_priority_every(str("g"), ActiveRecorder::record,
                                                                                   nullptr, true, 0, hour));
}

TEST_F(ActivePacer, EveryMemberReceivesEveryPulse) {
    struct Case {
        const char* mName;
        // The mark under which the recorder files the pulse. A code sent to a group is marked 'g',
        // unlike the 'c' of a code sent to one object.
        char mKind;
        bool mSequentially;
    } cases[] = {{"code", 'g', false}, {"selector", 's', false}, {"function relayed", 'f', true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(2);
        bool registered = false;
        if (c.mKind == 'g') {
            registered = iPacer->coalesce_withCode_argument_andAncillary_sequentially_priority_every(
                str("g"), codeOf(4), nullptr, ancillary, c.mSequentially, 0, 30);
        } else if (c.mKind == 's') {
            registered = iPacer->coalesce_withSelector_argument_sequentially_priority_every(
                str("g"), BUX_SEL(ping), nullptr, c.mSequentially, 0, 30);
        } else {
            registered = iPacer->coalesce_withFunction_argument_sequentially_priority_every(
                str("g"), ActiveRecorder::record, nullptr, c.mSequentially, 0, 30);
        }
        ASSERT_TRUE(registered);
        ASSERT_TRUE(iRecorders[0]->waitFor(c.mKind, 5));
        // Stops new pulses only; one already sent may have reached one member and not yet the
        // other.
        ASSERT_TRUE(iPacer->uncoalesce(str("g")));
        // Once the last pulse has gone through, both members saw the same pulses.
        ASSERT_TRUE(iScheduler->scheduleAllWithCode_function_argument_async(codeOf(0), ActiveRecorder::record,
                                                                           nullptr, false));
        // The blocking broadcast above records once on each member, so it raises both counts alike
        // and leaves their comparison intact.
        EXPECT_TRUE(eventually([&] { return iRecorders[0]->count(c.mKind) == iRecorders[1]->count(c.mKind); }, 5.0));
        // Longer than three periods of 30, so the counts are compared again after any pulse still
        // going would have shown.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(iRecorders[0]->count(c.mKind), iRecorders[1]->count(c.mKind));
    }
}

// A worker that served the pacer's deliveries alone sleeps at once, however long its spin window:
// an idle program's pulse costs no spin on every worker. Ordinary work still keeps it spinning.
// The worker's state is read from the system: 'S' while it sleeps in poll, 'R' while it spins.
std::atomic<pid_t> gSpinnerThread{0};

// Returns the state letter from the system's line for one thread, or '?' if the line cannot be
// read or is too short.
char threadState(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself contain spaces or a ')', so the
    // search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then by
    // the state, hence the offset of 2.
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(ActivePacerSpin, AWorkerSleepsAfterPacedItemsAloneAndSpinsAfterOthers) {
    // One worker with a spin window of a minute.
    TUJTActiveSchedulerSetup setup = {1, 0, 60u * 1000 * 1000, [](void*) { gSpinnerThread = gettid(); }, nullptr,
                                      nullptr};
    TUJCActiveScheduler* scheduler = TUJCActiveScheduler::schedulerWithSetup(&setup);
    ASSERT_NE(scheduler, nullptr);
    ActiveRecorder* recorder = ActiveRecorder::recorder();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(recorder, str("a"), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("a"), str("g")));
    // The thread id must be known before its state can be looked up.
    ASSERT_TRUE(eventually([] { return gSpinnerThread.load() != 0; }));
    const pid_t worker = gSpinnerThread.load();
    TUJCActivePacer* pacer = TUJCActivePacer::pacerWithScheduler(scheduler);
    ASSERT_NE(pacer, nullptr);
    // A pulse every 50 ms falls far inside the one-minute window, so a worker that spun after
    // paced items would hardly ever be seen asleep.
    ASSERT_TRUE(pacer->coalesce_withFunction_argument_sequentially_priority_every(str("g"), ActiveRecorder::record,
                                                                                   nullptr, false, 0, 50));
    ASSERT_TRUE(recorder->waitFor('f', 3));
    EXPECT_TRUE(eventually([&] { return threadState(worker) == 'S'; }, 20.0));
    // Ends the pulse first, so that the next delivery is ordinary work and not mixed with paced
    // items.
    ASSERT_TRUE(pacer->uncoalesce(str("g")));
    // An ordinary delivery: the worker spins for its window after it, never sleeping meanwhile.
    const size_t before = recorder->count('f');
    // Same group and same function as the pulse, but sent through the scheduler directly: only the
    // origin differs, and that must decide whether the worker spins.
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async_priority(
        str("g"), ActiveRecorder::record, nullptr, false, true, 0));
    ASSERT_TRUE(recorder->waitFor('f', before + 1));
    // Twenty looks 10 ms apart cover about 200 ms, a small part of the window, so a single 'S'
    // means that the worker stopped spinning too early.
    for (int look = 0; look < 20; ++look) {
        EXPECT_NE(threadState(worker), 'S') << look;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(ActivePacer, SuspendHoldsThePulseAndRestartGivesAFullPeriod) {
    ASSERT_TRUE(iPacer->coalesce_withSelector_argument_sequentially_priority_every(str("g"), BUX_SEL(ping), nullptr,
                                                                                   false, 0, 100));
    ASSERT_TRUE(iRecorders[0]->waitFor('s', 1));
    ASSERT_TRUE(iPacer->suspend(str("g")));
    size_t seen = iRecorders[0]->count('s');
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // A pulse sent just before the suspension may still arrive, hence the allowance of one.
    EXPECT_LE(iRecorders[0]->count('s'), seen + 1);
    seen = iRecorders[0]->count('s');
    double restarted = nowMS();
    ASSERT_TRUE(iPacer->restart(str("g")));
    ASSERT_TRUE(iRecorders[0]->waitFor('s', seen + 1));
    // The pulse after the restart comes a whole period later, as with the timer, less 5 ms of
    // tolerance.
    EXPECT_GE(iRecorders[0]->arrivals()[seen].mAt - restarted, 95.0);
}

TEST_F(ActivePacer, PeriodOfZeroKeepsPulsing) {
    ASSERT_TRUE(iPacer->coalesce_withSelector_argument_sequentially_priority_every(str("g"), BUX_SEL(ping), nullptr,
                                                                                   false, 0, 0));
    EXPECT_TRUE(iRecorders[0]->waitFor('s', 20, 5.0));
    // Both members are checked, so that rapid pulses cannot serve one and starve the other.
    EXPECT_TRUE(iRecorders[1]->waitFor('s', 20, 5.0));
    ASSERT_TRUE(iPacer->uncoalesce(str("g")));
}

}  // namespace
