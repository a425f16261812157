// The scheduler's core and its deliveries: creation and pinning, synchronous and asynchronous
// deliveries of codes, selectors and functions, priorities and the floor, drain stamps,
// suspension, the idle notice, group relays, statistics and the retired operations.
#include <sched.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "active/scheduler_parts.h"
#include "active_support.h"
#include "bux/log.h"
#include "bux/toolbox.h"

namespace {

// Builds a code that differs only in its uid, the part the probes and the call log compare:
// code(7) arrives with mUid 7.
BUXTCode code(uint32_t uid) { return BUXTCode::make(uid, 0, 0); }

// --- creation ---

TEST(ActiveScheduler, CreationStartsEveryWorkerAndTheKeyIsSetOnlyOnWorkers) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->workerCount(), 3u);
    // The test thread is not a worker, so it has no current scheduler, even though one now exists.
    EXPECT_EQ(TUJCActiveScheduler::current(), nullptr);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    // Read without waiting: the synchronous attach must have run the probe's hook, on a worker
    // thread, before it returned.
    EXPECT_EQ(probe->mCurrent.load(), scheduler);
    EXPECT_EQ(probe->mAttached.load(), 1u);
    EXPECT_FALSE(pthread_equal(probe->mWorkerThread.load(), pthread_self()));
}

TEST(ActiveScheduler, SchedulerWithoutWorkersIsRefused) {
    EXPECT_EQ(makeScheduler(0), nullptr);
}

// Filled by the enter and leave callbacks on the worker threads and read by the test thread, so
// each access to the fields takes mMutex.
struct PinningRecord {
    std::mutex mMutex;
    std::vector<std::pair<uint32_t, std::set<int>>> mSeen;  // worker index, its CPUs
    uint32_t mEntered = 0;
    uint32_t mLeft = 0;
};

// Enter callback: runs on the new worker's own thread, so pthread_self() names the thread whose
// affinity is wanted. The CPUs are collected before the lock is taken, which keeps the locked part
// short.
void recordPinning(void* context) {
    auto* record = static_cast<PinningRecord*>(context);
    auto* worker = static_cast<TUJCActiveSchedulerWorker*>(BUXFThreadKeyFetch(gActiveSchedulerKey));
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::set<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
    }
    std::lock_guard<std::mutex> guard(record->mMutex);
    // If the key were not yet set on this thread, the index would be 999, which fails the check
    // for an index below 4 in the pinning test.
    record->mSeen.emplace_back(worker ? worker->iIndex : 999u, cpus);
    record->mEntered++;
}

void countLeave(void* context) {
    auto* record = static_cast<PinningRecord*>(context);
    std::lock_guard<std::mutex> guard(record->mMutex);
    record->mLeft++;
}

// The mask 0b101 has bits 0 and 2 set, and the workers take the set bits in turn: worker 0 gets
// CPU 0, worker 1 CPU 2, worker 2 CPU 0 again and worker 3 CPU 2.
TEST(ActiveScheduler, WorkersArePinnedToTheMaskBitsInTurn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Pinning to a CPU outside the process's own affinity cannot succeed, so the test only makes
    // sense where both CPUs are allowed.
    if (!CPU_ISSET(0, &allowed) || !CPU_ISSET(2, &allowed)) GTEST_SKIP() << "CPUs 0 and 2 are not both usable";
    PinningRecord record;
    {
        TUJTActiveSchedulerSetup setup = {4, 0b101, 0, recordPinning, countLeave, &record};
        TUJCActiveScheduler* scheduler = TUJCActiveScheduler::alloc()->initWithSetup(&setup);
        ASSERT_NE(scheduler, nullptr);
        // The release comes before any check because mLeft is complete only when the workers have
        // ended. All four leave callbacks must have run by the time it returns.
        scheduler->release();
    }
    std::lock_guard<std::mutex> guard(record.mMutex);
    EXPECT_EQ(record.mEntered, 4u);
    EXPECT_EQ(record.mLeft, 4u);
    ASSERT_EQ(record.mSeen.size(), 4u);
    const std::set<int> expected[4] = {{0}, {2}, {0}, {2}};
    // Workers may enter in any order, so each entry is matched by its index and not by its
    // position in the list.
    for (const auto& [index, cpus] : record.mSeen) {
        ASSERT_LT(index, 4u);
        EXPECT_EQ(cpus, expected[index]) << "worker " << index;
    }
}

TEST(ActiveScheduler, MaskOfUnusableCPUsPinsNothing) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int unusable = -1;
    // Looks from 31 downwards because the mask built below has 32 bits. On a machine that allows
    // CPUs 0 to 7, the search stops at once with 31, and the mask is 1u << 31.
    for (int cpu = 31; cpu >= 0; cpu--) {
        if (!CPU_ISSET(cpu, &allowed)) {
            unusable = cpu;
            break;
        }
    }
    if (unusable < 0) GTEST_SKIP() << "every CPU below 32 is usable";
    PinningRecord record;
    TUJTActiveSchedulerSetup setup = {2, 1u << unusable, 0, recordPinning, nullptr, &record};
    TUJCActiveScheduler* scheduler = TUJCActiveScheduler::schedulerWithSetup(&setup);
    ASSERT_NE(scheduler, nullptr);
    Probe* probe = Probe::probe();
    // The scheduler must still serve work: this synchronous attach returns only after a worker has
    // handled it.
    EXPECT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    std::lock_guard<std::mutex> guard(record.mMutex);
    // The workers may run on any usable CPU; the one thing checked is that the CPU from the mask
    // is not in their affinity.
    for (const auto& seen : record.mSeen) EXPECT_EQ(seen.second.count(unusable), 0u);
}

