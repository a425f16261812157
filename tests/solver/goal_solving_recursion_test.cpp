// The goal-solving steps of recursion, driven through a recording host: identical sub-queries of a
// question sharing one solving, answers climbing the levels that only pass them on, branches that
// wait compact on the solver's own label, and premises asked with the terms and bindings they have.
#include <gtest/gtest.h>

#include "bux/array.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "reasoning/unify/unify.h"
#include <algorithm>
#include <map>
#include <set>
#include "solver_support.h"

using namespace solvertest;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using testing::UnorderedElementsAre;

namespace {

// A second sub-query of the question that asked `first`: the same predicate unless another is
// given, its context naming the question's record (or another GUID).
DUVCQuery* askedAgain(DUVCQuery* first, uint32_t uid, const char* goal = nullptr, BUXCGuid* guid = nullptr) {
    DUVCContext* context =
        DUVCContext::contextWithGuid_andCode(guid ? guid : first->context()->guid(), BUXTCode::make(uid, 0, 0));
    DUVCPredicate* predicate = goal ? question(goal)->predicates()->fetchAtIndex(0) : first->predicate();
    return DUVCQuery::queryWithPredicate_context_andTTL(predicate, context, 10.0f);
}

std::vector<std::string> repliesTo(const RecordingHost& host, DUVCContext* context) {
    std::vector<std::string> texts;
    for (auto& reply : host.replies) {
        if (reply->context()->compareTo(context) != 0) continue;
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; i < statements->count(); ++i) texts.push_back(show(statements->fetchAtIndex(i)));
    }
    return texts;
}

}  // namespace

// The host routes every query and reply (none is handled in place): identical sub-queries share
// one solving all the same.
TEST(GoalSolving, IdenticalSubQueriesOfOneQuestionShareOneSolving) {
    RecordingHost host;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* parent = rule("[:x, :y]", "#p(:x, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, parent, first);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7"}));

    // the same sub-goal asked again (its variable named alike or not) joins: it is answered what was concluded so far, asks nothing
    DUVCQuery* second = askedAgain(first, 7, "#r(a, :w)");
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, parent, second));
    EXPECT_EQ(host.queries.size(), 2u);
    EXPECT_THAT(repliesTo(host, second->context()), ElementsAre("r(a, b) := 0.70"));
    DUVCQuery* uncovered = nullptr;
    EXPECT_TRUE(DUVFBFSolverUncoverQuery(host.record, &uncovered, second->context()));
    EXPECT_EQ(uncovered, second);

    // later conclusions reach both askers
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, c)"}));
    EXPECT_THAT(repliesTo(host, first->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));
    EXPECT_THAT(repliesTo(host, second->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));

    // the first asker withdraws: the other one is still served, nothing is withdrawn yet
    DUVFBFSolverDiscardQuery(host.record, first);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, first->context()));
    EXPECT_THAT(host.scraps, IsEmpty());
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, d) := 0.2"}));
    EXPECT_THAT(repliesTo(host, first->context()), ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00"));
    EXPECT_THAT(repliesTo(host, second->context()),
                ElementsAre("r(a, b) := 0.70", "r(a, c) := 1.00", "r(a, d) := 0.20"));

    // the last one withdraws: the solving goes with its pending sub-query
    DUVFBFSolverDiscardQuery(host.record, second);
    EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, second->context()));
    ASSERT_EQ(host.scraps.size(), 1u);
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, e)"})));
}

// A node of several children is asked its ancestors once per child. A later ask of the same
// ground terms joins the first one's solving; its sub-query, which the branch holds while it
// waits, is made on that solving's predicate instead of a copy of its own. One of other terms
// keeps its own.
TEST(GoalSolving, ASubQueryThatWillJoinASolvingIsMadeOnItsPredicate) {
    RecordingHost host("anc");
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#anc(:x, r)"), newContext()));
    DUVCPrototype* step = rule("[:x, :y]", "#p(:x, :z), #anc(:z, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[0]);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#anc(:x, r)", "#p(:x, :z)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, m)"}));
    ASSERT_EQ(host.queries.size(), 3u);
    // The first ask of m's ancestors is solved: its record leads.
    DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[2]);
    size_t before = host.queries.size();
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(b, m)", "p(c, n)"}));
    std::vector<std::string> texts = host.queryTexts();
    ASSERT_EQ(texts.size(), before + 2);
    DUVCPredicate* leading = host.queries[2]->predicate();
    for (size_t i = before; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(host.queries[i]->predicate() == leading, texts[i] == texts[2]);
    }
}

namespace {

// The variable at a place of each statement replied to the context, in order.
std::vector<DUVCVariable*> variablesRepliedTo(const RecordingHost& host, DUVCContext* context, uint64_t place) {
    std::vector<DUVCVariable*> found;
    for (auto& reply : host.replies) {
        if (reply->context()->compareTo(context) != 0) continue;
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; i < statements->count(); ++i) {
            DUVBTerm* term = static_cast<DUVCStatement*>(statements->fetchAtIndex(i))->terms()->fetchAtIndex(place);
            found.push_back(term ? term->asVariable() : nullptr);
        }
    }
    return found;
}

bool sameVariable(DUVCVariable* a, DUVCVariable* b) {
    return a && b && a->pinning() == b->pinning() && a->label()->compareTo(b->label()) == 0;
}

}  // namespace

