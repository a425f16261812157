// The lettered fact holder on a real substrate: replies, indexes, properties and knowledge hooks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/console.h"
#include "bux/list.h"
#include "bux/pointer.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/answers.h"
#include "reasoning/elementals/lettered.h"
#include "reasoning/terms/builders.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"

using namespace holders;

namespace {

// A block `k` of the facts `fact(1)` to `fact(n)`.
std::string blockOfK(int n, const std::function<std::string(int)>& fact) {
    std::string text = "k {\n";
    for (int i = 1; i <= n; ++i) text += "  " + fact(i) + ";\n";
    return text + "}\n";
}

// The i-th fact of one key: (a, i).
std::string oneKeyFact(int i) { return "(a, " + std::to_string(i) + ")"; }

DUVCLettered* lettered(const char* text, const char* source = nullptr) {
    DUVCManifesto* made = manifesto(text, source);
    return made ? DUVCLettered::letteredWithManifesto(made) : nullptr;
}

// A lettered holder that counts the fates of its queries (read on its worker or after settling).
class CountingLettered : public DUVCLettered {
    BUX_CLASS(CountingLettered, DUVCLettered)

public:
    void onScrappedQuery(DUVCQuery*) override { ++mScrapped; }
    void onAnsweredQuery(DUVCQuery*) override { ++mAnswered; }
    void onUnsolvedQuery(DUVCQuery*) override { ++mUnsolved; }
    int mScrapped = 0;
    int mAnswered = 0;
    int mUnsolved = 0;
};

CountingLettered* counting(const char* text) {
    CountingLettered* made = CountingLettered::alloc();
    made = made ? made->initWithManifesto(manifesto(text)) ? made : nullptr : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

std::string numbered(const char* label, int from, int to, bool final = true) {
    std::string text = std::string(label) + " {\n";
    for (int i = from; i <= to; ++i) {
        text += final ? "  (" + std::to_string(i) + ");\n" : "  (:x" + std::to_string(i) + ");\n";
    }
    return text + "}\n";
}

}  // namespace

BUX_IMPLEMENT_CLASS(CountingLettered, &BUXPEncodable);

class Lettered : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    World world;
};

TEST_F(Lettered, FinalAnswersTravelInBlocksOfEightInKnowledgeOrder) {
    DUVCLettered* holder = lettered(numbered("n", 1, 20).c_str());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(world.attach(holder));
    world.consume("n");
    std::vector<DUVCReply*> replies = world.answers(holder, "#n(:x)");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(show(replies[0]), "n(1)|n(2)|n(3)|n(4)|n(5)|n(6)|n(7)|n(8)");
    EXPECT_EQ(show(replies[1]), "n(9)|n(10)|n(11)|n(12)|n(13)|n(14)|n(15)|n(16)");
    EXPECT_EQ(show(replies[2]), "n(17)|n(18)|n(19)|n(20)");
    for (DUVCReply* reply : replies) {
        EXPECT_EQ(show(reply->label()), "n");
        EXPECT_GT(reply->ttl(), 14.0f);
        EXPECT_LE(reply->ttl(), 15.0f);
    }
}

// A walk's first reply tells its asker how many candidates the walk began with (as many answers
// may come at most); no later reply, and no reply of a query answered without a walk, tells any.
TEST_F(Lettered, AWalksFirstReplyTellsHowManyCandidatesItBeganWith) {
    struct Case {
        const char* name;
        std::string text;
        const char* goal;
        uint64_t candidates;  // told by the first reply
    };
    const Case cases[] = {
        {"600 final", blockOfK(600, oneKeyFact), "#k(a, :n)", 600},
        {"every third non-final",
         blockOfK(600, [](int i) { return i % 3 ? "(a, " + std::to_string(i) + ")" : "(:v, " + std::to_string(i) + ")"; }),
         "#k(a, :n)", 600},
        // The key's bucket and the loose statements beside it.
        {"indexed, with loose statements",
         "k {index = 0} " + blockOfK(600, [](int i) {
             return i % 50 ? "(a" + std::to_string(i % 2) + ", " + std::to_string(i) + ")"
                           : "(:v, " + std::to_string(i) + ")";
         }).substr(2),
         "#k(a1, :n)", 300 + 12},
        {"nine candidates", blockOfK(9, oneKeyFact), "#k(a, :n)", 9},
        {"eight candidates: no walk", blockOfK(8, oneKeyFact), "#k(a, :n)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DUVCLettered* holder = lettered(c.text.c_str());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("k");
        std::vector<DUVCReply*> replies = world.answers(holder, c.goal);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0]->candidates(), c.candidates);
        for (size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i]->candidates(), 0u) << i;
        ASSERT_TRUE(world.detach(holder));
        world.probe()->forget();
    }
}

TEST_F(Lettered, RepliesCarryTheHeldStatementsThemselves) {
    DUVCLettered* holder = lettered("likes { (ann, tea) := 0.7; (bob, ale); }");
    ASSERT_TRUE(world.attach(holder));
    world.consume("likes");
    std::vector<DUVCReply*> replies = world.answers(holder, "#likes(ann, :what)");
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]->statements()->count(), 1u);
    auto* answer = static_cast<DUVCStatement*>(replies[0]->statements()->fetchAtIndex(0));
    EXPECT_FLOAT_EQ(answer->value(), 0.7f);
    DUVCKnowledge* held = holder->knowledgeBase()->fetchAtIndex(0);
    EXPECT_EQ(answer, held->statements()->fetchAtIndex(0));
}

TEST_F(Lettered, ABlockWithoutFinalStatementsStillSendsItsEmptyReply) {
    // Eight statements with variables, then a final one: the first block goes out empty, the
    // second carries the final statement, and then each non-final one is answered alone.
    std::string text = "m {\n";
    for (int i = 1; i <= 8; ++i) text += "  (:v" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
    text += "  (a, 9);\n}\n";
    DUVCLettered* holder = lettered(text.c_str());
    ASSERT_TRUE(world.attach(holder));
    world.consume("m");
    std::vector<DUVCReply*> replies = world.answers(holder, "#m(:x, :y)");
    ASSERT_EQ(replies.size(), 10u);
    EXPECT_EQ(show(replies[0]), "");
    EXPECT_EQ(show(replies[1]), "m(a, 9)");
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(show(replies[i + 1]), "m(:v" + std::to_string(i) + ", " + std::to_string(i) + ")");
}

