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
        ASSERT_TRUE(quor.ready()) << quor.output();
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
        ASSERT_TRUE(quor.ready());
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
        ASSERT_TRUE(quor.ready());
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
        ASSERT_TRUE(quor.ready());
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

// An export in a script is a command like any other: the next line, /bye and the end of input
// wait until its file is written and its closing line printed.
TEST(Scripts, AnExportIsWrittenBeforeTheNextLineAndTheEnd) {
    std::string many = "n {\n";
    std::vector<std::string> manyRows;
    for (int i = 0; i < 20000; i++) {
        many += "    (" + std::to_string(i) + ");\n";
        manyRows.push_back(std::to_string(i));
    }
    many += "}\n";
    const std::vector<std::string> familyRows = {"ann,bob", "ann,eve", "bob,cid", "cid,dan"};
    const std::string familyCSV = "/export.csv(\"out.csv\", parent(:a, :b), \",\", [])";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        const char* file;
        std::vector<std::string> rows;  // sorted; none for a document
        const char* closing;            // the export's closing line
        const char* before;             // what comes after it
    };
    const Case cases[] = {
        {"at the end of input", {}, familyCSV + "\n", "out.csv", familyRows, "export.csv : wrote 4 lines in ", "bye!"},
        {"before /bye", {}, familyCSV + "\n/bye\n", "out.csv", familyRows, "export.csv : wrote 4 lines in ", "?- /bye"},
        {"with -q", {"-q", familyCSV}, "", "out.csv", familyRows, "export.csv : wrote 4 lines in ", "bye!"},
        {"before the next line, then many rows", {},
         familyCSV + "\n/export.csv(\"out.csv\", n(:x), \",\", [])\n", "out.csv", manyRows,
         "export.csv : wrote 4 lines in ", "?- /export.csv(\"out.csv\", n(:x)"},
        {"a document", {}, "/export.json(\"out.json\", parent(:a, :b))\n", "out.json", {},
         "export.json : wrote file out.json", "bye!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("family.txt", kFamily);
        folder.write("many.txt", many);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("family.txt");
        arguments.push_back("many.txt");
        Quor quor(Quor::Mode::Pipes, folder.path(), arguments);
        ASSERT_TRUE(quor.started());
        quor.send(c.input);
        quor.closeInput();
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        ASSERT_TRUE(folder.exists(c.file)) << quor.output();
        std::string written = folder.read(c.file);
        if (c.rows.empty()) {
            written.erase(std::remove_if(written.begin(), written.end(), ::isspace), written.end());
            EXPECT_EQ(written, R"({"parent":[["ann","bob"],["bob","cid"],["cid","dan"],["ann","eve"]]})");
        } else {
            // In the order the answers came.
            std::vector<std::string> rows = linesStartingWith(written, "");
            std::sort(rows.begin(), rows.end());
            std::vector<std::string> expected = c.rows;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(rows, expected);
        }
        size_t closing = quor.output().find(c.closing);
        ASSERT_NE(closing, std::string::npos) << quor.output();
        EXPECT_LT(closing, quor.output().find(c.before)) << quor.output();
    }
}

// In a script a question that has settled is closed before the next line runs: a provider that
// joins its label later (a load, a kindle) does not print its answers under another line.
TEST(Scripts, ASettledQuestionIsClosedBeforeTheNextLine) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a load after the question",
         {"other.txt"},
         "#parent(ann, :x)\n/load(\"family.txt\")\n#parent(bob, :y)\n",
         {"?- #parent(ann, :x)", "?- /load(\"family.txt\")", "load : loading family.txt ...",
          "load : loaded  family.txt in Ts", "load : loading completed in Ts", "?- #parent(bob, :y)",
          "-> ( cid ) := 1.00", "bye!"}},
        {"a kindle after the question",
         {"other.txt", "family.txt"},
         "/freeze(\"frozen\")\n/wipe\n#parent(ann, :x)\n/kindle(\"frozen\")\n#parent(bob, :y)\n",
         {"?- /freeze(\"frozen\")", "freeze : completed in Ts.", "?- /wipe", "wipe : completed in Ts",
          "?- #parent(ann, :x)", "?- /kindle(\"frozen\")", "kindle : loading frozen ...", "kindle : completed in Ts.",
          "?- #parent(bob, :y)", "-> ( cid ) := 1.00", "bye!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("other.txt", "colour {\n    (red);\n}\n");
        folder.write("family.txt", kFamily);
        Quor quor(Quor::Mode::Pipes, folder.path(), c.files);
        ASSERT_TRUE(quor.started());
        quor.send(c.input);
        quor.closeInput();
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        std::vector<std::string> said = transcript(quor.output());
        for (std::string& line : said) line = e2e::maskTimes(line);
        EXPECT_EQ(said, c.expected) << quor.output();
    }
}

