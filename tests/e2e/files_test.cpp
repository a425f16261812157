// Knowledge files: loading (from the command line and with /load), unloading, reloading (by
// command and by the file watcher), saving, and what each prints.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

const char kLikes[] = "likes {\n    (ann, tea);\n    (bob, ale) := 0.5;\n}\n";

// Starts the program in the folder and waits for its banner.
void startIn(Quor& quor) { ASSERT_TRUE(quor.ready()) << quor.output(); }

// Ends the session; its status is 1 when a file named on the command line was not loaded or a
// line of the script was refused or failed.
void bye(Quor& quor, int status = 0) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), status);
}

// Starts the program with a file size limit of 16 KiB, ignoring the signal the kernel sends past
// it, so that its writes fail with EFBIG; the limits are the test's own again at once. Nothing
// when the limit cannot be set.
std::unique_ptr<Quor> startWithSmallFileLimit(Scratch& folder, const std::vector<std::string>& arguments) {
    struct rlimit saved {};
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return nullptr;
    struct rlimit limited = saved;
    limited.rlim_cur = 16 * 1024;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        signal(SIGXFSZ, previous);
        return nullptr;
    }
    auto quor = std::make_unique<Quor>(Quor::Mode::Pipes, folder.path(), arguments);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    return quor;
}

}  // namespace

TEST(Files, BatchCompletionLineIsPrintedOnceAfterTheLastLoad) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    folder.write("b.txt", "hates {\n    (bob, tea);\n}\n");
    folder.write("c.txt", "broken { (x ;\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt", "nothing.txt", "b.txt", "c.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed in "));
    // A later /load is a batch of its own, with non-string terms reported by index.
    quor.type("/load(\"a.txt\", 3, \"b.txt\")");
    ASSERT_TRUE(quor.waitFor("load : loading completed in ", 2));
    bye(quor, 1);

    std::string text = maskTimes(quor.output());
    EXPECT_NE(text.find("sorry, nothing.txt doesn't exists\n"), std::string::npos) << text;
    for (const char* file : {"a.txt", "b.txt"}) {
        EXPECT_EQ(linesStartingWith(text, std::string("load : loading ") + file + " ...").size(), 2u) << text;
        EXPECT_EQ(linesStartingWith(text, std::string("load : loaded  ") + file + " in Ts").size(), 2u) << text;
    }
    EXPECT_EQ(linesStartingWith(text, "load : failed to load c.txt -> ").size(), 1u) << text;
    EXPECT_NE(text.find("load: term 1 isn't a string.\n"), std::string::npos) << text;
    // Each batch's completion line comes after every line of its own loads.
    std::vector<std::string> lines = quor.lines();
    std::vector<size_t> completions;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("load : loading completed in ", 0) == 0) completions.push_back(i);
    ASSERT_EQ(completions.size(), 2u) << text;
    size_t lastOfFirstBatch = 0;
    for (size_t i = 0; i < completions[1]; i++)
        if (lines[i].rfind("load : loaded  ", 0) == 0 || lines[i].rfind("load : failed", 0) == 0)
            if (i < completions[0]) lastOfFirstBatch = i;
    EXPECT_LT(lastOfFirstBatch, completions[0]);
}

