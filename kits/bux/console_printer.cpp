// The console's printer: lines handed over for later (`BUXFConsoleOutputLater`), the lines that
// waited for a prompt handed back to it, and the thread that writes them to standard output.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bux/console.h"
#include "bux/console_parts.h"
#include "bux/stack_queue.h"
#include "bux/string.h"

namespace buxconsole {

// Lines handed over for later (`BUXFConsoleOutputLater`): kept as one run of text, each line with
// its newline, and written by the console's printer thread in large writes, so that the thread
// that made them (a reasoning worker printing a stream of answers) never waits for the terminal
// and never makes a system call per line. Their own lock guards the text, the flags and the
// printer's state; it is taken inside the console lock, never the other way round.
//
// Order: whoever writes to standard output under the console lock first writes what is waiting
// here, and a prompt that opens takes it into the line queue, so every line keeps its place among
// the console's other lines.

// Made once and never destroyed, like the console lock: a thread may still print while the
// process ends.
std::mutex& laterMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// For the printer: text added to none, a prompt opened or closed, stopping.
std::condition_variable& laterChanged() {
    static std::condition_variable* c = new std::condition_variable();
    return *c;
}
// For producers held back by a backlog: text taken, a prompt opened, muted, the printer stopped.
std::condition_variable& laterRoom() {
    static std::condition_variable* c = new std::condition_variable();
    return *c;
}
// The lines waiting, from gLaterHead on.
std::string& laterText() {
    static std::string* t = new std::string();
    return *t;
}
size_t gLaterHead = 0;
// Later text moved into the line queue while a prompt is open, not printed yet: it counts
// towards the backlog producers wait for, so a stream stays paced while someone types.
size_t gLaterQueued = 0;
bool gPrinterRunning = false;
bool gPrinterStopping = false;
bool gLaterPromptOpen = false;          // the prompt flag, mirrored for the printer
// What the printer waits for: anything at all (idle), or a full batch or the end of the gathering
// time (gathering). A producer wakes it only when what it waits for has come, so a stream of
// lines costs no wake-up (a futex call on the producer's thread) each.
bool gPrinterIdle = false;
bool gPrinterGathering = false;
std::atomic<bool> gLaterMuted{false};
std::thread* gPrinter = nullptr;
bool gStdoutLineOpen = false;           // the last byte written for a later line was no newline

// A producer waits while this much is waiting (memory stays bounded when the terminal is slow);
// the printer writes at most this much per turn of the console lock, and checks for a mute
// between the pieces of a turn.
constexpr size_t kLaterHighWater = size_t(8) << 20;
constexpr size_t kLaterTurn = size_t(1) << 20;
constexpr size_t kLaterPiece = size_t(64) << 10;
// How long the printer waits for room on standard output at a time (no lock held meanwhile).
constexpr int kRoomPollMS = 50;
// Once woken, the printer lets a stream gather for up to this long, or until a piece is waiting,
// before it writes: lines that come one by one are written a batch at a time, at the cost of at
// most this delay for the lines of a stream after its first.
constexpr auto kLaterGatherTime = std::chrono::microseconds(1000);

// Lines that waited for a prompt, handed back to the printer when it closed: already in the
// transcript, they go to standard output only, ahead of the later text. From gHeldHead on.
std::string& heldText() {
    static std::string* t = new std::string();
    return *t;
}
size_t gHeldHead = 0;

size_t laterWaiting() { return laterText().size() - gLaterHead; }
size_t heldWaiting() { return heldText().size() - gHeldHead; }
// Everything the printer has to write. Under laterMutex().
size_t outputWaiting() { return heldWaiting() + laterWaiting(); }

// Takes up to `most` bytes of a text from its head on, ending at a line end when one is in reach.
// Under laterMutex().
std::string takeFrom(std::string& text, size_t& head, size_t most) {
    size_t length = text.size() - head;
    if (length > most) {
        size_t end = text.rfind('\n', head + most - 1);
        length = end != std::string::npos && end >= head ? end + 1 - head : most;
    }
    std::string taken(text, head, length);
    head += length;
    if (head == text.size()) {
        text.clear();
        head = 0;
    } else if (head > kLaterTurn && head > text.size() / 2) {
        text.erase(0, head);
        head = 0;
    }
    return taken;
}

std::string takeLater(size_t most) { return takeFrom(laterText(), gLaterHead, most); }

// Takes up to `most` bytes of what the printer writes next: held text first. `transcribe` tells
// whether the bytes still go to the transcript. Under laterMutex().
std::string takeNext(size_t most, bool* transcribe) {
    *transcribe = heldWaiting() == 0;
    return *transcribe ? takeLater(most) : takeFrom(heldText(), gHeldHead, most);
}

// Puts the bytes of a text taken with takeNext from `from` on back where they were taken.
// Under laterMutex().
void putBack(const std::string& text, size_t from, bool transcribe) {
    try {
        if (transcribe) {
            laterText().insert(gLaterHead, text, from, std::string::npos);
        } else {
            heldText().insert(gHeldHead, text, from, std::string::npos);
        }
    } catch (const std::bad_alloc&) {
    }
}

// Writes later text to standard output and, unless it is held text, the transcript, in pieces; a
// mute stops it between two pieces (and ends a line it cut). Under the console lock.
void writeLater(const std::string& text, bool transcribe = true) {
    for (size_t at = 0; at < text.size(); at += kLaterPiece) {
        if (gLaterMuted.load(std::memory_order_acquire)) break;
        size_t piece = text.size() - at < kLaterPiece ? text.size() - at : kLaterPiece;
        fwrite(text.data() + at, 1, piece, stdout);
        flushStdout();
        if (transcribe) transcriptWrite(text.data() + at, piece);
        gStdoutLineOpen = text[at + piece - 1] != '\n';
    }
    transcriptFlush();
    if (gStdoutLineOpen && gLaterMuted.load(std::memory_order_acquire)) {
        fputc('\n', stdout);
        flushStdout();
        if (transcribe) transcriptWrite("\n", 1);
        gStdoutLineOpen = false;
    }
}

// Writes everything waiting (under the console lock, no prompt open).
void writeAllLater() {
    std::string held, text;
    {
        std::lock_guard<std::mutex> guard(laterMutex());
        if (outputWaiting() == 0) return;
        held = takeFrom(heldText(), gHeldHead, heldWaiting());
        text = takeLater(laterWaiting());
    }
    laterRoom().notify_all();
    if (!held.empty()) writeLater(held, false);
    if (!text.empty()) writeLater(text);
}

// The printer's own way to standard output: a second open file description of the same pipe or
// terminal, without waiting, so that the printer writes what fits and waits for room with no lock
// held. Its flag leaves standard input and output, which other processes share, as they are.
// None (-1) when standard output is anything else (a regular file, whose offset a second
// description would not share): the printer then writes through standard output.
int gPrinterFd = -1;

void openPrinterOutput() {
    struct stat status;
    if (gPrinterFd >= 0 || fstat(STDOUT_FILENO, &status) != 0) return;
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return;
    gPrinterFd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Whether the printer's output takes a write without waiting, waiting at most the time for it.
// A reader that has gone counts as room: the write then fails at once.
bool outputHasRoom(int timeoutMs) {
    struct pollfd p = {gPrinterFd, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) != 0;
}

// Writes what fits of the text without waiting (under the console lock); the bytes written, all
// of them when the output failed for good (its reader gone: the text is dropped).
size_t writeWhatFits(const std::string& text, bool transcribe) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(gPrinterFd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            if (n < 0 && errno == EPIPE) noteOutputGone();
            return text.size();
        }
    }
    if (done > 0) {
        if (transcribe) {
            transcriptWrite(text.data(), done);
            transcriptFlush();
        }
        gStdoutLineOpen = text[done - 1] != '\n';
    }
    return done;
}

