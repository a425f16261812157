// The goal-solving steps of forward chaining, driven through a recording host: a statement
// starts every rule premise it matches, the start asks the rest of its rule, waits compact where
// its queries go together, and concludes as a record would.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include "solver_support.h"

using namespace solvertest;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using testing::UnorderedElementsAre;

// A rule of one premise concludes from the statement at once: the premise's negation and limit
// give the truth as for any goal, and the conclusion goes out in a squib with the time left.
TEST(GoalSolving, AOnePremiseForwardRuleConcludesAtOnce) {
    struct Case {
        const char* premise;
        const char* statement;
        const char* expected;  // "" when nothing is concluded
        const char* head = "[:x]";
    } cases[] = {
        {"@m(:x)", "m(1) := 0.7", "r(1) := 0.70"},
        {"!@m(:x)", "m(1) := 0.3", "r(1) := 0.70"},
        {"!@m(:x)", "m(1) := 1.0", "r(1) := 0.00"},
        {"@m(:x) <0.5|1>", "m(1) := 0.6", "r(1) := 0.60"},
        {"@m(:x) <0.5|1>", "m(1) := 0.2", ""},  // outside the limit: not taken
        // taken (0.8 lies inside the limit), but 1 - 0.8 lies outside and counts as 0
        {"!@m(:x) <0.5|1>", "m(1) := 0.8", "r(1) := 0.00"},
        {"@m(:x, :x)", "m(1, 2)", ""},  // does not unify
        {"@m(:x)", "m(1, 2)", ""},      // another length
        {"@n(:x)", "m(1)", ""},         // another label
        // heads that pass on the statement's terms, or not quite
        {"@m(:x, :y)", "m(1, 2) := 0.5", "r(1, 2) := 0.50", "[:x, :y]"},
        {"@m(:x, :y)", "m(1, 2)", "r(2, 1) := 1.00", "[:y, :x]"},
        {"@m(:x, :y)", "m(1, 3)", "r(1, 3) := 1.00", "[:x, 3]"},
        {"@m(:x, :y)", "m(1, [2, 3])", "r(1, [2, 3]) := 1.00", "[:x, :y]"},
        {"!@m(:x, :y)", "m(1, 2) := 0.2", "r(1, 2) := 0.80", "[:x, :y]"},
        {"@m(:x, :y) <0.5|1>", "m(1, 2) := 0.2", "", "[:x, :y]"},
        {"@m(:x, :x)", "m(1, 2)", "", "[:x, :x]"},
        {"@m(:x, :x)", "m(1, 1)", "r(1, 1) := 1.00", "[:x, :x]"},
        {"@m(:x, :y)", "m(1, :w)", "r(1, :y) := 1.00", "[:x, :y]"},  // a free term binds the other way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.premise) + " with " + c.statement);
        RecordingHost host;
        EXPECT_TRUE(DUVFBFSolverExecuteWithStatement(host.record, rule(c.head, c.premise), fact(c.statement),
                                                     BUXFNowInS(), 10.0f));
        EXPECT_THAT(host.queries, IsEmpty());
        EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
        if (!*c.expected) {
            EXPECT_THAT(host.published, IsEmpty());
            EXPECT_THAT(host.squibs, IsEmpty());
            continue;
        }
        EXPECT_THAT(host.published, ElementsAre(c.expected));
        ASSERT_EQ(host.squibs.size(), 1u);
        EXPECT_EQ(show(host.squibs[0]->statements()->fetchAtIndex(0)), c.expected);
        EXPECT_GT(host.squibs[0]->ttl(), 9.0f);
        EXPECT_LE(host.squibs[0]->ttl(), 10.0f);
    }
}