// A conclusion with a free variable keeps the askers that joined: each is sent it with a variable
// of its own in place of the one the first asker's query left free (as a solving of its own would
// have made it), and nothing is solved again. (Solving the joiners anew made a sub-goal that comes
// back to itself over a cycle ask deeper for as long as the question lived.)
TEST(GoalSolving, AJoinedAskerTakesAFreeVariableAsItsOwn) {
    RecordingHost host;
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), newContext()));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* open = rule("[:x, :y]", "#p(:x, :z)");  // the head's :y stays free
    DUVFBFSolverExecuteWithQuery(host.record, open, first);
    DUVCQuery* second = askedAgain(first, 7, "#r(a, :w)");
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, open, second));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7"}));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, c) := 0.4"}));
    EXPECT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :z)"));
    std::vector<DUVCVariable*> mine = variablesRepliedTo(host, first->context(), 1);
    std::vector<DUVCVariable*> theirs = variablesRepliedTo(host, second->context(), 1);
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    DUVCVariable* asked = first->predicate()->terms()->fetchAtIndex(1)->asVariable();
    DUVCVariable* own = second->predicate()->terms()->fetchAtIndex(1)->asVariable();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(mine[i], nullptr);
        ASSERT_NE(theirs[i], nullptr);
        EXPECT_FALSE(sameVariable(mine[i], theirs[i]));
        // the first asker's own variable comes back to it as the joiner's own
        EXPECT_EQ(sameVariable(mine[i], asked), sameVariable(theirs[i], own));
    }
    EXPECT_THAT(repliesTo(host, second->context()), SizeIs(2));
}

TEST(GoalSolving, ASubQueryIsSolvedOnItsOwnWhenItMayNotJoin) {
    struct Case {
        const char* what;
        const char* goal;  // the second sub-query's predicate; nothing: the first one's
        const char* body;
        bool foreign;      // asked by another elemental's record
    } cases[] = {
        {"another predicate", "#r(b, :y)", "#p(:x, :y)", false},
        {"a variable in place of a value", "#r(:x, :y)", "#p(:x, :y)", false},
        {"one variable twice", "#r(:y, :y)", "#p(:x, :y)", false},
        {"a rule that cuts", nullptr, "#p(:x, :y)^", false},
        {"another question", nullptr, "#p(:x, :y)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), newContext()));
        DUVCQuery* first = host.queries[0];
        DUVCPrototype* body = rule("[:x, :y]", c.body);
        DUVFBFSolverExecuteWithQuery(host.record, body, first);
        ASSERT_EQ(host.queries.size(), 2u);
        BUXCGuid* other = c.foreign ? BUXCGuid::staticGuid() : nullptr;
        DUVFBFSolverExecuteWithQuery(host.record, body, askedAgain(first, 7, c.goal, other));
        EXPECT_EQ(host.queries.size(), 3u);
    }
}

// A sub-query handed back in place comes with the record its ask found to join (the host's
// `arriving`): it joins that record where it is still the one the share table files for its
// question and predicate, and otherwise joins what the table files (or is solved on its own).
TEST(GoalSolving, ASubQueryHandedBackJoinsTheRecordItsAskFoundOnlyWhileItIsFiled) {
    struct Case {
        const char* what;
        const char* goal;  // the second sub-query's predicate; nothing: the first one's
        bool unfiled;      // the first one's record left the share table before the arrival
        bool refiled;      // and a third ask of the same was solved meanwhile, filed in its place
        size_t queries;    // asked in all
        bool answered;     // an answer to the last sub-query reaches the second
    } cases[] = {
        {"still filed", nullptr, false, false, 2, true},
        {"no longer filed", nullptr, true, false, 3, true},
        {"another filed in its place", nullptr, true, true, 3, true},
        {"another predicate", "#r(b, :y)", false, false, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), newContext()));
        DUVCQuery* first = host.queries[0];
        DUVCPrototype* body = rule("[:x, :y]", "#p(:x, :y)");
        DUVFBFSolverExecuteWithQuery(host.record, body, first);
        ASSERT_EQ(host.queries.size(), 2u);
        DUVCBFSolverQuery* leader = host.record->contexts.fetch(first->context());
        ASSERT_TRUE(leader && leader->isShared());
        if (c.unfiled) host.record->shared.remove(leader);
        if (c.refiled) DUVFBFSolverExecuteWithQuery(host.record, body, askedAgain(first, 8));
        DUVCQuery* second = askedAgain(first, 7, c.goal);
        host.record->arriving = second;
        host.record->arrivingLeader = leader;
        DUVFBFSolverExecuteWithQuery(host.record, body, second);
        host.record->arriving = nullptr;
        host.record->arrivingLeader = nullptr;
        EXPECT_EQ(host.queries.size(), c.queries);
        if (c.answered) {
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries.back(), {"p(a, b)"}));
            EXPECT_THAT(repliesTo(host, second->context()), ElementsAre("r(a, b) := 1.00"));
        }
    }
}

