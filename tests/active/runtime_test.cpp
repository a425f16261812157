// The runtime bundle, and the runtime at work: several active objects that use the timer, the
// offloader, groups with a pacer and the queue together for a few seconds, then a shutdown in
// which every delivery is accounted for.
#include <pthread.h>

#include <string>
#include <thread>

#include "active/pacer.h"
#include "active/runtime.h"
#include "active/teardown.h"
#include "bux/list.h"
#include "bux/log.h"
#include "bux/number.h"
#include "runtime_support.h"

namespace {

TUJTActiveRuntimeSetup setupWith(uint32_t threads, uint32_t poolMin, uint32_t poolMax) {
    TUJTActiveRuntimeSetup setup{};
    setup.mScheduler = {threads, 0, 50, nullptr, nullptr, nullptr};
    setup.mOffloader = {poolMin, poolMax, 200, 0};
    return setup;
}

TEST(ActiveRuntime, MakesTheFourServicesOnOneScheduler) {
    TUJTActiveRuntimeSetup setup = setupWith(2, 2, 3);
    TUJCActiveRuntime* runtime = TUJCActiveRuntime::runtimeWithSetup(&setup);
    ASSERT_NE(runtime, nullptr);
    ASSERT_NE(runtime->scheduler(), nullptr);
    ASSERT_NE(runtime->queue(), nullptr);
    ASSERT_NE(runtime->offloader(), nullptr);
    ASSERT_NE(runtime->timer(), nullptr);
    EXPECT_EQ(runtime->scheduler()->workerCount(), 2u);
    EXPECT_EQ(runtime->offloader()->liveWorkers(), 2u);

    // The services deliver through the runtime's scheduler.
    ActiveRecorder* recorder = ActiveRecorder::recorder();
    ASSERT_TRUE(runtime->scheduler()->attach_as_withAncillary(recorder, str("r"), nullptr));
    ASSERT_TRUE(runtime->timer()->schedule_withSelector_argument_andPriority_after(str("r"), BUX_SEL(ping), nullptr,
                                                                                  0, 10));
    ASSERT_TRUE(runtime->offloader()->submit_andNotify_withSelector(TestAction::action(1), str("r"), BUX_SEL(done)));
    ASSERT_TRUE(runtime->queue()->notify_for_withSelector_argument(str("r"), str("r"), BUX_SEL(itemsWaiting), nullptr));
    ASSERT_TRUE(runtime->queue()->deposit_for(str("item"), str("r")));
    EXPECT_TRUE(recorder->waitFor('s', 1));
    EXPECT_TRUE(recorder->waitFor('d', 1));
    EXPECT_TRUE(recorder->waitFor('q', 1));
}

std::vector<std::string>* gLines = nullptr;

bool captureLine(const char* line) {
    gLines->push_back(line);
    return true;
}

TEST(ActiveRuntime, AMissingServiceGivesNoRuntimeAndOneLine) {
    TUJTActiveRuntimeSetup setup = setupWith(0, 1, 1);  // a scheduler without workers is refused
    std::vector<std::string> lines;
    gLines = &lines;
    uint32_t mode = BUXFLogGetTimeMode();
    BUXFLogSetTimeMode(2);
    BUXFLogSetRoute(captureLine);
    TUJCActiveRuntime* runtime = TUJCActiveRuntime::runtimeWithSetup(&setup);
    BUXFLogSetRoute(nullptr);
    BUXFLogSetTimeMode(mode);
    gLines = nullptr;
    EXPECT_EQ(runtime, nullptr);
    // The scheduler may say why it failed; the runtime adds one line, last, with the (missing)
    // offloader's address.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "some's wrong 0\n");
    size_t ours = 0;
    for (const std::string& line : lines) ours += line.find("some's wrong") != std::string::npos;
    EXPECT_EQ(ours, 1u);
}

TEST(ActiveRuntime, DetachHooksRunWhileTheServicesStillWork) {
    TUJTActiveRuntimeSetup setup = setupWith(2, 1, 2);
    TUJBActiveRuntime* runtime = TUJCActiveRuntime::alloc()->initWithSetup(&setup);
    ASSERT_NE(runtime, nullptr);
    constexpr int kObjects = 4;
    std::atomic<int> scheduled{0}, submitted{0}, deposited{0};
    std::vector<ActiveRecorder*> recorders;
    for (int i = 0; i < kObjects; i++) {
        ActiveRecorder* recorder = ActiveRecorder::recorder();
        BUXCString* identifier = strf("o", static_cast<uint32_t>(i));
        recorder->mOnDetached = [&, runtime, identifier] {
            ScopedPool pool;
            scheduled += runtime->timer()->schedule_withSelector_argument_andPriority_after(
                identifier, BUX_SEL(ping), nullptr, 0, 3600 * 1000);
            submitted += runtime->offloader()->submit(TestAction::action(1));
            deposited += runtime->queue()->deposit_for(str("farewell"), identifier);
        };
        ASSERT_TRUE(runtime->scheduler()->attach_as_withAncillary(recorder, identifier, nullptr));
        recorders.push_back(recorder);
    }
    runtime->release();
    for (ActiveRecorder* recorder : recorders) EXPECT_EQ(recorder->mDetached.load(), 1u);
    EXPECT_EQ(scheduled.load(), kObjects);
    EXPECT_EQ(submitted.load(), kObjects);
    EXPECT_EQ(deposited.load(), kObjects);
}

// --- the runtime at work ---

// An active object that, on every timer tick, offloads a small action and deposits an item for
// the next object's queue; it collects its own queue when told, re-arms a one-shot tick of its
// own, and counts pacer pulses. Every entry checks that it runs on the object's own worker and
// alone.
class BusyObject : public TUJBActiveObject {
    BUX_CLASS(BusyObject, TUJBActiveObject)

public:
    // Delivered by the timer: the repeating tick.
    static bool tick(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                     BUXCDictionary*, BUXBObject*) {
        if (object) static_cast<BusyObject*>(object)->onTick();
        return true;
    }
    // Delivered by the pacer to the group "all".
    static bool pulse(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                      BUXCDictionary*, BUXBObject* group) {
        if (!object) return true;  // the end of a relay
        auto* self = static_cast<BusyObject*>(object);
        self->enter();
        if (!group) self->mFaults++;
        self->mPulses++;
        self->leave();
        return true;
    }

