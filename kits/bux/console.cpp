#include "bux/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bux/console_parts.h"
#include "bux/input_lines.h"
#include "bux/line_editor.h"
#include "bux/log.h"
#include "bux/stack_queue.h"
#include "bux/release_pool.h"
#include "bux/string.h"

using buxconsole::consoleMutex;
using buxconsole::finishOpenLine;
using buxconsole::flushStdout;
using buxconsole::holdForPrinter;
using buxconsole::noteOutputGone;
using buxconsole::notePromptOpen;
using buxconsole::queuedLinesPrinted;
using buxconsole::queueLater;
using buxconsole::quittingAtOnce;
using buxconsole::startFreshLine;
using buxconsole::startPrinter;
using buxconsole::stopPrinter;
using buxconsole::transcriptFlush;
using buxconsole::transcriptWrite;
using buxconsole::writeAllLater;

// One lock guards the whole console state: the line queue (whose presence means the console is
// started), the prompt flag and the transcript. Taking it also for starting and ending the
// console means no thread can queue into a line queue that is being released. The log takes it
// while holding its own mutex, never the other way round. Recursive, so that a log line written
// from inside a console call (a container reporting a failure) cannot deadlock its own thread.
std::recursive_mutex& buxconsole::consoleMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

namespace {

constexpr uint64_t kLineQueueCapacity = 32;

BUXCObjectQueue* gLineQueue = nullptr;
bool gPromptOpen = false;
FILE* gTranscript = nullptr;
// The transcript's path, and the cause of its failure: it did not open, or a write to it failed
// (a full disk, a device that takes nothing) and it was closed. Under the console lock.
std::string gTranscriptPath;
int gTranscriptError = 0;

// The transcript failed: it is closed, standard error says so once, and the console goes on
// without it. Under the console lock.
void transcriptFailed(int cause) {
    if (!gTranscript) return;
    fclose(gTranscript);
    gTranscript = nullptr;
    gTranscriptError = cause ? cause : EIO;
    fprintf(stderr, "sorry, the log %s cannot be written -> %s; the session goes on without it\n",
            gTranscriptPath.c_str(), strerror(gTranscriptError));
    fflush(stderr);
}

}  // namespace

// Writes to the transcript and flushes it, checking each time. Under the console lock.
void buxconsole::transcriptWrite(const char* bytes, size_t length) {
    if (!gTranscript || length == 0) return;
    errno = 0;
    fwrite(bytes, 1, length, gTranscript);
    if (ferror(gTranscript)) transcriptFailed(errno);
}

void buxconsole::transcriptFlush() {
    if (!gTranscript) return;
    errno = 0;
    if (fflush(gTranscript) != 0 || ferror(gTranscript)) transcriptFailed(errno);
}

namespace {

void transcriptLine(const char* chars) {
    transcriptWrite(chars, strlen(chars));
    transcriptWrite("\n", 1);
}

// The main thread's wait for input (`BUXFConsoleWaitForInput`) also ends when this counter is
// raised (`BUXFConsoleWake`, safe in a signal handler). Made at the first start and kept for the
// life of the process, so that a late wake never writes into a descriptor reused for another.
std::atomic<int> gWakeFd{-1};
// Standard input has ended (a closed pipe): waits leave it out, as it would always be readable.
std::atomic<bool> gInputEnded{false};

// ---------------------------------------------------------------------------------------------
// The reader of standard output gone (a pipe whose reading end was closed, a terminal hung up).
// Writes then fail with EPIPE instead of raising SIGPIPE, which the console ignores while it is
// started (a thread that writes may have it blocked, and would never learn of it). It is seen at
// the first write that fails, and by the waits for input, which watch standard output for the
// error a closed pipe reports even while nothing is written.

std::atomic<bool> gOutputGone{false};
// Whether standard output was open when the console started: a closed one is not watched (a poll
// would report it invalid at once, every time).
std::atomic<bool> gOutputWatched{false};
struct sigaction gSavedPipeAction;
bool gPipeIgnored = false;

}  // namespace