TEST(Files, UnloadAndReloadReportWhatTheyDid) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    quor.type("/reload(\"a.txt\", x)");
    ASSERT_TRUE(quor.waitFor("reload : loaded  a.txt in "));
    quor.type("/unload(\"a.txt\")");
    ASSERT_TRUE(quor.waitFor("unload : unloaded a.txt in "));
    bye(quor, 1);
    std::string text = maskTimes(quor.output());
    EXPECT_NE(text.find("reload: term 1 isn't a string.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reload : unloading a.txt ...\nreload : unloaded a.txt in Ts\nreload : loading a.txt ...\n"
                        "reload : loaded  a.txt in Ts\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("unload : unloading a.txt ...\nunload : unloaded a.txt in Ts\n"), std::string::npos) << text;
}

TEST(Files, ReloadOfAFileThatNoLongerReadsKeepsItsKnowledge) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    folder.write("a.txt", "likes {\n    (ann, coffee;\n}\n");
    quor.type("/reload(\"a.txt\")");
    ASSERT_TRUE(quor.waitFor("reload : failed to load a.txt -> "));
    quor.type("/save(\"saved.txt\")");
    ASSERT_TRUE(quor.waitFor("save : completed in "));
    bye(quor, 1);
    EXPECT_EQ(linesStartingWith(quor.output(), "reload : unloaded").size(), 0u) << quor.output();
    std::string saved = folder.read("saved.txt");
    EXPECT_NE(saved.find("(ann, tea);"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("coffee"), std::string::npos) << saved;
}

// A truth value outside [0, 1] is a reading error like any other: the file is refused with its
// row and column, and nothing of it is loaded, not even the blocks before the error.
TEST(Files, TruthOutsideZeroToOneIsRefusedWithItsPlaceAndLoadsNothing) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"good {\n    (a);\n}\nbad {\n    (b) := 1.5;\n}\n", "syntax error (12) near 5:14"},
        {"good {\n    (a);\n}\nbad {\n    (b) := -0.5;\n}\n", "syntax error (12) near 5:15"},
        {"good {\n    (a) := 2;\n}\n", "syntax error (12) near 2:12"},
        {"good {\n    (:x) :- #p(:x);\n    (a) {k = 1} := 7u;\n}\n", "syntax error (12) near 3:21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scratch folder;
        folder.write("kb.txt", c.text);
        Quor quor(Quor::Mode::Pipes, folder.path(), {"kb.txt"});
        startIn(quor);
        ASSERT_TRUE(quor.waitFor("load : loading completed"));
        quor.type("/stats");
        ASSERT_TRUE(quor.waitFor("stats : ")) << quor.output();
        bye(quor, 1);
        std::string text = maskTimes(quor.output());
        EXPECT_NE(text.find(std::string("load : failed to load kb.txt -> ") + c.error + "\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(" s:0 p:0 "), std::string::npos) << text;
    }
}

TEST(Files, SaveWritesKnowledgeAndAFailedSaveLeavesTheOldFileWhole) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    folder.write("b.txt", "hates {\n    (bob, tea);\n}\n");
    folder.write("old.txt", "old content\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt", "b.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    struct Case {
        const char* command;
        const char* result;
    } cases[] = {
        {"/save(\"all.txt\")", "save : completed in "},
        {"/save(\"some.txt\", [hates])", "save : completed in "},
        {"/save(\"sym.txt\", likes)", "save : completed in "},
        // A target string that is no GUID is refused with why: the old file stays as it was.
        {"/save(\"old.txt\", \"not a guid\")", "save : sorry, \"not a guid\" is not a GUID\n"},
        // Nothing named to write.
        {"/save(\"old.txt\", 1, 2)", "save : sorry, 1 is not a target (a label, a GUID string or a list of them)\n"},
        {"/save(\"no/such/folder/x.txt\")", "save : failed."},
        {"/save(1)", "save: sorry, expecting a string as first argument"},
    };
    int completed = 0, failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        quor.type(c.command);
        if (std::string(c.result) == "save : completed in ") completed++;
        if (std::string(c.result) == "save : failed.") failed++;
        int times = std::string(c.result) == "save : completed in " ? completed
                    : std::string(c.result) == "save : failed." ? failed
                                                               : 1;
        ASSERT_TRUE(quor.waitFor(c.result, times)) << quor.output();
    }
    bye(quor, 1);
    std::string all = folder.read("all.txt");
    EXPECT_NE(all.find("(ann, tea);"), std::string::npos) << all;
    EXPECT_NE(all.find("(bob, tea);"), std::string::npos) << all;
    std::string some = folder.read("some.txt");
    EXPECT_NE(some.find("hates"), std::string::npos) << some;
    EXPECT_EQ(some.find("likes"), std::string::npos) << some;
    std::string sym = folder.read("sym.txt");
    EXPECT_NE(sym.find("likes"), std::string::npos) << sym;
    EXPECT_EQ(sym.find("hates"), std::string::npos) << sym;
    EXPECT_EQ(folder.read("old.txt"), "old content\n");
    // No temporary file is left beside the targets.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().find(".txt."), std::string::npos) << entry.path();
}

