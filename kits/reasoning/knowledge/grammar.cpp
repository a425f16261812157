/*
 * Turns the text of knowledge sources into terms, statements and clauses. Two tables drive the
 * reader: the token rows cut the text, switching modes for strings and comments, and the idiom
 * rows describe the grammar over those tokens. `tokenValue` gives a token its string or number and
 * `tokenFilter` drops blanks and comments. `idiomValue` then gets the atoms of a matched row and
 * hands them to a Make function, whose result becomes one atom of the enclosing row, so values
 * grow from the inside out. One `State` travels as the context and keeps the first token failure,
 * which stops all further building until `reset`.
 */
#include "reasoning/knowledge/grammar.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bux/console.h"
#include "bux/data.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/list.h"
#include "bux/log.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "bux/status.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"

namespace DUVGrammar {

// ---------------------------------------------------------------------------------------------
// Match functions

// A string body runs up to the first double quote that is not escaped: a quote preceded by an odd
// run of backslashes belongs to the body, so a body may end in an escaped backslash.
bool matchQString(const char* lexeme, uint32_t lastIndex, const char*, uint32_t) {
    // A quote in first place counts as body, since two quotes in a row have a token row of their
    // own and the empty string does not come through here.
    if (lexeme[lastIndex] != '"' || lastIndex == 0) return true;
    // For the body a\" the quote is at index 2 with one backslash before it: odd, so it belongs to
    // the body. For a\\" it is at index 3 with two: even, so the body ends before it.
    uint32_t backslashes = 0;
    while (backslashes < lastIndex && lexeme[lastIndex - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

// A block comment body runs up to the first "*/". An empty body ("/**/") is no body at all: its
// "*/" is cut by the closing row, which takes part inside comments too. At the end of the input
// an unclosed body runs to the end (the reader reports the comment as unclosed).
bool matchCComment(const char* lexeme, uint32_t lastIndex, const char* following, uint32_t followingLength) {
    // Refuses a lexeme of any length that starts with the closing mark, so that a longer candidate
    // cannot run over a mark that the next test refuses at length one.
    if (lastIndex >= 1 && lexeme[0] == '*' && lexeme[1] == '/') return false;
    if (lexeme[lastIndex] == '*' && followingLength > 0 && following[0] == '/') return false;
    return true;
}

namespace {

// The same three characters as the pattern of the line-end token row. They must stay in step: a
// line comment body stops at these, and the line-end row has to be able to cut what comes next.
bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// A line comment body runs up to the first line end. A line end right after "//" is no body: it
// is cut by the line-end row, which takes part inside line comments too.
bool matchLComment(const char* lexeme, uint32_t lastIndex, const char*, uint32_t) {
    // Testing the first character as well as the last refuses every length of a lexeme that begins
    // with a line end, not just length one.
    return !IsLineEnd(lexeme[lastIndex]) && !IsLineEnd(lexeme[0]);
}

// ---------------------------------------------------------------------------------------------
// Tables

constexpr uint32_t kModeNormal = 1;
// The modes are single bits, so that a token row can take part in several of them by or-ing: the
// closing comment mark is listed for normal text and for block comments.
constexpr uint32_t kModeBlockComment = 2;
constexpr uint32_t kModeLineComment = 4;
constexpr uint32_t kModeString = 8;
// A mode apart from `kModeString` because the same quote character means two things: in normal
// text it opens a string, here it closes one. The body row leads into this mode, and the closing
// quote leads back to normal.
constexpr uint32_t kModeStringEnd = 16;

// The last two columns are the modes a row takes part in and the mode that follows it. For "ab" in
// quotes the opening quote leads to `kModeString`, the body to `kModeStringEnd` and the closing
// quote to `kModeNormal`. The column after the identifier is the genre: only @, # and & carry 4,
// which is what the predicate row asks for. Keep `kTokenRowCount` in step with the rows: too many
// do not compile, but too few leave zeroed rows at the end without a word.
const VAJTTokenRow kTokensArray[kTokenRowCount] = {
    {nullptr, "^[ \t]+$", nullptr, 0, kTokBlank, 1, kModeNormal, 0},
    // Line ends also close a line comment whose "//" they follow at once.
    {nullptr, "^[\r\n\f]+$", nullptr, 0, kTokLineEnd, 1, kModeNormal | kModeLineComment, kModeNormal},
    {"\"\"", nullptr, nullptr, 0, kTokEmptyString, 0, kModeNormal, 0},
    {"/*", nullptr, nullptr, 0, kTokCommentOpen, 0, kModeNormal, kModeBlockComment},
    {nullptr, nullptr, matchCComment, 2, kTokCommentBody, 0, kModeBlockComment, kModeNormal},
    // Also cut inside a block comment, which is how an empty comment closes.
    {"*/", nullptr, nullptr, 0, kTokCommentClose, 0, kModeNormal | kModeBlockComment, kModeNormal},
    {"//", nullptr, nullptr, 0, kTokLineComment, 0, kModeNormal, kModeLineComment},
    {nullptr, nullptr, matchLComment, 1, kTokCommentBody, 0, kModeLineComment, kModeNormal},
    {nullptr, "^[[:alpha:]]([[:alnum:]]|[-_.+*])*$", nullptr, 0, kTokIdentifier, 0, kModeNormal, 0},
    {":-", nullptr, nullptr, 0, kTokImplies, 2, kModeNormal, 0},
    {":=", nullptr, nullptr, 0, kTokAssign, 2, kModeNormal, 0},
    {":", nullptr, nullptr, 0, kTokColon, 0, kModeNormal, 0},
    {"$", nullptr, nullptr, 0, kTokDollar, 0, kModeNormal, 0},
    {"%", nullptr, nullptr, 0, kTokPercent, 0, kModeNormal, 0},
    {";", nullptr, nullptr, 0, kTokSemicolon, 0, kModeNormal, 0},
    {".", nullptr, nullptr, 0, kTokDot, 0, kModeNormal, 0},
    {"@", nullptr, nullptr, 0, kTokAt, 4, kModeNormal, 0},
    {"#", nullptr, nullptr, 0, kTokHash, 4, kModeNormal, 0},
    {"&", nullptr, nullptr, 0, kTokAmpersand, 4, kModeNormal, 0},
    {"^", nullptr, nullptr, 0, kTokCaret, 0, kModeNormal, 0},
    {"\"", nullptr, nullptr, 0, kTokQuoteOpen, 0, kModeNormal, kModeString},
    {nullptr, nullptr, matchQString, 0, kTokStringBody, 0, kModeString, kModeStringEnd},
    {"\"", nullptr, nullptr, 0, kTokQuoteClose, 0, kModeStringEnd, kModeNormal},
    {"'", nullptr, nullptr, 0, kTokQuote, 0, kModeNormal, 0},
    {nullptr, "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?([uf])?$", nullptr, 0, kTokNumber, 0, kModeNormal, 0},
    {"[", nullptr, nullptr, 0, kTokBracketOpen, 0, kModeNormal, 0},
    {"]", nullptr, nullptr, 0, kTokBracketClose, 0, kModeNormal, 0},
    {"(", nullptr, nullptr, 0, kTokParenOpen, 0, kModeNormal, 0},
    {")", nullptr, nullptr, 0, kTokParenClose, 0, kModeNormal, 0},
    {"{", nullptr, nullptr, 0, kTokBraceOpen, 0, kModeNormal, 0},
    {"}", nullptr, nullptr, 0, kTokBraceClose, 0, kModeNormal, 0},
    {",", nullptr, nullptr, 0, kTokComma, 0, kModeNormal, 0},
    {">", nullptr, nullptr, 0, kTokGreater, 3, kModeNormal, 0},
    {"<", nullptr, nullptr, 0, kTokLess, 3, kModeNormal, 0},
    {"_", nullptr, nullptr, 0, kTokUnderscore, 0, kModeNormal, 0},
    {"|", nullptr, nullptr, 0, kTokBar, 0, kModeNormal, 0},
    {"?", nullptr, nullptr, 0, kTokQuestion, 3, kModeNormal, 0},
    {">=", nullptr, nullptr, 0, kTokGreaterEqual, 3, kModeNormal, 0},
    {"<=", nullptr, nullptr, 0, kTokLessEqual, 3, kModeNormal, 0},
    {"!", nullptr, nullptr, 0, kTokBang, 3, kModeNormal, 0},
    {"<>", nullptr, nullptr, 0, kTokDifferent, 3, kModeNormal, 0},
    {"=", nullptr, nullptr, 0, kTokEqual, 0, kModeNormal, 0},
    {"\\", nullptr, nullptr, 0, kTokBackslash, 0, kModeNormal, 0},
};

namespace {

// No flag set: the element must occur exactly once.
constexpr uint32_t kOnce = 0;
constexpr uint32_t kOptional = kVAJElementOptional;
// Both flags together; an element that may be missing and may also repeat, as the comma parts of a
// series do.
constexpr uint32_t kZeroOrMore = kVAJElementOptional | kVAJElementRepeat;

constexpr VAJTIdiomElement Tok(uint32_t identifier, uint32_t flags = kOnce) {
    return {kVAJElementToken, identifier, flags};
}
constexpr VAJTIdiomElement Rule(uint32_t identifier, uint32_t flags = kOnce) {
    return {kVAJElementIdiom, identifier, flags};
}
// Matches a token by the genre column of its row instead of by its identifier, so one element
// stands for several tokens.
constexpr VAJTIdiomElement Genre(uint32_t mask, uint32_t flags = kOnce) { return {kVAJElementGenre, mask, flags}; }

// The order of elements in these rows is a contract with the Make functions, which mostly read
// atoms by position: `MakeRange`, for one, takes atoms 1 and 3. An optional element that does not
// occur leaves no atom, so the ones after it move down. Rows with several optional parts are
// therefore read by the kind of each atom.
const VAJTIdiomElement kIdiomSymbol[] = {Tok(kTokIdentifier)};
const VAJTIdiomElement kIdiomString[] = {Tok(kTokQuoteOpen), Tok(kTokStringBody), Tok(kTokQuoteClose)};
const VAJTIdiomElement kIdiomEmptyString[] = {Tok(kTokEmptyString)};
const VAJTIdiomElement kIdiomVolatile[] = {Tok(kTokPercent), Tok(kTokIdentifier)};
const VAJTIdiomElement kIdiomConstant[] = {Tok(kTokDollar), Tok(kTokIdentifier)};
const VAJTIdiomElement kIdiomEscaper[] = {Tok(kTokBackslash), Rule(kRuleTerm)};
const VAJTIdiomElement kIdiomNumber[] = {Tok(kTokNumber)};
const VAJTIdiomElement kIdiomVariable[] = {Tok(kTokColon), Tok(kTokIdentifier), Rule(kRuleConstraint, kOptional)};
const VAJTIdiomElement kIdiomWildcard[] = {Tok(kTokUnderscore), Rule(kRuleConstraint, kOptional)};
const VAJTIdiomElement kIdiomVarOrAny_1[] = {Rule(kRuleVariable)};
const VAJTIdiomElement kIdiomVarOrAny_2[] = {Rule(kRuleWildcard)};
// `MakeTerm` tells the forms apart by the number of atoms: a bare symbol gives one, a symbol with
// arguments two, and a quote, symbol and arguments three, which is a directive.
const VAJTIdiomElement kIdiomTerm_1[] = {Tok(kTokQuote, kOptional), Rule(kRuleSymbol), Rule(kRuleArguments, kOptional)};
const VAJTIdiomElement kIdiomTerm_2[] = {Rule(kRuleString)};
const VAJTIdiomElement kIdiomTerm_3[] = {Rule(kRuleNumber)};
const VAJTIdiomElement kIdiomTerm_4[] = {Rule(kRuleVarOrAny)};
const VAJTIdiomElement kIdiomTerm_5[] = {Rule(kRuleList)};
const VAJTIdiomElement kIdiomTerm_6[] = {Rule(kRuleEmptyString)};
const VAJTIdiomElement kIdiomTerm_7[] = {Rule(kRuleFrame)};
const VAJTIdiomElement kIdiomTerm_8[] = {Rule(kRuleRange)};
const VAJTIdiomElement kIdiomTerm_10[] = {Rule(kRuleVolatile)};
const VAJTIdiomElement kIdiomTerm_11[] = {Rule(kRuleEscaper)};
const VAJTIdiomElement kIdiomTerm_12[] = {Rule(kRuleConstant)};
// The value of this rule is the term without its comma, so the atoms of `kIdiomTerms` are all
// terms and can be copied straight into a list.
const VAJTIdiomElement kIdiomCTerms[] = {Tok(kTokComma), Rule(kRuleTerm)};
const VAJTIdiomElement kIdiomTerms[] = {Rule(kRuleTerm), Rule(kRuleCommaTerm, kZeroOrMore)};
// The part before the bar is not optional, so a split list has at least one head term. It gives
// five atoms, with the head list at 1 and the tail at 3.
const VAJTIdiomElement kIdiomList_1[] = {Tok(kTokBracketOpen), Rule(kRuleTerms), Tok(kTokBar), Rule(kRuleTerm),
                                         Tok(kTokBracketClose)};
// Two atoms when empty and three otherwise, which is how `MakeList` tells the cases apart.
const VAJTIdiomElement kIdiomList_2[] = {Tok(kTokBracketOpen), Rule(kRuleTerms, kOptional), Tok(kTokBracketClose)};
const VAJTIdiomElement kIdiomVarNum_1[] = {Rule(kRuleNumber)};
const VAJTIdiomElement kIdiomVarNum_2[] = {Rule(kRuleVariable)};
const VAJTIdiomElement kIdiomFrame[] = {Tok(kTokBraceOpen), Rule(kRuleSlots, kOptional), Tok(kTokBraceClose)};
const VAJTIdiomElement kIdiomRange[] = {Tok(kTokLess), Rule(kRuleVarNum), Tok(kTokBar), Rule(kRuleVarNum),
                                        Tok(kTokGreater)};
const VAJTIdiomElement kIdiomSlot[] = {Rule(kRuleSymbol), Tok(kTokEqual), Rule(kRuleTerm)};
const VAJTIdiomElement kIdiomCSlots[] = {Tok(kTokComma), Rule(kRuleSlot)};
const VAJTIdiomElement kIdiomSlots[] = {Rule(kRuleSlot), Rule(kRuleCommaSlot, kZeroOrMore)};
const VAJTIdiomElement kIdiomLimit_1[] = {Rule(kRuleRange)};
const VAJTIdiomElement kIdiomLimit_2[] = {Rule(kRuleNumber)};
const VAJTIdiomElement kIdiomLimit_3[] = {Rule(kRuleVariable)};
const VAJTIdiomElement kIdiomLimit_4[] = {Rule(kRuleWildcard)};
const VAJTIdiomElement kIdiomConstraint[] = {Tok(kTokQuestion), Rule(kRuleTerm)};
const VAJTIdiomElement kIdiomPValue[] = {Tok(kTokAssign), Rule(kRuleNumber)};
const VAJTIdiomElement kIdiomArguments[] = {Tok(kTokParenOpen), Rule(kRuleTerms, kOptional), Tok(kTokParenClose)};
// A statement inside a block has no label of its own; `MakeManifesto` supplies that of the
// manifesto around it.
const VAJTIdiomElement kIdiomStatement[] = {Rule(kRuleArguments), Rule(kRuleFrame, kOptional),
                                            Rule(kRuleValue, kOptional), Tok(kTokSemicolon)};
// Five of the seven elements beside the symbol may be missing in any mixture, and the sixth is the
// argument list, also optional, so positions mean nothing here and `MakePredicate` goes by
// identifiers.
const VAJTIdiomElement kIdiomPredicate[] = {Tok(kTokBang, kOptional),         Genre(4, kOptional),
                                            Rule(kRuleSymbol),                Rule(kRuleArguments, kOptional),
                                            Tok(kTokCaret, kOptional),        Rule(kRuleFrame, kOptional),
                                            Rule(kRuleLimit, kOptional)};
const VAJTIdiomElement kIdiomPredicates[] = {Rule(kRulePredicate), Rule(kRuleCommaPredicate, kZeroOrMore)};
const VAJTIdiomElement kIdiomCPredicates[] = {Tok(kTokComma), Rule(kRulePredicate)};
// The optional list after the body is matched here so that `MakePrototype` can refuse it as
// malformed.
const VAJTIdiomElement kIdiomPrototype[] = {Rule(kRuleArguments),  Tok(kTokCaret, kOptional),
                                            Tok(kTokImplies),      Rule(kRulePredicates),
                                            Rule(kRuleList, kOptional), Tok(kTokSemicolon)};
const VAJTIdiomElement kIdiomClause_1[] = {Rule(kRulePrototype)};
const VAJTIdiomElement kIdiomClause_2[] = {Rule(kRuleStatement)};
const VAJTIdiomElement kIdiomClauses[] = {Tok(kTokBraceOpen), Rule(kRuleClause, kZeroOrMore), Tok(kTokBraceClose)};
const VAJTIdiomElement kIdiomManifesto[] = {Rule(kRuleSymbol), Rule(kRuleFrame, kOptional),
                                            Rule(kRuleClauses, kOptional)};
// A single statement standing alone: unlike `kIdiomStatement` it names its label and takes no
// semicolon.
const VAJTIdiomElement kIdiomStatementCLI[] = {Rule(kRuleSymbol), Rule(kRuleArguments), Rule(kRuleFrame, kOptional),
                                               Rule(kRuleValue, kOptional)};

// The length is deduced from the array itself, so the element count of a row cannot disagree with
// its elements.
template <size_t N>
constexpr VAJTIdiomRow Row(uint32_t identifier, uint32_t tag, const VAJTIdiomElement (&elements)[N]) {
    return {identifier, tag, elements, uint32_t(N)};
}

}  // namespace

// A rule with several alternatives has one row for each, and the tag says which of them matched.
// `MakeTerm` and `MakeList` depend on it: `kTokBar` marks the split list and `kTokComma` the plain
// one. A new rule needs a case in `idiomValue` too, or its rows are refused as malformed.
const VAJTIdiomRow kIdiomsArray[kIdiomRowCount] = {
    Row(kRuleSymbol, 7, kIdiomSymbol),
    Row(kRuleString, 0, kIdiomString),
    Row(kRuleEmptyString, 0, kIdiomEmptyString),
    Row(kRuleVolatile, 0, kIdiomVolatile),
    Row(kRuleConstant, 0, kIdiomConstant),
    Row(kRuleEscaper, 0, kIdiomEscaper),
    Row(kRuleNumber, 0, kIdiomNumber),
    Row(kRuleVariable, 0, kIdiomVariable),
    Row(kRuleWildcard, 0, kIdiomWildcard),
    Row(kRuleVarOrAny, kRuleVariable, kIdiomVarOrAny_1),
    Row(kRuleVarOrAny, kRuleWildcard, kIdiomVarOrAny_2),
    Row(kRuleTerm, kRuleSymbol, kIdiomTerm_1),
    Row(kRuleTerm, kRuleString, kIdiomTerm_2),
    Row(kRuleTerm, kRuleNumber, kIdiomTerm_3),
    Row(kRuleTerm, kRuleVarOrAny, kIdiomTerm_4),
    Row(kRuleTerm, kRuleList, kIdiomTerm_5),
    Row(kRuleTerm, kRuleEmptyString, kIdiomTerm_6),
    Row(kRuleTerm, kRuleFrame, kIdiomTerm_7),
    Row(kRuleTerm, kRuleRange, kIdiomTerm_8),
    Row(kRuleTerm, kRuleVolatile, kIdiomTerm_10),
    Row(kRuleTerm, kRuleEscaper, kIdiomTerm_11),
    Row(kRuleTerm, kRuleConstant, kIdiomTerm_12),
    Row(kRuleCommaTerm, 0, kIdiomCTerms),
    Row(kRuleTerms, 0, kIdiomTerms),
    Row(kRuleList, kTokBar, kIdiomList_1),
    Row(kRuleList, kTokComma, kIdiomList_2),
    Row(kRuleVarNum, kRuleNumber, kIdiomVarNum_1),
    Row(kRuleVarNum, kRuleVariable, kIdiomVarNum_2),
    Row(kRuleFrame, 0, kIdiomFrame),
    Row(kRuleRange, 0, kIdiomRange),
    Row(kRuleSlot, 0, kIdiomSlot),
    Row(kRuleCommaSlot, 0, kIdiomCSlots),
    Row(kRuleSlots, 0, kIdiomSlots),
    Row(kRuleLimit, kRuleRange, kIdiomLimit_1),
    Row(kRuleLimit, kRuleNumber, kIdiomLimit_2),
    Row(kRuleLimit, kRuleVariable, kIdiomLimit_3),
    Row(kRuleLimit, kRuleWildcard, kIdiomLimit_4),
    Row(kRuleConstraint, 0, kIdiomConstraint),
    Row(kRuleValue, 0, kIdiomPValue),
    Row(kRuleArguments, 0, kIdiomArguments),
    Row(kRuleStatement, 0, kIdiomStatement),
    Row(kRulePredicate, 0, kIdiomPredicate),
    Row(kRulePredicates, 0, kIdiomPredicates),
    Row(kRuleCommaPredicate, 0, kIdiomCPredicates),
    Row(kRulePrototype, 0, kIdiomPrototype),
    Row(kRuleClause, kRulePrototype, kIdiomClause_1),
    Row(kRuleClause, kRuleStatement, kIdiomClause_2),
    Row(kRuleClauses, 0, kIdiomClauses),
    Row(kRuleManifesto, 0, kIdiomManifesto),
    Row(kRuleStatementCLI, 0, kIdiomStatementCLI),
};

// The full span of truth values, the same interval that `kRuleValue` accepts.
const DUVTLimit kDefaultLimit = {0.0f, 1.0f};

// ---------------------------------------------------------------------------------------------
// State

void State::reset() {
    // Must run between reads that share a state: a failure left here would make `idiomValue`
    // answer it for every row of the next read. The scratch array is kept on purpose, so later
    // reads reuse its room.
    tokenStatus = kBUXStatusOK;
    lastRow = lastColumn = 0;
    blockCommentOpen = false;
}

// Pointer and capacity are cleared together, so that `GatherAtom` can start again from nothing
// after this and a second call does no harm. The global `free` has to be named in full because
// this method hides it.
void State::free() {
    ::free(atoms);
    atoms = nullptr;
    atomCapacity = 0;
}

namespace {

// Lets the cache read the name back from a holder. The cast holds because the holders are made by
// `MakeSymbol`.
BUXCString* SymbolName(BUXBObject* holder) { return static_cast<DUVCSymbol*>(holder)->value(); }

// Called through the cache's holder functions, which the `State` methods below run under the
// cache's lock, so it should stay short. Answers nothing when the symbol could not be made.
BUXBObject* MakeSymbol(BUXCString* name) {
    DUVCSymbol* symbol = DUVCSymbol::alloc();
    symbol = symbol ? symbol->initWithValue(name) : nullptr;
    // The name's hash is at hand now: kept in the symbol, so that filing its facts in an index
    // does not fetch the name again.
    if (symbol) symbol->hashCode();
    return symbol;
}

}  // namespace

// Two places that ask for one name get one shared symbol as long as the cache can hold it. The
// inner block ends the lock before the fallback makes a symbol of its own.
DUVCSymbol* State::symbolFor(BUXCString* name) {
    BUXBObject* held;
    {
        BUXTObjectLockGuard guard(cache);
        held = cache->holderOf(name, SymbolName, MakeSymbol);
    }
    // A name the cache cannot hold a symbol for still gets one, only not shared.
    return held ? static_cast<DUVCSymbol*>(held) : DUVCSymbol::symbolWithValue(name);
}

// Goes from the characters to the symbol in one cache call, with no separate interning step first.
DUVCSymbol* State::symbolForText(const char* text) {
    BUXBObject* held;
    {
        BUXTObjectLockGuard guard(cache);
        held = cache->storeHolder(text, SymbolName, MakeSymbol);
    }
    if (held) return static_cast<DUVCSymbol*>(held);
    // `Intern` locks the cache itself, which is why this comes after the guarded block has ended.
    BUXCString* name = Intern(cache, text);
    return name ? DUVCSymbol::symbolWithValue(name) : nullptr;
}

// Fills a whole batch under one lock instead of locking for each name. On false the array may be
// partly filled, so the caller must not take a missing symbol for the first failure and the rest
// for absent.
bool State::symbolsForTexts(const BUXCStringCache::Text* texts, uint32_t count, BUXBObject** symbols,
                            uint64_t coming, uint32_t* added) {
    {
        BUXTObjectLockGuard guard(cache);
        *added = cache->storeHolders(texts, count, SymbolName, MakeSymbol, symbols, coming);
    }
    // A slot still null after the batch is a name the cache gave no holder for; these are fetched
    // one at a time, outside the lock taken above.
    for (uint32_t k = 0; k < count; ++k) {
        if (symbols[k]) continue;
        // A name the cache holds no symbol for: asked alone, as the rules ask it.
        char name[512];
        // The texts come with a length and `symbolForText` wants a terminator, hence the copy. One
        // byte goes to that terminator, so 511 bytes is the longest name that gets through and 512
        // gives up the batch.
        if (texts[k].length >= sizeof(name)) return false;
        std::memcpy(name, texts[k].chars, texts[k].length);
        name[texts[k].length] = 0;
        symbols[k] = symbolForText(name);
        if (!symbols[k]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Token values

// A numeral with a fraction, an exponent or the suffix "f" is a real; one with the suffix "u" an
// unsigned integer; any other a signed integer. The whole text must convert, and a value that
// does not fit its kind is refused rather than wrapped or made infinite.
uint32_t ParseNumeral(char* text, Numeral* numeral) {
    // Works in the caller's buffer: a suffix is cut off in place, so the text is changed even when
    // the numeral is then refused.
    size_t length = strlen(text);
    char suffix = length ? text[length - 1] : 0;
    // For "12u" the length drops from 3 to 2, the text becomes "12" and the suffix is kept aside.
    // Without this the conversions below would stop at the letter and the whole-text test would
    // refuse it.
    if (suffix == 'u' || suffix == 'f') text[--length] = 0;
    else suffix = 0;
    if (length == 0) return kBUXStatusMalformed;
    char* end = nullptr;
    // The conversions set `errno` on failure but do not clear it on success, so an old ERANGE
    // would otherwise refuse a good numeral.
    errno = 0;
    // So "5f", "5." and "1e3" are all reals, even though their values are whole.
    if (suffix == 'f' || strpbrk(text, ".eE")) {
        // An unsigned integer cannot have a fraction or an exponent: "1.5u" is refused, not
        // rounded.
        if (suffix == 'u') return kBUXStatusMalformed;
        double d = strtod(text, &end);
        // The token pattern lets an exponent without digits through. For "1e" the conversion stops
        // before the letter, `*end` is not the terminator and the numeral is refused here. "1e999"
        // is refused as infinite, while a value too small for a double is not an error, since
        // `errno` is not looked at for reals.
        if (end == text || *end || std::isinf(d)) return kBUXStatusMalformed;
        numeral->kind = Numeral::kReal;
        numeral->real = d;
    } else if (suffix == 'u') {
        // `strtoull` accepts a minus sign and wraps the value, so "-1" would come out as
        // 18446744073709551615 without an error.
        if (strchr(text, '-')) return kBUXStatusMalformed;
        unsigned long long u = strtoull(text, &end, 10);
        if (end == text || *end || errno == ERANGE) return kBUXStatusMalformed;
        numeral->kind = Numeral::kUint;
        numeral->uint = uint64_t(u);
    } else {
        long long v = strtoll(text, &end, 10);
        // 9223372036854775807 is the largest that reads here; one more sets ERANGE and is refused,
        // although with the suffix "u" it would fit.
        if (end == text || *end || errno == ERANGE) return kBUXStatusMalformed;
        numeral->kind = Numeral::kSint;
        numeral->sint = int64_t(v);
    }
    return kBUXStatusOK;
}

// Holds the lock for the store alone. Callers treat a null answer as out of memory.
BUXCString* Intern(BUXCStringCache* cache, const char* text) {
    BUXTObjectLockGuard guard(cache);
    return cache->store(text);
}

namespace {

// Zero means that the letter is no known escape, so an escape for the zero character cannot be
// added to this table without another way to say so.
char Unescaped(char c) {
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
    }
}

}  // namespace

// Rewrites the text in place. An escape shrinks from two characters to one, so the write position
// never passes the read position and unread text is not overwritten. Text before the first
// backslash is not touched, and text without one is left at once.
void Unescape(char* text) {
    char* w = strchr(text, '\\');
    if (!w) return;
    const char* r = w;
    while (*r) {
        // A lone backslash at the very end has no partner and is copied as it stands, which also
        // keeps the read position from stepping over the terminator.
        if (*r == '\\' && r[1]) {
            // An unknown escape falls through to the plain copy and keeps its backslash: \q stays
            // two characters, while \n becomes one.
            if (char c = Unescaped(r[1])) {
                *w++ = c;
                r += 2;
                continue;
            }
        }
        *w++ = *r++;
    }
    *w = 0;
}

namespace {

BUXCNumber* MakeNumber(const Numeral& numeral) {
    switch (numeral.kind) {
    case Numeral::kReal: return BUXCNumber::numberWithReal(numeral.real);
    case Numeral::kUint: return BUXCNumber::numberWithUint(numeral.uint);
    default: return BUXCNumber::numberWithSint(numeral.sint);
    }
}

// Keeps the two kinds of failure apart: the parse status when the numeral is bad, out of memory
// when the number object could not be made. The value is written on success only.
uint32_t ConvertNumber(char* text, BUXBObject** value) {
    Numeral numeral;
    uint32_t status = ParseNumeral(text, &numeral);
    if (status != kBUXStatusOK) return status;
    BUXCNumber* number = MakeNumber(numeral);
    if (!number) return kBUXStatusNoMemory;
    *value = number;
    return kBUXStatusOK;
}

}  // namespace

// May change `text` in place, through `Unescape` or `ParseNumeral`, so the caller's buffer must be
// writable and does not hold the source spelling afterwards.
uint32_t tokenValue(uint32_t identifier, char* text, void* context, BUXBObject** value) {
    State* state = static_cast<State*>(context);
    uint32_t status = kBUXStatusOK;
    switch (identifier) {
    case kTokIdentifier:
    case kTokStringBody: {
        // Escapes are undone before interning, so two spellings of one string end up as the same
        // cached text. Identifiers skip this, since their pattern admits no backslash.
        if (identifier == kTokStringBody) Unescape(text);
        BUXCString* string = Intern(state->cache, text);
        if (string) *value = string;
        else status = kBUXStatusNoMemory;
        break;
    }
    case kTokNumber:
        status = ConvertNumber(text, value);
        break;
    default:
        break;  // white space, line ends and comment bodies carry no value
    }
    // The first failure stays: later ones are often its consequences, and the status seen by
    // `idiomValue` should name the cause.
    if (status != kBUXStatusOK && state->tokenStatus == kBUXStatusOK) state->tokenStatus = status;
    return status;
}

// Answers whether the grammar gets to see the token. Dropping blanks and comments here is what
// lets the idiom rows leave them out.
bool tokenFilter(VAJCToken* token, void* context) {
    State* state = static_cast<State*>(context);
    // A read asked to stop fails at its next row, as after a refused token.
    if (state->stopRequested() && state->tokenStatus == kBUXStatusOK) state->tokenStatus = kBUXStatusRefused;
    // Done ahead of the switch so that dropped tokens move the recorded position too; the opening
    // of a comment below relies on it.
    if (state->tokenizer) state->tokenizer->getOffsetInSourceAsRow_andColumn(&state->lastRow, &state->lastColumn);
    switch (token->identifier()) {
    case kTokCommentOpen:
        // Stays set when the input ends before a closing mark is cut, and the saved row and column
        // then tell where the unclosed comment began. Line comments do not set it, as they may end
        // with the input.
        state->blockCommentOpen = true;
        state->commentRow = state->lastRow;
        state->commentColumn = state->lastColumn;
        return false;
    case kTokCommentClose:
        state->blockCommentOpen = false;
        return false;
    case kTokBlank:
    case kTokLineEnd:
    case kTokCommentBody:
    case kTokLineComment:
        return false;
    default:
        return true;
    }
}

// All atoms pass; the unwanted tokens are already gone after `tokenFilter`.
bool atomFilter(VAJBAtom*, void*) { return true; }

// ---------------------------------------------------------------------------------------------
// Idiom values

namespace {

// The row's atoms, copied into the state's scratch room so that they can be indexed.
struct Atoms {
    // Borrowed from `State::atoms`: valid for the handling of one row, as the next row overwrites
    // the array and may move it.
    VAJBAtom** items;
    uint32_t count;

    // Past the end gives null rather than a stray read, so the Make functions can ask for an
    // optional atom without testing the count first.
    VAJBAtom* at(uint32_t k) const { return k < count ? items[k] : nullptr; }
    BUXBObject* value(uint32_t k) const {
        VAJBAtom* atom = at(k);
        return atom ? atom->value() : nullptr;
    }
    // Null stands for three cases alike: no such atom, an atom without a value, and a value that
    // is not a term, such as a deque of clauses. The Make functions answer malformed for a
    // required part in all three.
    DUVBTerm* term(uint32_t k) const {
        BUXBObject* v = value(k);
        return v && DUVFIsTerm(v) ? static_cast<DUVBTerm*>(v) : nullptr;
    }
    BUXCString* string(uint32_t k) const {
        BUXBObject* v = value(k);
        return v && v->isSubclassOfClass(BUXCString::staticClass()) ? static_cast<BUXCString*>(v) : nullptr;
    }
    // Checks the kind as well as the number, since tokens and idioms have separate identifiers and
    // a bare number could be taken for the wrong one.
    bool isToken(uint32_t k, uint32_t identifier) const {
        VAJBAtom* atom = at(k);
        return atom && atom->isToken() && atom->identifier() == identifier;
    }
    bool isIdiom(uint32_t k, uint32_t identifier) const {
        VAJBAtom* atom = at(k);
        return atom && atom->isIdiom() && atom->identifier() == identifier;
    }
};

// The count starts at zero for each row while the array and its capacity live on in the state, so
// after the first few rows gathering seldom needs to allocate.
struct Gather {
    State* state;
    uint32_t count;
    bool failed;
};

void GatherAtom(BUXBObject* object, void* context) {
    Gather* g = static_cast<Gather*>(context);
    // The iteration is not stopped from here, so after a failure the remaining calls do nothing
    // and `idiomValue` looks at the flag at the end.
    if (g->failed) return;
    State* s = g->state;
    if (g->count == s->atomCapacity) {
        // Room grows 16, 32, 64 and so on, so a row with many atoms, such as a large block of
        // clauses, costs few reallocations.
        uint32_t grown = s->atomCapacity ? s->atomCapacity * 2 : 16;
        // Kept in a separate pointer because a failed `realloc` leaves the old block alive; the
        // state still owns it and `State::free` releases it.
        void* bigger = realloc(s->atoms, sizeof(VAJBAtom*) * grown);
        if (!bigger) {
            g->failed = true;
            return;
        }
        s->atoms = static_cast<VAJBAtom**>(bigger);
        s->atomCapacity = grown;
    }
    s->atoms[g->count++] = static_cast<VAJBAtom*>(object);
}

// The status of a compound term's initializer that gave nothing: too deep when its parts already
// reach the bound, else out of memory.
uint32_t Failed(uint32_t partsDepth) {
    // The initializers answer null for both causes, so the cause is worked out afterwards from the
    // depth of the deepest part.
    return partsDepth >= kDUVTermMaxDepth ? kBUXStatusTooDeep : kBUXStatusNoMemory;
}

uint32_t Depth(DUVBTerm* term) { return term ? term->depth() : 0; }

// Handles a quoted symbol with arguments: atom 0 is the quote, 1 the name and 2 the argument list.
// The names "guid" and "binary" are known; others are refused with a message on the console.
uint32_t MakeDirective(const Atoms& a, BUXBObject** made) {
    DUVBTerm* symbol = a.term(1);
    DUVBTerm* arguments = a.term(2);
    if (!symbol || !symbol->asSymbol() || !arguments || !arguments->asList()) return kBUXStatusMalformed;
    const char* name = symbol->asSymbol()->chars();
    bool isGuid = strcmp(name, "guid") == 0;
    bool isBinary = strcmp(name, "binary") == 0;
    if (!isGuid && !isBinary) {
        BUXFConsoleRefuse("parser : directive .%s is unknown!", name);
        return kBUXStatusMalformed;
    }
    DUVBTerm* first = arguments->asList()->fetchAtIndex(0);
    DUVCString* text = first ? first->asString() : nullptr;
    // A null argument and one that is not a string are refused alike, so the text can be used
    // freely below.
    if (!text) {
        BUXFConsoleRefuse("parser : term for directive .%s must be a string", name);
        return kBUXStatusMalformed;
    }
    if (isGuid) {
        BUXTGuid guid;
        if (!BUXFParseGuid(text->value(), &guid)) {
            BUXFConsoleRefuse("parser : term for directive .%s must be a valid GUID string", name);
            return kBUXStatusMalformed;
        }
        BUXCGuid* value = BUXCGuid::guidFromData(&guid);
        *made = value ? DUVCGuid::guidWithValue(value) : nullptr;
        // The object may be null here with an OK status: `idiomValue` turns that into out of
        // memory. The binary branch below relies on the same rule.
        return kBUXStatusOK;
    }
    // An empty text is the empty binary (which the writer writes that way); any other text must
    // decode completely.
    BUXCData* data = text->value()->length() == 0 ? BUXCData::dataWithLength(0)
                                                   : BUXFBase64DecodeFromString(text->value());
    // A null means different things in the two cases: for an empty text nothing had to be decoded,
    // so memory ran out; for any other the text was not valid base 64.
    if (!data) return text->value()->length() == 0 ? kBUXStatusNoMemory : kBUXStatusMalformed;
    *made = DUVCBinary::binaryWithValue(data);
    return kBUXStatusOK;
}

uint32_t MakeTerm(const Atoms& a, uint32_t tag, BUXBObject** made) {
    // The other alternatives have a single atom that is already the finished term, so it is passed
    // on as it is.
    if (tag != kRuleSymbol) {
        *made = a.value(0);
        return kBUXStatusOK;
    }
    if (a.count == 1) {
        *made = a.value(0);
        return kBUXStatusOK;
    }
    if (a.count == 3) return MakeDirective(a, made);
    if (a.isToken(0, kTokQuote)) return kBUXStatusNoMemory;  // a quote and a symbol: no value
    DUVBTerm* symbol = a.term(0);
    DUVBTerm* arguments = a.term(1);
    if (!symbol || !symbol->asSymbol() || !arguments || !arguments->asList()) return kBUXStatusMalformed;
    DUVCFunc* func = DUVCFunc::funcWithLabel_terms(symbol->asSymbol(), arguments->asList());
    // One level is added for the functor around its argument list: a list of depth
    // `kDUVTermMaxDepth - 1` is already reported as too deep.
    if (!func) return Failed(arguments->depth() + 1);
    *made = func;
    return kBUXStatusOK;
}

// A list of the values of atoms [from, from + n), each a term.
uint32_t MakeList(const Atoms& a, uint32_t from, uint32_t n, BUXBObject** made) {
    // Up to 16 terms are gathered on the stack, which spares an allocation for short lists; longer
    // ones use a block that is freed below.
    DUVBTerm* stackTerms[16];
    DUVBTerm** terms = n <= 16 ? stackTerms : static_cast<DUVBTerm**>(malloc(sizeof(DUVBTerm*) * n));
    if (!terms) return kBUXStatusNoMemory;
    uint32_t status = kBUXStatusOK;
    uint32_t depth = 0;
    for (uint32_t k = 0; k < n; ++k) {
        terms[k] = a.term(from + k);
        if (!terms[k]) {
            status = kBUXStatusMalformed;
            // Leaves the loop instead of returning, so that the block is still freed at the end.
            break;
        }
        // The greatest depth among the parts, needed only to name the cause if the list cannot be
        // made.
        if (terms[k]->depth() > depth) depth = terms[k]->depth();
    }
    if (status == kBUXStatusOK) {
        DUVCList* list = DUVCList::listWithTerms_length(terms, n);
        if (list) *made = list;
        else status = Failed(depth);
    }
    if (terms != stackTerms) free(terms);
    return status;
}

// The plain form builds nothing for a list with content: its three atoms hold a list already made
// by `kRuleTerms`, which is passed on. The two atoms of an empty list give a new empty one.
uint32_t MakeList(const Atoms& a, uint32_t tag, BUXBObject** made) {
    if (tag == kTokBar) {
        DUVBTerm* head = a.term(1);
        DUVBTerm* tail = a.term(3);
        if (!head || !head->asList() || !tail) return kBUXStatusMalformed;
        DUVCSplitList* list = DUVCSplitList::listWithHead_andTail(head->asList(), tail);
        // The deeper of head and tail decides, as either of them can reach the bound.
        if (!list) return Failed(head->depth() > tail->depth() ? head->depth() : tail->depth());
        *made = list;
        return kBUXStatusOK;
    }
    *made = a.count == 3 ? a.value(1) : DUVCList::list();
    return kBUXStatusOK;
}

// A slot travels as a list of two, label then value, until `MakeSlots` takes it apart; nothing
// else in this grammar should see it.
uint32_t MakeSlot(const Atoms& a, BUXBObject** made) {
    if (a.count != 3) return kBUXStatusMalformed;
    DUVBTerm* label = a.term(0);
    DUVBTerm* value = a.term(2);
    if (!label || !value) return kBUXStatusMalformed;
    // The null ends the variable argument list and must stay last.
    DUVCList* slot = DUVCList::listWithTerms(label, value, nullptr);
    if (!slot) return Failed(value->depth());
    *made = slot;
    return kBUXStatusOK;
}

// The slots go straight into the frame, a later slot of the same label replacing the earlier
// value in its place.
uint32_t MakeSlots(const Atoms& a, BUXBObject** made) {
    // The atom count is an upper bound: {a=1, b=2, a=3} reserves three places and ends with two,
    // a=3 and b=2.
    DUVCFrame* frame = DUVCFrame::frameWithCapacity(a.count);
    if (!frame) return kBUXStatusNoMemory;
    for (uint32_t k = 0; k < a.count; ++k) {
        DUVBTerm* slot = a.term(k);
        DUVCList* pair = slot ? slot->asList() : nullptr;
        // Checks the shape that `MakeSlot` gives, because any other list of terms would pass the
        // tests before it.
        if (!pair || pair->count() != 2 || !pair->fetchAtIndex(0) || !pair->fetchAtIndex(0)->asSymbol())
            return kBUXStatusMalformed;
        uint32_t status = frame->store_forLabel(pair->fetchAtIndex(1), pair->fetchAtIndex(0)->asSymbol());
        if (status != kBUXStatusOK) return status == kBUXStatusTooDeep ? status : kBUXStatusNoMemory;
    }
    *made = frame;
    return kBUXStatusOK;
}

uint32_t MakeFrame(const Atoms& a, BUXBObject** made) {
    // An empty pair of braces gives two atoms and so a new empty frame. With slots there are
    // three, and the middle one is already the whole frame.
    if (a.count < 3) {
        *made = DUVCFrame::frameWithCapacity(0);
        return kBUXStatusOK;
    }
    DUVBTerm* frame = a.term(1);
    if (!frame || !frame->asFrame()) return kBUXStatusMalformed;
    *made = frame;
    return kBUXStatusOK;
}

// A constraint is a list or a variable without a constraint of its own. So :x?[1,2] and :x?:y
// read, while :x?:y?[1] is refused, since there the inner variable carries the list. Numbers,
// strings and other terms are refused as well.
uint32_t MakeConstraint(const Atoms& a, BUXBObject** made) {
    DUVBTerm* term = a.term(1);
    if (!term) return kBUXStatusMalformed;
    if (term->asList()) {
        *made = term;
        return kBUXStatusOK;
    }
    if (DUVCVariable* variable = term->asVariable()) {
        if (variable->constraint()) {
            BUXFLog("error: a variable as constraint cannot be constrained!");
            return kBUXStatusMalformed;
        }
        *made = term;
        return kBUXStatusOK;
    }
    return kBUXStatusMalformed;
}

uint32_t MakeVariable(const Atoms& a, bool wildcard, BUXBObject** made) {
    DUVBTerm* constraint = nullptr;
    // A wildcard has one token before its constraint and a named variable two, the colon and the
    // name, so the constraint stands at 1 or at 2.
    uint32_t constraintAt = wildcard ? 1 : 2;
    if (a.count > constraintAt) {
        constraint = a.term(constraintAt);
        if (!constraint) return kBUXStatusMalformed;
    }
    DUVCVariable* variable = nullptr;
    if (wildcard) {
        variable = constraint ? DUVCVariable::variableAsWildcardWithConstraint(constraint)
                              : DUVCVariable::variableAsWildcard();
    } else {
        BUXCString* label = a.string(1);
        if (!label) return kBUXStatusMalformed;
        variable = constraint ? DUVCVariable::variableWithLabel_andConstraint(label, constraint)
                              : DUVCVariable::variableWithLabel(label);
    }
    // Without a constraint the depth counts as zero, so a failure is then put down to memory.
    if (!variable) return Failed(Depth(constraint));
    *made = variable;
    return kBUXStatusOK;
}

uint32_t MakeRange(const Atoms& a, BUXBObject** made) {
    DUVBTerm* min = a.term(1);
    DUVBTerm* max = a.term(3);
    if (!min || !max) return kBUXStatusMalformed;
    DUVCRange* range = DUVCRange::rangeWithMin_andMax(min, max);
    if (!range) return Failed(min->depth() > max->depth() ? min->depth() : max->depth());
    *made = range;
    return kBUXStatusOK;
}

uint32_t MakePredicate(const Atoms& a, State* state, BUXBObject** made) {
    // A predicate starts out primitive. The mark @ clears that and sets the trigger flag, # just
    // clears it, and & adds offload while leaving it set.
    uint8_t flags = kDUVPredicatePrimitive;
    DUVCSymbol* label = nullptr;
    DUVCList* terms = nullptr;
    DUVCFrame* frame = nullptr;
    DUVBTerm* limit = nullptr;
    for (uint32_t k = 0; k < a.count; ++k) {
        VAJBAtom* atom = a.at(k);
        // Tokens carry flags and have no term value, so they are dealt with before the term test
        // below, which would refuse them.
        if (atom->isToken()) {
            switch (atom->identifier()) {
            case kTokAt: flags = uint8_t((flags & ~kDUVPredicatePrimitive) | kDUVPredicateTrigger); break;
            case kTokHash: flags = uint8_t(flags & ~kDUVPredicatePrimitive); break;
            case kTokAmpersand: flags |= kDUVPredicateOffload; break;
            case kTokBang: flags |= kDUVPredicateNegate; break;
            case kTokCaret: flags |= kDUVPredicateCut; break;
            default: break;
            }
            continue;
        }
        DUVBTerm* term = a.term(k);
        if (!term) return kBUXStatusMalformed;
        switch (atom->identifier()) {
        case kRuleSymbol: label = term->asSymbol(); break;
        case kRuleArguments: terms = term->asList(); break;
        case kRuleFrame: frame = term->asFrame(); break;
        case kRuleLimit: limit = term; break;
        default: return kBUXStatusMalformed;
        }
    }
    if (!label) return kBUXStatusMalformed;
    // A goal without parentheses gets an empty list, so "foo" and "foo()" give the same terms.
    if (!terms) terms = DUVCList::list();
    // The default comes from the state and is shared by the predicates that name no limit.
    if (!limit) limit = state->defaultLimit;
    if (!terms || !limit) return kBUXStatusNoMemory;
    *made = frame ? DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags_ancillary(label->value(), terms, limit,
                                                                                      flags, frame)
                  : DUVCPredicate::predicateWithLabel_terms_andLimit_andFlags(label->value(), terms, limit, flags);
    return kBUXStatusOK;
}

uint32_t MakePredicates(const Atoms& a, BUXBObject** made) {
    DUVCPredicates* predicates = DUVCPredicates::predicatesWithCapacity(a.count);
    if (!predicates) return kBUXStatusNoMemory;
    for (uint32_t k = 0; k < a.count; ++k) {
        BUXBObject* predicate = a.value(k);
        // The class is checked because the deque takes objects of any kind, and users of the goal
        // list will cast what they find.
        if (!predicate || !predicate->isSubclassOfClass(DUVCPredicate::staticClass())) return kBUXStatusMalformed;
        if (predicates->deque()->append(predicate) != kBUXStatusOK) return kBUXStatusNoMemory;
    }
    *made = predicates;
    return kBUXStatusOK;
}

// "(entry) [^] :- body;": the body is the goal list wherever it stands, and the cut mark is the
// caret token. A list after the body has no meaning and is refused.
uint32_t MakePrototype(const Atoms& a, BUXBObject** made) {
    DUVBTerm* entry = a.term(0);
    if (!entry || !entry->asList()) return kBUXStatusMalformed;
    uint8_t flags = 0;
    DUVCPredicates* body = nullptr;
    // Starts after the entry list. The ":-" and the semicolon match none of the tests and are
    // passed over.
    for (uint32_t k = 1; k < a.count; ++k) {
        if (a.isToken(k, kTokCaret)) flags |= kDUVPrototypeCut;
        else if (a.isIdiom(k, kRulePredicates)) body = static_cast<DUVCPredicates*>(a.value(k));
        else if (a.isIdiom(k, kRuleList)) return kBUXStatusMalformed;
    }
    if (!body) return kBUXStatusMalformed;
    *made = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(entry->asList(), body, flags);
    return kBUXStatusOK;
}

// The optional frame and value of a statement, found among the atoms from `from` on.
bool StatementExtras(const Atoms& a, uint32_t from, DUVCFrame** frame, double* value) {
    *frame = nullptr;
    *value = 1.0;
    // The defaults set above stand when a part is missing: no frame, and a truth value of 1.0, so
    // a statement without ":=" is fully true.
    for (uint32_t k = from; k < a.count; ++k) {
        if (a.isIdiom(k, kRuleFrame)) {
            DUVBTerm* term = a.term(k);
            *frame = term ? term->asFrame() : nullptr;
        } else if (a.isIdiom(k, kRuleValue)) {
            DUVBTerm* term = a.term(k);
            DUVCNumber* number = term ? term->asNumber() : nullptr;
            if (!number) return false;
            *value = number->real();
        }
    }
    return true;
}

// Inside a block a statement is held as {terms, frame or nothing, value}; the block makes the
// statement, since only it knows the label.
uint32_t MakeBlockStatement(const Atoms& a, State* state, BUXBObject** made) {
    DUVBTerm* terms = a.term(0);
    if (!terms || !terms->asList()) return kBUXStatusMalformed;
    DUVCFrame* frame = nullptr;
    double value = 1.0;
    if (!StatementExtras(a, 1, &frame, &value)) return kBUXStatusMalformed;
    // Most plain facts have the value 1.0, so the state's ready-made number is shared when it has
    // one, instead of making a number for each statement.
    DUVCNumber* number = value == 1.0 && state->one ? state->one : DUVCNumber::numberWithReal(value);
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithCapacity(3);
    if (!number || !tuple) return kBUXStatusNoMemory;
    // The places 0, 1 and 2 are a contract with `MakeManifesto`, which casts each without a test.
    // A missing frame is stored as null.
    tuple->store_atIndex(terms, 0);
    tuple->store_atIndex(frame, 1);
    tuple->store_atIndex(number, 2);
    *made = tuple;
    return kBUXStatusOK;
}

uint32_t MakeStatementCLI(const Atoms& a, BUXBObject** made) {
    DUVBTerm* symbol = a.term(0);
    DUVBTerm* terms = a.term(1);
    if (!symbol || !symbol->asSymbol() || !terms || !terms->asList()) return kBUXStatusMalformed;
    // The label is at hand here, so the statement is made at once and no tuple is needed.
    DUVCFrame* frame = nullptr;
    double value = 1.0;
    if (!StatementExtras(a, 2, &frame, &value)) return kBUXStatusMalformed;
    *made = DUVCStatement::statementWithLabel_terms_andValue_ancillary(symbol->asSymbol()->value(), terms->asList(),
                                                                       float(value), frame);
    return kBUXStatusOK;
}

uint32_t MakeClauses(const Atoms& a, BUXBObject** made) {
    // Takes off the two braces: three clauses give five atoms, so n is 3 and the loop reads atoms
    // 1 to 3. The test keeps the unsigned subtraction from wrapping.
    uint32_t n = a.count >= 2 ? a.count - 2 : 0;
    BUXCObjectDeque* clauses = BUXCObjectDeque::dequeWithCapacity(n);
    if (!clauses) return kBUXStatusNoMemory;
    for (uint32_t k = 1; k <= n; ++k) {
        BUXBObject* clause = a.value(k);
        if (!clause || clauses->append(clause) != kBUXStatusOK) return kBUXStatusNoMemory;
    }
    *made = clauses;
    return kBUXStatusOK;
}

// Gives the clauses of a block their label and sorts them into rules and facts. Order is kept
// within each of the two deques, but how rules and facts were interleaved in the source is lost.
uint32_t MakeManifesto(const Atoms& a, BUXBObject** made) {
    DUVBTerm* symbol = a.term(0);
    if (!symbol || !symbol->asSymbol()) return kBUXStatusMalformed;
    BUXCString* label = symbol->asSymbol()->value();
    DUVCFrame* properties = nullptr;
    BUXCObjectDeque* clauses = nullptr;
    for (uint32_t k = 1; k < a.count; ++k) {
        if (a.isIdiom(k, kRuleFrame)) {
            DUVBTerm* term = a.term(k);
            properties = term ? term->asFrame() : nullptr;
        } else if (a.isIdiom(k, kRuleClauses)) {
            clauses = static_cast<BUXCObjectDeque*>(a.value(k));
        }
    }
    // A manifesto without a frame still gets an empty one, so its properties are not null.
    if (!properties) properties = DUVCFrame::frameWithCapacity(0);
    if (!properties) return kBUXStatusNoMemory;

    DUVCKnowledge* knowledge = nullptr;
    if (clauses && clauses->count()) {
        uint64_t n = clauses->count();
        // Each deque gets room for its own clauses only: room for all of them in both would be
        // a large block freed at once, which the C library keeps mapped long after the load.
        uint64_t facts = 0;
        for (uint64_t i = 0; i < n; ++i)
            if (clauses->fetchAtIndex(i)->isSubclassOfClass(BUXCObjectTuple::staticClass())) ++facts;
        // Neither capacity falls below 1: five clauses that are all facts give room for 1
        // prototype and 5 statements.
        BUXCObjectDeque* prototypes = BUXCObjectDeque::dequeWithCapacity(n - facts ? n - facts : 1);
        BUXCObjectDeque* statements = BUXCObjectDeque::dequeWithCapacity(facts ? facts : 1);
        if (!prototypes || !statements) return kBUXStatusNoMemory;
        for (uint64_t i = 0; i < n; ++i) {
            BUXBObject* clause = clauses->fetchAtIndex(i);
            // The class of the clause tells its origin: a tuple comes from `MakeBlockStatement`,
            // while a prototype arrives finished. Changing what a block statement is held in means
            // changing this test and the counting loop above.
            if (clause->isSubclassOfClass(BUXCObjectTuple::staticClass())) {
                BUXCObjectTuple* tuple = static_cast<BUXCObjectTuple*>(clause);
                DUVCList* terms = static_cast<DUVCList*>(tuple->fetchAtIndex(0));
                DUVCFrame* frame = static_cast<DUVCFrame*>(tuple->fetchAtIndex(1));
                DUVCNumber* number = static_cast<DUVCNumber*>(tuple->fetchAtIndex(2));
                float value = float(number->real());
                DUVCStatement* statement =
                    frame ? DUVCStatement::statementWithLabel_terms_andValue_ancillary(label, terms, value, frame)
                          : DUVCStatement::statementWithLabel_terms_andValue(label, terms, value);
                if (!statement || statements->append(statement) != kBUXStatusOK) return kBUXStatusNoMemory;
            } else if (clause->isSubclassOfClass(DUVBClause::staticClass())) {
                if (prototypes->append(clause) != kBUXStatusOK) return kBUXStatusNoMemory;
            } else {
                return kBUXStatusNoMemory;
            }
        }
        // Done once both deques are complete and before the knowledge takes them, since later
        // appends would need room again.
        prototypes->compact();
        statements->compact();
        knowledge = DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(label, prototypes, statements);
    } else {
        knowledge = DUVCKnowledge::knowledgeWithLabel(label);
    }
    if (!knowledge) return kBUXStatusNoMemory;
    *made = DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label, properties, knowledge);
    return kBUXStatusOK;
}

}  // namespace

// Called for a matched row once its parts have their values. It writes `value` on success only, so
// on failure the caller's pointer is as it was.
uint32_t idiomValue(uint32_t identifier, uint32_t tag, BUXCObjectList* list, void* context, BUXBObject** value) {
    State* state = static_cast<State*>(context);
    // Once a token was refused nothing more is built: the read fails with that token's status.
    if (state->tokenStatus != kBUXStatusOK) return state->tokenStatus;
    // Every row gathers from zero into the same scratch array. That works because a Make function
    // is done with its atoms before the next row is handled.
    Gather gather{state, 0, false};
    list->iterateWithFunction_andContext(GatherAtom, &gather);
    if (gather.failed) return kBUXStatusNoMemory;
    const Atoms a{state->atoms, gather.count};

    BUXBObject* made = nullptr;
    uint32_t status = kBUXStatusOK;
    switch (identifier) {
    case kRuleSymbol: {
        BUXCString* name = a.string(0);
        if (!name) return kBUXStatusMalformed;
        // Goes through the cache so that repeated names share one symbol object.
        made = state->symbolFor(name);
        break;
    }
    case kRuleString: {
        BUXCString* text = a.string(1);
        if (!text) return kBUXStatusMalformed;
        made = DUVCString::stringWithValue(text);
        break;
    }
    case kRuleEmptyString: {
        BUXCString* empty = Intern(state->cache, "");
        made = empty ? DUVCString::stringWithValue(empty) : nullptr;
        break;
    }
    case kRuleNumber: {
        BUXBObject* number = a.value(0);
        if (!number || !number->isSubclassOfClass(BUXCNumber::staticClass())) return kBUXStatusMalformed;
        made = DUVCNumber::numberWithValue(static_cast<BUXCNumber*>(number));
        break;
    }
    case kRuleVolatile:
    case kRuleConstant: {
        BUXCString* label = a.string(1);
        if (!label) return kBUXStatusMalformed;
        made = identifier == kRuleVolatile ? static_cast<BUXBObject*>(DUVCVolatile::volatileWithLabel(label))
                                           : static_cast<BUXBObject*>(DUVCConstant::constantWithLabel(label));
        break;
    }
    case kRuleEscaper: {
        DUVBTerm* term = a.term(1);
        if (!term) return kBUXStatusMalformed;
        made = DUVCEscaper::escaperWithTerm(term);
        // Answered here because a null that reached the end of this function would be reported as
        // out of memory, hiding a term that is too deep.
        if (!made) return Failed(term->depth());
        break;
    }
    case kRuleVariable: status = MakeVariable(a, false, &made); break;
    case kRuleWildcard: status = MakeVariable(a, true, &made); break;
    case kRuleConstraint: status = MakeConstraint(a, &made); break;
    case kRuleTerm: status = MakeTerm(a, tag, &made); break;
    // These rules just choose between alternatives, so the value of the one that matched is passed
    // up unchanged.
    case kRuleVarOrAny:
    case kRuleVarNum:
    case kRuleClause:
        made = a.value(0);
        break;
    case kRuleLimit: {
        DUVBTerm* limit = a.term(0);
        // The rows of this rule admit a range, a number, a variable or a wildcard; a wildcard is
        // made as a variable, so three tests cover the four.
        if (!limit || !(limit->asNumber() || limit->asVariable() || limit->asRange())) return kBUXStatusMalformed;
        made = limit;
        break;
    }
    case kRuleTerms: status = MakeList(a, 0, a.count, &made); break;
    // Atom 0 is the comma. Passing on just the part behind it lets the series rules treat their
    // first and later atoms alike.
    case kRuleCommaTerm:
    case kRuleCommaSlot:
    case kRuleCommaPredicate:
        made = a.value(1);
        break;
    case kRuleList: status = MakeList(a, tag, &made); break;
    case kRuleArguments:
        // With nothing between the parentheses, atom 1 is the closing one; otherwise it is the
        // list made by `kRuleTerms`.
        made = a.isToken(1, kTokParenClose) ? DUVCList::list() : a.value(1);
        break;
    case kRuleFrame: status = MakeFrame(a, &made); break;
    case kRuleSlot: status = MakeSlot(a, &made); break;
    case kRuleSlots: status = MakeSlots(a, &made); break;
    case kRuleRange: status = MakeRange(a, &made); break;
    case kRuleValue: {
        // A truth value lies in [0, 1]: any other number (NaN among them) does not read.
        DUVBTerm* term = a.term(1);
        DUVCNumber* number = term ? term->asNumber() : nullptr;
        if (!number) return kBUXStatusMalformed;
        double truth = number->real();
        // Written as a negated test because NaN fails every comparison: asking for below 0 or
        // above 1 instead would let it through.
        if (!(truth >= 0.0 && truth <= 1.0)) return kBUXStatusMalformed;
        made = term;
        break;
    }
    case kRulePredicate: status = MakePredicate(a, state, &made); break;
    case kRulePredicates: status = MakePredicates(a, &made); break;
    case kRulePrototype: status = MakePrototype(a, &made); break;
    case kRuleStatement: status = MakeBlockStatement(a, state, &made); break;
    case kRuleClauses: status = MakeClauses(a, &made); break;
    case kRuleManifesto: status = MakeManifesto(a, &made); break;
    case kRuleStatementCLI: status = MakeStatementCLI(a, &made); break;
    default: return kBUXStatusMalformed;
    }
    if (status != kBUXStatusOK) return status;
    // The one place where a null result gets its status, which lets the Make functions store what
    // a constructor gave without a test. Those that can fail for depth must report it themselves,
    // through `Failed`.
    if (!made) return kBUXStatusNoMemory;
    *value = made;
    return kBUXStatusOK;
}

}  // namespace DUVGrammar