void buxconsole::noteOutputGone() {
    if (!gOutputGone.exchange(true)) BUXFConsoleWake();
}

namespace {

// Whether standard output reports that its reader is gone (a regular file never does).
bool outputReportsGone() {
    if (!gOutputWatched.load(std::memory_order_relaxed)) return false;
    struct pollfd p = {STDOUT_FILENO, 0, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLERR | POLLHUP))) return false;
    noteOutputGone();
    return true;
}

}  // namespace

// Flushes standard output, noting a reader that is gone.
void buxconsole::flushStdout() {
    if (fflush(stdout) == 0 || !ferror(stdout)) return;
    if (errno == EPIPE) noteOutputGone();
    clearerr(stdout);
}

namespace {

void ignoreBrokenPipes() {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, nullptr, &gSavedPipeAction) != 0) return;
    if ((gSavedPipeAction.sa_flags & SA_SIGINFO) || gSavedPipeAction.sa_handler != SIG_DFL) return;
    gPipeIgnored = sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void restoreBrokenPipes() {
    if (!gPipeIgnored) return;
    gPipeIgnored = false;
    sigaction(SIGPIPE, &gSavedPipeAction, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Raw mode. The saved settings are also put back by the signal and exit handlers below, so the
// settings are plain data and the flag a lock-free atomic: a handler, on any thread, may read both.

struct termios gSavedSettings;
std::atomic<int> gRawMode{0};
// Set while a prompt of a console in raw mode has the terminal: the line editor changes the
// settings as it likes, and the saved ones are still what the terminal is to be left with.
std::atomic<int> gEditorHasTerminal{0};

// Raw mode is skipped when standard input is not a terminal (piped input).
void enterRawMode() {
    struct termios settings;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &settings) != 0) return;
    gSavedSettings = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // The interrupt key keeps what is queued. Its flush could drop the output of a worker that
    // waits for room on a pseudo-terminal without ever waking it again: the worker then holds the
    // console lock for good and the program cannot end.
    settings.c_lflag |= NOFLSH;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) gRawMode = 1;
}

// Applies raw mode again from the saved settings, whatever the terminal holds now.
void applyRawMode() {
    struct termios settings = gSavedSettings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_lflag |= NOFLSH;
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

int leaveRawMode() {
    if (!gRawMode) return 0;
    gRawMode = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &gSavedSettings);
}

// A program that ends on a signal it does not handle, or through exit() without ending the
// console, would otherwise leave the terminal without echo. While the console is started, the
// terminating signals that still have their default action get a handler that restores the
// settings and then lets the signal take its default course. Signals the program handles itself
// (an interrupt that asks the main loop to quit) are left alone: that path ends the console.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool gHandlerInstalled[sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0])] = {};

void restoreAndResend(int signalNumber) {
    if (gRawMode || gEditorHasTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedSettings);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void restoreAtExit() {
    if (gRawMode || gEditorHasTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedSettings);
}

void installRestoringHandlers() {
    static bool atExitRegistered = false;
    if (!atExitRegistered) atExitRegistered = atexit(restoreAtExit) == 0;
    for (size_t i = 0; i < sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0]); i++) {
        struct sigaction current;
        if (sigaction(kRestoringSignals[i], nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) continue;
        struct sigaction mine;
        memset(&mine, 0, sizeof(mine));
        mine.sa_handler = restoreAndResend;
        sigemptyset(&mine.sa_mask);
        gHandlerInstalled[i] = sigaction(kRestoringSignals[i], &mine, nullptr) == 0;
    }
}

