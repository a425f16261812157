// Questions typed at the console and the answers printed as they arrive; the console primitives
// called from knowledge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

const char kLikes[] =
    "likes {\n"
    "    (ann, tea);\n"
    "    (bob, tea) := 0.7;\n"
    "    (bob, ale) := 0.5;\n"
    "}\n";

// The answer lines of a session, elapsed times masked.
std::vector<std::string> answers(const Quor& quor) { return linesStartingWith(maskTimes(quor.output()), "-> "); }

// An answer line without its number.
std::string unnumbered(const std::string& line) { return line.substr(0, line.rfind(' ')); }
std::string numberOf(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A fact block of n items: big(item0, 0), big(item1, 1), ...
std::string bigKnowledge(int facts) {
    std::string text = "big {\n";
    for (int i = 0; i < facts; i++) text += "    (item" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
    return text + "}\n";
}

void startLoaded(Quor& quor) {
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
}

// Ends the session: status 0, or 1 when a line of it was refused (these sessions are scripts).
void bye(Quor& quor, int status = 0) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), status);
}

}  // namespace

TEST(Answers, EachAnswerShowsItsTermsTruthElapsedTimeAndNumber) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);

    struct Case {
        const char* question;
        std::vector<std::string> expected;  // unnumbered; in any order
    } cases[] = {
        {"#likes(:who, tea)", {"-> ( ann ) := 1.00 (T)", "-> ( bob ) := 0.70 (T)"}},
        {"#likes(:who, :what)", {"-> ( ann , tea ) := 1.00 (T)", "-> ( bob , tea ) := 0.70 (T)",
                                 "-> ( bob , ale ) := 0.50 (T)"}},
        // No variables: empty parentheses, and a false answer is printed too.
        {"gt(2, 1)", {"-> (  ) := 1.00 (T)"}},
        {"gt(1, 2)", {"-> (  ) := 0.00 (T)"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        quor.type(c.question);
        ASSERT_TRUE(quor.waitForLines("-> ", seen + c.expected.size())) << quor.output();
        std::vector<std::string> lines = answers(quor);
        std::vector<std::string> mine(lines.begin() + static_cast<long>(seen), lines.end());
        seen = lines.size();
        std::vector<std::string> texts, numbers;
        for (const std::string& line : mine) {
            texts.push_back(unnumbered(line));
            numbers.push_back(numberOf(line));
        }
        EXPECT_EQ(sorted(texts), sorted(c.expected));
        // Every question numbers its answers from 1, in the order they are printed.
        for (size_t i = 0; i < numbers.size(); i++) EXPECT_EQ(numbers[i], std::to_string(i + 1));
    }
    bye(quor);
}

// A question is read whole: a line whose question reads only in part (an unfinished goal, two
// goals without a comma, words after the first) is refused with the column where the reader
// stood, and nothing of it is asked. So is a command line: nothing of it runs.
TEST(Answers, LinesThatDoNotReadAreRefused) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
    startLoaded(quor);
    struct Case {
        const char* line;
        const char* printed;          // the line printed
        const char* then = nullptr;   // and the one after it, if any
    } cases[] = {
        {")", "sorry, mistmatched token near character 1"},
        {"#(", "sorry, mistmatched token near character 2"},
        {"/(", "sorry, mistmatched token near character 1"},
        {"/42", "sorry, dunno what to do with that"},
        {"#likes(:who, ", "sorry, mistmatched token near character 14"},
        {"#likes(ann, :who", "sorry, mistmatched token near character 17"},
        {"#likes(ann, :x) #likes(:x, :y)", "sorry, mistmatched token near character 17"},
        {"gt(2, 1) gt(3, 1)", "sorry, mistmatched token near character 11"},
        {"a b c", "sorry, mistmatched token near character 3"},
        {"  gt(2, 1)  ", nullptr},  // blanks around a question are no text left over
        // A command line is read whole too; a command that reads before the mistake shows its form.
        {"/load(", "sorry, mistmatched token near character 6", "usage: /load(\"file\", ...)"},
        {"/load(\"a.txt\"), /load(\"b.txt\")", "sorry, mistmatched token near character 14",
         "usage: /load(\"file\", ...)"},
        {"/stats junk", "sorry, mistmatched token near character 11", "usage: /stats"},
        {"/nosuch junk", "sorry, mistmatched token near character 12"},
    };
    std::vector<std::string> expected;
    size_t answered = 0;
    for (const Case& c : cases) {
        quor.type(c.line);
        // Each line is echoed as the prompt shows it, before what it prints.
        expected.push_back(std::string("?- ") + c.line);
        if (!c.printed) {
            // A question that reads is answered (before the next one revokes it).
            expected.push_back("-> (  ) := 1.00 (T) 1");
            ASSERT_TRUE(quor.waitForLines("-> (  ) := 1.00", ++answered)) << quor.output();
        }
        // A question answered after it shows that the line printed all it was going to print.
        quor.type("gt(2, 1)");
        if (c.printed) expected.push_back(c.printed);
        if (c.then) expected.push_back(c.then);
        expected.push_back("?- gt(2, 1)");
        expected.push_back("-> (  ) := 1.00 (T) 1");
        ASSERT_TRUE(quor.waitForLines("-> (  ) := 1.00", ++answered)) << quor.output();
    }
    bye(quor, 1);
    expected.push_back("?- /bye");
    std::string text = maskTimes(quor.output());
    std::vector<std::string> lines = linesStartingWith(text.substr(text.find("load : loading completed")), "");
    std::vector<std::string> printed(lines.begin() + 1, lines.end() - 1);  // between the load and "bye!"
    EXPECT_EQ(printed, expected);
}

