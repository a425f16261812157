#include "bux/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bux/line_editor.h"
#include "bux/log.h"
#include "bux/stack_queue.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

constexpr uint64_t kLineQueueCapacity = 32;

// One lock guards the whole console state: the line queue (whose presence means the console is
// started), the prompt flag and the transcript. Taking it also for starting and ending the
// console means no thread can queue into a line queue that is being released. The log takes it
// while holding its own mutex, never the other way round. Recursive, so that a log line written
// from inside a console call (a container reporting a failure) cannot deadlock its own thread.
std::recursive_mutex& consoleMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

BUXCObjectQueue* gLineQueue = nullptr;
bool gPromptOpen = false;
FILE* gTranscript = nullptr;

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
// Printing, under the console lock.

void printLine(const char* chars) {
    fputs(chars, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    if (gTranscript) fprintf(gTranscript, "%s\n", chars);
}

// Queued lines print unchanged when they end with a newline (log lines), else followed by one.
void printQueuedLine(BUXBObject* object, void*) {
    const char* chars = static_cast<BUXCString*>(object)->chars();
    size_t length = strlen(chars);
    bool ended = length > 0 && chars[length - 1] == '\n';
    fputs(chars, stdout);
    if (!ended) fputc('\n', stdout);
    if (gTranscript) fprintf(gTranscript, ended ? "%s" : "%s\n", chars);
}

void printQueuedLines() {
    if (!gLineQueue || gLineQueue->count() == 0) return;
    gLineQueue->iterateWithFunction_andContext(printQueuedLine, nullptr);
    gLineQueue->clear();
    fflush(stdout);
}

// Queues a line made from the characters; the queue holds the only reference.
void queueChars(const char* chars) {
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
        fputs(line, stdout);
        fflush(stdout);
    }
    return true;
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
    if (transcriptPath) {
        transcript = fopen(transcriptPath, "we");
        if (!transcript) return false;
        setvbuf(transcript, nullptr, _IOLBF, 0);
    }
    BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
    if (queue) queue = queue->initWithCapacity(kLineQueueCapacity);
    if (!queue) {
        if (transcript) fclose(transcript);
        return false;
    }
    gLineQueue = queue;
    gTranscript = transcript;
    gPromptOpen = false;
    enterRawMode();
    if (gRawMode) installRestoringHandlers();
    return true;
}

int BUXFConsoleExit() {
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (!gLineQueue) return 0;
    printQueuedLines();
    fflush(stdout);
    if (gTranscript) {
        fclose(gTranscript);
        gTranscript = nullptr;
    }
    gLineQueue->release();
    gLineQueue = nullptr;
    gPromptOpen = false;
    int result = leaveRawMode();
    removeRestoringHandlers();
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
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return 0;
    unsigned char c = 0;
    // One byte only: whatever follows stays for the line editor.
    if (read(STDIN_FILENO, &c, 1) != 1) return 0;
    return c;
}

bool BUXFConsolePrompt(BUXCString* prompt, BUXCString** line) {
    // Held until the transcript has it: the prompt may live in the pool drained below.
    BUXTRef<BUXCString> keptPrompt = BUXTRef<BUXCString>::retain(prompt);
    const char* promptChars = prompt ? prompt->chars() : "";
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        gPromptOpen = gLineQueue != nullptr;
    }
    // The editor runs with the terminal's own settings and no lock held.
    bool raw = gRawMode;
    if (raw) gEditorHasTerminal = 1;
    leaveRawMode();
    char* typed = linenoise(promptChars);
    if (raw) enterRawMode();
    gEditorHasTerminal = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        printQueuedLines();
        gPromptOpen = false;
    }
    drainCurrentPool();
    if (!typed) return false;
    BUXCString* answer = BUXCString::stringWithChars(typed);
    if (!answer) {
        linenoiseFree(typed);
        return false;
    }
    if (line) *line = answer;
    {
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        if (gTranscript) fprintf(gTranscript, "%s%s\n", promptChars, typed);
    }
    linenoiseFree(typed);
    return true;
}

void BUXFConsoleOutput(BUXCString* string) {
    if (!string) return;
    std::lock_guard<std::recursive_mutex> guard(consoleMutex());
    if (gPromptOpen && gLineQueue) {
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
        if (!gPromptOpen) printQueuedLines();
        fflush(stdout);
        if (gTranscript) fflush(gTranscript);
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
