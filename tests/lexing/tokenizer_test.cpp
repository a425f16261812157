#include <gtest/gtest.h>

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bux/stream.h"
#include "bux/string.h"
#include "lexing/tokenizer.h"

namespace {

// What one fetch gave: the status, the token's identifier and the text its value callback saw.
struct Cut {
    uint32_t status;
    uint32_t identifier;
    std::string text;
    uint32_t row;  // position after the token
    uint32_t column;
};

uint32_t RecordText(uint32_t, char* text, void*, BUXBObject** value) {
    *value = BUXCString::stringWithChars(text);
    return kBUXStatusOK;
}

VAJCTokenizer* MakeTokenizer(const VAJTTokenRow* rows, uint32_t count) {
    VAJCTokenizer* t = VAJCTokenizer::alloc();
    return t ? BUXFAutorelease(t->initWithTokens_count(rows, count)) : nullptr;
}

// Tokenizes the text until the first non-zero status, which is the last entry.
std::vector<Cut> Tokenize(VAJCTokenizer* tokenizer, const std::string& text, uint32_t mode = 1,
                          VAJTTokenValueFunction function = RecordText, void* context = nullptr) {
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(text.data(), text.size());
    tokenizer->setSource_withMode(source, mode);
    std::vector<Cut> cuts;
    for (int guard = 0; guard < 1000; ++guard) {
        VAJCToken* token = nullptr;
        Cut cut{};
        cut.status = tokenizer->fetchNextToken_withFunction_context(&token, function, context);
        tokenizer->getOffsetInSourceAsRow_andColumn(&cut.row, &cut.column);
        if (token) {
            cut.identifier = token->identifier();
            if (BUXBObject* v = token->value()) cut.text = static_cast<BUXCString*>(v)->chars();
        }
        cuts.push_back(cut);
        if (cut.status != kBUXStatusOK) break;
    }
    return cuts;
}

std::vector<uint32_t> Identifiers(const std::vector<Cut>& cuts) {
    std::vector<uint32_t> ids;
    for (const Cut& c : cuts) ids.push_back(c.status == kBUXStatusOK ? c.identifier : 1000 + c.status);
    return ids;
}

constexpr uint32_t kEnd = 1000 + kBUXStatusFull;
constexpr uint32_t kLexFail = 1000 + kBUXStatusFailure;

const VAJTTokenRow kLetters[] = {
    {"a", nullptr, nullptr, 0, 1, 0, 1, 0},
    {"ab", nullptr, nullptr, 0, 2, 0, 1, 0},
    {"+", nullptr, nullptr, 0, 3, 0, 1, 0},
    {"<=", nullptr, nullptr, 0, 4, 0, 1, 0},
    {nullptr, "^[ ]+$", nullptr, 0, 5, 0, 1, 0},
};

TEST(TokenizerTest, LongestMatchAndFailures) {
    VAJCTokenizer* t = MakeTokenizer(kLetters, 5);
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* text;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"ab", {2, kEnd}},
        {"a+ab", {1, 3, 2, kEnd}},
        {"a a", {1, 5, 1, kEnd}},
        {"", {kEnd}},
        {"??", {kEnd}},         // nothing ever accepted is consumed without a token
        {"a??", {1, kEnd}},
        {"<a", {kLexFail}},     // "<" grew as a prefix of "<=" but is no token once cut
        {"a<", {1, kLexFail}},  // the same at the end of the input
        {"<=<=", {4, 4, kEnd}},
    };
    for (const Case& c : cases) EXPECT_EQ(Identifiers(Tokenize(t, c.text)), c.expected) << c.text;
}

