// Questions given up through the real program: a question still at work at its time to live, or
// past its memory bound, prints one line that says so with the number of answers it printed,
// and prints nothing more. Its work stops then: quitting does not wait for it, and an idle
// program does nothing after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

using Clock = std::chrono::steady_clock;


// Every edge (i, j), i != j, of `nodes` nodes, and paths of six edges back to where they start:
// a question over it has billions of paths to walk, each edge asked of its holder by a walk of
// its own.
std::string denseGraph(int nodes) {
    std::string text = "e {\n";
    for (int i = 0; i < nodes; i++)
        for (int j = 0; j < nodes; j++)
            if (i != j) text += "    (n" + std::to_string(i) + ", n" + std::to_string(j) + ");\n";
    text += "}\n";
    text += "p5 {\n    (:A, :F) :- #e(:A, :B), #e(:B, :C), #e(:C, :D), #e(:D, :E), #e(:E, :F), #e(:F, :A);\n}\n";
    return text;
}

// How long work nobody wants any more may hold the program up: a quarter of the patience (5 s on
// a plain build, more where the program runs slower), where it used to take 4 to 50 s.
std::chrono::milliseconds endsWithin() { return e2e::patience() / 4; }

// The processor time the process has used, in seconds (-1 when it cannot be read).
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state, then 10 fields, then utime and stime.
    for (int i = 0; i < 11 && fields >> field; i++) {
    }
    if (!(fields >> user >> system)) return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
        ASSERT_TRUE(quor.solversReady({"up", "nat"})) << quor.output();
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

// What each asking of one question printed, from its echo to the next line's: its answers and
// its lines that say it was given up at its time to live.
struct Round {
    int answers = 0;
    int givenUp = 0;
};

std::vector<Round> roundsOf(const std::vector<std::string>& lines, const std::string& echo) {
    std::vector<Round> rounds;
    bool inQuestion = false;
    for (const std::string& line : lines) {
        if (line.rfind("?- ", 0) == 0) {
            inQuestion = line == echo;
            if (inQuestion) rounds.emplace_back();
        } else if (inQuestion && line.rfind("-> ", 0) == 0) {
            rounds.back().answers++;
        } else if (inQuestion && line.rfind("given up at its time to live after ", 0) == 0) {
            rounds.back().givenUp++;
        }
    }
    return rounds;
}

// A question asked again and again with a time to live far shorter than its answering takes: each
// time it prints all its answers or, cut short, the line that says it was given up. Before, a
// record that found its time run out between two looks at the turn's clock dropped its sub-query
// without telling the question (a right recursion down a chain, two runs in four at 100k links and
// a time to live of 0.5 s), and so did a fact holder whose walk of a long answer ran out of time
// (eight questions in ten over 300k facts at 0.1 s): the question then settled quietly with
// answers missing.
TEST(GivingUp, AQuestionCutShortAtItsTimeToLiveAlwaysSaysSo) {
    const struct {
        const char* name;
        int rounds;
        int links;
        bool rules;
        const char* question;
        const char* ready;
    } cases[] = {{"right recursion", 20, 100000, true, "#anc(k0, :y)", "anc"},
                 {"fact holder's walk", 10, 200000, false, "#hyp(:x, :y)", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 0.2}}})");
        std::string chain = "hyp {index = [0, 1]} {\n";
        for (int i = 0; i < c.links; i++) chain += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
        chain += "}\n";
        if (c.rules) chain += "anc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n";
        folder.write("chain.txt", chain);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"chain.txt"});
        if (c.ready) {
            ASSERT_TRUE(quor.solversReady({c.ready})) << quor.output();
        } else {
            ASSERT_TRUE(quor.ready()) << quor.output();
        }
        for (int i = 0; i < c.rounds; i++) quor.type(c.question);
        // Waited for while the answers flow: a loaded machine takes longer over the rounds than
        // quitting may take.
        quor.type("eq(done, :x)");
        ASSERT_TRUE(quor.waitFor("-> ( done )")) << quor.output().substr(0, 2000);
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        std::vector<Round> rounds = roundsOf(quor.lines(), std::string("?- ") + c.question);
        ASSERT_EQ(rounds.size(), static_cast<size_t>(c.rounds)) << quor.output().substr(0, 2000);
        for (size_t i = 0; i < rounds.size(); i++) {
            SCOPED_TRACE("question " + std::to_string(i + 1));
            EXPECT_LE(rounds[i].givenUp, 1);
            EXPECT_TRUE(rounds[i].answers == c.links || rounds[i].givenUp == 1)
                << rounds[i].answers << " answers of " << c.links << ", and no line that says it was given up";
        }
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