TEST(Files, LiveReloadFollowsOutsideEditsButNotTheProgramsOwnSaves) {
    Scratch folder;
    folder.write("quor.json", R"({"runtime": {"livereload": {"enabled": true, "interval": 20}}})");
    folder.write("a.txt", kLikes);
    folder.write("b.txt", "hates {\n    (bob, tea);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt", "b.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));

    // The watcher compares modification times in whole seconds; each edit below sets a time of
    // its own in the past, so that it is seen at the next poll whatever the clock does.
    time_t now = time(nullptr);
    // The new text and its time are made in a file beside it and renamed over it in one step, so
    // that a poll never sees the text without its time.
    auto edit = [&](const char* name, const std::string& text, time_t when) {
        std::string next = folder.write(std::string(name) + ".next", text);
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(next.c_str(), times), 0);
        ASSERT_EQ(rename(next.c_str(), folder.path(name).c_str()), 0);
    };
    edit("a.txt", std::string(kLikes) + "// edited\n", now - 100);
    ASSERT_TRUE(quor.waitFor("reload : loaded  a.txt in ")) << quor.output();

    // The program's own save into a watched file does not reload it: the edit of b.txt, seen by
    // the same or a later poll, shows that the watcher looked at a.txt after the save.
    quor.type("/save(\"a.txt\")");
    ASSERT_TRUE(quor.waitFor("save : completed in "));
    edit("b.txt", "hates {\n    (bob, ale);\n}\n", now - 200);
    ASSERT_TRUE(quor.waitFor("reload : loaded  b.txt in ")) << quor.output();

    // An unload stops the watch: later edits of a.txt reload nothing.
    quor.type("/unload(\"a.txt\")");
    ASSERT_TRUE(quor.waitFor("unload : unloaded a.txt in "));
    edit("a.txt", kLikes, now - 300);
    edit("b.txt", "hates {\n    (bob, tea);\n}\n", now - 400);
    ASSERT_TRUE(quor.waitFor("reload : loaded  b.txt in ", 2)) << quor.output();
    bye(quor);
    EXPECT_EQ(linesStartingWith(quor.output(), "reload : loaded  a.txt").size(), 1u) << quor.output();
}

// --- Files the user names: what may be written and read --------------------------------------

namespace {

// A kind of target prepared in the scratch folder before a command writes or reads it.
struct Kind {
    const char* what;
    // Prepares the name in the folder; false when the kind cannot be made here (a device needs
    // root), and the case is skipped.
    std::function<bool(const Scratch&, const std::string&)> make;
    // The cause printed when the file is refused; nullptr when the command succeeds.
    const char* refusal;
};

bool makeNothing(const Scratch&, const std::string&) { return true; }

bool makeFifo(const Scratch& folder, const std::string& name) {
    return mkfifo(folder.path(name).c_str(), 0600) == 0;
}

// A character device of our own (the null device's numbers) inside the scratch folder; only root
// may make one.
bool makeDevice(const Scratch& folder, const std::string& name, unsigned minor) {
    if (geteuid() != 0) return false;
    return mknod(folder.path(name).c_str(), S_IFCHR | 0600, makedev(1, minor)) == 0;
}

bool makeFolder(const Scratch& folder, const std::string& name) {
    return std::filesystem::create_directory(folder.path(name));
}

// A file mode without the file-kind bits.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

bool isKind(const std::string& path, mode_t kind) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

// Names of temporary files left in a folder (and its subfolders).
std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".quor-tmp.") != std::string::npos) left.push_back(entry.path());
    return left;
}

// A writing command: its line for a path and the line it prints on success.
struct Writer {
    const char* name;
    std::string (*command)(const std::string& path);
    std::string (*done)(const std::string& path);
};

