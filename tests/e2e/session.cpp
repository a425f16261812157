/*
 * Runs the tested program as a child process, on a pseudo terminal or on pipes, and gathers what
 * it prints into one growing string. Nothing reads in the background: output is taken in only
 * while a waiting, reading or finishing method runs, so a program that prints a lot can block
 * between calls. The waits search the whole string from its start, so text printed before a call
 * counts too. Once the child has been reaped, its status is kept and turned into an exit code.
 * Asker builds on this by closing each question with a statistics request.
 */
#include "e2e/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds patience() {
    // An emulated or sanitized program runs several times slower than a plain one, and more so
    // while the other tests of a parallel run load the machine.
#if defined(QUOR_TESTS_EMULATED) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return std::chrono::milliseconds(60000);
#else
    return std::chrono::milliseconds(20000);
#endif
}

// --- Scratch --------------------------------------------------------------------------------

Scratch::Scratch() {
    std::string pattern = ::testing::TempDir() + "quor_e2e_XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern holds the real name afterwards. On failure
    // iPath stays empty, which the destructor checks before it removes anything.
    if (mkdtemp(pattern.data())) iPath = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!iPath.empty()) std::filesystem::remove_all(iPath, ignored);
}

std::string Scratch::path(const std::string& name) const { return name.empty() ? iPath : iPath + "/" + name; }

std::string Scratch::write(const std::string& name, const std::string& text) const {
    std::string full = path(name);
    // Allows names with subfolders, such as "a/b.txt", without preparing them first.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream closes at the end of this statement, so the text has left its buffer
    // before the path is returned.
    std::ofstream(full, std::ios::binary) << text;
    return full;
}

// A file that can't be opened reads as an empty string; `exists` tells it from an empty file.
std::string Scratch::read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Scratch::exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

// --- Quor -----------------------------------------------------------------------------------