// Every statement that matches answers, whether it holds variables or not: the final matches in
// blocks, then each match with variables alone, substituted; a final match never hides one. So
// whether the query is answered at once or by a walk, from an index or not, and after a statement
// with variables was asserted into a block of final ones.
TEST_F(Lettered, AFinalMatchNeverHidesOneWithVariables) {
    // Statements of another length: candidates that never match.
    auto others = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += " (o" + std::to_string(i) + ");";
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* asserted;  // nothing: none
        const char* goal;
        const char* expected;
    };
    const Case cases[] = {
        {"few candidates", "k { (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#k(:n, b)",
         "k(1, b) := 0.40/k(:x, b) := 0.50"},
        {"few candidates, a bound key", "k { (:x, b) := 0.5; (1, b) := 0.4; (2, c); }", nullptr, "#k(1, :m)",
         "k(1, b) := 0.40/k(1, b) := 0.50"},
        {"a walk", "k {" + others(20) + " (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#k(:n, b)",
         "k(1, b) := 0.40/k(:x, b) := 0.50"},
        {"indexed", "k {index = [0, 1]} { (:x, b) := 0.5; (1, b) := 0.4; (2, c); }", nullptr, "#k(1, b)",
         "k(1, b) := 0.40/k(1, b) := 0.50"},
        {"indexed on demand", "k {" + others(20) + " (:x, b) := 0.5; (1, b) := 0.4; }", nullptr, "#k(1, :m)",
         "k(1, b) := 0.40/k(1, b) := 0.50"},
        {"asserted into final ones", "k { (1, b) := 0.4; (2, c); }", "k(:z, b) := 0.5", "#k(:n, b)",
         "k(1, b) := 0.40/k(:z, b) := 0.50"},
    };
    world.consume("k");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DUVCLettered* holder = lettered(c.text.c_str());
        ASSERT_TRUE(holder);
        if (c.asserted) {
            EXPECT_TRUE(holder->onAssertedStatement(statement(c.asserted)));
        }
        ASSERT_TRUE(world.attach(holder));
        EXPECT_EQ(shape(world.answers(holder, c.goal)), c.expected);
        ASSERT_TRUE(world.detach(holder));
    }
}

TEST_F(Lettered, OnlyNonFinalMatchesAreAnsweredOneByOneWithTheGoalsBindings) {
    DUVCLettered* holder = lettered("likes { (:x, pizza); (:x, :x); (ann, tea) := 0.4; }");
    ASSERT_TRUE(world.attach(holder));
    world.consume("likes");
    std::vector<DUVCReply*> replies = world.answers(holder, "#likes(bob, :what)");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(show(replies[0]), "likes(bob, pizza)");
    EXPECT_EQ(show(replies[1]), "likes(bob, bob)");
}

TEST_F(Lettered, NoMatchProperty) {
    struct Case {
        const char* properties;
        const char* expected;  // "" = no reply at all
    };
    const Case cases[] = {
        {"{no.match = FAIL}", "colour(sky, :c) := 0.00"},
        {"{no.match = fail}", "colour(sky, :c) := 0.00"},
        {"{no.match = \"fail\"}", ""},
        {"{no.match = other}", ""},
        {"{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        std::string text = std::string("colour ") + c.properties + " { (grass, green); }";
        CountingLettered* holder = counting(text.c_str());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("colour");
        std::vector<DUVCReply*> replies = world.answers(holder, "#colour(sky, :c)");
        if (*c.expected) {
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_EQ(replies[0]->statements()->count(), 1u);
            auto* answer = static_cast<DUVCStatement*>(replies[0]->statements()->fetchAtIndex(0));
            EXPECT_EQ(show(answer->label()), "colour");
            EXPECT_EQ(show(answer->terms()), "[sky, :c]");
            EXPECT_EQ(answer->value(), 0.0f);
        } else {
            EXPECT_TRUE(replies.empty());
        }
        // A symbol (fail or not) counts the query as answered; anything else as unsolved.
        bool symbol = std::string(c.properties).find('"') == std::string::npos && std::string(c.properties) != "{}";
        world.onWorker(holder, [&] {
            EXPECT_EQ(holder->mAnswered, symbol ? 1 : 0);
            EXPECT_EQ(holder->mUnsolved, symbol ? 0 : 1);
        });
        ASSERT_TRUE(world.detach(holder));
    }
}

TEST_F(Lettered, StatementLimit) {
    struct Case {
        const char* properties;
        int held;
        const char* asserted;
        bool taken;
    };
    const Case cases[] = {
        {"{s.limit = 0}", 0, "c(1)", false},
        {"{s.limit = 3}", 3, "c(9)", false},
        // A reassertion that would only change a held statement's value is refused too.
        {"{s.limit = 3}", 3, "c(1) := 0.5", false},
        {"{s.limit = 3}", 2, "c(9)", true},
        {"{}", 3, "c(9)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.properties) + " " + c.asserted);
        std::string text = std::string("c ") + c.properties;
        text += c.held ? " {" : "";
        for (int i = 1; i <= c.held; ++i) text += " (" + std::to_string(i) + ");";
        text += c.held ? " }" : "";
        DUVCManifesto* made = manifesto(text.c_str());
        ASSERT_TRUE(made);
        if (!made->knowledge()) continue;
        DUVCLettered* holder = DUVCLettered::letteredWithManifesto(made);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->onAssertedStatement(statement(c.asserted)), c.taken);
        EXPECT_EQ(holder->knowledgeBase()->countStatements(), (uint64_t)c.held + (c.taken ? 1 : 0));
    }
}

TEST_F(Lettered, StatementLimitZeroWithoutKnowledge) {
    DUVCLettered* holder = DUVCLettered::alloc();
    holder = static_cast<DUVCLettered*>(holder->initWithGuid_label_alias_andProperties(
        BUXCGuid::staticGuid(), str("c"), nullptr, static_cast<DUVCFrame*>(term("{s.limit = 0}"))));
    ASSERT_TRUE(holder);
    EXPECT_FALSE(holder->onAssertedStatement(statement("c(1)")));
    EXPECT_EQ(holder->knowledgeBase()->countStatements(), 0u);
    holder->release();
}

TEST_F(Lettered, AssertUpdatesAndRepealRemoves) {
    DUVCLettered* holder = lettered("t { (a) := 0.2; (b); }");
    ASSERT_TRUE(holder->onAssertedStatement(statement("t(a) := 0.9")));
    ASSERT_TRUE(holder->onAssertedStatement(statement("t(c)")));
    EXPECT_EQ(holder->knowledgeBase()->countStatements(), 3u);
    EXPECT_TRUE(holder->onRepealedStatement(statement("t(b)")));
    EXPECT_FALSE(holder->onRepealedStatement(statement("t(b)")));
    ASSERT_TRUE(world.attach(holder));
    world.consume("t");
    EXPECT_EQ(shape(world.answers(holder, "#t(:x)")), "t(a) := 0.90|t(c)");
}

TEST_F(Lettered, IndexesNeverChangeTheAnswers) {
    // Among the facts: a variable at the indexed position, a real, a list and a functor.
    const char* text =
        "k { (a, 1); (b, 2); (:any, 3); (a, 4); (1.5, 5); ([a], 6); (f(a), 7); (c, :v); (\"a\", 8); }";
    const char* goals[] = {"#k(a, :n)", "#k(b, :n)", "#k(:x, 3)", "#k(1.5, :n)", "#k([a], :n)",
                           "#k(f(a), :n)", "#k(z, :n)", "#k(:x, :n)", "#k(c, 9)"};
    world.consume("k");
    // One holder at a time: both provide k.
    std::vector<std::string> plainAnswers;
    DUVCLettered* plain = lettered(text);
    ASSERT_TRUE(world.attach(plain));
    for (const char* g : goals) plainAnswers.push_back(shape(world.answers(plain, g)));
    ASSERT_TRUE(world.detach(plain));
    DUVCLettered* indexed = lettered((std::string("k {index = [0, 1]} ") + strchr(text, '{')).c_str());
    ASSERT_TRUE(world.attach(indexed));
    world.onWorker(indexed, [&] { EXPECT_EQ(indexed->knowledgeBase()->countIndexes(), 2u); });
    for (size_t i = 0; i < std::size(goals); ++i) {
        SCOPED_TRACE(goals[i]);
        EXPECT_EQ(shape(world.answers(indexed, goals[i])), plainAnswers[i]);
    }
    EXPECT_EQ(plainAnswers[2], "k(:any, 3)/k(c, 3)");
}

TEST_F(Lettered, PokingIndexStatesTheWholeSet) {
    DUVCLettered* holder = lettered("k {index = [1, 2]} { (a, b, c); }");
    ASSERT_TRUE(world.attach(holder));
    auto indexes = [&] {
        std::string seen;
        world.onWorker(holder, [&] {
            DUVCKnowledgeBase* base = holder->knowledgeBase();
            std::vector<uint32_t> positions(base->countIndexes() + 1);
            uint64_t n = base->queryIndexes(positions.data());
            std::sort(positions.begin(), positions.begin() + n);
            for (uint64_t i = 0; i < n; ++i) seen += (i ? "," : "") + std::to_string(positions[i]);
        });
        return seen;
    };
    EXPECT_EQ(indexes(), "1,2");
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"[0, 2]", "0,2"}, {"1", "1"}, {"[3, x, 4]", "3,4"}, {"[]", ""}, {"[5]", "5"}, {"x", "5"}, {"[x]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_TRUE(world.substrate()->poke_target_value(str("index"), holder->guid(), term(c.value)));
        EXPECT_EQ(indexes(), c.expected);
        DUVBTerm* stored = nullptr;
        EXPECT_TRUE(world.substrate()->peek_target_value(str("index"), holder->guid(), &stored));
        EXPECT_EQ(show(stored), show(term(c.value)));
    }
    world.consume("k");
    EXPECT_EQ(shape(world.answers(holder, "#k(a, :y, c)")), "k(a, b, c)");
}