TEST(GoalSolving, RevokingAQuestionDropsEverySolvingOfIt) {
    RecordingHost host;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVCPrototype* parent = rule("[:x, :y]", "#p(:x, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, parent, first);
    DUVCQuery* second = askedAgain(first, 7);
    DUVFBFSolverExecuteWithQuery(host.record, parent, second);
    DUVFBFSolverRevoke(host.record, asking);
    for (DUVCContext* context : {asking, first->context(), second->context()})
        EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, context));
    EXPECT_FALSE(DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b)"})));
}
TEST(GoalSolving, ASubGoalThatComesBackJoinsItsOwnSolving) {
    RecordingHost host("reaches");
    DUVCPrototype* base = rule("[:x, :y]", "#parent(:x, :y)");
    DUVCPrototype* left = rule("[:x, :y]", "#reaches(:x, :z), #parent(:z, :y)");
    DUVCQuery* top = incoming("#reaches(a, :y)");
    for (DUVCPrototype* r : {base, left}) DUVFBFSolverExecuteWithQuery(host.record, r, top);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#parent(a, :y)", "#reaches(a, :z)"));
    // the sub-goal is the question itself, its variable aside: it joins instead of asking deeper
    for (DUVCPrototype* r : {base, left}) DUVFBFSolverExecuteWithQuery(host.record, r, host.queries[1]);
    EXPECT_EQ(host.queries.size(), 2u);
    // an answer reaches both askers; taken by the rule itself, it asks the next step
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"parent(a, b) := 0.5"}));
    EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("reaches(a, b) := 0.50"));
    ASSERT_THAT(repliesTo(host, host.queries[1]->context()), ElementsAre("reaches(a, b) := 0.50"));
    DUVFBFSolverProcessReply(host.record, host.replies.back().get());
    EXPECT_THAT(host.queryTexts(), ElementsAre("#parent(a, :y)", "#reaches(a, :z)", "#parent(b, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"parent(b, a)"}));
    EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("reaches(a, b) := 0.50", "reaches(a, a) := 0.50"));
}

TEST(GoalSolving, AnswersToARecordOfTheSolverAreHandedOverWithoutAReply) {
    RecordingHost host;
    host.keepsAnswers = true;
    DUVCContext* asking = newContext();
    ASSERT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries[0];
    DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), first);
    ASSERT_THAT(host.queryTexts(), ElementsAre("#r(a, :y)", "#p(a, :y)"));
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[1], {"p(a, b) := 0.7", "p(a, c)"}));

    // the sub-query's record answers the question's record in place, in one block
    EXPECT_THAT(host.replyTexts(), IsEmpty());
    ASSERT_EQ(host.kept.size(), 1u);
    RecordingHost::KeptAnswers block = host.kept[0];
    EXPECT_EQ(block.goal, first->context()->uid());
    EXPECT_TRUE(DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get()));
    EXPECT_THAT(repliesTo(host, asking), ElementsAre("r(b) := 0.70", "r(c) := 1.00"));

    // once the question is revoked its record takes nothing more
    DUVFBFSolverRevoke(host.record, asking);
    EXPECT_FALSE(DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get()));
    EXPECT_EQ(host.replies.size(), 1u);
}

namespace {

// A question's record and two levels of a recursive rule below it, answered in place:
// anc(a, :y) -> p(a, b) := 0.9 -> anc(b, :y) -> p(b, c) := 0.6 -> anc(c, :y), which asks p(c, :y).
struct ClimbingChain {
    RecordingHost host{"anc"};
    DUVCPrototype* step = rule("[:x, :y]", "#p(:x, :z), #anc(:z, :y)");
    DUVCQuery* top = incoming("#anc(a, :y)");

    ClimbingChain() {
        host.keepsAnswers = true;
        host.climbs = true;
        DUVFBFSolverExecuteWithQuery(host.record, step, top);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"p(a, b) := 0.9"}));
        DUVFBFSolverExecuteWithQuery(host.record, step, host.queries[1]);
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[2], {"p(b, c) := 0.6"}));
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), host.queries[3]);
    }
    // The printed statements of an array.
    static std::vector<std::string> texts(BUXCObjectArray* statements) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < statements->count(); ++i) out.push_back(show(statements->fetchAtIndex(i)));
        return out;
    }
    // The conclusions a climb carries to its target.
    static std::vector<std::string> conclusions(const DUVTBFSolverClimbed& climbed) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < climbed.conclusionCount(); ++i) out.push_back(show(climbed.conclusionAt(i)));
        return out;
    }
    // Hands over what was kept level by level, in order, until nothing is left.
    void handOver() {
        for (size_t i = 0; i < host.kept.size(); ++i) {
            RecordingHost::KeptAnswers block = host.kept[i];
            DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get());
        }
        host.kept.clear();
    }
};

}  // namespace

TEST(GoalSolving, AnswersClimbPastLevelsThatOnlyPassThemOn) {
    ClimbingChain chain;
    ASSERT_THAT(chain.host.queryTexts(),
                ElementsAre("#p(a, :z)", "#anc(b, :y)", "#p(b, :z)", "#anc(c, :y)", "#p(c, :y)"));
    RecordingHost& host = chain.host;
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8"}));
    // one hand-over past anc(b, :y) to the question's record, with the least truth on the way
    EXPECT_THAT(host.kept, IsEmpty());
    ASSERT_EQ(host.climbed.size(), 1u);
    EXPECT_THAT(ClimbingChain::conclusions(host.climbed[0]), ElementsAre("anc(a, d) := 0.60"));
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));

    // a failing answer takes every level, each publishing its failed conclusion
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, e) := 0.0"}));
    EXPECT_EQ(host.climbed.size(), 1u);
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60", "anc(a, e) := 0.00"));
    EXPECT_EQ(host.squibs.size(), 3u);

    // the level passed, joined, replays what climbed past it; answers no longer climb past it
    DUVCQuery* again = askedAgain(host.queries[1], 7);
    EXPECT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, chain.step, again));
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()),
                UnorderedElementsAre("anc(b, d) := 0.60", "anc(b, e) := 0.00"));
    host.kept.clear();
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, f) := 0.7"}));
    EXPECT_EQ(host.climbed.size(), 1u);
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()), ElementsAre("anc(c, f) := 0.70"));
}