    void onAttachedTo_as_withAncillary(TUJCActiveScheduler*, BUXBObject* identifier, BUXCDictionary*) override {
        mWorker = pthread_self();
        mIdentifier.reset(identifier);
        enter();
        leave();
    }
    void onDetachedOf_as_withAncillary(TUJCActiveScheduler*, BUXBObject*, BUXCDictionary*) override {
        enter();
        mDetached++;
        leave();
    }
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*, BUXTCode code,
                                                            BUXBObject*, BUXCDictionary*, BUXBObject*) override {
        enter();
        if (code.mUid == 2) mEvenPulses++;
        leave();
    }

    void onTick() {
        enter();
        mTicks++;
        if (!mStopping->load()) {
            // Outcome: the object's index and its submission count, checked on completion.
            int32_t expected = static_cast<int32_t>(mIndex * 100000 + mSubmitted.load());
            TestAction* action = TestAction::action(expected, nullptr, mSubmitted % 3 == 0 ? 2 : 0);
            bool queued = mSubmitted % 4 == 0
                              ? mRuntime->offloader()->submit_andNotify_withSelector_timeout_withSelector(
                                    action, mIdentifier, BUX_SEL(finished), 1, BUX_SEL(overdue))
                              : mRuntime->offloader()->submit_withPriority_andNotify_withSelector(
                                    action, static_cast<uint8_t>(mSubmitted % 2), mIdentifier, BUX_SEL(finished));
            if (queued) {
                mSubmitted++;
            } else {
                mFaults++;
            }
            if (mRuntime->queue()->deposit_for(BUXCNumber::numberWithUint(mIndex), mPeer)) {
                mDeposited++;
            } else {
                mFaults++;
            }
        }
        leave();
    }
    void finished(BUXBObject* argument) {
        enter();
        auto* action = static_cast<TestAction*>(argument);
        if (action->ongoing() || action->outcome() != action->mOutcome ||
            action->outcome() / 100000 != static_cast<int32_t>(mIndex)) {
            mFaults++;
        }
        mCompleted++;
        leave();
    }
    void overdue(BUXBObject*) {
        enter();
        mOverdue++;
        leave();
    }
    void itemsWaiting(BUXBObject*) {
        enter();
        mNotices++;
        BUXCObjectList* items = mRuntime->queue()->collectAllFor(mIdentifier);
        mCollected += items ? static_cast<uint32_t>(items->count()) : 0;
        leave();
    }
    void again(BUXBObject*) {
        enter();
        mOneShots++;
        if (!mStopping->load() &&
            !mRuntime->timer()->schedule_withSelector_argument_andPriority_after(mIdentifier, BUX_SEL(again), nullptr,
                                                                                5, 15)) {
            mFaults++;
        }
        leave();
    }
    static void buxRegisterMethods(BUXTClass* cls) {
        BUX_ADD_METHOD(cls, BusyObject, finished);
        BUX_ADD_METHOD(cls, BusyObject, overdue);
        BUX_ADD_METHOD(cls, BusyObject, itemsWaiting);
        BUX_ADD_METHOD(cls, BusyObject, again);
    }

