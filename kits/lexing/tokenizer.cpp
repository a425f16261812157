#include "lexing/tokenizer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lexing/pattern.h"

BUX_IMPLEMENT_CLASS(VAJCTokenizer);

namespace {

enum RowKind : uint8_t { kLiteralRow, kRegexRow, kFunctionRow };
constexpr uint32_t kLexemeStep = 64;

}  // namespace

// What every byte touches comes first; the compiled expression, which only rows that outgrew
// their automaton use, comes last.
struct VAJCTokenizer::Row {
    RowKind kind = kLiteralRow;
    bool compiled = false;  // `regex` holds a compiled expression
    uint32_t literalLength = 0;
    const char* literal = nullptr;
    VAJTPattern* pattern = nullptr;  // the expression as an automaton; nothing: regexec is used
    VAJTMatchFunction match = nullptr;
    uint8_t* stops = nullptr;  // 256 flags: the bytes at which the match function must be asked
    // Automaton states for the current lexeme and for the lexeme without its last byte.
    int32_t current = 0;
    int32_t previous = 0;
    uint32_t identifier = 0;
    uint32_t genre = 0;
    uint32_t modeMask = 0;
    uint32_t nextMode = 0;
    BUXTRef<VAJCToken> shared;
    regex_t regex;
};

// The rows of one mode that can accept a lexeme beginning with each byte, in table order.
struct VAJCTokenizer::ModeTable {
    uint32_t mode = 0;
    uint32_t offsets[257] = {};
    int32_t single[256] = {};  // the row that a lexeme of this one byte is cut by at once, or -1
    uint16_t* rows = nullptr;
    ModeTable* next = nullptr;
};

VAJCTokenizer* VAJCTokenizer::initWithTokens_count(const VAJTTokenRow* rows, uint32_t count) {
    if ((!rows && count) || count > 0xFFFF) {
        release();
        return nullptr;
    }
    iLexCapacity = kLexemeStep;
    iLexeme = static_cast<char*>(calloc(iLexCapacity, 1));
    iRows = new (std::nothrow) Row[count ? count : 1];
    iIn = static_cast<uint8_t*>(malloc(kReadAhead));
    if (!iLexeme || !iRows || !iIn) {
        release();
        return nullptr;
    }
    iRowCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        const VAJTTokenRow& src = rows[i];
        Row& row = iRows[i];
        row.identifier = src.identifier;
        row.genre = src.genre;
        row.modeMask = src.modeMask;
        row.nextMode = src.nextMode;
        bool ok = true;
        if (src.regex) {
            row.kind = kRegexRow;
            ok = regcomp(&row.regex, src.regex, REG_EXTENDED) == 0;
            row.compiled = ok;
            if (ok) {
                row.pattern = new (std::nothrow) VAJTPattern();
                bool usable = false;
                if (row.pattern) {
                    try {
                        usable = row.pattern->compile(src.regex);
                    } catch (const std::bad_alloc&) {
                        usable = false;
                    }
                }
                if (!usable) {
                    delete row.pattern;
                    row.pattern = nullptr;
                }
            }
        } else if (src.literal) {
            row.kind = kLiteralRow;
            row.literal = src.literal;
            row.literalLength = uint32_t(strlen(src.literal));
            VAJCToken* token = VAJCToken::alloc();
            token = token ? token->initWithIdentifier_andGenre(src.identifier, src.genre) : nullptr;
            row.shared = BUXTRef<VAJCToken>::adopt(token);
            ok = token != nullptr;
        } else if (src.match) {
            row.kind = kFunctionRow;
            row.match = src.match;
            if (src.lookahead > iPeekSize) iPeekSize = src.lookahead;
        } else {
            ok = false;
        }
        if (!ok) {
            release();
            return nullptr;
        }
    }
    iPeek = static_cast<char*>(calloc(iPeekSize + 2, 1));
    if (!iPeek) {
        release();
        return nullptr;
    }
    return this;
}