TEST_F(Lettered, IndexPropertyMessages) {
    struct Case {
        const char* properties;
        const char* printed;
        uint64_t indexes;
    };
    const Case cases[] = {
        {"{index = 1}", "", 1},
        {"{index = [0, 1]}", "", 2},
        {"{index = [0, x, \"y\"]}",
         "k - when indexes are specified as a list, they must be numbers\n"
         "k - when indexes are specified as a list, they must be numbers\n",
         1},
        {"{index = x}", "k - when an index is specified, it must be a number or a list of numbers\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        DUVCLettered* holder = lettered((std::string("k ") + c.properties + " { (a, b); }").c_str());
        ASSERT_TRUE(holder);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(world.attach(holder));
        BUXFConsoleFlush();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, c.printed);
        world.onWorker(holder, [&] { EXPECT_EQ(holder->knowledgeBase()->countIndexes(), c.indexes); });
        ASSERT_TRUE(world.detach(holder));
    }
    // A poked value that is neither a number nor a list changes nothing and says so.
    DUVCLettered* holder = lettered("k {index = 1} { (a, b); }");
    ASSERT_TRUE(world.attach(holder));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(world.substrate()->poke_target_value(str("index"), holder->guid(), term("\"0\"")));
    BUXFConsoleFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "k - when an index is specified, it must be a number or a list of numbers\n");
    world.onWorker(holder, [&] { EXPECT_TRUE(holder->knowledgeBase()->isIndexedWith(1)); });
}

TEST_F(Lettered, UnloadingItsOnlySourceDetachesIt) {
    DUVCLettered* holder = lettered("u { (1); }", "one.kb");
    ASSERT_TRUE(holder);
    // A second knowledge from another source keeps it alive through the first unload.
    DUVCManifesto* other = manifesto("u { (2); }", "two.kb");
    ASSERT_TRUE(holder->append(other->knowledge()));
    ASSERT_TRUE(world.attach(holder));
    bool answer = false;
    world.onWorker(holder, [&] { answer = holder->onUnloadingKnowledge(str("one.kb")); });
    EXPECT_TRUE(answer);
    world.onWorker(holder, [&] { answer = holder->onUnloadingKnowledge(str("nowhere.kb")); });
    EXPECT_TRUE(answer);
    EXPECT_TRUE(world.substrate()->listWithLabel(str("u"))->count() == 1);
    world.onWorker(holder, [&] { answer = holder->onUnloadingKnowledge(str("two.kb")); });
    EXPECT_TRUE(answer);
    // The detach was asked asynchronously: wait for it.
    for (int i = 0; i < 200 && world.substrate()->listWithLabel(str("u"))->count() != 0; ++i) BUXFSnoozeMS(10);
    EXPECT_EQ(world.substrate()->listWithLabel(str("u"))->count(), 0u);
    // With no knowledge left the hook answers NO.
    EXPECT_FALSE(holder->onUnloadingKnowledge(str("two.kb")));
}

