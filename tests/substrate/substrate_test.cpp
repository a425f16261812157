// The substrate on a real scheduler: set-up and options, registries, channels and routing,
// shifts, bursts, administration (lists, peek and poke, timers, statistics) and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <condition_variable>
#include <regex>
#include <thread>

#include "bux/pointer_map.h"
#include "reasoning/primitives/table.h"
#include "reasoning/substrate/substrate_parts.h"
#include "reasoning/terms/globals.h"
#include "substrate_support.h"

namespace sub {
namespace {

using threaded::waitFor;

BUXCDictionary* options() { return BUXCDictionary::dictionaryWithCapacity(8); }

BUXCDictionary* holderOptions() {
    BUXCDictionary* dictionary = options();
    dictionary->storeObject_forKey(str("TestHolder"), str("lettered"));
    return dictionary;
}

// --- set-up ---

class SubstrateSetup : public SubstrateTest {};

TEST_F(SubstrateSetup, OptionsAndTheirDefaults) {
    struct OptionCase {
        const char* mName;
        bool mWithOptions;
        double mTTL;   // < 0: not given
        double mGrace;
        int64_t mSspr;
        int64_t mPulse;
        float mExpectedTTL;
        float mExpectedGrace;
        uint32_t mExpectedSspr;
        uint32_t mExpectedPulse;
    } cases[] = {
        {"no options", false, -1, -1, -1, -1, 15.0f, 0.5f, 8, 750},
        {"empty options", true, -1, -1, -1, -1, 15.0f, 0.5f, 8, 750},
        {"all given", true, 3.5, 0.25, 16, 100, 3.5f, 0.25f, 16, 100},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.mName);
        BUXCDictionary* dictionary = c.mWithOptions ? options() : nullptr;
        if (c.mTTL >= 0) dictionary->storeReal_forKey(c.mTTL, str("ttl"));
        if (c.mGrace >= 0) dictionary->storeReal_forKey(c.mGrace, str("grace"));
        if (c.mSspr >= 0) dictionary->storeUint_forKey(static_cast<uint64_t>(c.mSspr), str("sspr"));
        if (c.mPulse >= 0) dictionary->storeUint_forKey(static_cast<uint64_t>(c.mPulse), str("pulse"));
        DUVCSubstrate* substrate = make(0, dictionary, 77, 0.5f);
        ASSERT_NE(substrate, nullptr);
        const DUVTSubstrateConfigs* configs = substrate->configs();
        EXPECT_FLOAT_EQ(configs->mTTL, c.mExpectedTTL);
        EXPECT_FLOAT_EQ(configs->mGrace, c.mExpectedGrace);
        EXPECT_EQ(configs->mSspr, c.mExpectedSspr);
        EXPECT_EQ(configs->mPulse, c.mExpectedPulse);  // whatever the setup's pulse period
        EXPECT_EQ(configs->mBurstSize, 77u);
        EXPECT_FLOAT_EQ(configs->mBurstTimeout, 0.5f);
        EXPECT_EQ(substrate->globals()->objectForKey(str("options")), dictionary);
        EXPECT_EQ(substrate->globals()->objectForKey(str("builtins")), substrate->primitives());
        EXPECT_EQ(substrate->globals()->objectForKey(str("volatiles")), substrate->volatiles());
        BUXBObject* stored = nullptr;
        substrate->scheduler()->properties()->fetchVoid_forKey(reinterpret_cast<void**>(&stored), str("substrate"));
        EXPECT_EQ(stored, substrate);
    }
}

TEST_F(SubstrateSetup, TheDefaultFactHolderClass) {
    struct HolderCase {
        const char* mOption;   // nothing: no "lettered"
        const char* mExpected; // class name, or nothing when the fallback is not linked in
    } cases[] = {
        {"TestHolder", "TestHolder"},
        {"NoSuchClass", nullptr},
        {"BUXCString", nullptr},  // a class, but no elemental
        {"DUVBLettered", nullptr},  // an elemental class, but an abstract base
    };
    BUXTClass* fallback = BUXTClass::classNamed("DUVCLettered");
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.mOption);
        BUXCDictionary* dictionary = options();
        dictionary->storeObject_forKey(str(c.mOption), str("lettered"));
        ASSERT_NE(make(0, dictionary), nullptr);
        BUXTClass* expected = c.mExpected ? BUXTClass::classNamed(c.mExpected) : fallback;
        EXPECT_EQ(DUVKGlobals.mFactHolderClass, expected);
    }
}