    void enter() {
        bool expected = false;
        if (!mInside.compare_exchange_strong(expected, true)) mFaults++;
        if (!pthread_equal(mWorker, pthread_self())) mFaults++;
    }
    void leave() { mInside.store(false); }

    uint32_t mIndex = 0;
    TUJBActiveRuntime* mRuntime = nullptr;
    std::atomic<bool>* mStopping = nullptr;
    BUXTRef<BUXBObject> mIdentifier;
    BUXTRef<BUXBObject> mPeer;
    pthread_t mWorker{};
    std::atomic<bool> mInside{false};
    std::atomic<uint32_t> mTicks{0}, mSubmitted{0}, mCompleted{0}, mOverdue{0}, mDeposited{0}, mCollected{0},
        mNotices{0}, mPulses{0}, mEvenPulses{0}, mOneShots{0}, mDetached{0}, mFaults{0};
};

BUX_IMPLEMENT_CLASS(BusyObject);

bool idle(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*, BUXBObject*) {
    return true;
}

TEST(ActiveRuntimeAtWork, EverythingTogetherForAFewSecondsThenAShutdownThatLosesNothing) {
    constexpr uint32_t kObjects = 8;
    TUJTActiveRuntimeSetup setup = setupWith(3, 1, 4);
    TUJBActiveRuntime* runtime = TUJCActiveRuntime::alloc()->initWithSetup(&setup);
    ASSERT_NE(runtime, nullptr);
    TUJCActiveScheduler* scheduler = runtime->scheduler();
    TUJCActivePacer* pacer = TUJCActivePacer::alloc()->initWithScheduler(scheduler);
    ASSERT_NE(pacer, nullptr);
    std::atomic<bool> stopping{false};

    std::vector<BusyObject*> objects;
    for (uint32_t i = 0; i < kObjects; i++) {
        BusyObject* object = BUXFAutorelease(BusyObject::new_());
        object->mIndex = i;
        object->mRuntime = runtime;
        object->mStopping = &stopping;
        object->mPeer.reset(strf("o", (i + 1) % kObjects));
        BUXCString* identifier = strf("o", i);
        ASSERT_TRUE(scheduler->attach_as_withAncillary(object, identifier, nullptr));
        ASSERT_TRUE(scheduler->join_into(identifier, str("all")));
        if (i % 2 == 0) {
            ASSERT_TRUE(scheduler->join_into(identifier, str("even")));
        }
        ASSERT_TRUE(runtime->queue()->notify_for_withSelector_argument(identifier, identifier, BUX_SEL(itemsWaiting),
                                                                       nullptr));
        objects.push_back(object);
    }
    // Every object is attached and registered for its queue before any of them ticks: a queue
    // that fills before its owner registers never tells it.
    for (uint32_t i = 0; i < kObjects; i++) {
        BUXCString* identifier = strf("o", i);
        ASSERT_TRUE(runtime->timer()->schedule_withCode_function_argument_andPriority_every(
            identifier, codeOf(1), BusyObject::tick, nullptr, 0, 10 + i));
        ASSERT_TRUE(runtime->timer()->schedule_withSelector_argument_andPriority_after(identifier, BUX_SEL(again),
                                                                                      nullptr, 5, 15));
    }
    ASSERT_TRUE(pacer->coalesce_withFunction_argument_sequentially_priority_every(str("all"), BusyObject::pulse,
                                                                                  nullptr, false, 1, 25));
    ASSERT_TRUE(pacer->coalesce_withCode_argument_andAncillary_sequentially_priority_every(
        str("even"), codeOf(2), nullptr, nullptr, true, 2, 40));

    // Everything at work until every object has had its share of each kind (on a busy machine
    // that takes longer, never fewer deliveries).
    auto enough = [&] {
        for (BusyObject* object : objects) {
            if (object->mTicks.load() < 20 || object->mOneShots.load() < 10 || object->mSubmitted.load() == 0 ||
                object->mNotices.load() == 0 || object->mPulses.load() < 10 ||
                (object->mIndex % 2 == 0 && object->mEvenPulses.load() < 5)) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(eventually(enough, 60.0));

    // Stop producing: ticks after this do nothing, then the ticks go; a barrier behind every
    // delivery dispatched so far makes sure no tick is still on its way.
    stopping = true;
    for (uint32_t i = 0; i < kObjects; i++) {
        EXPECT_TRUE(runtime->timer()->unschedule(strf("o", i)));
    }
    ASSERT_TRUE(pacer->uncoalesce(str("all")));
    ASSERT_TRUE(pacer->uncoalesce(str("even")));
    ASSERT_TRUE(scheduler->scheduleAllWithCode_function_argument_async(codeOf(0), idle, nullptr, false));

    // Every offloaded action comes back once, every deposited item is collected once.
    auto sum = [&](std::atomic<uint32_t> BusyObject::*counter) {
        uint32_t total = 0;
        for (BusyObject* object : objects) total += (object->*counter).load();
        return total;
    };
    EXPECT_TRUE(eventually([&] { return sum(&BusyObject::mCompleted) == sum(&BusyObject::mSubmitted); }));
    EXPECT_TRUE(eventually([&] { return sum(&BusyObject::mCollected) == sum(&BusyObject::mDeposited); }));
    ASSERT_TRUE(scheduler->scheduleAllWithCode_function_argument_async(codeOf(0), idle, nullptr, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sum(&BusyObject::mCompleted), sum(&BusyObject::mSubmitted));
    EXPECT_EQ(sum(&BusyObject::mCollected), sum(&BusyObject::mDeposited));
    EXPECT_LE(sum(&BusyObject::mOverdue), sum(&BusyObject::mSubmitted));

    // Each pulse reached every member of its group once.
    for (BusyObject* object : objects) {
        SCOPED_TRACE(object->mIndex);
        EXPECT_EQ(object->mFaults.load(), 0u);
        EXPECT_GE(object->mTicks.load(), 20u);
        EXPECT_GE(object->mOneShots.load(), 10u);
        EXPECT_GT(object->mSubmitted.load(), 0u);
        EXPECT_GT(object->mNotices.load(), 0u);
        EXPECT_GE(object->mPulses.load(), 10u);
        EXPECT_EQ(object->mPulses.load(), objects[0]->mPulses.load());
        if (object->mIndex % 2 == 0) {
            EXPECT_GE(object->mEvenPulses.load(), 5u);
            EXPECT_EQ(object->mEvenPulses.load(), objects[0]->mEvenPulses.load());
        } else {
            EXPECT_EQ(object->mEvenPulses.load(), 0u);
        }
    }

    pacer->release();
    runtime->release();
    for (BusyObject* object : objects) {
        EXPECT_EQ(object->mDetached.load(), 1u);
        EXPECT_EQ(object->mFaults.load(), 0u);
    }
}

// --- the last reference let go on one of the runtime's own threads ---

ActionGate* gLastGate = nullptr;

// Delivered with the scheduler or the runtime as its argument; waits until the test has let its
// own reference go, so that the work item's release, on the worker, is the last one.
bool waitAtLastGate(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                    BUXBObject*) {
    gLastGate->pass();
    return true;
}

TEST(ActiveRuntime, TheLastReferenceLetGoOnItsOwnThreadsEndsItElsewhere) {
    // Ended on its own worker, the scheduler freed the worker it ran on; the runtime waited
    // forever for that worker to serve its part of the detach.
    struct Case {
        const char* name;
        bool runtime;  // the runtime holds the scheduler, or the scheduler alone
        bool tick;     // a timer tick holds the reference and delivers it
    } cases[] = {
        {"a scheduler in a delivery to its own worker", false, false},
        {"a runtime in a delivery to its worker", true, false},
        {"a runtime in a timer tick", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedPool pool;
        ActionGate gate;
        gLastGate = &gate;
        ActiveRecorder* recorder = ActiveRecorder::recorder();
        TUJTActiveRuntimeSetup setup = setupWith(2, 1, 2);
        std::atomic<uint32_t> left{0};  // workers whose thread has ended
        setup.mScheduler.mLeaveCB = [](void* context) { (*static_cast<std::atomic<uint32_t>*>(context))++; };
        setup.mScheduler.mContext = &left;
        TUJBActiveRuntime* runtime = c.runtime ? TUJCActiveRuntime::alloc()->initWithSetup(&setup) : nullptr;
        TUJCActiveScheduler* scheduler =
            runtime ? runtime->scheduler() : TUJCActiveScheduler::alloc()->initWithSetup(&setup.mScheduler);
        ASSERT_NE(scheduler, nullptr);
        BUXBObject* owner = runtime ? static_cast<BUXBObject*>(runtime) : scheduler;  // the test's only reference
        ASSERT_TRUE(scheduler->attach_as_withAncillary(recorder, str("r"), nullptr));
        const bool scheduled =
            c.tick ? runtime->timer()->schedule_withCode_function_argument_andPriority_after(
                         str("r"), kNullActiveCode, waitAtLastGate, owner, 0, 1)
                   : scheduler->schedule_withCode_function_argument_async(str("r"), kNullActiveCode, waitAtLastGate,
                                                                          owner, true);
        ASSERT_TRUE(scheduled);
        ASSERT_TRUE(gate.waitWaiting(1));
        owner->release();
        gate.open();
        // The worker lets the item go when its flash ends; the teardown then runs elsewhere and
        // ends both workers (the runtime detaches its objects first).
        EXPECT_TRUE(eventually([&] { return left.load() == 2; }, 30.0));
        EXPECT_TRUE(TUJFAwaitDeferredDeallocs(30000));
        if (c.runtime) {
            EXPECT_EQ(recorder->mDetached.load(), 1u);
        }
        gLastGate = nullptr;
    }
}

}  // namespace