TEST_F(Lettered, PendingQueriesAreIgnoredUntilScrappedOrExpired) {
    World quick({.ttl = 0.2f, .grace = 0.1f, .pulse = 50});
    ASSERT_TRUE(quick.ok());
    CountingLettered* holder = counting("p { (1); }");
    ASSERT_TRUE(quick.attach(holder));
    quick.consume("p");
    DUVCContext* waiting = DUVCContext::context();
    DUVCContext* expiring = DUVCContext::context();
    quick.onWorker(holder, [&] {
        for (DUVCContext* context : {waiting, expiring}) {
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal("#p(:x)"), context, 0.2f);
            holder->pendingQueries()->store_forKey(DUVCLetteredQuery::letteredQueryWithQuery(query), context);
        }
    });
    quick.askWithContext(goal("#p(:x)"), waiting);
    quick.settle({holder});
    EXPECT_TRUE(quick.probe()->repliesFor(waiting).empty());

    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(1);
    awaiting->append(waiting);
    ASSERT_TRUE(quick.substrate()->neglect_source(DUVCScrap::scrapWithLabel_awaiting(str("p"), awaiting),
                                                  quick.probe()->guid()));
    quick.askWithContext(goal("#p(:x)"), waiting);
    quick.settle({holder});
    EXPECT_EQ(shape(quick.probe()->repliesFor(waiting)), "p(1)");

    // The other record expires with the pulse (ttl 0.2 s plus grace 0.1 s).
    int scrapped = 0;
    for (int i = 0; i < 100 && scrapped < 2; ++i) {
        BUXFSnoozeMS(20);
        quick.onWorker(holder, [&] { scrapped = holder->mScrapped; });
    }
    EXPECT_EQ(scrapped, 2);
    quick.onWorker(holder, [&] { EXPECT_EQ(holder->pendingQueries()->count(), 0u); });
    quick.askWithContext(goal("#p(:x)"), expiring);
    quick.settle({holder});
    EXPECT_EQ(shape(quick.probe()->repliesFor(expiring)), "p(1)");
}

TEST_F(Lettered, EveryQueryIsAnsweredEvenWithARepeatedContext) {
    // A solver asks one goal of one context again for each binding of the goals before it.
    DUVCLettered* holder = lettered("r { (1); (2); }");
    ASSERT_TRUE(world.attach(holder));
    world.consume("r");
    DUVCContext* context = DUVCContext::context();
    world.askWithContext(goal("#r(1)"), context);
    world.askWithContext(goal("#r(2)"), context);
    world.settle({holder});
    EXPECT_EQ(shape(world.probe()->repliesFor(context)), "r(1)/r(2)");
}

TEST_F(Lettered, CoderFormsRoundTrip) {
    DUVCLettered* holder = lettered("c {index = 0, alias = cee} { (a, 1); (b, 2) := 0.5; }", "c.kb");
    ASSERT_TRUE(holder);
    BUXBObject* decoded = roundTrip(holder);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->isOfClass(DUVCLettered::staticClass()));
    auto* copy = static_cast<DUVCLettered*>(decoded);
    EXPECT_EQ(copy->guid()->compareTo(holder->guid()), 0);
    EXPECT_EQ(show(copy->alias()), "cee");
    EXPECT_EQ(copy->knowledgeBase()->countStatements(), 2u);
    EXPECT_EQ(copy->pendingQueries()->count(), 0u);
    ASSERT_TRUE(world.attach(copy));
    world.consume("c");
    EXPECT_EQ(shape(world.answers(copy, "#c(b, :n)")), "c(b, 2) := 0.50");
}

TEST_F(Lettered, SavingWritesOneManifestoOfEverything) {
    DUVCLettered* holder = lettered("s {alias = ess} { (1); }", "a.kb");
    holder->append(manifesto("s { (2); }", "b.kb")->knowledge());
    BUXCString* folder = BUXCString::stringWithFormat("/tmp/quor-holders-%d", (int)getpid());
    BUXCString* path = BUXCString::stringWithFormat("%s.kb", folder->chars());
    DUVCWriter* writer = DUVCWriter::writer();
    ASSERT_TRUE(writer->beginIntoPath(path));
    EXPECT_TRUE(holder->onSavingKnowledge(writer));
    ASSERT_TRUE(writer->cease());
    DUVCReader* reader = DUVCReader::reader();
    BUXCString* error = nullptr;
    BUXCObjectList* read = reader->readFromPath_error(path, &error);
    unlink(path->chars());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->count(), 1u);
    auto* saved = static_cast<DUVCManifesto*>(read->head());
    EXPECT_EQ(show(saved->label()), "s");
    EXPECT_EQ(show(saved->properties()), "{alias = ess}");
    EXPECT_EQ(saved->knowledge()->statements()->count(), 2u);

    // Nothing held: nothing written, and that is no failure.
    DUVCLettered* empty = DUVCLettered::alloc();
    empty = static_cast<DUVCLettered*>(
        empty->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), str("e"), nullptr, nullptr));
    EXPECT_TRUE(empty->onSavingKnowledge(writer));
    empty->release();
}

TEST_F(Lettered, Statistics) {
    DUVCLettered* holder = lettered("s { (1); (2); }");
    holder->append(manifesto("s { (3); }")->knowledge());
    DUVTKnowledgeStats stats{9, 9, 9};
    holder->onQueryingStatistics(&stats);
    EXPECT_EQ(stats.mKnowledges, 2u);
    EXPECT_EQ(stats.mStatements, 3u);
    EXPECT_EQ(stats.mPrototypes, 0u);
}

TEST_F(Lettered, TheSubstrateMakesOneForStatementsWithoutAHome) {
    world.consume("fresh");
    ASSERT_TRUE(world.substrate()->assert_(statement("fresh(1)")));
    BUXCObjectDeque* found = nullptr;
    for (int i = 0; i < 200; ++i) {
        found = world.substrate()->listWithLabel(str("fresh"));
        if (found && found->count() == 1) break;
        BUXFSnoozeMS(10);
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(found->count(), 1u);
    auto* row = static_cast<BUXCObjectTuple*>(found->fetchAtIndex(0));
    EXPECT_EQ(show(row->fetchAtIndex(1)), "DUVCLettered");
    DUVCContext* context = world.ask("#fresh(:x)");
    for (int i = 0; i < 200 && world.probe()->repliesFor(context).empty(); ++i) BUXFSnoozeMS(10);
    EXPECT_EQ(shape(world.probe()->repliesFor(context)), "fresh(1)");
}

namespace {

// The number of queries whose answering continues in a later turn.
uint64_t countWalks(DUVBLettered* holder) {
    DUVTLetteredPrivate* record = holder->internals();
    return record->mWalks.count();
}

void settleWalks(World& world, DUVBLettered* holder) { world.settleWalks(holder); }

// The statements of the replies, in order, without reply boundaries.
std::vector<std::string> statementsOf(const std::vector<DUVCReply*>& replies) {
    std::vector<std::string> all;
    for (DUVCReply* reply : replies) {
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; statements && i < statements->count(); ++i) all.push_back(show(statements->fetchAtIndex(i)));
    }
    return all;
}

std::vector<std::string> firstOfN(int n) {
    std::vector<std::string> all;
    for (int i = 1; i <= n; ++i) all.push_back("n(" + std::to_string(i) + ") := 1.00");
    return all;
}

}  // namespace