// A reply of several answers climbs together: the ones that climb in one hand-over, a failing
// one (nothing to conclude from a truth of 0) level by level; the question hears each once.
TEST(GoalSolving, SeveralAnswersClimbTogetherAndTheRestTakeTheLevels) {
    struct Case {
        std::vector<const char*> answers;
        std::vector<std::string> climbed;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {{"p(c, d) := 0.8"}, {"anc(a, d) := 0.60"}, {"anc(a, d) := 0.60"}},
        {{"p(c, d) := 0.8", "p(c, f) := 0.5"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"}},
        {{"p(c, d) := 0.8", "p(c, e) := 0.0", "p(c, f) := 0.5"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50"},
         {"anc(a, d) := 0.60", "anc(a, f) := 0.50", "anc(a, e) := 0.00"}},
        {{"p(c, e) := 0.0"}, {}, {"anc(a, e) := 0.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answers.size()) + " answers, " + c.answers.back());
        ClimbingChain chain;
        RecordingHost& host = chain.host;
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], c.answers));
        if (c.climbed.empty()) {
            EXPECT_THAT(host.climbed, IsEmpty());
        } else {
            ASSERT_EQ(host.climbed.size(), 1u);
            EXPECT_EQ(ClimbingChain::conclusions(host.climbed[0]), c.climbed);
            EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
        }
        chain.handOver();
        EXPECT_EQ(repliesTo(host, chain.top->context()), c.heard);
    }
}

// Answers kept to climb while a record on the solver's books changes go level by level instead.
TEST(GoalSolving, ClimbingAnswersTakeTheLevelsWhenSomethingChangedMeanwhile) {
    ClimbingChain chain;
    RecordingHost& host = chain.host;
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8"}));
    ASSERT_EQ(host.climbed.size(), 1u);
    DUVCQuery* other = incoming("#anc(z, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, chain.step, other);
    DUVFBFSolverDiscardQuery(host.record, other);
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), IsEmpty());
    ASSERT_EQ(host.kept.size(), 1u);
    EXPECT_THAT(ClimbingChain::texts(host.kept[0].statements.get()), ElementsAre("anc(b, d) := 0.60"));
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));

    // a question revoked meanwhile takes nothing
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, g) := 0.8"}));
    ASSERT_EQ(host.climbed.size(), 2u);
    DUVFBFSolverDiscardQuery(host.record, chain.top);
    EXPECT_FALSE(DUVFBFSolverProcessClimbed(host.record, host.climbed[1]));
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60"));
}