// Two holders of the same label give the same answers twice. A repeat is printed once; a truth
// that moved by 0.001 or more is printed again, and truths less than 0.001 apart are one answer,
// printed once, whichever comes first.
TEST(Answers, RepeatedAnswersArePrintedOnceUnlessTheirTruthMoved) {
    struct Case {
        const char* name;
        const char* one;
        const char* two;
        std::vector<std::string> expected;  // sorted
    };
    const Case cases[] = {
        {"the same answers, one truth moved", "p {\n    (a);\n    (b) := 0.5;\n}\n",
         "p {\n    (a);\n    (b) := 0.9;\n}\n",
         {"-> ( a ) := 1.00 (T)", "-> ( b ) := 0.50 (T)", "-> ( b ) := 0.90 (T)"}},
        {"truths within the margin and beyond it", "p {\n    (a) := 0.5;\n    (c) := 0.3;\n}\n",
         "p {\n    (a) := 0.5004;\n    (c) := 0.3012;\n}\n",
         {"-> ( a ) := 0.50 (T)", "-> ( c ) := 0.30 (T)", "-> ( c ) := 0.30 (T)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("one.txt", c.one);
        folder.write("two.txt", c.two);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"one.txt", "two.txt"});
        startLoaded(quor);
        quor.type("#p(:x)");
        ASSERT_TRUE(quor.waitForLines("-> ", 3)) << quor.output();
        // A question asked afterwards shows that the first one had its turn: its answers come first.
        quor.type("gt(2, 1)");
        ASSERT_TRUE(quor.waitForLines("-> (  )", 1)) << quor.output();
        bye(quor);
        std::vector<std::string> lines = answers(quor);
        ASSERT_EQ(lines.size(), 4u) << quor.output();
        std::vector<std::string> texts;
        for (size_t i = 0; i < 3; i++) texts.push_back(unnumbered(lines[i]));
        EXPECT_EQ(sorted(texts), c.expected);
    }
}

TEST(Answers, NewQuestionRevokesTheLastOneWhoseLateAnswersAreNeverPrinted) {
    Scratch folder;
    folder.write("big.txt", bigKnowledge(5000));
    Quor quor(Quor::Mode::Pipes, folder.path(), {"big.txt"});
    startLoaded(quor);
    quor.type("#big(:name, :n)");
    ASSERT_TRUE(quor.waitForLines("-> ( item", 1)) << quor.output();
    quor.type("gt(2, 1)");
    ASSERT_TRUE(quor.waitForLines("-> (  ) := 1.00", 1)) << quor.output();
    // A third question, answered after the second: whatever the first had still in flight
    // would have been printed by now.
    quor.type("gt(3, 1)");
    ASSERT_TRUE(quor.waitForLines("-> (  ) := 1.00", 2)) << quor.output();
    bye(quor);
    std::vector<std::string> lines = answers(quor);
    auto second = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("-> (  )") == 0; });
    ASSERT_NE(second, lines.end());
    EXPECT_EQ(numberOf(*second), "1");
    for (auto it = second; it != lines.end(); ++it) EXPECT_EQ(it->find("-> ( item"), std::string::npos) << *it;
    // Whether the first question was cut short depends on the machine's speed: all of its 5,000
    // answers may arrive before the second question, so only their order is checked.
}

TEST(Answers, QuestionOnTheCommandLineIsAnsweredFromTheFilesBesideIt) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"-q", "#likes(:who, tea)", "likes.txt"});
    ASSERT_TRUE(quor.waitForLines("-> ", 2)) << quor.output();
    bye(quor);
    std::string text = maskTimes(quor.output());
    size_t completed = text.find("load : loading completed");
    size_t echoed = text.find("?- #likes(:who, tea)\n");
    ASSERT_NE(completed, std::string::npos) << text;
    ASSERT_NE(echoed, std::string::npos) << text;
    EXPECT_LT(completed, echoed) << text;
    std::vector<std::string> texts;
    for (const std::string& line : answers(quor)) texts.push_back(unnumbered(line));
    EXPECT_EQ(sorted(texts), (std::vector<std::string>{"-> ( ann ) := 1.00 (T)", "-> ( bob ) := 0.70 (T)"}));
}

