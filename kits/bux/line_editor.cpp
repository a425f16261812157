#include "bux/line_editor.h"

#include <editline/readline.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultMaxLength = 100;

int gMaxLength = kDefaultMaxLength;
// Whether standard input was a terminal when libedit was last set up; -1 before that.
int gSetUpForTerminal = -1;

// Runs the editor under a UTF-8 character type for the calling thread when the current one is
// not UTF-8: libedit silently drops bytes it cannot decode in a single-byte locale.
class Utf8Scope {
public:
    Utf8Scope() {
        if (strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
        static locale_t utf8 = makeUtf8();
        if (utf8 != (locale_t)0) iPrevious = uselocale(utf8);
    }
    ~Utf8Scope() {
        if (iPrevious != (locale_t)0) uselocale(iPrevious);
    }
    Utf8Scope(const Utf8Scope&) = delete;
    Utf8Scope& operator=(const Utf8Scope&) = delete;

private:
    static locale_t makeUtf8() {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        if (l == (locale_t)0) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", (locale_t)0);
        return l;
    }
    locale_t iPrevious = (locale_t)0;
};

// ---------------------------------------------------------------------------------------------
// An interrupt ends the prompt. The program's own interrupt handler (a quit flag, say) restarts
// the read it lands in, and libedit hands the signal over to that handler, so an interrupt could
// leave the editor waiting in its read for good, with every later interrupt swallowed the same
// way. While a prompt is open, a handler of ours is installed in front of the program's: it
// writes a byte into a pipe and then calls the program's handler. The editor reads through
// `readTypedCharacter`, which waits on standard input and that pipe together, so an interrupt
// that lands before, during or after the read, on any thread, ends the prompt with no line.
// Interrupts the program ignores, or leaves to their default action, are left alone.

int gInterruptPipe[2] = {-1, -1};
// Set by the handler, possibly on another thread than the prompt's: a lock-free atomic, which
// a signal handler may touch.
std::atomic<int> gInterrupted{0};
struct sigaction gProgramInterrupt;
bool gInterruptHandlerInstalled = false;

void interruptedAtPrompt(int signalNumber, siginfo_t* info, void* context) {
    const int saved = errno;
    gInterrupted = 1;
    if (gInterruptPipe[1] >= 0) {
        ssize_t ignored = write(gInterruptPipe[1], "!", 1);
        (void)ignored;
    }
    if (gProgramInterrupt.sa_flags & SA_SIGINFO) {
        gProgramInterrupt.sa_sigaction(signalNumber, info, context);
    } else if (gProgramInterrupt.sa_handler != SIG_DFL && gProgramInterrupt.sa_handler != SIG_IGN) {
        gProgramInterrupt.sa_handler(signalNumber);
    }
    errno = saved;
}

bool interruptPipeReady() {
    if (gInterruptPipe[0] >= 0) return true;
    return pipe2(gInterruptPipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

void drainInterruptPipe() {
    char bytes[16];
    while (gInterruptPipe[0] >= 0 && read(gInterruptPipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Puts our handler in front of the program's, where the program handles interrupts itself.
void armInterrupt() {
    gInterrupted = 0;
    if (!interruptPipeReady()) return;
    drainInterruptPipe();
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    const bool handled = (current.sa_flags & SA_SIGINFO) ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled) return;
    gProgramInterrupt = current;
    struct sigaction mine;
    memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = interruptedAtPrompt;
    mine.sa_flags = SA_SIGINFO;  // not restarting
    sigemptyset(&mine.sa_mask);
    gInterruptHandlerInstalled = sigaction(SIGINT, &mine, nullptr) == 0;
}

// Gives the program its handler back, unless it set another meanwhile.
void disarmInterrupt() {
    if (!gInterruptHandlerInstalled) return;
    gInterruptHandlerInstalled = false;
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == interruptedAtPrompt) {
        sigaction(SIGINT, &gProgramInterrupt, nullptr);
    }
}

// A descriptor of the terminal of our own, opened non-blocking for the prompt's duration. The
// interrupt key empties the terminal's input queue (unless NOFLSH is set), so bytes that poll
// reported can be gone before they are read: a blocking read would then wait for good, with the
// interrupt already handled. Our own open file description leaves the flags of standard input,
// which other processes share, as they are.
int gTerminalCopy = -1;

void openTerminalCopy() {
    char path[64];
    if (gTerminalCopy >= 0 || !isatty(STDIN_FILENO) || ttyname_r(STDIN_FILENO, path, sizeof path) != 0) return;
    gTerminalCopy = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void closeTerminalCopy() {
    if (gTerminalCopy < 0) return;
    close(gTerminalCopy);
    gTerminalCopy = -1;
}

// A lone ESC at the prompt (the key that opens it, pressed once more) means nothing to the
// editor, which would take it as the start of a key sequence and swallow the next key with it.
// Only an ESC that starts an arrow or function key's sequence ("ESC [" or "ESC O", sent in one
// go by the terminal) is passed on; any other is dropped. The byte read after it waits here.
constexpr unsigned char kEscape = 0x1b;
constexpr int kSequenceWaitMS = 30;
int gHeldByte = -1;

// Waits up to the time for a byte of the descriptor; the byte, or -1.
int byteWithin(int fd, int timeoutMs) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {gInterruptPipe[0], POLLIN, 0}};
    if (poll(fds, gInterruptPipe[0] >= 0 ? 2 : 1, timeoutMs) <= 0 || !fds[0].revents) return -1;
    unsigned char byte = 0;
    return read(fd, &byte, 1) == 1 ? byte : -1;
}

// Standard output is watched while a prompt waits for keys (when it is open): a reader of it
// that goes away (a closed pipe) ends the prompt as an interrupt does.
bool gWatchOutput = false;
bool gOutputLost = false;

// The editor's character source: one character, decoded from the bytes of standard input under
// the thread's character type, read a byte at a time (nothing is read ahead). End of input, a
// read error, an interrupt and the output's reader going away all give EOF.
int readTypedCharacter(FILE* stream) {
    const int input = stream ? fileno(stream) : STDIN_FILENO;
    const int fd = input == STDIN_FILENO && gTerminalCopy >= 0 ? gTerminalCopy : input;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    for (;;) {
        if (gInterrupted || gOutputLost) return EOF;
        struct pollfd fds[3] = {{fd, POLLIN, 0},
                                {gInterruptPipe[0], POLLIN, 0},
                                {gWatchOutput ? STDOUT_FILENO : -1, 0, 0}};
        const int n = poll(fds, 3, gHeldByte >= 0 ? 0 : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return EOF;
        }
        if (gInterrupted || (gInterruptPipe[0] >= 0 && fds[1].revents)) return EOF;
        if (fds[2].revents & (POLLERR | POLLHUP)) {
            gOutputLost = true;
            return EOF;
        }
        if (gHeldByte < 0 && !fds[0].revents) continue;
        unsigned char byte = 0;
        if (gHeldByte >= 0) {
            byte = static_cast<unsigned char>(gHeldByte);
            gHeldByte = -1;
        } else {
            const ssize_t got = read(fd, &byte, 1);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return EOF;
        }
        if (byte == kEscape && isatty(fd)) {
            const int next = byteWithin(fd, kSequenceWaitMS);
            if (next == '[' || next == 'O') {
                gHeldByte = next;
                return kEscape;
            }
            // A lone ESC is dropped; what came right after it is looked at afresh.
            if (next >= 0) gHeldByte = next;
            continue;
        }
        wchar_t character = 0;
        size_t used = mbrtowc(&character, reinterpret_cast<const char*>(&byte), 1, &state);
        if (used == static_cast<size_t>(-2)) continue;  // more bytes to come
        if (used == static_cast<size_t>(-1)) {
            // Not a character of the encoding. The bytes of a sequence left incomplete are
            // dropped and decoding starts afresh with this byte, which may well be a character
            // of its own (the Enter after a lone lead byte); a byte that is none is dropped too.
            memset(&state, 0, sizeof state);
            used = mbrtowc(&character, reinterpret_cast<const char*>(&byte), 1, &state);
            if (used == static_cast<size_t>(-2)) continue;  // it starts a sequence itself
            if (used == static_cast<size_t>(-1)) {
                memset(&state, 0, sizeof state);
                continue;
            }
        }
        return static_cast<int>(character);
    }
}

// Whether the last read ended because the input did (Ctrl-D at an empty line of a terminal, or
// the end of piped input), rather than on an interrupt.
bool gEnded = false;
// Whether everything the last read showed reached the terminal.
bool gShownWhole = true;

// Ctrl-D: at an empty line it ends the input, without echoing anything; elsewhere it does nothing.
int endAtEmptyLine(int, int) {
    if (rl_end == 0) rl_done = 1;
    return 0;
}

const char* entryAt(int index) {
    if (index < 0 || index >= history_length) return nullptr;
    HIST_ENTRY* e = history_get(history_base + index);
    return e ? e->line : nullptr;
}

// The editor's output at a terminal: a description of the terminal of its own that never waits.
// When the terminal takes nothing (its reader stalled with the screen full), what the editor
// shows is lost rather than holding the prompt, so that the keys typed are still read and a
// line that ends the program still does. Standard output itself is left as it is.
FILE* editorOutput() {
    static FILE* output = [] {
        char path[64];
        if (!isatty(STDOUT_FILENO) || ttyname_r(STDOUT_FILENO, path, sizeof path) != 0) return stdout;
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!file && fd >= 0) close(fd);
        return file ? file : stdout;
    }();
    return output;
}

// libedit decides once, when it is set up, whether it edits a terminal or reads plain lines.
// Setting it up again (standard input changed from a pipe to a terminal or back, as in a forked
// child on a pseudo-terminal) also empties its history, so the lines are carried over.
void setUpEditor(bool forReading) {
    int terminal = isatty(STDIN_FILENO) ? 1 : 0;
    if (gSetUpForTerminal != -1 && (!forReading || gSetUpForTerminal == terminal)) return;
    std::vector<std::string> lines;
    for (int i = 0; i < history_length; i++) {
        if (const char* l = entryAt(i)) lines.emplace_back(l);
    }
    rl_getc_function = readTypedCharacter;
    if (terminal) rl_outstream = editorOutput();
    // libedit takes the terminal's settings at set-up as its ordinary ones and edits nothing when
    // echo is off then. Set up from a history call while the console polls keys (no echo), it
    // is shown the ordinary settings instead and given the polling ones back afterwards.
    struct termios polling;
    bool restore = false;
    if (terminal && tcgetattr(STDIN_FILENO, &polling) == 0 && !(polling.c_lflag & ECHO)) {
        struct termios ordinary = polling;
        ordinary.c_lflag |= ECHO | ICANON;
        restore = tcsetattr(STDIN_FILENO, TCSANOW, &ordinary) == 0;
    }
    rl_initialize();
    if (terminal) rl_add_defun("end-at-empty-line", endAtEmptyLine, 4);
    if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &polling);
    stifle_history(gMaxLength);
    for (const std::string& l : lines) add_history(l.c_str());
    gSetUpForTerminal = terminal;
}

int addLine(const char* line) {
    if (!line) return 0;
    const char* newest = entryAt(history_length - 1);
    if (newest && strcmp(newest, line) == 0) return 0;
    add_history(line);
    return 1;
}

}  // namespace