// Each level of a recursion keeps a branch waiting on the next level, a sub-query of the solver's
// own label that it keeps (its record names the branch as its asker's goal). The branch waits
// compact with that very query, and no goal waits whole on it: answers still climb through it
// and reach the level above it one by one, a provider joining the label is asked the same query,
// and the question's end withdraws it by its context.
TEST(GoalSolving, BranchesWaitingOnTheOwnLabelWaitCompactWithTheirQuery) {
    ClimbingChain chain;
    RecordingHost& host = chain.host;
    BUXCString* own = BUX_STR("anc");
    // The sub-queries of the solver's own label each branch keeps, by its record's GUID and its
    // position; goals waiting whole on one.
    auto waiting = [&](size_t* whole) {
        std::vector<DUVCQuery*> kept;
        *whole = 0;
        host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
            for (uint64_t g = 0; g < query->goalCount(); ++g) {
                DUVTBFSolverGoalList::Waiting branch;
                if (query->waitingAtIndex(g, &branch) && branch.mQuery) kept.push_back(branch.mQuery);
                DUVCBFSolverGoal* goal = query->goalAtIndex(g);
                if (goal && goal->keptQuery() && DUVFSameLabel(goal->keptQuery()->label(), own)) ++*whole;
            }
        });
        return kept;
    };
    size_t whole = 0;
    EXPECT_THAT(waiting(&whole), UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_EQ(whole, 0u);

    // An answer climbs past the middle level to the question; one that fails takes each level.
    DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[4], {"p(c, d) := 0.8", "p(c, e) := 0.0"}));
    ASSERT_EQ(host.climbed.size(), 1u);
    EXPECT_TRUE(DUVFBFSolverProcessClimbed(host.record, host.climbed[0]));
    chain.handOver();
    EXPECT_THAT(repliesTo(host, chain.top->context()), ElementsAre("anc(a, d) := 0.60", "anc(a, e) := 0.00"));
    EXPECT_THAT(waiting(&whole), UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_EQ(whole, 0u);

    // A provider joining the label is asked each branch's query itself.
    size_t before = host.queries.size();
    DUVFBFSolverRestateQueries(host.record, own, BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
    ASSERT_EQ(host.queries.size(), before + 2);
    EXPECT_THAT((std::vector<DUVCQuery*>{host.queries[before].get(), host.queries[before + 1].get()}),
                UnorderedElementsAre(host.queries[1].get(), host.queries[3].get()));
    EXPECT_THAT(waiting(&whole), SizeIs(2));
    EXPECT_EQ(whole, 0u);

    // The question's end withdraws both by their contexts.
    EXPECT_TRUE(DUVFBFSolverRevoke(host.record, chain.top->context()));
    std::vector<std::string> withdrawn;
    for (auto& scrap : host.scraps) {
        if (!DUVFSameLabel(scrap->label(), own)) continue;
        for (uint64_t i = 0; i < scrap->awaiting()->count(); ++i) {
            auto* context = static_cast<DUVCContext*>(scrap->awaiting()->fetchAtIndex(i));
            for (size_t q : {1u, 3u})
                if (context->compareTo(host.queries[q]->context()) == 0) withdrawn.push_back(std::to_string(q));
        }
    }
    EXPECT_THAT(withdrawn, UnorderedElementsAre("1", "3"));
}

// A goal of an incoming query's record waiting on its first premise, another label's, that a fact
// holder answered in full by a call is kept as its rule alone once it took those answers (no reply
// is due). It is made again as it was first made when something reaches it after all: a provider
// joining (which is asked the same sub-query in the same context), a late reply, the question's
// end (which withdraws that context); after a provider joined or a reply came it stays a goal. A
// goal whose sub-query went as a message stays a goal throughout.
TEST(GoalSolving, AGoalAnsweredInFullByACallIsKeptAsItsRule) {
    enum class Then { ProviderJoins, LateReply, Revoked, AskedByMessage };
    for (Then then : {Then::ProviderJoins, Then::LateReply, Then::Revoked, Then::AskedByMessage}) {
        SCOPED_TRACE(static_cast<int>(then));
        RecordingHost host("anc");
        host.together.insert("p");
        if (then != Then::AskedByMessage) host.here.insert("p");
        DUVCQuery* top = incoming("#anc(a, :y)");
        DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", "#p(:x, :y)"), top);
        DUVFBFSolverSendInquiries(host.record);
        ASSERT_THAT(host.queryTexts(), ElementsAre("#p(a, :y)"));
        // The goals of the record kept as their rules, and those kept whole.
        auto kept = [&](size_t* whole) {
            size_t rules = 0;
            *whole = 0;
            host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
                for (uint64_t g = 0; g < query->goalCount(); ++g) {
                    rules += query->firstAtIndex(g) != nullptr;
                    *whole += query->goalAtIndex(g) != nullptr;
                }
            });
            return rules;
        };
        size_t whole = 0;
        EXPECT_EQ(kept(&whole), 0u);
        EXPECT_EQ(whole, 1u);
        // The answers the call found, handed back.
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], {"p(a, b) := 0.5"}));
        EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("anc(a, b) := 0.50"));
        EXPECT_EQ(kept(&whole), then == Then::AskedByMessage ? 0u : 1u);
        EXPECT_EQ(whole, then == Then::AskedByMessage ? 1u : 0u);

        if (then == Then::ProviderJoins) {
            DUVFBFSolverRestateQueries(host.record, BUX_STR("p"),
                                       BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
            ASSERT_THAT(host.queryTexts(), ElementsAre("#p(a, :y)", "#p(a, :y)"));
            EXPECT_EQ(host.queries[1]->context()->compareTo(host.queries[0]->context()), 0);
            // Its fresh variable named as the first one was.
            auto variable = [&](size_t q) {
                return static_cast<DUVCVariable*>(host.queries[q]->predicate()->terms()->fetchAtIndex(1));
            };
            EXPECT_TRUE(variable(1)->sameIdentifier(variable(0)));
            EXPECT_EQ(kept(&whole), 0u);
            EXPECT_EQ(whole, 1u);
        }
        if (then == Then::ProviderJoins || then == Then::LateReply) {
            DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries.back(), {"p(a, c)", "p(a, b) := 0.5"}));
            EXPECT_THAT(repliesTo(host, top->context()), ElementsAre("anc(a, b) := 0.50", "anc(a, c) := 1.00"));
            EXPECT_EQ(kept(&whole), 0u);
            EXPECT_EQ(whole, 1u);
        }

        EXPECT_TRUE(DUVFBFSolverRevoke(host.record, top->context()));
        ASSERT_EQ(host.scraps.size(), 1u);
        EXPECT_EQ(show(host.scraps[0]->label()), "p");
        ASSERT_EQ(host.scraps[0]->awaiting()->count(), 1u);
        EXPECT_EQ(
            static_cast<DUVCContext*>(host.scraps[0]->awaiting()->fetchAtIndex(0))->compareTo(host.queries[0]->context()),
            0);
    }
}