const Writer kWriters[] = {
    {"save", [](const std::string& p) { return "/save(\"" + p + "\")"; },
     [](const std::string&) { return std::string("save : completed in "); }},
    {"export.csv",
     [](const std::string& p) { return "/export.csv(\"" + p + "\", likes(:who, :what), \",\", [], {tmo = 1})"; },
     [](const std::string&) { return std::string("export.csv : wrote 2 lines in "); }},
    {"export.json", [](const std::string& p) { return "/export.json(\"" + p + "\", likes(:who, :what), {tmo = 1})"; },
     [](const std::string& p) { return "export.json : wrote file " + p; }},
};

}  // namespace

// Every command that writes a file the user names writes only an absent or a regular file: a
// link is followed and stays a link, a replaced file keeps its mode, anything else is refused
// with its cause and left as it was; no temporary file is left, and stale ones go.
TEST(Files, WritersReplaceOnlyRegularFilesAndKeepLinksAndModes) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    const Kind kinds[] = {
        {"absent", makeNothing, nullptr},
        {"regular file of mode 0640",
         [](const Scratch& f, const std::string& n) {
             f.write(n, "old content\n");
             return chmod(f.path(n).c_str(), 0640) == 0;
         },
         nullptr},
        {"link to a regular file",
         [](const Scratch& f, const std::string& n) {
             f.write("real-" + n, "old content\n");
             return symlink(("real-" + n).c_str(), f.path(n).c_str()) == 0;
         },
         nullptr},
        {"stale temporary beside it",
         [](const Scratch& f, const std::string& n) {
             f.write(n, "old content\n");
             // Left by a process that no longer runs (no pid is that large).
             f.write("." + n + ".quor-tmp.999999999.stale", "half written");
             return true;
         },
         nullptr},
        {"FIFO", makeFifo, "not a regular file"},
        {"link to a FIFO",
         [](const Scratch& f, const std::string& n) {
             return makeFifo(f, "real-" + n) && symlink(("real-" + n).c_str(), f.path(n).c_str()) == 0;
         },
         "not a regular file"},
        {"character device", [](const Scratch& f, const std::string& n) { return makeDevice(f, n, 3); },
         "not a regular file"},
        {"folder", makeFolder, "Is a directory"},
        {"file in a missing folder", makeNothing, "no such folder"},
    };

    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    std::map<std::string, int> seen;  // how often each line is awaited so far
    for (const Writer& writer : kWriters) {
        for (size_t k = 0; k < std::size(kinds); k++) {
            const Kind& kind = kinds[k];
            SCOPED_TRACE(std::string(writer.name) + " into a " + kind.what);
            std::string name = std::string(writer.name) + "-" + std::to_string(k) + ".out";
            if (std::string(kind.what) == "file in a missing folder") name = "missing/" + name;
            if (!kind.make(folder, name)) continue;  // not possible here (a device without root)
            quor.type(writer.command(name));
            if (!kind.refusal) {
                ASSERT_TRUE(quor.waitFor(writer.done(name), ++seen[writer.done(name)])) << quor.output();
                std::string written = std::string(kind.what) == "link to a regular file" ? "real-" + name : name;
                EXPECT_NE(folder.read(written).find("tea"), std::string::npos) << folder.read(written);
                if (std::string(kind.what) == "regular file of mode 0640") {
                    EXPECT_EQ(modeOf(folder.path(name)), 0640u);
                }
                if (std::string(kind.what) == "link to a regular file") {
                    EXPECT_TRUE(isKind(folder.path(name), S_IFLNK));
                }
            } else {
                std::string line = std::string(writer.name) + " : sorry, cannot write " + name + " -> " + kind.refusal;
                ASSERT_TRUE(quor.waitFor(line, ++seen[line])) << quor.output();
            }
        }
    }
    bye(quor, 1);
    std::string text = quor.output();
    // A refused target is left as it was, and nothing else was reported.
    for (const Writer& writer : kWriters) {
        std::string prefix = std::string(writer.name) + "-";
        EXPECT_TRUE(isKind(folder.path(prefix + "4.out"), S_IFIFO));
        EXPECT_TRUE(isKind(folder.path(prefix + "5.out"), S_IFLNK));
        EXPECT_TRUE(isKind(folder.path("real-" + prefix + "5.out"), S_IFIFO));
        if (geteuid() == 0) {
            EXPECT_TRUE(isKind(folder.path(prefix + "6.out"), S_IFCHR));
        }
        EXPECT_TRUE(isKind(folder.path(prefix + "7.out"), S_IFDIR));
    }
    EXPECT_FALSE(folder.exists("missing"));
    EXPECT_EQ(text.find("out of memory"), std::string::npos) << text;
    EXPECT_EQ(temporariesIn(folder.path()), std::vector<std::string>{});
}

