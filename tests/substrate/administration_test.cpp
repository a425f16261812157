// The substrate's administration on a real scheduler: attach and detach, lists, locate, peek and
// poke, timers, statistics, and a shutdown that loses nothing already on its way.
#include <gtest/gtest.h>

#include <set>

#include "bux/tuple.h"
#include "reasoning/substrate/substrate_parts.h"
#include "substrate_support.h"

namespace sub {
namespace {

using threaded::waitFor;

// Tests start on a substrate made with the defaults of make(). A test that needs other settings
// calls make() again in its body and goes on with what mSubstrate holds then.
class SubstrateAdministration : public SubstrateTest {
protected:
    void SetUp() override {
        SubstrateTest::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests use
        // mSubstrate without checking it.
        ASSERT_NE(make(), nullptr);
    }
    // Reading has a side effect: the query clears mDirty, so two calls in a row can differ. Keep
    // one result in a variable when several fields of the same moment are compared.
    DUVTSubstrateStats stats() {
        DUVTSubstrateStats s{};
        mSubstrate->queryStats(&s);
        return s;
    }
};

// Reads column 2 of the rows; the columns are 0 the GUID, 1 the class name, 2 the label and 3 the
// alias. The order of the rows is kept, so comparing the result checks the sorting as well.
std::vector<std::string> labelsOf(BUXCObjectDeque* rows) {
    std::vector<std::string> labels;
    for (uint64_t i = 0; i < rows->count(); i++) {
        labels.push_back(text(static_cast<BUXCString*>(static_cast<BUXCObjectTuple*>(rows->atIndex(i))->fetchAtIndex(2))));
    }
    return labels;
}

TEST_F(SubstrateAdministration, AttachOnceDetachOnlyTheOneAttached) {
    Recorder* recorder = Recorder::make("likes");
    ASSERT_TRUE(mSubstrate->attach_async(recorder, false));
    EXPECT_FALSE(mSubstrate->attach_async(recorder, false));
    // A different object with the same GUID. Attaching it fails because the GUID is taken, and
    // detaching it fails although that GUID is attached: detach wants the very object that was
    // attached.
    Recorder* twin = static_cast<Recorder*>(BUXFAutorelease(Recorder::alloc()->initWithGuid_label_alias_andProperties(
        recorder->guid(), str("likes"), nullptr, nullptr)));
    EXPECT_FALSE(mSubstrate->attach_async(twin, false));
    EXPECT_EQ(stats().mElementals, 1u);
    EXPECT_FALSE(mSubstrate->detach_async(twin, false));
    EXPECT_FALSE(mSubstrate->detachWithGuid_async(BUXCGuid::staticGuid(), false));
    EXPECT_EQ(stats().mElementals, 1u);
    EXPECT_TRUE(mSubstrate->detach_async(recorder, false));
    // Nothing waits here, so the detach hook must have run by the time detach_async with false
    // returns.
    EXPECT_EQ(recorder->count('d'), 1u);
    DUVTSubstrateStats after = stats();
    EXPECT_EQ(after.mElementals, 0u);
    EXPECT_FALSE(mSubstrate->detach_async(recorder, false));
}

TEST_F(SubstrateAdministration, ListsRowsAndOrder) {
    // Attached in the order b, a, so that the expected a, b can't come from the attach order. The
    // second has no label, and its alias appears in the label column as well.
    Recorder* b = attached("b");
    Recorder* a = attached(nullptr, "a");
    Recorder* hidden = Recorder::make("c", "collector");
    // What is not encodable is left out of list() and listWithLabel(), while listAll() still shows
    // it.
    hidden->mEncodable = false;
    ASSERT_TRUE(mSubstrate->attach_async(hidden, false));

    BUXCObjectDeque* rows = mSubstrate->list();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(labelsOf(rows), (std::vector<std::string>{"a", "b"}));
    auto* first = static_cast<BUXCObjectTuple*>(rows->atIndex(0));
    EXPECT_EQ(first->fetchAtIndex(0)->compareTo(a->guid()), 0);
    EXPECT_EQ(text(static_cast<BUXCString*>(first->fetchAtIndex(1))), "Recorder");
    EXPECT_EQ(text(static_cast<BUXCString*>(first->fetchAtIndex(3))), "a");
    // An elemental without alias has null in column 3, so a reader of rows must expect null there.
    EXPECT_EQ(static_cast<BUXCObjectTuple*>(rows->atIndex(1))->fetchAtIndex(3), nullptr);

    EXPECT_EQ(labelsOf(mSubstrate->listAll()), (std::vector<std::string>{"a", "b", "c"}));
    // No match gives an empty deque, not null.
    BUXCObjectDeque* none = mSubstrate->listWithLabel(str("nobody"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count(), 0u);
    EXPECT_EQ(labelsOf(mSubstrate->listWithLabel(str("b"))), (std::vector<std::string>{"b"}));
    EXPECT_EQ(mSubstrate->listWithLabel(str("c"))->count(), 0u);  // its only provider is not encodable
    (void)b;
}

TEST_F(SubstrateAdministration, LocateFindsTheProvidersOfALabel) {
    Recorder* first = attached("likes");
    Recorder* second = attached("likes");
    // Differs from "likes" in its last letter alone, so a match on part of the label would find
    // three.
    attached("liked");
    BUXCObjectDeque* found = BUXCObjectDeque::dequeWithCapacity(4);
    ASSERT_TRUE(mSubstrate->locate_output(str("likes"), found));
    ASSERT_EQ(found->count(), 2u);
    // Compared as a set, because the order in which providers are found is not part of what is
    // checked.
    std::set<std::string> guids{text(static_cast<BUXCGuid*>(found->atIndex(0))),
                                text(static_cast<BUXCGuid*>(found->atIndex(1)))};
    EXPECT_EQ(guids, (std::set<std::string>{text(first->guid()), text(second->guid())}));
    EXPECT_FALSE(mSubstrate->locate_output(str("nobody"), BUXCObjectDeque::dequeWithCapacity(1)));
}

TEST_F(SubstrateAdministration, PeekAndPokeOneAndAGroup) {
    Recorder* first = attached("likes");
    Recorder* second = attached("likes");
    DUVBTerm* three = DUVCNumber::numberWithSint(3);
    ASSERT_TRUE(mSubstrate->poke_target_value(str("depth"), first->guid(), three));
    DUVBTerm* value = nullptr;
    ASSERT_TRUE(mSubstrate->peek_target_value(str("depth"), first->guid(), &value));
    // The same term object comes back, not an equal copy.
    EXPECT_EQ(value, three);
    // Set to something other than null first, so that the null seen after the next peek must have
    // been written by it. A true answer with null means the elemental was reached but has no such
    // property; false means no elemental has that GUID.
    value = three;
    ASSERT_TRUE(mSubstrate->peek_target_value(str("never"), first->guid(), &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(mSubstrate->peek_target_value(str("depth"), BUXCGuid::staticGuid(), &value));
    EXPECT_FALSE(mSubstrate->poke_target_value(str("depth"), BUXCGuid::staticGuid(), three));
    // A refused name leaves the properties alone.
    ASSERT_TRUE(mSubstrate->poke_target_value(str("class"), first->guid(), three));
    // The poke still answered true: the answer tells that the target was found, not that the value
    // was stored.
    EXPECT_FALSE(first->properties()->containsString(str("class")));

    DUVBTerm* five = DUVCNumber::numberWithSint(5);
    ASSERT_TRUE(mSubstrate->poke_targets_value(str("width"), str("likes"), five));
    BUXCObjectDeque* values = BUXCObjectDeque::dequeWithCapacity(2);
    ASSERT_TRUE(mSubstrate->peek_targets_values(str("width"), str("likes"), values));
    ASSERT_EQ(values->count(), 2u);
    EXPECT_EQ(values->atIndex(0), five);
    EXPECT_EQ(values->atIndex(1), five);
    // An elemental without the property adds no entry, not even a null, so a position in the deque
    // does not tell which elemental a value came from.
    BUXCObjectDeque* depths = BUXCObjectDeque::dequeWithCapacity(2);
    ASSERT_TRUE(mSubstrate->peek_targets_values(str("depth"), str("likes"), depths));
    EXPECT_EQ(depths->count(), 1u);  // only the first has one
    EXPECT_FALSE(mSubstrate->poke_targets_value(str("width"), str("nobody"), five));
    EXPECT_FALSE(mSubstrate->peek_targets_values(str("width"), str("nobody"), values));
    (void)second;
}

TEST_F(SubstrateAdministration, TimersTickPerIdUntilAborted) {
    Recorder* recorder = attached("likes");
    // Taken before the first timer starts, so the measured time covers the whole life of both
    // timers.
    threaded::Clock::time_point start = threaded::Clock::now();
    ASSERT_TRUE(mSubstrate->startTimer_target_every(1, recorder->guid(), 40));
    mSubstrate->startTimer_target_every(1, recorder->guid(), 40);  // the same tick again: still one
    ASSERT_TRUE(mSubstrate->startTimer_target_every(2, recorder->guid(), 40));
    auto ticks = [&](uint32_t id) {
        size_t n = 0;
        // The comparison yields 0 or 1, so n grows by one for each tick event whose value is this
        // timer id.
        for (const Event& event : recorder->events()) n += event.mKind == 't' && event.mValue == id;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return ticks(1) >= 3 && ticks(2) >= 3; }));
    // One tick per id: never more ticks of id 1 than 40 ms periods have passed (counted before
    // the time is read, so that however late they come the bound holds).
    size_t seen = ticks(1);
    // Read at 130 ms, the bound is 130 / 40 + 2 = 5 ticks. Had the second start added a timer of
    // its own, about 6 ticks would have come by then.
    EXPECT_LE(seen, static_cast<size_t>(threaded::msSince(start) / 40 + 2));
    ASSERT_TRUE(mSubstrate->abortTimer_target(1, recorder->guid()));
    // Gives a tick that was under way at the abort time to arrive before the count is taken;
    // otherwise it could land later and break the equality below.
    settle();
    size_t stopped = ticks(1);
    size_t running = ticks(2);
    // Three more ticks of id 2 prove that enough periods have passed for id 1 to tick, had it not
    // been stopped. They also show that aborting one id spares the other.
    ASSERT_TRUE(waitFor([&] { return ticks(2) >= running + 3; }));
    EXPECT_EQ(ticks(1), stopped);
    EXPECT_FALSE(mSubstrate->abortTimer_target(7, recorder->guid()));
}

TEST_F(SubstrateAdministration, StatisticsSumTheElementalsAndTrackChanges) {
    Recorder* first = attached("likes");
    Recorder* second = attached("hates");
    // Set after the attach, so the query must ask the elementals for their present numbers: 4 + 6
    // = 10 statements.
    first->mStatements = 4;
    second->mStatements = 6;
    second->mPrototypes = 2;
    DUVTSubstrateStats s = stats();
    EXPECT_TRUE(s.mDirty);  // the attaches
    EXPECT_EQ(s.mElementals, 2u);
    EXPECT_EQ(s.mKnowledges, 2u);
    EXPECT_EQ(s.mStatements, 10u);
    EXPECT_EQ(s.mPrototypes, 2u);
    EXPECT_GT(s.mUptime, 0.0);
    // The query above cleared the flag and nothing has changed since. A publish sets it again, for
    // one reading.
    EXPECT_FALSE(stats().mDirty);
    mSubstrate->publish_source(squib("hates", {"x"}), first->guid());
    EXPECT_TRUE(stats().mDirty);
    EXPECT_FALSE(stats().mDirty);
}

// --- shutdown ---

TEST_F(SubstrateAdministration, ShutdownDeliversWhatWasSentThenDetachesEveryone) {
    Recorder* provider = attached("likes");
    Recorder* other = attached(nullptr, "spy");
    // At 200 microseconds a query, 300 queries take 60 ms, so many should still be queued when
    // shutdown is called.
    provider->mQueryDelayUS = 200;
    constexpr size_t kQueries = 300;
    for (size_t i = 0; i < kQueries; i++) ASSERT_TRUE(mSubstrate->inquire_source(query("likes", "a"), other->guid()));
    mSubstrate->shutdown();
    // An exact count taken without waiting: shutdown must not return before the last query is
    // delivered, and none may arrive twice.
    EXPECT_EQ(provider->count('q'), kQueries);
    EXPECT_EQ(provider->events().back().mKind, 'd');
    EXPECT_EQ(other->count('d'), 1u);
    mSubstrate->shutdown();  // a second time does nothing
}

TEST_F(SubstrateAdministration, ShutdownInjectsPendingBurstsAndStopsTheOperative) {
    BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(1);
    options->storeObject_forKey(str("TestHolder"), str("lettered"));
    ASSERT_NE(make(0, options, 1024, 60.0f), nullptr);
    for (const char* term : {"a", "b", "c"}) mSubstrate->bundle_withSize(fact("likes", term), 0);
    // No wait stands between the last bundle and this call, so what is still pending has to be
    // injected by the shutdown itself.
    mSubstrate->shutdown();
    // The burst operative has stopped: no tick of its own comes after shutdown.
    EXPECT_FALSE(mSubstrate->internals()->mOperative->isExecuting());
    std::vector<BUXTRef<TestHolder>> holders = TestHolder::made();
    // One holder with the three facts in order: they were injected as one block. That holder was
    // still attached properly and then detached.
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0]->held(), (std::vector<std::string>{"likes(a)", "likes(b)", "likes(c)"}));
    EXPECT_EQ(holders[0]->count('a'), 1u);
    EXPECT_EQ(holders[0]->count('d'), 1u);
}

TEST_F(SubstrateAdministration, ShutdownStopsThePulse) {
    ASSERT_NE(make(10), nullptr);
    Recorder* recorder = attached("likes");
    ASSERT_TRUE(recorder->waitFor('p', 2));
    mSubstrate->shutdown();
    size_t pulses = recorder->count('p');
    // A plain sleep, because the test shows that nothing happens and there is no event to wait
    // for.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(recorder->count('p'), pulses);
}

}  // namespace
}  // namespace sub
