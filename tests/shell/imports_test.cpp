// The import commands' line reader and delimited-text fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/imports.h"
#include "app/shell.h"
#include "reasoning/terms/terms.h"

namespace {

// The lines a reader gives for a text written into a pipe (the writer closes its end).
std::vector<std::string> readLines(const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A pipe holds 64 KiB: the texts below stay under that.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    std::vector<std::string> lines;
    QORTLineReader reader(fds[0]);
    size_t length = 0;
    while (char* line = reader.next(&length)) {
        EXPECT_EQ(length, strlen(line));
        lines.emplace_back(line);
    }
    close(fds[0]);
    return lines;
}

// The printed forms of the fields of a line.
std::vector<std::string> fieldsOf(const std::string& line, const char* separators) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    std::vector<DUVBTerm*> fields;
    EXPECT_TRUE(QORFImportSplitFields(text.data(), separators, &fields));
    std::vector<std::string> printed;
    for (DUVBTerm* term : fields) printed.emplace_back(term->toString()->chars());
    return printed;
}

}  // namespace

TEST(ImportLines, LineEndsEmptyLinesAndTheUnfinishedLastLine) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"\n\n a \n\n", {" a "}},
        // A last line without a line end is not given.
        {"a\nb", {"a"}},
        {"no end", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(readLines(c.text), c.lines) << c.text;
}

TEST(ImportLines, LinesLongerThanTheBufferAndAcrossChunks) {
    std::string longLine(5000, 'x');
    std::string text;
    for (int i = 0; i < 40; i++) text += "line " + std::to_string(i) + std::string(100, '.') + "\n";
    text += longLine + "\n" + "after\n";
    std::vector<std::string> lines = readLines(text);
    ASSERT_EQ(lines.size(), 42u);
    EXPECT_EQ(lines[0], "line 0" + std::string(100, '.'));
    EXPECT_EQ(lines[39], "line 39" + std::string(100, '.'));
    EXPECT_EQ(lines[40], longLine);
    EXPECT_EQ(lines[41], "after");
}

TEST(ImportLines, QuittingStopsTheReader) {
    gQuit.store(true);
    std::vector<std::string> lines = readLines("a\nb\n");
    gQuit.store(false);
    EXPECT_TRUE(lines.empty());
}

TEST(ImportFields, SeparatorsTypesAndReplacements) {
    struct Case {
        const char* line;
        const char* separators;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,3.5", ",", {"\"a\"", "\"\"", "3.500000"}},
        {"a;b,c", ",", {"\"a;b\"", "\"c\""}},
        {"a;b,c", ",;", {"\"a\"", "\"b\"", "\"c\""}},
        // A separator at the very end gives no field after it; one at the start an empty one.
        {"a,b,", ",", {"\"a\"", "\"b\""}},
        {",a", ",", {"\"\"", "\"a\""}},
        {"a,b", "", {"\"a,b\""}},
        // Reals need their one dot; unsigned before signed; anything else stays text.
        {"42,-7,+3,1.5e3,-0.25,1e5,x1,1.2.3", ",", {"42", "-7", "3", "1500", "-0.250000", "\"1e5\"", "\"x1\"",
                                                     "\"1.2.3\""}},
        {"say \"hi\",50%", ",", {"\"say 'hi'\"", "\"50#\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(fieldsOf(c.line, c.separators), c.fields) << c.line;
}

TEST(ImportFields, NumberKinds) {
    struct Case {
        const char* text;
        bool real, unsignedInteger, signedInteger;
    } cases[] = {
        {"3.5", true, false, false},
        {"17", false, true, false},
        {"-17", false, false, true},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        DUVBTerm* term = QORFImportFieldTerm(c.text);
        ASSERT_NE(term, nullptr);
        DUVCNumber* number = term->asNumber();
        EXPECT_EQ(number && number->value()->isReal(), c.real) << c.text;
        EXPECT_EQ(number && number->value()->isUint(), c.unsignedInteger) << c.text;
        EXPECT_EQ(number && number->value()->isSint(), c.signedInteger) << c.text;
        if (!number) {
            EXPECT_NE(term->asString(), nullptr) << c.text;
        }
    }
}