TEST_F(SubstrateSetup, PulseReachesEveryElementalUnlessTheSetupSaysNone) {
    ASSERT_NE(make(0), nullptr);
    Recorder* quiet = attached("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(quiet->count('p'), 0u);

    ASSERT_NE(make(20), nullptr);
    Recorder* first = attached("a");
    Recorder* second = attached(nullptr, "b");
    EXPECT_TRUE(first->waitFor('p', 3));
    EXPECT_TRUE(second->waitFor('p', 3));
}

// --- registries ---

TEST_F(SubstrateSetup, TheRegistries) {
    ASSERT_NE(make(), nullptr);
    // The substrate's map holds the table's rows, in its order.
    BUXCPointerMap* primitives = mSubstrate->primitives();
    uint32_t rows = 0;
    const DUVTPrimitiveRow* table = DUVFPrimitiveTable(&rows);
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(primitives->count(), rows);
    for (uint32_t i = 0; i < rows; i++) {
        BUXBObject* key = nullptr;
        void* function = primitives->fetchAtIndex_key(i, &key);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(text(static_cast<BUXCString*>(key)), table[i].mName) << "position " << i;
        EXPECT_EQ(function, reinterpret_cast<void*>(table[i].mFunction));
        // Every name answers with its own function: no placeholder is left.
        EXPECT_NE(function, reinterpret_cast<void*>(&DUVFPrimitiveUnsupported)) << table[i].mName;
    }
    EXPECT_EQ(primitives->fetchForKey(str("eq")), primitives->fetchForKey(str("are.same")));
    EXPECT_EQ(primitives->fetchForKey(str("neq")), primitives->fetchForKey(str("are.different")));
    EXPECT_EQ(text(static_cast<BUXCString*>(primitives->keyAtIndex(0))), table[0].mName);
    EXPECT_EQ(text(static_cast<BUXCString*>(primitives->keyAtIndex(rows - 1))), table[rows - 1].mName);

    BUXCPointerMap* volatiles = mSubstrate->volatiles();
    ASSERT_EQ(volatiles->count(), 5u);
    const char* names[] = {"rnd", "now", "sym", "gui", "today"};
    for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(text(static_cast<BUXCString*>(volatiles->keyAtIndex(i))), names[i]);

    BUXCObjectMap* constants = mSubstrate->constants();
    ASSERT_EQ(constants->count(), 2u);
    EXPECT_EQ(text(static_cast<BUXCString*>(constants->keyAtIndex(0))), "true");
    EXPECT_EQ(text(static_cast<BUXCString*>(constants->keyAtIndex(1))), "false");
    BUXTRef<DUVBTerm> yes = mSubstrate->constantValueForLabel(str("true"));
    ASSERT_TRUE(yes && yes->asNumber());
    EXPECT_TRUE(yes->asNumber()->value()->bool_());
    EXPECT_EQ(yes->asNumber()->value()->type(), 0u);
    EXPECT_FALSE(mSubstrate->constantValueForLabel(str("maybe")));
}

uint32_t firstPrimitive(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 1; }
uint32_t secondPrimitive(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 2; }

TEST_F(SubstrateSetup, RegisteringANameTwiceKeepsTheSecondFunction) {
    ASSERT_NE(make(), nullptr);
    EXPECT_TRUE(mSubstrate->registerPrimitive_withLabel(firstPrimitive, str("console.puts")));
    EXPECT_TRUE(mSubstrate->registerPrimitive_withLabel(secondPrimitive, str("console.puts")));
    EXPECT_EQ(mSubstrate->primitives()->count(), 144u);
    EXPECT_EQ(mSubstrate->primitives()->fetchForKey(str("console.puts")), reinterpret_cast<void*>(secondPrimitive));
    EXPECT_FALSE(mSubstrate->registerPrimitive_withLabel(nullptr, str("none")));
}

TEST_F(SubstrateSetup, VolatilesGiveFreshValues) {
    ASSERT_NE(make(), nullptr);
    DUVBTerm* rnd = mSubstrate->volatileValueForLabel(str("rnd"));
    ASSERT_TRUE(rnd && rnd->asNumber() && rnd->asNumber()->value()->isReal());
    EXPECT_GE(rnd->asNumber()->value()->real(), 0.0);
    EXPECT_LE(rnd->asNumber()->value()->real(), 1.0);
    DUVBTerm* now = mSubstrate->volatileValueForLabel(str("now"));
    ASSERT_TRUE(now && now->asNumber());
    EXPECT_NEAR(now->asNumber()->value()->real(), BUXFNowInS(), 5.0);
    DUVBTerm* first = mSubstrate->volatileValueForLabel(str("sym"));
    DUVBTerm* second = mSubstrate->volatileValueForLabel(str("sym"));
    ASSERT_TRUE(first && second && first->asSymbol() && second->asSymbol());
    EXPECT_NE(text(first->asSymbol()->value()), text(second->asSymbol()->value()));
    DUVBTerm* gui = mSubstrate->volatileValueForLabel(str("gui"));
    ASSERT_TRUE(gui && gui->asString());
    EXPECT_TRUE(std::regex_match(text(gui->asString()->value()),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    DUVBTerm* today = mSubstrate->volatileValueForLabel(str("today"));
    ASSERT_TRUE(today && today->asString());
    EXPECT_TRUE(std::regex_match(text(today->asString()->value()),
                                 std::regex("[01][0-9]-[0-3][0-9]-[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
    EXPECT_EQ(mSubstrate->volatileValueForLabel(str("never")), nullptr);
}

// A question given up is told by its root's value: before any, never; after, for that root
// (through any GUID object of the same value) and for no other, a root out of time included.
TEST_F(SubstrateSetup, ARootGivenUpIsToldByItsValueAndNoOtherIs) {
    ASSERT_NE(make(), nullptr);
    const uint32_t quadsA[4] = {1, 2, 3, 4};
    const uint32_t quadsB[4] = {1, 2, 3, 5};
    BUXCGuid* a = BUXCGuid::guidWithQuads(quadsA);
    BUXCGuid* sameAsA = BUXCGuid::guidWithQuads(quadsA);
    BUXCGuid* b = BUXCGuid::guidWithQuads(quadsB);
    ASSERT_TRUE(a && sameAsA && b);
    EXPECT_FALSE(mSubstrate->isRootAbandoned(a));
    mSubstrate->noteRootOutOfTime(b);
    EXPECT_FALSE(mSubstrate->isRootAbandoned(b));
    struct RootCase {
        const char* mName;
        BUXCGuid* mRoot;
        bool mGivenUp;
    } cases[] = {
        {"the root given up", a, true},
        {"another object of its value", sameAsA, true},
        {"another root, out of time", b, false},
        {"no root", nullptr, false},
    };
    // Given up twice: the second changes nothing.
    for (int times = 1; times <= 2; ++times) {
        mSubstrate->abandonRoot(a);
        for (const RootCase& c : cases) {
            SCOPED_TRACE(c.mName);
            EXPECT_EQ(mSubstrate->isRootAbandoned(c.mRoot), c.mGivenUp) << times;
        }
    }
}

// A query of a record works for a question given up when the record's root is given up, whether
// the record was filed before or after, and after the record went, where it went while its root
// was given up (its queries may still wait at a provider). A thread that answered before sees a
// root given up on another thread, another thread answers alike, and a substrate made afterwards
// on the same thread knows nothing of the roots its predecessor gave up.
TEST_F(SubstrateSetup, ARecordWorksForAQuestionGivenUpWhenItsRootIs) {
    ASSERT_NE(make(), nullptr);
    std::vector<BUXTRef<BUXCGuid>> guids;
    auto guid = [&guids](uint32_t n) {
        const uint32_t quads[4] = {9, 9, 9, n};
        guids.push_back(BUXTRef<BUXCGuid>::retain(BUXCGuid::guidWithQuads(quads)));
        return guids.back().get();
    };
    BUXCGuid* given = guid(1);
    BUXCGuid* going = guid(2);
    enum When { kNever, kBefore, kAfter };
    struct RecordCase {
        const char* mName;
        BUXCGuid* mRoot;  // filed under it, or not filed
        When mFiled;      // before or after the root is given up
        When mForgotten;
        bool mGivenUp;
    } cases[] = {
        {"filed before", given, kBefore, kNever, true},
        {"filed after", given, kAfter, kNever, true},
        {"filed before, gone after", given, kBefore, kAfter, true},
        {"filed after, gone after", given, kAfter, kAfter, true},
        {"filed and gone before", given, kBefore, kBefore, false},
        {"of a question going on", going, kBefore, kNever, false},
        {"of a question going on, gone after", going, kBefore, kAfter, false},
        {"never filed", nullptr, kNever, kNever, false},
    };
    std::vector<BUXCGuid*> records;
    auto step = [&](When when) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].mFiled == when) EXPECT_TRUE(mSubstrate->fileRoot_forRecord(cases[i].mRoot, records[i]));
            if (cases[i].mForgotten == when) mSubstrate->forgetRootForRecord(records[i]);
        }
    };
    for (size_t i = 0; i < std::size(cases); ++i) records.push_back(guid(100 + static_cast<uint32_t>(i)));
    mSubstrate->abandonRoot(guid(3));  // some root given up, so that each answer is looked up
    step(kBefore);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].mName);
        EXPECT_FALSE(mSubstrate->isAskerAbandoned(records[i]));
        BUXTRef<BUXCGuid> root = mSubstrate->rootForRecord(records[i]);
        bool filed = cases[i].mFiled == kBefore && cases[i].mForgotten != kBefore;
        EXPECT_EQ(root && root->compareTo(cases[i].mRoot) == 0, filed);
    }
    EXPECT_FALSE(mSubstrate->isRootAbandoned(given));
    std::thread([&] { mSubstrate->abandonRoot(given); }).join();
    step(kAfter);
    auto check = [&] {
        EXPECT_TRUE(mSubstrate->isRootAbandoned(given));
        EXPECT_TRUE(mSubstrate->isAskerAbandoned(given));
        EXPECT_FALSE(mSubstrate->isRootAbandoned(going));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].mName);
            EXPECT_EQ(mSubstrate->isAskerAbandoned(records[i]), cases[i].mGivenUp);
            EXPECT_EQ(mSubstrate->rootForRecord(records[i]) != nullptr,
                      cases[i].mFiled != kNever && cases[i].mForgotten == kNever);
        }
    };
    check();
    std::thread(check).join();
    ASSERT_NE(make(), nullptr);
    mSubstrate->abandonRoot(going);
    EXPECT_FALSE(mSubstrate->isRootAbandoned(given));
    EXPECT_TRUE(mSubstrate->isRootAbandoned(going));
    EXPECT_TRUE(mSubstrate->fileRoot_forRecord(given, records[0]));
    EXPECT_FALSE(mSubstrate->isAskerAbandoned(records[0]));
}