// --- deliveries to one object ---

TEST(ActiveScheduler, SynchronousDeliveryReturnsAfterTheHookRan) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->alias_to(str("alias"), str("p")));
    for (uint32_t i = 1; i <= 5; i++) {
        // Async is false, so the call returns after the hook has run, and the count can be
        // compared at once without polling. After the third round, for example, mDirect must
        // already be 3.
        ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("alias"), code(i), nullptr,
                                                                                      nullptr, false, 3));
        EXPECT_EQ(probe->mDirect.load(), i);
    }
    // Named by its alias, the object still hears its identifier.
    EXPECT_EQ(probe->mIdentifier, "p");
    EXPECT_EQ(probe->mCodes, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(probe->mFaults.load(), 0u);
}

TEST(ActiveScheduler, DeliveriesToUnknownOrDetachingObjectsAreRefused) {
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    // An unknown name is refused for a synchronous delivery here and for an asynchronous one
    // below. The refusal comes from the call itself, so no worker has to be waited for.
    EXPECT_FALSE(scheduler->schedule_withCode_argument_andAncillary_async(str("nobody"), code(1), nullptr, nullptr,
                                                                          false));
    EXPECT_FALSE(scheduler->schedule_withSelector_argument_async(str("nobody"), BUX_SEL(touch), nullptr, true));
    Gate gate;
    // Holds the only worker inside a delivery to the same object. The detach asked for below then
    // stays queued, which keeps the object in its detaching state while the test looks at it.
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    // The alias has to be made while the identifier is still attached; after the detach it is the
    // one name that still leads to the object.
    ASSERT_TRUE(scheduler->alias_to(str("a"), str("p")));
    ASSERT_TRUE(scheduler->detach_withAncillary_async(str("p"), nullptr, true));
    // The identifier is free at once; the alias names the detaching object until its worker
    // has detached it, and nothing more reaches it.
    EXPECT_FALSE(scheduler->knows(str("p")));
    EXPECT_TRUE(scheduler->knows(str("a")));
    EXPECT_FALSE(scheduler->schedule_withCode_argument_andAncillary_async(str("a"), code(1), nullptr, nullptr, true));
    gate.open();
    // With the gate open the worker serves the queued detach, and the alias disappears with it.
    // Polling is needed because the detach was asynchronous.
    EXPECT_TRUE(eventually([&] { return !scheduler->knows(str("a")); }));
    EXPECT_EQ(probe->mDetached.load(), 1u);
    // Neither refused delivery left anything behind in the queue.
    EXPECT_EQ(probe->mDirect.load(), 0u);
}

// One call of a delivery function, copied so that it can be checked later. The identifier is kept
// as text, while the object and the argument are bare pointers meant for comparing identities. Of
// the ancillary dictionary and the group, only their presence is kept.
struct Call {
    TUJCActiveScheduler* scheduler;
    TUJBActiveObject* object;
    std::string identifier;
    BUXTCode code;
    BUXBObject* argument;
    bool hadAncillary;
    bool hadGroup;
};

struct CallLog {
    std::mutex mMutex;
    std::vector<Call> mCalls;
    // What the function returns for objects other than mRefuseFor. A sequential relay stops on
    // false; a plain coalesce goes on to every member regardless.
    bool mResult = true;
    TUJBActiveObject* mRefuseFor = nullptr;  // the function returns false for this object
};

// Delivery functions are plain function pointers without a context of their own, so they reach the
// log through this global. The fixture sets it for the length of one test; a delivery that uses
// recordCall must have ended before TearDown clears it.
CallLog* gCallLog = nullptr;

bool recordCall(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier, BUXTCode code,
                BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group) {
    std::lock_guard<std::mutex> guard(gCallLog->mMutex);
    // The closing call of a relay and a sprinkle into an empty group carry no identifier; both are
    // stored as an empty string.
    gCallLog->mCalls.push_back({scheduler, object, identifier ? identifier->toChars() : "", code, argument,
                                ancillary != nullptr, group != nullptr});
    // While mRefuseFor is null, a call without an object equals it and returns false, whatever
    // mResult says.
    return object == gCallLog->mRefuseFor ? false : gCallLog->mResult;
}

class CallLogTest : public ::testing::Test {
protected:
    void SetUp() override { gCallLog = &iLog; }
    void TearDown() override { gCallLog = nullptr; }
    // Returns a copy taken under the lock, so a test can walk through it while workers may still
    // be adding calls.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> guard(iLog.mMutex);
        return iLog.mCalls;
    }
    CallLog iLog;
};

TEST_F(CallLogTest, FunctionAndSelectorDeliveriesReachTheObject) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    BUXCString* argument = str("arg");
    // Synchronous, so the log is complete when the call returns and can be copied on the next
    // line.
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p"), code(7), recordCall, argument, false));
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].scheduler, scheduler);
    EXPECT_EQ(seen[0].object, probe);
    EXPECT_EQ(seen[0].identifier, "p");
    EXPECT_EQ(seen[0].code.mUid, 7u);
    // The same pointer must arrive: the argument is passed on by identity, not as an equal string.
    EXPECT_EQ(seen[0].argument, argument);
    EXPECT_FALSE(seen[0].hadAncillary);
    EXPECT_FALSE(seen[0].hadGroup);

    ASSERT_TRUE(scheduler->schedule_withSelector_argument_async(str("p"), BUX_SEL(touch), nullptr, false));
    EXPECT_EQ(probe->mTouched.load(), 1u);
    ASSERT_TRUE(scheduler->schedule_withSelector_argument_async(str("p"), BUX_SEL(touchWith), argument, false));
    // touch added 1 and touchWith adds 10, so a total of 11 shows that each selector ran exactly
    // once.
    EXPECT_EQ(probe->mTouched.load(), 11u);
}