TEST(TokenizerTest, TiesGoToTheEarlierRowAndModesSwitch) {
    const VAJTTokenRow rows[] = {
        {nullptr, "^[a-z]+$", nullptr, 0, 1, 0, 1, 0},
        {"if", nullptr, nullptr, 0, 2, 0, 1, 0},     // loses to the identifier row
        {"#", nullptr, nullptr, 0, 3, 0, 1, 2},      // switches to mode 2
        {"#", nullptr, nullptr, 0, 4, 0, 2, 1},      // the same text, told apart by the mode
        {nullptr, "^[a-z]+$", nullptr, 0, 5, 0, 2, 0},
    };
    VAJCTokenizer* t = MakeTokenizer(rows, 5);
    ASSERT_NE(t, nullptr);
    std::vector<Cut> cuts = Tokenize(t, "if#if#if");
    EXPECT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 3, 5, 4, 1, kEnd}));
    EXPECT_EQ(cuts[0].text, "if");
    EXPECT_EQ(cuts[2].text, "if");
    // Mode 0: no row takes part.
    t->setSource(BUXCMemoryIO::memoryWithBytes_length("if", 2));
    VAJCToken* token = nullptr;
    EXPECT_EQ(t->fetchNextToken_withFunction_context(&token, RecordText, nullptr), kBUXStatusFull);
    EXPECT_EQ(token, nullptr);
}

TEST(TokenizerTest, CountsRowsAndColumns) {
    const VAJTTokenRow rows[] = {
        {nullptr, "^[a-z]+$", nullptr, 0, 1, 0, 1, 0},
        {nullptr, "^[\r\n]+$", nullptr, 0, 2, 0, 1, 0},
    };
    VAJCTokenizer* t = MakeTokenizer(rows, 2);
    ASSERT_NE(t, nullptr);
    std::vector<Cut> cuts = Tokenize(t, "a\r\nb");
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 2, 1, kEnd}));
    // After the line end the next byte (b) is at row 2, column 0; after b, column 1.
    EXPECT_EQ(cuts[1].row, 2u);
    EXPECT_EQ(cuts[1].column, 0u);
    EXPECT_EQ(cuts[2].row, 2u);
    EXPECT_EQ(cuts[2].column, 1u);
}

// A block comment body: a star followed by a slash ends it.
bool MatchComment(const char* lexeme, uint32_t last, const char* following, uint32_t count) {
    if (count == 0) return false;
    return !(lexeme[last] == '*' && following[0] == '/');
}

TEST(TokenizerTest, MatchFunctionsSeeTheBytesThatFollow) {
    const VAJTTokenRow rows[] = {
        {"/*", nullptr, nullptr, 0, 1, 0, 1, 2},
        {nullptr, nullptr, MatchComment, 2, 2, 0, 2, 1},
        {"*/", nullptr, nullptr, 0, 3, 0, 1, 0},
        {nullptr, "^[a-z]+$", nullptr, 0, 4, 0, 1, 0},
    };
    VAJCTokenizer* t = MakeTokenizer(rows, 4);
    ASSERT_NE(t, nullptr);
    // The body's last star is refused while growing (a slash follows) but the cut lexeme is shown
    // the same following bytes, so it is accepted exactly.
    std::vector<Cut> cuts = Tokenize(t, "/* x **/y");
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 2, 3, 4, kEnd}));
    EXPECT_EQ(cuts[1].text, " x *");
    EXPECT_EQ(cuts[3].text, "y");
    // An unclosed comment: the function refuses the last byte, which follows nothing, so the body
    // ends before it and the byte is lexed again in the mode the body switched to.
    cuts = Tokenize(t, "/* x");
    EXPECT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 2, 4, kEnd}));
    EXPECT_EQ(cuts[1].text, " ");
}

std::vector<std::string>* gSeen = nullptr;

bool RecordFollowing(const char* lexeme, uint32_t last, const char* following, uint32_t count) {
    gSeen->push_back(std::string(1, lexeme[last]) + ":" + std::string(following, count));
    return true;
}

