// The raw console: direct and queued output, the transcript, history before and after start, and
// whole sessions driven through a pipe and through a pseudo-terminal in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bux/console.h"
#include "bux/line_editor.h"
#include "bux/log.h"
#include "bux/string.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch folder for transcripts and history files.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = ::testing::TempDir() + "console_XXXXXX";
        if (mkdtemp(pattern.data())) iPath = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!iPath.empty()) std::filesystem::remove_all(iPath, ignored);
    }
    std::string path(const char* name) const { return iPath + "/" + name; }

private:
    std::string iPath;
};

// Points a standard descriptor at another file for its lifetime.
class Redirect {
public:
    Redirect(int fd, int target) : iFd(fd) {
        fflush(stdout);
        iSaved = dup(fd);
        dup2(target, fd);
    }
    ~Redirect() {
        fflush(stdout);
        dup2(iSaved, iFd);
        close(iSaved);
    }

private:
    int iFd;
    int iSaved;
};

// Captures what is written on standard output, with standard input at /dev/null so that the
// console never sees a terminal.
class ConsoleOnFiles {
public:
    ConsoleOnFiles(const ScratchFolder& folder) : iOutPath(folder.path("stdout")) {
        iIn = open("/dev/null", O_RDONLY);
        iOut = open(iOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        iInRedirect = std::make_unique<Redirect>(STDIN_FILENO, iIn);
        iOutRedirect = std::make_unique<Redirect>(STDOUT_FILENO, iOut);
    }
    ~ConsoleOnFiles() {
        iOutRedirect.reset();
        iInRedirect.reset();
        close(iIn);
        close(iOut);
    }
    std::string printed() {
        fflush(stdout);
        return readFile(iOutPath);
    }

private:
    std::string iOutPath;
    int iIn = -1;
    int iOut = -1;
    std::unique_ptr<Redirect> iInRedirect;
    std::unique_ptr<Redirect> iOutRedirect;
};

BUXCString* string(const char* chars) { return BUXCString::stringWithChars(chars); }

std::vector<std::string> history() {
    std::vector<std::string> lines;
    for (int i = 0; i < linenoiseHistoryLength(); i++) lines.emplace_back(linenoiseHistoryLine(i));
    return lines;
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        iTimeMode = BUXFLogGetTimeMode();
        BUXFLogSetTimeMode(2);
        linenoiseHistoryFree();
        linenoiseHistorySetMaxLen(100);
    }
    void TearDown() override {
        BUXFConsoleExit();
        BUXFLogSetTimeMode(iTimeMode);
        linenoiseHistoryFree();
        linenoiseHistorySetMaxLen(100);
    }

    ScratchFolder iFolder;
    uint32_t iTimeMode = 1;
};

TEST_F(ConsoleTest, WithoutAStartedConsoleEverythingPrintsDirectlyAndHistoryRefuses) {
    std::string historyFile = iFolder.path("history");
    {
        ConsoleOnFiles files(iFolder);
        BUXFConsoleOutput(string("output"));
        BUXFConsoleOutput(nullptr);
        BUXFConsolePrintf("printf %d", 2);
        BUXFConsolePrintf("x\n");
        BUXFLog("log %s", "line");
        EXPECT_EQ(files.printed(), "output\nprintf 2\nx\n\nlog line\n");

        EXPECT_FALSE(BUXFConsoleIsStarted());
        EXPECT_EQ(BUXFConsoleIsKeyPressed(), 0);
        EXPECT_EQ(BUXFConsoleExit(), 0);
    }

    linenoiseHistoryAdd("kept");
    BUXFConsoleHistoryAdd(string("not added"));
    EXPECT_EQ(BUXFConsoleHistorySetCapacity(5), 0);
    EXPECT_FALSE(BUXFConsoleHistorySave(string(historyFile.c_str())));
    EXPECT_FALSE(std::filesystem::exists(historyFile));
    std::ofstream(historyFile) << "from file\n";
    EXPECT_FALSE(BUXFConsoleHistoryLoad(string(historyFile.c_str())));
    EXPECT_FALSE(BUXFConsoleHistoryClear());
    EXPECT_EQ(history(), (std::vector<std::string>{"kept"}));
}