TEST_F(CallLogTest, DeliveriesToEveryObjectReachEachOnce) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    std::vector<Probe*> probes;
    // Seven objects on three workers cannot be spread evenly, so at least one worker has to
    // deliver to several objects for a single request.
    for (uint32_t i = 0; i < 7; i++) {
        probes.push_back(Probe::probe());
        ASSERT_TRUE(scheduler->attach_as_withAncillary(probes.back(), strf("p", i), nullptr));
    }
    BUXCDictionary* ancillary = BUXCDictionary::dictionaryWithCapacity(2);
    // The three kinds of delivery, code, selector and function, are each sent synchronously. Each
    // call returns only when every worker has served its objects, so the counters below need no
    // polling.
    ASSERT_TRUE(scheduler->scheduleAllWithCode_argument_andAncillary_async(code(3), nullptr, ancillary, false));
    ASSERT_TRUE(scheduler->scheduleAllWithSelector_argument_async(BUX_SEL(touch), nullptr, false));
    ASSERT_TRUE(scheduler->scheduleAllWithCode_function_argument_async(code(4), recordCall, nullptr, false));
    for (Probe* probe : probes) {
        EXPECT_EQ(probe->mDirect.load(), 1u);
        EXPECT_EQ(probe->mTouched.load(), 1u);
        EXPECT_EQ(probe->mFaults.load(), 0u);
    }
    auto seen = calls();
    // Seven calls that name seven different objects together prove that each object was reached
    // once: a repeated object would make the set smaller than the list.
    ASSERT_EQ(seen.size(), probes.size());
    std::set<TUJBActiveObject*> reached;
    for (const Call& call : seen) reached.insert(call.object);
    EXPECT_EQ(reached.size(), probes.size());
}

// --- priorities, the floor, drain stamps ---

TEST(ActiveScheduler, CallerPrioritiesAboveTheirRangeRankBelowAttachment) {
    // A single worker means a single queue, so the order of arrival depends on the priorities
    // alone and not on how threads happen to run.
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    Probe* first = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(first, str("first"), nullptr));
    Gate gate;
    // While the gate holds the worker, everything sent below piles up in the queue and is sorted
    // by rank before any of it is served.
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("first"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    // Queued behind the gate: a delivery asking for 200 and, after it, an attachment (255).
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("first"), code(1), nullptr,
                                                                                  nullptr, true, 200));
    Probe* second = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary_async(second, str("second"), nullptr, true));
    // And a delivery at 127 before one at 200: both rank as 127, so they keep their order.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("first"), code(2), nullptr,
                                                                                  nullptr, true, 127));
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("first"), code(3), nullptr,
                                                                                  nullptr, true, 255));
    gate.open();
    // Waiting for the three codes is enough for the attachment too: it ranks above them, so it
    // must have been served by then, although it was asked for after the first.
    ASSERT_TRUE(eventually([&] { return first->mDirect.load() == 3; }));
    EXPECT_EQ(second->mAttached.load(), 1u);
    // The codes asked for priorities 200, 127 and 255. All three rank as 127, so they arrive in
    // the order in which they were sent.
    EXPECT_EQ(first->mCodes, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(ActiveScheduler, FloorHoldsBackOnlyLowerDeliveries) {
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    scheduler->restrictSchedulingPriority(250);  // counts as 127
    // Priority 100 is below the floor of 127, so the request is accepted but stays in the queue
    // until the floor is lowered.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("p"), code(1), nullptr, nullptr,
                                                                                  true, 100));
    // Work at 128 and above is never held back, even with lower items waiting in the queue.
    ASSERT_TRUE(scheduler->sprinkle_withFunction_argument_andAncillary_sequentially_async(
        str("nogroup"), nullptr, nullptr, nullptr, false, false));
    Probe* other = Probe::probe();
    // A synchronous attach that returns shows that the worker still serves high ranks while code 1
    // waits.
    ASSERT_TRUE(scheduler->attach_as_withAncillary(other, str("q"), nullptr));
    // 127 is equal to the floor, and the floor holds back only what is lower, so code 2 overtakes
    // code 1.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async_priority(str("p"), code(2), nullptr, nullptr,
                                                                                  true, 127));
    ASSERT_TRUE(eventually([&] { return probe->mDirect.load() == 1; }));
    // Gives the worker time to deliver the held item, should it ever let it through; the count
    // must still be 1 afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe->mDirect.load(), 1u);
    // Lowering the floor must by itself get the waiting item served, since nothing new is sent
    // after it.
    scheduler->restrictSchedulingPriority(0);
    ASSERT_TRUE(eventually([&] { return probe->mDirect.load() == 2; }));
    // Code 1 was sent first but held back by the floor; code 2 passed it.
    EXPECT_EQ(probe->mCodes, (std::vector<uint32_t>{2, 1}));
}

