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