// A question that settled with nothing changed stays so while the next few questions start and
// settle (its records may still be going meanwhile), until anything changes; one that saw a
// change, or settled as another question, does not.
TEST_F(SubstrateSetup, AQuestionSettledUnchangedStaysSoWhileLaterOnesSettle) {
    ASSERT_NE(make(), nullptr);
    std::vector<BUXCGuid*> roots;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t quads[4] = {7, 7, 7, i};
        roots.push_back(BUXCGuid::guidWithQuads(quads));
        ASSERT_NE(roots.back(), nullptr);
    }
    const uint32_t sameQuads[4] = {7, 7, 7, 0};
    BUXCGuid* sameAsFirst = BUXCGuid::guidWithQuads(sameQuads);
    auto ask = [&](BUXCGuid* root) {
        mSubstrate->noteQuestionStarted(root, mSubstrate->knowledgeChanges());
        mSubstrate->noteQuestionSettled(root);
    };
    ask(roots[0]);
    ask(roots[1]);
    ask(roots[2]);
    EXPECT_TRUE(mSubstrate->settledUnchanged(roots[0]));
    EXPECT_TRUE(mSubstrate->settledUnchanged(sameAsFirst));
    EXPECT_TRUE(mSubstrate->settledUnchanged(roots[2]));
    // Started, then a change before it settled: it leaves nothing, and the others stay.
    mSubstrate->noteQuestionStarted(roots[3], mSubstrate->knowledgeChanges());
    uint64_t before = mSubstrate->knowledgeChanges();
    mSubstrate->noteKnowledgeChange();
    mSubstrate->noteQuestionSettled(roots[3]);
    EXPECT_FALSE(mSubstrate->settledUnchanged(roots[3]));
    EXPECT_FALSE(mSubstrate->settledUnchanged(roots[0]));
    EXPECT_NE(before, mSubstrate->knowledgeChanges());
    // Settled as the question last started, not as another.
    mSubstrate->noteQuestionStarted(roots[1], mSubstrate->knowledgeChanges());
    mSubstrate->noteQuestionSettled(roots[2]);
    EXPECT_FALSE(mSubstrate->settledUnchanged(roots[2]));
    mSubstrate->noteQuestionSettled(roots[1]);
    EXPECT_TRUE(mSubstrate->settledUnchanged(roots[1]));
    EXPECT_FALSE(mSubstrate->settledUnchanged(nullptr));
}

