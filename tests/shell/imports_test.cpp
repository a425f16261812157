// The import commands' line reader and delimited-text fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/imports.h"
#include "app/shell.h"
#include "bux/toolbox.h"
#include "holders/holders_support.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/terms.h"

namespace {

// The lines a reader gives for a text written into a pipe (the writer closes its end).
std::vector<std::string> readLines(const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A pipe holds 64 KiB: the texts below stay under that.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the writing end closed the reader meets the end of the data after the text. Left open,
    // the pipe would keep the last read waiting forever, as this same thread is the only writer.
    close(fds[1]);
    std::vector<std::string> lines;
    QORTLineReader reader(fds[0]);
    size_t length = 0;
    while (char* line = reader.next(&length)) {
        // The length leaves out the terminating zero, and the line holds no zero byte before it.
        EXPECT_EQ(length, strlen(line));
        lines.emplace_back(line);
    }
    close(fds[0]);
    return lines;
}

// The printed forms of the fields of a line.
std::vector<std::string> fieldsOf(const std::string& line, const char* separators) {
    // The splitter takes writable text, so it gets a copy of its own. The vector holds only the
    // characters of the line, and the terminating zero has to be added by hand.
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    std::vector<DUVBTerm*> fields;
    EXPECT_TRUE(QORFImportSplitFields(text.data(), separators, &fields));
    std::vector<std::string> printed;
    // The printed form shows the kind of the term: text comes out in quotes and numbers without,
    // so "1e5" in quotes was not read as a number.
    for (DUVBTerm* term : fields) printed.emplace_back(term->toString()->chars());
    return printed;
}

}  // namespace

// Line feed, carriage return and the pair of them all end a line, and empty lines are dropped, but
// spaces within a line are kept, as in " a ".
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
    // The whole text is 4310 + 5001 + 6 = 9317 bytes, well within what the pipe holds, so the
    // write in readLines does not block.
    text += longLine + "\n" + "after\n";
    std::vector<std::string> lines = readLines(text);
    ASSERT_EQ(lines.size(), 42u);
    EXPECT_EQ(lines[0], "line 0" + std::string(100, '.'));
    EXPECT_EQ(lines[39], "line 39" + std::string(100, '.'));
    EXPECT_EQ(lines[40], longLine);
    EXPECT_EQ(lines[41], "after");
}

TEST(ImportLines, QuittingStopsTheReader) {
    // The flag is raised before the reader is made, so the first call of next already gives null
    // although two complete lines are waiting in the pipe.
    gQuit.store(true);
    std::vector<std::string> lines = readLines("a\nb\n");
    // Lowered before the check, because the flag is global and would stop the readers of the tests
    // that follow.
    gQuit.store(false);
    EXPECT_TRUE(lines.empty());
}

// Each character of the separators counts on its own, so ",;" splits at either, and with no
// separators the whole line is one field. Within text a double quote becomes a single one and a
// percent sign becomes "#".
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

// Checks the stored kind of number, which the printed form cannot tell: 17 looks the same whether
// it is held as signed or unsigned.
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
        // A text field has no number, so all three kinds count as false for it, and the check
        // below then requires a string term. The empty field is such a case.
        EXPECT_EQ(number && number->value()->isReal(), c.real) << c.text;
        EXPECT_EQ(number && number->value()->isUint(), c.unsignedInteger) << c.text;
        EXPECT_EQ(number && number->value()->isSint(), c.signedInteger) << c.text;
        if (!number) {
            EXPECT_NE(term->asString(), nullptr) << c.text;
        }
    }
}

// Imports run on a real substrate: the batches the consumers of the label receive, as squib sizes
// (largest first: squibs may arrive in any order), and the first statement of the file.
TEST(ImportBatches, SquibsOfAHundredOrOfTheLoopLimit) {
    char path[] = "/tmp/quor-import-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 0; i < 250; i++) text += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<size_t> loopBatches(24, 10);
    loopBatches.push_back(5);
    struct Case {
        std::string command;
        std::vector<size_t> squibs;
        const char* first;
    } cases[] = {
        {"import.txt(\"FILE\", rows)", {100, 100, 50}, "rows(0, \"line 0\") := 1.00"},
        // 245 lines after the 5 skipped: 24 batches of the limit and the 5 left.
        {"import.txt(\"FILE\", rows, 5, 10, [loop])", loopBatches, "rows(0, \"line 5\") := 1.00"},
        {"import.txt(\"FILE\", rows, 0, 150)", {100, 50}, "rows(0, \"line 0\") := 1.00"},
        {"import.csv(\"FILE\", rows, \" \", [1])", {100, 100, 50}, "rows(0) := 1.00"},
        {"import.csv(\"FILE\", rows, \" \", [], 0, 150)", {100, 50}, "rows(\"line\", 0) := 1.00"},
    };
    // Taken by plain reference because the placeholder FILE in the command is replaced by the real
    // path, whose name is known only at run time.
    for (Case& c : cases) {
        c.command.replace(c.command.find("FILE"), 4, path);
        holders::WorldSetup setup;
        setup.pulse = 0;
        // Each case gets its own world, so the probe holds no squibs from the case before.
        holders::World world(setup);
        ASSERT_TRUE(world.ok());
        // The consumer has to be in place before the import runs, for it is what the probe's
        // squibs are delivered to.
        world.consume("rows");
        DUVBTerm* command = holders::term(c.command.c_str());
        ASSERT_NE(command, nullptr) << c.command;
        bool (*routine)(BUXTCode, void*, BUXBObject*) =
            c.command.rfind("import.txt", 0) == 0 ? QORFCommandImportTXT : QORFCommandImport;
        ::testing::internal::CaptureStdout();
        routine(BUXTCode{}, world.substrate(), command);
        ::testing::internal::GetCapturedStdout();
        size_t expected = 0;
        for (size_t size : c.squibs) expected += size;
        size_t received = 0;
        // Squibs arrive some time after the command, so this polls for up to 500 * 10 ms = 5 s and
        // stops once every expected statement is in. The count starts again at 0 in each round
        // because the probe lists all squibs so far. If time runs out, the comparison of sizes
        // fails.
        for (int i = 0; i < 500 && received < expected; i++) {
            BUXFSnoozeMS(10);
            received = 0;
            for (DUVCSquib* squib : world.probe()->squibs()) received += squib->statements()->count();
        }
        std::vector<size_t> sizes;
        std::string first;
        for (DUVCSquib* squib : world.probe()->squibs()) {
            sizes.push_back(squib->statements()->count());
            for (uint64_t i = 0; i < squib->statements()->count(); i++) {
                std::string shown = holders::show(squib->statements()->fetchAtIndex(i));
                // The statement is searched for in all squibs, since the one that holds it need
                // not arrive first. If it is nowhere, the string stays empty and the check fails.
                if (shown == c.first) first = shown;
            }
        }
        // Sorting through reverse iterators puts the largest first, the order in which the cases
        // list their sizes.
        std::sort(sizes.rbegin(), sizes.rend());
        EXPECT_EQ(sizes, c.squibs) << c.command;
        EXPECT_EQ(first, c.first) << c.command;
    }
    unlink(path);
}
