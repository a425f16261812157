// The program in scripts and at the keyboard: piped or redirected lines are taken in turn and
// echoed as a terminal shows them, the end of input ends the session, quitting works whatever the
// output's reader does, and keys typed or pasted at the prompt are all kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

const char kReady[] = "Press the ESC key at anytime for input prompt";

const char kFamily[] =
    "parent {\n    (ann, bob);\n    (bob, cid);\n    (cid, dan);\n    (ann, eve);\n}\n"
    "ancestor {\n    (:a, :b) :- #parent(:a, :b);\n    (:a, :c) :- #parent(:a, :b), #ancestor(:b, :c);\n}\n";

// A question with side * side answers (a million by default).
std::string millionPairs(int side = 1000) {
    std::string text = "n {\n";
    for (int i = 0; i < side; i++) text += "    (" + std::to_string(i) + ");\n";
    return text + "}\npair {\n    (:a, :b) :- #n(:a), #n(:b);\n}\n";
}

// The session after the loads, as question echoes each with the set of its answers (elapsed
// times and numbers left out), in the order printed; other lines stand alone.
std::vector<std::string> transcript(const std::string& output) {
    std::string text = output.substr(output.find("load : loading completed"));
    std::vector<std::string> lines = linesStartingWith(text, "");
    std::vector<std::string> result;
    std::vector<std::string> answers;
    auto close = [&] {
        std::sort(answers.begin(), answers.end());
        for (const std::string& a : answers) result.push_back(a);
        answers.clear();
    };
    static const std::regex timed(R"( \(\d+\.\d{3}\) \d+$)");
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].rfind("-> ", 0) == 0) {
            answers.push_back(std::regex_replace(lines[i], timed, ""));
        } else {
            close();
            result.push_back(lines[i]);
        }
    }
    close();
    return result;
}

const std::vector<std::string> kBothQuestions = {
    "?- #ancestor(ann, :who)",
    "-> ( bob ) := 1.00", "-> ( cid ) := 1.00", "-> ( dan ) := 1.00", "-> ( eve ) := 1.00",
    "?- #parent(ann, :x)",
    "-> ( bob ) := 1.00", "-> ( eve ) := 1.00",
    "bye!",
};

}  // namespace

