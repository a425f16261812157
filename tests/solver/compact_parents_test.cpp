// A goal that parents a compact branch kept as its rule: each level of a right recursion over
// facts asked by a call waits as its rules alone and the branch that asks the next level. The
// parent is made again whenever a branch needs it, and the question answers as the plain path
// answers it (compact branches turned off): more answers reaching the branches, level by level or
// climbing, a provider joining either label, expiry, the question revoked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bux/array.h"
#include "bux/toolbox.h"
#include "solver_support.h"

using namespace solvertest;

namespace {

enum class Then { MoreAnswers, ProviderJoinsFacts, ProviderJoinsOwn, Expires, Revoked };

// What the question and the world saw: the replies to the question, the queries sent after the
// chain was built, the scraps (label and count of contexts), and what the records kept.
struct Seen {
    std::vector<std::string> replies;
    std::vector<std::string> laterQueries;
    std::vector<std::string> scraps;
    size_t wholeGoals = 0;
    size_t rules = 0;
};

class ChainOfFactsAskedByACall {
public:
    RecordingHost host{"anc"};
    DUVCPrototype* base = rule("[:x, :y]", "#p(:x, :y)");
    DUVCPrototype* step = rule("[:x, :y]", "#p(:x, :z), #anc(:z, :y)");
    DUVCQuery* top = nullptr;

    // a -> b -> c -> d: the question anc(a, :y), each level asked in place.
    void build() {
        host.keepsAnswers = true;
        host.climbs = true;
        host.together.insert("p");
        host.here.insert("p");
        top = DUVCQuery::queryWithPredicate_context_andTTL(question("#anc(a, :y)")->predicates()->fetchAtIndex(0),
                                                          DUVCContext::context(), 10.0f);
        DUVCQuery* asked = top;
        const char* next[] = {"b", "c", "d", nullptr};
        const char* at[] = {"a", "b", "c", "d"};
        for (int level = 0; level < 4; ++level) {
            DUVFBFSolverExecuteWithQuery(host.record, base, asked);
            DUVFBFSolverExecuteWithQuery(host.record, step, asked);
            DUVFBFSolverSendInquiries(host.record);
            std::string fact = next[level] ? std::string("p(") + at[level] + ", " + next[level] + ") := 0.9" : "";
            std::vector<const char*> facts;
            if (next[level]) facts.push_back(fact.c_str());
            size_t before = host.queries.size();
            answer(std::string("#p(") + at[level] + ", :y)", facts);
            answer(std::string("#p(") + at[level] + ", :z)", facts);
            settle();
            if (!next[level]) break;
            asked = lastQuery(std::string("#anc(") + next[level] + ", :y)", before);
            if (!asked) break;
        }
    }