void removeRestoringHandlers() {
    for (size_t i = 0; i < sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0]); i++) {
        if (!gHandlerInstalled[i]) continue;
        gHandlerInstalled[i] = false;
        struct sigaction current;
        // Put the default back only where the handler is still ours.
        if (sigaction(kRestoringSignals[i], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == restoreAndResend) {
            signal(kRestoringSignals[i], SIG_DFL);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Ending within a deadline. A program that quits may find its output stuck (a reader that takes
// nothing, or a byte at a time) with a thread inside a write that holds the console: the orderly
// way out would then wait for that reader. A thread made once waits for a deadline to be armed
// and, when the process still runs once it has passed, puts the terminal back and ends the
// process itself. Arming writes one byte into a pipe, which a signal handler may do. The thread
// lives from the console's start to its exit, so a process whose console has ended (a test that
// forks next) is left with no thread of it.

int gDeadlinePipe[2] = {-1, -1};
std::atomic<uint32_t> gDeadlineMs{0};
std::thread gDeadlineThread;
constexpr unsigned char kDeadlineStop = 's';

void deadlineMain() {
    unsigned char byte = 0;
    while (read(gDeadlinePipe[0], &byte, 1) != 1) {
    }
    if (byte == kDeadlineStop) return;
    // Past the deadline, the process is ended only while its output is stuck or has no reader
    // left: an orderly shutdown that takes its time (much knowledge to take down) and can still
    // write goes on.
    const int ms = static_cast<int>(gDeadlineMs.load());
    for (;;) {
        struct timespec rest = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&rest, &rest) != 0) {
        }
        struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&p, 1, 0) == 0 || (p.revents & (POLLERR | POLLHUP))) break;
    }
    if (gRawMode || gEditorHasTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedSettings);
    _exit(0);
}

