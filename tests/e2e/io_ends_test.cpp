// The ends of the program: a reader of its output that goes away ends the session as an
// interrupt does, and a line of its input is read in time linear in its length, a line past
// 1 MiB being refused with its length and its rest skipped, while an interrupt still ends the
// program at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Facts, a million pairs of them through a rule, and a recursion without end that answers nothing
// (with a time to live far beyond the test, it works until it is stopped).
std::string knowledge() {
    std::string text = "parent {\n    (ann, bob);\n    (ann, eve);\n}\nn {\n";
    for (int i = 0; i < 1000; i++) text += "    (" + std::to_string(i) + ");\n";
    return text + "}\npair {\n    (:a, :b) :- #n(:a), #n(:b);\n}\nup {\n    (:n) :- add(:n, 1, :m), #up(:m);\n}\n";
}
const char kConfig[] = R"({"substrate": {"ttl": {"type": "real", "data": 600}}})";

// A writer into a program that has ended gets EPIPE rather than the signal, for the test's length.
class BrokenPipesIgnored {
public:
    BrokenPipesIgnored() { iSaved = std::signal(SIGPIPE, SIG_IGN); }
    ~BrokenPipesIgnored() { std::signal(SIGPIPE, iSaved); }

private:
    void (*iSaved)(int) = SIG_DFL;
};

// Keeps writing blanks into the program's input, a line that never ends, until stopped.
class EndlessLine {
public:
    explicit EndlessLine(Quor& quor)
        : iThread([this, &quor] {
              const std::string blanks(64 << 10, ' ');
              while (!iStop.load()) {
                  quor.send(blanks);
                  iWritten += blanks.size();
              }
          }) {}
    ~EndlessLine() {
        iStop.store(true);
        iThread.join();
    }
    // Waits until this much has been written; false when the patience ran out first.
    bool waitForWritten(size_t bytes) {
        auto deadline = std::chrono::steady_clock::now() + e2e::patience();
        while (iWritten.load() < bytes) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::atomic<bool> iStop{false};
    std::atomic<size_t> iWritten{0};
    std::thread iThread;
};

}  // namespace

// The reader of the output goes away while the input stays open: the program ends by itself with
// the status an interrupt gives, whether it was idle, working on a question that prints nothing,
// or streaming answers to a reader that had fallen behind.
TEST(Ends, AReaderOfTheOutputThatGoesAwayEndsTheSession) {
    enum class While { Idle, Silent, Streaming };
    struct Case {
        const char* name;
        While what;
    } cases[] = {
        {"idle", While::Idle},
        {"a question that prints nothing", While::Silent},
        {"a stream read slowly", While::Streaming},
    };
    Scratch folder;
    folder.write("quor.json", kConfig);
    folder.write("knowledge.txt", knowledge());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
        ASSERT_TRUE(quor.ready()) << quor.output();
        ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
        if (c.what == While::Silent) {
            // The rule's solver is attached (a question asked before would find no provider).
            quor.type("/list");
            ASSERT_TRUE(quor.waitFor("DUVCBFSolver\tup")) << quor.output();
            quor.type("#up(0)");
            ASSERT_TRUE(quor.waitFor("?- #up(0)")) << quor.output();
        } else if (c.what == While::Streaming) {
            quor.type("#pair(:a, :b)");
            ASSERT_TRUE(quor.waitForLines("-> ( ", 1)) << quor.output();
            // The output backs up, then drains a byte a millisecond for a while.
            quor.readSlowly(std::chrono::milliseconds(300));
        }
        quor.closeOutput();
        EXPECT_EQ(quor.finish(), 0) << "the program outlived the reader of its output";
    }
}

// A line up to 1 MiB is taken; a longer one is refused with its length, its rest skipped without
// being kept, and the next line is taken whole: through a pipe and from a file.
TEST(Ends, ALineBeyondOneMebibyteIsRefusedWithItsLength) {
    const std::string question = "#parent(ann, :x)";
    auto padded = [&](size_t length) { return question + std::string(length - question.size(), ' '); };
    struct Case {
        const char* name;
        size_t length;
        bool refused;
    } cases[] = {
        {"1 MiB", kMiB, false},
        {"1 MiB and one byte", kMiB + 1, true},
        {"16 MiB", 16 * kMiB, true},
    };
    BrokenPipesIgnored ignored;
    Scratch folder;
    folder.write("family.txt", "parent {\n    (ann, bob);\n    (ann, eve);\n}\n");
    for (const Case& c : cases) {
        const std::string input = padded(c.length) + "\n#parent(:y, eve)\n";
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromFile ? ", file" : ", pipe"));
            if (fromFile) folder.write("input.txt", input);
            Quor quor(Quor::Mode::Pipes, folder.path(), {"family.txt"}, "", fromFile ? folder.path("input.txt") : "");
            ASSERT_TRUE(quor.started());
            std::thread writer;
            if (!fromFile) {
                writer = std::thread([&] {
                    quor.send(input);
                    quor.closeInput();
                });
            }
            const int status = quor.finish();
            if (writer.joinable()) writer.join();
            ASSERT_NE(status, -1) << "the program did not end";
            const std::vector<std::string> said = linesStartingWith(quor.output(), "sorry, ");
            const std::vector<std::string> asked = linesStartingWith(quor.output(), "?- ");
            if (c.refused) {
                EXPECT_EQ(said, std::vector<std::string>{"sorry, the line of " + std::to_string(c.length) +
                                                         " bytes is longer than 1048576 bytes"});
                EXPECT_EQ(asked, std::vector<std::string>{"?- #parent(:y, eve)"});
            } else {
                EXPECT_TRUE(said.empty()) << said.front().substr(0, 200);
                ASSERT_EQ(asked.size(), 2u);
                EXPECT_EQ(asked[0], "?- " + padded(c.length));
                EXPECT_EQ(linesStartingWith(quor.output(), "-> ( bob ) := 1.00").size(), 1u);
            }
            EXPECT_EQ(linesStartingWith(quor.output(), "-> ( ann ) := 1.00").size(), 1u) << "the next line";
        }
    }
}

// An interrupt ends the program while it reads a line that keeps coming and never ends.
TEST(Ends, AnInterruptEndsTheProgramWhileALongLineIsRead) {
    BrokenPipesIgnored ignored;
    Scratch folder;
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    EndlessLine line(quor);
    // Well past the limit: the program is skipping the line's rest.
    ASSERT_TRUE(line.waitForWritten(4 * kMiB)) << "the program did not take the line";
    quor.signal(SIGINT);
    EXPECT_EQ(quor.finish(), 0) << "the interrupt did not end the program";
}