TEST(SubstrateVolatiles, TodayPrintsMonthDayYearAndTime) {
    const char* zone = getenv("TZ");
    std::string saved = zone ? zone : "";
    setenv("TZ", "UTC", 1);
    tzset();
    time_t before = time(nullptr);
    DUVBTerm* today = DUVFVolatileToday(nullptr);
    time_t after = time(nullptr);
    if (zone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(today && today->asString());
    // Either second the call could have seen.
    std::string got = text(today->asString()->value());
    bool matched = false;
    for (time_t t = before; t <= after; t++) {
        struct tm utc;
        gmtime_r(&t, &utc);
        char expected[64];
        snprintf(expected, sizeof expected, "%02d-%02d-%04d %02d:%02d:%02d", utc.tm_mon + 1, utc.tm_mday,
                 utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        matched = matched || got == expected;
    }
    EXPECT_TRUE(matched) << got;
}

// --- channels and routing ---

class SubstrateRouting : public SubstrateTest {
protected:
    void SetUp() override {
        SubstrateTest::SetUp();
        ASSERT_NE(make(), nullptr);
    }
    DUVTSubstrateStats stats() {
        DUVTSubstrateStats s{};
        mSubstrate->queryStats(&s);
        return s;
    }
};

TEST_F(SubstrateRouting, EachKindGoesToItsGroupAndACopyToObservers) {
    Recorder* provider = attached("likes");
    Recorder* consumer = attached(nullptr, "asker");
    Recorder* observer = attached(nullptr, "spy");
    Recorder* stranger = attached("other");
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), consumer->guid(), kDUVShiftConsumer));
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), observer->guid(), kDUVShiftObserver));
    observer->setPromiscuous(true);  // as observers are: they see the queries of every label
    settle();
    DUVTSubstrateStats before = stats();

    EXPECT_TRUE(mSubstrate->inquire_source(query("likes", "ann"), consumer->guid()));
    EXPECT_TRUE(mSubstrate->answers_source(reply("likes", {"ann", "bob"}), provider->guid()));
    EXPECT_TRUE(mSubstrate->publish_source(squib("likes", {"cid", "dan", "eve"}), provider->guid()));
    EXPECT_TRUE(mSubstrate->neglect_source(scrap("likes", 2), consumer->guid()));
    settle();

    EXPECT_EQ(provider->count('q'), 1u);
    EXPECT_EQ(provider->count('x'), 1u);
    EXPECT_EQ(provider->count('r') + provider->count('s'), 0u);
    EXPECT_EQ(consumer->count('r'), 1u);
    EXPECT_EQ(consumer->count('s'), 1u);
    EXPECT_EQ(consumer->count('q') + consumer->count('x'), 0u);
    for (char kind : {'q', 'r', 's', 'x'}) EXPECT_EQ(observer->count(kind), 1u) << kind;
    for (char kind : {'q', 'r', 's', 'x'}) EXPECT_EQ(stranger->count(kind), 0u) << kind;

    DUVTSubstrateStats after = stats();
    EXPECT_TRUE(after.mDirty);
    EXPECT_EQ(after.mQueries - before.mQueries, 1u);
    EXPECT_EQ(after.mReplies - before.mReplies, 2u);
    EXPECT_EQ(after.mPublished - before.mPublished, 3u);
    EXPECT_EQ(after.mScrapped - before.mScrapped, 2u);
    EXPECT_FALSE(stats().mDirty);
}