void startDeadlineThread() {
    if (gDeadlinePipe[0] >= 0 || pipe2(gDeadlinePipe, O_CLOEXEC) != 0) return;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        gDeadlineThread = std::thread(deadlineMain);
    } catch (const std::exception&) {
        close(gDeadlinePipe[0]);
        close(gDeadlinePipe[1]);
        gDeadlinePipe[0] = gDeadlinePipe[1] = -1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

bool buxconsole::quittingAtOnce() {
    const uint32_t armed = gDeadlineMs.load();
    return armed != 0 && armed != UINT32_MAX;
}

namespace {

// Ends the deadline thread unless a deadline is armed (then it ends the process itself).
void stopDeadlineThread() {
    if (!gDeadlineThread.joinable()) return;
    uint32_t unarmed = 0;
    if (!gDeadlineMs.compare_exchange_strong(unarmed, UINT32_MAX)) {
        gDeadlineThread.detach();
        return;
    }
    ssize_t written = write(gDeadlinePipe[1], &kDeadlineStop, 1);
    if (written == 1) {
        gDeadlineThread.join();
    } else {
        gDeadlineThread.detach();
    }
    close(gDeadlinePipe[0]);
    close(gDeadlinePipe[1]);
    gDeadlinePipe[0] = gDeadlinePipe[1] = -1;
    gDeadlineMs.store(0);
}

// ---------------------------------------------------------------------------------------------
// Printing, under the console lock.

void printLine(const char* chars) {
    writeAllLater();
    fputs(chars, stdout);
    fputc('\n', stdout);
    flushStdout();
    transcriptLine(chars);
}

// Queued lines print unchanged when they end with a newline (log lines), else followed by one.
void printQueuedLine(BUXBObject* object, void*) {
    const char* chars = static_cast<BUXCString*>(object)->chars();
    size_t length = strlen(chars);
    bool ended = length > 0 && chars[length - 1] == '\n';
    fputs(chars, stdout);
    if (!ended) fputc('\n', stdout);
    transcriptWrite(chars, length);
    if (!ended) transcriptWrite("\n", 1);
}

void printQueuedLines() {
    if (!gLineQueue || gLineQueue->count() == 0) return;
    gLineQueue->iterateWithFunction_andContext(printQueuedLine, nullptr);
    gLineQueue->clear();
    flushStdout();
    queuedLinesPrinted();
}

// The lines that waited for a prompt, handed to the printer as held text (after older held text,
// ahead of the later text), so that the thread closing the prompt never waits for a slow reader;
// false (nothing done) without a printer. Under the console lock.
bool requeueQueuedLines() {
    if (!gLineQueue || gLineQueue->count() == 0) return true;
    std::string text;
    try {
        gLineQueue->iterateWithFunction_andContext(
            [](BUXBObject* object, void* context) {
                const char* chars = static_cast<BUXCString*>(object)->chars();
                std::string& all = *static_cast<std::string*>(context);
                const size_t length = strlen(chars);
                all.append(chars, length);
                if (length == 0 || chars[length - 1] != '\n') all.push_back('\n');
            },
            &text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!holdForPrinter(text)) return false;
    // The transcript has them now, before the prompt's own line, as if printed at once.
    transcriptWrite(text.data(), text.size());
    transcriptFlush();
    gLineQueue->clear();
    return true;
}

// Queues a line made from the characters; the queue holds the only reference.
void queueChars(const char* chars) {
    queueLater(gLineQueue);
    BUXCString* string = BUXCString::alloc();
    if (string) string = string->initWithChars(chars);
    if (!string) return;
    gLineQueue->push(string);
    string->release();
}

// Where log lines go while the console is started.
bool routeLogLine(const char* line) {
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (!gLineQueue) return false;
    if (gPromptOpen) {
        queueChars(line);
    } else {
        writeAllLater();
        fputs(line, stdout);
        flushStdout();
    }
    return true;
}

// Sets the prompt flag and its mirror for the printer. Under the console lock.
void setPromptOpen(bool open) {
    gPromptOpen = open;
    notePromptOpen(open);
}

void drainCurrentPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

}  // namespace

bool BUXFConsoleInit(const char* transcriptPath) {
    BUXFLogSetRoute(routeLogLine);
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (gLineQueue) return true;
    FILE* transcript = nullptr;
    gTranscriptError = 0;
    if (transcriptPath) {
        transcript = fopen(transcriptPath, "we");
        if (!transcript) {
            gTranscriptError = errno ? errno : EIO;
            return false;
        }
        setvbuf(transcript, nullptr, _IOLBF, 0);
        try {
            gTranscriptPath = transcriptPath;
        } catch (const std::bad_alloc&) {
            fclose(transcript);
            return false;
        }
    }
    BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
    if (queue) queue = queue->initWithCapacity(kLineQueueCapacity);
    if (!queue) {
        if (transcript) fclose(transcript);
        return false;
    }
    if (gWakeFd.load() < 0) gWakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    gInputEnded.store(false);
    gOutputGone.store(false);
    gOutputWatched.store(fcntl(STDOUT_FILENO, F_GETFL) != -1);
    ignoreBrokenPipes();
    gLineQueue = queue;
    gTranscript = transcript;
    setPromptOpen(false);
    enterRawMode();
    if (gRawMode) installRestoringHandlers();
    startPrinter();
    startDeadlineThread();
    return true;
}

int BUXFConsoleTranscriptError() {
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    return gTranscriptError;
}

void BUXFConsoleEndWithin(uint32_t timeoutMs) {
    const int fd = gDeadlinePipe[1];
    if (fd < 0) return;
    uint32_t unarmed = 0;
    // The first deadline armed holds.
    if (!gDeadlineMs.compare_exchange_strong(unarmed, timeoutMs ? timeoutMs : 1)) return;
    ssize_t written = write(fd, "!", 1);
    (void)written;
}

int BUXFConsoleExit() {
    stopPrinter();
    stopDeadlineThread();
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (!gLineQueue) return 0;
    printQueuedLines();
    writeAllLater();
    flushStdout();
    transcriptFlush();
    if (gTranscript) {
        // The last bytes reach the file as it closes.
        errno = 0;
        FILE* transcript = gTranscript;
        gTranscript = nullptr;
        if (fclose(transcript) != 0 && !gTranscriptError) {
            gTranscriptError = errno ? errno : EIO;
            fprintf(stderr, "sorry, the log %s cannot be written -> %s\n", gTranscriptPath.c_str(),
                    strerror(gTranscriptError));
            fflush(stderr);
        }
    }
    gLineQueue->release();
    gLineQueue = nullptr;
    setPromptOpen(false);
    int result = leaveRawMode();
    removeRestoringHandlers();
    restoreBrokenPipes();
    return result;
}

bool BUXFConsoleIsStarted() {
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    return gLineQueue != nullptr;
}

int BUXFConsoleIsKeyPressed() {
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (!gLineQueue || gPromptOpen) return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return 0;
    if (!(p.revents & POLLIN)) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) gInputEnded.store(true);
        return 0;
    }
    unsigned char c = 0;
    // One byte only: whatever follows stays for the line editor.
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 0) gInputEnded.store(true);
    if (got != 1) return 0;
    return c;
}