void VAJCTokenizer::dealloc() {
    putBack();
    while (iSpareTokenCount) iSpareTokens[--iSpareTokenCount]->release();
    for (uint32_t i = 0; i < iRowCount; ++i) {
        if (iRows[i].compiled) regfree(&iRows[i].regex);
        delete iRows[i].pattern;
        free(iRows[i].stops);
    }
    delete[] iRows;
    iRows = nullptr;
    while (iModeTables) {
        ModeTable* next = iModeTables->next;
        free(iModeTables->rows);
        delete iModeTables;
        iModeTables = next;
    }
    free(iIn);
    free(iPeek);
    free(iLexeme);
    iSourceObject = nullptr;
    super::dealloc();
}

bool VAJCTokenizer::setStops_forMatch(const char* stops, VAJTMatchFunction match) {
    for (uint32_t i = 0; i < iRowCount; ++i) {
        Row& row = iRows[i];
        if (row.kind != kFunctionRow || row.match != match) continue;
        if (!row.stops) row.stops = static_cast<uint8_t*>(malloc(256));
        if (!row.stops) return false;
        memset(row.stops, 0, 256);
        row.stops[0] = 1;
        for (const char* c = stops; c && *c; ++c) row.stops[uint8_t(*c)] = 1;
    }
    return true;
}

void VAJCTokenizer::recycleToken(VAJCToken* token) {
    if (token->retainCount() == 1 && iSpareTokenCount < kSpareTokens) {
        token->initWithIdentifier_andGenre_andValue(0, 0, nullptr);
        iSpareTokens[iSpareTokenCount++] = token;
    } else {
        token->release();
    }
}

// Leaves the source just after the text that was tokenized.
void VAJCTokenizer::putBack() {
    if (iSource && iInLen > iInPos) iSource->skip(-int64_t(iInLen - iInPos));
    iInPos = iInLen = 0;
}

void VAJCTokenizer::setSource_withMode(BUXTPositionable* source, uint32_t mode) {
    putBack();
    iSourceObject.reset(source ? source->positionableObject() : nullptr);
    iSource = source;
    iInEnd = source == nullptr;
    iStopped = false;
    iMode = mode;
    iModeTable = nullptr;
    iLexLength = 0;
    if (iLexeme) iLexeme[0] = 0;
    iCandidates = nullptr;
    iCandidateCount = 0;
    iLexFrozen = false;
    iRow = iCol = 0;
}

void VAJCTokenizer::getOffsetInSourceAsRow_andColumn(uint32_t* row, uint32_t* column) const {
    if (row) *row = iRow;
    if (column) *column = iCol;
}

// Makes sure the window holds the current byte and the peek size after it, unless the source ends
// first. False when nothing is left.
bool VAJCTokenizer::refill() {
    uint32_t left = iInLen - iInPos;
    if (left > iPeekSize || iInEnd) return left > 0;
    if (iStopCheck && iStopCheck(iStopContext)) {
        iStopped = true;
        return false;
    }
    memmove(iIn, iIn + iInPos, left);
    iInPos = 0;
    iInLen = left;
    while (iInLen < kReadAhead) {
        uint64_t got = iSource->fetch_bytesInto(kReadAhead - iInLen, iIn + iInLen);
        if (got == 0) {
            iInEnd = true;
            break;
        }
        iInLen += uint32_t(got);
    }
    return iInLen > 0;
}

const VAJCTokenizer::ModeTable* VAJCTokenizer::modeTable(uint32_t mode) {
    for (ModeTable* t = iModeTables; t; t = t->next)
        if (t->mode == mode) return t;
    ModeTable* t = new (std::nothrow) ModeTable();
    if (!t) return nullptr;
    t->mode = mode;
    // Which rows can accept a lexeme that starts with each byte.
    uint16_t* rows = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * (size_t(iRowCount) * 256 + 1)));
    if (!rows) {
        delete t;
        return nullptr;
    }
    uint32_t n = 0;
    for (uint32_t b = 0; b < 256; ++b) {
        t->offsets[b] = n;
        t->single[b] = -1;
        for (uint32_t i = 0; i < iRowCount; ++i) {
            Row& row = iRows[i];
            if (!(row.modeMask & mode)) continue;
            bool candidate = true;
            if (row.kind == kLiteralRow) {
                candidate = row.literalLength > 0 && uint8_t(row.literal[0]) == b;
            } else if (row.kind == kRegexRow && row.pattern && b != 0) {
                VAJTPattern::State s = row.pattern->next(row.pattern->initial(), uint8_t(b));
                candidate = s == VAJTPattern::kNoState || !row.pattern->isDead(s);
            }
            if (candidate) rows[n++] = uint16_t(i);
        }
        // When every candidate is a one-byte literal, the first one is the token whatever follows.
        bool single = n > t->offsets[b];
        for (uint32_t k = t->offsets[b]; single && k < n; ++k)
            single = iRows[rows[k]].kind == kLiteralRow && iRows[rows[k]].literalLength == 1;
        if (single) t->single[b] = rows[t->offsets[b]];
    }
    t->offsets[256] = n;
    t->rows = rows;
    t->next = iModeTables;
    iModeTables = t;
    return t;
}

