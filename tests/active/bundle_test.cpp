// Group deliveries that an object sends while its worker serves one item leave in bundles. What
// a receiver sees must be what separate posts gave: every delivery in the order it was sent,
// whatever groups and roads it went by, and only to members that had joined when it was sent.
#include <thread>

#include "active_support.h"
#include "bux/number.h"
#include "bux/pointer.h"

namespace {

// Records the number of every function delivery that reaches it, in order.
class Tally : public TUJBActiveObject {
    BUX_CLASS(Tally, TUJBActiveObject)

public:
    static bool record(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                       BUXCDictionary*, BUXBObject*) {
        auto* tally = static_cast<Tally*>(object);
        tally->mSeen.push_back(static_cast<uint32_t>(static_cast<BUXCNumber*>(argument)->uint()));
        tally->mCount.fetch_add(1, std::memory_order_release);
        return true;
    }
    // What it saw, once it saw `count` deliveries.
    std::vector<uint32_t> seen(uint32_t count) {
        if (!eventually([&] { return mCount.load(std::memory_order_acquire) >= count; })) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may come
        if (mCount.load(std::memory_order_acquire) != count) return {};
        return mSeen;
    }

    std::vector<uint32_t> mSeen;  // written on its worker, read once the count shows it done
    std::atomic<uint32_t> mCount{0};
};

BUX_IMPLEMENT_CLASS(Tally);

// One step of what the sender sends in one item: a number to a group, or to one object.
struct Step {
    const char* mGroup;   // or null
    const char* mTarget;  // or null
    uint32_t mNumber;
};

struct Script {
    std::vector<Step> mSteps;
    // Between two steps, while the sender's item is still under way: the test does something.
    uint32_t mPauseAfter = UINT32_MAX;
    Gate* mPaused = nullptr;  // the sender blocks on it; the test opens it
};

bool runScript(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
               BUXCDictionary*, BUXBObject*) {
    auto* script = static_cast<Script*>(static_cast<BUXCPointer*>(argument)->value());
    for (uint32_t i = 0; i < script->mSteps.size(); i++) {
        const Step& step = script->mSteps[i];
        BUXCNumber* number = BUXCNumber::numberWithUint(step.mNumber);
        if (step.mGroup) {
            scheduler->coalesce_withFunction_argument_sequentially_async(str(step.mGroup), Tally::record, number, false,
                                                                         true);
        } else {
            scheduler->schedule_withCode_function_argument_async(str(step.mTarget), kNullActiveCode, Tally::record,
                                                                 number, true);
        }
        if (i == script->mPauseAfter) script->mPaused->block();
    }
    return true;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(3);
        ASSERT_NE(iScheduler, nullptr);
        // Attachment goes round the workers: the sender, `far` and `near` on three workers,
        // then `late` on the sender's worker.
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(Probe::probe(), str("sender"), nullptr));
        for (const char* name : {"far", "near", "late"}) {
            Tally* tally = BUXFAutorelease(Tally::new_());
            iTallies.push_back(tally);
            ASSERT_TRUE(iScheduler->attach_as_withAncillary(tally, str(name), nullptr));
        }
        const int32_t sender = iScheduler->workerIndexOf(str("sender"));
        ASSERT_NE(sender, iScheduler->workerIndexOf(str("far")));
        ASSERT_NE(sender, iScheduler->workerIndexOf(str("near")));
        ASSERT_EQ(sender, iScheduler->workerIndexOf(str("late")));
    }
    void run(Script* script) {
        ASSERT_TRUE(iScheduler->schedule_withCode_function_argument_async(
            str("sender"), kNullActiveCode, runScript, BUXCPointer::pointerWithValue(script), true));
    }
    Tally* far() { return iTallies[0]; }
    Tally* near() { return iTallies[1]; }
    Tally* late() { return iTallies[2]; }

    ScopedPool iPool;
    TUJCActiveScheduler* iScheduler = nullptr;
    std::vector<Tally*> iTallies;
};

