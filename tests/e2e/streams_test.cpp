// Long answer streams and large knowledge through the real program: answers are numbered in
// order without gaps however they are batched for the terminal, a recursion that runs on prints
// as it goes, quitting ends a stream at once, and quitting after many knowledge blocks costs time
// in proportion to them.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

// One block of n facts: big(item0, 0), big(item1, 1), ...
std::string bigBlock(int facts) {
    std::string text = "big {\n";
    for (int i = 0; i < facts; i++) text += "    (item" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
    return text + "}\n";
}

// n blocks of one fact each, every block its own label.
std::string oneFactBlocks(int blocks) {
    std::string text;
    for (int i = 0; i < blocks; i++) text += "b" + std::to_string(i) + " {\n    (x" + std::to_string(i) + ");\n}\n";
    return text;
}

void startLoaded(Quor& quor) {
    ASSERT_TRUE(quor.ready()) << quor.output();
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
}


}  // namespace

TEST(Streams, AnswersAreNumberedInArrivalOrderWithoutGaps) {
    const int kFacts = 20000;
    Scratch folder;
    folder.write("big.txt", bigBlock(kFacts));
    Quor quor(Quor::Mode::Pipes, folder.path(), {"big.txt"});
    startLoaded(quor);
    quor.type("#big(:name, :n)");
    ASSERT_TRUE(quor.waitForLines("-> ", kFacts)) << quor.output().substr(0, 2000);
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);

    const std::regex form(R"(-> \( item(\d+) , (\d+) \) := 1\.00 \(\d+\.\d{3}\) (\d+))");
    std::vector<std::string> lines = linesStartingWith(quor.output(), "-> ");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFacts));
    std::vector<bool> seen(kFacts, false);
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, form)) << lines[i];
        EXPECT_EQ(match[1].str(), match[2].str()) << lines[i];
        ASSERT_EQ(match[3].str(), std::to_string(i + 1)) << "line " << i << ": " << lines[i];
        int item = std::stoi(match[1].str());
        ASSERT_TRUE(item >= 0 && item < kFacts && !seen[static_cast<size_t>(item)]) << lines[i];
        seen[static_cast<size_t>(item)] = true;
    }
    // Nothing else breaks into the stream: every line between the first and the last answer is one.
    std::string text = quor.output();
    size_t first = text.find("-> ");
    size_t last = text.rfind("-> ");
    EXPECT_EQ(linesStartingWith(text.substr(first, text.find('\n', last) + 1 - first), "").size(), lines.size());
}

// Commands typed while a long stream prints open the prompt, which holds the console's lines back
// until it closes while the printer is gathering the stream: every answer still prints once, in
// order, each on a line of its own, and so does each command's own line. Also at a terminal that
// lags (a slow remote one): the printer fills it and leaves an answer written in part, the prompt
// opens while the terminal takes nothing, and the command is typed once it takes a little again;
// neither the prompt nor the command's echo may land inside that answer.
TEST(Streams, CommandsTypedDuringAStreamLoseNoAnswer) {
    const int kFacts = 20000;
    const int kCommands = 5;
    // How long the lagging terminal takes nothing at a time: the printer fills it meanwhile, and
    // the prompt opens.
    const auto kLag = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        Quor::Mode mode;
        bool lags;
    } cases[] = {{"pipes", Quor::Mode::Pipes, false},
                 {"terminal", Quor::Mode::Terminal, false},
                 {"terminal that lags", Quor::Mode::Terminal, true}};
    Scratch folder;
    folder.write("big.txt", bigBlock(kFacts));
    const std::regex form(R"(-> \( item(\d+) , (\d+) \) := 1\.00 \(\d+\.\d{3}\) (\d+))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quor quor(c.mode, folder.path(), {"big.txt"});
        startLoaded(quor);
        quor.type("#big(:name, :n)");
        ASSERT_TRUE(quor.waitForLines("-> ( item", 1)) << quor.output().substr(0, 2000);
        for (int i = 1; i <= kCommands; i++) {
            if (c.lags) {
                std::this_thread::sleep_for(kLag);
                quor.send("\x1b");
                quor.readSlowly(kLag);
                quor.send("/cpus\r");
            } else {
                quor.type("/cpus");
            }
            ASSERT_TRUE(quor.waitFor(" CPUs", i)) << quor.output().substr(0, 2000);
        }
        ASSERT_TRUE(quor.waitForLines("-> ", kFacts)) << linesStartingWith(quor.output(), "-> ").size();
        quor.type("/bye");
        ASSERT_EQ(quor.finish(), 0);

        std::vector<std::string> lines = linesStartingWith(quor.output(), "-> ");
        ASSERT_EQ(lines.size(), static_cast<size_t>(kFacts));
        std::vector<bool> seen(kFacts, false);
        for (size_t i = 0; i < lines.size(); i++) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, form)) << lines[i];
            ASSERT_EQ(match[3].str(), std::to_string(i + 1)) << "line " << i << ": " << lines[i];
            int item = std::stoi(match[1].str());
            ASSERT_TRUE(item >= 0 && item < kFacts && !seen[static_cast<size_t>(item)]) << lines[i];
            seen[static_cast<size_t>(item)] = true;
        }
        EXPECT_EQ(linesStartingWith(quor.output(), "host has ").size(), static_cast<size_t>(kCommands));
    }
}