TEST(Answers, ConsolePrimitivesCalledFromKnowledge) {
    Scratch folder;
    folder.write("console.txt",
                 "greet {\n"
                 "    (:who) :- console.puts(\"hello \", :who, \"!\", 1, [a]);\n"
                 "}\n"
                 "queue {\n"
                 "    (:command) :- console.exec(:command);\n"
                 "}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"console.txt"});
    startLoaded(quor);
    quor.type("#greet(world)");
    ASSERT_TRUE(quor.waitFor("hello world!1[a]\n")) << quor.output();
    // A queued command runs at a later pass like a typed one; an unbound term is refused.
    quor.type("#queue(:x)");
    ASSERT_TRUE(quor.waitFor("console.exec : term can only be an atom or a functor")) << quor.output();
    quor.type("console.gets(:line)");
    ASSERT_TRUE(quor.waitFor("this primitive can only be used when offloaded")) << quor.output();
    quor.type("#queue(nosuch)");
    ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'nosuch'")) << quor.output();
    quor.type("#queue(bye)");
    // The refused lines make the script's status 1.
    EXPECT_EQ(quor.finish(), 1);
    EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
}

TEST(Answers, ConsoleGetsAsksForALineAtItsOwnPrompt) {
    Scratch folder;
    Quor quor(Quor::Mode::Terminal, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    quor.type("&console.gets(:line)");
    ASSERT_TRUE(quor.waitFor(">- ")) << quor.output();
    quor.send("typed text\r");
    ASSERT_TRUE(quor.waitForLines("-> ( \"typed text\" ) := 1.00", 1)) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    EXPECT_TRUE(quor.terminalRestored());
    // A line read for knowledge does not enter the history.
    EXPECT_EQ(folder.read("quor.hist").find("typed text"), std::string::npos);
}

TEST(Answers, InterruptKeyWhileAnswersStreamEndsTheProgramCleanly) {
    Scratch folder;
    folder.write("big.txt", bigKnowledge(20000));
    Quor quor(Quor::Mode::Terminal, folder.path(), {"big.txt"});
    startLoaded(quor);
    quor.type("#big(:name, :n)");
    ASSERT_TRUE(quor.waitForLines("-> ( item", 1)) << quor.output();
    quor.interrupt();
    EXPECT_EQ(quor.finish(), 0);
    EXPECT_NE(quor.output().find("bye!"), std::string::npos);
    EXPECT_TRUE(quor.terminalRestored());
}

TEST(Answers, ManyQuestionsLeaveTheMemoryAtItsLevel) {
    // Rounds of 500 questions each. Records of questions live for the substrate's ttl and
    // its grace (a tenth of a second here) and go at the next pulse (every 25 ms), so once the
    // first rounds have filled that window the resident memory /mem reports stays where it is,
    // round after round. The window is kept short and a user's pause follows each round: a fast
    // machine answers a round in a few hundredths of a second, and a window of many rounds is
    // still filling in the second half.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUOR_TESTS_EMULATED)
    // The sanitizer holds freed memory back for a while, and an emulator's own memory grows with
    // the code it translates: neither run shows the program's level.
    GTEST_SKIP() << "resident memory is not the program's own here";
#endif
    Scratch folder;
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 0.05},
        "grace": {"type": "real", "data": 0.05}, "pulse": {"type": "uint", "data": 25}}})");
    folder.write("kb.txt", "probe {\n    (1);\n    (2);\n}\nmark {\n    (done);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"kb.txt"});
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    std::string batch;
    for (int i = 0; i < 500; i++) batch += "\x1b#probe(:x)\n";
    std::vector<unsigned long> live;
    const int rounds = 24;
    for (int round = 0; round < rounds; round++) {
        quor.send(batch);
        // Questions are answered in turn: the last one's answer says the round is through.
        quor.type("#mark(:x)");
        ASSERT_TRUE(quor.waitFor("-> ( done ) := 1.00", round + 1)) << round;
        quor.type("/mem");
        ASSERT_TRUE(quor.waitFor("mem : peak: ", round + 1)) << round;
        std::string text = quor.output();
        size_t at = text.rfind("live: ");
        ASSERT_NE(at, std::string::npos);
        live.push_back(std::stoul(text.substr(at + 6)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    // Before, every round added 8 kB for good, so the figure rose after every round. Now it stays
    // put but for a step now and then (the allocator takes a whole span at a time, more of them
    // while a loaded machine holds the pulses back): count the rounds of the second half after
    // which it rose.
    std::string figures;
    for (unsigned long kb : live) figures += std::to_string(kb) + " ";
    int rises = 0;
    for (int round = rounds / 2; round < rounds; round++) rises += live[round] > live[round - 1] ? 1 : 0;
    EXPECT_LT(rises, rounds / 4) << "resident kB after each round: " << figures;
}