TEST(TokenizerTest, LookaheadShowsUpToTheRequestedBytes) {
    const VAJTTokenRow rows[] = {{nullptr, nullptr, RecordFollowing, 2, 1, 0, 1, 0}};
    VAJCTokenizer* t = MakeTokenizer(rows, 1);
    ASSERT_NE(t, nullptr);
    std::vector<std::string> seen;
    gSeen = &seen;
    std::vector<Cut> cuts = Tokenize(t, "abcd");
    gSeen = nullptr;
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, kEnd}));
    EXPECT_EQ(cuts[0].text, "abcd");
    // Growing calls for each byte, then the exact test at the end of the input (nothing follows).
    EXPECT_EQ(seen, (std::vector<std::string>{"a:bc", "b:cd", "c:d", "d:", "d:"}));
}

uint32_t RefuseNumbers(uint32_t identifier, char* text, void*, BUXBObject** value) {
    if (identifier == 2) return kBUXStatusWrongType;
    return RecordText(identifier, text, nullptr, value);
}

TEST(TokenizerTest, ValueFunctionStatusPassesThrough) {
    const VAJTTokenRow rows[] = {
        {nullptr, "^[a-z]+$", nullptr, 0, 1, 0, 1, 0},
        {nullptr, "^[0-9]+$", nullptr, 0, 2, 0, 1, 0},
    };
    VAJCTokenizer* t = MakeTokenizer(rows, 2);
    ASSERT_NE(t, nullptr);
    std::vector<Cut> cuts = Tokenize(t, "ab12cd", 1, RefuseNumbers);
    EXPECT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 1000 + kBUXStatusWrongType}));
    // The refused token's text is dropped and lexing goes on after it.
    VAJCToken* token = nullptr;
    EXPECT_EQ(t->fetchNextToken_withFunction_context(&token, RecordText, nullptr), kBUXStatusOK);
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(static_cast<BUXCString*>(token->value())->chars(), "cd");
}

TEST(TokenizerTest, LiteralTokensAreSharedAndOthersAreNew) {
    VAJCTokenizer* t = MakeTokenizer(kLetters, 5);
    ASSERT_NE(t, nullptr);
    t->setSource_withMode(BUXCMemoryIO::memoryWithBytes_length("a a a", 5), 1);
    VAJCToken* tokens[5] = {};
    for (VAJCToken*& token : tokens)
        ASSERT_EQ(t->fetchNextToken_withFunction_context(&token, RecordText, nullptr), kBUXStatusOK);
    EXPECT_EQ(tokens[0], tokens[2]);
    EXPECT_EQ(tokens[0]->value(), nullptr);
    EXPECT_NE(tokens[1], tokens[3]);
    EXPECT_TRUE(tokens[1]->isToken());
    EXPECT_FALSE(tokens[1]->isIdiom());
}

TEST(TokenizerTest, ExpressionsOutsideTheAutomatonStillWork) {
    // GNU "\w" is matched by regexec itself.
    const VAJTTokenRow rows[] = {
        {nullptr, "^\\w+$", nullptr, 0, 1, 0, 1, 0},
        {nullptr, "^[ ]+$", nullptr, 0, 2, 0, 1, 0},
    };
    VAJCTokenizer* t = MakeTokenizer(rows, 2);
    ASSERT_NE(t, nullptr);
    std::vector<Cut> cuts = Tokenize(t, "a_1 b");
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 2, 1, kEnd}));
    EXPECT_EQ(cuts[0].text, "a_1");
}

TEST(TokenizerTest, InvalidTablesAreRefused) {
    const VAJTTokenRow badRegex[] = {{nullptr, "^[a-", nullptr, 0, 1, 0, 1, 0}};
    const VAJTTokenRow emptyRow[] = {{nullptr, nullptr, nullptr, 0, 1, 0, 1, 0}};
    EXPECT_EQ(MakeTokenizer(badRegex, 1), nullptr);
    EXPECT_EQ(MakeTokenizer(emptyRow, 1), nullptr);
}