TEST(ActiveScheduler, DrainDropsWhatWasDispatchedBefore) {
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    Probe* probe = Probe::probe();
    Probe* bystander = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(bystander, str("b"), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("p"), str("g")));
    Gate gate;
    // The gate goes through the bystander, so the deliveries to the drained object are all still
    // queued when drain is called. With one worker, holding either object holds both.
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("b"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(i), nullptr, nullptr, true));
    }
    // The drain must also cover deliveries that were not addressed to the object by name: this one
    // comes through its group and the next one goes to every object.
    ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(9), nullptr,
                                                                                      nullptr, false, true));
    ASSERT_TRUE(scheduler->scheduleAllWithSelector_argument_async(BUX_SEL(touch), nullptr, true));
    ASSERT_TRUE(scheduler->drain(str("p")));
    EXPECT_FALSE(scheduler->drain(str("nobody")));
    // Dispatched after the drain, so it must arrive, although it waits in the same queue as the
    // dropped ones.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(4), nullptr, nullptr, true));
    gate.open();
    // Synchronous and last in the queue at the same priority: when it returns, everything sent
    // before it has been either delivered or dropped, so the checks below are final.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(5), nullptr, nullptr, false));
    EXPECT_EQ(probe->mCodes, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(probe->mGrouped.load(), 0u);
    EXPECT_EQ(probe->mTouched.load(), 0u);
    // Draining one object leaves the others alone: the touch sent to everyone still reaches this
    // one.
    EXPECT_EQ(bystander->mTouched.load(), 1u);
}

// --- the idle notice ---

// What the idle notice saw: how often it came, and how often a worker was still busy then.
struct IdleLog {
    TUJCActiveScheduler* mScheduler = nullptr;
    std::atomic<uint32_t> mNotices{0};
    std::atomic<uint32_t> mEarly{0};
    static void notice(void* context) {
        auto* log = static_cast<IdleLog*>(context);
        // Counted before mNotices rises, so a test that sees a new notice also sees whether that
        // notice found a worker busy.
        if (!log->mScheduler->idleWithTurns(nullptr)) log->mEarly++;
        log->mNotices++;
    }
};

TEST(ActiveScheduler, IdleNoticeComesWhenTheLastBusyWorkerEndsItsWake) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    // Static: a notice under way when the test ends still finds it.
    static IdleLog log;
    // A static log keeps its values if the test runs again in the same process, so it is reset
    // here, before the notice is set and workers can write to it.
    log.mScheduler = scheduler;
    log.mNotices = 0;
    log.mEarly = 0;
    Probe* a = Probe::probe();
    Probe* b = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(a, str("a"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(b, str("b"), nullptr));
    // Both objects on one worker would make the test pointless: the second gate could not be held
    // while the first one blocks that worker.
    ASSERT_NE(scheduler->workerIndexOf(str("a")), scheduler->workerIndexOf(str("b")));
    scheduler->setIdleNotice(IdleLog::notice, &log);
    Gate first, second;
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("a"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&first), true));
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("b"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&second), true));
    ASSERT_TRUE(first.waitHeld());
    ASSERT_TRUE(second.waitHeld());
    // The attaches' wakes may end after the notice was set, and one of them may then notice while
    // the gates wait in a queue (a hint, which the notice may give). Both workers are inside the
    // gates' wakes now, so every earlier wake and its notice has ended: count from here.
    const uint32_t held = log.mNotices.load();
    const uint32_t earlyBefore = log.mEarly.load();
    // One worker ends its wake while the other is held: no notice, or one that finds it busy.
    first.open();
    // Served after the first gate's delivery on the same worker, so its return shows that this
    // worker has moved past the gate while the other is still held.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("a"), code(1), nullptr, nullptr, false));
    const uint32_t whileHeld = log.mNotices.load();
    second.open();
    // Releasing the second gate frees the last busy worker, which must bring a notice. It comes
    // some time after the worker's deliveries, hence the polling.
    ASSERT_TRUE(eventually([&] { return log.mNotices.load() > whileHeld; }));
    EXPECT_EQ(whileHeld, held);
    // No notice since the baseline was taken may have found a worker still busy.
    EXPECT_EQ(log.mEarly.load(), earlyBefore);
    scheduler->setIdleNotice(nullptr, nullptr);
}

// --- suspension ---

TEST(ActiveScheduler, SuspensionServesOnlyDeliveriesToEveryObject) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("p"), str("g")));
    ASSERT_TRUE(scheduler->suspend());
    // Suspending twice does not count twice: the single restart below ends the suspension.
    EXPECT_TRUE(scheduler->suspend());  // already suspended
    // Synchronous on purpose: it could not return if suspended workers did not still serve
    // deliveries to every object.
    ASSERT_TRUE(scheduler->scheduleAllWithSelector_argument_async(BUX_SEL(touch), nullptr, false));
    EXPECT_EQ(probe->mTouched.load(), 1u);
    // Accepted but held. It has to be asynchronous, because nothing delivers it until this same
    // thread calls restart.
    ASSERT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(1), nullptr, nullptr, true));
    // During suspension the list comes back empty, not null, although the object has joined a
    // group. After the restart the same call reports that one group.
    BUXCObjectDeque* groups = scheduler->allGroups();
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups->count(), 0u);
    // Leaves time for a wrong delivery to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe->mDirect.load(), 0u);
    scheduler->restart();
    ASSERT_TRUE(eventually([&] { return probe->mDirect.load() == 1; }));
    groups = scheduler->allGroups();
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups->count(), 1u);
}