// Lines given all at once, through a pipe or from a file, with or without ESC before each: each
// question is echoed and fully answered before the next is taken, and the end of the input ends
// the session with status 0. A -q question runs first and follows the same rule; /bye is taken
// in its turn, after the answers of the question before it, and nothing after it runs.
TEST(Scripts, LinesAreAnsweredInTurnAndTheEndOfInputEndsTheSession) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        bool fromFile;
        std::vector<std::string> expected;
    };
    const std::string both = "#ancestor(ann, :who)\n#parent(ann, :x)\n";
    const Case cases[] = {
        {"pipe", {}, both, false, kBothQuestions},
        {"pipe, ESC before each line", {}, "\x1b#ancestor(ann, :who)\n\x1b#parent(ann, :x)\n", false, kBothQuestions},
        {"file", {}, both, true, kBothQuestions},
        {"last line without its end", {}, "#ancestor(ann, :who)\n#parent(ann, :x)", false, kBothQuestions},
        {"-q, empty input", {"-q", "#ancestor(ann, :who)"}, "", true,
         {"?- #ancestor(ann, :who)", "-> ( bob ) := 1.00", "-> ( cid ) := 1.00", "-> ( dan ) := 1.00",
          "-> ( eve ) := 1.00", "bye!"}},
        {"-q, then piped lines", {"-q", "#ancestor(ann, :who)"}, "#parent(ann, :x)\n", false, kBothQuestions},
        {"/bye after a question", {}, "#ancestor(ann, :who)\n/bye\n#parent(ann, :x)\n", false,
         {"?- #ancestor(ann, :who)", "-> ( bob ) := 1.00", "-> ( cid ) := 1.00", "-> ( dan ) := 1.00",
          "-> ( eve ) := 1.00", "?- /bye", "bye!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("family.txt", kFamily);
        folder.write("input.txt", c.input);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("family.txt");
        Quor quor(Quor::Mode::Pipes, folder.path(), arguments, "", c.fromFile ? folder.path("input.txt") : "");
        ASSERT_TRUE(quor.started());
        if (!c.fromFile) {
            quor.send(c.input);
            quor.closeInput();
        }
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        EXPECT_EQ(transcript(quor.output()), c.expected) << quor.output();
    }
}

// Ctrl-C ends the program promptly while a million answers stream to a reader that takes a byte a
// millisecond, in a pipe or at a terminal; so does /bye typed at a terminal.
TEST(Scripts, QuittingEndsTheProgramWhateverTheReaderDoes) {
    enum class How { Signal, Key, Bye };
    struct Case {
        const char* name;
        Quor::Mode mode;
        How how;
    };
    const Case cases[] = {
        {"interrupt signal, pipes", Quor::Mode::Pipes, How::Signal},
        {"interrupt key, terminal", Quor::Mode::Terminal, How::Key},
        {"/bye, terminal", Quor::Mode::Terminal, How::Bye},
    };
    Scratch folder;
    folder.write("pairs.txt", millionPairs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quor quor(c.mode, folder.path(), {"pairs.txt"});
        ASSERT_TRUE(quor.waitFor(kReady)) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        quor.type("#pair(:a, :b)");
        ASSERT_TRUE(quor.waitForLines("-> ( ", 1)) << quor.output();
        // The output backs up, then drains a byte a millisecond.
        quor.readSlowly(std::chrono::milliseconds(300));
        if (c.how == How::Signal) {
            quor.signal(SIGINT);
        } else if (c.how == How::Key) {
            quor.interrupt();
        } else {
            quor.type("/bye");
        }
        EXPECT_EQ(quor.finishReadingSlowly(), 0) << "the program did not end while its reader was slow";
        if (c.mode == Quor::Mode::Terminal) {
            EXPECT_TRUE(quor.terminalRestored());
        }
    }
}

// The termination signal ends the program at once, also with its reader stuck.
TEST(Scripts, TerminationSignalEndsTheProgramWithItsReaderStuck) {
    Scratch folder;
    folder.write("pairs.txt", millionPairs());
    Quor quor(Quor::Mode::Pipes, folder.path(), {"pairs.txt"});
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    quor.type("#pair(:a, :b)");
    ASSERT_TRUE(quor.waitForLines("-> ( ", 1)) << quor.output();
    quor.readSlowly(std::chrono::milliseconds(300));
    quor.signal(SIGTERM);
    EXPECT_EQ(quor.finishReadingSlowly(), 128 + SIGTERM);
}

// Keys at the terminal's prompt: ESC pressed again at an open prompt takes no key with it, lines
// pasted together each run in turn, and Ctrl-D at an empty prompt ends the session as /bye does,
// echoing nothing.
TEST(Scripts, KeysAtThePromptAreAllKept) {
    Scratch folder;
    {
        SCOPED_TRACE("ESC at an open prompt");
        Quor quor(Quor::Mode::Terminal, folder.path(), {});
        ASSERT_TRUE(quor.waitFor(kReady));
        quor.send("\x1b");
        ASSERT_TRUE(quor.waitFor("?- "));
        quor.send("\x1b");
        quor.send("/first\r");
        ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'first'")) << quor.output();
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
    }
    {
        SCOPED_TRACE("a paste of three lines");
        Quor quor(Quor::Mode::Terminal, folder.path(), {});
        ASSERT_TRUE(quor.waitFor(kReady));
        quor.send("\x1b");
        ASSERT_TRUE(quor.waitFor("?- "));
        quor.send("/one\r/two\r\x1b/three\r");
        ASSERT_TRUE(quor.waitFor("sorry, unknown command: 'three'")) << quor.output();
        std::vector<std::string> said = linesStartingWith(quor.output(), "sorry, unknown command: ");
        EXPECT_EQ(said, (std::vector<std::string>{"sorry, unknown command: 'one'", "sorry, unknown command: 'two'",
                                                  "sorry, unknown command: 'three'"}));
        quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0);
    }
    {
        SCOPED_TRACE("Ctrl-D at an empty prompt");
        Quor quor(Quor::Mode::Terminal, folder.path(), {});
        ASSERT_TRUE(quor.waitFor(kReady));
        quor.send("\x1b");
        ASSERT_TRUE(quor.waitFor("?- "));
        quor.send("\x04");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
        EXPECT_EQ(quor.output().find("^D"), std::string::npos) << quor.output();
        EXPECT_TRUE(quor.terminalRestored());
    }
}