TEST(GoalSolving, ForwardChainingStartsAtEveryPremiseTheStatementMatches) {
    struct Case {
        const char* statement;
        std::vector<std::string> asked;
    } cases[] = {
        {"m(1)", {"#f(1)"}},           // middle premise: the first, then the last
        {"f(1)", {"@m(1)"}},           // first premise: the second, then the third
        {"l(1)", {"@m(1)"}},           // last premise: backward
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        RecordingHost host;
        DUVCPrototype* r = rule("[:x]", "#f(:x), @m(:x), #l(:x)");
        EXPECT_TRUE(DUVFBFSolverExecuteWithStatement(host.record, r, fact(c.statement), BUXFNowInS(), 10.0f));
        EXPECT_EQ(host.queryTexts(), c.asked);
    }
    // the middle start answers f, then l, and publishes a squib
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x]", "#f(:x), @m(:x), #l(:x)"), fact("m(1) := 0.9"),
                                     BUXFNowInS(), 10.0f);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1) := 0.8"}));
    ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1)", "#l(1)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"l(1)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1) := 0.80"));
    ASSERT_EQ(host.squibs.size(), 1u);
    EXPECT_THAT(host.replies, IsEmpty());
    // a statement matching two premises starts two goals
    RecordingHost twice;
    DUVFBFSolverExecuteWithStatement(twice.record, rule("[:x, :y]", "@m(:x), @m(:y)"), fact("m(2)"), BUXFNowInS(),
                                     10.0f);
    EXPECT_THAT(twice.queryTexts(), ElementsAre("@m(:y)", "@m(:x)"));
    // a start that waits for an answer keeps its record; one that concluded at once keeps none
    EXPECT_EQ(host.record->queries.count(), 1u);
    RecordingHost done;
    DUVFBFSolverExecuteWithStatement(done.record, rule("[:x]", "@m(:x), yes(:x)"), fact("m(4)"), BUXFNowInS(), 10.0f);
    EXPECT_THAT(done.published, ElementsAre("r(4) := 1.00"));
    EXPECT_EQ(done.record->queries.count(), 0u);
    // no time left: the hook still hears the conclusion, no squib goes out
    RecordingHost late;
    DUVFBFSolverExecuteWithStatement(late.record, rule("[:x]", "@m(:x)"), fact("m(3)"), BUXFNowInS() - 20.0, 15.0f);
    EXPECT_THAT(late.published, ElementsAre("r(3) := 1.00"));
    EXPECT_THAT(late.squibs, IsEmpty());
}

// A forward start keeps no copy of the sub-query it waits on: when a provider joins, and when the
// record goes, the query is made again with the predicate and context of the one sent.
TEST(GoalSolving, AForwardStartRestatesAndWithdrawsTheQueryItSent) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", "@m(:x), #f(:x, :y)"), fact("m(1)"), BUXFNowInS(),
                                     0.05f);
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x]", "#g(:x), @m(:x)"), fact("m(2)"), BUXFNowInS(), 0.05f);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1, :y)", "#g(2)"));
    // both wait (the first in its compact form)
    EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 2u);
    // a provider of f joining is sent the first query again, alike
    BUXCGuid* provider = BUXCGuid::staticGuid();
    DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), BUXCObjectArray::arrayWithObjects(provider, nullptr));
    ASSERT_EQ(host.queries.size(), 3u);
    EXPECT_EQ(show(host.queries[2]->predicate()), show(host.queries[0]->predicate()));
    EXPECT_EQ(host.queries[2]->context()->compareTo(host.queries[0]->context()), 0);
    ASSERT_EQ(host.targets.size(), 1u);
    EXPECT_EQ(host.targets[0].get(), provider);
    // its answer reaches the waiting goal, which still waits for other providers
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"f(1, 5) := 0.5"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5) := 0.50"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 6)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5) := 0.50", "r(1, 6) := 1.00"));
    // expiry withdraws both with one scrap per label, naming the contexts sent
    clock.advance(0.6);
    DUVFBFSolverCleanseQueries(host.record);
    EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
    std::map<std::string, std::string> scrapped;
    for (auto& scrap : host.scraps) {
        ASSERT_EQ(scrap->awaiting()->count(), 1u);
        auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(0));
        scrapped[show(scrap->label())] = context->compareTo(host.queries[show(scrap->label()) == "f" ? 0 : 1]->context())
                                              ? "another context"
                                              : "the context sent";
    }
    EXPECT_EQ(scrapped, (std::map<std::string, std::string>{{"f", "the context sent"}, {"g", "the context sent"}}));
}