// Runs on a worker, where neither form of suspension may succeed; each success counts as a fault.
// The restart is called with nothing suspended and must leave the scheduler running. mTouched
// rises last, so a count of 1 means the whole function ran.
bool suspendFromWorker(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                       BUXCDictionary*, BUXBObject*) {
    auto* probe = static_cast<Probe*>(object);
    if (scheduler->suspend()) probe->mFaults++;
    if (scheduler->suspendWithTimeout(10)) probe->mFaults++;
    scheduler->restart();
    probe->mTouched++;
    return true;
}

TEST(ActiveScheduler, SuspensionIsRefusedOnAWorker) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p"), kNullActiveCode, suspendFromWorker,
                                                                     nullptr, false));
    // Without this check the zero faults on the next line would prove nothing, as they would also
    // hold if the function had not run.
    EXPECT_EQ(probe->mTouched.load(), 1u);
    EXPECT_EQ(probe->mFaults.load(), 0u);
    // Still running: a delivery goes through.
    EXPECT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(1), nullptr, nullptr, false));
}

TEST(ActiveScheduler, SuspensionThatTimesOutIsUndone) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    Gate gate;
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    // The worker inside the gate cannot stop, so 50 ms pass and the call gives up with false.
    EXPECT_FALSE(scheduler->suspendWithTimeout(50));
    gate.open();
    // Sent without a restart in between: it can only go through if the failed suspension was taken
    // back on both workers.
    EXPECT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(str("p"), code(1), nullptr, nullptr, false));
    EXPECT_EQ(probe->mDirect.load(), 1u);
    // With no worker held, the same call succeeds, so the earlier failure came from the gate. This
    // one did suspend and needs the restart.
    EXPECT_TRUE(scheduler->suspendWithTimeout(5000));
    scheduler->restart();
}

// --- groups: coalesce and sprinkle ---

class GroupTest : public CallLogTest {
protected:
    // Attaches `count` probes one by one (so they alternate over the workers) into group "g".
    void attachMembers(TUJCActiveScheduler* scheduler, uint32_t count, const char* group = "g") {
        // An ASSERT that fails here returns from this helper only, and the calling test carries on
        // with fewer members.
        for (uint32_t i = 0; i < count; i++) {
            Probe* probe = Probe::probe();
            iProbes.push_back(probe);
            ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, strf("m", i), nullptr));
            ASSERT_TRUE(scheduler->join_into(strf("m", i), str(group)));
        }
    }
    // In the order of attachment, so iProbes[2] is the object attached as "m2". Tests that build
    // several schedulers in turn clear it before each one.
    std::vector<Probe*> iProbes;
};

TEST_F(GroupTest, CoalesceReachesEveryMemberOnceWhateverTheFunctionsReturn) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    attachMembers(scheduler, 7);
    Probe* outsider = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(outsider, str("outsider"), nullptr));
    // Every call now returns false. In a coalesce that is not sequential this must not stop the
    // others, so all seven members are still expected.
    iLog.mResult = false;
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, nullptr, false,
                                                                             false));
    ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(5), nullptr,
                                                                                      nullptr, false, false));
    ASSERT_TRUE(scheduler->coalesce_withSelector_argument_sequentially_async(str("g"), BUX_SEL(touch), nullptr, false,
                                                                            false));
    std::set<TUJBActiveObject*> reached;
    for (const Call& call : calls()) {
        EXPECT_TRUE(call.hadGroup);
        reached.insert(call.object);
    }
    // The size of the list rules out a member called twice, and the size of the set rules out one
    // left out.
    EXPECT_EQ(calls().size(), 7u);
    EXPECT_EQ(reached.size(), 7u);
    for (Probe* probe : iProbes) {
        EXPECT_EQ(probe->mGrouped.load(), 1u);
        EXPECT_EQ(probe->mTouched.load(), 1u);
    }
    EXPECT_EQ(outsider->mGrouped.load() + outsider->mTouched.load(), 0u);
}

TEST_F(GroupTest, CoalesceReachesTheMembersItWasPostedTo) {
    // The worker is held between the post and the serving, and the join, asked for after the
    // post, is served first (it comes at a higher priority): it must not bring the delivery.
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    // This member, iProbes[0], is in the group from the start and so should receive all three
    // deliveries.
    attachMembers(scheduler, 1);
    Probe* late = Probe::probe();
    Probe* holder = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(late, str("late"), nullptr));
    ASSERT_TRUE(scheduler->attach_as_withAncillary(holder, str("holder"), nullptr));
    // Two different string objects serve as labels: the log stores the argument's pointer, which
    // tells later which of the deliveries a call belongs to.
    BUXCString* before = str("before");
    BUXCString* after = str("after");
    Gate gate;
    ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("holder"), kNullActiveCode, Gate::hold,
                                                                     GateBox::with(&gate), true));
    ASSERT_TRUE(gate.waitHeld());
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, before, false, true));
    ASSERT_TRUE(scheduler->join_into(str("late"), str("g")));
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, after, false, true));
    gate.open();
    // The last delivery carries null as its label and is synchronous. When it returns, the two
    // queued ones have been served as well, and the log is complete.
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, nullptr, false,
                                                                             false));
    std::map<BUXBObject*, std::set<TUJBActiveObject*>> reached;
    for (const Call& call : calls()) reached[call.argument].insert(call.object);
    EXPECT_EQ(reached[before], (std::set<TUJBActiveObject*>{iProbes[0]}));
    EXPECT_EQ(reached[after], (std::set<TUJBActiveObject*>{iProbes[0], late}));
    EXPECT_EQ(reached[nullptr], (std::set<TUJBActiveObject*>{iProbes[0], late}));
    // One call for the delivery before the join, two for the one after it and two for the last: 1
    // + 2 + 2 = 5.
    EXPECT_EQ(calls().size(), 5u);
}