// A write that fails half-way (here: the file size limit) leaves the old file whole, with its
// mode, and no temporary file; the cause is printed instead of the success line.
TEST(Files, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
    Scratch folder;
    std::string big = "likes {\n";
    for (int i = 0; i < 2000; i++) big += "    (person" + std::to_string(i) + ", drink" + std::to_string(i) + ");\n";
    folder.write("big.txt", big + "}\n");
    for (const Writer& writer : kWriters) {
        folder.write(std::string(writer.name) + ".old", "old content\n");
        ASSERT_EQ(chmod(folder.path(std::string(writer.name) + ".old").c_str(), 0640), 0);
    }
    std::unique_ptr<Quor> limitedQuor = startWithSmallFileLimit(folder, {"big.txt"});
    ASSERT_TRUE(limitedQuor);
    Quor& quor = *limitedQuor;

    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        std::string name = std::string(writer.name) + ".old";
        quor.type(writer.command(name));
        std::string refusal = std::string(writer.name) + " : sorry, cannot write " + name + " -> ";
        ASSERT_TRUE(quor.waitFor(refusal)) << quor.output();
    }
    bye(quor, 1);
    for (const Writer& writer : kWriters) {
        std::string name = std::string(writer.name) + ".old";
        EXPECT_EQ(folder.read(name), "old content\n") << name;
        EXPECT_EQ(modeOf(folder.path(name)), 0640u) << name;
        EXPECT_EQ(linesStartingWith(quor.output(), writer.done(name)).size(), 0u) << quor.output();
    }
    EXPECT_EQ(linesStartingWith(quor.output(), "save : failed.").size(), 1u) << quor.output();
    EXPECT_EQ(temporariesIn(folder.path()), std::vector<std::string>{});
}

// A freeze writes into a folder (made when missing, a link to one followed); a path that names
// anything else is refused, and so is one whose parent folder is missing.
TEST(Files, FreezeWritesOnlyIntoAFolder) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    folder.write("file", "old content\n");
    ASSERT_TRUE(makeFifo(folder, "fifo"));
    ASSERT_TRUE(makeFolder(folder, "real"));
    ASSERT_EQ(symlink("real", folder.path("link").c_str()), 0);
    folder.write("real/..contents.bin.quor-tmp.999999999.stale", "half written");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"a.txt"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    struct Case {
        const char* path;
        const char* line;
    } cases[] = {
        {"new", "freeze : completed in "},
        {"link", "freeze : completed in "},
        {"file", "freeze : sorry, cannot write file -> Not a directory"},
        {"fifo", "freeze : sorry, cannot write fifo -> Not a directory"},
        {"missing/frozen", "freeze : sorry, cannot write missing/frozen -> no such folder"},
    };
    int completed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        quor.type(std::string("/freeze(\"") + c.path + "\")");
        bool done = std::string(c.line) == "freeze : completed in ";
        ASSERT_TRUE(quor.waitFor(c.line, done ? ++completed : 1)) << quor.output();
    }
    bye(quor, 1);
    EXPECT_TRUE(folder.exists("new/.contents.bin"));
    EXPECT_TRUE(isKind(folder.path("link"), S_IFLNK));
    EXPECT_TRUE(folder.exists("real/.contents.bin"));
    EXPECT_EQ(folder.read("file"), "old content\n");
    EXPECT_TRUE(isKind(folder.path("fifo"), S_IFIFO));
    EXPECT_FALSE(folder.exists("missing"));
    EXPECT_EQ(linesStartingWith(quor.output(), "freeze : failed.").size(), 3u) << quor.output();
    EXPECT_EQ(temporariesIn(folder.path()), std::vector<std::string>{});
}