// A waiting forward start is kept in a compact form between the messages that reach it and made
// again for each: its answers, the failed conclusions it holds and the query it withdraws are
// those of the record it was.
TEST(GoalSolving, AForwardStartKeptCompactAnswersAsItsRecordDid) {
    RecordingHost host;
    DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y, :w]", "@m(:x), #f(:x, :y)"), fact("m(1) := 0.8"),
                                     BUXFNowInS(), 30.0f);
    ASSERT_EQ(host.queries.size(), 1u);
    // answers by separate replies; a head variable left free is pinned, in each, to the binding
    // table the query was sent from (its free variable carries the same pinning)
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 5) := 0.5"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 6)"}));
    EXPECT_THAT(host.published, ElementsAre("r(1, 5, :w) := 0.50", "r(1, 6, :w) := 0.80"));
    auto pinningAt = [](DUVCList* terms, uint64_t index) {
        DUVCVariable* v = terms->fetchAtIndex(index)->asVariable();
        return v ? v->pinning() : 0;
    };
    uint64_t asked = pinningAt(host.queries[0]->predicate()->terms(), 1);
    EXPECT_NE(asked, 0u);
    ASSERT_EQ(host.squibs.size(), 2u);
    for (auto& squib : host.squibs) {
        auto* conclusion = static_cast<DUVCStatement*>(squib->statements()->fetchAtIndex(0));
        EXPECT_EQ(pinningAt(conclusion->terms(), 2), asked);
    }
    // a failing answer is published once, however often it comes
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 7) := 0.0"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 7) := 0.0"}));
    ASSERT_EQ(host.published.size(), 3u);
    EXPECT_NE(host.published[2].find(":= 0.00"), std::string::npos);
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(1, 8)"}));
    EXPECT_EQ(host.published.size(), 4u);
    // a reply to a position it has not is not taken
    DUVCContext* other = DUVCContext::contextWithGuid_andCode(host.queries[0]->context()->guid(), BUXTCode::make(9, 0, 0));
    EXPECT_FALSE(DUVFBFSolverProcessReply(
        host.record, DUVCReply::replyWithLabel_statements_context_andTTL(
                         BUX_STR("f"), BUXCObjectArray::arrayWithObjects(fact("f(1, 9)"), nullptr), other, 10.0f)));
    EXPECT_EQ(host.published.size(), 4u);

    // another start that only ever waits is withdrawn when the solver is detached, with the
    // context it was sent
    RecordingHost quiet;
    DUVFBFSolverExecuteWithStatement(quiet.record, rule("[:x, :y]", "@m(:x), #f(:x, :y)"), fact("m(2)"), BUXFNowInS(),
                                     30.0f);
    DUVFBFSolverExecuteWithStatement(quiet.record, rule("[:x, :y]", "@m(:x), #g(:x, :y)"), fact("m(3)"), BUXFNowInS(),
                                     30.0f);
    ASSERT_EQ(quiet.queries.size(), 2u);
    EXPECT_TRUE(DUVFBFSolverHasRecord(quiet.record, quiet.queries[0]->context()->guid()));
    DUVFBFSolverDiscardAllQueries(quiet.record);
    EXPECT_FALSE(DUVFBFSolverHasRecord(quiet.record, quiet.queries[0]->context()->guid()));
    std::map<std::string, uint64_t> scrapped;
    for (auto& scrap : quiet.scraps) {
        ASSERT_EQ(scrap->awaiting()->count(), 1u);
        auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(0));
        DUVCQuery* sent = quiet.queries[show(scrap->label()) == "f" ? 0 : 1].get();
        EXPECT_EQ(context->compareTo(sent->context()), 0) << show(scrap->label());
        ++scrapped[show(scrap->label())];
    }
    EXPECT_EQ(scrapped, (std::map<std::string, uint64_t>{{"f", 1}, {"g", 1}}));
    EXPECT_EQ(quiet.record->queries.count() + quiet.record->waits.count(), 0u);
}