namespace {

// A wait for printed text runs out once the program has printed nothing for the patience: a long
// stream that a loaded machine prints slowly is waited for while it flows, a program that went
// quiet is not. However it flows, a wait runs out after six times the patience.
class Patience {
public:
    // Takes the total size of the text so far, not the size of the last read; any change of it
    // renews the quiet period.
    bool over(size_t printed) {
        const auto now = Clock::now();
        if (printed != iPrinted) {
            iPrinted = printed;
            iQuietUntil = now + patience();
        }
        return now >= iQuietUntil || now >= iLast;
    }

private:
    size_t iPrinted = 0;
    Clock::time_point iQuietUntil = Clock::now() + patience();
    // Never renewed: with a patience of 20 s, even a steady stream is followed for 120 s at most.
    Clock::time_point iLast = Clock::now() + 6 * patience();
};

// The command line: the emulator first when the program is for another processor.
std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
    std::vector<std::string> line;
#ifdef QUOR_EMULATOR
    line.push_back(QUOR_EMULATOR);
#endif
    line.push_back(QUOR_BINARY);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

// Runs in the child only and leaves through _exit, so the test runner's exit handlers don't run a
// second time there. Following shell custom, 126 means the setup failed and 127 that the program
// could not be started.
[[noreturn]] void execute(const std::string& folder, const std::vector<std::string>& arguments) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm", 1);
    // An ignored signal stays ignored across exec, and then SIGINT from `interrupt` would have no
    // effect.
    signal(SIGINT, SIG_DFL);
    std::vector<std::string> line = commandLine(arguments);
    std::vector<char*> argv;
    // The pointers lead into the strings of `line`, which must stay alive and unchanged until
    // execvp.
    for (std::string& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

Quor::Quor(Mode mode, const std::string& folder, const std::vector<std::string>& arguments,
           const std::string& errors, const std::string& inputFile)
    : iMode(mode) {
    // Leaves no unwritten test output in the buffer that the child inherits.
    fflush(stdout);
    if (mode == Mode::Terminal) {
        struct winsize size = {24, 120, 0, 0};
        // The one descriptor of a terminal serves both directions, so iIn stays unset in this
        // mode.
        iPid = forkpty(&iOut, nullptr, nullptr, &size);
        if (iPid == 0) execute(folder, arguments);
        return;
    }
    int in[2], out[2];
    if (!inputFile.empty()) {
        // Opened before the fork, so a relative name is resolved against the folder of the test,
        // while the errors file goes into `folder`.
        in[0] = open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
        in[1] = -1;
        if (in[0] < 0) return;
    } else if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    // Close-on-exec matters here: if the program kept a copy of the write end of its own input,
    // `closeInput` would never give it an end of file. The copies made by dup2 below lose the flag
    // and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        if (in[1] >= 0) close(in[1]);
        return;
    }
    const std::string errorPath = errors.empty() ? std::string() : folder + "/" + errors;
    iPid = fork();
    if (iPid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (!errorPath.empty()) {
            int fd = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            dup2(fd, STDERR_FILENO);
        }
        execute(folder, arguments);
    }
    close(in[0]);
    close(out[1]);
    iIn = in[1];
    iOut = out[0];
}

Quor::~Quor() {
    // A reaped pid may be given to another process, so only a child not yet waited for is killed.
    // Waiting after the kill leaves no zombie.
    if (iPid > 0 && !iEnded) {
        kill(iPid, SIGKILL);
        waitpid(iPid, nullptr, 0);
    }
    if (iIn >= 0) close(iIn);
    if (iOut >= 0) close(iOut);
}

void Quor::send(const std::string& bytes) {
    int fd = iMode == Mode::Terminal ? iOut : iIn;
    if (fd < 0) return;
    size_t done = 0;
    // A write may take only part of the bytes, so the rest is sent again from where it stopped; an
    // error drops the remainder silently.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The leading escape character asks for the input prompt. Enter is a carriage return on a terminal
// and a newline on a pipe.
void Quor::type(const std::string& line) { send("\x1b" + line + (iMode == Mode::Terminal ? "\r" : "\n")); }

void Quor::closeInput() {
    if (iIn >= 0) close(iIn);
    iIn = -1;
}

// With the read end gone, further output of the program fails as on a broken pipe. A terminal is
// left alone, as its descriptor also carries the input.
void Quor::closeOutput() {
    if (iMode != Mode::Pipes || iOut < 0) return;
    close(iOut);
    iOut = -1;
}

void Quor::signal(int number) {
    if (iPid > 0 && !iEnded) kill(iPid, number);
}

// On a terminal the Ctrl-C byte takes the path of a real key press; pipes have no such key, so the
// signal is sent directly.
void Quor::interrupt() {
    if (iMode == Mode::Terminal)
        send("\x03");
    else if (iPid > 0)
        kill(iPid, SIGINT);
}

// False means that the stream ended or failed; a timeout returns true, so callers need their own
// time limit. Carriage returns are dropped because a terminal prints "\r\n" for a newline, and so
// both modes give the same text.
bool Quor::readSome(int timeoutMs) {
    struct pollfd p = {iOut, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buffer[65536];
    ssize_t n = read(iOut, buffer, sizeof(buffer));
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++)
        if (buffer[i] != '\r') iText.push_back(buffer[i]);
    return true;
}

// Overlapping matches count: "aa" is found twice in "aaa".
int Quor::count(const std::string& text) const {
    int n = 0;
    for (size_t at = iText.find(text); at != std::string::npos; at = iText.find(text, at + 1)) n++;
    return n;
}

bool Quor::ready() {
    if (iMode == Mode::Terminal) return waitFor("Press the ESC key at anytime for input prompt\n");
    return waitForLines("quor ", 1);
}

bool Quor::solversReady(std::initializer_list<const char*> labels) {
    if (!waitFor("load : loading completed")) return false;
    type("/list");
    // Each wait searches from the start of the text, so the labels may be listed in any order.
    for (const char* label : labels)
        if (!waitFor(std::string("DUVCBFSolver\t") + label)) return false;
    return true;
}

bool Quor::waitFor(const std::string& text, int times) {
    // Counts as `count` does, but looks only at what arrived since the last look: a program
    // printing megabytes would otherwise make every read scan all of it again.
    int found = 0;
    size_t from = 0;
    auto enough = [&] {
        for (size_t at = iText.find(text, from); at != std::string::npos; at = iText.find(text, at + 1)) {
            found++;
            from = at + 1;
        }
        // Keeps back just the tail that could begin a match split between two reads. With a text
        // of 4 characters and 10 received, the next search starts at 7, so the last 3 are looked
        // at again.
        if (iText.size() >= text.size()) from = std::max(from, iText.size() - text.size() + 1);
        return found >= times;
    };
    Patience wait;
    while (!enough()) {
        if (wait.over(iText.size()) || !readSome(50)) return enough();
    }
    return true;
}

bool Quor::waitForLines(const std::string& prefix, size_t count) {
    // Complete lines only (the last one may still be arriving), each looked at once: a program
    // printing thousands of lines would otherwise make every read split all of them again.
    size_t found = 0;
    size_t from = 0;
    auto enough = [&] {
        for (size_t end = iText.find('\n', from); end != std::string::npos; end = iText.find('\n', from)) {
            if (iText.compare(from, prefix.size(), prefix) == 0 && end - from >= prefix.size()) found++;
            // Stays at the start of an unfinished line, which is then examined whole once its
            // newline arrives.
            from = end + 1;
        }
        return found >= count;
    };
    Patience wait;
    while (!enough()) {
        if (wait.over(iText.size()) || !readSome(50)) return enough();
    }
    return true;
}

std::string Quor::printedWithin(std::chrono::milliseconds window) {
    size_t from = iText.size();
    auto deadline = Clock::now() + window;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        // Less than a millisecond left rounds down to 0, which would make poll return at once and
        // the loop spin; hence at least 1.
        if (!readSome(std::max(1, std::min(left, 50)))) break;
    }
    return iText.substr(from);
}

bool Quor::readByte(int timeoutMs) {
    struct pollfd p = {iOut, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char byte = 0;
    if (read(iOut, &byte, 1) != 1) return false;
    if (byte != '\r') iText.push_back(byte);
    return true;
}

// Reads nothing for one window, then about a byte per millisecond for a second one, so the call
// can take twice the window. With 500 ms that is some 500 bytes at most, which lets the program
// run into a full pipe.
void Quor::readSlowly(std::chrono::milliseconds window) {
    std::this_thread::sleep_for(window);
    for (auto end = Clock::now() + window; Clock::now() < end;) {
        if (!readByte(1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Calls `read` between checks for the child's end, which both empties the pipe and paces the loop.
// The deadline is fixed and output doesn't extend it. A child that outlives it is killed, and the
// status -1 records that there is no real exit code.
bool Quor::awaitEnd(const std::function<void()>& read) {
    auto deadline = Clock::now() + patience();
    while (!iEnded) {
        read();
        pid_t r = waitpid(iPid, &iStatus, WNOHANG);
        if (r == iPid) {
            iEnded = true;
            break;
        }
        if (Clock::now() >= deadline || r < 0) {
            kill(iPid, SIGKILL);
            waitpid(iPid, nullptr, 0);
            iEnded = true;
            iStatus = -1;
            return false;
        }
    }
    return true;
}

// Unlike `finish`, leaves unread whatever is still in the pipe when the program ends.
int Quor::finishReadingSlowly() {
    if (iPid <= 0) return -1;
    if (!awaitEnd([this] {
            readByte(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }))
        return -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// Reads the child's own entry, which is the emulator's when there is one. From "VmRSS:  1234 kB"
// the number parser skips the blanks and stops at the unit, giving 1234.
long Quor::residentKB() const {
    if (iPid <= 0 || iEnded) return -1;
    std::ifstream in("/proc/" + std::to_string(iPid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int Quor::finish() {
    if (iPid <= 0) return -1;
    if (!iEnded) {
        // Keep reading so that the program never blocks on a full pipe.
        if (!awaitEnd([this] { readSome(20); })) return -1;
        // The program may have left output behind when it ended. As `readSome` returns true on a
        // timeout as well, the extra poll is what stops the loop when nothing more is waiting.
        while (readSome(20)) {
            struct pollfd p = {iOut, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
        }
    }
    if (iStatus == -1) return -1;
    // A death by signal is reported as a shell does: SIGINT, number 2, gives 130.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// Includes a last line that has no newline yet, which `waitForLines` would not count.
std::vector<std::string> Quor::lines() const {
    std::vector<std::string> result;
    std::istringstream in(iText);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// True when line editing and echo are both on, the two settings a program turns off to read single
// keys.
bool Quor::terminalRestored() const {
    struct termios t;
    return iMode == Mode::Terminal && tcgetattr(iOut, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Makes outputs of different runs comparable: "(1.234)" becomes "(T)" and "in 0.125s" becomes "in
// Ts".
std::string maskTimes(const std::string& text) {
    static const std::regex elapsed(R"(\(\d+\.\d{3}\))");
    static const std::regex seconds(R"(in \d+\.\d{3}s)");
    return std::regex_replace(std::regex_replace(text, elapsed, "(T)"), seconds, "in Ts");
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) result.push_back(line);
    return result;
}

// Cuts at the last " (", so earlier parentheses in the answer survive: "-> f (a) (1.250)" becomes
// "-> f (a)".
std::string withoutTimeAndNumber(const std::string& line) {
    size_t time = line.rfind(" (");
    return time == std::string::npos ? line : line.substr(0, time);
}

// The statistics line marks the end of the question's output. Such lines are counted from the
// start of the session, so every "/stats" must go through this method or the count no longer fits.
// On a timeout the result comes back unfilled.
Asked Asker::ask(const std::string& question) {
    iQuor.type(question);
    iQuor.type("/stats");
    Asked asked;
    if (!iQuor.waitForLines("stats : ", ++iStats)) return asked;
    size_t stats = 0;
    for (const std::string& line : iQuor.lines()) {
        if (line.rfind("stats : ", 0) == 0) {
            if (++stats == iStats) {
                auto count = [&](const char* key, long long* last) {
                    size_t at = line.find(key);
                    long long total = at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 3);
                    // The printed totals are taken as running sums, so the share of this question
                    // is the difference from the last one: 12 after 9 gives 3.
                    long long since = total - *last;
                    *last = total;
                    return since;
                };
                asked.queries = count(" q:", &iQueries);
                asked.published = count(" z:", &iPublished);
                break;
            }
            continue;
        }
        // Takes only answers between the previous statistics line and this one; for the second
        // question those after the first such line.
        if (stats == iStats - 1 && line.rfind("-> ", 0) == 0) asked.answers.push_back(withoutTimeAndNumber(line));
    }
    // Sorted so that comparisons don't depend on the order in which answers arrive.
    std::sort(asked.answers.begin(), asked.answers.end());
    return asked;
}

}  // namespace e2e
