// Questions given up through the real program: a question still at work at its time to live, or
// past its memory bound, prints one line that says so with the number of answers it printed,
// and prints nothing more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

// A recursion without end that answers nothing, and one that answers a new number at every level.
const char kKnowledge[] =
    "up {\n    (:n) :- add(:n, 1, :m), #up(:m);\n}\n"
    "nat {\n    (0);\n    (:m) :- #nat(:n), add(:n, 1, :m);\n}\n";

TEST(GivingUp, AQuestionGivenUpSaysSoOnceWithTheAnswersItPrinted) {
    struct Case {
        const char* name;
        const char* config;
        const char* question;
        const char* line;  // the given-up line up to its count
        bool answers;      // the question prints answers before it is given up
    } cases[] = {
        {"time to live, nothing answered", R"({"substrate": {"ttl": {"type": "real", "data": 0.5}}})", "#up(0)",
         "given up at its time to live after ", false},
        {"time to live, a stream of answers", R"({"substrate": {"ttl": {"type": "real", "data": 0.5}}})",
         "#nat(:n)", "given up at its time to live after ", true},
        // A time to live far beyond the test's patience: on a slow (emulated, loaded) machine the
        // default 15 s ran out before the recursion had grown by its bound.
        {"memory bound",
         R"({"substrate": {"memory": {"type": "uint", "data": 32}, "ttl": {"type": "real", "data": 600}}})",
         "#up(0)", "given up at its memory bound after ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(QUOR_TESTS_EMULATED)
        // The stream's left recursion queues work faster than an emulated program serves it:
        // its quitting may outlast the test's patience there.
        if (c.answers) continue;
#endif
        Scratch folder;
        folder.write("quor.json", c.config);
        folder.write("knowledge.txt", kKnowledge);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        // The rules' solvers are attached (a question asked before would find no provider).
        quor.type("/list");
        ASSERT_TRUE(quor.waitFor("DUVCBFSolver\tup")) << quor.output();
        ASSERT_TRUE(quor.waitFor("DUVCBFSolver\tnat")) << quor.output();
        quor.type(c.question);
        ASSERT_TRUE(quor.waitFor(c.line)) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        std::vector<std::string> lines = quor.lines();
        std::vector<std::string> given = linesStartingWith(quor.output(), "given up ");
        ASSERT_EQ(given.size(), 1u) << quor.output();
        size_t at = 0;
        while (at < lines.size() && lines[at] != given[0]) at++;
        ASSERT_LT(at, lines.size());
        size_t printed = 0;
        for (size_t i = 0; i < at; i++) printed += lines[i].rfind("-> ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(given[0], c.line + std::to_string(printed) + " answers");
        EXPECT_EQ(printed != 0, c.answers) << quor.output();
        // Nothing of the question follows it.
        for (size_t i = at + 1; i < lines.size(); i++) EXPECT_NE(lines[i].rfind("-> ", 0), 0u) << lines[i];
    }
}

// An enumeration that would give more answers than one call may is refused at once, naming the
// call and the bound, under its own question (in place or offloaded); the next question is
// answered as ever.
TEST(GivingUp, AnEnumerationPastTheAnswerLimitIsRefusedNamingTheBound) {
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    const char* questions[] = {"rng.uint(1, 2000000, :n), lt(:n, 3)", "&rng.uint(1, 2000000, :n), lt(:n, 3)",
                               "rng.span(<0|5000000>, 1, :x)"};
    for (const char* question : questions) quor.type(question);
    quor.type("eq(1, :v)");
    ASSERT_TRUE(quor.waitFor("-> ( 1 ) := 1.00")) << quor.output();
    quor.type("/bye");
    // The refused questions make a script's status 1.
    EXPECT_EQ(quor.finish(), 1);
    std::string text = quor.output();
    for (const char* question : questions) {
        std::string call = std::string(question).substr(question[0] == '&' ? 1 : 0);
        call = call.substr(0, call.find(", lt("));
        EXPECT_NE(text.find(std::string("?- ") + question + "\nerror: " + call +
                            " gives more than 1000000 answers, the most one call may give (in questioner)\n?- "),
                  std::string::npos)
            << question << "\n" << text;
    }
    EXPECT_EQ(text.find("out of memory"), std::string::npos) << text;
    EXPECT_EQ(linesStartingWith(text, "given up ").size(), 0u) << text;
}

}  // namespace