TEST_F(GroupTest, SequentialCoalesceEndsWithOneNullCallUnlessAFunctionStopsIt) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    attachMembers(scheduler, 6);
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, nullptr, true,
                                                                             false));
    auto seen = calls();
    // Six members and one closing call without an object make seven. The order of the members is
    // left open; only the closing call has a fixed place, at the end.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen.back().object, nullptr);
    EXPECT_EQ(seen.back().identifier, "");
    for (size_t i = 0; i + 1 < seen.size(); i++) EXPECT_NE(seen[i].object, nullptr);

    // Cleared without the lock, which works because the synchronous relay has returned and no
    // worker is writing to the log.
    iLog.mCalls.clear();
    iLog.mRefuseFor = iProbes[2];
    ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, nullptr, true,
                                                                             false));
    seen = calls();
    ASSERT_FALSE(seen.empty());
    // The member that refuses must be the last one called. How many came before it depends on the
    // relay's order, so only the end is checked, and a closing null call must not follow.
    EXPECT_EQ(seen.back().object, iProbes[2]);
    for (const Call& call : seen) EXPECT_NE(call.object, nullptr);
}

TEST_F(GroupTest, SprinkleWithoutMembersCallsOnceWithNothing) {
    TUJCActiveScheduler* scheduler = makeScheduler(3);
    attachMembers(scheduler, 2);
    // The group "empty" has no members, while "g" has two. They must not be picked instead: the
    // function runs once, with the group but without an object.
    ASSERT_TRUE(scheduler->sprinkle_withFunction_argument_async(str("empty"), recordCall, nullptr, false));
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, nullptr);
    EXPECT_EQ(seen[0].identifier, "");
    EXPECT_TRUE(seen[0].hadGroup);
}

TEST_F(GroupTest, SprinklesAlternateOverWorkersAndMembers) {
    struct Case {
        uint32_t threads;
        uint32_t members;
    };
    // Two workers with a member each; one worker with two members.
    for (const Case& c : {Case{2, 2}, Case{1, 2}}) {
        SCOPED_TRACE(c.threads);
        iLog.mCalls.clear();
        iProbes.clear();
        TUJCActiveScheduler* scheduler = makeScheduler(c.threads);
        attachMembers(scheduler, c.members);
        for (int i = 0; i < 6; i++) {
            // Synchronous, so the six calls are logged in the order in which they were sent and
            // neighbours can be compared.
            ASSERT_TRUE(scheduler->sprinkle_withFunction_argument_async(str("g"), recordCall, nullptr, false));
        }
        auto seen = calls();
        ASSERT_EQ(seen.size(), 6u);
        for (size_t i = 0; i < seen.size(); i++) {
            ASSERT_NE(seen[i].object, nullptr);
            if (i > 0) {
                // With two members, never the same one twice in a row means strict alternation: a,
                // b, a, b, a, b.
                EXPECT_NE(seen[i].object, seen[i - 1].object) << "call " << i;
            }
        }
    }
}

TEST_F(GroupTest, GroupDeliveriesReachMembersWhoseJoinIsStillQueued) {
    // A join asked from another thread waits on the member's worker; a delivery sent after it
    // is served after it, so it reaches the member. The same after the group emptied.
    for (bool sequentially : {false, true}) {
        SCOPED_TRACE(sequentially);
        iProbes.clear();
        TUJCActiveScheduler* scheduler = makeScheduler(3);
        for (uint32_t i = 0; i < 3; i++) {
            iProbes.push_back(Probe::probe());
            ASSERT_TRUE(scheduler->attach_as_withAncillary(iProbes[i], strf("m", i), nullptr));
        }
        // Gives the group one member before the gate closes, so the delivery below has one member
        // already in place and one whose join is still waiting.
        ASSERT_TRUE(scheduler->join_into(str("m0"), str("g")));
        Gate gate;
        // Holds the worker of "m2", so the join requested next cannot be served before the
        // delivery is sent.
        ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("m2"), kNullActiveCode, Gate::hold,
                                                                         GateBox::with(&gate), true));
        ASSERT_TRUE(gate.waitHeld());
        ASSERT_TRUE(scheduler->join_into(str("m2"), str("g")));
        ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(1), nullptr,
                                                                                          nullptr, sequentially, true));
        gate.open();
        EXPECT_TRUE(eventually([&] { return iProbes[0]->mGrouped.load() == 1 && iProbes[2]->mGrouped.load() == 1; }));

        // Both leave (the group is empty everywhere), then one comes back.
        ASSERT_TRUE(scheduler->drop_from(str("m0"), str("g")));
        ASSERT_TRUE(scheduler->drop_from(str("m2"), str("g")));
        // Sent to a group without members: code 2 must reach nobody, which the totals at the end
        // confirm. Synchronous, so it is over before the group gets a member again.
        ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(2), nullptr,
                                                                                          nullptr, sequentially, false));
        // A join is refused while the member's drop is still queued on its worker.
        ASSERT_TRUE(eventually([&] { return scheduler->join_into(str("m2"), str("g")); }));
        ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(3), nullptr,
                                                                                          nullptr, sequentially, true));
        // The second grouped delivery for this probe is code 3, after code 1.
        EXPECT_TRUE(eventually([&] { return iProbes[2]->mGrouped.load() == 2; }));
        ASSERT_TRUE(scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(str("g"), code(4), nullptr,
                                                                                          nullptr, sequentially, false));
        EXPECT_EQ(iProbes[0]->mGrouped.load(), 1u);
        EXPECT_EQ(iProbes[1]->mGrouped.load(), 0u);
        // Codes 1, 3 and 4 make three for "m2"; "m0" received only code 1 before it left, and "m1"
        // was not in the group at any time.
        EXPECT_EQ(iProbes[2]->mGrouped.load(), 3u);
        for (Probe* probe : iProbes) EXPECT_EQ(probe->mFaults.load(), 0u);
    }
}

