// Facts that hold variables, through the program: every fact whose terms unify with a goal answers
// it, whether it holds a variable or not, in every kind of holder that may hold such a fact (a
// fact holder, indexed or not, a rule solver's block, a soup store; a delimited text store reads
// atoms only), asked directly, through a rule and through a join, and after a fact with a variable
// was asserted into a block of ground facts. A ground fact that matches never hides a fact with a
// variable that matches too (a more general question used to find less than a narrower one).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

// The two facts of label `edge`: one with a variable, one ground.
struct Fact {
    const char* clause;     // as written in a block
    const char* asserted;   // as asserted: the terms and the truth
};
const Fact kVariable = {"(c, :any, 4) := 0.5;", "[c, :any, 4], 0.5"};
const Fact kGround = {"(c, c, 6) := 0.4;", "[c, c, 6], 0.4"};

// A question's terms and the answer each fact gives it (nothing: it does not match).
struct Question {
    const char* terms;
    const char* byVariable;
    const char* byGround;
};
const Question kQuestions[] = {
    {"(:x, :y, :n)", "-> ( c , :y , 4 ) := 0.50 (T)", "-> ( c , c , 6 ) := 0.40 (T)"},
    {"(:x, :y, 4)", "-> ( c , :y ) := 0.50 (T)", nullptr},
    {"(c, :y, :n)", "-> ( :y , 4 ) := 0.50 (T)", "-> ( c , 6 ) := 0.40 (T)"},
    {"(:x, :x, :n)", "-> ( c , 4 ) := 0.50 (T)", "-> ( c , 6 ) := 0.40 (T)"},
    {"(c, c, :n)", "-> ( 4 ) := 0.50 (T)", "-> ( 6 ) := 0.40 (T)"},
    {"(c, d, 4)", "-> (  ) := 0.50 (T)", nullptr},
};

// The labels a question is asked of: the holder itself, a rule that asks it, and a join that asks
// it once per key (with the key bound, as a join's second goal is asked).
const char* const kWays[] = {"edge", "via", "pair"};
const char kRules[] =
    "via { (:x, :y, :n) :- #edge(:x, :y, :n); }\n"
    "key { (c); }\n"
    "pair { (:x, :y, :n) :- #key(:x), #edge(:x, :y, :n); }\n";

// What holds `edge`.
struct Holder {
    const char* name;
    const char* properties;  // the block's properties
    const char* rule;        // a rule added to the block (the block is then a rule solver's)
    bool fillers;            // enough other facts for the holder to index a bound position on demand
    bool stored;             // a store on a file: every fact of the block is asserted into it
};

void PrintTo(const Holder& holder, std::ostream* out) { *out << holder.name; }

// Four-term facts that no question matches.
std::string fillers() {
    std::string text;
    for (int i = 0; i < 20; i++) text += " (f" + std::to_string(i) + ", f, f, " + std::to_string(i) + ");";
    return text;
}

