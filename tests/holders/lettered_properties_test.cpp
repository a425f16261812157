// The lettered fact holder's properties "nearest.only" and "no.match": the nearest match chosen,
// and the values the holder reads once followed through pokes and constants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/terms/builders.h"

using namespace holders;

namespace {

DUVCLettered* propertiesHolder(const char* text) {
    DUVCManifesto* made = manifesto(text);
    return made ? DUVCLettered::letteredWithManifesto(made) : nullptr;
}

}  // namespace

class LetteredProperties : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    World world;
};

TEST_F(LetteredProperties, NearestOnlyAnswersTheCandidateNearestTheTargets) {
    struct Case {
        const char* facts;
        const char* goal;
        const char* expected;
    };
    const Case cases[] = {
        // 8, 11 and 12 lie 2, 1 and 2 from 10.
        {"(8); (11); (12);", "#sizes(:s ? [aeq(10, 3)])", "sizes(11)"},
        // Equally near: the one produced first.
        {"(9); (11);", "#sizes(:s ? [aeq(10, 3)])", "sizes(9)"},
        // No "aeq" target: every match.
        {"(8); (11); (12);", "#sizes(:s)", "sizes(8)|sizes(11)|sizes(12)"},
        {"(8); (11); (12);", "#sizes(:s ? [gt(9)])", "sizes(11)|sizes(12)"},
        // Distances multiply: an exact hit on one target wins whatever the other is.
        {"(10, 100); (11, 21);", "#sizes(:a ? [aeq(10, 5)], :b ? [aeq(20, 100)])", "sizes(10, 100)"},
        // One match: nothing to choose.
        {"(8);", "#sizes(:s ? [aeq(10, 3)])", "sizes(8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goal);
        std::string text = std::string("sizes {nearest.only = yes} { ") + c.facts + " }";
        DUVCLettered* holder = propertiesHolder(text.c_str());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("sizes");
        EXPECT_EQ(shape(world.answers(holder, c.goal)), c.expected);
        ASSERT_TRUE(world.detach(holder));
    }
}

TEST_F(LetteredProperties, NearestOnlyOffAnswersEveryMatch) {
    DUVCLettered* holder = propertiesHolder("sizes { (8); (11); (12); }");
    ASSERT_TRUE(world.attach(holder));
    world.consume("sizes");
    EXPECT_EQ(shape(world.answers(holder, "#sizes(:s ? [aeq(10, 3)])")), "sizes(8)|sizes(11)|sizes(12)");
}

// What the holder reads from its properties once is read again after a poke: a query alone, one
// in a set and a look-up by a call all see the value poked last, while the holder is in use.
TEST_F(LetteredProperties, PokedPropertiesApplyAtOnce) {
    DUVCLettered* holder = propertiesHolder("sizes { (8); (11); (12); }");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(world.attach(holder));
    world.consume("sizes");
    const char* nearGoal = "#sizes(:s ? [aeq(10, 3)])";
    const char* every = "sizes(8)|sizes(11)|sizes(12)";
    struct Case {
        const char* property;
        const char* value;
        const char* goal;
        const char* expected;  // the replies' statements; "" = no reply
        bool byCall;           // answered by a call (otherwise left to a message)
    };
    const Case cases[] = {
        {"nearest.only", "yes", nearGoal, "sizes(11)", false},
        {"nearest.only", "no", nearGoal, every, true},
        {"nearest.only", "1", nearGoal, "sizes(11)", false},
        {"nearest.only", "maybe", nearGoal, every, true},  // not a boolean: off
        {"no.match", "fail", "#sizes(20)", "sizes(20) := 0.00", false},
        {"no.match", "other", "#sizes(20)", "", true},
        {"no.match", "FAIL", "#sizes(20)", "sizes(20) := 0.00", false},
    };
    BUXTRef<BUXCGuid> asker = BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " = " + c.value);
        ASSERT_TRUE(world.substrate()->poke_target_value(str(c.property), holder->guid(), term(c.value)));
        world.settle({holder});
        EXPECT_EQ(shape(world.answers(holder, c.goal)), c.expected);
        // The same query as the one entry of a set.
        std::vector<DUVTQueriesEntry> entries(1);
        entries[0].mPredicate = BUXTRef<DUVCPredicate>::retain(goal(c.goal));
        entries[0].mGuid = asker.get();
        entries[0].mIndex = 0;
        entries[0].mTTL = 15.0f;
        const DUVTQueriesEntry entry = entries[0];
        DUVCQueries* set = DUVCQueries::queriesWithLabel_entries_stamp(str("sizes"), std::move(entries), BUXFNowInS());
        ASSERT_TRUE(set);
        world.probe()->forget();
        uint64_t joins = 0;
        ASSERT_TRUE(world.substrate()->inquireAll_source_joins(set, world.probe()->guid(), &joins));
        world.settleWalks(holder);
        EXPECT_EQ(shape(world.probe()->repliesFor(DUVCContext::contextWithGuid_andCode(asker.get(), BUXTCode::make(0, 0, 0)))),
                  c.expected);
        // By a call from the holder's worker.
        world.onWorker(holder, [&] {
            DUVTHereAnswers into;
            EXPECT_EQ(holder->answerHere_entries(str("sizes"), &entry, 1, BUXFNowInS(), &into), c.byCall ? 1u : 0u);
        });
        world.probe()->forget();
    }
}