TEST_F(GroupTest, RelayOverMembersOfOneWorkerEndsWithOneNullCall) {
    TUJCActiveScheduler* scheduler = makeScheduler(4);
    Probe* member = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(member, str("only"), nullptr));
    // These objects stay outside the group. The relay must neither call them nor make a closing
    // call of its own for workers that hold no member.
    for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), strf("o", i), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("only"), str("g")));
    // Each round must give the same two calls: the member, then the closing one without an object.
    for (int round = 0; round < 4; round++) {
        iLog.mCalls.clear();
        ASSERT_TRUE(scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), recordCall, nullptr, true,
                                                                                 false));
        auto seen = calls();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].object, member);
        EXPECT_EQ(seen[1].object, nullptr);
    }
}

// --- statistics, properties and the retired operations ---

TEST(ActiveScheduler, StatsCountIdentifiersAndPropertiesAreThere) {
    TUJCActiveScheduler* scheduler = makeScheduler(2);
    for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(scheduler->attach_as_withAncillary(Probe::probe(), strf("p", i), nullptr));
    // Starts from values that are all wrong, so the zeros and the 3 checked below must have been
    // written by the call.
    TUJTActiveSchedulerStats stats = {9, 9, 9};
    scheduler->stats(&stats);
    EXPECT_EQ(stats.mIdentifiers, 3u);
    EXPECT_EQ(stats.mCounter0, 0u);
    EXPECT_EQ(stats.mCounter1, 0u);
    ASSERT_NE(scheduler->properties(), nullptr);
    // Two calls must give the same object, not a new one each time.
    EXPECT_EQ(scheduler->properties(), scheduler->properties());
}

// The log route is a plain function pointer without a context, so captureLine finds its list here.
// It must be set for as long as the route is installed.
std::vector<std::string>* gLines = nullptr;

bool captureLine(const char* line) {
    gLines->push_back(line);
    return true;
}

TEST(ActiveScheduler, RetiredOperationsOnlyLog) {
    TUJCActiveScheduler* scheduler = makeScheduler(1);
    Probe* probe = Probe::probe();
    ASSERT_TRUE(scheduler->attach_as_withAncillary(probe, str("p"), nullptr));
    ASSERT_TRUE(scheduler->join_into(str("p"), str("g")));
    std::vector<std::string> lines;
    gLines = &lines;
    // The time mode belongs to the log as a whole, not to this test, so the old value is saved and
    // put back before the checks.
    uint32_t mode = BUXFLogGetTimeMode();
    BUXFLogSetTimeMode(2);
    BUXFLogSetRoute(captureLine);
    BUXCString* p = str("p");
    BUXCString* g = str("g");
    struct Case {
        bool result;
        const char* line;
    };
    // The calls run while this table is being built. Braced initializers are evaluated from left
    // to right, so the captured lines come in the order of the entries and can be compared by
    // index.
    const Case cases[] = {
        {scheduler->schedule_withCode_argument_andAncillary_async_priority_after(p, code(1), nullptr, nullptr, false,
                                                                                 1, 10),
         "<!> deprecated call to TUJCActiveScheduler-schedule:withCode:argument:andAcillary:async:priority:after:"},
        {scheduler->schedule_withSelector_argument_async_priority_after(p, BUX_SEL(touch), nullptr, false, 1, 10),
         "<!> deprecated call to TUJCActiveScheduler-schedule:withSelector:argument:andAcillary:async:after:"},
        {scheduler->schedule_withCode_function_argument_async_priority_after(p, code(1), recordCall, nullptr, false,
                                                                             1, 10),
         "<!> deprecated call to TUJCActiveScheduler-schedule:withCode:function:argument:andAcillary:async:after:"},
        {scheduler->coalesce_withCode_argument_andAncillary_sequentially_async_priority_after(g, code(1), nullptr,
                                                                                              nullptr, false, false,
                                                                                              1, 10),
         "<!> deprecated call to TUJCActiveScheduler-coalesce:withCode:argument:andAcillary:sequentially:async:"
         "priority:after: cannot be called synchronously from an active object"},
        {scheduler->coalesce_withSelector_argument_sequentially_async_priority_after(g, BUX_SEL(touch), nullptr, false,
                                                                                    false, 1, 10),
         "<!> deprecated call to TUJCActiveScheduler-coalesce:withSelector:argument:sequentially:async:priority:"
         "after: cannot be called synchronously from an active object"},
        {scheduler->coalesce_withFunction_argument_sequentially_async_priority_after(g, recordCall, nullptr, false,
                                                                                    false, 1, 10),
         "TUJCActiveScheduler-coalesce:withFunction:argument:sequentially:async:priority:after: cannot be called "
         "synchronously from an active object"},
    };
    // The route goes first and the pointer after it, so no log line can reach captureLine once
    // gLines is null.
    BUXFLogSetRoute(nullptr);
    BUXFLogSetTimeMode(mode);
    gLines = nullptr;
    // Each call must log exactly one line: with one more or one less, the comparison by index
    // would pair the wrong texts.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_FALSE(cases[i].result);
        // The whole line has to match, character for character, including the newline that the log
        // adds.
        EXPECT_EQ(lines[i], std::string(cases[i].line) + "\n");
    }
    // Nothing was delivered.
    EXPECT_TRUE(scheduler->schedule_withCode_argument_andAncillary_async(p, code(2), nullptr, nullptr, false));
    // The synchronous delivery just above was served, and code 2 is the only one that arrived: the
    // calls with code 1 left nothing in the queue.
    EXPECT_EQ(probe->mCodes, (std::vector<uint32_t>{2}));
    EXPECT_EQ(probe->mTouched.load() + probe->mGrouped.load(), 0u);
}