TEST_F(BundleTest, SendsOfOneItemArriveInTheirOrderWhateverTheirRoad) {
    ASSERT_TRUE(iScheduler->join_into(str("far"), str("g1")));
    ASSERT_TRUE(iScheduler->join_into(str("far"), str("g2")));
    ASSERT_TRUE(iScheduler->join_into(str("near"), str("g1")));
    // Runs of one group, of the other and of direct sends, of changing lengths, one of them
    // longer than a bundle holds.
    Script script;
    std::vector<uint32_t> toFar;
    std::vector<uint32_t> toNear;
    uint32_t n = 0;
    for (const auto& [road, length] : std::vector<std::pair<const char*, uint32_t>>{
             {"g1", 3}, {"g2", 1}, {"far", 2}, {"g1", 70}, {"g2", 5}, {"g1", 1}, {"far", 1}, {"g2", 33}}) {
        const bool direct = std::string(road) == "far";
        for (uint32_t i = 0; i < length; i++) {
            script.mSteps.push_back({direct ? nullptr : road, direct ? road : nullptr, ++n});
            toFar.push_back(n);
            if (std::string(road) == "g1") toNear.push_back(n);
        }
    }
    run(&script);
    EXPECT_EQ(far()->seen(uint32_t(toFar.size())), toFar);
    EXPECT_EQ(near()->seen(uint32_t(toNear.size())), toNear);
}

