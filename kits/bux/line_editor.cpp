#include "bux/line_editor.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

const char* entryAt(int index) {
    if (index < 0 || index >= history_length) return nullptr;
    HIST_ENTRY* e = history_get(history_base + index);
    return e ? e->line : nullptr;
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
    rl_initialize();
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
    return readline(prompt ? prompt : "");
}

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
