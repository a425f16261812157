#include "reasoning/knowledge/plain_blocks.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "bux/deque.h"
#include "bux/hash.h"
#include "bux/release_pool.h"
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

// The kinds of bytes names are made of, one look-up a byte: the first of an identifier
// ([[:alpha:]] in ASCII), and those after it ([[:alnum:]] and "-_.+*").
constexpr uint8_t kNameFirst = 1;
constexpr uint8_t kNameNext = 2;
struct NameBytes {
    uint8_t of[256] = {};
    constexpr NameBytes() {
        for (int c = 0; c < 256; ++c) {
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool next = alpha || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '+' || c == '*';
            of[c] = uint8_t((alpha ? kNameFirst : 0) | (next ? kNameNext : 0));
        }
    }
};
constexpr NameBytes kNameBytes;

bool IsAsciiAlpha(uint8_t c) { return kNameBytes.of[c] & kNameFirst; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsNameByte(uint8_t c) { return kNameBytes.of[c] & kNameNext; }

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

    // The same without the copy: the name's bytes where they lie in the text.
    bool nameInPlace(const char** chars, uint32_t* length) {
        if (p >= end || !IsAsciiAlpha(*p)) return false;
        const uint8_t* from = p;
        const uint8_t* q = p;
        // At most kNameMax - 1 bytes: a longer name is left to the rule processor.
        const uint8_t* most = uint64_t(end - from) > kNameMax - 1 ? from + (kNameMax - 1) : end;
        while (q < most && IsNameByte(*q)) ++q;
        if (q == most && q < end && IsNameByte(*q)) return false;
        *chars = reinterpret_cast<const char*>(from);
        *length = uint32_t(q - from);
        column += uint32_t(q - from);
        p = q;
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

// Statements made, each held once, in order: in a block of the C library while few, then in pages
// mapped for them alone, which go back to the system once the statements are taken (a heap would
// keep what a large block's run took, grown step by step, for the rest of the run).
class StatementRun {
public:
    // `mapped`: in mapped pages from the first statement (a part of a large block).
    explicit StatementRun(bool mapped) : iMappedOnly(mapped) {}
    ~StatementRun() {
        for (uint64_t k = 0; k < iCount; ++k) iItems[k]->release();
        drop();
    }
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;

    uint64_t count() const { return iCount; }
    BUXBObject* const* items() const { return iItems; }
    // Keeps a statement the caller hands over; false (the statement released) when memory runs out.
    bool append(BUXBObject* statement) {
        if (iCount == iCapacity && !grow(iCount + 1)) {
            statement->release();
            return false;
        }
        iItems[iCount++] = statement;
        return true;
    }
    // Takes every statement of another run, in order, leaving it empty.
    bool appendAll(StatementRun* other) {
        if (!other->iCount) return true;
        if (iCapacity - iCount < other->iCount && !grow(iCount + other->iCount)) return false;
        std::memcpy(iItems + iCount, other->iItems, size_t(other->iCount) * sizeof(BUXBObject*));
        iCount += other->iCount;
        other->iCount = 0;
        return true;
    }
    // The statements were taken by someone else.
    void forget() { iCount = 0; }

private:
    static constexpr uint64_t kHeapMost = 8192;
    static constexpr size_t kPage = 4096;

    bool grow(uint64_t need) {
        uint64_t capacity = iCapacity ? iCapacity * 2 : (iMappedOnly ? 16384 : 256);
        if (capacity < need) capacity = need;
        if (capacity > SIZE_MAX / sizeof(BUXBObject*) / 2) return false;
        if (!iMappedOnly && capacity <= kHeapMost) {
            void* grown = std::realloc(iItems, size_t(capacity) * sizeof(BUXBObject*));
            if (!grown) return false;
            iItems = static_cast<BUXBObject**>(grown);
            iCapacity = capacity;
            return true;
        }
        const size_t bytes = (size_t(capacity) * sizeof(BUXBObject*) + kPage - 1) & ~(kPage - 1);
        void* grown = MAP_FAILED;
#ifdef MREMAP_MAYMOVE
        if (iMapped) grown = mremap(iItems, iMappedBytes, bytes, MREMAP_MAYMOVE);
#endif
        if (grown == MAP_FAILED) {
            grown = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown == MAP_FAILED) return false;
            if (iCount) std::memcpy(grown, iItems, size_t(iCount) * sizeof(BUXBObject*));
            drop();
        }
        iItems = static_cast<BUXBObject**>(grown);
        iMapped = true;
        iMappedBytes = bytes;
        iCapacity = bytes / sizeof(BUXBObject*);
        return true;
    }
    void drop() {
        if (iMapped) munmap(iItems, iMappedBytes);
        else std::free(iItems);
        iItems = nullptr;
        iCapacity = 0;
        iMapped = false;
    }

    BUXBObject** iItems = nullptr;
    uint64_t iCount = 0;
    uint64_t iCapacity = 0;
    size_t iMappedBytes = 0;
    bool iMapped = false;
    bool iMappedOnly;
};

// Facts are read a batch at a time: the names of a batch are interned together (the cache locked
// once, its slots asked for ahead) before the batch's statements are made.
constexpr uint32_t kBatchFacts = 256;
constexpr uint32_t kBatchTerms = 2048;

struct FactBatch {
    // A term read: a name to intern (`name` set, `term` its symbol once interned, held by the
    // cache), or a string or number made for the batch (`name` null, `term` held by the batch).
    struct Pending {
        DUVBTerm* term;
        const char* name;
        uint32_t length;
        uint32_t hash;
    };
    struct Fact {
        uint32_t first;
        uint32_t count;
        float value;
    };

    Pending terms[kBatchTerms];
    uint32_t termCount = 0;
    Fact facts[kBatchFacts];
    uint32_t factCount = 0;
    BUXCStringCache::Text texts[kBatchTerms];
    BUXBObject* symbols[kBatchTerms];

    ~FactBatch() { drop(); }
    bool hasRoomForFact() const { return factCount < kBatchFacts && termCount + kTermsMax <= kBatchTerms; }
    // Lets go of the batch's own terms and empties it.
    void drop() {
        for (uint32_t k = 0; k < termCount; ++k)
            if (!terms[k].name && terms[k].term) terms[k].term->release();
        termCount = factCount = 0;
    }
};

// A large block is read in parts on several threads, each part from a line's start; a part's
// facts count only when the part before it, read to its end, stops exactly where this part's
// first fact starts (a part that began inside a comment does not), so the block's statements
// are those one thread reading it whole would make, in the same order.
struct BlockPart;

// What the readers of a block have read of it so far, and how many names new to the cache they
// found in it: the guess of the names still to come.
struct BlockProgress {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> names{0};
};

class BlockReader {
public:
    BlockReader(State* state, const uint8_t* from, const uint8_t* end, uint32_t row, uint32_t column)
        : iState(state), iScan{from, end, row, column} {}
    BlockReader(State* state, const TextCursor& cursor)
        : BlockReader(state, cursor.bytes + cursor.offset, cursor.bytes + cursor.length, cursor.row, cursor.column) {}

    DUVCManifesto* read(TextCursor* cursor);
    // A part's facts, read on a thread of its own (see BlockPart).
    void readPart(BlockPart* part, BUXCString* label);

private:
    DUVCSymbol* symbol(const char* text) { return iState->symbolForText(text); }
    bool term(Terms* terms);
    // A string or number term, made for the caller; nothing for anything else.
    DUVBTerm* value(uint8_t c);
    bool pendingTerm(FactBatch* batch);
    bool fact(FactBatch* batch);
    bool flush(BUXCString* label, StatementRun* statements);
    bool facts(BUXCString* label, StatementRun* statements, const uint8_t* bound, bool* closed);
    bool factsInParts(BUXCString* label, StatementRun* statements, bool* closed);
    bool stopped() const {
        return iState->stopRequested() || (iCancel && iCancel->load(std::memory_order_relaxed));
    }
    DUVCFrame* properties();
    bool propertyValue(Terms* values);

    State* iState;
    Scanner iScan;
    char iText[kNameMax > kNumeralMax ? kNameMax : kNumeralMax];
    // Room for a string body, made at the first string (readers may run on small stacks).
    std::unique_ptr<char[]> iBody;
    std::unique_ptr<FactBatch> iBatch;
    // The block's facts as far as its first "}" byte (where it ends, or before), what its readers
    // have read of it (the cache's growth is sized by it), and where this reader's read was
    // last counted there.
    const uint8_t* iBlockFrom = nullptr;
    const uint8_t* iBlockTo = nullptr;
    BlockProgress* iProgress = nullptr;
    const uint8_t* iCounted = nullptr;
    // Set when the parts' reads are no longer wanted.
    const std::atomic<bool>* iCancel = nullptr;
};

struct BlockPart {
    const uint8_t* from = nullptr;  // a line's start
    const uint8_t* to = nullptr;    // the next part's start, or the text's end for the last
    const uint8_t* textEnd = nullptr;
    const uint8_t* blockFrom = nullptr;
    const uint8_t* blockTo = nullptr;
    State* state = nullptr;
    BlockProgress* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // What the read found: whether it read plain facts from its first to its end, where its first
    // fact starts (rows counted from `from`), and where it stopped: on the "(" of the first fact
    // at or past `to`, or on the block's "}" (`closed`).
    bool read = false;
    const uint8_t* first = nullptr;
    uint32_t firstRow = 0;
    const uint8_t* stop = nullptr;
    uint32_t stopRow = 0;
    uint32_t stopColumn = 0;
    bool closed = false;
    StatementRun statements{true};
    // Made by the thread that starts the part: a heap that a part's thread made of its own would
    // keep what it took for the rest of the run.
    std::unique_ptr<FactBatch> batch;
};

void ReadBlockPart(BlockPart* part, BUXCString* label) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    {
        BlockReader reader(part->state, part->from, part->textEnd, 0, 0);
        reader.readPart(part, label);
    }
    if (pool) pool->release();
}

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
    } else {
        DUVBTerm* made = value(c);
        if (!made) return false;
        terms->items[k] = made;
        terms->owned[k] = true;
    }
    terms->count = k + 1;
    return true;
}