bool VAJCTokenizer::startLexeme(uint8_t first) {
    if (!iModeTable || iModeTable->mode != iMode) iModeTable = modeTable(iMode);
    if (!iModeTable) {
        iCandidates = nullptr;
        iCandidateCount = 0;
        return false;
    }
    iCandidates = iModeTable->rows + iModeTable->offsets[first];
    iCandidateCount = iModeTable->offsets[first + 1] - iModeTable->offsets[first];
    iCandidateFunctions = false;
    iRunnable = true;
    iCandidateAutomata = false;
    for (uint32_t k = 0; k < iCandidateCount; ++k) {
        Row& row = iRows[iCandidates[k]];
        if (row.kind == kRegexRow && row.pattern) {
            row.current = row.previous = row.pattern->initial();
            iCandidateAutomata = true;
        }
        if (row.kind == kRegexRow && !row.pattern) iRunnable = false;
        if (row.kind == kFunctionRow) {
            iCandidateFunctions = true;
            if (!row.stops) iRunnable = false;
        }
    }
    return true;
}

// Feeds the byte just added to the automata of the candidate regex rows. Once the lexeme holds a
// NUL byte, regexec would see only the text before it, so the automata stop there.
void VAJCTokenizer::advanceRows(uint8_t byte) {
    if (byte == 0) iLexFrozen = true;
    for (uint32_t k = 0; k < iCandidateCount; ++k) {
        Row& row = iRows[iCandidates[k]];
        if (row.kind != kRegexRow || !row.pattern) continue;
        row.previous = row.current;
        if (iLexFrozen) continue;
        VAJTPattern::State s = row.pattern->next(row.current, byte);
        if (s == VAJTPattern::kNoState) {
            // The automaton outgrew its bound: this row goes back to regexec for good.
            delete row.pattern;
            row.pattern = nullptr;
            continue;
        }
        row.current = s;
    }
}

bool VAJCTokenizer::regexAccepts(Row& row, bool previous) {
    if (row.pattern) return row.pattern->accepts(previous ? row.previous : row.current);
    return regexec(&row.regex, iLexeme, 0, nullptr, 0) == 0;
}

bool VAJCTokenizer::rowAccepts(Row& row, bool exact, bool previous, const char* following, uint32_t followingLength) {
    uint32_t length = iLexLength;
    switch (row.kind) {
    case kLiteralRow: {
        if (exact ? row.literalLength != length : row.literalLength < length) return false;
        // Literals are a few bytes long: a plain loop beats a call to memcmp.
        for (uint32_t i = 0; i < length; ++i)
            if (iLexeme[i] != row.literal[i]) return false;
        return true;
    }
    case kRegexRow:
        return regexAccepts(row, previous);
    case kFunctionRow:
        if (iLexeme[length - 1] == 0) return false;  // a NUL byte ends every function row
        return row.match(iLexeme, length - 1, following, followingLength);
    }
    return false;
}

// The first candidate row, in table order, that accepts the lexeme (growing or exact test); -1 for
// none. `previous` says that the caller has just taken the last byte off the lexeme, so the
// automata answer from the state they had one byte earlier.
int32_t VAJCTokenizer::firstAccepting(bool exact, bool previous, const char* following, uint32_t followingLength) {
    for (uint32_t k = 0; k < iCandidateCount; ++k) {
        uint16_t i = iCandidates[k];
        if (rowAccepts(iRows[i], exact, previous, following, followingLength)) return int32_t(i);
    }
    return -1;
}