char* linenoise(const char* prompt) {
    Utf8Scope scope;
    setUpEditor(true);
    openTerminalCopy();
    armInterrupt();
    gOutputLost = false;
    gWatchOutput = fcntl(STDOUT_FILENO, F_GETFL) != -1;
    // A write that finds no room marks the editor's output in error (what it held is dropped).
    FILE* shown = rl_outstream ? rl_outstream : stdout;
    clearerr(shown);
    char* line = readline(prompt ? prompt : "");
    fflush(shown);
    gShownWhole = !ferror(shown);
    clearerr(shown);
    closeTerminalCopy();
    disarmInterrupt();
    // An interrupt gives no line, whatever had been typed; nor does an output nobody reads.
    if ((gInterrupted || gOutputLost) && line) {
        free(line);
        line = nullptr;
    }
    gEnded = !line && !gInterrupted && !gOutputLost;
    return line;
}

bool linenoiseEnded() { return gEnded; }

bool linenoiseShownWhole() { return gShownWhole; }

void linenoiseFree(void* line) { free(line); }

int linenoiseHistoryAdd(const char* line) {
    Utf8Scope scope;
    setUpEditor(false);
    return addLine(line);
}

int linenoiseHistorySetMaxLen(int length) {
    if (length < 1) return 0;
    Utf8Scope scope;
    setUpEditor(false);
    gMaxLength = length;
    stifle_history(length);
    return 1;
}