DUVBTerm* BlockReader::value(uint8_t c) {
    if (c == '"') {
        if (!iBody) iBody.reset(new (std::nothrow) char[kStringMax]);
        if (!iBody || !iScan.string(iBody.get())) return nullptr;
        Unescape(iBody.get());
        // The text in the term's own block: a string read in bulk is mostly one fact's own, and
        // interning it would keep it in the cache for the rest of the run.
        return DUVCString::newWithBytes_length(iBody.get(), std::strlen(iBody.get()));
    }
    if (IsDigit(c) || c == '-' || c == '+') {
        if (!iScan.numeral(iText)) return nullptr;
        Numeral numeral;
        if (ParseNumeral(iText, &numeral) != kBUXStatusOK) return nullptr;
        // The value in the term itself: one object for a fact's number instead of two.
        switch (numeral.kind) {
        case Numeral::kReal: return DUVCNumber::newWithReal(numeral.real);
        case Numeral::kUint: return DUVCNumber::newWithUint(numeral.uint);
        default: return DUVCNumber::newWithSint(numeral.sint);
        }
    }
    return nullptr;
}

// One term of a fact into the batch: a name to intern with the batch's others, or a string or
// number made now.
bool BlockReader::pendingTerm(FactBatch* batch) {
    if (iScan.atEnd()) return false;
    uint8_t c = iScan.peek();
    FactBatch::Pending& pending = batch->terms[batch->termCount];
    if (IsAsciiAlpha(c)) {
        if (!iScan.nameInPlace(&pending.name, &pending.length)) return false;
        pending.hash = BUXFComputeHashcode32(pending.name, pending.length);
        pending.term = nullptr;
    } else {
        pending.name = nullptr;
        pending.term = value(c);
        if (!pending.term) return false;
    }
    ++batch->termCount;
    return true;
}