// A question of one goal whose conclusion is read from the goal's answer as it stands (its terms,
// or those at the variables' places beside symbols and strings asked) takes each answer as a
// question that binds it and goes on to a second premise would: the same conclusions, truths and
// order (repeats dropped, another truth of a fact sent, a false answer or one of other terms
// published false), replied the same, whether they come in one reply or as a run of statements.
TEST(GoalSolving, AnAnswerPassedOnAsItStandsConcludesAsBoundAnswersDo) {
    struct Case {
        const char* goals;
        const char* bound;  // the same question with a second premise true of the first's answer
        std::vector<const char*> answers;
        std::vector<std::string> published;
    };
    const Case cases[] = {
        {"#a(:x)", "#a(:x), yes(:x)",
         {"a(1) := 0.8", "a(2)", "a(1) := 0.8", "a(1) := 0.79", "a(1) := 0.8", "a(1) := 0.5", "a(3) := 0",
          "a(\"s\") := 0.25", "a(2.5)"},
         {"r(1) := 0.80", "r(2) := 1.00", "r(1) := 0.79", "r(1) := 0.50", "r(3) := 0.00", "r(\"s\") := 0.25",
          "r(2.500000) := 1.00"}},
        {"#a(:x, :y)", "#a(:x, :y), yes(:x)",
         {"a(1, b) := 0.6", "a(2, c, d)", "a(1, b) := 0.6", "a(2, d)"},
         {"r(1, b) := 0.60", "r(:x, :y) := 0.00", "r(2, d) := 1.00"}},
        // Atoms asked beside the variables: an answer with another atom there fails.
        {"#a(b, :x)", "#a(b, :x), yes(:x)", {"a(b, 1) := 0.5", "a(c, 2)", "a(b, 1) := 0.5", "a(b, c)", "a(b, 3) := 0"},
         {"r(1) := 0.50", "r(:x) := 0.00", "r(c) := 1.00", "r(3) := 0.00"}},
        {"#a(:x, \"s\", :y)", "#a(:x, \"s\", :y), yes(:x)", {"a(1, \"s\", 2)", "a(1, \"t\", 2)", "a(2, \"s\", 1) := 0.5"},
         {"r(1, 2) := 1.00", "r(1, :y) := 0.00", "r(2, 1) := 0.50"}},
        // Not as it stands: a repeated variable, a number asked, a negated premise.
        {"#a(:x, :x)", "#a(:x, :x), yes(:x)", {"a(1, 1)", "a(1, 2)", "a(2, 2) := 0.5"},
         {"r(1) := 1.00", "r(1) := 0.00", "r(2) := 0.50"}},
        {"#a(:x, 1)", "#a(:x, 1), yes(:x)", {"a(1, 1)", "a(2, 1) := 0.5"}, {"r(1) := 1.00", "r(2) := 0.50"}},
        {"!#a(:x)", "!#a(:x), yes(:x)", {"a(1) := 0.25", "a(2)"}, {"r(1) := 0.75", "r(2) := 0.00"}},
    };
    for (const Case& c : cases) {
        for (bool run : {false, true}) {
            SCOPED_TRACE(std::string(c.goals) + (run ? ", a run" : ", a reply"));
            auto answer = [&](RecordingHost& host, const char* goals) {
                DUVFBFSolverDerive(host.record, question(goals), newContext());
                if (host.queries.empty()) return;
                DUVCReply* reply = host.replyTo(host.queries[0], c.answers);
                if (!run) {
                    DUVFBFSolverProcessReply(host.record, reply);
                    return;
                }
                BUXCObjectArray* statements = reply->statements();
                std::vector<DUVCStatement*> each;
                for (uint64_t i = 0; i < statements->count(); ++i)
                    each.push_back(static_cast<DUVCStatement*>(statements->fetchAtIndex(i)));
                DUVTBFSolverIntake intake;
                intake.mKeeper = statements;
                DUVCContext* context = host.queries[0]->context();
                DUVFBFSolverProcessStatements(host.record, context->guid(), context->uid(), each.data(), each.size(),
                                              &intake);
            };
            RecordingHost host;
            answer(host, c.goals);
            RecordingHost other;
            answer(other, c.bound);
            EXPECT_EQ(host.published, c.published);
            EXPECT_EQ(host.replyTexts(), c.published);
            EXPECT_EQ(other.published, c.published);
            EXPECT_EQ(other.replyTexts(), c.published);
        }
    }
}