    // The last query sent with the text, from `from` on.
    DUVCQuery* lastQuery(const std::string& text, size_t from = 0) {
        std::vector<std::string> texts = host.queryTexts();
        for (size_t i = texts.size(); i-- > from;)
            if (texts[i] == text) return host.queries[i].get();
        return nullptr;
    }
    void answer(const std::string& text, const std::vector<const char*>& facts) {
        DUVCQuery* query = lastQuery(text);
        ASSERT_NE(query, nullptr) << text;
        DUVFBFSolverProcessReply(host.record, host.replyTo(query, facts));
    }
    // Hands over what climbed and what was kept in place until nothing is left.
    void settle() {
        for (int rounds = 0; rounds < 32 && (!host.climbed.empty() || !host.kept.empty()); ++rounds) {
            std::vector<DUVTBFSolverClimbed> climbed;
            climbed.swap(host.climbed);
            for (auto& each : climbed)
                if (!DUVFBFSolverProcessClimbed(host.record, each))
                    DUVFBFSolverProcessAnswers(host.record, each.mAsker.get(), each.mGoal, each.mStatements.get());
            std::vector<RecordingHost::KeptAnswers> kept;
            kept.swap(host.kept);
            for (auto& block : kept)
                DUVFBFSolverProcessAnswers(host.record, block.asker.get(), block.goal, block.statements.get());
        }
    }
    void count(Seen* seen) {
        seen->wholeGoals = 0;
        seen->rules = 0;
        host.record->queries.forEach([&](DUVCBFSolverQuery* query) {
            for (uint64_t g = 0; g < query->goalCount(); ++g) {
                seen->wholeGoals += query->goalAtIndex(g) != nullptr;
                seen->rules += query->firstAtIndex(g) != nullptr;
            }
        });
    }
};

Seen run(Then then, bool compact, Seen* built) {
    BUXTTestClock clock;
    DUVTBFSolverFastPaths paths;
    paths.mCompactBranches = compact;
    gDUVBFSolverFastPaths = paths;
    ChainOfFactsAskedByACall chain;
    RecordingHost& host = chain.host;
    chain.build();
    chain.count(built);
    built->replies.clear();
    for (auto& reply : host.replies)
        if (reply->context()->compareTo(chain.top->context()) == 0)
            for (uint64_t i = 0; i < reply->statements()->count(); ++i)
                built->replies.push_back(show(reply->statements()->fetchAtIndex(i)));
    size_t queriesBefore = host.queries.size();
    switch (then) {
        case Then::MoreAnswers:
            // A late fact at the bottom level: one that climbs, one false that goes level by level
            // through every branch, and a fact for the level above.
            chain.answer("#p(c, :y)", {"p(c, e) := 0.5", "p(c, f) := 0"});
            chain.settle();
            chain.answer("#p(b, :y)", {"p(b, g) := 0.7"});
            chain.settle();
            break;
        case Then::ProviderJoinsFacts:
            DUVFBFSolverRestateQueries(host.record, BUX_STR("p"),
                                       BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
            chain.answer("#p(c, :y)", {"p(c, e) := 0.5"});
            chain.settle();
            break;
        case Then::ProviderJoinsOwn:
            DUVFBFSolverRestateQueries(host.record, BUX_STR("anc"),
                                       BUXCObjectArray::arrayWithObjects(BUXCGuid::staticGuid(), nullptr));
            chain.settle();
            chain.answer("#p(c, :y)", {"p(c, e) := 0.5", "p(c, f) := 0"});
            chain.settle();
            break;
        case Then::Expires:
            clock.advance(30.0);
            DUVFBFSolverCleanseQueries(host.record);
            break;
        case Then::Revoked:
            EXPECT_TRUE(DUVFBFSolverRevoke(host.record, chain.top->context()));
            break;
    }
    Seen seen;
    for (auto& reply : host.replies)
        if (reply->context()->compareTo(chain.top->context()) == 0)
            for (uint64_t i = 0; i < reply->statements()->count(); ++i)
                seen.replies.push_back(show(reply->statements()->fetchAtIndex(i)));
    // In no order: records are visited in their table's order, which their GUIDs make.
    std::vector<std::string> texts = host.queryTexts();
    seen.laterQueries.assign(texts.begin() + static_cast<std::ptrdiff_t>(queriesBefore), texts.end());
    std::sort(seen.laterQueries.begin(), seen.laterQueries.end());
    std::map<std::string, uint64_t> scrapped;
    for (auto& scrap : host.scraps) scrapped[show(scrap->label())] += scrap->awaiting()->count();
    for (auto& [label, contexts] : scrapped) seen.scraps.push_back(label + " " + std::to_string(contexts));
    chain.count(&seen);
    return seen;
}

}  // namespace

TEST(CompactParents, EachLevelWaitsAsItsRulesAndAnswersAsThePlainPath) {
    struct Restore {
        ~Restore() { gDUVBFSolverFastPaths = DUVTBFSolverFastPaths(); }
    } restore;
    for (Then then : {Then::MoreAnswers, Then::ProviderJoinsFacts, Then::ProviderJoinsOwn, Then::Expires, Then::Revoked}) {
        SCOPED_TRACE(static_cast<int>(then));
        Seen builtCompact;
        Seen builtPlain;
        Seen compact = run(then, true, &builtCompact);
        Seen plain = run(then, false, &builtPlain);
        // Built: every answer of the chain reached the question, and no level keeps a goal whole:
        // each keeps its two rules and the compact branch asking the level below.
        EXPECT_EQ(builtCompact.replies, builtPlain.replies);
        EXPECT_EQ(builtCompact.replies,
                  (std::vector<std::string>{"anc(a, b) := 0.90", "anc(a, c) := 0.90", "anc(a, d) := 0.90"}));
        EXPECT_EQ(builtCompact.wholeGoals, 0u);
        EXPECT_EQ(builtCompact.rules, 8u);
        EXPECT_GT(builtPlain.wholeGoals, 0u);
        // And afterwards the same as the plain path.
        EXPECT_EQ(compact.replies, plain.replies);
        EXPECT_EQ(compact.laterQueries, plain.laterQueries);
        EXPECT_EQ(compact.scraps, plain.scraps);
        if (then == Then::MoreAnswers) {
            EXPECT_EQ(compact.replies.size(), 6u);
            // Made goals again for the answers, the parents went back to their rules: the goals
            // left whole are the two the late replies reached (the first rule's at b and c).
            EXPECT_EQ(compact.wholeGoals, 2u);
            EXPECT_EQ(compact.rules, 6u);
        }
        if (then == Then::ProviderJoinsOwn) {
            EXPECT_EQ(compact.laterQueries.size(), 3u);
        }
        if (then == Then::Expires || then == Then::Revoked) {
            EXPECT_FALSE(compact.scraps.empty());
        }
    }
}