TEST_F(SubstrateRouting, ALabelNobodyUsesTakesNothingAndCountsNothing) {
    Recorder* provider = attached("likes");
    DUVTSubstrateStats before = stats();
    EXPECT_TRUE(mSubstrate->publish_source(squib("nobody", {"a"}), provider->guid()));
    EXPECT_TRUE(mSubstrate->inquire_source(query("nobody", "a"), provider->guid()));
    EXPECT_FALSE(mSubstrate->publish_source(nullptr, provider->guid()));
    EXPECT_FALSE(mSubstrate->inquire_source(nullptr, provider->guid()));
    EXPECT_FALSE(mSubstrate->answers_source(nullptr, provider->guid()));
    EXPECT_FALSE(mSubstrate->neglect_source(nullptr, provider->guid()));
    DUVTSubstrateStats after = stats();
    EXPECT_FALSE(after.mDirty);
    EXPECT_EQ(after.mPublished, before.mPublished);
    EXPECT_EQ(after.mQueries, before.mQueries);
}

TEST_F(SubstrateRouting, ShiftsGoToTheOppositeGroup) {
    // Groups are resolved when a delivery is served: each step is let through before the next
    // member joins.
    Recorder* provider = attached("likes");
    Recorder* consumer = attached(nullptr, "asker");
    Recorder* observer = attached(nullptr, "spy");
    settle();
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), consumer->guid(), kDUVShiftConsumer));
    settle();
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), observer->guid(), kDUVShiftObserver));
    settle();
    // The consumer heard of the provider's arrival; the provider of the consumer's; the observer
    // of its own (shifts of observers go to the observers).
    auto shifts = [](Recorder* recorder) {
        std::vector<std::pair<uint32_t, bool>> seen;
        for (const Event& event : recorder->events()) {
            if (event.mKind == 'h') seen.emplace_back(event.mValue, event.mAttached);
        }
        return seen;
    };
    using Seen = std::vector<std::pair<uint32_t, bool>>;
    EXPECT_EQ(shifts(consumer), Seen{});  // it joined after the provider announced itself
    EXPECT_EQ(shifts(provider), (Seen{{kDUVShiftConsumer, true}}));
    EXPECT_EQ(shifts(observer), (Seen{{kDUVShiftObserver, true}}));

    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), provider->guid(), kDUVShiftProvider));
    settle();
    EXPECT_EQ(shifts(consumer), (Seen{{kDUVShiftProvider, false}}));
    EXPECT_EQ(provider->events().back().mKind, 'h');
}

