// Work tallies: everything a piece of work causes, item after item, bundle or direct, on the
// workers or the offloader, counts on the tally it started under until its last part has ended,
// and never reaches 0 in between; work started under no tally counts on none.
#include "active/offloader.h"
#include "active/work_tally.h"
#include "runtime_support.h"

namespace {

// Links of endless chains served so far, and whether they are to stop.
std::atomic<uint64_t> gEndlessLinks{0};
std::atomic<bool> gEndlessStop{false};
constexpr uint32_t kEndless = UINT32_MAX;

// One link of a chain of items: how many links follow (kEndless: until told to stop), and the
// gate its last link waits at.
class ChainLink : public BUXBObject {
    BUX_CLASS(ChainLink, BUXBObject)

public:
    static ChainLink* link(uint32_t left, Gate* gate) {
        ChainLink* made = BUXFAutorelease(ChainLink::new_());
        made->mLeft = left;
        made->mGate = gate;
        return made;
    }
    uint32_t mLeft = 0;
    Gate* mGate = nullptr;
};

BUX_IMPLEMENT_CLASS(ChainLink);

// On "a" (or "a" and a suffix), the next link goes to the group of "b" (with the same suffix),
// gathered into a bundle; on "b", straight to "a". The last link waits at its gate.
bool step(TUJCActiveScheduler* scheduler, TUJBActiveObject*, BUXBObject* identifier, BUXTCode, BUXBObject* argument,
          BUXCDictionary*, BUXBObject*) {
    auto* link = static_cast<ChainLink*>(argument);
    if (link->mLeft == kEndless) {
        gEndlessLinks.fetch_add(1);
        if (gEndlessStop.load()) return true;
    } else if (link->mLeft == 0) {
        link->mGate->block();
        return true;
    }
    ChainLink* next = link->mLeft == kEndless ? link : ChainLink::link(link->mLeft - 1, link->mGate);
    const char* name = static_cast<BUXCString*>(identifier)->chars();
    std::string suffix = name + 1;
    if (name[0] == 'a') {
        scheduler->coalesce_withFunction_argument_sequentially_async(str(("group-b" + suffix).c_str()), step, next,
                                                                     false, true);
    } else {
        scheduler->schedule_withCode_function_argument_async(str(("a" + suffix).c_str()), kNullActiveCode, step, next,
                                                             true);
    }
    return true;
}

void countNotice(void* context) { static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1); }

class WorkTally : public ::testing::Test {
protected:
    void SetUp() override {
        iScheduler = makeScheduler(3);
        ASSERT_NE(iScheduler, nullptr);
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(Probe::probe(), str("a"), nullptr));
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(Probe::probe(), str("b"), nullptr));
        ASSERT_TRUE(iScheduler->join_into(str("b"), str("group-b")));
        // A pair on one worker: what one sends the other is handed on, not posted.
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(Probe::probe(), str("a-near"), nullptr));
        ASSERT_TRUE(iScheduler->attach_as_near_withAncillary_async(Probe::probe(), str("b-near"), str("a-near"), nullptr,
                                                                   false));
        ASSERT_TRUE(iScheduler->join_into(str("b-near"), str("group-b-near")));
        iRecorder = ActiveRecorder::recorder();
        ASSERT_TRUE(iScheduler->attach_as_withAncillary(iRecorder, str("r"), nullptr));
        iTally = BUXTRef<TUJCWorkTally>::retain(TUJCWorkTally::tally());
        ASSERT_TRUE(iTally);
        iTally->setDoneNotice(countNotice, &iNotices);
    }

    void startChain(uint32_t links, Gate* gate, const char* first = "a") {
        iScheduler->schedule_withCode_function_argument_async(str(first), kNullActiveCode, step,
                                                              ChainLink::link(links, gate), true);
    }

    TUJCActiveScheduler* iScheduler = nullptr;
    ActiveRecorder* iRecorder = nullptr;
    BUXTRef<TUJCWorkTally> iTally;
    std::atomic<uint32_t> iNotices{0};
};

}  // namespace

TEST_F(WorkTally, AChainCountsUntilItsLastItemEndsAndBackgroundWorkNever) {
    // Background work, started under no tally, never pauses while the test runs.
    gEndlessStop.store(false);
    gEndlessLinks.store(0);
    startChain(kEndless, nullptr);
    ASSERT_TRUE(eventually([] { return gEndlessLinks.load() > 100; }));

    // A chain between two workers, and one on a single worker.
    for (const char* first : {"a", "a-near"}) {
        SCOPED_TRACE(first);
        Gate last;
        uint32_t notices = iNotices.load();
        {
            TUJTWorkScope scope(iTally.get());
            startChain(40, &last, first);
        }
        ASSERT_TRUE(last.waitHeld());
        EXPECT_FALSE(iTally->done());
        EXPECT_EQ(iNotices.load(), notices);
        last.open();
        EXPECT_TRUE(eventually([&] { return iTally->done(); }));
        // Done once, at the end: never in between, whatever road the links took.
        EXPECT_TRUE(eventually([&] { return iNotices.load() == notices + 1; }));
    }
    // The background went on all along.
    uint64_t links = gEndlessLinks.load();
    EXPECT_TRUE(eventually([&] { return gEndlessLinks.load() > links + 100; }));
    gEndlessStop.store(true);
}

TEST_F(WorkTally, AnOffloadedActionCountsUntilItsCompletionNoticeHasBeenServed) {
    TUJTActiveOffloaderSetup setup = {1, 2, 0, 0};
    TUJCActiveOffloader* offloader = TUJCActiveOffloader::offloaderWithScheduler_andSetup(iScheduler, &setup);
    ASSERT_NE(offloader, nullptr);
    ActionGate gate;
    TestAction* action = TestAction::action(3, &gate);
    {
        TUJTWorkScope scope(iTally.get());
        ASSERT_TRUE(offloader->submit_andNotify_withSelector(action, str("r"), BUX_SEL(done)));
    }
    ASSERT_TRUE(gate.waitWaiting(1));
    EXPECT_FALSE(iTally->done());
    gate.open();
    EXPECT_TRUE(eventually([&] { return iTally->done(); }));
    // The notice was served before the tally was done.
    EXPECT_EQ(iRecorder->count('d'), 1u);
    EXPECT_EQ(iNotices.load(), 1u);
}

TEST_F(WorkTally, AHoldCountsUntilItGoes) {
    {
        TUJTWorkHold hold(iTally.get());
        EXPECT_FALSE(iTally->done());
        TUJTWorkHold moved = std::move(hold);
        EXPECT_EQ(hold.tally(), nullptr);
        EXPECT_EQ(moved.tally(), iTally.get());
        EXPECT_FALSE(iTally->done());
    }
    EXPECT_TRUE(iTally->done());
    EXPECT_EQ(iNotices.load(), 1u);
    // Made under no tally, a hold holds nothing.
    TUJTWorkHold none = TUJTWorkHold::current();
    EXPECT_EQ(none.tally(), nullptr);
}