TEST(TokenizerTest, LeavesTheSourceJustAfterTheTokenizedText) {
    VAJCTokenizer* t = MakeTokenizer(kLetters, 5);
    ASSERT_NE(t, nullptr);
    std::string text = "ab+a" + std::string(40000, ' ') + "ab";
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(text.data(), text.size());
    t->setSource_withMode(source, 1);
    VAJCToken* token = nullptr;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t->fetchNextToken_withFunction_context(&token, nullptr, nullptr), 0u);
    EXPECT_EQ(token->identifier(), 1u);
    t->setSource_withMode(nullptr, 1);
    EXPECT_EQ(source->position(), 4u);
}

TEST(TokenizerTest, LongLexemesAndNulBytes) {
    VAJCTokenizer* t = MakeTokenizer(kLetters, 5);
    ASSERT_NE(t, nullptr);
    std::string blanks(100000, ' ');
    std::vector<Cut> cuts = Tokenize(t, blanks + "a");
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{5, 1, kEnd}));
    EXPECT_EQ(cuts[0].text.size(), blanks.size());
    // A regular expression sees the lexeme up to its first NUL byte, as regexec does: the blank row
    // keeps accepting whatever follows.
    std::string withNul = std::string(" ") + '\0' + "a+";
    cuts = Tokenize(t, withNul);
    ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{5, kEnd}));
}

}  // namespace

// --- The tokenizer against a plain model of its rules, on random texts ---

namespace model {

// Each expression compiled once.
struct Expressions {
    std::map<std::string, regex_t> compiled;
    ~Expressions() {
        for (auto& entry : compiled) regfree(&entry.second);
    }
    const regex_t* operator[](const char* expression) {
        auto found = compiled.find(expression);
        if (found != compiled.end()) return &found->second;
        regex_t& re = compiled[expression];
        EXPECT_EQ(regcomp(&re, expression, REG_EXTENDED), 0) << expression;
        return &re;
    }
};

bool RowAccepts(const VAJTTokenRow& row, const std::string& lexeme, bool exact) {
    static Expressions expressions;
    if (row.regex) return regexec(expressions[row.regex], lexeme.c_str(), 0, nullptr, 0) == 0;
    if (row.literal) {
        size_t length = strlen(row.literal);
        if (exact ? length != lexeme.size() : length < lexeme.size()) return false;
        return lexeme.compare(0, lexeme.size(), row.literal, lexeme.size()) == 0;
    }
    if (lexeme.back() == 0) return false;
    return row.match(lexeme.c_str(), uint32_t(lexeme.size() - 1), "", 0);
}

int FirstAccepting(const VAJTTokenRow* rows, uint32_t count, uint32_t mode, const std::string& lexeme, bool exact) {
    for (uint32_t i = 0; i < count; ++i)
        if ((rows[i].modeMask & mode) && RowAccepts(rows[i], lexeme, exact)) return int(i);
    return -1;
}

// Grows each lexeme byte by byte while some row accepts it (or none has yet), then cuts it before
// the first byte that no row accepts, taking the first row that accepts it exactly. Stops after
// the first status other than 0. Match functions must not look at the bytes that follow.
std::vector<Cut> Tokenize(const VAJTTokenRow* rows, uint32_t count, const std::string& text, uint32_t mode) {
    std::vector<Cut> cuts;
    size_t pos = 0;
    uint32_t row = 0, column = 0;
    for (;;) {
        std::string lexeme;
        bool matched = false;
        int cutBy = -1;
        for (;;) {
            if (pos + lexeme.size() == text.size()) {
                if (matched) cutBy = FirstAccepting(rows, count, mode, lexeme, true);
                break;
            }
            lexeme += text[pos + lexeme.size()];
            bool accepted = FirstAccepting(rows, count, mode, lexeme, false) >= 0;
            if (!accepted && matched) {
                lexeme.pop_back();
                cutBy = FirstAccepting(rows, count, mode, lexeme, true);
                break;
            }
            matched = matched || accepted;
        }
        for (char c : lexeme) {
            if (c == '\r' || c == '\n') {
                ++row;
                column = 0;
            } else {
                ++column;
            }
        }
        pos += lexeme.size();
        Cut cut{};
        cut.row = row;
        cut.column = column;
        if (!matched) {
            cut.status = kBUXStatusFull;
        } else if (cutBy < 0) {
            cut.status = kBUXStatusFailure;
        } else {
            cut.status = kBUXStatusOK;
            cut.identifier = rows[cutBy].identifier;
            if (!rows[cutBy].literal) cut.text = lexeme.c_str();
            if (rows[cutBy].nextMode) mode = rows[cutBy].nextMode;
        }
        cuts.push_back(cut);
        if (cut.status != kBUXStatusOK) return cuts;
    }
}

}  // namespace model