// A question passing its answers on as they stand takes replies that name the entries of their
// record's set they carry (DUVCReply::setHeld) as it takes replies that name none: the same
// conclusions, truths, order and replies, whatever else reaches it beside one record's run of
// entries (another source's answers before, amid or after them, another record's run, a run that
// does not begin at its record's first entry or leaves a gap, a reply again, a false answer, a
// truth that rises, a number). So too where the conclusion drops the atoms asked, and where it
// drops a variable (a rule asked with free variables: distinct answers then conclude alike).
TEST(GoalSolving, RepliesNamingTheirRecordsEntriesConcludeAsOthersDo) {
    struct Reply {
        int source;  // 0: names nothing (a holder's); 1 or 2: a record, naming its entries from `from`
        uint32_t from;
        std::vector<const char*> answers;
    };
    struct Case {
        const char* goals;
        std::vector<Reply> replies;
        std::vector<std::string> published;
        const char* entry = nullptr;  // a rule of this entry point and the goals as its body, asked
        const char* asked = nullptr;  // so; otherwise the goals are a question
    };
    const Case cases[] = {
        {"#a(:x)", {{1, 0, {"a(b)", "a(c)"}}, {1, 2, {"a(d)"}}, {0, 0, {"a(c)", "a(e)", "a(b)"}}},
         {"r(b) := 1.00", "r(c) := 1.00", "r(d) := 1.00", "r(e) := 1.00"}},
        {"#a(:x)", {{0, 0, {"a(c)"}}, {1, 0, {"a(b)", "a(c)"}}, {1, 2, {"a(d)", "a(c) := 0.5"}}},
         {"r(c) := 1.00", "r(b) := 1.00", "r(d) := 1.00", "r(c) := 0.50"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {0, 0, {"a(d)"}}, {1, 1, {"a(c)", "a(d)"}}},
         {"r(b) := 1.00", "r(d) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b)", "a(c)"}}, {2, 0, {"a(c)", "a(b) := 0.5"}}, {1, 2, {"a(b) := 0.5"}}},
         {"r(b) := 1.00", "r(c) := 1.00", "r(b) := 0.50"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {2, 1, {"a(b)", "a(c)"}}}, {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b)"}}, {1, 0, {"a(b)"}}, {1, 1, {"a(c)"}}, {1, 1, {"a(c)"}}},
         {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 1, {"a(b)"}}, {1, 3, {"a(c)"}}, {0, 0, {"a(b)", "a(c)"}}}, {"r(b) := 1.00", "r(c) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b) := 0.5", "a(b) := 0.9"}}, {0, 0, {"a(b) := 0.9", "a(b) := 0.5", "a(b)"}}},
         {"r(b) := 0.50", "r(b) := 0.90", "r(b) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(b) := 0", "a(c)"}}, {1, 2, {"a(d)"}}, {0, 0, {"a(d)", "a(b) := 0", "a(c)"}}},
         {"r(b) := 0.00", "r(c) := 1.00", "r(d) := 1.00"}},
        {"#a(:x)", {{1, 0, {"a(\"s\")", "a(1)"}}, {0, 0, {"a(1.0)", "a(\"s\")", "a(s)"}}},
         {"r(\"s\") := 1.00", "r(1) := 1.00", "r(s) := 1.00"}},
        {"#a(:x, :y)", {{1, 0, {"a(b, c)", "a(c, b)"}}, {0, 0, {"a(c, b)", "a(b, b)"}}},
         {"r(b, c) := 1.00", "r(c, b) := 1.00", "r(b, b) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c)", "a(b, d)"}}, {0, 0, {"a(b, d)"}}}, {"r(c) := 1.00", "r(d) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c) := 0.5", "a(b, c) := 0.9"}}, {0, 0, {"a(b, c) := 0.9", "a(b, d)"}}},
         {"r(c) := 0.50", "r(c) := 0.90", "r(d) := 1.00"}},
        {"#a(b, :x)", {{1, 0, {"a(b, c)", "a(e, c)", "a(b, d)"}}, {1, 3, {"a(b, c)", "a(b, 1)", "a(b, e)"}}},
         {"r(c) := 1.00", "r(:x) := 0.00", "r(d) := 1.00", "r(1) := 1.00", "r(e) := 1.00"}},
        {"#a(:x, :y)", {{1, 0, {"a(b, c)", "a(b, d)", "a(e, c)"}}, {1, 3, {"a(e, d)"}}},
         {"r(b) := 1.00", "r(e) := 1.00"}, "[:x]", "#r(:w)"},
    };
    BUXTRef<BUXCGuid> records[] = {BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid()),
                                   BUXTRef<BUXCGuid>::retain(BUXCGuid::staticGuid())};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.goals) + ", case " + std::to_string(n++));
        for (bool named : {true, false}) {
            RecordingHost host;
            if (c.entry)
                ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule(c.entry, c.goals), incoming(c.asked)));
            else
                DUVFBFSolverDerive(host.record, question(c.goals), newContext());
            ASSERT_FALSE(host.queries.empty());
            for (const Reply& r : c.replies) {
                DUVCReply* reply = host.replyTo(host.queries[0], r.answers);
                if (named && r.source) reply->setHeld(records[r.source - 1].get(), r.from);
                DUVFBFSolverProcessReply(host.record, reply);
            }
            EXPECT_EQ(host.published, c.published) << (named ? "named" : "not named");
            EXPECT_EQ(host.replyTexts(), c.published) << (named ? "named" : "not named");
        }
    }
}