// A question settles on its own work: background work that never pauses (a ticker whose every
// tick has a large file read on the offloader) does not hold the next line up to the question's
// time to live, and a question's own work on the same store is waited for.
#if defined(__arm__)
// Under emulation a ticker of a millisecond keeps the shutdown past the test's patience.
const char kBusyTick[] = "0.01";
#else
const char kBusyTick[] = "0.001";
#endif
TEST(Scripts, BackgroundWorkDoesNotHoldAQuestion) {
    Scratch folder;
    std::string rows;
    for (int i = 0; i < 5000; i++) rows += "k" + std::to_string(i) + "," + std::to_string(i) + "\n";
    folder.write("rows.csv", rows);
    folder.write("family.txt", kFamily);
    folder.write("background.txt",
                 "rows {class = DUVCCSVStore, filepath = \"rows.csv\", delimiter = \",\", columns = [symbol, number], "
                 "offloaded = yes}\n"
                 "clock {class = QORCTicker, tick = " + std::string(kBusyTick) + "}\n"
                 "churn {\n    (:c, :n) :- @clock(:c, :t), #rows(k7, :n);\n}\n"
                 "told {\n    (:c) :- @clock(:c, :t), eq(:c, 20), console.puts(\"the background is busy\");\n}\n");
    // A time to live far beyond the test's patience: waiting for it fails the test.
    folder.write("quor.json", R"({"substrate": {"ttl": {"type": "real", "data": 600.0}}})");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"family.txt", "background.txt"});
    ASSERT_TRUE(quor.waitFor("the background is busy")) << quor.output();
    // The last question asks the file the background keeps reading: its answer is waited for
    // however busy the store is with the background's.
    quor.send("#ancestor(ann, :who)\n#parent(ann, :x)\n#rows(k9, :n)\n");
    quor.closeInput();
    EXPECT_EQ(quor.finish(), 0) << quor.output();
    std::vector<std::string> said = transcript(quor.output());
    said.erase(std::remove(said.begin(), said.end(), "the background is busy"), said.end());
    std::vector<std::string> expected = kBothQuestions;
    expected.insert(expected.end() - 1, {"?- #rows(k9, :n)", "-> ( 9 ) := 1.00"});
    EXPECT_EQ(said, expected) << quor.output();
}

// In a script a line that is refused or fails makes the status 1 at the end while the session goes
// on, as a line that reads and runs does not; a line of comments and blanks is skipped without a
// word; and the hint about the ESC key is not printed where there is no key to press.
TEST(Scripts, RefusedLinesGiveStatusOneAndCommentLinesAreSkipped) {
    struct Case {
        const char* name;
        std::string line;
        const char* said;  // what the line prints; none: nothing at all, not even its echo
        int status;
    };
    const Case cases[] = {
        {"a line that does not read", "#parent(ann, ", "sorry, mistmatched token near character 14", 1},
        {"an unknown command", "/nosuch", "sorry, unknown command: 'nosuch'", 1},
        {"wrong arguments", "/load(1)", "load: term 0 isn't a string.", 1},
        {"a command that failed", "/load(\"missing.txt\")",
         "load : failed to load missing.txt -> No such file or directory", 1},
        {"an unknown primitive", "nope.prim(1)", "error: unknow primitive called nope.prim(1) (in questioner)", 1},
        {"a line that reads and runs", "#parent(ann, :x)", "-> ( bob ) := 1.00", 0},
        {"a line comment", "// a note", nullptr, 0},
        {"block comments and blanks", " \t/* a note */ /**/ ", nullptr, 0},
        {"a comment after blanks", "   // a note", nullptr, 0},
        {"blanks", "   \t", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch folder;
        folder.write("family.txt", kFamily);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"family.txt"});
        ASSERT_TRUE(quor.started());
        quor.send(c.line + "\n#parent(bob, :y)\n");
        quor.closeInput();
        EXPECT_EQ(quor.finish(), c.status) << quor.output();
        const std::string& output = quor.output();
        EXPECT_EQ(output.find(kReady), std::string::npos) << output;
        // The session goes on after the line.
        EXPECT_EQ(linesStartingWith(output, "-> ( cid ) := 1.00").size(), 1u) << output;
        if (c.said) {
            // Echoed, then said before the next line.
            size_t echo = output.find("?- " + c.line + "\n");
            size_t said = output.find(c.said);
            ASSERT_NE(echo, std::string::npos) << output;
            EXPECT_LT(echo, said) << output;
            EXPECT_LT(said, output.find("?- #parent(bob, :y)")) << output;
        } else {
            std::vector<std::string> said = transcript(output);
            EXPECT_EQ(said, (std::vector<std::string>{"?- #parent(bob, :y)", "-> ( cid ) := 1.00", "bye!"})) << output;
        }
    }
}

// The hint about the ESC key is printed at a terminal, where the key opens the prompt.
TEST(Scripts, TheEscapeKeyHintIsPrintedAtATerminal) {
    Scratch folder;
    Quor quor(Quor::Mode::Terminal, folder.path(), {});
    ASSERT_TRUE(quor.waitFor(std::string(kReady) + "\n")) << quor.output();
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
}
