// The line editor's history rules and its plain-text history file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bux/line_editor.h"

namespace {

// Index 0 is the oldest line. A null line becomes the text "(null)", because building a
// std::string from a null pointer is undefined.
std::vector<std::string> history() {
    std::vector<std::string> lines;
    for (int i = 0; i < linenoiseHistoryLength(); i++) {
        const char* l = linenoiseHistoryLine(i);
        lines.emplace_back(l ? l : "(null)");
    }
    return lines;
}

// Binary mode keeps the bytes exactly as they are on disk.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream closes on return, so the text is in the file before a test loads it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class LineEditorHistory : public ::testing::Test {
protected:
    // The history and its maximum belong to the process, not to a test, so both are reset before
    // and after each one; otherwise a maximum of 2 would carry over into the next test.
    void SetUp() override {
        linenoiseHistoryFree();
        linenoiseHistorySetMaxLen(100);
        std::string pattern = ::testing::TempDir() + "line_editor_XXXXXX";
        // mkdtemp writes the final name over the X's in place, so the folder is taken from the
        // string only after the call succeeds.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        iFolder = pattern;
    }
    void TearDown() override {
        linenoiseHistoryFree();
        linenoiseHistorySetMaxLen(100);
        std::error_code ignored;
        // With the error_code argument a failed removal does not throw out of TearDown.
        std::filesystem::remove_all(iFolder, ignored);
    }
    std::string path(const char* name) const { return iFolder + "/" + name; }

    std::string iFolder;
};

// Only the newest line counts as a repeat: the second "a" is refused, but after "b" it is accepted
// again. An empty string is a line like others, while null is not, so eight calls leave five
// lines.
TEST_F(LineEditorHistory, AddRefusesNothingAndARepeatOfTheNewestLine) {
    struct Case {
        const char* line;
        int result;
    } cases[] = {
        {"a", 1}, {"a", 0}, {"b", 1}, {"a", 1}, {nullptr, 0}, {"", 1}, {"", 0}, {"a", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linenoiseHistoryAdd(c.line), c.result) << (c.line ? c.line : "(nothing)");
    }
    EXPECT_EQ(history(), (std::vector<std::string>{"a", "b", "a", "", "a"}));
}

TEST_F(LineEditorHistory, MaximumKeepsTheNewestLinesAndRefusesBelowOne) {
    // The default maximum is 100 lines.
    for (int i = 0; i < 150; i++) linenoiseHistoryAdd(std::to_string(i).c_str());
    ASSERT_EQ(linenoiseHistoryLength(), 100);
    EXPECT_STREQ(linenoiseHistoryLine(0), "50");
    EXPECT_STREQ(linenoiseHistoryLine(99), "149");

    // Refused maxima change nothing (libedit itself would empty the history for 0).
    EXPECT_EQ(linenoiseHistorySetMaxLen(0), 0);
    EXPECT_EQ(linenoiseHistorySetMaxLen(-3), 0);
    EXPECT_EQ(linenoiseHistoryLength(), 100);

    // A lower maximum drops the oldest lines at once, without waiting for the next add.
    EXPECT_EQ(linenoiseHistorySetMaxLen(2), 1);
    EXPECT_EQ(history(), (std::vector<std::string>{"148", "149"}));
    linenoiseHistoryAdd("x");
    EXPECT_EQ(history(), (std::vector<std::string>{"149", "x"}));

    // Freeing keeps the maximum.
    linenoiseHistoryFree();
    EXPECT_EQ(linenoiseHistoryLength(), 0);
    for (const char* l : {"p", "q", "r"}) linenoiseHistoryAdd(l);
    EXPECT_EQ(history(), (std::vector<std::string>{"q", "r"}));
}

TEST_F(LineEditorHistory, SavesPlainTextWithPrivateModeAndLoadsItBack) {
    for (const char* l : {"first line", "a\\b \"quoted\"", "h\xc3\xa9llo"}) linenoiseHistoryAdd(l);
    std::string file = path("history");
    // A file that exists with a wider mode is narrowed.
    writeFile(file, "old\n");
    // The mode is set explicitly because the one given at creation depends on the umask.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    ASSERT_EQ(linenoiseHistorySave(file.c_str()), 0);
    EXPECT_EQ(readFile(file), "first line\na\\b \"quoted\"\nh\xc3\xa9llo\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Loading adds to what is there, so the history is emptied first to show that the lines come
    // from the file.
    linenoiseHistoryFree();
    ASSERT_EQ(linenoiseHistoryLoad(file.c_str()), 0);
    EXPECT_EQ(history(), (std::vector<std::string>{"first line", "a\\b \"quoted\"", "h\xc3\xa9llo"}));
}

TEST_F(LineEditorHistory, LoadCutsLineEndsAndAppliesTheAddRules) {
    std::string file = path("typed");
    // A line is cut at its first carriage return, so "three\rrest" gives "three" and the remainder
    // is dropped. The second "two" is refused as a repeat, and the last line counts without a
    // newline.
    writeFile(file, "one\r\ntwo\ntwo\nthree\rrest\nlast without end");
    linenoiseHistoryAdd("before");
    ASSERT_EQ(linenoiseHistoryLoad(file.c_str()), 0);
    EXPECT_EQ(history(), (std::vector<std::string>{"before", "one", "two", "three", "last without end"}));
}

TEST_F(LineEditorHistory, FilesThatCannotBeUsedReportFailure) {
    linenoiseHistoryAdd("kept");
    EXPECT_EQ(linenoiseHistoryLoad(path("missing").c_str()), -1);
    EXPECT_EQ(linenoiseHistoryLoad(nullptr), -1);
    EXPECT_EQ(linenoiseHistorySave(path("no/such/folder").c_str()), -1);
    EXPECT_EQ(linenoiseHistorySave(nullptr), -1);
    // The failed calls must leave the history as it was.
    EXPECT_EQ(history(), (std::vector<std::string>{"kept"}));
}

}  // namespace