namespace {

// The files of a folder (not its subfolders) and their content.
std::map<std::string, std::string> filesIn(const Scratch& scratch, const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path(folder))) {
        std::string name = entry.path().filename().string();
        files[name] = scratch.read(folder + "/" + name);
    }
    return files;
}

}  // namespace

// A freeze that cannot write its files (here: past the file-size limit) says why and leaves
// nothing of itself behind: a folder frozen before keeps its files as they were, and its
// elementals still come back; a folder the freeze made is gone; no temporary file is left.
TEST(Files, AFreezeThatCannotWriteSaysWhyAndLeavesTheFolderAsItWas) {
    Scratch folder;
    std::string big = "likes {\n";
    for (int i = 0; i < 2000; i++) big += "    (person" + std::to_string(i) + ", drink" + std::to_string(i) + ");\n";
    folder.write("big.txt", big + "}\n");
    folder.write("small.txt", kLikes);
    {
        Quor quor(Quor::Mode::Pipes, folder.path(), {"small.txt"});
        startIn(quor);
        ASSERT_TRUE(quor.waitFor("load : loading completed"));
        quor.type("/freeze(\"kept\")");
        ASSERT_TRUE(quor.waitFor("freeze : completed in ")) << quor.output();
        bye(quor);
    }
    const std::map<std::string, std::string> before = filesIn(folder, "kept");
    ASSERT_EQ(before.size(), 2u);
    std::unique_ptr<Quor> limitedQuor = startWithSmallFileLimit(folder, {"big.txt"});
    ASSERT_TRUE(limitedQuor);
    Quor& quor = *limitedQuor;

    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    for (const std::string target : {"kept", "fresh"}) {
        quor.type("/freeze(\"" + target + "\")");
        ASSERT_TRUE(quor.waitFor("freeze : sorry, cannot write " + target + " -> File too large\nfreeze : failed.\n"))
            << quor.output();
    }
    // The earlier freeze comes back whole.
    quor.type("/wipe");
    ASSERT_TRUE(quor.waitFor("wipe : completed in "));
    quor.type("/kindle(\"kept\")");
    ASSERT_TRUE(quor.waitFor("kindle : completed in ")) << quor.output();
    quor.type("#likes(ann, :what)");
    ASSERT_TRUE(quor.waitFor("-> ( tea ) := 1.00")) << quor.output();
    bye(quor, 1);
    EXPECT_EQ(linesStartingWith(quor.output(), "freeze : completed").size(), 0u) << quor.output();
    EXPECT_EQ(filesIn(folder, "kept"), before);
    EXPECT_FALSE(folder.exists("fresh"));
    EXPECT_EQ(temporariesIn(folder.path()), std::vector<std::string>{});
}

