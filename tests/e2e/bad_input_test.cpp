// Damaged and hostile input to loads, saves and imports through the real program: files with NUL
// bytes, without line ends, far too long or wide, sparse and huge; saves racing the loads they
// depend on; a file-size limit; quitting while a long read is under way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::Quor;
using e2e::Scratch;

namespace {

void startIn(Quor& quor) { ASSERT_TRUE(quor.ready()) << quor.output(); }

// Ends the session: a script's status is 1 when a line of it was refused or failed.
void bye(Quor& quor, int status) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), status);
}

// A file of the size whose bytes are all NUL, made sparse (nothing is written).
bool makeSparse(const Scratch& folder, const std::string& name, off_t size) {
    int fd = open(folder.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool made = ftruncate(fd, size) == 0;
    close(fd);
    return made;
}

// A knowledge file large enough that its load is still under way when the next commands arrive.
std::string manyLikes(int count) {
    std::string text = "likes {\n";
    for (int i = 0; i < count; i++) text += "    (person" + std::to_string(i) + ", drink" + std::to_string(i) + ");\n";
    return text + "}\n";
}

}  // namespace

// A save typed while the start-up load is still reading, with a quit right after it, never
// writes the unfinished knowledge over a file: either the load ended first and the save holds
// its knowledge, or the save is cancelled, says so, and the file is left as it was.
TEST(BadInput, SaveRacingTheStartUpLoadNeverEmptiesItsTarget) {
    Scratch folder;
    const std::string knowledge = manyLikes(20000);
    for (const char* target : {"kb.txt", "other.txt"}) {
        SCOPED_TRACE(target);
        for (int run = 0; run < 3; run++) {
            folder.write("kb.txt", knowledge);
            folder.write("other.txt", "old other\n");
            std::string before = folder.read(target);
            Quor quor(Quor::Mode::Pipes, folder.path(), {"-n", "kb.txt"});
            ASSERT_TRUE(quor.started());
            quor.type(std::string("/save(\"") + target + "\")");
            quor.type("/bye");
            EXPECT_EQ(quor.finish(), 0);
            std::string after = folder.read(target);
            bool saved = !linesStartingWith(quor.output(), "save : completed in ").empty();
            bool cancelled = !linesStartingWith(quor.output(), "save : cancelled -> ").empty();
            ASSERT_NE(saved, cancelled) << quor.output();
            if (saved) {
                EXPECT_NE(after.find("person19999"), std::string::npos) << quor.output();
            } else {
                EXPECT_EQ(after, before) << quor.output();
                EXPECT_EQ(linesStartingWith(quor.output(), "save : failed.").size(), 1u) << quor.output();
            }
        }
    }
}

// A save past the file-size limit fails with its cause and the session goes on: the signal the
// kernel sends for it does not end the program.
TEST(BadInput, FileSizeLimitFailsTheSaveAndKeepsTheSession) {
    Scratch folder;
    folder.write("kb.txt", manyLikes(2000));
    folder.write("old.txt", "old content\n");
    // The program starts with the signal's default action and a 4 KiB limit; the test's own
    // limit and action come back at once.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    auto previous = signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"kb.txt"});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    quor.type("/save(\"old.txt\")");
    ASSERT_TRUE(quor.waitFor("save : sorry, cannot write old.txt -> File too large")) << quor.output();
    ASSERT_TRUE(quor.waitFor("save : failed.")) << quor.output();
    quor.type("/stats");
    ASSERT_TRUE(quor.waitFor("stats : ")) << quor.output();
    bye(quor, 1);
    EXPECT_EQ(folder.read("old.txt"), "old content\n");
}

