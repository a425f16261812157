// The knowledge language as the lexing kit runs it: the token table the tokenizer cuts text with,
// the idiom table the rule processor parses tokens with, and the four callbacks that turn tokens
// and matched rows into terms, predicates, statements, prototypes and manifestos.
//
// Modes of the token table: 1 normal text, 2 inside a block comment, 4 inside a line comment,
// 8 inside a quoted string, 16 at a string's closing quote.
//
// The callbacks share one record, `DUVGrammar::State`, whose first member is the string cache
// that identifiers and quoted strings are interned in (locked around each store, so readers on
// several threads may share one cache).
#pragma once

#include <cstdint>

#include "bux/string_cache.h"
#include "lexing/processor.h"
#include "lexing/tokenizer.h"
#include "reasoning/terms/compounds.h"

class DUVCNumber;
class DUVCRange;
class DUVCSymbol;

namespace DUVGrammar {

// Token identifiers.
enum : uint32_t {
    kTokBlank = 1,
    kTokLineEnd = 2,
    kTokSemicolon = 3,
    kTokCommentBody = 4,
    kTokCommentOpen = 5,
    kTokCommentClose = 6,
    kTokIdentifier = 7,
    kTokColon = 8,
    kTokQuoteOpen = 9,
    kTokQuoteClose = 10,
    kTokStringBody = 11,
    kTokNumber = 12,
    kTokBracketOpen = 13,
    kTokBracketClose = 14,
    kTokBraceOpen = 15,
    kTokBraceClose = 16,
    kTokParenOpen = 17,
    kTokParenClose = 18,
    kTokComma = 19,
    kTokGreater = 20,
    kTokLess = 21,
    kTokAt = 22,
    kTokImplies = 23,  // ":-"
    kTokAssign = 24,   // ":="
    kTokUnderscore = 25,
    kTokBar = 26,
    kTokLineComment = 28,
    kTokGreaterEqual = 30,
    kTokLessEqual = 31,
    kTokBang = 32,
    kTokDifferent = 33,  // "<>"
    kTokEmptyString = 34,
    kTokHash = 35,
    kTokEqual = 36,
    kTokQuestion = 37,
    kTokAmpersand = 38,
    kTokDollar = 39,
    kTokQuote = 40,  // "'"
    kTokCaret = 42,
    kTokBackslash = 43,
    kTokPercent = 44,
    kTokDot = 45,
};

// Rule identifiers (123 and 132 are not used).
enum : uint32_t {
    kRuleSymbol = 101,
    kRuleString = 102,
    kRuleNumber = 103,
    kRuleVariable = 104,
    kRuleWildcard = 105,
    kRuleTerm = 106,
    kRuleTerms = 107,
    kRuleCommaTerm = 108,
    kRuleList = 109,
    kRuleArguments = 110,
    kRulePredicate = 111,
    kRulePredicates = 112,
    kRuleCommaPredicate = 113,
    kRulePrototype = 114,
    kRuleStatement = 115,
    kRuleClause = 116,
    kRuleManifesto = 117,
    kRuleLimit = 118,
    kRuleStatementCLI = 119,
    kRuleValue = 120,
    kRuleVarOrAny = 121,
    kRuleConstraint = 122,
    kRuleEmptyString = 124,
    kRuleFrame = 125,
    kRuleSlot = 126,
    kRuleSlots = 127,
    kRuleCommaSlot = 128,
    kRuleRange = 129,
    kRuleVarNum = 130,
    kRuleVolatile = 131,
    kRuleEscaper = 133,
    kRuleClauses = 134,
    kRuleConstant = 135,
};

enum : uint32_t { kTokenRowCount = 43, kIdiomRowCount = 50 };

extern const VAJTTokenRow kTokensArray[kTokenRowCount];
extern const VAJTIdiomRow kIdiomsArray[kIdiomRowCount];

// The limit of a predicate written without one: the range <0|1>.
extern const DUVTLimit kDefaultLimit;

// Rows of the rule processor that may nest inside one another: enough for a term nested as deep
// as terms may be (a frame costs five rows a level) under the deepest item that holds terms.
constexpr uint32_t kRowDepthLimit = 5 * (kDUVTermMaxDepth + 1) + 16;
// Rows one fetch may parse: the two list rules share "[" and the elements, so a nested list that
// fails inside would be parsed again by each at every level. Text that reads takes a few rows a
// token; the budget stops the doubling long before it costs anything.
constexpr uint32_t kRowBudgetBase = 4096;
constexpr uint32_t kRowBudgetPerToken = 64;

// Match functions of the three function rows.
bool matchQString(const char* lexeme, uint32_t lastIndex, const char* following, uint32_t followingLength);
bool matchCComment(const char* lexeme, uint32_t lastIndex, const char* following, uint32_t followingLength);
bool matchLComment(const char* lexeme, uint32_t lastIndex, const char* following, uint32_t followingLength);

// What the callbacks share while one source is read. `reset` prepares it for a new source.
struct State {
    BUXCStringCache* cache = nullptr;  // first member: the interning cache
    VAJCTokenizer* tokenizer = nullptr;
    DUVCRange* defaultLimit = nullptr;  // one shared <0|1> for every predicate without a limit
    // The first failure of the token value callback in this source. The tokenizer drops such a
    // token and goes on, so a read that meets one must fail even if the rules still match.
    uint32_t tokenStatus = 0;
    // Where the last token the filter saw ended; bytes consumed after it without a token are
    // text that no row accepts.
    uint32_t lastRow = 0;
    uint32_t lastColumn = 0;
    bool blockCommentOpen = false;  // a "/*" was cut and its "*/" not yet
    uint32_t commentRow = 0;        // where that "/*" ended
    uint32_t commentColumn = 0;
    // Scratch room for the atoms of one row.
    VAJBAtom** atoms = nullptr;
    uint32_t atomCapacity = 0;
    DUVCNumber* one = nullptr;  // the real 1.0 of facts written without a value
    // Asked as the read goes (before each fact, each token) whether to end it early; the
    // reader's setting, kept by reset.
    bool (*stopCheck)(void* context) = nullptr;
    void* stopContext = nullptr;
    // A large block is read in parts side by side, each at least this long (tests set less, so
    // that small texts are read in parts too); kept by reset.
    uint64_t partBytesMin = uint64_t(1) << 16;

