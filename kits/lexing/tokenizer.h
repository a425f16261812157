// The tokenizer: a lexer driven by a caller's static table of token rows. Each row is a literal,
// a POSIX extended regular expression or a match function; rows take part only while their mode
// mask shares a bit with the current mode, and a row may switch the mode when its token is cut,
// so that quoted strings and comments are lexed by rows of their own. The longest lexeme that
// some row accepts is cut, ties going to the earlier row. Rows and columns are counted from 0,
// every CR or LF starting a new row.
//
// The source is any positionable stream. It is read ahead in blocks; when the tokenizer is given
// another source (or released) the bytes it read ahead but did not use are skipped back, so the
// stream is left just after the text that was tokenized.
#pragma once

#include <cstdint>
#include <regex.h>

#include "bux/object.h"
#include "bux/stream.h"
#include "lexing/atom.h"

class VAJTPattern;

// Decides, byte by byte, whether the lexeme (ending at lastIndex) still belongs to the token;
// `following` holds the bytes after the lexeme's last byte as far as they were peeked.
typedef bool (*VAJTMatchFunction)(const char* lexeme, uint32_t lastIndex, const char* following,
                                  uint32_t followingLength);

// Computes the value of a token of a regex or function row from its text (NUL-terminated; the
// function may rewrite it in place, for example to replace escapes). It may store a value object
// that the tokenizer does not own (autoreleased) through `value`, which starts as nothing. A
// status other than 0 fails the fetch with that status.
typedef uint32_t (*VAJTTokenValueFunction)(uint32_t identifier, char* text, void* context, BUXBObject** value);

// One row of a token table. A row is a regex row when `regex` is set, else a literal row when
// `literal` is set, else a function row; `lookahead` (bytes after the current one that the match
// function wants to see) counts for function rows only. The strings must outlive the tokenizer.
struct VAJTTokenRow {
    const char* literal;
    const char* regex;
    VAJTMatchFunction match;
    uint32_t lookahead;
    uint32_t identifier;
    uint32_t genre;
    uint32_t modeMask;  // the row takes part while (modeMask & mode) != 0
    uint32_t nextMode;  // the mode after the row's token is cut; 0 keeps the mode
};

class VAJCTokenizer : public BUXBObject {
    BUX_CLASS(VAJCTokenizer, BUXBObject)

public:
    // Compiles the table; nothing when a regular expression does not compile, a row is neither a
    // literal, a regex nor a function, or memory runs out.
    VAJCTokenizer* initWithTokens_count(const VAJTTokenRow* rows, uint32_t count);
    VAJCTokenizer* init() override { return this; }
    void dealloc() override;

    // Binds a new source (retained), sets the mode, empties the lexeme and sets the position to
    // row 0, column 0. The compiled table and the buffers stay.
    void setSource_withMode(BUXTPositionable* source, uint32_t mode);
    // The same with mode 0, under which no row takes part.
    void setSource(BUXTPositionable* source) { setSource_withMode(source, 0); }

    // Cuts the next token: 0 with the token in `token`, else 10 at the end of the input, 7 for a
    // lexeme that no row accepts once cut, 2 when memory runs out, 11 once the stop check asked
    // to stop, or the value function's status; `token` is then nothing. A literal row's token is the row's shared token (callers must not
    // change it); other tokens are new and autoreleased.
    uint32_t fetchNextToken_withFunction_context(VAJCToken** token, VAJTTokenValueFunction function, void* context);

    // The same, handing over a reference the caller owns (the rule processor's path, which keeps
    // short-lived tokens out of the release pool).
    uint32_t fetchOwnedToken_withFunction_context(BUXTRef<VAJCToken>* token, VAJTTokenValueFunction function,
                                                  void* context);

    // Declares that `match` accepts a lexeme whose last byte is none of `stops` (nor NUL), whatever
    // bytes precede or follow it. Runs of such bytes are then taken without calling it, in every
    // row of the table with that function. False when memory runs out: a row left without stops
    // has its function called at every byte, as before.
    bool setStops_forMatch(const char* stops, VAJTMatchFunction match);

    // With `refuses` set, a byte that no row can begin a token with (a NUL, a stray byte of broken
    // UTF-8) fails the fetch with 7 at once, the position left on that byte, instead of being
    // taken into a lexeme that grows, unaccepted, to the end of the input.
    void setRefusesStrayBytes(bool refuses) { iRefusesStrayBytes = refuses; }

    // A check asked each time more input is read (every 16 KiB): once it answers true the fetch
    // under way fails with 11, so that a huge lexeme cannot hold a read that was asked to stop.
    void setStopCheck(bool (*check)(void* context), void* context) {
        iStopCheck = check;
        iStopContext = context;
    }

    // Takes back a token of a regex or function row that the caller held alone (retain count 1),
    // to be reused for a later token.
    void recycleToken(VAJCToken* token);

    // The row and column of the next byte; either pointer may be null.
    void getOffsetInSourceAsRow_andColumn(uint32_t* row, uint32_t* column) const;

private:
    struct Row;
    struct ModeTable;
    enum : uint32_t { kReadAhead = 16384 };

    uint32_t cut(BUXTRef<VAJCToken>* token, int32_t row, VAJTTokenValueFunction function, void* context);
    const ModeTable* modeTable(uint32_t mode);
    bool refill();
    void putBack();
    bool startLexeme(uint8_t first);
    void advanceRows(uint8_t byte);
    bool rowAccepts(Row& row, bool exact, bool previous, const char* following, uint32_t followingLength);
    bool regexAccepts(Row& row, bool previous);
    int32_t firstAccepting(bool exact, bool previous, const char* following, uint32_t followingLength);
    bool takeRun(bool matched, bool* grows);

    Row* iRows = nullptr;
    uint32_t iRowCount = 0;
    uint32_t iPeekSize = 1;  // bytes after the current one that function rows may see, at least 1

    // Candidate rows per (mode, first byte of the lexeme), built on first use of a mode.
    ModeTable* iModeTables = nullptr;
    const ModeTable* iModeTable = nullptr;
    const uint16_t* iCandidates = nullptr;  // rows that can accept the current lexeme
    uint32_t iCandidateCount = 0;

    BUXTRef<BUXBObject> iSourceObject;
    BUXTPositionable* iSource = nullptr;
    uint8_t* iIn = nullptr;  // read-ahead window over the source
    uint32_t iInPos = 0;
    uint32_t iInLen = 0;
    bool iInEnd = false;
    bool iStopped = false;
    bool iRefusesStrayBytes = false;
    bool (*iStopCheck)(void* context) = nullptr;
    void* iStopContext = nullptr;

    char* iPeek = nullptr;  // the bytes shown to match functions, NUL-terminated

    char* iLexeme = nullptr;
    uint32_t iLexCapacity = 0;
    uint32_t iLexLength = 0;
    bool iLexFrozen = false;  // the lexeme holds a NUL byte: regular expressions see what precedes it

    uint32_t iMode = 0;
    uint32_t iRow = 0;
    uint32_t iCol = 0;

    bool iCandidateFunctions = false;  // some candidate row is a function row: it wants the peek
    bool iCandidateAutomata = false;   // some candidate row follows the lexeme with its automaton
    bool iRunnable = false;  // every candidate row is a literal, an automaton or a function with stops

    enum : uint32_t { kSpareTokens = 32 };
    VAJCToken* iSpareTokens[kSpareTokens] = {};
    uint32_t iSpareTokenCount = 0;
};