TEST_F(BundleTest, AMemberThatJoinsAfterASendDoesNotGetItEvenBeforeItLeaves) {
    ASSERT_TRUE(iScheduler->join_into(str("far"), str("g")));
    // The sender sends 1 and 2, then waits while `near` (another worker) and `late` (the
    // sender's own worker) join, then sends 3 in the same item: everything leaves together at
    // the item's end, and the two late members get 3 only.
    Gate paused;
    Script script;
    script.mSteps = {{"g", nullptr, 1}, {"g", nullptr, 2}, {"g", nullptr, 3}};
    script.mPauseAfter = 1;
    script.mPaused = &paused;
    run(&script);
    ASSERT_TRUE(paused.waitHeld());
    ASSERT_TRUE(iScheduler->join_into(str("near"), str("g")));
    ASSERT_TRUE(iScheduler->join_into(str("late"), str("g")));
    paused.open();
    EXPECT_EQ(far()->seen(3), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(near()->seen(1), std::vector<uint32_t>{3});
    EXPECT_EQ(late()->seen(1), std::vector<uint32_t>{3});
}

// A bundle whose members include one on the sender's own worker is served there right after the
// item, without the ready queue, but only where nothing waits in that queue: what was queued
// there first is served first, and so is a direct send of the same item that went ahead of a
// bundle. Members on other workers get each send once all the same.
TEST_F(BundleTest, SendsToTheSendersOwnWorkerKeepTheirPlaceAmongWhatIsQueuedThere) {
    ASSERT_TRUE(iScheduler->join_into(str("far"), str("g")));
    ASSERT_TRUE(iScheduler->join_into(str("late"), str("g")));
    // 10 is queued on the sender's worker while the item that sends 1 is under way.
    Gate paused;
    Script first;
    first.mSteps = {{"g", nullptr, 1}, {nullptr, "late", 2}, {"g", nullptr, 3}, {"g", nullptr, 4}};
    first.mPauseAfter = 0;
    first.mPaused = &paused;
    run(&first);
    ASSERT_TRUE(paused.waitHeld());
    ASSERT_TRUE(iScheduler->schedule_withCode_function_argument_async(str("late"), kNullActiveCode, Tally::record,
                                                                     BUXCNumber::numberWithUint(10), true));
    paused.open();
    ASSERT_EQ(late()->seen(5), (std::vector<uint32_t>{10, 1, 2, 3, 4}));
    // Nothing queued now: 5 is served after the item, ahead of the direct 6, then 7.
    Script second;
    second.mSteps = {{"g", nullptr, 5}, {nullptr, "late", 6}, {"g", nullptr, 7}};
    run(&second);
    EXPECT_EQ(late()->seen(8), (std::vector<uint32_t>{10, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(far()->seen(5), (std::vector<uint32_t>{1, 3, 4, 5, 7}));
}

// A bundle whose members all sit on the sender's own worker, sent while something waits in that
// worker's queue, goes into that queue itself: behind what was queued first, in its place among
// the item's direct sends, and to a member that joined there before the send only.
TEST_F(BundleTest, SendsToTheSendersOwnWorkerAloneWaitBehindWhatIsQueuedThere) {
    Tally* later = BUXFAutorelease(Tally::new_());
    ASSERT_TRUE(iScheduler->attach_as_near_withAncillary_async(later, str("later"), str("late"), nullptr, false));
    ASSERT_EQ(iScheduler->workerIndexOf(str("later")), iScheduler->workerIndexOf(str("late")));
    ASSERT_TRUE(iScheduler->join_into(str("late"), str("g")));
    // 10 is queued on the sender's worker and `later` joins there while the item that sends 1
    // is under way.
    Gate paused;
    Script script;
    script.mSteps = {{"g", nullptr, 1}, {nullptr, "late", 2}, {"g", nullptr, 3}, {"g", nullptr, 4}};
    script.mPauseAfter = 0;
    script.mPaused = &paused;
    run(&script);
    ASSERT_TRUE(paused.waitHeld());
    ASSERT_TRUE(iScheduler->schedule_withCode_function_argument_async(str("late"), kNullActiveCode, Tally::record,
                                                                     BUXCNumber::numberWithUint(10), true));
    ASSERT_TRUE(iScheduler->join_into(str("later"), str("g")));
    paused.open();
    EXPECT_EQ(late()->seen(5), (std::vector<uint32_t>{10, 1, 2, 3, 4}));
    EXPECT_EQ(later->seen(2), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(far()->mCount.load(std::memory_order_acquire), 0u);
}

// A member that sends on to its own group from what it gets: each hop is served on its worker
// after the one before, none lost or repeated.
class Relay : public TUJBActiveObject {
    BUX_CLASS(Relay, TUJBActiveObject)

public:
    static bool hop(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                    BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
        auto* relay = static_cast<Relay*>(object);
        uint32_t n = static_cast<uint32_t>(static_cast<BUXCNumber*>(argument)->uint());
        relay->mSeen.push_back(n);
        if (!relay->mNoticed) relay->mNoticed = TUJFNoticeAtItemEnd(itemEnded, relay);
        if (relay->mDirectEvery != 0 && n % relay->mDirectEvery == 0)
            scheduler->schedule_withCode_function_argument_async(str("echo"), kNullActiveCode, hop,
                                                                 BUXCNumber::numberWithUint(kDirect + n), true);
        if (n < relay->mLast)
            scheduler->coalesce_withFunction_argument_sequentially_async(hops(), hop, BUXCNumber::numberWithUint(n + 1),
                                                                         false, true);
        relay->mCount.fetch_add(1, std::memory_order_release);
        return true;
    }
    // The group of the hops: one string for every send, as a router sends to its group.
    static BUXCString* hops() {
        static BUXCString* const group = static_cast<BUXCString*>(str("hops")->retain());
        return group;
    }
    static void itemEnded(BUXBObject* object) {
        auto* relay = static_cast<Relay*>(object);
        relay->mNoticed = false;
        relay->mItems.fetch_add(1, std::memory_order_release);
    }
    static constexpr uint32_t kDirect = 1000000;
    std::vector<uint32_t> mSeen;
    std::atomic<uint32_t> mCount{0};
    uint32_t mLast = 0;
    // Every this many hops it also sends `echo` kDirect plus the hop's number directly (0: never).
    uint32_t mDirectEvery = 0;
    // The work items its deliveries came in (counted when each ends).
    std::atomic<uint32_t> mItems{0};
    bool mNoticed = false;
};

BUX_IMPLEMENT_CLASS(Relay);

TEST_F(BundleTest, AChainOfSendsOnOneWorkerArrivesWhole) {
    Relay* relay = BUXFAutorelease(Relay::new_());
    relay->mLast = 2000;
    ASSERT_TRUE(iScheduler->attach_as_near_withAncillary_async(relay, str("relay"), str("late"), nullptr, false));
    ASSERT_EQ(iScheduler->workerIndexOf(str("relay")), iScheduler->workerIndexOf(str("late")));
    ASSERT_TRUE(iScheduler->join_into(str("relay"), str("hops")));
    ASSERT_TRUE(iScheduler->coalesce_withFunction_argument_sequentially_async(str("hops"), Relay::hop,
                                                                             BUXCNumber::numberWithUint(1), false, true));
    ASSERT_TRUE(eventually([&] { return relay->mCount.load(std::memory_order_acquire) >= relay->mLast; }));
    std::vector<uint32_t> expected(relay->mLast);
    for (uint32_t i = 0; i < relay->mLast; i++) expected[i] = i + 1;
    EXPECT_EQ(relay->mSeen, expected);
}

// A chain that one worker hands on to itself, with a member of its group on another worker: that
// member gets every hop in its order, each before whatever the chain sends it directly after the
// hop, and the hops reach it gathered into fewer items than there are hops.
TEST_F(BundleTest, AChainOnOneWorkerReachesAMemberElsewhereInOrderAndGathered) {
    Relay* relay = BUXFAutorelease(Relay::new_());
    relay->mLast = 2000;
    relay->mDirectEvery = 7;
    Relay* echo = BUXFAutorelease(Relay::new_());
    ASSERT_TRUE(iScheduler->attach_as_near_withAncillary_async(relay, str("relay"), str("late"), nullptr, false));
    ASSERT_TRUE(iScheduler->attach_as_near_withAncillary_async(echo, str("echo"), str("far"), nullptr, false));
    ASSERT_NE(iScheduler->workerIndexOf(str("relay")), iScheduler->workerIndexOf(str("echo")));
    ASSERT_TRUE(iScheduler->join_into(str("relay"), str("hops")));
    ASSERT_TRUE(iScheduler->join_into(str("echo"), str("hops")));
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= relay->mLast; n++) {
        expected.push_back(n);
        if (n % relay->mDirectEvery == 0) expected.push_back(Relay::kDirect + n);
    }
    ASSERT_TRUE(iScheduler->coalesce_withFunction_argument_sequentially_async(str("hops"), Relay::hop,
                                                                             BUXCNumber::numberWithUint(1), false, true));
    ASSERT_TRUE(eventually([&] { return echo->mCount.load(std::memory_order_acquire) >= expected.size(); }));
    ASSERT_TRUE(eventually([&] { return relay->mCount.load(std::memory_order_acquire) >= relay->mLast; }));
    EXPECT_EQ(echo->mSeen, expected);
    EXPECT_EQ(relay->mSeen.size(), relay->mLast);
    // Each direct send comes in an item of its own; the hops between two of them share items.
    const uint32_t items = echo->mItems.load(std::memory_order_acquire);
    EXPECT_LT(items, relay->mLast);
    EXPECT_GE(items, relay->mLast / relay->mDirectEvery);
}

// Notices at the end of the sender's item: each sends its number to `g` and asks for the next.
struct Notices {
    TUJCActiveScheduler* mScheduler;
    std::vector<uint32_t> mNumbers;
    size_t mNext = 0;
};

void sendNoticed(BUXBObject* argument) {
    auto* notices = static_cast<Notices*>(static_cast<BUXCPointer*>(argument)->value());
    BUXCNumber* number = BUXCNumber::numberWithUint(notices->mNumbers[notices->mNext++]);
    notices->mScheduler->coalesce_withFunction_argument_sequentially_async(str("g"), Tally::record, number, false,
                                                                           true);
    if (notices->mNext < notices->mNumbers.size()) TUJFNoticeAtItemEnd(sendNoticed, argument);
}

bool askNotices(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                BUXCDictionary*, BUXBObject*) {
    scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), Tally::record, BUXCNumber::numberWithUint(1),
                                                                 false, true);
    if (!TUJFNoticeAtItemEnd(sendNoticed, argument)) return true;
    scheduler->coalesce_withFunction_argument_sequentially_async(str("g"), Tally::record, BUXCNumber::numberWithUint(2),
                                                                 false, true);
    return true;
}

TEST_F(BundleTest, NoticesRunOnceWhenTheItemEndsAndTheirSendsFollowIt) {
    ASSERT_TRUE(iScheduler->join_into(str("far"), str("g")));
    // Only a thread serving an item may ask for one.
    EXPECT_FALSE(TUJFNoticeAtItemEnd(sendNoticed, BUXCPointer::pointerWithValue(nullptr)));
    Notices notices{iScheduler, {3, 4}};
    ASSERT_TRUE(iScheduler->schedule_withCode_function_argument_async(
        str("sender"), kNullActiveCode, askNotices, BUXCPointer::pointerWithValue(&notices), true));
    EXPECT_EQ(far()->seen(4), (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