TEST_F(SubstrateRouting, AChannelLastsUntilAllThreeCountsAreZero) {
    BUXCGuid* guid = BUXCGuid::staticGuid();
    EXPECT_FALSE(mSubstrate->withhold_withGuid(str("likes"), guid));
    ASSERT_TRUE(mSubstrate->disclose_withGuid(str("likes"), guid));  // provider and consumer
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), guid, kDUVShiftObserver));
    auto* channel = static_cast<DUVCSubstrateChannel*>(mSubstrate->internals()->mChannels->fetchForKey(str("likes")));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(text(channel->iPLabel), "likes.p");
    EXPECT_EQ(text(channel->iCLabel), "likes.c");
    EXPECT_EQ(text(channel->iOLabel), "likes.o");
    EXPECT_EQ(text(mSubstrate->groupOfLabel_kind(str("likes"), kDUVShiftProvider | kDUVShiftConsumer)), "likes.c");

    // Withholding a kind whose count is already 0 changes nothing.
    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), guid, kDUVShiftProvider));
    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), guid, kDUVShiftProvider));
    EXPECT_EQ(channel->iPCount, 0u);
    EXPECT_EQ(channel->iCCount, 1u);
    // Its providers' group still answers (empty) while consumers remain.
    EXPECT_TRUE(mSubstrate->groupOfLabel_kind(str("likes"), kDUVShiftProvider));
    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), guid, kDUVShiftConsumer));
    EXPECT_NE(mSubstrate->internals()->mChannels->fetchForKey(str("likes")), nullptr);
    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), guid, kDUVShiftObserver));
    EXPECT_EQ(mSubstrate->internals()->mChannels->fetchForKey(str("likes")), nullptr);
}

// An elemental may handle a message of its own label itself only when nobody else would act on
// it: no observer, no other consumer but quiet ones (they act only on replies to their own
// queries) and, for a query, no other provider. The same judgement names the one provider a
// consumer may ask directly, by its GUID and the stamp of its join.
TEST_F(SubstrateRouting, InPlaceOnlyWhenNobodyElseActsOnTheLabel) {
    struct Member {
        uint8_t flags;
        bool quiet;
    };
    struct Case {
        const char* name;
        bool callerQuiet;
        std::vector<Member> others;
        bool query;
        bool reply;
    };
    const Case cases[] = {
        {"alone", false, {}, true, true},
        {"another provider", false, {{kDUVShiftProvider, false}}, false, true},
        {"an observer", false, {{kDUVShiftObserver, false}}, false, false},
        {"a consumer", false, {{kDUVShiftConsumer, false}}, false, false},
        {"a quiet consumer", false, {{kDUVShiftConsumer, true}}, true, true},
        {"a quiet caller and a consumer", true, {{kDUVShiftConsumer, false}}, false, false},
        {"a quiet caller and a quiet consumer", true, {{kDUVShiftConsumer, true}}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXCString* label = str(("l" + std::to_string(n++)).c_str());
        EXPECT_FALSE(mSubstrate->servesInPlace_label(label, false, false));
        BUXCGuid* caller = BUXCGuid::staticGuid();
        ASSERT_TRUE(mSubstrate->disclose_withGuid(label, caller));
        if (c.callerQuiet) mSubstrate->noteQuietConsumer_joined(label, true);
        std::vector<BUXCGuid*> others;
        for (const Member& m : c.others) {
            BUXCGuid* other = BUXCGuid::staticGuid();
            others.push_back(other);
            ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(label, other, m.flags));
            if (m.quiet) mSubstrate->noteQuietConsumer_joined(label, true);
        }
        EXPECT_EQ(mSubstrate->servesInPlace_label(label, true, c.callerQuiet), c.query);
        EXPECT_EQ(mSubstrate->servesInPlace_label(label, false, c.callerQuiet), c.reply);
        uint64_t joins = 0;
        BUXTRef<BUXCGuid> provider;
        EXPECT_EQ(mSubstrate->soleProviderInPlace_label(label, c.callerQuiet, &joins, &provider) != 0, c.query);
        // Once the others have left, the caller is alone again.
        for (size_t i = 0; i < others.size(); ++i) {
            if (c.others[i].quiet) mSubstrate->noteQuietConsumer_joined(label, false);
            ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(label, others[i], c.others[i].flags));
        }
        EXPECT_TRUE(mSubstrate->servesInPlace_label(label, true, c.callerQuiet));
        uint64_t stamp = mSubstrate->soleProviderInPlace_label(label, c.callerQuiet, &joins, &provider);
        EXPECT_EQ(stamp, mSubstrate->joinStampOfProvider_label(caller, label));
        EXPECT_EQ(joins, mSubstrate->providerJoinsOfLabel(label));
        ASSERT_TRUE(provider);
        EXPECT_EQ(provider->compareTo(caller), 0);
        // Joined again, it is another join.
        ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(label, caller, kDUVShiftProvider));
        EXPECT_EQ(mSubstrate->soleProviderInPlace_label(label, c.callerQuiet, &joins, nullptr), 0u);
        ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(label, caller, kDUVShiftProvider));
        EXPECT_GT(mSubstrate->soleProviderInPlace_label(label, c.callerQuiet, &joins, nullptr), stamp);
    }
}