// Quitting does not wait for work nobody wants any more: the end of input, /bye and the interrupt
// end the program at once, whether the question was given up already (its holder had thousands of
// walks and queued queries for it) or still at work. Before, the program served that backlog item
// by item first: 4 to 50 seconds.
TEST(GivingUp, QuittingEndsTheProgramAtOnceWhateverWasGivenUp) {
    enum class Quit { EndOfInput, Bye, Interrupt };
    struct Case {
        const char* name;
        Quor::Mode mode;
        bool givenUp;  // quits once the question was given up, or while it works
        Quit quit;
    } cases[] = {
        {"end of input after the give-up", Quor::Mode::Pipes, true, Quit::EndOfInput},
        {"/bye after the give-up", Quor::Mode::Pipes, true, Quit::Bye},
        {"interrupt after the give-up", Quor::Mode::Pipes, true, Quit::Interrupt},
        {"interrupt while it works", Quor::Mode::Pipes, false, Quit::Interrupt},
        {"interrupt key while it works", Quor::Mode::Terminal, false, Quit::Interrupt},
    };
    // Far more than the program takes (a tenth of a second or so), far less than it took before.
    const auto kEndsWithin = endsWithin();
    Scratch folder;
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 5}}})");
    folder.write("graph.txt", denseGraph(40));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quor quor(c.mode, folder.path(), {"graph.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.solversReady({"p5"})) << quor.output();
        quor.type("#p5(:A, :F)");
        if (c.givenUp) {
            // At its time to live, or at its memory bound: its backlog reaches the bound at about
            // the same time.
            ASSERT_TRUE(quor.waitFor(" after 0 answers")) << quor.output();
            ASSERT_NE(quor.output().find("given up at its "), std::string::npos) << quor.output();
        } else {
            // Well into its work, with its backlog growing.
            quor.printedWithin(std::chrono::seconds(3));
            ASSERT_EQ(quor.output().find("given up"), std::string::npos) << quor.output();
        }
        const auto told = Clock::now();
        switch (c.quit) {
            case Quit::EndOfInput:
                quor.closeInput();
                break;
            case Quit::Bye:
                quor.type("/bye");
                break;
            case Quit::Interrupt:
                quor.interrupt();
                break;
        }
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        const auto took = Clock::now() - told;
        EXPECT_LT(took, kEndsWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms to end";
        EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
    }
}

// A background that asks an offloaded store faster than the store reads its file (a query at
// every tick of a millisecond, a file that takes a few milliseconds a query) does not hold the
// end: quitting ends the program at once. Before, the store's one action served its queue while
// the ticker kept filling it, and quitting waited for that action to serve the whole backlog.
TEST(GivingUp, QuittingEndsTheProgramWhileTheBackgroundOutpacesAStore) {
    const auto kEndsWithin = endsWithin();
    Scratch folder;
    std::string rows;
    for (int i = 0; i < 100000; i++) rows += "k" + std::to_string(i) + "," + std::to_string(i) + "\n";
    folder.write("rows.csv", rows);
    folder.write("background.txt",
                 "rows {class = DUVCCSVStore, filepath = \"rows.csv\", delimiter = \",\", columns = [symbol, number], "
                 "offloaded = yes}\n"
                 "clock {class = QORCTicker, tick = 0.001}\n"
                 "churn {\n    (:c, :n) :- @clock(:c, :t), #rows(k7, :n);\n}\n"
                 "told {\n    (:c) :- @clock(:c, :t), eq(:c, 500), console.puts(\"the background is busy\");\n}\n");
    for (const bool bye : {true, false}) {
        SCOPED_TRACE(bye ? "/bye" : "end of input");
        Quor quor(Quor::Mode::Pipes, folder.path(), {"background.txt"});
        ASSERT_TRUE(quor.waitFor("the background is busy")) << quor.output();
        const auto told = Clock::now();
        if (bye)
            quor.type("/bye");
        else
            quor.closeInput();
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        const auto took = Clock::now() - told;
        EXPECT_LT(took, kEndsWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                     << " ms to end";
        EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
    }
}

// Once a question given up has let go of what it held, the program is idle as it was before the
// question: no processor time goes on over a quiet stretch. Before, the watcher kept looking every
// few milliseconds and handed memory back after every pulse until the question's time to live had
// run out (here two minutes): a tenth of a processor.
TEST(GivingUp, AnIdleProgramUsesNoProcessorAfterAGiveUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the resident size is the sanitizer's here";
#endif
    Scratch folder;
    folder.write("quor.json",
                 R"({"substrate": {"memory": {"type": "uint", "data": 64}, "ttl": {"type": "real", "data": 120}}})");
    // A recursion without end, a record for each level.
    folder.write("knowledge.txt", "up {\n    (:n) :- add(:n, 1, :m), #up(:m);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
    ASSERT_TRUE(quor.solversReady({"up"})) << quor.output();
    constexpr auto kStretch = std::chrono::seconds(4);
    const long beforeKB = quor.residentKB();
    double from = processorSeconds(quor.pid());
    quor.printedWithin(kStretch);
    const double idleBefore = processorSeconds(quor.pid()) - from;

    quor.type("#up(0)");
    ASSERT_TRUE(quor.waitFor("given up at its memory bound after 0 answers")) << quor.output();
    const auto givenUp = Clock::now();
    // Its memory handed back (within a second or so): its work is over.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (quor.residentKB() - beforeKB > 24 * 1024 && Clock::now() < deadline) quor.printedWithin(std::chrono::milliseconds(100));
    ASSERT_LE(quor.residentKB() - beforeKB, 24 * 1024) << "KiB before " << beforeKB << ", now " << quor.residentKB();
    // On a loaded machine the program may not be quiet by the time the first hand-back has freed
    // the memory; the watcher then looks for quiet until its last hand-back, five seconds after
    // the give-up. The quiet stretch is measured after that.
    const auto settled = givenUp + std::chrono::seconds(6);
    if (Clock::now() < settled)
        quor.printedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(settled - Clock::now()));
    from = processorSeconds(quor.pid());
    quor.printedWithin(kStretch);
    const double idleAfter = processorSeconds(quor.pid()) - from;
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    ASSERT_GE(idleBefore, 0.0);
    ASSERT_GE(idleAfter, 0.0);
    EXPECT_LT(idleAfter, idleBefore + 0.2) << "processor seconds over " << kStretch.count()
                                            << " idle seconds: before the question " << idleBefore << ", after it "
                                            << idleAfter;
}

// A question given up at its memory bound lets go of what it held, which goes back to the
// system, and the next question is answered: a recursion that keeps a record for each level, and
// a chain whose records keep the answers below them (the real workloads' shape). The solver that
// lets go of the given-up question's records, a piece at a time, answers a question of its own
// meanwhile, whole.
TEST(GivingUp, WhatAQuestionGivenUpAtItsBoundHeldGoesBackAndTheNextIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the resident size is the sanitizer's here";
#endif
    // Long enough to pass the bound on a 32-bit processor too, whose levels are smaller (60,000
    // links were answered whole there within it).
    std::string chain = "hyp {\n";
    for (int i = 0; i < 100000; i++) chain += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    chain += "}\nanc {\n    (:x, :y) :- #hyp(:x, :y);\n    (:x, :y) :- #hyp(:x, :z), #anc(:z, :y);\n}\n";
    struct Case {
        const char* name;
        std::string knowledge;
        const char* solver;
        const char* question;
        // A question of the same solver after it (none: its rule never ends), and its answers.
        const char* after;
        std::vector<std::string> answers;
    } cases[] = {
        {"a recursion without answers", "up {\n    (:n) :- add(:n, 1, :m), #up(:m);\n}\n", "up", "#up(0)", nullptr, {}},
        {"a chain below its head", chain, "anc", "#anc(k0, :y)", "#anc(k99996, :y)",
         {"-> ( k100000 )", "-> ( k99997 )", "-> ( k99998 )", "-> ( k99999 )"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("quor.json",
                     R"({"substrate": {"memory": {"type": "uint", "data": 48}, "ttl": {"type": "real", "data": 600}}})");
        folder.write("knowledge.txt", c.knowledge);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
        ASSERT_TRUE(quor.solversReady({c.solver})) << quor.output();
        const long beforeKB = quor.residentKB();
        quor.type(c.question);
        ASSERT_TRUE(quor.waitFor("given up at its memory bound after ")) << quor.output();
        quor.type("eq(next, :x)");
        ASSERT_TRUE(quor.waitFor("-> ( next )")) << quor.output();
        if (c.after) {
            const size_t mark = quor.output().size();
            quor.type(c.after);
            quor.type("eq(after, :x)");
            ASSERT_TRUE(quor.waitFor("-> ( after )")) << quor.output();
            std::vector<std::string> got;
            for (const std::string& line : linesStartingWith(quor.output().substr(mark), "-> ( k"))
                got.push_back(line.substr(0, line.find(" )") + 2));
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.answers) << quor.output().substr(mark);
        }
        // What it held goes back: the resident size comes down to near where it was (its bound is
        // 48 MiB over it).
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (quor.residentKB() - beforeKB > 24 * 1024 && Clock::now() < deadline)
            quor.printedWithin(std::chrono::milliseconds(100));
        EXPECT_LE(quor.residentKB() - beforeKB, 24 * 1024) << "KiB before " << beforeKB << ", now " << quor.residentKB();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
        EXPECT_EQ(linesStartingWith(quor.output(), "given up ").size(), 1u) << quor.output();
    }
}

// A question replaced at the terminal by the next one is revoked, and its work stops at once: the
// next question is answered without waiting for the holder to serve what was queued for the one
// before. Before, the holder served its walks for the revoked question first (seconds).
TEST(GivingUp, ARevokedQuestionsWorkStopsAtOnce) {
    Scratch folder;
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 60}}})");
    folder.write("graph.txt", denseGraph(40));
    Quor quor(Quor::Mode::Terminal, folder.path(), {"graph.txt"});
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.solversReady({"p5"})) << quor.output();
    quor.type("#p5(:A, :F)");
    quor.printedWithin(std::chrono::seconds(3));
    const auto asked = Clock::now();
    quor.type("#e(n0, :x)");
    ASSERT_TRUE(quor.waitFor(" ) := 1.00 (", 39)) << quor.output();
    const auto took = Clock::now() - asked;
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    EXPECT_LT(took, endsWithin()) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                  << " ms to answer";
}