// Text and delimited imports always end with a line: the count read (0 too), or a refusal that
// names the line where reading stopped. Nothing is kept past a line's bound.
TEST(BadInput, ImportsCloseWithACountOrARefusalAtTheLine) {
    Scratch folder;
    folder.write("empty.txt", "");
    folder.write("noend.txt", "one line without an end");
    folder.write("nul.txt", std::string("first\nsec\0ond\nthird\n", 18));
    folder.write("crlf-nul.txt", std::string("a\r\nb\r\n\r\nc\0\n", 11));
    folder.write("long.txt", "short\n" + std::string(2 << 20, 'x') + "\n");
    std::string wide = "header\n";
    for (int i = 0; i < 5000; i++) wide += "1,";
    folder.write("wide.csv", wide + "1\n");
    ASSERT_TRUE(makeSparse(folder, "sparse.bin", 100 << 20));
    struct Case {
        const char* file;
        const char* kind;  // "txt" or "csv"
        const char* line;
    } cases[] = {
        {"empty.txt", "txt", "import.txt : 0 lines read in "},
        {"empty.txt", "csv", "import.csv : 0 lines read in "},
        {"noend.txt", "txt", "import.txt : 0 lines read in "},
        {"noend.txt", "csv", "import.csv : 0 lines read in "},
        {"sparse.bin", "txt", "import.txt : sorry, line 1 of sparse.bin holds a NUL byte"},
        {"sparse.bin", "csv", "import.csv : sorry, line 1 of sparse.bin holds a NUL byte"},
        {"nul.txt", "txt", "import.txt : sorry, line 2 of nul.txt holds a NUL byte"},
        {"crlf-nul.txt", "txt", "import.txt : sorry, line 4 of crlf-nul.txt holds a NUL byte"},
        {"long.txt", "txt", "import.txt : sorry, line 2 of long.txt is longer than 1048576 bytes"},
        {"long.txt", "csv", "import.csv : sorry, line 2 of long.txt is longer than 1048576 bytes"},
        {"wide.csv", "csv", "import.csv : sorry, line 2 of wide.csv has more than 4096 fields"},
    };
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    startIn(quor);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
        std::string kind = c.kind;
        quor.type(kind == "txt" ? "/import.txt(\"" + std::string(c.file) + "\", t)"
                                : "/import.csv(\"" + std::string(c.file) + "\", c, \",\", [])");
        // Lines already awaited for earlier cases count too.
        int times = 0;
        for (const Case* earlier = cases; earlier <= &c; earlier++) times += std::string(earlier->line) == c.line;
        ASSERT_TRUE(quor.waitFor(c.line, times)) << quor.output();
        quor.type("/stats");
        ASSERT_TRUE(quor.waitForLines("stats : ", static_cast<size_t>(&c - cases) + 1)) << quor.output();
    }
    bye(quor, 1);
    // The lines before a refused one were handed on; the refused import printed no count.
    EXPECT_EQ(linesStartingWith(quor.output(), "import.txt : 0 lines read in ").size(), 2u) << quor.output();
    EXPECT_EQ(quor.output().find("lines read in", quor.output().find("sorry, line")), std::string::npos)
        << quor.output();
}

// A JSON file that does not read says so in one line that names the file, what went wrong and
// where (counted from 1); nothing is imported from it and no log line shows.
TEST(BadInput, JsonImportNamesTheFileTheFaultAndThePlace) {
    Scratch folder;
    folder.write("garbage.json", "{\"a\": 1} garbage");
    folder.write("nul.json", std::string("{\"a\": 1}\0", 9));
    folder.write("unclosed.json", "{\"a\": [1, 2}");
    folder.write("tiny.json", "{\n  \"a\": 1e-99999}");
    folder.write("deep.json", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}");
    folder.write("people.csv", "name,age\nann,4\n");
    folder.write("good.json", "{\"a\": 0e-99999}");
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"garbage.json", "garbage.json -> not a JSON object (text after its end near line 1, column 10)"},
        {"nul.json", "nul.json -> not a JSON object (text after its end near line 1, column 9)"},
        {"unclosed.json", "unclosed.json -> not a JSON object (unexpected text near line 1, column "},
        {"tiny.json", "tiny.json -> not a JSON object (unexpected text near line 2, column "},
        {"deep.json", "deep.json -> not a JSON object (nested too deeply near line 1, column "},
        {"people.csv", "people.csv -> not a JSON object (unexpected text near line 1, column "},
    };
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    startIn(quor);
    quor.type("/spy(append, j)");
    ASSERT_TRUE(quor.waitFor("spy : observing j")) << quor.output();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        quor.type("/import.json(\"" + std::string(c.file) + "\", j)");
        ASSERT_TRUE(quor.waitFor(std::string("import.json : sorry, failed to read ") + c.line)) << quor.output();
    }
    quor.type("/import.json(\"good.json\", j)");
    ASSERT_TRUE(quor.waitForLines("spy : S j(", 1)) << quor.output();
    bye(quor, 1);
    EXPECT_EQ(linesStartingWith(quor.output(), "spy : S j(").size(), 1u) << quor.output();
    EXPECT_EQ(quor.output().find("YOXCReader"), std::string::npos) << quor.output();
}

// A byte that begins no token is refused where it stands (rows from 1, columns from 0), and a
// file of NUL bytes is refused at its first byte without being read whole: the program keeps
// answering and loads nothing of any of them.
TEST(BadInput, KnowledgeFilesRefuseStrayBytesWhereTheyStand) {
    Scratch folder;
    folder.write("nul.txt", std::string("likes {\n  (ann, tea);\n  \0\n}\n", 28));
    folder.write("nul-in-word.txt", std::string("likes {\n  (ann, tea);\n  (b\0b, ale);\n}\n", 38));
    folder.write("utf8.txt", "likes {\n  \xff\xfe(ann, tea);\n}\n");
    ASSERT_TRUE(makeSparse(folder, "zeros.bin", off_t(1) << 31));
    struct Case {
        const char* file;
        const char* cause;
    } cases[] = {
        {"nul.txt", "syntax error (7) near 3:2"},
        {"nul-in-word.txt", "syntax error (7) near 3:4"},
        {"utf8.txt", "syntax error (7) near 2:2"},
        {"zeros.bin", "syntax error (7) near 1:0"},
    };
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    startIn(quor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        quor.type("/load(\"" + std::string(c.file) + "\")");
        ASSERT_TRUE(quor.waitFor("load : failed to load " + std::string(c.file) + " -> " + c.cause)) << quor.output();
    }
    quor.type("/stats");
    ASSERT_TRUE(quor.waitFor("stats : e:")) << quor.output();
    bye(quor, 1);
    EXPECT_EQ(linesStartingWith(quor.output(), "load : loaded").size(), 0u) << quor.output();
    EXPECT_NE(quor.output().find(" s:0 "), std::string::npos) << quor.output();
}