TEST_F(SubstrateRouting, BleepsAndFlashesToOneToAllAndToProviders) {
    Recorder* first = attached("likes");
    Recorder* second = attached("likes");
    Recorder* other = attached(nullptr, "asker");
    other->mEncodable = false;
    DUVTSubstrateStats before = stats();
    EXPECT_TRUE(mSubstrate->message_target(DUVCBleep::bleepWithCode(BUXTCode::make(10, 1, 0)), first->guid()));
    EXPECT_TRUE(mSubstrate->message_source_target(DUVCBleep::bleepWithCode(BUXTCode::make(11, 1, 0)), other->guid(),
                                                  nullptr));
    DUVCFlash* flash = DUVCFlash::flashWithFunctor(
        DUVCFunc::funcWithLabel_terms(DUVCSymbol::symbolWithValue(str("go")), DUVCList::list()));
    EXPECT_TRUE(mSubstrate->flash_target(flash, nullptr));
    EXPECT_TRUE(mSubstrate->flash_targets(flash, str("likes")));
    EXPECT_FALSE(mSubstrate->flash_targets(flash, str("nobody")));
    EXPECT_FALSE(mSubstrate->message_target(nullptr, first->guid()));
    EXPECT_FALSE(mSubstrate->message_target(DUVCBleep::bleepWithCode(BUXTCode::make(10, 1, 0)), BUXCGuid::staticGuid()));
    settle();
    EXPECT_EQ(first->count('b'), 2u);
    EXPECT_EQ(second->count('b'), 1u);
    EXPECT_EQ(other->count('b'), 1u);
    EXPECT_EQ(first->count('f'), 2u);
    EXPECT_EQ(second->count('f'), 2u);
    EXPECT_EQ(other->count('f'), 1u);  // not encodable, still reached by a flash to all
    DUVTSubstrateStats after = stats();
    EXPECT_EQ(after.mBleeps - before.mBleeps, 2u);
    EXPECT_EQ(after.mFlashes - before.mFlashes, 2u);
}

// --- bursts ---

class SubstrateBursts : public SubstrateTest {};

TEST_F(SubstrateBursts, AFullBurstIsInjectedAtOnceAndTheNextStartsAfresh) {
    ASSERT_NE(make(0, holderOptions(), 1024, 30.0f), nullptr);
    for (const char* term : {"a", "b", "c", "d"}) EXPECT_TRUE(mSubstrate->bundle_withSize(fact("likes", term), 3));
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 1; }));
    settle();
    std::vector<BUXTRef<TestHolder>> holders = TestHolder::made();
    EXPECT_EQ(holders[0]->held(), (std::vector<std::string>{"likes(a)", "likes(b)", "likes(c)"}));
    BUXCObjectMap* bursts = mSubstrate->internals()->mBursts;
    BUXTObjectLockGuard guard(bursts);
    auto* burst = static_cast<DUVCSubstrateKBurst*>(bursts->fetchForKey(str("likes")));
    ASSERT_NE(burst, nullptr);
    ASSERT_TRUE(burst->iKnowledge);
    EXPECT_EQ(burst->iKnowledge->statements()->count(), 1u);
}

TEST_F(SubstrateBursts, AnIdleBurstIsInjectedByTheOperativeAndItsRecordGoes) {
    // The burst's idle time is read from a clock that moves only when the test says.
    BUXTTestClock clock;
    ASSERT_NE(make(0, holderOptions(), 1024, 0.5f), nullptr);
    Recorder* provider = attached("likes");
    provider->mTakesKnowledge = true;
    EXPECT_TRUE(mSubstrate->bundle_withSize(fact("likes", "a"), 0));
    clock.advance(0.3);
    EXPECT_TRUE(mSubstrate->bundle_withSize(fact("likes", "b"), 0));
    clock.advance(0.3);
    // Idle for less than the time-out since its last statement: the operative's ticks keep it.
    EXPECT_FALSE(provider->waitFor('L', 1, 3 * static_cast<int>(kDUVSubstrateBurstTickMS)));
    clock.advance(0.2);
    ASSERT_TRUE(provider->waitFor('L', 1));
    EXPECT_EQ(provider->taken(), (std::vector<std::string>{"likes(a)", "likes(b)"}));
    EXPECT_TRUE(TestHolder::made().empty());  // a provider took it
    ASSERT_TRUE(waitFor([&] {
        BUXCObjectMap* bursts = mSubstrate->internals()->mBursts;
        BUXTObjectLockGuard guard(bursts);
        return bursts->count() == 0;
    }));
    EXPECT_EQ(mSubstrate->internals()->mOperative->getTimeout(), 0u);
}

TEST_F(SubstrateBursts, BurstsOfSeveralLabelsStayApart) {
    ASSERT_NE(make(0, holderOptions(), 1024, 0.05f), nullptr);
    for (int i = 0; i < 5; i++) {
        mSubstrate->bundle_withSize(fact("likes", "a"), 0);
        mSubstrate->bundle_withSize(fact("hates", "b"), 0);
    }
    ASSERT_TRUE(waitFor([] { return TestHolder::made().size() == 2; }));
    settle();
    for (const BUXTRef<TestHolder>& holder : TestHolder::made()) {
        std::vector<std::string> held = holder->held();
        ASSERT_EQ(held.size(), 5u);
        std::string label = text(holder->storedLabel());
        for (const std::string& statement : held) EXPECT_EQ(statement.rfind(label + "(", 0), 0u) << statement;
    }
}