// The facts of `edge`: written in its block, then asserted.
struct Block {
    const char* name;
    std::vector<Fact> written;
    std::vector<Fact> asserted;
};
const Block kBlocks[] = {
    {"ground", {kGround}, {}},
    {"variable", {kVariable}, {}},
    {"mixed", {kVariable, kGround}, {}},
    {"ground, then a fact with a variable asserted", {kGround}, {kVariable}},
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The knowledge file of a holder and a block.
std::string knowledgeOf(const Holder& holder, const Block& block) {
    std::string text = std::string("edge ") + holder.properties;
    if (!holder.stored) {
        text += " {";
        for (const Fact& fact : block.written) text += std::string(" ") + fact.clause;
        if (holder.fillers) text += fillers();
        text += std::string(" ") + holder.rule + " }";
    }
    return text + "\n" + kRules;
}

const char kSentinel[] = "-> (  ) := 1.00 (T)";

// A session of the program with a knowledge file, whose questions are asked one at a time.
class Session {
public:
    Session(const Scratch& folder) : iQuor(Quor::Mode::Pipes, folder.path(), {"edge.qor"}) {}

    bool loaded() { return iQuor.waitFor("load : loading completed"); }
    const std::string& output() const { return iQuor.output(); }

    // Asks the question, waits for `count` answers and for the answer of a question asked after
    // it (so that any answer beyond them shows too): the answer lines between, numbers left out.
    // Empty with `complete` false when they did not come.
    std::vector<std::string> ask(const std::string& question, size_t count, bool* complete) {
        iQuor.type(question);
        *complete = iQuor.waitForLines("-> ", iSeen + count);
        if (!*complete) return {};
        iQuor.type("gt(2, 1)");
        *complete = iQuor.waitForLines("-> ", iSeen + count + 1);
        std::vector<std::string> lines = linesStartingWith(maskTimes(iQuor.output()), "-> ");
        std::vector<std::string> answers;
        for (size_t i = iSeen; i < lines.size(); i++) answers.push_back(lines[i].substr(0, lines[i].rfind(' ')));
        iSeen = lines.size();
        // The last is the answer of the question asked after (each question numbers from 1).
        if (answers.empty() || answers.back() != kSentinel) *complete = false;
        if (!answers.empty()) answers.pop_back();
        return answers;
    }

    int bye() {
        iQuor.type("/bye");
        return iQuor.finish();
    }

private:
    Quor iQuor;
    size_t iSeen = 0;
};

class VariableFacts : public ::testing::TestWithParam<Holder> {};

}  // namespace

TEST_P(VariableFacts, EveryMatchingFactAnswers) {
    const Holder& holder = GetParam();
    for (const Block& block : kBlocks) {
        SCOPED_TRACE(block.name);
        Scratch folder;
        folder.write("edge.qor", knowledgeOf(holder, block));
        Session session(folder);
        ASSERT_TRUE(session.loaded()) << session.output();
        std::vector<Fact> held = block.written;
        held.insert(held.end(), block.asserted.begin(), block.asserted.end());
        bool holdsVariable = false, holdsGround = false;
        for (const Fact& fact : held) (fact.clause == kVariable.clause ? holdsVariable : holdsGround) = true;
        // A store on a file is given every fact by assertion; the other holders the block's own.
        const std::vector<Fact>& asserted = holder.stored ? held : block.asserted;
        bool complete = false;
        for (const Fact& fact : asserted) {
            std::string assertion = std::string("assert(edge, ") + fact.asserted + ")";
            session.ask(assertion, 1, &complete);
            ASSERT_TRUE(complete) << assertion << "\n" << session.output();
        }
        for (const char* way : kWays) {
            for (const Question& q : kQuestions) {
                std::string question = std::string("#") + way + q.terms;
                SCOPED_TRACE(question);
                std::vector<std::string> expected;
                if (holdsVariable && q.byVariable) expected.push_back(q.byVariable);
                if (holdsGround && q.byGround) expected.push_back(q.byGround);
                std::vector<std::string> answers = session.ask(question, expected.size(), &complete);
                ASSERT_TRUE(complete) << session.output();
                EXPECT_EQ(sorted(answers), sorted(expected)) << session.output();
            }
        }
        EXPECT_EQ(session.bye(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, VariableFacts,
    ::testing::Values(Holder{"FactHolder", "", "", false, false},
                      Holder{"IndexedFactHolder", "{index = [0, 1, 2]}", "", false, false},
                      Holder{"FactHolderIndexedOnDemand", "", "", true, false},
                      Holder{"RuleSolver", "", "(z) :- gt(2, 1);", false, false},
                      Holder{"SoupStore", "{class = DUVCSBFStore, filepath = \"edge.soup\"}", "", false, true},
                      Holder{"IndexedOffloadedSoupStore",
                             "{class = DUVCSBFStore, filepath = \"edge.soup\", index = [0, 1, 2], offloaded = yes}",
                             "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });
