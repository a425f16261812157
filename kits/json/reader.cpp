#include "json/reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bux/list.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/string_cache.h"
#include "lexing/processor.h"
#include "lexing/tokenizer.h"

BUX_IMPLEMENT_CLASS(YOXCReader);

namespace {

// Token identifiers.
enum : uint32_t {
    kTokBlank = 1,
    kTokLineEnd = 2,
    kTokColon = 3,
    kTokOpenQuote = 4,
    kTokCloseQuote = 5,
    kTokBody = 6,
    kTokNumber = 7,
    kTokOpenBracket = 8,
    kTokCloseBracket = 9,
    kTokOpenBrace = 10,
    kTokCloseBrace = 11,
    kTokComma = 12,
    kTokTrue = 13,
    kTokFalse = 14,
    kTokNull = 15,
    kTokEmptyString = 16,
};

// Rule identifiers.
enum : uint32_t {
    kRuleString = 1,
    kRuleNumber = 2,
    kRuleConstant = 3,
    kRulePair = 4,
    kRuleCommaPair = 5,
    kRulePairs = 6,
    kRuleElement = 7,
    kRuleCommaElement = 8,
    kRuleElements = 9,
    kRuleValue = 10,
    kRuleArray = 11,
    kRuleFrame = 12,
};

enum : uint32_t { kTagEmptyString = 1, kTagValueString = 1 };

// The body of a quoted string runs up to the first quote that is not escaped: a quote preceded by
// an odd run of backslashes belongs to the body, so a body may end in an escaped backslash.
bool matchQString(const char* lexeme, uint32_t lastIndex, const char*, uint32_t) {
    if (lexeme[lastIndex] != '"' || lastIndex == 0) return true;
    uint32_t backslashes = 0;
    while (backslashes < lastIndex && lexeme[lastIndex - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

const VAJTTokenRow kTokensArray[] = {
    {nullptr, "^[ \t]+$", nullptr, 0, kTokBlank, 1, 1, 0},
    {nullptr, "^[\r\n\f]+$", nullptr, 0, kTokLineEnd, 1, 1, 0},
    {":", nullptr, nullptr, 0, kTokColon, 0, 1, 0},
    {"\"\"", nullptr, nullptr, 0, kTokEmptyString, 0, 1, 0},
    {"\"", nullptr, nullptr, 0, kTokOpenQuote, 0, 1, 2},
    {nullptr, nullptr, matchQString, 0, kTokBody, 0, 2, 4},
    {"\"", nullptr, nullptr, 0, kTokCloseQuote, 0, 4, 1},
    {nullptr, "^[-+]?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]*)?$", nullptr, 0, kTokNumber, 0, 1, 0},
    {"[", nullptr, nullptr, 0, kTokOpenBracket, 0, 1, 0},
    {"]", nullptr, nullptr, 0, kTokCloseBracket, 0, 1, 0},
    {"{", nullptr, nullptr, 0, kTokOpenBrace, 0, 1, 0},
    {"}", nullptr, nullptr, 0, kTokCloseBrace, 0, 1, 0},
    {",", nullptr, nullptr, 0, kTokComma, 0, 1, 0},
    {"true", nullptr, nullptr, 0, kTokTrue, 2, 1, 0},
    {"false", nullptr, nullptr, 0, kTokFalse, 2, 1, 0},
    {"null", nullptr, nullptr, 0, kTokNull, 2, 1, 0},
};

constexpr uint32_t kZeroOrMore = kVAJElementOptional | kVAJElementRepeat;

const VAJTIdiomElement kIdiomString[] = {
    {kVAJElementToken, kTokOpenQuote, 0}, {kVAJElementToken, kTokBody, 0}, {kVAJElementToken, kTokCloseQuote, 0}};
const VAJTIdiomElement kIdiomEmptyString[] = {{kVAJElementToken, kTokEmptyString, 0}};
const VAJTIdiomElement kIdiomNumber[] = {{kVAJElementToken, kTokNumber, 0}};
const VAJTIdiomElement kIdiomSymbol[] = {{kVAJElementGenre, 2, 0}};
const VAJTIdiomElement kIdiomPair[] = {
    {kVAJElementIdiom, kRuleString, 0}, {kVAJElementToken, kTokColon, 0}, {kVAJElementIdiom, kRuleValue, 0}};
const VAJTIdiomElement kIdiomCPair[] = {{kVAJElementToken, kTokComma, 0}, {kVAJElementIdiom, kRulePair, 0}};
const VAJTIdiomElement kIdiomPairs[] = {{kVAJElementIdiom, kRulePair, 0}, {kVAJElementIdiom, kRuleCommaPair, kZeroOrMore}};
const VAJTIdiomElement kIdiomElement[] = {{kVAJElementIdiom, kRuleValue, 0}};
const VAJTIdiomElement kIdiomCElement[] = {{kVAJElementToken, kTokComma, 0}, {kVAJElementIdiom, kRuleElement, 0}};
const VAJTIdiomElement kIdiomElements[] = {
    {kVAJElementIdiom, kRuleElement, 0}, {kVAJElementIdiom, kRuleCommaElement, kZeroOrMore}};
const VAJTIdiomElement kIdiomValue_1[] = {{kVAJElementIdiom, kRuleString, 0}};
const VAJTIdiomElement kIdiomValue_2[] = {{kVAJElementIdiom, kRuleNumber, 0}};
const VAJTIdiomElement kIdiomValue_3[] = {{kVAJElementIdiom, kRuleConstant, 0}};
const VAJTIdiomElement kIdiomValue_4[] = {{kVAJElementIdiom, kRuleFrame, 0}};
const VAJTIdiomElement kIdiomValue_5[] = {{kVAJElementIdiom, kRuleArray, 0}};
const VAJTIdiomElement kIdiomArray[] = {
    {kVAJElementToken, kTokOpenBracket, 0}, {kVAJElementIdiom, kRuleElements, kVAJElementOptional},
    {kVAJElementToken, kTokCloseBracket, 0}};
const VAJTIdiomElement kIdiomFrame[] = {
    {kVAJElementToken, kTokOpenBrace, 0}, {kVAJElementIdiom, kRulePairs, kVAJElementOptional},
    {kVAJElementToken, kTokCloseBrace, 0}};

const VAJTIdiomRow kIdiomsArray[] = {
    {kRuleString, 0, kIdiomString, 3},
    {kRuleString, kTagEmptyString, kIdiomEmptyString, 1},
    {kRuleNumber, 0, kIdiomNumber, 1},
    {kRuleConstant, 0, kIdiomSymbol, 1},
    {kRulePair, 0, kIdiomPair, 3},
    {kRuleCommaPair, 0, kIdiomCPair, 2},
    {kRulePairs, 0, kIdiomPairs, 2},
    {kRuleElement, 0, kIdiomElement, 1},
    {kRuleCommaElement, 0, kIdiomCElement, 2},
    {kRuleElements, 0, kIdiomElements, 2},
    {kRuleValue, kTagValueString, kIdiomValue_1, 1},
    {kRuleValue, 2, kIdiomValue_2, 1},
    {kRuleValue, 3, kIdiomValue_3, 1},
    {kRuleValue, 12, kIdiomValue_4, 1},
    {kRuleValue, 11, kIdiomValue_5, 1},
    {kRuleArray, 0, kIdiomArray, 3},
    {kRuleFrame, 0, kIdiomFrame, 3},
};

// Every level of nesting costs the processor at most five rows (value, frame or array, pairs or
// elements, comma pair or element, pair or element).
constexpr uint32_t kRowDepthLimit = 5 * kYOXReaderMaxNesting + 3;

char Unescaped(char c) {
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    case '\\': return '\\';
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return 0;
    }
}

void Unescape(char* text) {
    char* w = strchr(text, '\\');
    if (!w) return;
    const char* r = w;
    while (*r) {
        if (*r == '\\' && r[1]) {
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

// Reals when the text has a fraction or an exponent; integers are signed, or unsigned above the
// signed range; anything out of range is refused.
uint32_t ConvertNumber(const char* text, BUXBObject** value) {
    char* end = nullptr;
    BUXCNumber* number = nullptr;
    errno = 0;
    if (strpbrk(text, ".eE")) {
        double d = strtod(text, &end);
        // Out of range either way: too large, or so small that it reads as 0 (1e-99999); a
        // subnormal value still reads.
        if (end == text || *end || std::isinf(d) || (errno == ERANGE && d == 0)) return kBUXStatusWrongType;
        number = BUXCNumber::numberWithReal(d);
    } else {
        long long v = strtoll(text, &end, 10);
        if (end == text || *end) return kBUXStatusWrongType;
        if (errno == ERANGE) {
            if (strchr(text, '-')) return kBUXStatusWrongType;
            errno = 0;
            unsigned long long u = strtoull(text, &end, 10);
            if (errno == ERANGE || *end) return kBUXStatusWrongType;
            number = BUXCNumber::numberWithUint(u);
        } else {
            number = BUXCNumber::numberWithSint(v);
        }
    }
    if (!number) return kBUXStatusNoMemory;
    *value = number;
    return kBUXStatusOK;
}

uint32_t TokenValue(uint32_t identifier, char* text, void* context, BUXBObject** value) {
    YOXCReader::State* state = static_cast<YOXCReader::State*>(context);
    if (identifier == kTokBody) {
        Unescape(text);
        BUXCString* string = state->cache->store(text);
        if (!string) return kBUXStatusNoMemory;
        *value = string;
        return kBUXStatusOK;
    }
    if (identifier == kTokNumber) return ConvertNumber(text, value);
    return kBUXStatusOK;
}

bool TokenFilter(VAJCToken* token, void*) {
    return token->identifier() != kTokBlank && token->identifier() != kTokLineEnd;
}

bool AtomFilter(VAJBAtom*, void*) { return true; }

BUXBObject* AtomValue(BUXCObjectList* atoms, uint64_t index) {
    BUXBObject* atom = atoms->atIndex(index);
    return atom ? static_cast<VAJBAtom*>(atom)->value() : nullptr;
}

uint32_t IdiomValue(uint32_t identifier, uint32_t tag, BUXCObjectList* atoms, void* context, BUXBObject** value) {
    YOXCReader::State* state = static_cast<YOXCReader::State*>(context);
    uint64_t count = atoms->count();
    BUXBObject* made = nullptr;
    switch (identifier) {
    case kRuleString:
        // The interned text: a label is used as it is, a value is wrapped by the value rule.
        made = tag == kTagEmptyString ? state->cache->store("") : AtomValue(atoms, 1);
        break;
    case kRuleNumber: {
        BUXBObject* number = AtomValue(atoms, 0);
        if (number) made = YOXCNumber::numberWithValue(static_cast<BUXCNumber*>(number));
        break;
    }
    case kRuleConstant: {
        VAJBAtom* atom = static_cast<VAJBAtom*>(atoms->atIndex(0));
        if (!atom || !atom->isToken()) return kBUXStatusMalformed;
        switch (atom->identifier()) {
        case kTokTrue: made = state->yes; break;
        case kTokFalse: made = state->no; break;
        case kTokNull: made = state->null; break;
        default: return kBUXStatusMalformed;
        }
        break;
    }
    case kRulePair: {
        if (count != 3) return kBUXStatusMalformed;
        BUXCString* label = static_cast<BUXCString*>(AtomValue(atoms, 0));
        YOXBValue* member = static_cast<YOXBValue*>(AtomValue(atoms, 2));
        if (!label || !member) return kBUXStatusMalformed;
        if (state->memberCount == state->memberCapacity) {
            uint32_t grown = state->memberCapacity ? state->memberCapacity * 2 : 64;
            void* bigger = realloc(state->members, sizeof(YOXCReader::Member) * grown);
            if (!bigger) return kBUXStatusNoMemory;
            state->members = static_cast<YOXCReader::Member*>(bigger);
            state->memberCapacity = grown;
        }
        label->retain();
        member->retain();
        state->members[state->memberCount++] = YOXCReader::Member{label, member};
        made = label;  // the pair's own value only identifies it
        break;
    }
    case kRuleCommaPair:
    case kRuleCommaElement:
        made = AtomValue(atoms, 1);
        break;
    case kRulePairs: {
        // This frame's members are the last `count` pairs read (inner frames took theirs when
        // they were done); they go straight into the frame that the frame rule hands out, a later
        // pair with the same label replacing the earlier one in its place.
        if (count > state->memberCount) return kBUXStatusMalformed;
        uint32_t first = state->memberCount - uint32_t(count);
        for (uint64_t i = 0; i < count; ++i)
            if (AtomValue(atoms, i) != state->members[first + i].label) return kBUXStatusMalformed;
        YOXCFrame* frame = YOXCFrame::frameWithCapacity(count);
        for (uint32_t i = first; frame && i < state->memberCount; ++i)
            if (frame->store_forLabel(state->members[i].value, state->members[i].label) != kBUXStatusOK) frame = nullptr;
        state->dropMembers(first);
        made = frame;
        break;
    }
    case kRuleValue:
        if (tag == kTagValueString) {
            BUXBObject* text = AtomValue(atoms, 0);
            made = text ? YOXCString::stringWithValue(static_cast<BUXCString*>(text)) : nullptr;
            break;
        }
        made = AtomValue(atoms, 0);
        break;
    case kRuleElement:
        made = AtomValue(atoms, 0);
        break;
    case kRuleElements: {
        YOXCArray* array = YOXCArray::arrayWithCapacity(count);
        for (uint64_t i = 0; array && i < count; ++i) {
            BUXBObject* element = AtomValue(atoms, i);
            if (!element || array->append(static_cast<YOXBValue*>(element)) != kBUXStatusOK) array = nullptr;
        }
        made = array;
        break;
    }
    case kRuleArray: {
        VAJBAtom* inner = static_cast<VAJBAtom*>(atoms->atIndex(1));
        made = inner && inner->isIdiom() ? inner->value() : YOXCArray::arrayWithCapacity(0);
        break;
    }
    case kRuleFrame: {
        VAJBAtom* inner = static_cast<VAJBAtom*>(atoms->atIndex(1));
        if (!inner) return kBUXStatusMalformed;
        if (!inner->isIdiom()) {
            if (inner->identifier() != kTokCloseBrace) return kBUXStatusMalformed;
            made = YOXCFrame::frameWithCapacity(0);
            break;
        }
        made = inner->value();  // the frame the pairs were stored in
        break;
    }
    default:
        break;
    }
    if (!made) return kBUXStatusNoMemory;
    *value = made;
    return kBUXStatusOK;
}

// --- The direct reader ---
//
// Well-formed documents, which is nearly all of them, are read straight from the bytes by the
// reader below rather than by the tokenizer and the rule processor. It builds the very tree the
// tables build (the same values, interned texts, capacities and member order) and leaves the
// stream at the same place, just after the document's closing brace. Whatever it does not know
// for certain the tables read alike (any error, a NUL byte in a text, nesting deeper than the
// bound, a number that does not convert) it leaves to them: it answers false and the tables read
// the document again from its start, which also gives the error its status and position.

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// A byte that may follow a number or a constant in a well-formed document.
bool IsDelimiter(uint8_t c) { return IsBlank(c) || c == ',' || c == '}' || c == ']'; }

class DirectReader {
public:
    DirectReader(YOXCReader::State* state, const uint8_t* bytes, size_t length)
        : iState(state), iBegin(bytes), iAt(bytes), iEnd(bytes + length) {}
    ~DirectReader() {
        dropMembers(0);
        free(iText);
        free(iMembers);
    }

    // The document's frame (a reference the caller owns) and the bytes it took, or false.
    bool read(YOXCFrame** frame, size_t* consumed);

private:
    struct Level {
        bool isFrame;
        uint32_t first;  // its first member in iMembers
    };
    struct Member {
        BUXCString* label;  // nothing in arrays; held by the cache
        YOXBValue* value;   // held by the member; nothing while a container is being read
    };

    void skipBlanks() {
        while (iAt < iEnd && IsBlank(*iAt)) ++iAt;
    }
    bool textBuffer(size_t length);
    BUXCString* readText();
    YOXBValue* readNumber();
    YOXBValue* readConstant();
    bool push(BUXCString* label, YOXBValue* value);
    void dropMembers(uint32_t keep) {
        while (iMemberCount > keep) {
            YOXBValue* value = iMembers[--iMemberCount].value;
            if (value) value->release();
        }
    }
    YOXBValue* close(const Level& level);

    YOXCReader::State* iState;
    const uint8_t* iBegin;
    const uint8_t* iAt;
    const uint8_t* iEnd;
    char* iText = nullptr;
    size_t iTextCapacity = 0;
    Level iLevels[kYOXReaderMaxNesting];
    uint32_t iDepth = 0;
    Member* iMembers = nullptr;
    uint32_t iMemberCount = 0;
    uint32_t iMemberCapacity = 0;
};

bool DirectReader::textBuffer(size_t length) {
    if (length < iTextCapacity) return true;
    size_t grown = iTextCapacity ? iTextCapacity : 256;
    while (grown <= length) grown *= 2;
    char* bigger = static_cast<char*>(realloc(iText, grown));
    if (!bigger) return false;
    iText = bigger;
    iTextCapacity = grown;
    return true;
}

// A quoted text, the reader at its opening quote: the interned text with its escapes replaced,
// or nothing. The text runs up to the first quote that no odd run of backslashes escapes.
BUXCString* DirectReader::readText() {
    const uint8_t* body = iAt + 1;
    if (body < iEnd && *body == '"') {
        iAt = body + 1;
        return iState->cache->store("");
    }
    const uint8_t* p = body;
    bool escapes = false;
    for (;;) {
        const uint8_t* quote = static_cast<const uint8_t*>(memchr(p, '"', size_t(iEnd - p)));
        if (!quote) return nullptr;
        const uint8_t* q = quote;
        while (q > body && q[-1] == '\\') --q;
        if (q != quote) escapes = true;
        if ((quote - q) % 2 == 0) {
            p = quote;
            break;
        }
        p = quote + 1;
    }
    size_t length = size_t(p - body);
    if (memchr(body, 0, length)) return nullptr;
    if (!textBuffer(length)) return nullptr;
    memcpy(iText, body, length);
    iText[length] = 0;
    if (escapes || memchr(iText, '\\', length)) Unescape(iText);
    iAt = p + 1;
    return iState->cache->store(iText);
}

YOXBValue* DirectReader::readNumber() {
    const uint8_t* start = iAt;
    const uint8_t* p = start;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    const uint8_t* digits = p;
    uint64_t magnitude = 0;
    while (p < iEnd && *p >= '0' && *p <= '9') magnitude = magnitude * 10 + uint64_t(*p++ - '0');
    size_t digitCount = size_t(p - digits);
    if (!digitCount) return nullptr;
    bool real = false;
    if (p < iEnd && *p == '.') {
        real = true;
        for (++p; p < iEnd && *p >= '0' && *p <= '9';) ++p;
    }
    if (p < iEnd && (*p == 'e' || *p == 'E')) {
        real = true;
        ++p;
        if (p < iEnd && (*p == '-' || *p == '+')) ++p;
        while (p < iEnd && *p >= '0' && *p <= '9') ++p;
    }
    if (p == iEnd || !IsDelimiter(*p)) return nullptr;
    BUXCNumber* number = nullptr;
    if (!real && digitCount <= 18) {
        // Fits a signed 64-bit integer whatever the digits: what strtoll gives.
        int64_t v = int64_t(magnitude);
        number = BUXCNumber::alloc();
        number = number ? number->initWithSint(negative ? -v : v) : nullptr;
        if (!number) return nullptr;
        YOXCNumber* made = YOXCNumber::alloc();
        made = made ? made->initWithValue(number) : nullptr;
        number->release();
        if (made) iAt = p;
        return made;
    } else {
        size_t length = size_t(p - start);
        if (!textBuffer(length)) return nullptr;
        memcpy(iText, start, length);
        iText[length] = 0;
        BUXBObject* converted = nullptr;
        if (ConvertNumber(iText, &converted) != kBUXStatusOK) return nullptr;
        number = static_cast<BUXCNumber*>(converted);
    }
    YOXCNumber* made = number ? YOXCNumber::alloc() : nullptr;
    made = made ? made->initWithValue(number) : nullptr;
    if (made) iAt = p;
    return made;
}

YOXBValue* DirectReader::readConstant() {
    size_t left = size_t(iEnd - iAt);
    YOXBValue* value = nullptr;
    size_t length = 0;
    if (left > 4 && memcmp(iAt, "true", 4) == 0) {
        value = iState->yes;
        length = 4;
    } else if (left > 5 && memcmp(iAt, "false", 5) == 0) {
        value = iState->no;
        length = 5;
    } else if (left > 4 && memcmp(iAt, "null", 4) == 0) {
        value = iState->null;
        length = 4;
    }
    if (!value || !IsDelimiter(iAt[length])) return nullptr;
    iAt += length;
    value->retain();
    return value;
}

bool DirectReader::push(BUXCString* label, YOXBValue* value) {
    if (iMemberCount == iMemberCapacity) {
        uint32_t grown = iMemberCapacity ? iMemberCapacity * 2 : 256;
        void* bigger = realloc(iMembers, sizeof(Member) * grown);
        if (!bigger) return false;
        iMembers = static_cast<Member*>(bigger);
        iMemberCapacity = grown;
    }
    iMembers[iMemberCount++] = Member{label, value};
    return true;
}

// Makes the frame or array of a level from its members, which leave the member stack.
YOXBValue* DirectReader::close(const Level& level) {
    uint32_t count = iMemberCount - level.first;
    YOXBValue* made = nullptr;
    if (level.isFrame) {
        YOXCFrame* frame = YOXCFrame::alloc();
        frame = frame ? frame->initWithCapacity(count) : nullptr;
        for (uint32_t i = level.first; frame && i < iMemberCount; ++i) {
            if (frame->store_forLabel(iMembers[i].value, iMembers[i].label) != kBUXStatusOK) {
                frame->release();
                frame = nullptr;
            }
        }
        made = frame;
    } else {
        YOXCArray* array = YOXCArray::alloc();
        array = array ? array->initWithCapacity(count) : nullptr;
        for (uint32_t i = level.first; array && i < iMemberCount; ++i) {
            if (array->append(iMembers[i].value) != kBUXStatusOK) {
                array->release();
                array = nullptr;
            }
        }
        made = array;
    }
    dropMembers(level.first);
    return made;
}

bool DirectReader::read(YOXCFrame** frame, size_t* consumed) {
    skipBlanks();
    if (iAt == iEnd || *iAt != '{') return false;
    ++iAt;
    iLevels[iDepth++] = Level{true, 0};
    bool opened = true;  // at the start of a container rather than after a comma
    for (;;) {
        const Level& level = iLevels[iDepth - 1];
        skipBlanks();
        if (iAt == iEnd) return false;
        if (opened && *iAt == (level.isFrame ? '}' : ']')) {
            // An empty container ends: the member after it follows below.
        } else {
            BUXCString* label = nullptr;
            if (level.isFrame) {
                if (*iAt != '"' || !(label = readText())) return false;
                skipBlanks();
                if (iAt == iEnd || *iAt != ':') return false;
                ++iAt;
                skipBlanks();
                if (iAt == iEnd) return false;
            }
            YOXBValue* value = nullptr;
            switch (*iAt) {
            case '"': {
                BUXCString* text = readText();
                YOXCString* string = text ? YOXCString::alloc() : nullptr;
                value = string ? string->initWithValue(text) : nullptr;
                break;
            }
            case '{':
            case '[':
                // The container's place among its parent's members is kept until it ends.
                if (iDepth == kYOXReaderMaxNesting || !push(label, nullptr)) return false;
                iLevels[iDepth++] = Level{*iAt == '{', iMemberCount};
                ++iAt;
                opened = true;
                continue;
            case 't':
            case 'f':
            case 'n': value = readConstant(); break;
            default:
                if (*iAt == '-' || *iAt == '+' || (*iAt >= '0' && *iAt <= '9')) value = readNumber();
                break;
            }
            if (!value) return false;
            if (!push(label, value)) {
                value->release();
                return false;
            }
            opened = false;
            skipBlanks();
            if (iAt == iEnd) return false;
        }
        // After a member (or at the end of an empty container): a comma, or the end of the
        // container and maybe of those around it.
        for (;;) {
            const Level& current = iLevels[iDepth - 1];
            if (*iAt == ',' && !opened) {
                ++iAt;
                break;
            }
            if (*iAt != (current.isFrame ? '}' : ']')) return false;
            ++iAt;
            opened = false;
            YOXBValue* made = close(current);
            --iDepth;
            if (!made) return false;
            if (iDepth == 0) {
                *frame = static_cast<YOXCFrame*>(made);  // the caller's reference
                *consumed = size_t(iAt - iBegin);
                return true;
            }
            iMembers[iMemberCount - 1].value = made;
            skipBlanks();
            if (iAt == iEnd) return false;
        }
    }
}

}  // namespace

YOXCReader* YOXCReader::initWithCache(BUXCStringCache* cache) {
    iCache.reset(cache);
    VAJCTokenizer* tokenizer = VAJCTokenizer::alloc();
    iTokenizer = BUXTRef<VAJCTokenizer>::adopt(
        tokenizer ? tokenizer->initWithTokens_count(kTokensArray, sizeof(kTokensArray) / sizeof(kTokensArray[0])) : nullptr);
    // A string body can end only at a quote.
    if (iTokenizer) iTokenizer->setStops_forMatch("\"", matchQString);
    VAJCProcessor* processor = VAJCProcessor::alloc();
    iProcessor = BUXTRef<VAJCProcessor>::adopt(
        processor ? processor->initWithIdioms_count(kIdiomsArray, sizeof(kIdiomsArray) / sizeof(kIdiomsArray[0])) : nullptr);
    iTrue = BUXTRef<YOXCNumber>::retain(YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(true)));
    iFalse = BUXTRef<YOXCNumber>::retain(YOXCNumber::numberWithValue(BUXCNumber::numberWithBool(false)));
    iNull = BUXTRef<YOXCNull>::adopt(YOXCNull::new_());
    if (!iCache || !iTokenizer || !iProcessor || !iTrue || !iFalse || !iNull) {
        release();
        return nullptr;
    }
    iProcessor->setDepthLimit(kRowDepthLimit);
    iState.cache = iCache.get();
    iState.yes = iTrue.get();
    iState.no = iFalse.get();
    iState.null = iNull.get();
    return this;
}

YOXCReader* YOXCReader::init() { return initWithCache(BUXCStringCache::cache()); }

void YOXCReader::State::dropMembers(uint32_t keep) {
    while (memberCount > keep) {
        Member& m = members[--memberCount];
        m.label->release();
        m.value->release();
    }
}

void YOXCReader::dealloc() {
    iState.dropMembers(0);
    free(iState.members);
    iState.members = nullptr;
    super::dealloc();
}

YOXCReader* YOXCReader::reader() { return BUXFAutorelease(new_()); }

YOXCReader* YOXCReader::readerWithCache(BUXCStringCache* cache) {
    YOXCReader* reader = alloc();
    return reader ? BUXFAutorelease(reader->initWithCache(cache)) : nullptr;
}

// The direct reader over the stream's bytes from its position: a memory stream's own buffer, or
// everything left in another stream. On success the stream is left just after the document;
// otherwise it is where it was.
bool YOXCReader::readDirectly(BUXTPositionable* stream, BUXTRef<YOXCFrame>* frame) {
    BUXBObject* object = stream->positionableObject();
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint8_t* owned = nullptr;
    bool memory = object && object->class_() == BUXCMemoryIO::staticClass();
    if (memory) {
        BUXCMemoryIO* io = static_cast<BUXCMemoryIO*>(object);
        uint64_t at = io->position();
        uint64_t end = io->getLength();
        if (!io->bytes() || at >= end || end - at > SIZE_MAX) return false;
        bytes = io->bytes() + at;
        length = size_t(end - at);
    } else {
        size_t capacity = 0;
        for (;;) {
            if (length == capacity) {
                size_t grown = capacity ? capacity * 2 : 65536;
                if (grown < capacity) break;
                uint8_t* bigger = static_cast<uint8_t*>(realloc(owned, grown));
                if (!bigger) break;
                owned = bigger;
                capacity = grown;
            }
            uint64_t got = stream->fetch_bytesInto(capacity - length, owned + length);
            if (!got) break;
            length += size_t(got);
        }
        bytes = owned;
    }
    size_t consumed = 0;
    YOXCFrame* made = nullptr;
    bool done = false;
    {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        DirectReader reader(&iState, bytes, length);
        done = reader.read(&made, &consumed);
        if (done) frame->reset(made, false);
        if (pool) pool->release();
    }
    if (memory) {
        if (done) stream->skip(int64_t(consumed));
    } else {
        stream->skip(-int64_t(done ? length - consumed : length));
        free(owned);
    }
    return done;
}

YOXCFrame* YOXCReader::readFromStream(BUXTPositionable* stream) {
    iLastStatus = kBUXStatusNotFound;
    iLastPosition[0] = iLastPosition[1] = 0;
    if (!stream) return nullptr;
    BUXTRef<YOXCFrame> frame;
    if (iDirect && readDirectly(stream, &frame)) {
        iLastStatus = kBUXStatusOK;
        return BUXFAutorelease(frame.detach());
    }
    {
        // What the callbacks make for the rows goes to a pool of its own, drained before returning.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        iTokenizer->setSource_withMode(stream, 1);
        iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(iTokenizer.get(), TokenValue,
                                                                               TokenFilter, &iState);
        VAJCIdiom* idiom = nullptr;
        uint32_t status = iProcessor->fetchIdiom_forIdentifier_withAtomFilterFunction_andIdiomValueFunction_context(
            &idiom, kRuleFrame, AtomFilter, IdiomValue, &iState);
        iLastStatus = status;
        if (status == kBUXStatusOK) {
            frame.reset(static_cast<YOXCFrame*>(idiom->value()));
        } else {
            iProcessor->getOffset(iLastPosition);
            if (iLogsErrors)
                BUXFLog("YOXCReader : parsing error %d at %u:%u", int(status), iLastPosition[0], iLastPosition[1]);
        }
        iProcessor->setSource_withValueFunction_andTokenFilterFunction_context(nullptr, nullptr, nullptr, nullptr);
        iTokenizer->setSource_withMode(nullptr, 1);
        iState.dropMembers(0);  // pairs of a document that failed
        if (pool) pool->release();
    }
    return frame ? BUXFAutorelease(frame.detach()) : nullptr;
}

namespace {

bool IsTrailingBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The offset of the first byte from the stream's position on that is not a blank, or -1 when
// only blanks are left.
int64_t FirstNonBlank(BUXTPositionable* stream) {
    uint8_t chunk[4096];
    uint64_t at = stream->position();
    for (;;) {
        uint64_t got = stream->fetch_bytesInto(sizeof chunk, chunk);
        if (!got) return -1;
        for (uint64_t i = 0; i < got; i++)
            if (!IsTrailingBlank(chunk[i])) return int64_t(at + i);
        at += got;
    }
}

// The row and column (both from 0) of a byte offset of the stream.
void PlaceOf(BUXTPositionable* stream, uint64_t offset, uint32_t pair[2]) {
    uint8_t chunk[4096];
    uint32_t row = 0, column = 0;
    for (uint64_t at = 0; at < offset;) {
        uint64_t want = offset - at < sizeof chunk ? offset - at : sizeof chunk;
        uint64_t got = stream->fetch_bytesInto_atOffset(want, chunk, at);
        if (!got) break;
        for (uint64_t i = 0; i < got; i++) {
            if (chunk[i] == '\n') {
                row++;
                column = 0;
            } else {
                column++;
            }
        }
        at += got;
    }
    pair[0] = row;
    pair[1] = column;
}

}  // namespace

YOXCFrame* YOXCReader::readFromPath(BUXCString* path) { return readFromPath_error(path, nullptr); }

YOXCFrame* YOXCReader::readFromPath_error(BUXCString* path, int* error) {
    if (error) *error = 0;
    if (!path) return nullptr;
    // Only a regular file: a FIFO could block the read for good, a device give bytes forever.
    BUXCStreamIO* file = BUXCStreamIO::alloc();
    file = file ? file->initWithRegularFile(path->chars(), error) : nullptr;
    if (!file) return nullptr;
    BUXTRef<BUXCStreamIO> owned = BUXTRef<BUXCStreamIO>::adopt(file);
    YOXCFrame* frame = readFromStream(file);
    // A file holds one document: anything but blanks after it (a NUL byte too) makes it no
    // document at all.
    if (frame) {
        int64_t trailing = FirstNonBlank(file);
        if (trailing >= 0) {
            iLastStatus = kBUXStatusMalformed;
            PlaceOf(file, uint64_t(trailing), iLastPosition);
            if (iLogsErrors)
                BUXFLog("YOXCReader : parsing error %d at %u:%u", int(iLastStatus), iLastPosition[0], iLastPosition[1]);
            return nullptr;
        }
    }
    return frame;
}

YOXCFrame* YOXCReader::readFromData(BUXCData* data) {
    if (!data) return nullptr;
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
    memory = memory ? memory->initWithBytesNoCopy_length(data->bytes(), data->length()) : nullptr;
    if (!memory) return nullptr;
    BUXTRef<BUXCMemoryIO> owned = BUXTRef<BUXCMemoryIO>::adopt(memory);
    return readFromStream(memory);
}

YOXCFrame* YOXCReader::readFromString(BUXCString* string) {
    if (!string) return nullptr;
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc();
    memory = memory ? memory->initWithBytesNoCopy_length(string->mutableChars(), string->length()) : nullptr;
    if (!memory) return nullptr;
    BUXTRef<BUXCMemoryIO> owned = BUXTRef<BUXCMemoryIO>::adopt(memory);
    return readFromStream(memory);
}