// A change to the holder's knowledge while it answers a long stream leaves the stream whole: an
// index poked, or another source unloaded (its fact, if not reached yet, is left out), and every
// fact of the question's own file is still printed, once each. At a terminal, so that the
// command runs while the stream is under way (a pipe would take it once the question settled).
TEST(Streams, AStreamIsAnsweredWholeThroughAChangeOfItsHolder) {
    // Enough that the walk is still under way when the command runs (a cut showed within the
    // first 12,288 answers); a terminal takes its lines slower than a pipe.
    const int kFacts = 30000;
    const struct {
        const char* command;
        const char* done;  // what the command prints when it is done, or nothing
    } cases[] = {
        {"/poke(big, index, 1)", nullptr},
        {"/unload(\"other.txt\")", "unload : unloaded other.txt"},
    };
    Scratch folder;
    folder.write("big.txt", bigBlock(kFacts));
    // Taken by the holder of big.txt's facts, behind them: the unload removes it from that holder.
    folder.write("other.txt", "big {spawn = no} {\n    (other, -1);\n}\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Quor quor(Quor::Mode::Terminal, folder.path(), {"big.txt", "other.txt"});
        startLoaded(quor);
        quor.type("#big(:name, :n)");
        ASSERT_TRUE(quor.waitForLines("-> ( item", 1)) << quor.output().substr(0, 2000);
        quor.type(c.command);
        if (c.done) {
            ASSERT_TRUE(quor.waitFor(c.done)) << quor.output().substr(0, 2000);
        }
        ASSERT_TRUE(quor.waitForLines("-> ( item", kFacts)) << linesStartingWith(quor.output(), "-> ").size();
        quor.type("/bye");
        ASSERT_EQ(quor.finish(), 0);

        std::vector<std::string> lines = linesStartingWith(quor.output(), "-> ( item");
        ASSERT_EQ(lines.size(), static_cast<size_t>(kFacts));
        std::vector<bool> seen(kFacts, false);
        for (const std::string& line : lines) {
            int item = std::stoi(line.substr(std::string("-> ( item").size()));
            ASSERT_TRUE(item >= 0 && item < kFacts && !seen[static_cast<size_t>(item)]) << line;
            seen[static_cast<size_t>(item)] = true;
        }
        // The other source's fact goes with it: left out, or printed once if the walk had
        // reached it before the unload.
        EXPECT_LE(linesStartingWith(quor.output(), "-> ( other").size(), 1u);
    }
}