bool QuotedBody(const char* lexeme, uint32_t last, const char*, uint32_t) {
    if (lexeme[last] != '"' || last == 0) return true;
    uint32_t backslashes = 0;
    while (backslashes < last && lexeme[last - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

bool UpToSemicolon(const char* lexeme, uint32_t last, const char*, uint32_t) { return lexeme[last] != ';'; }

TEST(TokenizerTest, AgreesWithAPlainModelOnRandomTexts) {
    const VAJTTokenRow quoted[] = {
        {nullptr, "^[ \t]+$", nullptr, 0, 1, 0, 1, 0},
        {nullptr, "^[\r\n]+$", nullptr, 0, 2, 0, 1, 0},
        {"\"\"", nullptr, nullptr, 0, 3, 0, 1, 0},
        {"\"", nullptr, nullptr, 0, 4, 0, 1, 2},
        {nullptr, nullptr, QuotedBody, 0, 5, 0, 2, 4},
        {"\"", nullptr, nullptr, 0, 6, 0, 4, 1},
        {nullptr, "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?$", nullptr, 0, 7, 0, 1, 0},
        {"{", nullptr, nullptr, 0, 8, 0, 1, 0},
        {",", nullptr, nullptr, 0, 9, 0, 1, 0},
        {"true", nullptr, nullptr, 0, 10, 0, 1, 0},
        {"tr", nullptr, nullptr, 0, 11, 0, 1, 0},
    };
    const VAJTTokenRow mixed[] = {
        {nullptr, "^[a-z]+$", nullptr, 0, 1, 0, 1, 0},
        {"if", nullptr, nullptr, 0, 2, 0, 1, 0},
        {"e1", nullptr, nullptr, 0, 3, 0, 1, 0},
        {nullptr, "^[0-9]+(e[0-9]+)?$", nullptr, 0, 4, 0, 1, 0},
        {nullptr, "1e|\\.", nullptr, 0, 5, 0, 1, 0},  // unanchored: once found, it stays found
        {"<", nullptr, nullptr, 0, 6, 0, 1, 0},
        {"<=", nullptr, nullptr, 0, 7, 0, 1, 0},
        {"#", nullptr, nullptr, 0, 8, 0, 1, 2},
        {nullptr, nullptr, UpToSemicolon, 0, 9, 0, 2, 1},
        {"ab", nullptr, nullptr, 0, 10, 0, 2, 0},
        {nullptr, "^[ \r\n]+$", nullptr, 0, 11, 0, 1 | 2, 0},
    };
    struct Table {
        const VAJTTokenRow* rows;
        uint32_t count;
        const char* alphabet;
        const char* opener;  // begins a function row's lexeme
        VAJTMatchFunction match;
        const char* stops;
    } tables[] = {
        {quoted, 11, "\"\\ab1.e-+ \t\n\r{},tru", "\"", nullptr, nullptr},
        {quoted, 11, "\"\\ab1.e-+ \t\n\r{},tru", "\"", QuotedBody, "\""},
        {mixed, 11, "aife19.<=#; \r\n", "#", nullptr, nullptr},
        {mixed, 11, "aife19.<=#; \r\n", "#", UpToSemicolon, ";"},
    };
    std::mt19937 rng(17);
    for (const Table& table : tables) {
        VAJCTokenizer* t = MakeTokenizer(table.rows, table.count);
        ASSERT_NE(t, nullptr);
        if (table.match) {
            ASSERT_TRUE(t->setStops_forMatch(table.stops, table.match));
        }
        std::string alphabet = std::string(table.alphabet) + '\0';
        for (int trial = 0; trial < 1500; ++trial) {
            // Some texts start with a long function row lexeme, so that they cross the tokenizer's
            // read-ahead block.
            std::string text = trial % 25 ? std::string() : table.opener + std::string(16384 - trial % 70, 'a');
            size_t length = rng() % 40;
            for (size_t i = 0; i < length; ++i) text += alphabet[rng() % (rng() % 8 ? alphabet.size() - 1 : alphabet.size())];
            std::vector<Cut> expected = model::Tokenize(table.rows, table.count, text, 1);
            std::vector<Cut> got = Tokenize(t, text);
            ASSERT_EQ(got.size(), expected.size()) << table.alphabet << " on \"" << text << "\"";
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].status, expected[i].status) << "cut " << i << " of \"" << text << "\"";
                EXPECT_EQ(got[i].identifier, expected[i].identifier) << "cut " << i << " of \"" << text << "\"";
                EXPECT_EQ(got[i].text, expected[i].text) << "cut " << i << " of \"" << text << "\"";
                EXPECT_EQ(got[i].row, expected[i].row) << "cut " << i << " of \"" << text << "\"";
                EXPECT_EQ(got[i].column, expected[i].column) << "cut " << i << " of \"" << text << "\"";
            }
        }
    }
}

