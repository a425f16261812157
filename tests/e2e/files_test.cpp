// Knowledge files: loading (from the command line and with /load), unloading, reloading (by
// command and by the file watcher), saving, and what each prints.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <string>
#include <vector>

#include "e2e/session.h"

using e2e::linesStartingWith;
using e2e::maskTimes;
using e2e::Quor;
using e2e::Scratch;

namespace {

const char kReady[] = "Press the ESC key at anytime for input prompt";

const char kLikes[] = "likes {\n    (ann, tea);\n    (bob, ale) := 0.5;\n}\n";

// Starts the program in the folder and waits for its banner.
void startIn(Quor& quor) { ASSERT_TRUE(quor.waitFor(kReady)) << quor.output(); }

void bye(Quor& quor) {
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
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
    bye(quor);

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
    bye(quor);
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
    bye(quor);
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
        bye(quor);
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
        // A target string that is no GUID fails the save: the old file stays as it was.
        {"/save(\"old.txt\", \"not a guid\")", "save : failed."},
        // Nothing named to write.
        {"/save(\"old.txt\", 1, 2)", "save : failed."},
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
    bye(quor);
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