// A "no.match" naming a constant follows the constant's value at each query.
TEST_F(LetteredProperties, NoMatchNamingAConstantFollowsIt) {
    DUVCLettered* holder = propertiesHolder("sizes {no.match = $mode} { (8); }");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(world.attach(holder));
    world.consume("sizes");
    BUXCObjectMap* constants = world.substrate()->constants();
    for (const char* mode : {"fail", "other", "fail"}) {
        SCOPED_TRACE(mode);
        {
            BUXTObjectLockGuard guard(constants);
            ASSERT_EQ(constants->store_forKey(term(mode), str("mode")), kBUXStatusOK);
        }
        EXPECT_EQ(shape(world.answers(holder, "#sizes(20)")), std::string(mode) == "fail" ? "sizes(20) := 0.00" : "");
        world.probe()->forget();
    }
}

TEST_F(LetteredProperties, PruningDirectly) {
    // The pruning function itself: candidates that do not unify with the goal are dropped.
    DUVCLettered* holder = propertiesHolder("sizes { (8); (11); (12); }");
    DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal("#sizes(:s ? [aeq(10, 1)])"),
                                                                    DUVCContext::context(), 1.0f);
    BUXCObjectDeque* candidates = BUXCObjectDeque::dequeWithCapacity(4);
    candidates->append(statement("sizes(8)"));
    candidates->append(statement("sizes(12)"));
    EXPECT_EQ(DUVFLetteredPruneStatements(holder->internals(), query, candidates), 0u);

    candidates->append(statement("sizes(8)"));
    candidates->append(statement("sizes(10.5)"));
    candidates->append(statement("sizes(9.8)"));
    EXPECT_EQ(DUVFLetteredPruneStatements(holder->internals(), query, candidates), 1u);
    EXPECT_EQ(show(candidates->fetchAtIndex(0)), "sizes(9.800000) := 1.00");
}

TEST_F(LetteredProperties, AeqTargetsOfTheGoalsVariables) {
    struct Case {
        const char* goal;
        const char* targets;
    };
    const Case cases[] = {
        {"#p(:a ? [aeq(10, 3)], :b)", "a=10"},
        {"#p(:a ? [gt(1), aeq(2.5, 1), aeq(7, 1)], :b ? [aeq(x, 1)])", "a=2.500000"},
        {"#p(:a ? [Aeq(1, 1)])", ""},
        {"#p(:a, :b)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goal);
        DUVCPredicate* predicate = goal(c.goal);
        BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(4);
        ASSERT_TRUE(DUVFCollectVariablesInList(map, predicate->terms()));
        EXPECT_EQ(DUVFLetteredRemoveAllNonAEQConstrainedVariables(map), *c.targets != 0);
        std::string seen;
        for (uint64_t i = 0; i < map->count(); ++i) {
            BUXBObject* key = nullptr;
            BUXBObject* value = map->fetchAtIndex_key(i, &key);
            seen += (i ? ", " : "") + show(key) + "=" + show(value);
        }
        EXPECT_EQ(seen, c.targets);
    }
}