// A kindle that cannot bring a folder back says why before its failure line: the path is
// missing, names no folder (a file, a FIFO, a device: none of them is opened) or a loop of links,
// or the folder was never frozen or holds contents that are no regular file or do not decode.
// A FIFO in place of an elemental's file is refused without waiting for a writer. A folder named
// on the command line says the same, and the session ends with status 1.
TEST(Files, AKindleThatCannotReadAFolderSaysWhy) {
    Scratch folder;
    folder.write("likes.txt", kLikes);
    ASSERT_TRUE(makeFolder(folder, "empty"));
    ASSERT_TRUE(makeFifo(folder, "fifo"));
    bool device = makeDevice(folder, "zero", 5);
    ASSERT_EQ(symlink("loop-b", folder.path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", folder.path("loop-b").c_str()), 0);
    ASSERT_TRUE(makeFolder(folder, "fifo-contents"));
    ASSERT_TRUE(makeFifo(folder, "fifo-contents/.contents.bin"));
    folder.write("junk/.contents.bin", "not a frozen folder at all\n");
    struct Case {
        const char* path;
        const char* cause;
    } cases[] = {
        {"missing", "No such file or directory"},
        {"likes.txt", "Not a directory"},
        {"fifo", "Not a directory"},
        {"zero", "Not a directory"},
        {"loop-a", "Too many levels of symbolic links"},
        {"empty", "not a frozen folder (no .contents.bin)"},
        {"fifo-contents", ".contents.bin is not a regular file"},
        {"junk", ".contents.bin does not decode"},
    };
    {
        Quor quor(Quor::Mode::Pipes, folder.path(), {"likes.txt"});
        startIn(quor);
        ASSERT_TRUE(quor.waitFor("load : loading completed"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            if (std::string(c.path) == "zero" && !device) continue;
            quor.type(std::string("/kindle(\"") + c.path + "\")");
            ASSERT_TRUE(quor.waitFor(std::string("kindle : loading ") + c.path + " ...\nkindle : sorry, cannot read " +
                                     c.path + " -> " + c.cause + "\nkindle : failed.\n"))
                << quor.output();
        }
        // A frozen folder whose elemental's file is a FIFO: the kindle ends, naming the elemental.
        quor.type("/freeze(\"frozen\")");
        ASSERT_TRUE(quor.waitFor("freeze : completed in ")) << quor.output();
        std::string elemental;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path("frozen")))
            if (entry.path().filename().string() != ".contents.bin") elemental = entry.path().filename().string();
        ASSERT_FALSE(elemental.empty());
        ASSERT_EQ(unlink(folder.path("frozen/" + elemental).c_str()), 0);
        ASSERT_TRUE(makeFifo(folder, "frozen/" + elemental));
        quor.type("/wipe");
        quor.type("/kindle(\"frozen\")");
        ASSERT_TRUE(quor.waitFor("failed to decode " + elemental.substr(0, elemental.size() - 4))) << quor.output();
        ASSERT_TRUE(quor.waitFor("kindle : completed in ")) << quor.output();
        bye(quor, 1);
        EXPECT_EQ(linesStartingWith(quor.output(), "kindle : failed.").size(), std::size(cases) - (device ? 0 : 1));
    }
    Quor quor(Quor::Mode::Pipes, folder.path(), {"empty"});
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("kindle : sorry, cannot read empty -> not a frozen folder (no .contents.bin)\n"
                             "kindle : failed.\n"))
        << quor.output();
    bye(quor, 1);
}

// A frozen folder larger than the memory its elementals are coded through comes back whole, and
// a question asked as soon as the kindle has answered is answered: the kindle answers once its
// elementals are attached.
TEST(Files, AKindledFolderAnswersAsSoonAsTheKindleHas) {
    const int kFacts = 100000;
    Scratch folder;
    std::string text = "big {\n";
    for (int i = 0; i < kFacts; i++) text += "    (item" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
    folder.write("big.txt", text + "}\n");
    {
        Quor quor(Quor::Mode::Pipes, folder.path(), {"big.txt"});
        startIn(quor);
        ASSERT_TRUE(quor.waitFor("load : loading completed"));
        quor.type("/freeze(\"frozen\")");
        ASSERT_TRUE(quor.waitFor("freeze : completed in ")) << quor.output();
        bye(quor);
    }
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Quor quor(Quor::Mode::Pipes, folder.path(), {});
        startIn(quor);
        quor.type("/kindle(\"frozen\")");
        ASSERT_TRUE(quor.waitFor("kindle : completed in ")) << quor.output();
        quor.type("#big(item77777, :n)");
        ASSERT_TRUE(quor.waitFor("-> ( 77777 ) := 1.00")) << quor.output();
        if (round == 0) {
            quor.type("#big(:name, :n)");
            ASSERT_TRUE(quor.waitForLines("-> ( item", kFacts)) << linesStartingWith(quor.output(), "-> ( item").size();
        }
        bye(quor);
        if (round == 0) {
            std::vector<bool> seen(kFacts, false);
            for (const std::string& line : linesStartingWith(quor.output(), "-> ( item")) {
                int item = std::stoi(line.substr(std::string("-> ( item").size()));
                ASSERT_TRUE(item >= 0 && item < kFacts && !seen[static_cast<size_t>(item)]) << line;
                seen[static_cast<size_t>(item)] = true;
            }
        }
    }
}