// Quitting, by command at a terminal or by the interrupt signal, ends a load that is inside one
// huge token: the load says it was interrupted and the program ends cleanly. (In a pipe /bye
// takes its turn after the load.)
TEST(BadInput, QuittingEndsALoadInsideAHugeToken) {
    Scratch folder;
    // Large enough that reading the token to its end would outlast the session's patience.
    folder.write("huge.txt", "likes {\n  (" + std::string(size_t(256) << 20, 'a'));
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "interrupt signal" : "/bye");
        Quor quor(bySignal ? Quor::Mode::Pipes : Quor::Mode::Terminal, folder.path(), {});
        startIn(quor);
        quor.type("/load(\"huge.txt\")");
        ASSERT_TRUE(quor.waitFor("load : loading huge.txt ...")) << quor.output();
        if (bySignal) quor.interrupt();
        else quor.type("/bye");
        EXPECT_EQ(quor.finish(), 0) << quor.output();
        EXPECT_NE(quor.output().find("load : failed to load huge.txt -> interrupted"), std::string::npos)
            << quor.output();
        EXPECT_NE(quor.output().find("bye!"), std::string::npos) << quor.output();
    }
}

// Writing and reading paths that are not what they should be give their true cause: a freeze
// with no path or onto a loop of links, a delimited-text store on a folder, a FIFO or a device.
TEST(BadInput, FreezeAndStoreTargetsSayWhatIsWrongWithThem) {
    Scratch folder;
    folder.write("a.txt", "likes {\n    (ann, tea);\n}\n");
    ASSERT_EQ(symlink("loop-b", folder.path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", folder.path("loop-b").c_str()), 0);
    ASSERT_EQ(mkdir(folder.path("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(folder.path("fifo").c_str(), 0600), 0);
    // A device of the test's own, with the null device's numbers (only root may make one).
    bool device = geteuid() == 0 && mknod(folder.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Store {
        const char* label;
        const char* file;
        const char* line;
    } stores[] = {
        {"indir", "dir", "indir : cannot read dir -> Is a directory"},
        {"infifo", "fifo", "infifo : cannot read fifo -> not a regular file"},
        {"indevice", "null", "indevice : cannot read null -> not a regular file"},
        {"nowhere", "missing.csv", "nowhere : specified file doesn't exist"},
    };
    std::string text;
    for (const Store& s : stores)
        text += std::string(s.label) + " {class = DUVCCSVStore, filepath = \"" + s.file + "\", delimiter = \",\"}\n";
    folder.write("stores.txt", text);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt", "stores.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed")) << quor.output();
    struct Freeze {
        const char* path;
        const char* line;
    } freezes[] = {
        {"", "freeze : sorry, cannot write  -> No such file or directory"},
        {"loop-a", "freeze : sorry, cannot write loop-a -> Too many levels of symbolic links"},
    };
    for (const Freeze& f : freezes) {
        SCOPED_TRACE(f.path);
        quor.type("/freeze(\"" + std::string(f.path) + "\")");
        ASSERT_TRUE(quor.waitFor(f.line)) << quor.output();
    }
    for (const Store& s : stores) {
        SCOPED_TRACE(s.label);
        if (std::string(s.file) == "null" && !device) continue;
        quor.type("#" + std::string(s.label) + "(:x)");
        ASSERT_TRUE(quor.waitFor(s.line)) << quor.output();
    }
    bye(quor, 1);
    EXPECT_EQ(linesStartingWith(quor.output(), "freeze : failed.").size(), 2u) << quor.output();
    EXPECT_EQ(linesStartingWith(quor.output(), "freeze : completed").size(), 0u) << quor.output();
}

// The configuration file holds one JSON object too: text or a NUL byte after it makes it
// unreadable, with its place, and the program starts on the defaults.
TEST(BadInput, ConfigurationWithAnythingAfterItsObjectIsRefused) {
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"{\"substrate\": {}} garbage", "sorry, configuration quor.json does not read: parsing error 12 near 1:18"},
        {std::string("{\"substrate\": {}}\n\0", 19), "sorry, configuration quor.json does not read: parsing error 12 near 2:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Scratch folder;
        folder.write("quor.json", c.text);
        Quor quor(Quor::Mode::Pipes, folder.path(), {});
        startIn(quor);
        bye(quor, 0);
        EXPECT_NE(quor.output().find(std::string(c.line) + "; the defaults are used"), std::string::npos)
            << quor.output();
    }
}