// A line the printer wrote only in part is ended before anything else is shown (a prompt): the
// rest of it is written now, through the printer's own way out, however long the reader takes to
// make room for it. Whatever shows next would otherwise land inside the line (a command typed at
// the prompt echoed into an answer), and the reader sees nothing after it before the rest anyway.
// Only a program quitting at once stops the wait, and the rest then waits for the printer; an
// output whose reader is gone takes it at once. Under the console lock.
constexpr int kOpenLineLookMS = 50;

void finishOpenLine() {
    if (!gStdoutLineOpen) return;
    std::string rest;
    bool transcribe = true;
    {
        std::lock_guard<std::mutex> guard(laterMutex());
        transcribe = heldWaiting() == 0;
        std::string& text = transcribe ? laterText() : heldText();
        size_t& head = transcribe ? gLaterHead : gHeldHead;
        size_t end = text.find('\n', head);
        if (end != std::string::npos) rest = takeFrom(text, head, end + 1 - head);
    }
    if (rest.empty()) rest = "\n";
    laterRoom().notify_all();
    if (gPrinterFd < 0) {
        fwrite(rest.data(), 1, rest.size(), stdout);
        flushStdout();
        if (transcribe) transcriptWrite(rest.data(), rest.size());
        gStdoutLineOpen = false;
        return;
    }
    flushStdout();
    size_t done = writeWhatFits(rest, transcribe);
    while (done < rest.size() && !quittingAtOnce() && !gLaterMuted.load(std::memory_order_acquire)) {
        struct pollfd p = {gPrinterFd, POLLOUT, 0};
        poll(&p, 1, kOpenLineLookMS);
        done += writeWhatFits(rest.substr(done), transcribe);
    }
    if (done < rest.size()) {
        std::lock_guard<std::mutex> guard(laterMutex());
        putBack(rest, done, transcribe);
    }
}