TEST_F(Lettered, AQueryWithManyMatchesDoesNotHoldBackTheNextQuery) {
    DUVCLettered* holder = lettered(numbered("n", 1, 2000).c_str());
    ASSERT_TRUE(world.attach(holder));
    world.consume("n");
    DUVCContext* many = DUVCContext::context();
    DUVCContext* one = DUVCContext::context();
    // Both queries are queued while the holder's worker is busy, one behind the other.
    world.onWorker(holder, [&] {
        world.askWithContext(goal("#n(:x)"), many);
        world.askWithContext(goal("#n(7)"), one);
    });
    settleWalks(world, holder);
    std::vector<DUVCReply*> all = world.probe()->replies();
    size_t answered = all.size(), lastOfMany = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]->context()->compareTo(one) == 0) answered = std::min(answered, i);
        if (all[i]->context()->compareTo(many) == 0) lastOfMany = i;
    }
    ASSERT_LT(answered, all.size());
    EXPECT_LT(answered, lastOfMany);
    // The many answers are all there, in order, eight a reply.
    std::vector<DUVCReply*> replies = world.probe()->repliesFor(many);
    EXPECT_EQ(replies.size(), 250u);
    for (DUVCReply* reply : replies) EXPECT_EQ(reply->statements()->count(), 8u);
    EXPECT_EQ(statementsOf(replies), firstOfN(2000));
    EXPECT_EQ(shape(world.probe()->repliesFor(one)), "n(7)");
}

// Answering in turns sends the replies that answering everything at once sends, empty ones and
// non-final answers included.
TEST_F(Lettered, RepliesInTurnsAreThoseOfOneWalk) {
    struct Case {
        const char* name;
        std::string text;
        const char* goal;
    };
    const Case cases[] = {
        {"600 final", blockOfK(600, oneKeyFact), "#k(a, :n)"},
        {"a turn exactly", blockOfK(256, oneKeyFact), "#k(:x, :n)"},
        // The walk ends where its second turn does: its first turn is one reply, the next two.
        {"the first two turns exactly", blockOfK(24, oneKeyFact), "#k(:x, :n)"},
        {"300 non-final, then a final",
         blockOfK(301, [](int i) { return i <= 300 ? "(:v, " + std::to_string(i) + ")" : std::string("(a, 0)"); }),
         "#k(:x, :n)"},
        {"non-final only", blockOfK(300, [](int i) { return "(:v" + std::to_string(i) + ", :w)"; }), "#k(b, 3)"},
        {"every third non-final",
         blockOfK(600, [](int i) { return i % 3 ? "(a, " + std::to_string(i) + ")" : "(:v, " + std::to_string(i) + ")"; }),
         "#k(a, :n)"},
        {"indexed, with loose statements",
         "k {index = 0} " + blockOfK(600, [](int i) {
             return i % 50 ? "(a, " + std::to_string(i) + ")" : "(:v, " + std::to_string(i) + ")";
         }).substr(2),
         "#k(a, :n)"},
        {"one match far into a scan",
         blockOfK(9000, [](int i) { return "(" + std::to_string(i) + ", " + std::to_string(i) + ".5)"; }),
         "#k(:x, 8999.5)"},
        // Few candidates: answered without a walk, as a walk would.
        {"few, non-final before and after a final",
         blockOfK(3, [](int i) { return i == 2 ? std::string("(a, 2)") : "(:v, " + std::to_string(i) + ")"; }),
         "#k(a, :n)"},
        {"few, non-final only", blockOfK(2, [](int i) { return "(:v" + std::to_string(i) + ", " + std::to_string(i) + ")"; }),
         "#k(b, :n)"},
        {"eight candidates, every other final",
         blockOfK(8, [](int i) { return i % 2 ? "(a, " + std::to_string(i) + ")" : "(:v, " + std::to_string(i) + ")"; }),
         "#k(a, :n)"},
        {"nine candidates", blockOfK(9, oneKeyFact), "#k(a, :n)"},
        {"indexed key, its bucket merged with a loose statement",
         "k {index = 0} " + blockOfK(40, [](int i) {
             return i == 20 ? std::string("(:v, 20)") : "(a" + std::to_string(i % 10) + ", " + std::to_string(i) + ")";
         }).substr(2),
         "#k(a3, :n)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DUVCLettered* holder = lettered(c.text.c_str());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("k");
        DUVCContext* walked = world.ask(c.goal);
        settleWalks(world, holder);
        DUVCContext* atOnce = DUVCContext::context();
        world.onWorker(holder, [&] {
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal(c.goal), atOnce, 15.0f);
            BUXCObjectDeque* candidates = BUXCObjectDeque::dequeWithCapacity(8);
            holder->knowledgeBase()->collectAllMatchingStatements_with(candidates, query->predicate());
            DUVFHolderAnswerCandidates(holder, query, candidates, candidates->count(), 15.0f);
        });
        world.settle({holder});
        std::string expected = shape(world.probe()->repliesFor(atOnce));
        EXPECT_NE(expected, "");
        EXPECT_EQ(shape(world.probe()->repliesFor(walked)), expected);
        ASSERT_TRUE(world.detach(holder));
        world.probe()->forget();
    }
}

// What becomes of a query still being answered when its context is scrapped, its time runs out
// or a statement is asserted before its next turn.
TEST_F(Lettered, AQueryBeingAnsweredMeetsAScrapOrAnAssert) {
    struct Case {
        const char* name;
        float ttl;
        std::function<void(CountingLettered*, DUVCContext*)> meanwhile;
        size_t answers;  // statements answered in all
        int scrapped;
        int answered;
    };
    const size_t turn = kDUVLetteredFirstTurnMatches;
    const Case cases[] = {
        {"nothing", 15.0f, [](CountingLettered*, DUVCContext*) {}, 1010, 0, 1},
        {"scrap", 15.0f,
         [](CountingLettered* holder, DUVCContext* context) {
             BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(1);
             awaiting->append(context);
             holder->onReceivedScrap_withSource(DUVCScrap::scrapWithLabel_awaiting(str("n"), awaiting), nullptr);
         },
         turn, 1, 0},
        {"time to live over", 0.0f, [](CountingLettered*, DUVCContext*) {}, turn, 1, 0},
        // Asserted after the question: not answered to it; the walk goes on.
        {"assert", 15.0f,
         [](CountingLettered* holder, DUVCContext*) { ASSERT_TRUE(holder->onAssertedStatement(statement("n(5000)"))); },
         1010, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingLettered* holder = CountingLettered::alloc();
        ASSERT_TRUE(holder->initWithManifesto(manifesto(numbered("n", 1, 1000).c_str(), "n.kb")));
        BUXFAutorelease(holder);
        ASSERT_TRUE(holder->append(manifesto(numbered("n", 1001, 1010).c_str(), "m.kb")->knowledge()));
        ASSERT_TRUE(world.attach(holder));
        world.consume("n");
        DUVCContext* context = DUVCContext::context();
        // Asked and changed in one item: nothing can come between.
        world.onWorker(holder, [&] {
            DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal("#n(:x)"), context, c.ttl);
            holder->onReceivedQuery_withSource(query, world.probe()->guid());
            EXPECT_EQ(countWalks(holder), 1u);
            c.meanwhile(holder, context);
        });
        settleWalks(world, holder);
        world.onWorker(holder, [&] {
            EXPECT_EQ(holder->mScrapped, c.scrapped);
            EXPECT_EQ(holder->mAnswered, c.answered);
            EXPECT_EQ(holder->mUnsolved, 0);
        });
        std::vector<std::string> expected = firstOfN((int)std::min<size_t>(c.answers, 1010));
        EXPECT_EQ(statementsOf(world.probe()->repliesFor(context)), expected);
        ASSERT_TRUE(world.detach(holder));
        world.probe()->forget();
    }
}