TEST_F(ConsoleTest, StartedConsoleCopiesOutputButNotLogLinesToTheTranscript) {
    std::string transcript = iFolder.path("transcript");
    std::ofstream(transcript) << "old content\n";
    ConsoleOnFiles files(iFolder);
    ASSERT_TRUE(BUXFConsoleInit(transcript.c_str()));
    EXPECT_TRUE(BUXFConsoleIsStarted());
    // Starting again changes nothing, even with another transcript.
    EXPECT_TRUE(BUXFConsoleInit(iFolder.path("other").c_str()));
    EXPECT_FALSE(std::filesystem::exists(iFolder.path("other")));

    BUXFConsoleOutput(string("output"));
    BUXFConsolePrintf("printf %s", "two");
    BUXFLog("log line");
    BUXFConsolePrintf("x\n");
    BUXFConsoleFlush();
    // Standard input is not a terminal: nothing to restore.
    EXPECT_EQ(BUXFConsoleExit(), 0);
    EXPECT_FALSE(BUXFConsoleIsStarted());
    BUXFConsolePrintf("after exit");

    EXPECT_EQ(files.printed(), "output\nprintf two\nlog line\nx\n\nafter exit\n");
    EXPECT_EQ(readFile(transcript), "output\nprintf two\nx\n\n");
}