// While a prompt is open: what waits joins the line queue, ahead of the line queued next. Under
// the console lock.
void queueLater(BUXCObjectQueue* queue) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(laterMutex());
        if (laterWaiting() == 0) return;
        text = takeLater(laterWaiting());
        gLaterQueued += text.size();
    }
    laterRoom().notify_all();
    BUXCString* string = BUXCString::alloc();
    if (string) string = string->initWithChars(text.c_str());
    if (!string) return;
    queue->push(string);
    string->release();
}

void printerMain() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(laterMutex());
            gPrinterIdle = true;
            laterChanged().wait(lock, [] { return gPrinterStopping || (outputWaiting() != 0 && !gLaterPromptOpen); });
            gPrinterIdle = false;
            // What is left when the console ends is written by the ending thread.
            if (gPrinterStopping) return;
            if (outputWaiting() < kLaterPiece) {
                gPrinterGathering = true;
                laterChanged().wait_for(lock, kLaterGatherTime, [] {
                    return gPrinterStopping || gLaterPromptOpen || outputWaiting() >= kLaterPiece;
                });
                gPrinterGathering = false;
                if (gPrinterStopping) return;
            }
        }
        if (gPrinterFd < 0) {
            std::lock_guard<std::recursive_mutex> guard(consoleMutex());
            std::string text;
            bool transcribe = true;
            {
                std::lock_guard<std::mutex> lock(laterMutex());
                if (gLaterPromptOpen || outputWaiting() == 0) continue;
                text = takeNext(kLaterTurn, &transcribe);
            }
            laterRoom().notify_all();
            writeLater(text, transcribe);
            continue;
        }
        // Room is waited for without the console lock; under it, only what fits is written and
        // the rest goes back ahead of the lines waiting, keeping its place.
        if (!outputHasRoom(kRoomPollMS)) continue;
        std::lock_guard<std::recursive_mutex> guard(consoleMutex());
        flushStdout();
        for (size_t written = 0; written < kLaterTurn;) {
            if (gLaterMuted.load(std::memory_order_acquire)) break;
            std::string text;
            bool transcribe = true;
            {
                std::lock_guard<std::mutex> lock(laterMutex());
                if (gLaterPromptOpen || outputWaiting() == 0) break;
                text = takeNext(kLaterPiece, &transcribe);
            }
            size_t done = writeWhatFits(text, transcribe);
            bool full = done < text.size();
            if (full && !gLaterMuted.load(std::memory_order_acquire)) {
                std::lock_guard<std::mutex> lock(laterMutex());
                putBack(text, done, transcribe);
            }
            laterRoom().notify_all();
            written += done;
            if (full) break;
        }
    }
}