// A query being answered in turns answers what the holder holds over the whole walk, whatever
// changes meanwhile: a statement removed before the walk reaches it is left out, one already
// sent stays sent, and the walk is answered to its end, its last reply last.
TEST_F(Lettered, AnswersUnchangedUnderAChange) {
    using Change = std::function<void(CountingLettered*)>;
    auto repeal = [](const char* text) -> Change {
        return [text](CountingLettered* holder) { holder->onRepealedStatement(statement(text)); };
    };
    auto poke = [](const char* value) -> Change {
        return [value](CountingLettered* holder) { holder->onProperty_pokedWithValue(str("index"), term(value)); };
    };
    Change unload = [](CountingLettered* holder) { ASSERT_TRUE(holder->onUnloadingKnowledge(str("m.kb"))); };
    struct Case {
        const char* name;
        bool indexed;  // position 0 indexed from the start: the walk reads one bucket
        std::vector<Change> changes;
        std::vector<int> left;  // the facts not answered
    };
    auto range = [](int from, int to) {
        std::vector<int> numbers;
        for (int i = from; i <= to; ++i) numbers.push_back(i);
        return numbers;
    };
    const int turn = (int)kDUVLetteredFirstTurnMatches;
    const Case cases[] = {
        {"repeal ahead", false, {repeal("n(a, 900)")}, {900}},
        {"repeal ahead, indexed", true, {repeal("n(a, 900)")}, {900}},
        {"repeal behind", false, {repeal("n(a, 3)")}, {}},
        // Everything left is removed: the first turn's answers stay, and the walk ends answered.
        {"repeal of a pattern, indexed", true, {repeal("n(a, :x)")}, range(turn + 1, 1010)},
        {"index poked", false, {poke("0")}, {}},
        {"index moved", true, {poke("1")}, {}},
        {"unload of another source", false, {unload}, range(1001, 1010)},
        {"repeal ahead, then index poked", false, {repeal("n(a, 900)"), poke("[0, 1]")}, {900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string facts = "n {\n";
        for (int i = 1; i <= 1000; ++i) facts += "  (a, " + std::to_string(i) + ");\n  (b, " + std::to_string(i) + ");\n";
        facts += "}\n";
        if (c.indexed) facts.replace(0, 2, "n {index = 0} ");
        CountingLettered* holder = CountingLettered::alloc();
        ASSERT_TRUE(holder->initWithManifesto(manifesto(facts.c_str(), "n.kb")));
        BUXFAutorelease(holder);
        std::string more = "n {\n";
        for (int i = 1001; i <= 1010; ++i) more += "  (a, " + std::to_string(i) + ");\n";
        ASSERT_TRUE(holder->append(manifesto((more + "}\n").c_str(), "m.kb")->knowledge()));
        ASSERT_TRUE(world.attach(holder));
        world.consume("n");
        DUVCContext* context = DUVCContext::context();
        // Asked and changed in one item: the first turn is behind the walk, the rest ahead.
        world.onWorker(holder, [&] {
            holder->onReceivedQuery_withSource(DUVCQuery::queryWithPredicate_context_andTTL(goal("#n(a, :i)"), context, 15.0f),
                                               world.probe()->guid());
            EXPECT_EQ(countWalks(holder), 1u);
            for (const Change& change : c.changes) change(holder);
        });
        settleWalks(world, holder);
        world.onWorker(holder, [&] {
            EXPECT_EQ(holder->mAnswered, 1);
            EXPECT_EQ(holder->mScrapped + holder->mUnsolved, 0);
        });
        std::vector<std::string> expected;
        for (int i = 1; i <= 1010; ++i)
            if (std::find(c.left.begin(), c.left.end(), i) == c.left.end())
                expected.push_back("n(a, " + std::to_string(i) + ") := 1.00");
        EXPECT_EQ(statementsOf(world.probe()->repliesFor(context)), expected);
        ASSERT_TRUE(world.detach(holder));
        world.probe()->forget();
    }
}

TEST_F(Lettered, DetachingDropsAQueryBeingAnswered) {
    DUVCLettered* holder = lettered(numbered("n", 1, 3000).c_str());
    ASSERT_TRUE(world.attach(holder));
    world.consume("n");
    DUVCContext* context = DUVCContext::context();
    // Asked, and the detach asked for, in one item: the detach is queued ahead of most turns.
    world.onWorker(holder, [&] {
        holder->onReceivedQuery_withSource(
            DUVCQuery::queryWithPredicate_context_andTTL(goal("#n(:x)"), context, 15.0f), world.probe()->guid());
        EXPECT_TRUE(world.substrate()->detach_async(holder, true));
    });
    for (int i = 0; i < 500 && world.substrate()->listWithLabel(str("n"))->count() != 0; ++i) BUXFSnoozeMS(10);
    ASSERT_EQ(world.substrate()->listWithLabel(str("n"))->count(), 0u);
    world.settle({});
    EXPECT_EQ(countWalks(holder), 0u);
    // What was answered is a beginning of the answers, in order.
    std::vector<std::string> answered = statementsOf(world.probe()->repliesFor(context));
    EXPECT_LT(answered.size(), 3000u);
    EXPECT_EQ(answered, firstOfN((int)answered.size()));
    // Attached again, it answers everything; the turn left from before changes nothing.
    ASSERT_TRUE(world.attach(holder));
    DUVCContext* again = world.ask("#n(:x)");
    settleWalks(world, holder);
    EXPECT_EQ(statementsOf(world.probe()->repliesFor(again)), firstOfN(3000));
}

// Queries that come together in their lean form (no query or context object each, as a solver
// sends its sub-queries) are answered as each would be alone: the same statements under the
// same context, in the set's order, whether the holder answers one from its entry, makes it
// whole (no final match, more than a reply's worth, "no.match", a subclass) or takes one that
// came whole among them.
TEST_F(Lettered, QueriesThatComeTogetherAreAnsweredAsEachAlone) {
    const char* goals[] = {
        "#k(one, :n)",    // one final match
        "#k(three, :n)",  // three
        "#k(none, 9)",    // nothing
        "#k(loose, :n)",  // non-final only
        "#k(mixed, :n)",  // a final and a non-final
        "#k(many, :n)",   // twelve: a walk
        "#k(one, 1)",     // the first again, fully bound
    };
    std::string facts = "(one, 1); (three, 1); (three, 2); (three, 3); (:v, loose); (mixed, 1); (mixed, :w);";
    for (int i = 1; i <= 12; ++i) facts += " (many, " + std::to_string(i) + ");";
    struct Case {
        const char* name;
        std::string text;
        bool counting;
    };
    const Case cases[] = {
        {"plain, indexed", "k {index = 0} {" + facts + "}", false},
        {"plain, no index", "k {" + facts + "}", false},
        {"no.match", "k {no.match = FAIL} {" + facts + "}", false},
        {"no.match other than fail", "k {no.match = other} {" + facts + "}", false},
        {"a subclass", "k {" + facts + "}", true},
    };
    BUXTRef<BUXCGuid> asker = BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingLettered* counted = c.counting ? counting(c.text.c_str()) : nullptr;
        DUVBLettered* holder = counted ? static_cast<DUVBLettered*>(counted) : lettered(c.text.c_str());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(world.attach(holder));
        world.consume("k");
        const size_t n = sizeof(goals) / sizeof(goals[0]);
        // Each alone, under contexts of the asker's GUID and the goal's index (as a lean entry's).
        std::vector<DUVCContext*> alone;
        for (size_t i = 0; i < n; ++i) {
            alone.push_back(DUVCContext::contextWithGuid_andCode(BUXCGuid::staticGuid(), BUXTCode::make(uint32_t(i), 0, 0)));
            world.askWithContext(goal(goals[i]), alone.back());
        }
        settleWalks(world, holder);
        std::vector<std::string> expected;
        for (DUVCContext* context : alone) expected.push_back(shape(world.probe()->repliesFor(context)));
        int answeredAlone = counted ? counted->mAnswered : 0;
        int unsolvedAlone = counted ? counted->mUnsolved : 0;
        // Together: every entry lean but the fifth, which comes whole.
        std::vector<DUVTQueriesEntry> entries(n);
        for (size_t i = 0; i < n; ++i) {
            if (i == 4) {
                entries[i].mQuery = BUXTRef<DUVCQuery>::retain(DUVCQuery::queryWithPredicate_context_andTTL(
                    goal(goals[i]), DUVCContext::contextWithGuid_andCode(asker.get(), BUXTCode::make(4, 0, 0)), 15.0f));
                continue;
            }
            entries[i].mPredicate = BUXTRef<DUVCPredicate>::retain(goal(goals[i]));
            entries[i].mGuid = asker.get();
            entries[i].mIndex = uint32_t(i);
            entries[i].mTTL = 15.0f;
        }
        double stamp = BUXFNowInS();
        DUVCQueries* set = DUVCQueries::queriesWithLabel_entries_stamp(str("k"), std::move(entries), stamp);
        ASSERT_TRUE(set);
        uint64_t joins = 0;
        world.probe()->forget();
        ASSERT_TRUE(world.substrate()->inquireAll_source_joins(set, world.probe()->guid(), &joins));
        settleWalks(world, holder);
        std::vector<DUVCContext*> together;
        for (size_t i = 0; i < n; ++i)
            together.push_back(DUVCContext::contextWithGuid_andCode(asker.get(), BUXTCode::make(uint32_t(i), 0, 0)));
        // The order of the queries' first replies: theirs in the set (a walk's later turns may
        // come after the queries behind it).
        std::string order;
        for (DUVCReply* reply : world.probe()->replies()) {
            const char query = char('0' + reply->context()->uid());
            if (order.find(query) == std::string::npos) order += query;
            EXPECT_LE(reply->ttl(), 15.0f);
            EXPECT_GT(reply->ttl(), 0.0f);
            EXPECT_NEAR(reply->tsp(), stamp, 60.0);
        }
        EXPECT_EQ(order, c.name == std::string("no.match") ? "0123456" : "013456");
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(goals[i]);
            EXPECT_EQ(shape(world.probe()->repliesFor(together[i])), expected[i]);
        }
        if (counted) {
            EXPECT_EQ(counted->mAnswered, 2 * answeredAlone);
            EXPECT_EQ(counted->mUnsolved, 2 * unsolvedAlone);
        }
        ASSERT_TRUE(world.detach(holder));
        world.probe()->forget();
    }
}