// Holds the worker that serves it until the test opens it (at most 10 s).
struct WorkerHold {
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
    bool mOpen = false;
};
WorkerHold* gWorkerHold = nullptr;

bool holdWorker(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                BUXBObject*) {
    std::unique_lock<std::mutex> guard(gWorkerHold->mMutex);
    gWorkerHold->mHeld = true;
    gWorkerHold->mChanged.notify_all();
    gWorkerHold->mChanged.wait_for(guard, std::chrono::seconds(10), [] { return gWorkerHold->mOpen; });
    return true;
}

TEST_F(SubstrateRouting, AProviderJoiningAfterAQueryWasRoutedIsNotReachedByIt) {
    // The joining provider's worker is held while the query is routed and the provider joins,
    // so the join (served first, at a higher priority) and the query wait there together. The
    // asker restates the query to the newcomer when it hears of the join (its stamp is above
    // the count the query was routed with); were the routed query to reach it too, it would
    // answer twice.
    // A provider on each worker, so that the newcomer's worker is one the query goes to.
    Recorder* early = attached("likes");
    Recorder* second = attached("likes");
    Recorder* late = attached(nullptr, "late");
    late->setPromiscuous(true);  // so that any query reaching it is recorded
    settle();
    WorkerHold hold;
    gWorkerHold = &hold;
    ASSERT_TRUE(mSubstrate->scheduler()->schedule_withCode_function_argument_async(late->guid(), kNullActiveCode,
                                                                                   holdWorker, nullptr, true));
    {
        std::unique_lock<std::mutex> guard(hold.mMutex);
        ASSERT_TRUE(hold.mChanged.wait_for(guard, std::chrono::seconds(10), [&] { return hold.mHeld; }));
    }
    uint64_t joins = 0;
    ASSERT_TRUE(mSubstrate->inquire_source_joins(query("likes", "ann"), nullptr, &joins));
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), late->guid(), kDUVShiftProvider));
    EXPECT_GT(mSubstrate->joinStampOfProvider_label(late->guid(), str("likes")), joins);
    {
        std::lock_guard<std::mutex> guard(hold.mMutex);
        hold.mOpen = true;
        hold.mChanged.notify_all();
    }
    settle();
    gWorkerHold = nullptr;
    EXPECT_EQ(early->count('q'), 1u);
    EXPECT_EQ(second->count('q'), 1u);
    EXPECT_EQ(late->count('q'), 0u);
    // Queries routed after the join reach it.
    ASSERT_TRUE(mSubstrate->inquire_source(query("likes", "bob"), nullptr));
    settle();
    EXPECT_EQ(early->count('q'), 2u);
    EXPECT_EQ(second->count('q'), 2u);
    EXPECT_EQ(late->count('q'), 1u);
}

TEST_F(SubstrateRouting, JoinStampsTellWhichProvidersARoutedQueryReached) {
    BUXCGuid* early = BUXCGuid::staticGuid();
    BUXCGuid* late = BUXCGuid::staticGuid();
    DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(
        DUVCPredicate::predicateWithLabel_terms(str("likes"), DUVCList::list()), DUVCContext::context(),
        10.0f);
    ASSERT_NE(query, nullptr);
    uint64_t joins = 99;
    ASSERT_TRUE(mSubstrate->inquire_source_joins(query, nullptr, &joins));
    EXPECT_EQ(joins, 0u);  // no channel: every later provider is new to it
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), early, kDUVShiftProvider));
    ASSERT_TRUE(mSubstrate->inquire_source_joins(query, nullptr, &joins));
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), late, kDUVShiftProvider));
    uint64_t earlyStamp = mSubstrate->joinStampOfProvider_label(early, str("likes"));
    uint64_t lateStamp = mSubstrate->joinStampOfProvider_label(late, str("likes"));
    EXPECT_NE(earlyStamp, 0u);
    EXPECT_LE(earlyStamp, joins);
    EXPECT_GT(lateStamp, joins);
    // Leaving forgets the stamp; joining again takes a new one.
    ASSERT_TRUE(mSubstrate->withhold_withGuid_andFlags(str("likes"), early, kDUVShiftProvider));
    EXPECT_EQ(mSubstrate->joinStampOfProvider_label(early, str("likes")), 0u);
    ASSERT_TRUE(mSubstrate->disclose_withGuid_andFlags(str("likes"), early, kDUVShiftProvider));
    EXPECT_GT(mSubstrate->joinStampOfProvider_label(early, str("likes")), lateStamp);
    EXPECT_EQ(mSubstrate->joinStampOfProvider_label(early, str("dislikes")), 0u);
}

}  // namespace
}  // namespace sub