// A rule's premises are asked with the bindings of the query and of the answers before, whatever
// their terms: bound and free variables, the asker's own free variable, a wildcard, a variable
// with a constraint, a compound, a repeated variable, a limit, terms that need no substitution.
// The second premise is asked after one answer (the walk goes on in place) and after two (each
// branch asks it).
// A rule whose entry point takes the asked terms as they are asks its first premise with the
// terms they give, wherever the premise places them: the asked atoms (a variable of the asker's
// stays free), the premise's own final terms, and the fresh variables its goal's table keeps, one
// object for a name however often it comes. Premises the plan leaves alone (a compound, a
// wildcard, a constraint, a limit to substitute) are substituted as before.
TEST(GoalSolving, AFirstPremiseTakesTheAskedTermsWhereverItPlacesThem) {
    struct Case {
        const char* query;  // its variables are pinned as an asker's goal pins them
        const char* head;
        const char* body;
        std::string asked;
    };
    const Case cases[] = {
        {"#r(ann, bob)", "[:x, :y]", "#likes(:y, :x)", "#likes(bob, ann)"},
        {"#r(ann, :who)", "[:x, :y]", "#likes(:y, :x)", "#likes(:y, ann)"},
        {"#r(3, \"s\")", "[:x, :y]", "#likes(:x, k, :y, :x)", "#likes(3, k, \"s\", 3)"},
        {"#r(ann, :who)", "[:x, :y]", "#likes(:x, :w, :w, :y)", "#likes(ann, :w, :w, :y)"},
        {"#r(:p, :q)", "[:x, :y]", "#likes(:z, :x)", "#likes(:z, :x)"},
        {"#r(2.5)", "[:x]", "#likes(:x, :x) <0.5|1>", "#likes(2.500000, 2.500000) <0.500000|1>"},
        {"#r(ann)", "[:x]", "#likes(f(:x), :x)", "#likes(f(ann), ann)"},
        {"#r(ann)", "[:x]", "#likes(:x, _)", "#likes(ann, _)"},
        {"#r(ann)", "[:x]", "#likes(:x, :z ? [gt(1)])", "#likes(ann, :z ? [gt(1)])"},
        {"#r(ann)", "[:x]", "#likes(:x, :y), #knows(:y)", "#likes(ann, :y)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " by " + c.head + " :- " + c.body);
        DUVCPredicate* written = question(c.query)->predicates()->fetchAtIndex(0);
        DUVCList* terms = written->terms();
        std::vector<DUVBTerm*> pinned;
        for (uint64_t i = 0; i < terms->count(); ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            DUVCVariable* variable = term->asVariable();
            pinned.push_back(variable ? DUVCVariable::variableWithLabel_andPinning(variable->label(), 0x5eed) : term);
        }
        DUVCPredicate* goal = DUVCPredicate::predicateWithLabel_terms(
            written->label(), DUVCList::listWithTerms_length(pinned.data(), pinned.size()));
        DUVCPrototype* applied = rule(c.head, c.body);
        // As the search that chose the rule notes it.
        applied->noteEntryShape(DUVFDistinctFreeVariables(applied->entrypoint())
                                    ? DUVCPrototype::kDUVEntryShapeFreeVariables
                                    : DUVCPrototype::kDUVEntryShapeOther);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(
            host.record, applied, DUVCQuery::queryWithPredicate_context_andTTL(goal, newContext(), 10.0f)));
        ASSERT_THAT(host.queries, SizeIs(1));
        EXPECT_EQ(host.queryTexts()[0], c.asked);
        // The rule's entry point took the terms without the unifier (its first premise worked out).
        EXPECT_NE(applied->firstPlan(), 0u);
        DUVCList* sent = host.queries[0]->predicate()->terms();
        for (uint64_t i = 0; i < sent->count(); ++i) {
            DUVCVariable* variable = sent->fetchAtIndex(i)->asVariable();
            if (!variable) continue;
            EXPECT_NE(variable->pinning(), 0x5eedu) << "the asker's variable asked on";
            for (uint64_t j = 0; j < i; ++j) {
                if (DUVCVariable* other = sent->fetchAtIndex(j)->asVariable(); other && other->sameIdentifier(variable)) {
                    EXPECT_EQ(other, variable) << "two objects for one fresh variable";
                }
            }
        }
    }
}

TEST(GoalSolving, APremiseIsAskedWithItsBindingsWhateverItsTerms) {
    struct Case {
        const char* query;
        const char* body;
        std::vector<const char*> answers;  // to the first premise
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"#r(ann, :who)", "#likes(:x, :y), #knows(:y, :x)", {"likes(ann, bob)"},
         {"#likes(ann, :y)", "#knows(bob, ann)"}},
        {"#r(ann, :who)", "#likes(:x, :y), #knows(:y, :z)", {"likes(ann, bob)", "likes(ann, cy)"},
         {"#likes(ann, :y)", "#knows(bob, :z)", "#knows(cy, :z)"}},
        {"#r(:who, ann)", "#likes(:x, :z), #knows(:z, :y)", {"likes(bob, dan)"},
         {"#likes(:x, :z)", "#knows(dan, ann)"}},
        {"#r(ann, :who)", "#likes(:x, _), #knows(:x, :y)", {"likes(ann, bob)"},
         {"#likes(ann, _)", "#knows(ann, :y)"}},
        {"#r(ann, :who)", "#likes(f(:x), :y), #knows(g(:y, :x), :y)", {"likes(f(ann), bob)"},
         {"#likes(f(ann), :y)", "#knows(g(bob, ann), bob)"}},
        {"#r(ann, :who)", "#likes(:x, :x), #knows(:x, :y) <0.5|1>", {"likes(ann, ann)"},
         {"#likes(ann, ann)", "#knows(ann, :y) <0.500000|1>"}},
        {"#r(ann, :who)", "#likes(ann, bob), #knows(:x, :y)", {"likes(ann, bob)"},
         {"#likes(ann, bob)", "#knows(ann, :y)"}},
        {"#r(ann, 2)", "#likes(:x, :z ? [gt(:y)]), #knows(:x, :y)", {"likes(ann, 3)"},
         {"#likes(ann, :z ? [gt(2)])", "#knows(ann, 2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " by " + c.body);
        RecordingHost host;
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x, :y]", c.body), incoming(c.query)));
        ASSERT_THAT(host.queries, SizeIs(1));
        DUVFBFSolverProcessReply(host.record, host.replyTo(host.queries[0], c.answers));
        EXPECT_EQ(host.queryTexts(), c.asked);
        // The free variable a premise is asked with is the one its goal's branches share.
        if (c.answers.size() == 2) {
            ASSERT_THAT(host.queries, SizeIs(3));
            EXPECT_EQ(host.queries[1]->predicate()->terms()->fetchAtIndex(1),
                      host.queries[2]->predicate()->terms()->fetchAtIndex(1));
        }
    }
}
