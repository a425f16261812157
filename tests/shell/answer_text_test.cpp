// The text of an answer line: its terms as each writes itself (a symbol as its name), the key
// that tells a repeat, and its numbers (its truth, "%.2f", and its time, "%.3f") written as printf
// writes them, to the last digit: ties round to even, a negative value keeps its sign at zero,
// and what is too large or not a number reads as printf prints it too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "app/answer_lines.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/terms/statement.h"

namespace {

std::string printed(double value, int precision) {
    char text[400];
    snprintf(text, sizeof(text), "%.*f", precision, value);
    return text;
}

std::string formatted(double value, int precision) {
    char text[400];
    size_t length = QORFFormatFixed(text, sizeof(text), value, precision);
    EXPECT_EQ(length, strlen(text));
    return std::string(text, length);
}

BUXTRef<DUVCStatement> statementOfText(const char* text) {
    static DUVCReader* reader = [] {
        DUVCReader* r = DUVCReader::alloc();
        return r ? r->init() : nullptr;
    }();
    BUXCString* error = nullptr;
    return BUXTRef<DUVCStatement>::retain(
        reader->readStatementFromString_error(BUXCString::stringWithChars(text), &error));
}

}  // namespace

TEST(AnswerText, TermsAreWrittenAsTheyWriteThemselves) {
    const struct {
        const char* statement;
        const char* terms;
    } cases[] = {
        {"p(a, b)", "( a , b )"},
        {"p(a, 1.5, \"s t\", -2)", "( a , 1.500000 , \"s t\" , -2 )"},
        {"p([x, y], z)", "( [x, y] , z )"},
        {"p(\"\")", "( \"\" )"},
        {"p()", "(  )"},
    };
    QORTAnswerText line;
    QORTAnswerText keyText;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        BUXTRef<DUVCStatement> statement = statementOfText(c.statement);
        ASSERT_TRUE(statement);
        // Appended after what the line holds, as the questioner writes it after "-> ".
        line.clear();
        ASSERT_TRUE(line.append("-> ", 3));
        ASSERT_TRUE(QORFAppendTermsText(line, statement.get()));
        EXPECT_EQ(line.view(), std::string("-> ") + c.terms);
        // The key is the text between the brackets, read from the line or made on its own.
        std::string_view key = QORFAnswerKey(keyText, statement.get());
        EXPECT_EQ(key, QORFKeyOfTermsText(line.view().substr(3)));
        EXPECT_EQ(std::string("( ") + std::string(key) + " )", c.terms);
    }
}

TEST(AnswerText, FixedNumbersAreWrittenAsPrintfWritesThem) {
    const double values[] = {
        0.0, -0.0, 1.0, 0.5, 1.5, 2.5,             // whole and halves: ties to even at 0 decimals
        0.125, 0.375, 0.0625, 0.0005, 0.0015,     // ties at 2 and 3 decimals, and near ones
        static_cast<double>(1.0005f), static_cast<double>(0.999f), static_cast<double>(0.1f),
        0.9995, 0.99949999999999994, 9.9995, 0.004, -0.004, -0.001, -1.0005, 123.4565,
        1e-300, std::numeric_limits<double>::denorm_min(), 999999999999999.9, 1e15, 1e20,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::nan(""),
    };
    for (int precision = 0; precision <= 6; precision++) {
        for (double value : values) {
            SCOPED_TRACE(printed(value, 17) + " at " + std::to_string(precision));
            EXPECT_EQ(formatted(value, precision), printed(value, precision));
        }
    }
    // Every multiple of 1/64 below 64 ties at some number of decimals.
    for (int k = 0; k < 4096; k++) {
        for (int precision = 0; precision <= 4; precision++)
            ASSERT_EQ(formatted(k / 64.0, precision), printed(k / 64.0, precision)) << k << "/64";
    }
    // Times and truths as a question's answers have them, over many magnitudes.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(-12.0, 16.0);
    for (int i = 0; i < 200000; i++) {
        double value = std::pow(10.0, exponent(random));
        if (i % 2) value = static_cast<double>(static_cast<float>(value));
        if (i % 7 == 0) value = -value;
        int precision = 2 + i % 3;
        ASSERT_EQ(formatted(value, precision), printed(value, precision)) << printed(value, 20);
    }
}

TEST(AnswerText, AFixedNumberThatDoesNotFitWritesNothing) {
    char text[4];
    EXPECT_EQ(QORFFormatFixed(text, sizeof(text), 12345.0, 2), 0u);
    EXPECT_EQ(QORFFormatFixed(text, 0, 1.0, 2), 0u);
}