void BUXFConsoleWake() {
    int fd = gWakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;  // a counter that is full is awake anyway
}

namespace {

bool waitForWakeOrKeys(uint32_t timeoutMs, bool withKeys) {
    // Standard output is watched for its reader going away (it asks for no event: only the error
    // and hang-up it reports then end the wait), the wake counter and the keys for input.
    struct pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {gOutputWatched.load(std::memory_order_relaxed) ? STDOUT_FILENO : -1, 0, 0};
    int wake = gWakeFd.load(std::memory_order_acquire);
    const nfds_t wakeAt = count;
    if (wake >= 0) fds[count++] = {wake, POLLIN, 0};
    bool keys = false;
    if (withKeys) {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        keys = gLineQueue && !gPromptOpen && !gInputEnded.load();
    }
    if (keys) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    if (gOutputGone.load()) timeoutMs = 0;
    int ready = poll(fds, count, timeoutMs > INT32_MAX ? -1 : static_cast<int>(timeoutMs));
    if (ready <= 0) return ready < 0;  // an interrupt counts as a wake
    if (fds[0].revents & (POLLERR | POLLHUP)) {
        noteOutputGone();
        return true;
    }
    bool woken = false;
    if (wake >= 0 && (fds[wakeAt].revents & POLLIN)) {
        uint64_t counter = 0;
        ssize_t got = read(wake, &counter, sizeof(counter));
        (void)got;
        woken = true;
    }
    return woken || (keys && fds[count - 1].revents != 0);
}

// The lines of standard input when it is not a terminal (main thread only). A call reads at most
// this much of a line, so that the caller's loop looks at its flags (an interrupt) between steps.
BUXTInputLines gInputLines(kBUXConsoleLineLimit);
constexpr size_t kReadLineBudget = size_t(1) << 20;

}  // namespace

bool BUXFConsoleWaitForInput(uint32_t timeoutMs) { return waitForWakeOrKeys(timeoutMs, true); }

bool BUXFConsoleOutputGone() { return gOutputGone.load() || outputReportsGone(); }

bool BUXFConsoleWaitForWake(uint32_t timeoutMs) { return waitForWakeOrKeys(timeoutMs, false); }

bool BUXFConsoleInputWaiting() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

BUXTConsoleRead BUXFConsoleReadLine(BUXCString** line, uint64_t* refusedLength) {
    BUXTLineStep step = gInputLines.read(STDIN_FILENO, kReadLineBudget);
    switch (step) {
        case BUXTLineStep::Waiting:
            return BUXTConsoleRead::Waiting;
        case BUXTLineStep::Ended:
            gInputEnded.store(true);
            return BUXTConsoleRead::Ended;
        case BUXTLineStep::TooLong:
            if (refusedLength) *refusedLength = gInputLines.refusedLength();
            return BUXTConsoleRead::TooLong;
        case BUXTLineStep::Line:
            break;
    }
    BUXCString* read = BUXCString::stringWithChars(gInputLines.line().c_str());
    if (!read) return BUXTConsoleRead::Waiting;
    if (line) *line = read;
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        transcriptFlush();
    }
    return BUXTConsoleRead::Line;
}

