#include "reasoning/knowledge/plain_blocks.h"

#include <cstring>
#include <memory>
#include <new>

#include "bux/deque.h"
#include "bux/status.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/statement.h"

namespace DUVGrammar {

namespace {

// Longer names and numerals are left to the rule processor.
constexpr uint32_t kNameMax = 256;
constexpr uint32_t kNumeralMax = 64;
// Facts with more terms are left to the rule processor.
constexpr uint32_t kTermsMax = 64;
// Longer string bodies are left to the rule processor.
constexpr uint32_t kStringMax = 4096;

bool IsAsciiAlpha(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// The bytes after the first of an identifier: [[:alnum:]] and "-_.+*".
bool IsNameByte(uint8_t c) {
    return IsAsciiAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '*';
}

// The length of the well-formed UTF-8 sequence of more than one byte at p (no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 for anything else.
uint32_t Utf8Sequence(const uint8_t* p, const uint8_t* end) {
    uint8_t c = *p;
    uint32_t n;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (end - p < n || p[1] < low || p[1] > high) return 0;
    for (uint32_t k = 2; k < n; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return n;
}

struct Scanner {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t row;
    uint32_t column;

    bool atEnd() const { return p >= end; }
    uint8_t peek() const { return *p; }
    // One byte that is not a line end.
    void step() {
        ++p;
        ++column;
    }

    // Passes blanks, line ends and comments. False on what only the rule processor may judge: a
    // NUL byte, a comment that the text ends in.
    bool skipTrivia() {
        while (p < end) {
            uint8_t c = *p;
            if (c == ' ' || c == '\t' || c == '\f') {
                step();
            } else if (c == '\n' || c == '\r') {
                ++p;
                ++row;
                column = 0;
            } else if (c == '/' && end - p >= 2 && p[1] == '/') {
                // Up to the line end (a form feed ends it too), which is read as a line end.
                step();
                step();
                for (;;) {
                    if (p >= end || *p == 0) return false;
                    if (*p == '\n' || *p == '\r' || *p == '\f') break;
                    step();
                }
            } else if (c == '/' && end - p >= 2 && p[1] == '*') {
                // Up to the first "*/" after the "/*".
                step();
                step();
                for (;;) {
                    if (p >= end || *p == 0) return false;
                    if (*p == '*' && end - p >= 2 && p[1] == '/') {
                        step();
                        step();
                        break;
                    }
                    if (*p == '\n' || *p == '\r') {
                        ++p;
                        ++row;
                        column = 0;
                    } else {
                        step();
                    }
                }
            } else {
                return true;
            }
        }
        return true;
    }

    // An identifier into `name` (NUL-terminated); false when none starts here or it is too long.
    bool name(char* out) {
        if (p >= end || !IsAsciiAlpha(*p)) return false;
        uint32_t n = 0;
        while (p < end && IsNameByte(*p)) {
            if (n + 1 >= kNameMax) return false;
            out[n++] = char(*p);
            step();
        }
        out[n] = 0;
        return true;
    }

    // A string between double quotes, the scanner on the opening one, its body into `out`
    // (NUL-terminated, escapes not yet replaced). The body runs to the first quote not taken by
    // a backslash, as the string rows cut it. Only printable ASCII, tabs and well-formed UTF-8
    // are read here: line ends, control bytes and other bytes are for the rule processor.
    bool string(char* out) {
        step();  // the opening quote
        uint32_t n = 0;
        for (;;) {
            if (p >= end) return false;
            uint8_t c = *p;
            if (c == '"') break;
            uint32_t run = 1;
            if (c == '\\') {
                // The escaped byte belongs to the body whatever it is, a quote among them.
                if (end - p < 2) return false;
                run = 2;
                c = p[1];
            }
            if (c >= 0x80) {
                uint32_t sequence = Utf8Sequence(p + run - 1, end);
                if (!sequence) return false;
                run += sequence - 1;
            } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return false;
            }
            if (n + run >= kStringMax) return false;
            for (uint32_t k = 0; k < run; ++k) {
                out[n++] = char(*p);
                step();
            }
        }
        step();  // the closing quote
        out[n] = 0;
        return true;
    }

    // A numeral as the number row cuts it, longest first:
    // [-+]?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]*)?([uf])?
    bool numeral(char* out) {
        uint32_t n = 0;
        auto take = [&]() {
            if (n + 1 >= kNumeralMax) return false;
            out[n++] = char(*p);
            step();
            return true;
        };
        if (p < end && (*p == '-' || *p == '+') && !take()) return false;
        if (p >= end || !IsDigit(*p)) return false;
        while (p < end && IsDigit(*p))
            if (!take()) return false;
        if (p < end && *p == '.') {
            if (!take()) return false;
            while (p < end && IsDigit(*p))
                if (!take()) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            if (!take()) return false;
            if (p < end && (*p == '-' || *p == '+') && !take()) return false;
            while (p < end && IsDigit(*p))
                if (!take()) return false;
        }
        if (p < end && (*p == 'u' || *p == 'f') && !take()) return false;
        out[n] = 0;
        return true;
    }
};

double RealOf(const Numeral& numeral) {
    switch (numeral.kind) {
    case Numeral::kReal: return numeral.real;
    case Numeral::kUint: return static_cast<double>(numeral.uint);
    default: return static_cast<double>(numeral.sint);
    }
}

// The terms of one fact, each held once until the list holds them.
struct Terms {
    DUVBTerm* items[kTermsMax];
    bool owned[kTermsMax];
    uint32_t count = 0;

    ~Terms() { clear(); }
    void clear() {
        for (uint32_t k = 0; k < count; ++k)
            if (owned[k]) items[k]->release();
        count = 0;
    }
};

class BlockReader {
public:
    BlockReader(State* state, const TextCursor& cursor)
        : iState(state), iScan{cursor.bytes + cursor.offset, cursor.bytes + cursor.length, cursor.row, cursor.column} {}

    DUVCManifesto* read(TextCursor* cursor);

private:
    DUVCSymbol* symbol(const char* text) { return iState->symbolForText(text); }
    bool term(Terms* terms);
    bool fact(BUXCString* label, BUXCObjectDeque* statements);
    DUVCFrame* properties();

    State* iState;
    Scanner iScan;
    char iText[kNameMax > kNumeralMax ? kNameMax : kNumeralMax];
    // Room for a string body, made at the first string (readers may run on small stacks).
    std::unique_ptr<char[]> iBody;
};

// One term: a symbol not followed by arguments, a string or a number.
bool BlockReader::term(Terms* terms) {
    if (iScan.atEnd() || terms->count == kTermsMax) return false;
    uint8_t c = iScan.peek();
    uint32_t k = terms->count;
    if (IsAsciiAlpha(c)) {
        if (!iScan.name(iText)) return false;
        DUVCSymbol* made = symbol(iText);
        if (!made) return false;
        terms->items[k] = made;  // held by the string cache (or the release pool)
        terms->owned[k] = false;
    } else if (c == '"') {
        if (!iBody) iBody.reset(new (std::nothrow) char[kStringMax]);
        if (!iBody || !iScan.string(iBody.get())) return false;
        Unescape(iBody.get());
        // The text in the term's own block: a string read in bulk is mostly one fact's own, and
        // interning it would keep it in the cache for the rest of the run.
        DUVCString* made = DUVCString::newWithBytes_length(iBody.get(), std::strlen(iBody.get()));
        if (!made) return false;
        terms->items[k] = made;
        terms->owned[k] = true;
    } else if (IsDigit(c) || c == '-' || c == '+') {
        if (!iScan.numeral(iText)) return false;
        Numeral numeral;
        if (ParseNumeral(iText, &numeral) != kBUXStatusOK) return false;
        // The value in the term itself: one object for a fact's number instead of two.
        DUVCNumber* made;
        switch (numeral.kind) {
        case Numeral::kReal: made = DUVCNumber::newWithReal(numeral.real); break;
        case Numeral::kUint: made = DUVCNumber::newWithUint(numeral.uint); break;
        default: made = DUVCNumber::newWithSint(numeral.sint); break;
        }
        if (!made) return false;
        terms->items[k] = made;
        terms->owned[k] = true;
    } else {
        return false;
    }
    terms->count = k + 1;
    return true;
}

// "{name = value, ...}" after the block's label, each value a symbol or a number: the frame the
// rules make of it (a later slot of a name replaces the earlier value in its place). The scanner
// stands on the "{". Nothing for anything else, which the rules read.
DUVCFrame* BlockReader::properties() {
    iScan.step();  // "{"
    if (!iScan.skipTrivia() || iScan.atEnd()) return nullptr;
    Terms values;
    DUVCSymbol* names[kTermsMax];
    if (iScan.peek() != '}') {
        for (;;) {
            if (values.count == kTermsMax || !iScan.name(iText)) return nullptr;
            DUVCSymbol* name = symbol(iText);
            if (!name || !iScan.skipTrivia() || iScan.atEnd() || iScan.peek() != '=') return nullptr;
            iScan.step();
            if (!iScan.skipTrivia()) return nullptr;
            names[values.count] = name;
            if (!term(&values) || !iScan.skipTrivia() || iScan.atEnd()) return nullptr;
            uint8_t c = iScan.peek();
            if (c == '}') break;
            if (c != ',') return nullptr;
            iScan.step();
            if (!iScan.skipTrivia()) return nullptr;
        }
    }
    iScan.step();  // "}"
    DUVCFrame* frame = DUVCFrame::frameWithCapacity(values.count);
    for (uint32_t k = 0; frame && k < values.count; ++k)
        if (frame->store_forLabel(values.items[k], names[k]) != kBUXStatusOK) frame = nullptr;
    return frame;
}

// "(terms) [:= number];" as a statement of the block's label.
bool BlockReader::fact(BUXCString* label, BUXCObjectDeque* statements) {
    Terms terms;
    iScan.step();  // "("
    if (!iScan.skipTrivia() || iScan.atEnd()) return false;
    if (iScan.peek() != ')') {
        for (;;) {
            if (!term(&terms) || !iScan.skipTrivia() || iScan.atEnd()) return false;
            uint8_t c = iScan.peek();
            if (c == ')') break;
            if (c != ',') return false;
            iScan.step();
            if (!iScan.skipTrivia()) return false;
        }
    }
    iScan.step();  // ")"
    if (!iScan.skipTrivia() || iScan.atEnd()) return false;
    double value = 1.0;
    if (iScan.peek() == ':') {
        if (iScan.end - iScan.p < 2 || iScan.p[1] != '=') return false;
        iScan.step();
        iScan.step();
        if (!iScan.skipTrivia() || iScan.atEnd()) return false;
        uint8_t c = iScan.peek();
        if (!(IsDigit(c) || c == '-' || c == '+') || !iScan.numeral(iText)) return false;
        Numeral numeral;
        if (ParseNumeral(iText, &numeral) != kBUXStatusOK) return false;
        value = RealOf(numeral);
        // A truth outside [0, 1] is an error, which the rule processor reports.
        if (!(value >= 0.0 && value <= 1.0)) return false;
        if (!iScan.skipTrivia() || iScan.atEnd()) return false;
    }
    if (iScan.peek() != ';') return false;
    iScan.step();

    // The statement and its term list in one block: facts read in bulk are most of what a large
    // knowledge holds.
    DUVCStatement* statement =
        DUVCStatement::newWithLabel_terms_count_andValue(label, terms.items, terms.count, float(value));
    if (!statement) return false;
    terms.clear();
    uint32_t status = statements->append(statement);
    statement->release();
    return status == kBUXStatusOK;
}

DUVCManifesto* BlockReader::read(TextCursor* cursor) {
    if (!iScan.skipTrivia() || !iScan.name(iText)) return nullptr;
    DUVCSymbol* labelSymbol = symbol(iText);
    if (!labelSymbol) return nullptr;
    BUXCString* label = labelSymbol->value();
    // "{" then "(": a block of clauses. "{" then anything else is the block's properties, read
    // here when they are plain ("{index = 0}"), and the block follows.
    if (!iScan.skipTrivia() || iScan.atEnd() || iScan.peek() != '{') return nullptr;
    DUVCFrame* properties = nullptr;
    {
        Scanner start = iScan;
        iScan.step();
        if (!iScan.skipTrivia() || iScan.atEnd()) return nullptr;
        if (iScan.peek() != '(') {
            iScan = start;
            properties = this->properties();
            if (!properties || !iScan.skipTrivia() || iScan.atEnd() || iScan.peek() != '{') return nullptr;
            iScan.step();
            if (!iScan.skipTrivia() || iScan.atEnd() || iScan.peek() != '(') return nullptr;
        }
    }

    BUXCObjectDeque* made = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> statements = BUXTRef<BUXCObjectDeque>::adopt(made ? made->initWithCapacity(64) : nullptr);
    if (!statements) return nullptr;
    for (;;) {
        if (iState->stopRequested()) return nullptr;
        if (!fact(label, statements.get()) || !iScan.skipTrivia() || iScan.atEnd()) return nullptr;
        if (iScan.peek() == '}') break;
        if (iScan.peek() != '(') return nullptr;
    }
    iScan.step();  // "}"

    // A block of plain facts has no rules: its prototypes deque gets the one slot that an empty
    // deque keeps once compacted (room for every fact would be a large block freed at once,
    // which the C library keeps mapped long after the load).
    BUXCObjectDeque* prototypes = BUXCObjectDeque::dequeWithCapacity(1);
    if (!properties) properties = DUVCFrame::frameWithCapacity(0);
    if (!prototypes || !properties) return nullptr;
    prototypes->compact();
    statements->compact();
    DUVCKnowledge* knowledge =
        DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(label, prototypes, statements.get());
    DUVCManifesto* manifesto =
        knowledge ? DUVCManifesto::manifestoWithLabel_properties_andKnowledge(label, properties, knowledge) : nullptr;
    if (!manifesto) return nullptr;
    cursor->offset = uint64_t(iScan.p - cursor->bytes);
    cursor->row = iScan.row;
    cursor->column = iScan.column;
    manifesto->retain();
    return manifesto;
}

}  // namespace

DUVCManifesto* ReadPlainBlock(State* state, TextCursor* cursor) {
    if (!state || !cursor || !cursor->bytes || cursor->offset >= cursor->length) return nullptr;
    BlockReader reader(state, *cursor);
    return reader.read(cursor);
}

}  // namespace DUVGrammar