    bool stopRequested() const { return stopCheck && stopCheck(stopContext); }

    // The symbol term of a name interned in `cache`, or of a text (interned on the way): one term
    // per name, kept by the cache in the name's place and shared by every source read with it
    // (terms are immutable). Nothing when memory runs out.
    DUVCSymbol* symbolFor(BUXCString* name);
    DUVCSymbol* symbolForText(const char* text);
    // The symbol terms of several names (each as symbolForText gives it, a DUVCSymbol) into
    // `symbols`, the cache locked once and its slots fetched ahead; `coming` as
    // BUXCStringCache::storeHolders takes it. False when memory runs out; `*added`: how many
    // names were new to the cache.
    bool symbolsForTexts(const BUXCStringCache::Text* texts, uint32_t count, BUXBObject** symbols, uint64_t coming,
                         uint32_t* added);
    void reset();
    void free();
};

// A number token's value, as the token rows cut it ("12", "-1.5e-3", "3u", "2f"): 0 with the
// value, else a syntax failure for text that does not convert or a value that does not fit its
// kind. The text (NUL-terminated) loses its suffix on the way.
struct Numeral {
    enum Kind : uint8_t { kSint, kUint, kReal } kind = kSint;
    int64_t sint = 0;
    uint64_t uint = 0;
    double real = 0.0;
};
uint32_t ParseNumeral(char* text, Numeral* numeral);

// A string body's escapes replaced in place, scanning from the start; a backslash before any
// other character stays, and so does a backslash that ends the text.
void Unescape(char* text);

// The cached string of a text (the cache locked around the store); nothing when memory runs out.
BUXCString* Intern(BUXCStringCache* cache, const char* text);

uint32_t tokenValue(uint32_t identifier, char* text, void* context, BUXBObject** value);
bool tokenFilter(VAJCToken* token, void* context);
bool atomFilter(VAJBAtom* atom, void* context);
uint32_t idiomValue(uint32_t identifier, uint32_t tag, BUXCObjectList* atoms, void* context, BUXBObject** value);

}  // namespace DUVGrammar