namespace {
bool gPromptEnded = false;
}  // namespace

bool BUXFConsolePromptEnded() { return gPromptEnded; }

bool BUXFConsolePrompt(BUXCString* prompt, BUXCString** line) {
    gPromptEnded = false;
    // Held until the transcript has it: the prompt may live in the pool drained below.
    BUXTRef<BUXCString> keptPrompt = BUXTRef<BUXCString>::retain(prompt);
    const char* promptChars = prompt ? prompt->chars() : "";
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        if (gLineQueue) {
            finishOpenLine();
            // Told to end at once (an interrupt) while the line was finished: no prompt opens,
            // as an interrupt at the prompt would have closed it.
            if (quittingAtOnce()) return false;
            queueLater(gLineQueue);
        }
        setPromptOpen(gLineQueue != nullptr);
    }
    // The editor runs with the terminal's own settings and no lock held.
    // The editor is handed the terminal as the console keeps it, not in canonical mode: a key
    // typed as the prompt shows (Ctrl-D, say) then reaches the editor as a byte instead of being
    // taken by the terminal's line discipline before the editor sets its own mode. The editor
    // puts the ordinary settings back when it returns; the console's own are applied again.
    bool raw = gRawMode;
    if (raw) gEditorHasTerminal = 1;
    char* typed = linenoise(promptChars);
    if (raw) applyRawMode();
    gEditorHasTerminal = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        if (gLineQueue && !linenoiseShownWhole()) startFreshLine();
        if (!requeueQueuedLines()) {
            printQueuedLines();
            writeAllLater();
        }
        setPromptOpen(false);
    }
    drainCurrentPool();
    if (!typed) {
        gPromptEnded = linenoiseEnded();
        if (!gPromptEnded) outputReportsGone();
        return false;
    }
    BUXCString* answer = BUXCString::stringWithChars(typed);
    if (!answer) {
        linenoiseFree(typed);
        return false;
    }
    if (line) *line = answer;
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        transcriptWrite(promptChars, strlen(promptChars));
        transcriptLine(typed);
    }
    linenoiseFree(typed);
    return true;
}

void BUXFConsoleOutput(BUXCString* string) {
    if (!string) return;
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (gPromptOpen && gLineQueue) {
        queueLater(gLineQueue);
        gLineQueue->push(string);
    } else {
        printLine(string->chars());
    }
}


void BUXFConsolePrintfWithList(const char* format, va_list args) {
    if (!format) return;
    BUXCString* string = BUXCString::alloc();
    if (string) string = string->initWithFormat_andList(format, args);
    if (!string) return;
    BUXFConsoleOutput(string);
    string->release();
}

void BUXFConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BUXFConsolePrintfWithList(format, args);
    va_end(args);
}

void BUXFConsoleFlush() {
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        if (!gPromptOpen) {
            printQueuedLines();
            writeAllLater();
        }
        flushStdout();
        transcriptFlush();
    }
    drainCurrentPool();
}

void BUXFConsoleHistoryAdd(BUXCString* line) {
    if (!line || !BUXFConsoleIsStarted()) return;
    linenoiseHistoryAdd(line->chars());
}

int BUXFConsoleHistorySetCapacity(uint32_t count) {
    if (!BUXFConsoleIsStarted() || count > static_cast<uint32_t>(INT32_MAX)) return 0;
    return linenoiseHistorySetMaxLen(static_cast<int>(count));
}

bool BUXFConsoleHistoryLoad(BUXCString* path) {
    return path && BUXFConsoleIsStarted() && linenoiseHistoryLoad(path->chars()) == 0;
}

bool BUXFConsoleHistorySave(BUXCString* path) {
    return path && BUXFConsoleIsStarted() && linenoiseHistorySave(path->chars()) == 0;
}

bool BUXFConsoleHistoryClear() {
    if (!BUXFConsoleIsStarted()) return false;
    linenoiseHistoryFree();
    return true;
}