// Quitting while a long stream prints: the interrupt, and /bye typed at a terminal, stop the
// stream at once (a few pipe-fulls at most are still on their way), and the program says goodbye
// and ends promptly. In a pipe /bye is taken in its turn: once the question before it settled,
// with every answer printed.
TEST(Streams, QuittingDuringALongStreamEndsItAtOnce) {
    struct Case {
        const char* name;
        Quor::Mode mode;
        bool interrupt;
        bool atOnce;
    };
    const int kFacts = 100000;
    const Case cases[] = {
        {"/bye on pipes", Quor::Mode::Pipes, false, false},
        {"interrupt on pipes", Quor::Mode::Pipes, true, true},
        {"interrupt key on a terminal", Quor::Mode::Terminal, true, true},
        {"/bye on a terminal", Quor::Mode::Terminal, false, true},
    };
    Scratch folder;
    folder.write("big.txt", bigBlock(kFacts));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quor quor(c.mode, folder.path(), {"big.txt"});
        startLoaded(quor);
        quor.type("#big(:name, :n)");
        ASSERT_TRUE(quor.waitForLines("-> ( item", 1)) << quor.output().substr(0, 2000);
        if (c.interrupt) {
            quor.interrupt();
        } else {
            quor.type("/bye");
        }
        // Counted once the program has been told: a test thread held up before telling it
        // (a loaded machine) would otherwise count the stream's lines of that wait.
        size_t before = linesStartingWith(quor.output(), "-> ").size();
        ASSERT_EQ(quor.finish(), 0);
        std::string text = quor.output();
        ASSERT_NE(text.find("bye!"), std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
        size_t after = linesStartingWith(text, "-> ").size() - before;
        if (c.atOnce) {
            EXPECT_LT(after, 5000u) << "answers printed after quitting";
        } else {
            EXPECT_EQ(linesStartingWith(text, "-> ").size(), static_cast<size_t>(kFacts));
        }
        if (c.mode == Quor::Mode::Terminal) {
            EXPECT_TRUE(quor.terminalRestored());
        }
    }
}

// A left recursion without end, answered by its solver in place, with one worker for every
// elemental: the questioner shares the worker with the solver, and the answers print as they are
// derived, in order. Before, the solver kept the worker to itself for as long as the recursion
// ran, and the question printed its first answer only, until it was given up.
TEST(Streams, ARecursionSharingTheOnlyWorkerPrintsItsAnswersAsItGoes) {
    constexpr int kAnswers = 2000;
    Scratch folder;
    folder.write("quor.json",
                 R"({"runtime": {"scheduler": {"threads": 1}}, "substrate": {"ttl": {"type": "real", "data": 600}}})");
    folder.write("up.txt", "up {\n    (0);\n    (:m) :- #up(:n), add(:n, 1, :m);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"up.txt"});
    ASSERT_TRUE(quor.solversReady({"up"})) << quor.output();
    quor.type("#up(:x)");
    ASSERT_TRUE(quor.waitForLines("-> ", kAnswers)) << quor.output().substr(0, 2000);
    quor.interrupt();
    ASSERT_EQ(quor.finish(), 0);
    std::vector<std::string> lines = linesStartingWith(quor.output(), "-> ");
    ASSERT_GE(lines.size(), static_cast<size_t>(kAnswers));
    for (int i = 0; i < kAnswers; i++)
        ASSERT_EQ(lines[static_cast<size_t>(i)].rfind("-> ( " + std::to_string(i) + " ) := 1.00 (", 0), 0u)
            << lines[static_cast<size_t>(i)];
}

// Every elemental leaves at shutdown, however many blocks were loaded, and the program ends
// with its goodbye (how the time it takes grows with the blocks is measured by the startup
// benchmark).
TEST(Streams, QuittingAfterManyBlocksEnds) {
    Scratch folder;
    folder.write("large.txt", oneFactBlocks(10000));
    Quor quor(Quor::Mode::Pipes, folder.path(), {"large.txt"});
    startLoaded(quor);
    quor.type("/bye");
    ASSERT_EQ(quor.finish(), 0);
    EXPECT_NE(quor.output().find("bye!"), std::string::npos);
}