// Lines handed to the printer thread from several threads come out whole, each thread's in its
// own order, and in their place among lines printed directly: a direct line from the thread that
// handed lines over follows them, on the screen and in the transcript.
TEST_F(ConsoleTest, LinesHandedOverForLaterKeepTheirPlace) {
    std::string transcript = iFolder.path("transcript");
    ConsoleOnFiles files(iFolder);
    ASSERT_TRUE(BUXFConsoleInit(transcript.c_str()));
    const int kThreads = 3;
    const int kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                std::string line = "t" + std::to_string(t) + " " + std::to_string(i);
                BUXFConsoleOutputLater(line.data(), line.size());
                if (i % 5000 == 4999) BUXFConsolePrintf("t%d direct %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string tail = "last";
    BUXFConsoleOutputLater(tail.data(), tail.size());
    BUXFConsolePrintf("end");
    ASSERT_EQ(BUXFConsoleExit(), 0);

    std::string printed = files.printed();
    EXPECT_EQ(readFile(transcript), printed);
    std::istringstream in(printed);
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> rest;
    for (std::string line; std::getline(in, line);) {
        int t = -1, i = -1;
        char word[16] = {};
        if (sscanf(line.c_str(), "t%d %d", &t, &i) == 2 && t >= 0 && t < kThreads) {
            ASSERT_EQ(i, next[static_cast<size_t>(t)]) << line;
            next[static_cast<size_t>(t)]++;
        } else if (sscanf(line.c_str(), "t%d %15s %d", &t, word, &i) == 3 && std::string(word) == "direct") {
            // Every line the thread handed over before it printed directly is out already.
            EXPECT_EQ(next[static_cast<size_t>(t)], i + 1) << line;
        } else {
            rest.push_back(line);
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    EXPECT_EQ(rest, (std::vector<std::string>{"last", "end"}));
}

// Muting drops what waits and whatever is handed over afterwards; other lines still print.
// Without a started console a line handed over prints at once.
TEST_F(ConsoleTest, MutedLinesForLaterAreDroppedAndUnstartedOnesPrintAtOnce) {
    ConsoleOnFiles files(iFolder);
    BUXFConsoleOutputLater("early", 5);
    EXPECT_EQ(files.printed(), "early\n");
    ASSERT_TRUE(BUXFConsoleInit(nullptr));
    BUXFConsoleMuteLater();
    for (int i = 0; i < 1000; i++) BUXFConsoleOutputLater("dropped", 7);
    BUXFConsolePrintf("kept");
    ASSERT_EQ(BUXFConsoleExit(), 0);
    EXPECT_EQ(files.printed(), "early\nkept\n");
    // The next start hands lines over again.
    ASSERT_TRUE(BUXFConsoleInit(nullptr));
    BUXFConsoleOutputLater("again", 5);
    ASSERT_EQ(BUXFConsoleExit(), 0);
    EXPECT_EQ(files.printed(), "early\nkept\nagain\n");
}

// The main loop's wait ends when another thread (or a signal handler) wakes it, and otherwise
// after its time; an input that has ended (here /dev/null) no longer counts as a key.
TEST_F(ConsoleTest, WaitForInputEndsOnAWakeOrAfterItsTime) {
    ConsoleOnFiles files(iFolder);
    ASSERT_TRUE(BUXFConsoleInit(nullptr));
    EXPECT_EQ(BUXFConsoleIsKeyPressed(), 0);  // reads the end of the input
    auto start = Clock::now();
    EXPECT_FALSE(BUXFConsoleWaitForInput(100));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

    start = Clock::now();
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        BUXFConsoleWake();
    });
    EXPECT_TRUE(BUXFConsoleWaitForInput(20000));
    waker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // A wake that came while nobody waited ends the next wait at once, and only that one.
    BUXFConsoleWake();
    EXPECT_TRUE(BUXFConsoleWaitForInput(20000));
    EXPECT_FALSE(BUXFConsoleWaitForInput(10));
    ASSERT_EQ(BUXFConsoleExit(), 0);
}

TEST_F(ConsoleTest, TranscriptThatCannotBeOpenedLeavesTheConsoleStopped) {
    ConsoleOnFiles files(iFolder);
    EXPECT_FALSE(BUXFConsoleInit(iFolder.path("no/such/folder/transcript").c_str()));
    EXPECT_FALSE(BUXFConsoleIsStarted());
    EXPECT_FALSE(BUXFConsoleHistoryClear());
    ASSERT_TRUE(BUXFConsoleInit(nullptr));
    EXPECT_TRUE(BUXFConsoleIsStarted());
}

TEST_F(ConsoleTest, HistoryWorksOnceStarted) {
    ConsoleOnFiles files(iFolder);
    ASSERT_TRUE(BUXFConsoleInit(nullptr));
    std::string file = iFolder.path("history");

    EXPECT_EQ(BUXFConsoleHistorySetCapacity(0), 0);
    EXPECT_EQ(BUXFConsoleHistorySetCapacity(0x80000000u), 0);
    EXPECT_EQ(BUXFConsoleHistorySetCapacity(2), 1);
    for (const char* l : {"a", "b", "b", "c"}) BUXFConsoleHistoryAdd(string(l));
    EXPECT_EQ(history(), (std::vector<std::string>{"b", "c"}));

    ASSERT_TRUE(BUXFConsoleHistorySave(string(file.c_str())));
    EXPECT_EQ(readFile(file), "b\nc\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(BUXFConsoleHistoryClear());
    EXPECT_EQ(linenoiseHistoryLength(), 0);
    EXPECT_FALSE(BUXFConsoleHistoryLoad(string(iFolder.path("missing").c_str())));
    ASSERT_TRUE(BUXFConsoleHistoryLoad(string(file.c_str())));
    EXPECT_EQ(history(), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(BUXFConsoleHistorySave(string(iFolder.path("no/such/folder").c_str())));
}

// ---------------------------------------------------------------------------------------------
// Sessions in a child process. The child runs a scenario and reports through its output; the
// parent plays the user.

// Waits for a child to end; false when it did not end in time (it is then killed).
// Waits for the child to end; true when it did within the patience (the child is left running).
template <class Duration>
bool waitForChildWithin(pid_t pid, int* status, Duration patience) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits for the child to end; kills it when the patience runs out.
bool waitForChild(pid_t pid, int* status) {
    if (waitForChildWithin(pid, status, kPatience)) return true;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Reads what a descriptor delivers until the text has appeared `times` times in everything read
// so far (carriage returns removed) or the patience runs out.
class Reader {
public:
    explicit Reader(int fd) : iFd(fd) {}

    bool waitFor(const std::string& text, int times = 1) { return waitWithin(text, kPatience, times); }
    template <class Duration>
    bool waitWithin(const std::string& text, Duration patience, int times = 1) {
        auto deadline = Clock::now() + patience;
        while (occurrences(text) < times) {
            if (Clock::now() >= deadline || !readSome(100)) return false;
        }
        return true;
    }
    // Reads whatever arrives during the given time.
    void drainFor(int milliseconds) {
        auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < deadline) readSome(10);
    }
    const std::string& text() const { return iText; }

private:
    int occurrences(const std::string& text) const {
        int n = 0;
        for (size_t at = iText.find(text); at != std::string::npos; at = iText.find(text, at + 1)) n++;
        return n;
    }
    // False once the other end is gone.
    bool readSome(int timeoutMs) {
        struct pollfd p = {iFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(iFd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] != '\r') iText.push_back(buffer[i]);
        }
        return true;
    }

    int iFd;
    std::string iText;
};

void send(int fd, const std::string& keys) {
    ASSERT_EQ(write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Child side: polls keys until the given one arrives (or a flag is raised); false on time-out.
std::atomic<int> gQuitFlag{0};  // raised by a handler that may run on another thread
void raiseQuitFlag(int) { gQuitFlag = 1; }

bool waitForKey(int key) {
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && !gQuitFlag) {
        int c = BUXFConsoleIsKeyPressed();
        if (c == key) return true;
        if (c) BUXFConsolePrintf("key %d", c);
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Answers one prompt: "line [text]" or "no line".
void promptOnce(const char* prompt) {
    BUXCString* line = nullptr;
    if (BUXFConsolePrompt(string(prompt), &line)) {
        BUXFConsolePrintf("line [%s]", line->chars());
        BUXFConsoleHistoryAdd(line);
    } else {
        BUXFConsolePrintf("no line");
    }
}

// Runs the scenario in a child on a new pseudo-terminal; gives the child and the master side.
pid_t runOnTerminal(int* master, const std::function<int()>& scenario) {
    struct winsize size = {24, 100, 0, 0};
    fflush(stdout);
    pid_t pid = forkpty(master, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        BUXFLogSetTimeMode(2);
        _exit(scenario());
    }
    return pid;
}

bool rawMode(int master) {
    struct termios t;
    return tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

bool cookedMode(int master) {
    struct termios t;
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST_F(ConsoleTest, PipedInputReadsKeysAndLinesWithoutPromptOrReadAhead) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string transcript = iFolder.path("transcript");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[1]);
        close(out[0]);
        BUXFLogSetTimeMode(2);
        if (!BUXFConsoleInit(transcript.c_str())) _exit(2);
        for (int i = 0; i < 3; i++) {
            if (!waitForKey(27)) _exit(3);
            promptOnce("?- ");
        }
        _exit(BUXFConsoleExit() == 0 ? 0 : 4);
    }
    close(in[0]);
    close(out[1]);
    // Keys before, between and after lines: each ESC is seen by the key poll, so the editor
    // never read past the end of its line. Bytes beyond ASCII are kept.
    send(in[1], "k\x1bhello world\nz\x1bh\xc3\xa9llo\n\x1b\n");
    Reader reader(out[0]);
    EXPECT_TRUE(reader.waitFor("line []"));
    int status = 0;
    ASSERT_TRUE(waitForChild(pid, &status));
    close(in[1]);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reader.text(), "key 107\nline [hello world]\nkey 122\nline [h\xc3\xa9llo]\nline []\n");
    EXPECT_EQ(readFile(transcript),
              "key 107\n?- hello world\nline [hello world]\nkey 122\n?- h\xc3\xa9llo\nline [h\xc3\xa9llo]\n"
              "?- \nline []\n");
}

TEST_F(ConsoleTest, TerminalPromptTakesTypedKeysAndRecallsHistory) {
    std::string transcript = iFolder.path("transcript");
    int master = -1;
    pid_t pid = runOnTerminal(&master, [&] {
        if (!BUXFConsoleInit(transcript.c_str())) return 2;
        BUXFConsolePrintf("ready");
        for (int i = 0; i < 2; i++) {
            if (!waitForKey(27)) return 3;
            promptOnce("?- ");
        }
        BUXFConsolePrintf("done");
        if (!waitForKey('q')) return 3;
        return BUXFConsoleExit() == 0 ? 0 : 4;
    });
    ASSERT_GT(pid, 0);
    Reader screen(master);
    ASSERT_TRUE(screen.waitFor("ready"));
    EXPECT_TRUE(rawMode(master));

    send(master, "\x1b");
    ASSERT_TRUE(screen.waitFor("?- "));
    send(master, "h\xc3\xa9llo world\r");
    ASSERT_TRUE(screen.waitFor("line [h\xc3\xa9llo world]"));
    // Back in raw mode once the prompt closed.
    EXPECT_TRUE(rawMode(master));

    send(master, "\x1b");
    ASSERT_TRUE(screen.waitFor("?- ", 2));
    send(master, "\x1b[A");
    send(master, "\r");
    EXPECT_TRUE(screen.waitFor("line [h\xc3\xa9llo world]", 2)) << screen.text();
    ASSERT_TRUE(screen.waitFor("done"));
    send(master, "q");

    int status = 0;
    ASSERT_TRUE(waitForChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(cookedMode(master));
    close(master);
    EXPECT_EQ(readFile(transcript),
              "ready\n?- h\xc3\xa9llo world\nline [h\xc3\xa9llo world]\n?- h\xc3\xa9llo world\nline [h\xc3\xa9llo world]\ndone\n");
}

TEST_F(ConsoleTest, OutputFromAnotherThreadWaitsUntilThePromptCloses) {
    std::string transcript = iFolder.path("transcript");
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    int master = -1;
    pid_t pid = runOnTerminal(&master, [&] {
        if (!BUXFConsoleInit(transcript.c_str())) return 2;
        std::thread other([&] {
            char c;
            if (read(go[0], &c, 1) != 1) return;
            BUXFConsolePrintf("printf %d", 1);
            BUXFLog("log %d", 2);
            BUXCString* s = BUXCString::alloc()->initWithChars("output 3");
            BUXFConsoleOutput(s);
            s->release();
            BUXFConsolePrintf("x\n");
            // Key polls answer nothing while the prompt is open.
            c = BUXFConsoleIsKeyPressed() == 0 ? 'y' : 'n';
            if (write(done[1], &c, 1) != 1) return;
        });
        BUXFConsolePrintf("ready");
        bool ok = waitForKey(27);
        if (ok) promptOnce("?- ");
        BUXFConsolePrintf("x\n");
        other.join();
        BUXFConsolePrintf("end");
        return ok && BUXFConsoleExit() == 0 ? 0 : 3;
    });
    ASSERT_GT(pid, 0);
    Reader screen(master);
    ASSERT_TRUE(screen.waitFor("ready"));
    send(master, "\x1b");
    ASSERT_TRUE(screen.waitFor("?- "));
    send(master, "ab");
    ASSERT_TRUE(screen.waitFor("ab"));
    send(go[1], "g");
    Reader answer(done[0]);
    ASSERT_TRUE(answer.waitFor("y")) << answer.text();
    screen.drainFor(200);
    EXPECT_EQ(screen.text().find("printf 1"), std::string::npos) << screen.text();
    send(master, "c\r");
    ASSERT_TRUE(screen.waitFor("end"));

    int status = 0;
    ASSERT_TRUE(waitForChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(master);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);

    // On the screen the queued lines follow the typed line, in the order they were produced;
    // the log line keeps its single newline and "x\n" prints once when queued, twice when not.
    const std::string& text = screen.text();
    size_t typed = text.find("abc\n");
    ASSERT_NE(typed, std::string::npos) << text;
    EXPECT_EQ(text.substr(typed), "abc\nprintf 1\nlog 2\noutput 3\nx\nline [abc]\nx\n\nend\n") << text;
    EXPECT_EQ(readFile(transcript), "ready\nprintf 1\nlog 2\noutput 3\nx\n?- abc\nline [abc]\nx\n\nend\n");
}

// The reader of the output going away is seen without anything written: a wait for input ends at
// once, and so does a prompt waiting for keys (with no line, and not as the end of input), whether
// the reader went before or while they wait. Writes after it fail quietly instead of ending the
// process.
TEST_F(ConsoleTest, AReaderOfTheOutputThatGoesAwayIsSeenWithoutAWrite) {
    for (bool atPrompt : {false, true}) {
        SCOPED_TRACE(atPrompt ? "at a prompt on a terminal" : "waiting for input from a pipe");
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        auto scenario = [&] {
            if (!atPrompt) dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            if (!BUXFConsoleInit(nullptr)) return 2;
            BUXFConsolePrintf("ready");
            bool seen = false;
            if (atPrompt) {
                BUXCString* line = nullptr;
                seen = !BUXFConsolePrompt(string("?- "), &line) && !BUXFConsolePromptEnded();
            } else {
                // Far longer than the parent waits: only the reader going away ends it in time.
                seen = BUXFConsoleWaitForInput(120000);
            }
            seen = seen && BUXFConsoleOutputGone();
            BUXFConsolePrintf("written to nobody");
            BUXFConsoleFlush();
            return BUXFConsoleExit() == 0 && seen ? 0 : 5;
        };
        int master = -1;
        pid_t pid = -1;
        if (atPrompt) {
            pid = runOnTerminal(&master, scenario);
        } else {
            fflush(stdout);
            pid = fork();
            if (pid == 0) _exit(scenario());
        }
        ASSERT_GT(pid, 0);
        close(in[0]);
        close(out[1]);
        Reader reader(out[0]);
        ASSERT_TRUE(reader.waitFor("ready"));
        close(out[0]);
        int status = 0;
        EXPECT_TRUE(waitForChild(pid, &status)) << "the reader going away was not seen";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(in[1]);
        if (master >= 0) close(master);
    }
}

// An interrupt ends the program in one of three ways; each leaves the terminal as it was. One
// key press is enough, wherever it lands: at the prompt the editor waits for the interrupt as
// well as for input, so one that the program's handler takes (and would have its read restart)
// still ends the prompt, also when the signal is handled on another thread. A terminating signal
// that meets the prompt restores the terminal the line editor holds.
TEST_F(ConsoleTest, InterruptRestoresTheTerminal) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers a signal to its next safe point, and in a child forked from a
    // process with threads of its own a loaded machine sees the deferred interrupt lost.
    GTEST_SKIP() << "signals in a forked child are not delivered reliably under ThreadSanitizer";
#endif
    struct Case {
        const char* name;
        bool programHandlesInterrupt;
        bool atPrompt;
        bool handledElsewhere;  // the main thread blocks the signal; another thread takes it
        const char* expected;
        int sent = SIGINT;  // by the interrupt key; any other signal is sent to the child
    } cases[] = {
        // The program's handler asks its main loop to quit; the loop ends the console.
        {"handled while polling", true, false, false, "quit"},
        // An interrupt at the prompt gives no line; then the loop ends the console.
        {"handled at the prompt", true, true, false, "no line"},
        {"handled at the prompt on another thread", true, true, true, "no line"},
        // No handler: the interrupt ends the program at once.
        {"not handled", false, false, false, nullptr},
        {"not handled, at the prompt", false, true, false, nullptr},
        // Another terminating signal at the prompt, while the line editor has the terminal.
        {"terminated at the prompt", false, true, false, nullptr, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        pid_t pid = runOnTerminal(&master, [&] {
            if (c.programHandlesInterrupt) signal(SIGINT, raiseQuitFlag);
            std::thread taker;
            if (c.handledElsewhere) {
                taker = std::thread([] {
                    auto deadline = Clock::now() + kPatience;
                    while (!gQuitFlag && Clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                });
                sigset_t interrupt;
                sigemptyset(&interrupt);
                sigaddset(&interrupt, SIGINT);
                pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
            }
            if (!BUXFConsoleInit(nullptr)) return 2;
            BUXFConsolePrintf("ready");
            if (c.atPrompt) {
                if (!waitForKey(27)) return 3;
                promptOnce("?- ");
            }
            waitForKey(-1);
            if (gQuitFlag) BUXFConsolePrintf("quit");
            if (taker.joinable()) taker.join();
            return BUXFConsoleExit() == 0 ? 0 : 4;
        });
        ASSERT_GT(pid, 0);
        Reader screen(master);
        ASSERT_TRUE(screen.waitFor("ready"));
        EXPECT_TRUE(rawMode(master));
        if (c.atPrompt) {
            send(master, "\x1b");
            ASSERT_TRUE(screen.waitFor("?- "));
            send(master, "typed");
            ASSERT_TRUE(screen.waitFor("typed"));
        }
        if (c.sent == SIGINT) {
            send(master, "\x03");
        } else {
            kill(pid, c.sent);
        }
        if (c.expected) {
            EXPECT_TRUE(screen.waitFor(c.expected)) << screen.text();
        }
        int status = 0;
        ASSERT_TRUE(waitForChild(pid, &status)) << screen.text();
        if (c.programHandlesInterrupt) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sent) << status;
        }
        EXPECT_TRUE(cookedMode(master));
        close(master);
    }
}

}  // namespace