int linenoiseHistorySave(const char* path) {
    if (!path) return -1;
    Utf8Scope scope;
    setUpEditor(false);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // An existing file keeps its old mode through O_CREAT: history may hold private text.
    fchmod(fd, 0600);
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        return -1;
    }
    bool ok = true;
    for (int i = 0; i < history_length && ok; i++) {
        const char* l = entryAt(i);
        if (l && fprintf(file, "%s\n", l) < 0) ok = false;
    }
    if (fclose(file) != 0) ok = false;
    return ok ? 0 : -1;
}

int linenoiseHistoryLoad(const char* path) {
    if (!path) return -1;
    FILE* file = fopen(path, "re");
    if (!file) return -1;
    Utf8Scope scope;
    setUpEditor(false);
    char* buffer = nullptr;
    size_t size = 0;
    while (getline(&buffer, &size, file) >= 0) {
        buffer[strcspn(buffer, "\r\n")] = '\0';
        addLine(buffer);
    }
    free(buffer);
    fclose(file);
    return 0;
}

void linenoiseHistoryFree() {
    Utf8Scope scope;
    setUpEditor(false);
    clear_history();
}

int linenoiseHistoryLength() { return gSetUpForTerminal == -1 ? 0 : history_length; }

const char* linenoiseHistoryLine(int index) { return gSetUpForTerminal == -1 ? nullptr : entryAt(index); }