namespace {

// Keeps an elemental's worker busy with one item until released (at most half a minute).
class HeldWorker {
public:
    HeldWorker(World& world, DUVBElemental* elemental) {
        auto* self = BUXCPointer::pointerWithValue(this);
        EXPECT_TRUE(world.substrate()->scheduler()->schedule_withCode_function_argument_async(
            elemental->guid(), kNullActiveCode, hold, self, true));
        std::unique_lock<std::mutex> lock(iMutex);
        EXPECT_TRUE(iChanged.wait_for(lock, std::chrono::seconds(30), [this] { return iHeld; }));
    }
    ~HeldWorker() { release(); }
    void release() {
        std::unique_lock<std::mutex> lock(iMutex);
        iGo = true;
        iChanged.notify_all();
        iChanged.wait_for(lock, std::chrono::seconds(30), [this] { return iDone; });
    }

private:
    static bool hold(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                     BUXCDictionary*, BUXBObject*) {
        auto* self = static_cast<HeldWorker*>(static_cast<BUXCPointer*>(argument)->value());
        std::unique_lock<std::mutex> lock(self->iMutex);
        self->iHeld = true;
        self->iChanged.notify_all();
        self->iChanged.wait_for(lock, std::chrono::seconds(30), [self] { return self->iGo; });
        self->iDone = true;
        self->iChanged.notify_all();
        return true;
    }