// A prompt held open during a long stream (more than the printer's backlog bound) holds the
// answers back, the stream waiting; once it closes every answer prints, numbered without a gap.
TEST(Scripts, AnOpenPromptHoldsAStreamBackAndLosesNothing) {
    const int kSide = 600;
    const size_t kAnswers = static_cast<size_t>(kSide) * kSide;
    Scratch folder;
    folder.write("pairs.txt", millionPairs(kSide));
    // Time enough for the whole stream through a terminal, the prompt's wait included.
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 120.0}}})");
    Quor quor(Quor::Mode::Terminal, folder.path(), {"pairs.txt"});
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    quor.type("#pair(:a, :b)");
    ASSERT_TRUE(quor.waitForLines("-> ( ", 1)) << quor.output();
    quor.send("\x1b");
    // The prompt stays open while the stream would have finished several times over.
    quor.printedWithin(std::chrono::milliseconds(3000));
    quor.send("\r");
    // The last answer's number (a terminal's reads are small: the whole text is not scanned each time).
    ASSERT_TRUE(quor.waitFor(") " + std::to_string(kAnswers) + "\n")) << linesStartingWith(quor.output(), "-> ").size();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    std::vector<std::string> lines = linesStartingWith(quor.output(), "-> ");
    ASSERT_EQ(lines.size(), kAnswers);
    static const std::regex numbered(R"(\) (\d+)$)");
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, numbered)) << lines[i];
        ASSERT_EQ(m[1].str(), std::to_string(i + 1)) << lines[i];
    }
}

// Questions over many facts, whose holders hand out their answers in turns that wait for the
// questioner to take the replies before them: in a pipe, each is answered whole before the next
// line is taken, so a walk waiting for its asker never passes for a question that has settled.
TEST(Scripts, AQuestionAnsweredInWaitingTurnsIsWholeBeforeTheNextLine) {
    const int kFacts = 40000;
    std::string text = "a {\n";
    for (int i = 0; i < kFacts; i++) text += "    (k" + std::to_string(i) + ");\n";
    text += "}\nb {index = 0, no.match = fail} {\n";
    for (int i = 0; i < kFacts; i += 2) text += "    (k" + std::to_string(i) + ");\n";
    text += "}\ne {index = 0} {\n";
    for (int i = 0; i < kFacts; i++) text += "    (k" + std::to_string(i) + ", k" + std::to_string(i + 1) + ");\n";
    text += "}\nhop {\n    (:x, :z) :- #e(:x, :y), #e(:y, :z);\n}\n";
    struct Case {
        const char* question;
        size_t answers;
    };
    const Case cases[] = {
        {"#a(:x), !#b(:x)", kFacts / 2},
        {"#hop(:x, :z)", kFacts - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        Scratch folder;
        folder.write("facts.txt", text);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"facts.txt"});
        ASSERT_TRUE(quor.started());
        quor.send(std::string(c.question) + "\n#e(k7, :y)\n");
        quor.closeInput();
        EXPECT_EQ(quor.finish(), 0);
        std::string output = quor.output();
        size_t asked = output.find(std::string("?- ") + c.question);
        size_t next = output.find("?- #e(k7, :y)");
        ASSERT_NE(asked, std::string::npos) << output.substr(0, 2000);
        ASSERT_NE(next, std::string::npos) << output.substr(output.size() - std::min<size_t>(output.size(), 2000));
        EXPECT_EQ(linesStartingWith(output.substr(asked, next - asked), "-> ").size(), c.answers);
        std::vector<std::string> after = linesStartingWith(output.substr(next), "-> ");
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(std::regex_replace(after[0], std::regex(R"( \(\d+\.\d{3}\) 1$)"), ""), "-> ( k8 ) := 1.00");
    }
}