TEST(ActiveScheduler, TeardownDetachesEveryObjectOnItsWorker) {
    std::vector<Probe*> probes;
    {
        TUJTActiveSchedulerSetup setup = {3, 0, 0, nullptr, nullptr, nullptr};
        // Made with alloc and init, so the test holds the reference and the release below decides
        // when the teardown runs.
        TUJCActiveScheduler* scheduler = TUJCActiveScheduler::alloc()->initWithSetup(&setup);
        ASSERT_NE(scheduler, nullptr);
        for (uint32_t i = 0; i < 6; i++) {
            probes.push_back(Probe::probe());
            ASSERT_TRUE(scheduler->attach_as_withAncillary(probes.back(), strf("p", i), nullptr));
        }
        // Work still queued when the scheduler goes is dropped, not delivered.
        Gate gate;
        ASSERT_TRUE(scheduler->schedule_withCode_function_argument_async(str("p0"), kNullActiveCode, Gate::hold,
                                                                         GateBox::with(&gate), true));
        ASSERT_TRUE(gate.waitHeld());
        // Opened before the release, because the teardown needs the worker that the gate holds to
        // detach the objects on it.
        gate.open();
        scheduler->release();
    }
    for (Probe* probe : probes) {
        // Read right after the release, without polling: all six detach hooks, over three workers,
        // must have run by the time it returns.
        EXPECT_EQ(probe->mDetached.load(), 1u);
        EXPECT_EQ(probe->mFaults.load(), 0u);
    }
}

// --- the turn clock off a worker ---

// Spins until the clock reads later than `time` (bounded); the reading, or `time` if it never did.
double clockAfter(double time) {
    double now = BUXFNowInS();
    // The limit keeps a clock that stands still from hanging the test. The callers compare the
    // result with the time they passed in, so reaching the limit shows up as a failure.
    for (uint64_t spins = 0; now <= time && spins < 100000000; ++spins) now = BUXFNowInS();
    return now;
}

TEST(ActiveScheduler, TurnClockStampsAsOneServedItemAndForgetsAtItsEnd) {
    // Outside a turn every use reads the clock.
    double before = TUJFTurnNowInS();
    ASSERT_GT(clockAfter(before), before);
    EXPECT_GT(TUJFTurnNowInS(), before);
    double stamped = 0;
    {
        TUJTTurnClock turn;
        stamped = TUJFTurnNowInS();
        // Makes sure the clock has moved on; otherwise the equal readings below would also come
        // from a turn that reads the clock every time.
        ASSERT_GT(clockAfter(stamped), stamped);
        // The reading above was the first use, so the loop starts at 1 and covers the remaining
        // ones. With a limit of 4, for example, it would check three more uses.
        for (uint32_t use = 1; use < kTUJTurnStampUses; ++use) ASSERT_EQ(TUJFTurnNowInS(), stamped) << "use " << use;
        // The uses are spent: the clock is read again and kept.
        double again = TUJFTurnNowInS();
        EXPECT_GT(again, stamped);
        ASSERT_GT(clockAfter(again), again);
        EXPECT_EQ(TUJFTurnNowInS(), again);
        {
            // A turn begun inside another starts with a reading of its own.
            TUJTTurnClock inner;
            // The outer turn's reading still has uses left here, but the inner turn must not take
            // it over.
            EXPECT_GT(TUJFTurnNowInS(), again);
        }
        // The outer turn does not get its earlier reading back when the inner one ends: it reads
        // the clock afresh, then keeps that value for the next use.
        stamped = TUJFTurnNowInS();
        EXPECT_GT(stamped, again);
        EXPECT_EQ(TUJFTurnNowInS(), stamped);
    }
    // The ended turn's reading, with uses left, is not kept.
    ASSERT_GT(clockAfter(stamped), stamped);
    double after = TUJFTurnNowInS();
    EXPECT_GT(after, stamped);
    ASSERT_GT(clockAfter(after), after);
    // A second use outside a turn differs from the first, so the clock is read each time again, as
    // it was before the turn.
    EXPECT_GT(TUJFTurnNowInS(), after);
}

}  // namespace