    std::mutex iMutex;
    std::condition_variable iChanged;
    bool iHeld = false, iGo = false, iDone = false;
};

// The matches a holder's walks have handed out so far.
uint64_t handedOut(World& world, DUVBLettered* holder) {
    uint64_t seen = 0;
    world.onWorker(holder, [&] {
        const DUVTLetteredWalks& walks = holder->internals()->mWalks;
        for (DUVCLetteredWalk* walk = walks.oldest(); walk; walk = DUVTLetteredWalks::newer(walk)) seen += walk->mSeen;
    });
    return seen;
}

}  // namespace

// A walk goes no further ahead of its asker than its echoes allow: while the asker's worker is
// busy the walk hands out its first few turns and waits, however often the holder's own worker
// comes round; once the asker goes on, every answer comes, in order.
TEST_F(Lettered, AWalkWaitsForItsAskerAndThenAnswersEverything) {
    DUVCLettered* holder = lettered(numbered("n", 1, 3000).c_str());
    ASSERT_TRUE(world.attach(holder));
    world.consume("n");
    TUJCActiveScheduler* scheduler = world.substrate()->scheduler();
    ASSERT_NE(scheduler->workerIndexOf(holder->guid()), scheduler->workerIndexOf(world.probe()->guid()));
    DUVCContext* context = nullptr;
    {
        HeldWorker held(world, world.probe());
        context = world.ask("#n(:x)");
        // Unpaced, a walk over 3000 matches ends within 20 of the holder's rounds; paced, it
        // stops after a few turns and hands out nothing more.
        uint64_t early = 0, late = 0;
        for (int i = 0; i < 20; ++i) early = handedOut(world, holder);
        for (int i = 0; i < 20; ++i) late = handedOut(world, holder);
        EXPECT_GE(early, kDUVLetteredFirstTurnMatches);
        EXPECT_LT(early, 3000u / 4);
        EXPECT_EQ(late, early);
    }
    settleWalks(world, holder);
    std::vector<DUVCReply*> replies = world.probe()->repliesFor(context);
    EXPECT_EQ(replies.size(), 375u);
    EXPECT_EQ(statementsOf(replies), firstOfN(3000));
}

// Many walks at once, of one asker, asked longest first: the short ones (the newest) end while
// the long ones wait for their echoes, two long ones are scrapped with their echoes still on the
// way back, and every other walk answers all its own matches, in order.
TEST_F(Lettered, ManyWalksEndOutOfOrderAndEachAnswersItsOwn) {
    const int walks = 12, step = 150;
    std::string facts = "k {index = 0} {\n";
    for (int i = 1; i <= walks; ++i)
        for (int j = 1; j <= i * step; ++j) facts += "  (" + std::to_string(i) + ", " + std::to_string(j) + ");\n";
    CountingLettered* holder = counting((facts + "}\n").c_str());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(world.attach(holder));
    world.consume("k");
    const std::set<int> scrapped = {5, 10};
    std::vector<DUVCContext*> contexts;
    for (int i = 1; i <= walks; ++i) contexts.push_back(DUVCContext::context());
    {
        HeldWorker held(world, world.probe());
        world.onWorker(holder, [&] {
            for (int i = walks; i >= 1; --i) {
                std::string asked = "#k(" + std::to_string(i) + ", :j)";
                holder->onReceivedQuery_withSource(
                    DUVCQuery::queryWithPredicate_context_andTTL(goal(asked.c_str()), contexts[i - 1], 15.0f),
                    world.probe()->guid());
            }
        });
        // The walks go on until their echoes run out: the shortest end, the others wait.
        for (int i = 0; i < 20; ++i) handedOut(world, holder);
        world.onWorker(holder, [&] {
            EXPECT_GT(countWalks(holder), scrapped.size());
            EXPECT_LT(countWalks(holder), (uint64_t)walks);
            BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(scrapped.size());
            for (int i : scrapped) awaiting->append(contexts[i - 1]);
            holder->onReceivedScrap_withSource(DUVCScrap::scrapWithLabel_awaiting(str("k"), awaiting), nullptr);
        });
    }
    settleWalks(world, holder);
    world.onWorker(holder, [&] {
        EXPECT_EQ(holder->mAnswered, walks - (int)scrapped.size());
        EXPECT_EQ(holder->mScrapped, (int)scrapped.size());
        EXPECT_EQ(holder->mUnsolved, 0);
    });
    for (int i = 1; i <= walks; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> expected;
        for (int j = 1; j <= i * step; ++j) expected.push_back("k(" + std::to_string(i) + ", " + std::to_string(j) + ") := 1.00");
        std::vector<std::string> answered = statementsOf(world.probe()->repliesFor(contexts[i - 1]));
        if (scrapped.count(i)) {
            EXPECT_LT(answered.size(), expected.size());
            expected.resize(std::min(answered.size(), expected.size()));
        }
        EXPECT_EQ(answered, expected);
    }
}

// An asker that goes away while the walk waits for its echo loses the echo; the walk goes on
// at the pulses and still answers everything to whoever listens.
TEST_F(Lettered, AWalkWhoseAskerLeftGoesOnAtThePulse) {
    DUVCLettered* holder = lettered(numbered("n", 1, 3000).c_str());
    ASSERT_TRUE(world.attach(holder));
    world.consume("n");
    Probe* asker = Probe::alloc();
    asker = asker ? static_cast<Probe*>(asker->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr,
                                                                                      nullptr, nullptr))
                  : nullptr;
    ASSERT_TRUE(asker);
    BUXFAutorelease(asker);
    ASSERT_TRUE(world.attach(asker));
    TUJCActiveScheduler* scheduler = world.substrate()->scheduler();
    ASSERT_NE(scheduler->workerIndexOf(holder->guid()), scheduler->workerIndexOf(asker->guid()));
    DUVCContext* context = DUVCContext::context();
    {
        HeldWorker held(world, asker);
        ASSERT_TRUE(world.substrate()->inquire_source(
            DUVCQuery::queryWithPredicate_context_andTTL(goal("#n(:x)"), context, 15.0f), asker->guid()));
        // The walk's turns go on until it waits for its echoes.
        for (int i = 0; i < 20; ++i) handedOut(world, holder);
        // The detach is served before the echoes waiting on the asker's worker.
        ASSERT_TRUE(world.substrate()->detach_async(asker, true));
    }
    auto walks = [&] {
        uint64_t left = 0;
        world.onWorker(holder, [&] { left = countWalks(holder); });
        return left;
    };
    double deadline = BUXFNowInS() + 20.0;
    while (walks() != 0 && BUXFNowInS() < deadline) world.settle({holder});
    EXPECT_EQ(walks(), 0u);
    world.settle({holder});
    EXPECT_EQ(statementsOf(world.probe()->repliesFor(context)), firstOfN(3000));
}
