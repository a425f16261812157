// The active object's bookkeeping of coroutines: starting and ceasing them under labels, the
// waiting lists a wait registers and cleans, deliveries that resume waiters instead of calling
// the hook, and detachment that tells waiters to quit.
//
// The coroutine here does not switch stacks: its wait runs a step given by the test (which may
// deliver a code to the object, or start another wait) and then returns as if resumed.
#include <functional>

#include "active_support.h"
#include "bux/list.h"

namespace {

class FakeCoroutine : public BUXBObject, public TUJTActiveCoroutine {
    BUX_CLASS(FakeCoroutine, BUXBObject)

public:
    BUXBObject* activeCoroutineObject() override { return this; }
    void onAttachedTo_as_withObject_andIdentifier(TUJCActiveScheduler* scheduler, BUXCString* label,
                                                  TUJBActiveObject* object, BUXBObject* identifier) override {
        mScheduler = scheduler;
        mLabel = label ? label->toChars() : "";
        mObject = object;
        mIdentifier = identifier ? identifier->toChars() : "";
    }
    void onDetached() override {
        mDetached++;
        mObject = nullptr;
    }
    void boot() override { mBooted++; }
    void quit() override { mQuits++; }
    uint32_t awaitCode_argument_andAncillary(BUXTCode* code, BUXBObject** argument,
                                             BUXCDictionary** ancillary) override {
        mWaits++;
        mWaiting = true;
        if (mWhileWaiting) mWhileWaiting();
        mWaiting = false;
        if (mQuits > 0) return 3;
        if (code) *code = mResumedWith;
        if (argument) *argument = mArgument;
        if (ancillary) *ancillary = nullptr;
        return mResumes > 0 ? 1 : 3;
    }
    bool callWithCode_argument_andAncillary(BUXTCode code, BUXBObject* argument, BUXCDictionary*) override {
        if (!mWaiting) return false;
        mResumes++;
        mResumedWith = code;
        mArgument = argument;
        if (mOrder) mOrder->push_back(mName);
        return true;
    }

    static FakeCoroutine* named(const char* name, std::vector<std::string>* order = nullptr) {
        FakeCoroutine* coroutine = BUXFAutorelease(FakeCoroutine::new_());
        coroutine->mName = name;
        coroutine->mOrder = order;
        return coroutine;
    }

    std::string mName;
    std::vector<std::string>* mOrder = nullptr;
    std::function<void()> mWhileWaiting;
    TUJCActiveScheduler* mScheduler = nullptr;
    std::string mLabel;
    TUJBActiveObject* mObject = nullptr;
    std::string mIdentifier;
    uint32_t mDetached = 0;
    uint32_t mBooted = 0;
    uint32_t mQuits = 0;
    uint32_t mWaits = 0;
    uint32_t mResumes = 0;
    bool mWaiting = false;
    BUXTCode mResumedWith{};
    BUXBObject* mArgument = nullptr;
};

BUX_IMPLEMENT_CLASS(FakeCoroutine);

BUXTCode code(uint32_t uid) { return BUXTCode::make(uid, 1, 2); }

class ActiveObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(1);
        iProbe = Probe::probe();
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iProbe, str("p"), nullptr));
        iContext = iProbe->contextForScheduler(iScheduler);
        ASSERT_TRUE(iContext);
    }
    // Delivers a code to the probe the way its worker does (the context is the only one, so
    // any thread may stand in for the worker here).
    void deliver(uint32_t uid, BUXBObject* argument = nullptr) {
        iProbe->whenScheduledBy_as_withCode_argument_andAncillary(iScheduler, str("p"), code(uid), argument, nullptr);
    }
    uint64_t waitingLists() { return iContext->iWaiting->count(); }

    TUJCActiveScheduler* iScheduler = nullptr;
    Probe* iProbe = nullptr;
    BUXTRef<TUJCActiveObjectContext> iContext;
};

TEST_F(ActiveObjectTest, ObjectWithoutContextRefusesCoroutines) {
    Probe* loose = Probe::probe();
    FakeCoroutine* coroutine = FakeCoroutine::named("c");
    EXPECT_FALSE(loose->startCoroutine_withLabel(coroutine, str("l")));
    EXPECT_FALSE(loose->coroutine_await_argument_andAncillary(coroutine, code(1), nullptr, nullptr));
    EXPECT_FALSE(loose->ceaseCoroutine(coroutine));
    EXPECT_FALSE(loose->ceaseCoroutineWithLabel(str("l")));
    loose->ceaseAllCoroutines();
    EXPECT_EQ(coroutine->mBooted, 0u);
    EXPECT_EQ(coroutine->mWaits, 0u);
}