// What the editor showed at a prompt may have been cut short (a terminal that took nothing drops
// it), its line end with it: a line end goes ahead of everything still waiting to be written, so
// that the next line starts a line of its own. Under the console lock.
void startFreshLine() {
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        if (gPrinterRunning) {
            try {
                heldText().insert(gHeldHead, 1, '\n');
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    fputc('\n', stdout);
    flushStdout();
}

// Sets the printer's mirror of the prompt flag. Under the console lock.
void notePromptOpen(bool open) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        gLaterPromptOpen = open;
        // An idle printer has nothing to do unless lines wait for the prompt to close (it looks
        // at the flag again before every write): every question opens and closes the prompt,
        // and waking the printer each time for nothing would cost two futex calls on the way
        // to the answer.
        wake = gPrinterGathering || (gPrinterIdle && outputWaiting() != 0);
    }
    if (wake) laterChanged().notify_all();
    laterRoom().notify_all();
}

// The lines that waited for a prompt go after older held text, ahead of the later text, so that
// the thread closing the prompt never waits for a slow reader. Under the console lock.
bool holdForPrinter(const std::string& text) {
    std::lock_guard<std::mutex> lock(laterMutex());
    if (!gPrinterRunning) return false;
    try {
        heldText().append(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    gLaterQueued = 0;
    return true;
}

void queuedLinesPrinted() {
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        gLaterQueued = 0;
    }
    laterRoom().notify_all();
}

// Starts the printer with every signal blocked, so that signals go to the program's own threads.
void startPrinter() {
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        gPrinterStopping = false;
        gLaterPromptOpen = false;
        laterText().clear();
        gLaterHead = 0;
        heldText().clear();
        gHeldHead = 0;
        gLaterQueued = 0;
    }
    gLaterMuted.store(false, std::memory_order_release);
    gStdoutLineOpen = false;
    openPrinterOutput();
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        gPrinter = new std::thread(printerMain);
        std::lock_guard<std::mutex> lock(laterMutex());
        gPrinterRunning = true;
    } catch (const std::exception&) {
        // No printer: later lines are printed at once, as any other.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Stops the printer (never under the console lock: the printer takes it).
void stopPrinter() {
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        if (!gPrinterRunning) return;
        gPrinterStopping = true;
        gPrinterRunning = false;
    }
    laterChanged().notify_all();
    laterRoom().notify_all();
    if (gPrinter) {
        gPrinter->join();
        delete gPrinter;
        gPrinter = nullptr;
    }
}

void outputLater(const char* chars, size_t length) {
    if (!chars || gLaterMuted.load(std::memory_order_acquire)) return;
    {
        std::unique_lock<std::mutex> lock(laterMutex());
        std::string& text = laterText();
        const std::string& held = heldText();
        if (gPrinterRunning) {
            // Also while a prompt is open: what waits for it then is bounded the same way. A
            // producer with room goes on without the condition's wait.
            auto room = [&text, &held] {
                return (held.size() - gHeldHead) + (text.size() - gLaterHead) + gLaterQueued < kLaterHighWater ||
                       !gPrinterRunning || gLaterMuted.load(std::memory_order_acquire);
            };
            if (!room()) laterRoom().wait(lock, room);
            if (gLaterMuted.load(std::memory_order_acquire)) return;
        }
        if (gPrinterRunning) {
            // The printer is woken only when what it waits for has come: the first line for an
            // idle printer, a full piece for one that gathers a batch. Every other line costs no
            // system call.
            const size_t before = text.size() - gLaterHead;
            try {
                text.append(chars, length);
                text.push_back('\n');
            } catch (const std::bad_alloc&) {
                return;
            }
            const size_t after = text.size() - gLaterHead;
            const bool wake = (gPrinterIdle && before == 0) ||
                              (gPrinterGathering && before < kLaterPiece && after >= kLaterPiece);
            lock.unlock();
            if (wake) laterChanged().notify_one();
            return;
        }
    }
    // No printer (the console is not started): printed at once.
    BUXCString* string = BUXCString::alloc();
    if (string) string = string->initWithBytes_length(chars, length);
    if (!string) return;
    BUXFConsoleOutput(string);
    string->release();
}

void muteLater() {
    gLaterMuted.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(laterMutex());
        laterText().clear();
        gLaterHead = 0;
        heldText().clear();
        gHeldHead = 0;
        gLaterQueued = 0;
    }
    laterRoom().notify_all();
}

}  // namespace buxconsole

void BUXFConsoleOutputLater(const char* chars, size_t length) { buxconsole::outputLater(chars, length); }

void BUXFConsoleMuteLater() { buxconsole::muteLater(); }