TEST(TokenizerTest, LongBodiesAcrossReadAheadBlocks) {
    // A string body longer than the read-ahead block, with line ends and escaped quotes in it.
    const VAJTTokenRow rows[] = {
        {"\"", nullptr, nullptr, 0, 1, 0, 1, 2},
        {nullptr, nullptr, QuotedBody, 0, 2, 0, 2, 4},
        {"\"", nullptr, nullptr, 0, 3, 0, 4, 1},
        {nullptr, "^[0-9]+$", nullptr, 0, 4, 0, 1, 0},
    };
    std::string body;
    for (int i = 0; body.size() < 40000; ++i) body += i % 7 ? "word \\\" " : "line\r\n";
    std::string digits(20000, '7');
    std::string text = "\"" + body + "\"" + digits;
    for (const char* stops : {static_cast<const char*>(nullptr), "\""}) {
        VAJCTokenizer* t = MakeTokenizer(rows, 4);
        ASSERT_NE(t, nullptr);
        if (stops) {
            ASSERT_TRUE(t->setStops_forMatch(stops, QuotedBody));
        }
        std::vector<Cut> cuts = Tokenize(t, text);
        ASSERT_EQ(Identifiers(cuts), (std::vector<uint32_t>{1, 2, 3, 4, kEnd}));
        EXPECT_EQ(cuts[1].text, body);
        EXPECT_EQ(cuts[3].text, digits);
        // Every CR and LF starts a row.
        uint32_t rowsInBody = uint32_t(std::count(body.begin(), body.end(), '\r') + std::count(body.begin(), body.end(), '\n'));
        EXPECT_EQ(cuts[1].row, rowsInBody);
        EXPECT_EQ(cuts[1].column, body.size() - 1 - body.find_last_of("\r\n"));
        EXPECT_EQ(cuts[3].row, rowsInBody);
        EXPECT_EQ(cuts[3].column, cuts[1].column + 1 + digits.size());
    }
}