TEST_F(ActiveObjectTest, StartingBindsAndBootsAndLabelsStayUniqueUntilForgotten) {
    FakeCoroutine* first = FakeCoroutine::named("first");
    FakeCoroutine* second = FakeCoroutine::named("second");
    ASSERT_TRUE(iProbe->startCoroutine_withLabel(first, str("job")));
    EXPECT_EQ(first->mBooted, 1u);
    EXPECT_EQ(first->mScheduler, iScheduler);
    EXPECT_EQ(first->mLabel, "job");
    EXPECT_EQ(first->mObject, iProbe);
    EXPECT_EQ(first->mIdentifier, "p");
    EXPECT_FALSE(iProbe->startCoroutine_withLabel(second, str("job")));   // label in use
    EXPECT_FALSE(iProbe->startCoroutine_withLabel(first, str("other")));  // coroutine in use
    EXPECT_EQ(second->mBooted, 0u);
    EXPECT_EQ(second->mObject, nullptr);
    // Ceasing every waiting coroutine leaves the labels in use.
    iProbe->ceaseAllCoroutines();
    EXPECT_FALSE(iProbe->startCoroutine_withLabel(second, str("job")));
    EXPECT_TRUE(iProbe->ceaseCoroutineWithLabel(str("job")));
    EXPECT_EQ(first->mQuits, 1u);
    EXPECT_FALSE(iProbe->ceaseCoroutineWithLabel(str("job")));
    EXPECT_FALSE(iProbe->ceaseCoroutine(first));
    EXPECT_TRUE(iProbe->startCoroutine_withLabel(second, str("job")));
}

TEST_F(ActiveObjectTest, DeliveryResumesWaitersInOrderInsteadOfTheHook) {
    std::vector<std::string> order;
    FakeCoroutine* early = FakeCoroutine::named("early", &order);
    FakeCoroutine* late = FakeCoroutine::named("late", &order);
    BUXCString* argument = str("payload");
    BUXBObject* earlyArgument = nullptr;
    bool lateResult = false;
    // The early coroutine waits; meanwhile the late one waits for the same code, and then the
    // code is delivered: both are resumed, the earlier waiter first.
    early->mWhileWaiting = [&] {
        late->mWhileWaiting = [&] {
            EXPECT_EQ(waitingLists(), 1u);
            auto* list = static_cast<BUXCObjectList*>(iContext->iWaiting->fetchForKey(code(5)));
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->count(), 2u);
            deliver(5, argument);
        };
        lateResult = iProbe->coroutine_await_argument_andAncillary(late, code(5), nullptr, nullptr);
    };
    EXPECT_TRUE(iProbe->coroutine_await_argument_andAncillary(early, code(5), &earlyArgument, nullptr));
    EXPECT_TRUE(lateResult);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(earlyArgument, argument);
    EXPECT_EQ(iProbe->mDirect.load(), 0u);
    EXPECT_EQ(waitingLists(), 0u);
    // Nobody waits any more: the hook hears the next one.
    deliver(5);
    EXPECT_EQ(iProbe->mDirect.load(), 1u);
}

TEST_F(ActiveObjectTest, WaitForSeveralCodesEndsOnTheFirstAndLeavesNoList) {
    FakeCoroutine* coroutine = FakeCoroutine::named("c");
    const BUXTCode codes[] = {code(1), code(2), code(3)};
    coroutine->mWhileWaiting = [&] {
        EXPECT_EQ(waitingLists(), 3u);
        deliver(2);
    };
    BUXTCode got{};
    EXPECT_TRUE(iProbe->coroutine_await_in_count_argument_andAncillary(coroutine, &got, codes, 3, nullptr, nullptr));
    EXPECT_EQ(got, code(2));
    EXPECT_EQ(waitingLists(), 0u);
    deliver(3);
    EXPECT_EQ(iProbe->mDirect.load(), 1u);
    EXPECT_EQ(coroutine->mResumes, 1u);

    // With no code at all the wait ends only when the coroutine is told to quit.
    FakeCoroutine* idle = FakeCoroutine::named("idle");
    idle->mWhileWaiting = [&] { idle->quit(); };
    EXPECT_FALSE(iProbe->coroutine_await_in_count_argument_andAncillary(idle, &got, codes, 0, nullptr, nullptr));
}

TEST_F(ActiveObjectTest, DetachmentTellsEveryWaiterToQuit) {
    FakeCoroutine* one = FakeCoroutine::named("one");
    FakeCoroutine* two = FakeCoroutine::named("two");
    ASSERT_TRUE(iProbe->startCoroutine_withLabel(one, str("one")));
    ASSERT_TRUE(iProbe->startCoroutine_withLabel(two, str("two")));
    bool twoResult = true;
    one->mWhileWaiting = [&] {
        two->mWhileWaiting = [&] {
            iProbe->whenDetachedOf_as_withAncillary(iScheduler, str("p"), nullptr);
        };
        twoResult = iProbe->coroutine_await_argument_andAncillary(two, code(8), nullptr, nullptr);
    };
    EXPECT_FALSE(iProbe->coroutine_await_argument_andAncillary(one, code(7), nullptr, nullptr));
    EXPECT_FALSE(twoResult);
    EXPECT_EQ(one->mQuits, 1u);
    EXPECT_EQ(two->mQuits, 1u);
    EXPECT_EQ(one->mDetached, 1u);
    EXPECT_EQ(two->mDetached, 1u);
    EXPECT_EQ(iProbe->mDetached.load(), 1u);
    EXPECT_FALSE(iProbe->contextForScheduler(iScheduler));
}

}  // namespace