// Every command that reads a file the user names reads only a regular file: anything else is
// refused at once with its cause (a FIFO never blocks the task, a device is never read), and a
// missing file says so.
TEST(Files, ReadersReadOnlyRegularFilesAndSayWhyNot) {
    Scratch folder;
    const Kind kinds[] = {
        {"missing file", makeNothing, "No such file or directory"},
        {"folder", makeFolder, "Is a directory"},
        {"FIFO", makeFifo, "not a regular file"},
        // The zero device's numbers: read, it would give bytes for ever.
        {"character device", [](const Scratch& f, const std::string& n) { return makeDevice(f, n, 5); },
         "not a regular file"},
        {"link to a FIFO",
         [](const Scratch& f, const std::string& n) {
             return makeFifo(f, "real-" + n) && symlink(("real-" + n).c_str(), f.path(n).c_str()) == 0;
         },
         "not a regular file"},
    };
    struct Reader {
        const char* name;
        std::string (*command)(const std::string& path);
        const char* refusal;  // the line's start before the path
    } readers[] = {
        {"load", [](const std::string& p) { return "/load(\"" + p + "\")"; }, "load : failed to load "},
        {"reload", [](const std::string& p) { return "/reload(\"" + p + "\")"; }, "reload : failed to load "},
        {"import.json", [](const std::string& p) { return "/import.json(\"" + p + "\", j)"; },
         "import.json : sorry, failed to read "},
        {"import.csv", [](const std::string& p) { return "/import.csv(\"" + p + "\", c, \",\", [])"; },
         "import.csv : sorry, failed to read "},
        {"import.txt", [](const std::string& p) { return "/import.txt(\"" + p + "\", t)"; },
         "import.txt : sorry, failed to read "},
    };
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    startIn(quor);
    quor.type("/spy(append, [j, c, t])");
    for (const Reader& reader : readers) {
        for (size_t k = 0; k < std::size(kinds); k++) {
            SCOPED_TRACE(std::string(reader.name) + " of a " + kinds[k].what);
            std::string name = std::string(reader.name) + "-" + std::to_string(k);
            if (!kinds[k].make(folder, name)) continue;  // not possible here (a device without root)
            quor.type(reader.command(name));
            ASSERT_TRUE(quor.waitFor(reader.refusal + name + " -> " + kinds[k].refusal)) << quor.output();
        }
    }
    // The program still answers, and nothing was imported or reported as done.
    quor.type("/stats");
    ASSERT_TRUE(quor.waitFor("stats : ")) << quor.output();
    bye(quor, 1);
    std::string text = quor.output();
    for (const char* success : {"load : loaded", "reload : loaded", "reload : unloaded", " read in ", "spy : S "})
        EXPECT_EQ(text.find(success), std::string::npos) << success << "\n" << text;
    EXPECT_EQ(text.find("unknown error"), std::string::npos) << text;
}

// The same on the command line: a FIFO or a device named as a knowledge file or as the
// configuration is refused with its cause and the program starts; /unload of a file that was
// never loaded says so.
TEST(Files, CommandLineFilesThatAreNotRegularAreRefused) {
    Scratch folder;
    folder.write("a.txt", kLikes);
    ASSERT_TRUE(makeFifo(folder, "fifo"));
    bool device = makeDevice(folder, "zero", 5);
    std::vector<std::string> arguments = {"-s", "fifo", "a.txt", "fifo"};
    if (device) arguments.push_back("zero");
    Quor quor(Quor::Mode::Pipes, folder.path(), arguments);
    startIn(quor);
    ASSERT_TRUE(quor.waitFor("load : loading completed"));
    quor.type("/unload(\"nosuch.txt\")");
    ASSERT_TRUE(quor.waitFor("unload : failed to unload nosuch.txt -> not loaded")) << quor.output();
    quor.type("#likes(:who, tea)");
    ASSERT_TRUE(quor.waitFor("-> ( ann ) := 1.00")) << quor.output();
    bye(quor, 1);
    std::string text = quor.output();
    EXPECT_NE(text.find("sorry, cannot read fifo -> not a regular file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("load : failed to load fifo -> not a regular file\n"), std::string::npos) << text;
    if (device) {
        EXPECT_NE(text.find("load : failed to load zero -> not a regular file\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("unload : unloaded nosuch.txt"), std::string::npos) << text;
}
