// Rules defined and revoked by questions through the program: a rule built from a question's
// terms is the same rule as one read from text, or built by another question, whatever its
// variables are called, so it is defined once and revoked for good, and /save shows it so.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

struct Saved {
    std::map<std::string, int> blocks;  // how many blocks of each label
    std::map<std::string, int> rules;   // how many rules in the blocks of each label
};

// Counts the blocks and rules of a saved file: a block starts with its label at the start of a
// line, a rule is a line holding ":-".
Saved readSaved(const std::string& text) {
    Saved saved;
    std::istringstream in(text);
    std::string line, label;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '}' && line.find(" {") != std::string::npos) {
            label = line.substr(0, line.find(' '));
            ++saved.blocks[label];
        } else if (line.find(":-") != std::string::npos) {
            ++saved.rules[label];
        }
    }
    return saved;
}

// How many solvers of the label a listing shows.
size_t solversListed(const std::string& output, const std::string& label) {
    const std::string line = "DUVCBFSolver\t" + label;
    size_t found = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        const size_t end = at + line.size();
        if (end < output.size() && (output[end] == '\n' || output[end] == '\r')) ++found;
    }
    return found;
}

// Lists the elementals until `count` solvers of the label are among them: a defined rule's
// solver is attached after the definition has answered. False when they never come.
bool waitForSolvers(Quor& quor, const std::string& label, size_t count, int* lists) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const size_t from = quor.output().size();
        quor.type("/list");
        if (!quor.waitFor("elementals listed in", ++*lists)) return false;
        if (solversListed(quor.output().substr(from), label) >= count) return true;
    }
    return false;
}

}  // namespace

TEST(Rules, RulesWithVariablesAreDefinedOnceAndRevokedByQuestions) {
    Scratch folder;
    folder.write("rules.txt",
                 "a { (1); (2); }\n"
                 "r { (:x) :- #a(:x); }\n"
                 "t { (:x) :- #a(:x); }\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"rules.txt"});
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();

    // Each question answers one line (the two of `#r` first, to show the rule at work). A
    // question after a definition of a new label waits for its solver to be attached.
    struct Step {
        const char* question;
        size_t answers;
        const char* solver;
        size_t solvers = 1;  // of that label, once the step is done
    } steps[] = {
        {"#r(:y)", 2, nullptr},
        // The rule read from text, revoked by a question that names its variable alike ...
        {"revoke(r, [:x], [], [[[], a(:x)]])", 1, nullptr},
        // ... the rule read from text, defined again by a question under another name: no second
        // solver for t ...
        {"define(t, [:z], [], [[[], a(:z)]])", 1, nullptr},
        // ... a new rule defined twice, by questions with their own pinnings and names ...
        {"define(s, [:x], [], [[[], a(:x)]])", 1, "s"},
        {"define(s, [:w], [], [[[], a(:w)]])", 1, nullptr},
        // ... a new rule defined, then revoked by a renamed one ...
        {"define(u, [:x, :y], [], [[[], a(:x)], [[], a(:y)]])", 1, "u"},
        {"revoke(u, [:q, :p], [], [[[], a(:q)], [[], a(:p)]])", 1, nullptr},
        // ... and a new rule defined twice by one question, under two names: one solver.
        {"define(v, [:x], [], [[[], a(:x)]]), define(v, [:w], [], [[[], a(:w)]])", 1, "v"},
    };
    size_t seen = 0;
    int lists = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.question);
        quor.type(step.question);
        seen += step.answers;
        ASSERT_TRUE(quor.waitForLines("-> ", seen)) << quor.output();
        if (step.solver) {
            ASSERT_TRUE(waitForSolvers(quor, step.solver, step.solvers, &lists)) << quor.output();
        }
    }
    quor.type("/save(\"saved.txt\")");
    ASSERT_TRUE(quor.waitFor("save : completed in ")) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);

    const std::string text = folder.read("saved.txt");
    const Saved saved = readSaved(text);
    EXPECT_EQ(saved.blocks,
              (std::map<std::string, int>{{"a", 1}, {"r", 1}, {"s", 1}, {"t", 1}, {"u", 1}, {"v", 1}}))
        << text;
    EXPECT_EQ(saved.rules, (std::map<std::string, int>{{"s", 1}, {"t", 1}, {"v", 1}})) << text;
}