// A reply to a compact forward start concludes as the record made again would: truth the least
// of the two answers (a negated premise counting 1 - v, a value outside a premise's limit 0); an
// answer that holds leaves the start compact, a failing one publishes the failed conclusion,
// which the start's record then holds (it stays whole).
TEST(GoalSolving, ARepliedCompactStartConcludesAsItsRecordWould) {
    struct Case {
        const char* premises;
        const char* start;
        const char* answer;
        const char* published;
        bool compact;  // afterwards
    } cases[] = {
        {"@m(:x), #f(:x, :y)", "m(1) := 0.8", "f(1, 5) := 0.5", "r(1, 5) := 0.50", true},
        {"@m(:x), #f(:x, :y)", "m(1) := 0.4", "f(1, 5) := 0.9", "r(1, 5) := 0.40", true},
        {"@m(:x), !#f(:x, :y)", "m(1)", "f(1, 5) := 0.3", "r(1, 5) := 0.70", true},
        {"@m(:x), #f(:x, :y) <0.5|1>", "m(1)", "f(1, 5) := 0.6", "r(1, 5) := 0.60", true},
        {"@m(:x), !#f(:x, :y) <0.5|1>", "m(1)", "f(1, 5) := 0.8", "r(1, 5) := 0.00", true},
        {"@m(:x), !#f(:x, :y)", "m(1)", "f(1, 5) := 1.0", "r(1, 5) := 0.00", false},
        {"@m(:x), #f(:x, :y)", "m(1)", "f(1, 5) := 0.0", "r(1, 5) := 0.00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.premises) + " from " + c.start + " with " + c.answer);
        RecordingHost host;
        DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", c.premises), fact(c.start), BUXFNowInS(),
                                         30.0f);
        ASSERT_EQ(host.queries.size(), 1u);
        ASSERT_EQ(host.record->waits.count(), 1u);
        EXPECT_TRUE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {c.answer})));
        EXPECT_THAT(host.published, ElementsAre(c.published));
        ASSERT_EQ(host.squibs.size(), 1u);
        EXPECT_EQ(host.squibs[0]->statements()->count(), 1u);
        EXPECT_EQ(host.record->waits.count(), c.compact ? 1u : 0u);
        EXPECT_EQ(host.record->queries.count(), c.compact ? 0u : 1u);
        // the same answer again: a failed conclusion is sent once, a holding one each time
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {c.answer}));
        EXPECT_EQ(host.published.size(), c.compact ? 2u : 1u);
    }
}

// Forward starts of one demand (a squib of several statements) whose sub-queries go out together
// still wait in their compact form once the demand ends, and remember the joins their set was
// routed with: a provider is asked again only when it joined later, answers conclude as before,
// and expiry withdraws every one with a single scrap.
TEST(GoalSolving, ForwardStartsWhoseQueriesGoTogetherWaitCompact) {
    // Time moves only when the test says: the short times to live end exactly where it advances.
    BUXTTestClock clock;
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "together" : "alone");
        RecordingHost host;
        if (together) host.together.insert("f");
        host.joins = 4;
        DUVCPrototype* r = rule("[:x, :y]", "@m(:x), #f(:x, :y)");
        {
            DUVTBFSolverDemand demand(host.record);
            for (const char* m : {"m(1)", "m(2)", "m(3)"})
                DUVFBFSolverExecuteWithStatement(host.record, r, fact(m), BUXFNowInS(), 0.05f);
        }
        EXPECT_EQ(host.inquiries, together ? std::vector<size_t>{3} : std::vector<size_t>{});
        ASSERT_THAT(host.queryTexts(), ElementsAre("#f(1, :y)", "#f(2, :y)", "#f(3, :y)"));
        EXPECT_EQ(host.record->queries.count(), 0u);
        EXPECT_EQ(host.record->waits.count(), 3u);

        BUXCObjectArray* joined = BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr);
        host.joinStamp = 4;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), joined);
        EXPECT_EQ(host.queries.size(), together ? 3u : 6u) << "asked again though routed after the join";
        size_t sent = host.queries.size();
        host.joinStamp = 5;
        DUVFBFSolverRestateQueries(host.record, BUX_STR("f"), joined);
        EXPECT_EQ(host.queries.size() - sent, 3u) << "not asked again though it joined later";
        EXPECT_EQ(host.record->waits.count(), 3u);

        for (int i = 0; i < 3; ++i) {
            std::string answer = "f(" + std::to_string(i + 1) + ", 7) := 0.5";
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[i], {answer.c_str()}));
        }
        EXPECT_THAT(host.published, ElementsAre("r(1, 7) := 0.50", "r(2, 7) := 0.50", "r(3, 7) := 0.50"));
        EXPECT_EQ(host.record->waits.count(), 3u);

        clock.advance(0.6);
        DUVFBFSolverCleanseQueries(host.record);
        EXPECT_EQ(host.record->queries.count() + host.record->waits.count(), 0u);
        ASSERT_EQ(host.scraps.size(), 1u);
        EXPECT_EQ(host.scraps[0]->awaiting()->count(), 3u);
    }
}

// Starts of one demand whose sub-queries share the sets sent together, some waiting compact and
// some as whole records (a statement answering a later premise walks back first), keep each the
// count of joins of the set its own query went in: with more than a set's worth, a provider that
// joined between the two sets asks again exactly the queries of the first. A start whose
// statement its premise refuses, or that has no time left, asks nothing and keeps nothing.
TEST(GoalSolving, GatheredForwardStartsKeepTheJoinsOfTheirOwnSet) {
    RecordingHost host;
    host.together.insert("f");
    host.joins = 4;
    host.joinsPerSet = 1;
    DUVCPrototype* compact = rule("[:x, :y]", "@m(:x), #f(:x, :y)");
    DUVCPrototype* whole = rule("[:x, :y]", "#f(:x, :y), @m(:x)");
    const int starts = 150;
    {
        DUVTBFSolverDemand demand(host.record);
        for (int i = 0; i < starts; ++i) {
            std::string m = "m(" + std::to_string(i) + ")";
            for (DUVCPrototype* r : {i % 2 ? whole : compact, i % 2 ? compact : whole})
                DUVFBFSolverExecuteWithStatement(host.record, r, fact(m.c_str()), BUXFNowInS(), 30.0f);
        }
        DUVFBFSolverExecuteWithStatement(host.record, rule("[:x, :y]", "@m(7), #f(:x, :y)"), fact("m(8)"), BUXFNowInS(),
                                         30.0f);
        DUVFBFSolverExecuteWithStatement(host.record, compact, fact("m(9)"), BUXFNowInS() - 60.0, 30.0f);
    }
    ASSERT_EQ(host.inquiries, (std::vector<size_t>{kDUVBFSolverInquiriesMax, 2 * starts - kDUVBFSolverInquiriesMax}));
    EXPECT_EQ(host.record->waits.count(), size_t(starts));
    EXPECT_EQ(host.record->queries.count(), size_t(starts));
    size_t sent = host.queries.size();
    host.joinStamp = 5;
    DUVFBFSolverRestateQueries(host.record, BUX_STR("f"),
                               BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
    ASSERT_EQ(host.queries.size() - sent, kDUVBFSolverInquiriesMax);
    std::set<std::string> first, again;
    for (size_t i = 0; i < kDUVBFSolverInquiriesMax; ++i) {
        first.insert(show(host.queries[i]->context()) + " " + show(host.queries[i]->predicate()));
        again.insert(show(host.queries[sent + i]->context()) + " " + show(host.queries[sent + i]->predicate()));
    }
    EXPECT_EQ(again, first);
    // every start still answers from where it waits
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"f(0, 3)"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"f(0, 4)"}));
    EXPECT_THAT(host.published, ElementsAre("r(0, 3) := 1.00", "r(0, 4) := 1.00"));
}