// A property's value: a symbol, a string or a number, or a list of them ("index = [0, 1]", the
// positions a holder indexes, which most large knowledge files give), made as the rules make it.
bool BlockReader::propertyValue(Terms* values) {
    if (iScan.atEnd() || iScan.peek() != '[') return term(values);
    if (values->count == kTermsMax) return false;
    iScan.step();  // "["
    if (!iScan.skipTrivia() || iScan.atEnd()) return false;
    Terms items;
    if (iScan.peek() != ']') {
        for (;;) {
            if (!term(&items) || !iScan.skipTrivia() || iScan.atEnd()) return false;
            uint8_t c = iScan.peek();
            if (c == ']') break;
            if (c != ',') return false;
            iScan.step();
            if (!iScan.skipTrivia()) return false;
        }
    }
    iScan.step();  // "]"
    DUVCList* list = items.count ? DUVCList::listWithTerms_length(items.items, items.count) : DUVCList::list();
    if (!list) return false;
    values->items[values->count] = list;  // held by the release pool
    values->owned[values->count] = false;
    ++values->count;
    return true;
}

// "{name = value, ...}" after the block's label, each value a symbol, a string, a number or a
// list of them: the frame the rules make of it (a later slot of a name replaces the earlier value
// in its place). The scanner stands on the "{". Nothing for anything else, which the rules read.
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
            if (!propertyValue(&values) || !iScan.skipTrivia() || iScan.atEnd()) return nullptr;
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