// Takes the following bytes that cannot end the lexeme all at once, as the steps of the fetch would
// one by one, while the rows still able to accept a longer lexeme are automata (run over the bytes
// in a tight loop) and function rows with declared stops (whose other bytes need no call). Stops
// before a byte that might end the lexeme, a stop byte, a NUL byte or an automaton that outgrew
// its bound: the next step takes that byte as usual. Answers whether the lexeme has matched;
// `grows` is set false when the lexeme has matched and no row accepts it with the next byte (none
// can accept a longer lexeme, or the automata refuse that byte and no function row is asked).
bool VAJCTokenizer::takeRun(bool matched, bool* grows) {
    enum : uint32_t { kMaxRunRows = 8 };
    if (iLexFrozen || iInPos >= iInLen) return matched;
    Row* automata[kMaxRunRows];
    uint32_t automatonCount = 0;
    const uint8_t* stops = nullptr;
    for (uint32_t k = 0; k < iCandidateCount; ++k) {
        Row& row = iRows[iCandidates[k]];
        switch (row.kind) {
        case kLiteralRow: {
            // A literal that the lexeme still begins is left to the steps.
            if (row.literalLength <= iLexLength) break;
            uint32_t i = 0;
            while (i < iLexLength && iLexeme[i] == row.literal[i]) ++i;
            if (i == iLexLength) return matched;
            break;
        }
        case kRegexRow:
            if (!row.pattern) return matched;
            if (row.pattern->isDead(row.current)) break;
            if (automatonCount == kMaxRunRows) return matched;
            automata[automatonCount++] = &row;
            break;
        case kFunctionRow:
            if (!row.stops || stops) return matched;
            stops = row.stops;
            break;
        }
    }
    if (matched && automatonCount == 0 && !stops) {
        *grows = false;
        return matched;
    }

    uint32_t start = iInPos;
    uint32_t available = iInLen - iInPos;
    if (iLexCapacity - 1 - iLexLength < available) {
        // Grown by half at least, as a step grows it: a lexeme that spans many windows (a long
        // run of blanks) is then copied a bounded number of times over, not once per window.
        uint64_t grown = uint64_t(iLexLength) + available + kLexemeStep;
        if (grown < uint64_t(iLexCapacity) + iLexCapacity / 2) grown = uint64_t(iLexCapacity) + iLexCapacity / 2;
        if (grown > UINT32_MAX) grown = UINT32_MAX;
        char* bigger = grown > iLexCapacity ? static_cast<char*>(realloc(iLexeme, grown)) : nullptr;
        if (bigger) {
            iLexeme = bigger;
            iLexCapacity = uint32_t(grown);
        }
    }
    uint32_t room = iLexCapacity - 1 - iLexLength;
    uint32_t limit = start + (available < room ? available : room);
    const uint8_t* in = iIn;
    char* out = iLexeme + iLexLength;  // where in[start] goes
    uint32_t pos = start;
    uint32_t lineStart = 0;  // just after the run's last line end, if any
    bool newLine = false;
    VAJTPattern::State current[kMaxRunRows];
    VAJTPattern::State previous[kMaxRunRows];
    for (uint32_t i = 0; i < automatonCount; ++i) {
        current[i] = automata[i]->current;
        previous[i] = automata[i]->previous;
    }
    // Copies the byte into the lexeme and counts a line end.
    auto take = [&](uint8_t byte) {
        out[pos - start] = char(byte);
        ++pos;
        if (byte == '\r' || byte == '\n') {
            ++iRow;
            lineStart = pos;
            newLine = true;
        }
    };
    if (automatonCount == 0 && stops) {
        // A function row alone: every byte up to the next stop is accepted.
        while (pos < limit) {
            uint8_t byte = in[pos];
            if (stops[byte]) break;
            take(byte);
        }
        if (pos > start) matched = true;
    } else {
        while (pos < limit) {
            uint8_t byte = in[pos];
            bool accepted = false;
            if (stops) {
                if (stops[byte]) break;
                accepted = true;
            } else if (byte == 0) {
                break;
            }
            VAJTPattern::State next[kMaxRunRows];
            bool outgrown = false;
            for (uint32_t i = 0; i < automatonCount; ++i) {
                next[i] = automata[i]->pattern->next(current[i], byte);
                if (next[i] == VAJTPattern::kNoState) {
                    outgrown = true;
                    break;
                }
                accepted = accepted || automata[i]->pattern->accepts(next[i]);
            }
            if (outgrown) break;
            if (matched && !accepted) {
                *grows = false;
                break;
            }
            matched = matched || accepted;
            for (uint32_t i = 0; i < automatonCount; ++i) {
                previous[i] = current[i];
                current[i] = next[i];
            }
            take(byte);
        }
    }
    uint32_t taken = pos - start;
    if (taken == 0) return matched;

    iLexLength += taken;
    iLexeme[iLexLength] = 0;
    iCol = newLine ? pos - lineStart : iCol + taken;
    iInPos = pos;
    // Dead rows stay dead: their state before the last byte is the one they are in.
    for (uint32_t k = 0; k < iCandidateCount; ++k) {
        Row& row = iRows[iCandidates[k]];
        if (row.kind == kRegexRow) row.previous = row.current;
    }
    for (uint32_t i = 0; i < automatonCount; ++i) {
        automata[i]->current = current[i];
        automata[i]->previous = previous[i];
    }
    return matched;
}

uint32_t VAJCTokenizer::fetchNextToken_withFunction_context(VAJCToken** token, VAJTTokenValueFunction function,
                                                            void* context) {
    BUXTRef<VAJCToken> owned;
    uint32_t status = fetchOwnedToken_withFunction_context(&owned, function, context);
    if (token) {
        if (status != kBUXStatusOK) *token = nullptr;
        else if (owned->retainCount() > 1) *token = owned.get();  // a literal row's shared token, held by its row
        else *token = BUXFAutorelease(owned.detach());
    }
    return status;
}

uint32_t VAJCTokenizer::fetchOwnedToken_withFunction_context(BUXTRef<VAJCToken>* token,
                                                             VAJTTokenValueFunction function, void* context) {
    *token = nullptr;
    if (!iSource || !iLexeme) return kBUXStatusFull;  // no source, or made without a table
    bool matched = false;
    for (;;) {
        if (iInLen - iInPos <= iPeekSize && !refill()) {
            if (iStopped) return kBUXStatusRefused;
            // The end of the input.
            if (!matched) return kBUXStatusFull;
            iPeek[0] = 0;
            int32_t row = firstAccepting(true, false, iPeek, 0);
            if (row < 0) return kBUXStatusFailure;
            return cut(token, row, function, context);
        }
        uint32_t n = iInLen - iInPos;
        if (n > iPeekSize + 1) n = iPeekSize + 1;
        const uint8_t* window = iIn + iInPos;

        if (iLexLength + 1 >= iLexCapacity) {
            uint32_t grown = iLexCapacity + (iLexCapacity / 2 > kLexemeStep ? iLexCapacity / 2 : kLexemeStep);
            char* bigger = grown > iLexCapacity ? static_cast<char*>(realloc(iLexeme, grown)) : nullptr;
            if (!bigger) {
                iInPos += n;  // the failed step leaves the source past its peeked bytes
                return isspace(uint8_t(iLexeme[0])) ? kBUXStatusNoMemory : kBUXStatusFailure;
            }
            iLexeme = bigger;
            iLexCapacity = grown;
        }

        uint8_t byte = window[0];
        if (iLexLength == 0) {
            iLexFrozen = false;
            if (!startLexeme(byte)) return kBUXStatusNoMemory;
            // No row begins a token with this byte (a NUL, a stray byte of broken UTF-8): the
            // fetch fails here, the position on the byte, and the byte is spent.
            if ((iCandidateCount == 0 || byte == 0) && iRefusesStrayBytes) {
                ++iInPos;
                return kBUXStatusFailure;
            }
            int32_t single = iModeTable->single[byte];
            if (single >= 0) {
                iLexeme[0] = char(byte);
                iLexeme[iLexLength = 1] = 0;
                if (byte == '\r' || byte == '\n') {
                    ++iRow;
                    iCol = 0;
                } else {
                    ++iCol;
                }
                ++iInPos;
                return cut(token, single, function, context);
            }
            if (iRunnable) {
                // The first bytes in one run too, when the rows allow it.
                bool grows = true;
                matched = takeRun(false, &grows);
                if (iLexLength > 0) {
                    if (!grows) {
                        iPeek[0] = 0;
                        int32_t row = firstAccepting(true, false, iPeek, 0);
                        if (row >= 0) return cut(token, row, function, context);
                    }
                    continue;
                }
            }
        }
        if (byte == 0 && iRefusesStrayBytes && iLexLength > 0) {
            // A NUL byte belongs to no token: the lexeme before it is cut when a row accepts it,
            // and the next fetch fails on the NUL; otherwise this one fails there.
            if (matched) {
                iPeek[0] = 0;
                int32_t row = firstAccepting(true, false, iPeek, 0);
                if (row >= 0) return cut(token, row, function, context);
            }
            ++iInPos;
            return kBUXStatusFailure;
        }
        iLexeme[iLexLength++] = char(byte);
        iLexeme[iLexLength] = 0;
        uint32_t savedRow = iRow, savedCol = iCol;
        if (byte == '\r' || byte == '\n') {
            ++iRow;
            iCol = 0;
        } else {
            ++iCol;
        }
        if (iCandidateAutomata || byte == 0) advanceRows(byte);

        // The bytes after the one just added, for match functions (counted up to a NUL byte).
        uint32_t following = 0;
        uint32_t peeked = 0;  // the step's bytes up to the first NUL byte
        if (iCandidateFunctions) {
            while (peeked < n && window[peeked]) {
                iPeek[peeked] = char(window[peeked]);
                ++peeked;
            }
            iPeek[peeked] = 0;
            following = peeked ? peeked - 1 : 0;
        }

        bool accepted = firstAccepting(false, false, iPeek + 1, following) >= 0;
        if (accepted || !matched) {
            // Accepted, or not accepted yet: the lexeme keeps growing.
            matched = matched || accepted;
            ++iInPos;
            if (iRunnable) {
                bool grows = true;
                matched = takeRun(matched, &grows);
                if (!grows) {
                    // The next byte would only be taken back: the lexeme is cut here.
                    iPeek[0] = 0;
                    int32_t row = firstAccepting(true, false, iPeek, 0);
                    if (row >= 0) return cut(token, row, function, context);
                }
            }
            continue;
        }

        // The lexeme grew one byte too far: cut it before that byte.
        iLexeme[--iLexLength] = 0;
        iRow = savedRow;
        iCol = savedCol;
        // Match functions are shown the whole peek of this step, the removed byte first.
        int32_t row = firstAccepting(true, true, iPeek, peeked);
        if (row < 0) {
            // Left as at the failure: the lexeme keeps its bytes and the step's bytes are spent.
            for (uint32_t k = 0; k < iCandidateCount; ++k) {
                Row& r = iRows[iCandidates[k]];
                if (r.kind == kRegexRow) r.current = r.previous;
            }
            iLexFrozen = memchr(iLexeme, 0, iLexLength) != nullptr;
            iInPos += n;
            return kBUXStatusFailure;
        }
        // The removed byte is read again by the next fetch.
        return cut(token, row, function, context);
    }
}

// Makes the token of a row from the lexeme. After a cut in the middle of the input the lexeme is
// emptied; at the end of the input it keeps the text and the next fetch answers 10.
uint32_t VAJCTokenizer::cut(BUXTRef<VAJCToken>* token, int32_t index, VAJTTokenValueFunction function,
                            void* context) {
    Row& row = iRows[index];
    bool atEnd = iInPos >= iInLen && iInEnd;
    uint32_t status = kBUXStatusOK;
    if (row.kind == kLiteralRow) {
        *token = row.shared;
    } else {
        BUXBObject* value = nullptr;
        if (function) status = function(row.identifier, iLexeme, context, &value);
        if (status == kBUXStatusOK) {
            VAJCToken* made = iSpareTokenCount ? iSpareTokens[--iSpareTokenCount] : VAJCToken::alloc();
            made = made ? made->initWithIdentifier_andGenre_andValue(row.identifier, row.genre, value) : nullptr;
            if (!made) status = kBUXStatusNoMemory;
            *token = BUXTRef<VAJCToken>::adopt(made);
        }
    }
    if (!atEnd) {
        iLexLength = 0;
        iLexeme[0] = 0;
    }
    if (status == kBUXStatusOK && row.nextMode) iMode = row.nextMode;
    return status;
}