// "(terms) [:= number];" into the batch, which has room for it.
bool BlockReader::fact(FactBatch* batch) {
    const uint32_t first = batch->termCount;
    iScan.step();  // "("
    if (!iScan.skipTrivia() || iScan.atEnd()) return false;
    if (iScan.peek() != ')') {
        for (;;) {
            if (batch->termCount - first == kTermsMax) return false;
            if (!pendingTerm(batch) || !iScan.skipTrivia() || iScan.atEnd()) return false;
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
    batch->facts[batch->factCount++] = FactBatch::Fact{first, batch->termCount - first, float(value)};
    return true;
}

// The batch's names interned, its facts made statements of the block's label and appended, and
// the batch emptied.
bool BlockReader::flush(BUXCString* label, StatementRun* statements) {
    FactBatch* batch = iBatch.get();
    uint32_t names = 0;
    for (uint32_t k = 0; k < batch->termCount; ++k) {
        const FactBatch::Pending& pending = batch->terms[k];
        if (pending.name) batch->texts[names++] = BUXCStringCache::Text{pending.name, pending.length, pending.hash};
    }
    if (names) {
        // The names still to come in this block, guessed from those its readers found new so far
        // once a 64th of it has been read, so that the cache grows in few steps.
        uint64_t coming = 0;
        const uint64_t step = uint64_t(iScan.p - iCounted);
        iCounted = iScan.p;
        const uint64_t read = iProgress->bytes.fetch_add(step, std::memory_order_relaxed) + step;
        const uint64_t found = iProgress->names.load(std::memory_order_relaxed);
        const uint64_t block = uint64_t(iBlockTo - iBlockFrom);
        if (found && read * 64 >= block && block > read)
            coming = uint64_t(double(found) / double(read) * double(block - read));
        uint32_t added = 0;
        if (!iState->symbolsForTexts(batch->texts, names, batch->symbols, coming, &added)) {
            batch->drop();
            return false;
        }
        iProgress->names.fetch_add(added, std::memory_order_relaxed);
        names = 0;
        for (uint32_t k = 0; k < batch->termCount; ++k)
            if (batch->terms[k].name) batch->terms[k].term = static_cast<DUVCSymbol*>(batch->symbols[names++]);
    }
    bool made = true;
    for (uint32_t f = 0; made && f < batch->factCount; ++f) {
        const FactBatch::Fact& fact = batch->facts[f];
        DUVBTerm* items[kTermsMax];
        for (uint32_t k = 0; k < fact.count; ++k) items[k] = batch->terms[fact.first + k].term;
        // The statement and its term list in one block: facts read in bulk are most of what a
        // large knowledge holds.
        DUVCStatement* statement = DUVCStatement::newWithLabel_terms_count_andValue(label, items, fact.count, fact.value);
        made = statement && statements->append(statement);
    }
    // The statements hold their terms now.
    batch->drop();
    return made;
}

// Facts up to the block's "}" (true with *closed, the scanner on it), or up to the first fact
// that starts at or past `bound` (true, the scanner on its "("). False when the text is not
// plain facts there or the read is to stop.
bool BlockReader::facts(BUXCString* label, StatementRun* statements, const uint8_t* bound, bool* closed) {
    *closed = false;
    iCounted = iScan.p;
    // Left unset but for its counts: a batch is filled before it is read.
    if (!iBatch) iBatch.reset(new (std::nothrow) FactBatch);
    FactBatch* batch = iBatch.get();
    if (!batch) return false;
    for (;;) {
        if (stopped()) break;
        if (!batch->hasRoomForFact() && !flush(label, statements)) return false;
        if (!fact(batch) || !iScan.skipTrivia() || iScan.atEnd()) break;
        uint8_t c = iScan.peek();
        if (c == '}') {
            *closed = true;
            return flush(label, statements);
        }
        if (c != '(') break;
        if (iScan.p >= bound) return flush(label, statements);
    }
    batch->drop();
    return false;
}

// At most this many threads read a block, each part at least the state's partBytesMin long.
constexpr uint32_t kPartsMax = 4;

void BlockReader::readPart(BlockPart* part, BUXCString* label) {
    iCancel = part->cancel;
    iBlockFrom = part->blockFrom;
    iBlockTo = part->blockTo;
    iProgress = part->progress;
    if (!iScan.skipTrivia() || iScan.atEnd() || iScan.peek() != '(') return;
    part->first = iScan.p;
    part->firstRow = iScan.row;
    iBatch = std::move(part->batch);
    if (!facts(label, &part->statements, part->to, &part->closed)) return;
    part->stop = iScan.p;
    part->stopRow = iScan.row;
    part->stopColumn = iScan.column;
    part->read = true;
}

// The facts of a large block, the scanner on the first: this thread reads the first part while
// others read the rest, then each part is taken when it starts where the one before stopped; from
// a part that does not, this thread reads on alone.
bool BlockReader::factsInParts(BUXCString* label, StatementRun* statements, bool* closed) {
    const uint64_t bytes = uint64_t(iBlockTo - iBlockFrom);
    uint64_t want = iState->partBytesMin ? bytes / iState->partBytesMin : 0;
    unsigned cpus = std::thread::hardware_concurrency();
    if (want > kPartsMax) want = kPartsMax;
    if (cpus && want > cpus) want = cpus;
    std::vector<std::unique_ptr<BlockPart>> parts;
    std::vector<std::thread> threads;
    std::atomic<bool> cancel{false};
    if (want > 1) {
        try {
            for (uint64_t k = 1; k < want; ++k) {
                const uint8_t* at = iBlockFrom + bytes * k / want;
                const uint8_t* floor = parts.empty() ? iBlockFrom : parts.back()->from;
                if (at <= floor) continue;
                const void* line = std::memchr(at, '\n', size_t(iBlockTo - at));
                if (!line) break;
                const uint8_t* from = static_cast<const uint8_t*>(line) + 1;
                if (from >= iBlockTo) break;
                auto made = std::unique_ptr<BlockPart>(new (std::nothrow) BlockPart);
                if (!made) break;
                BlockPart& part = *made;
                part.from = from;
                part.blockFrom = iBlockFrom;
                part.blockTo = iBlockTo;
                part.textEnd = iScan.end;
                part.state = iState;
                part.progress = iProgress;
                part.cancel = &cancel;
                part.batch.reset(new (std::nothrow) FactBatch);
                if (!part.batch) break;
                parts.push_back(std::move(made));
            }
            for (size_t k = 0; k < parts.size(); ++k) parts[k]->to = k + 1 < parts.size() ? parts[k + 1]->from : iScan.end;
            threads.reserve(parts.size());
            for (auto& part : parts) threads.emplace_back(ReadBlockPart, part.get(), label);
        } catch (...) {
            // Fewer threads, or none: what was not started is read here.
            parts.resize(threads.size());
        }
    }
    bool read = facts(label, statements, parts.empty() ? iScan.end : parts.front()->from, closed);
    if (!read) cancel.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
    if (!read) return false;
    for (size_t k = 0; k < parts.size() && !*closed; ++k) {
        BlockPart& part = *parts[k];
        if (!part.read || part.first != iScan.p) {
            // The part began elsewhere than a fact (inside a comment), or did not read: the rest
            // is read here.
            return facts(label, statements, iScan.end, closed);
        }
        if (!statements->appendAll(&part.statements)) return false;
        const uint32_t row = iScan.row - part.firstRow;  // the row of the part's start
        iScan.p = part.stop;
        iScan.row = row + part.stopRow;
        iScan.column = part.stopColumn;
        *closed = part.closed;
    }
    if (*closed) return true;
    // The parts stopped short of the block's end (threads that could not be started).
    return facts(label, statements, iScan.end, closed);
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

    // The block ends at its first "}" byte or later (one in a string or a comment).
    iBlockFrom = iScan.p;
    const void* brace = std::memchr(iScan.p, '}', size_t(iScan.end - iScan.p));
    iBlockTo = brace ? static_cast<const uint8_t*>(brace) : iScan.end;
    bool closed = false;
    BlockProgress progress;
    iProgress = &progress;
    StatementRun run(false);
    if (!factsInParts(label, &run, &closed) || !closed) return nullptr;
    iScan.step();  // "}"
    // The knowledge's deque sized once for its statements.
    BUXCObjectDeque* made = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> statements =
        BUXTRef<BUXCObjectDeque>::adopt(made ? made->initWithCapacity(run.count()) : nullptr);
    if (!statements) return nullptr;
    for (uint64_t k = 0; k < run.count(); ++k) statements->appendAdopting(run.items()[k]);
    run.forget();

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
