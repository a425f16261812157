/*
 * Implements an immutable byte string and the builder that grows text by appending. Text takes one
 * of three storage forms, told apart by iFreeWD: borrowed characters (0), a malloc'd buffer (1),
 * or characters inside the object's own block (2); dealloc and the copying code depend on that
 * value. Initializers that build a buffer go through allocText and then adoptBuffer, which sets
 * the fields or releases the instance on failure. Concatenation and formatting run twice, first to
 * measure and then to write, so buffers are sized exactly before any character is stored. The
 * static factories wrap the initializers and pool the result.
 */
#include "bux/string.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCString, &BUXPEncodable, &BUXPKeyable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCLiteralString);
BUX_IMPLEMENT_CLASS(BUXCStringBuilder);

namespace {

// Shared by every string made with init(). Those strings keep iFreeWD at 0, so dealloc never
// passes this array to free.
char gEmptyChars[1] = {0};

// A buffer for `length` characters and a NUL, or nothing when the length does not fit a string
// (32 bits) or the address space (32-bit processors).
char* allocText(uint64_t length) {
    // On a 32-bit processor SIZE_MAX equals UINT32_MAX, so a length of exactly that value passes
    // the first test, and adding 1 for the NUL would wrap to a zero-byte request. The second test
    // stops it.
    if (length > UINT32_MAX || length >= SIZE_MAX) return nullptr;
    return static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
}

// toupper is defined only for EOF and values that fit an unsigned char. A plain char may be
// negative for bytes above 127, hence the cast.
inline int upper(char c) { return toupper(static_cast<unsigned char>(c)); }

inline bool sameChar(char a, char b, bool caseSensitive) {
    return caseSensitive ? a == b : upper(a) == upper(b);
}

// True when the character is one of the set's characters.
inline bool inSet(char c, const char* set, size_t setLength) {
    // The length test comes first because countHead and countTail pass a null set with length 0,
    // and memchr must not receive a null pointer.
    return setLength != 0 && memchr(set, c, setLength) != nullptr;
}

}  // namespace

// --- functions behind the concatenating operations ---

uint64_t BUXFStringConcatComputeLength(BUXCString* first, va_list list) {
    // Walking the list uses it up, so a caller that also wants to fill from it must hand over a
    // va_copy here. Summing in 64 bits lets a total beyond 32 bits be noticed later instead of
    // wrapping.
    uint64_t total = first ? first->length() : 0;
    while (BUXCString* next = va_arg(list, BUXCString*)) total += next->length();
    return total;
}

// The destination needs room for the computed total plus one byte. The strings must be the same,
// with unchanged lengths, as those measured by BUXFStringConcatComputeLength, because nothing is
// checked against the buffer's end here.
void BUXFStringConcatFill(char* destination, BUXCString* first, va_list list) {
    char* out = destination;
    if (first) {
        memcpy(out, first->chars(), first->length());
        out += first->length();
    }
    while (BUXCString* next = va_arg(list, BUXCString*)) {
        memcpy(out, next->chars(), next->length());
        out += next->length();
    }
    *out = 0;
}

bool BUXFStringFindFirstOfAny(const char* chars, uint64_t length, const char* set, uint64_t setLength,
                              uint64_t* offset) {
    uint64_t i = *offset;
    // Returning before the write keeps an offset beyond the length as it was.
    // tokenizeWithDelimiters_offset can therefore call this with a start that has already run off
    // the end.
    if (i >= length) return false;
    for (; i < length; i++) {
        if (inSet(chars[i], set, setLength)) {
            *offset = i;
            return true;
        }
    }
    *offset = length;
    return false;
}

namespace {

// The characters follow the object in one small block. The class is not registered: the string
// answers BUXCString's class, so that copies, coding and class tests treat it as any string; a
// copy owns its characters (iFreeWD 2 counts as owned).
class BUXCCompactString final : public BUXCString {
public:
    static size_t blockSize(uint64_t length) { return sizeof(BUXCCompactString) + size_t(length) + 1; }

    // The characters start at this + 1, the first byte after the object, so the block must have
    // been sized by blockSize. bytes may be null when length is 0, which is why the copy is
    // conditional.
    BUXCCompactString(const char* bytes, uint64_t length, uint32_t hash) {
        char* text = reinterpret_cast<char*>(this + 1);
        if (length) memcpy(text, bytes, size_t(length));
        text[length] = 0;
        iString = text;
        iLength = static_cast<uint32_t>(length);
        iHash = hash;
        iFreeWD = 2;
    }

    void dealloc() override {
        // The size has to be read while the object is still alive, since the destructor ends the
        // lifetime of iLength. It must equal the size requested at allocation, so iLength must not
        // change during the string's life.
        const size_t size = blockSize(iLength);
        // Destroying and freeing by hand replaces the base dealloc, which would pass iString to
        // free. That pointer lies inside this block and did not come from malloc.
        this->~BUXCCompactString();
        BUXFSmallBlockFree(this, size);
    }
};

// Adding a field to BUXCString, or reordering its fields so that padding appears, stops the build
// here.
static_assert(sizeof(void*) != 8 || sizeof(BUXCCompactString) == 40,
              "a compact string's characters follow a 40-byte object on 64-bit processors");

}  // namespace

// --- BUXCString: initializers and factories ---

BUXCString* BUXCString::adoptBuffer(char* buffer, uint64_t length) {
    // Callers pass the result of allocText unchecked: a null buffer lands here, free ignores it,
    // and the instance is released. An initializer that ends in this call needs no failure path of
    // its own for memory.
    if (!buffer || length > UINT32_MAX) {
        free(buffer);
        release();
        return nullptr;
    }
    iString = buffer;
    iLength = static_cast<uint32_t>(length);
    // The text is new, so a hash left from earlier content must go. initWithCopy_deep relies on
    // this order and stores the known hash only after the buffer is adopted.
    iHash = 0;
    iFreeWD = 1;
    return this;
}

BUXCString* BUXCString::init() {
    iString = gEmptyChars;
    iLength = 0;
    iFreeWD = 0;
    return this;
}

BUXCString* BUXCString::initWithBytes_length(const char* bytes, uint64_t length) {
    // Null bytes are accepted together with length 0 and give an owned empty string. The length is
    // rejected before anything is allocated or read.
    if ((!bytes && length) || length > UINT32_MAX) {
        release();
        return nullptr;
    }
    char* buffer = allocText(length);
    if (buffer) {
        if (length) memcpy(buffer, bytes, length);
        buffer[length] = 0;
    }
    return adoptBuffer(buffer, length);
}

BUXCString* BUXCString::initWithChars(const char* chars) {
    if (!chars) {
        release();
        return nullptr;
    }
    return initWithBytes_length(chars, strlen(chars));
}

// With freeWhenDone the buffer belongs to this call from the start: it is freed on failure too, so
// the caller must not touch or free it afterwards. Without it the buffer must outlive this string
// and also any string made from it by copy(), which shares the pointer.
BUXCString* BUXCString::initWithCharsNoCopy_freeWhenDone(char* chars, bool freeWhenDone) {
    const size_t length = chars ? strlen(chars) : 0;
    if (!chars || length > UINT32_MAX) {
        if (freeWhenDone) free(chars);
        release();
        return nullptr;
    }
    iString = chars;
    iLength = static_cast<uint32_t>(length);
    iFreeWD = freeWhenDone ? 1 : 0;
    return this;
}

BUXCString* BUXCString::initWithCharsNoCopy(const char* chars) {
    // The cast drops const only to fit the parameter. Passing false means these characters are
    // never freed by the string.
    return initWithCharsNoCopy_freeWhenDone(const_cast<char*>(chars), false);
}

BUXCString* BUXCString::initWithConcat_andList(BUXCString* first, va_list list) {
    va_list counting;
    // Measuring consumes a va_list, so it works on a copy and the original is still at its start
    // for the fill. Using one list for both would read past the arguments.
    va_copy(counting, list);
    const uint64_t length = BUXFStringConcatComputeLength(first, counting);
    va_end(counting);
    char* buffer = allocText(length);
    if (buffer) BUXFStringConcatFill(buffer, first, list);
    return adoptBuffer(buffer, length);
}

BUXCString* BUXCString::initWithConcat(BUXCString* first, ...) {
    va_list list;
    va_start(list, first);
    BUXCString* result = initWithConcat_andList(first, list);
    va_end(list);
    return result;
}

BUXCString* BUXCString::initWithFormat_andList(const char* format, va_list list) {
    va_list sizing;
    va_copy(sizing, list);
    // With a null destination the formatter only reports the bytes needed. For "%d" and 42 it
    // gives 3, so allocText receives 2 and adds the NUL's byte back, and the string's length
    // becomes 2.
    const uint64_t size = BUXFStringFormat(nullptr, 0, format, sizing);  // NUL included
    va_end(sizing);
    // Zero means failure, because even an empty result counts its NUL. Stopping here also keeps
    // size - 1 below from wrapping around.
    if (size == 0) {
        release();
        return nullptr;
    }
    char* buffer = allocText(size - 1);
    if (buffer) BUXFStringFormat(buffer, size, format, list);
    return adoptBuffer(buffer, size - 1);
}

BUXCString* BUXCString::initWithFormat(const char* format, ...) {
    va_list list;
    va_start(list, format);
    BUXCString* result = initWithFormat_andList(format, list);
    va_end(list);
    return result;
}

BUXCString* BUXCString::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(BUXCString::staticClass())) {
        release();
        return nullptr;
    }
    BUXCString* other = static_cast<BUXCString*>(source);
    // Another thread may be filling the source's cache in hashCode() at this moment, so the read
    // is atomic as well. Reading 0 is harmless: the copy computes its own hash when asked.
    const uint32_t hash = std::atomic_ref<uint32_t>(other->iHash).load(std::memory_order_relaxed);
    // Any owned storage, 1 or 2, disappears with the source, so its characters must be duplicated
    // even for a shallow copy. Only borrowed characters can be shared.
    if (deep || other->iFreeWD) {
        // On failure initWithBytes_length has already released this instance, so it must not be
        // released again or used.
        if (!initWithBytes_length(other->iString, other->iLength)) return nullptr;
    } else {
        iString = other->iString;
        iLength = other->iLength;
        iFreeWD = 0;
    }
    iHash = hash;
    return this;
}

BUXCString* BUXCString::initWithCoder(BUXBDecoder* coder) {
    // The stored number counts the NUL, as encodeWithCoder writes it, so an empty string is stored
    // as 1 and 0 is never a valid record. A null coder also yields 0, which skips the block below
    // and fails the next test.
    uint64_t n = coder ? coder->decodeUint64() : 0;
    // Never allocate more than the stream's buffer record can deliver.
    if (n != 0) {
        const uint64_t held = coder->lengthOfBuffer();
        if (held < n) n = held;
    }
    if (n == 0 || n > UINT32_MAX) {
        release();
        return nullptr;
    }
    char* buffer = n < SIZE_MAX ? static_cast<char*>(malloc(static_cast<size_t>(n))) : nullptr;
    if (!buffer) {
        release();
        return nullptr;
    }
    // For "abc" n is 4 and stored is 4; index 3 receives the NUL and the length becomes 3. A
    // stored count of 0 is refused because stored - 1 would wrap and write far outside the buffer.
    const uint64_t stored = coder->decodeBuffer_length(buffer, n);
    if (stored == 0 || stored > n) {
        free(buffer);
        release();
        return nullptr;
    }
    // The stored bytes end with the NUL; a damaged record must not leave the text unterminated.
    buffer[stored - 1] = 0;
    return adoptBuffer(buffer, stored - 1);
}

BUXCString* BUXCString::stringWithConcat(BUXCString* first, ...) {
    // alloc() is checked before va_start, so the early return leaves no started list behind.
    // stringWithFormat follows the same order.
    BUXCString* s = alloc();
    if (!s) return nullptr;
    va_list list;
    va_start(list, first);
    s = s->initWithConcat_andList(first, list);
    va_end(list);
    return BUXFAutorelease(s);
}

BUXCString* BUXCString::stringWithFormat(const char* format, ...) {
    BUXCString* s = alloc();
    if (!s) return nullptr;
    va_list list;
    va_start(list, format);
    s = s->initWithFormat_andList(format, list);
    va_end(list);
    return BUXFAutorelease(s);
}

BUXCString* BUXCString::stringWithCharsNoCopy_freeWhenDone(char* chars, bool freeWhenDone) {
    BUXCString* s = alloc();
    if (!s) {
        // The initializer frees the characters when it fails, but here it never runs. Freeing them
        // keeps the promise that ownership passes in every outcome, which toLiteral depends on.
        if (freeWhenDone) free(chars);
        return nullptr;
    }
    return BUXFAutorelease(s->initWithCharsNoCopy_freeWhenDone(chars, freeWhenDone));
}

BUXCString* BUXCString::stringWithCharsNoCopy(const char* chars) {
    BUXCString* s = alloc();
    return s ? BUXFAutorelease(s->initWithCharsNoCopy(chars)) : nullptr;
}

BUXCString* BUXCString::stringWithChars(const char* chars) {
    BUXCString* s = alloc();
    return s ? BUXFAutorelease(s->initWithChars(chars)) : nullptr;
}

BUXCString* BUXCString::stringWithBytes_length(const char* bytes, uint64_t length) {
    BUXCString* s = alloc();
    return s ? BUXFAutorelease(s->initWithBytes_length(bytes, length)) : nullptr;
}


BUXCString* BUXCString::newCompactWithBytes_length(const char* bytes, uint64_t length) {
    // The limit leaves room for the object and the NUL, so blockSize cannot wrap in a 32-bit
    // size_t. It is tested here as well as in the next method because the hash reads the bytes
    // first.
    if ((!bytes && length) || length > UINT32_MAX - sizeof(BUXCCompactString) - 1) return nullptr;
    return newCompactWithBytes_length_hash(bytes, length, BUXFComputeHashcode32(bytes, length));
}

// The given hash goes straight into the cache and is not verified. A wrong value would make equal
// texts hash differently, and containers would miss them; 0 simply means it is computed on first
// use.
BUXCString* BUXCString::newCompactWithBytes_length_hash(const char* bytes, uint64_t length, uint32_t hash) {
    if ((!bytes && length) || length > UINT32_MAX - sizeof(BUXCCompactString) - 1) return nullptr;
    void* block = BUXFSmallBlockAlloc(BUXCCompactString::blockSize(length));
    return block ? ::new (block) BUXCCompactString(bytes, length, hash) : nullptr;
}

void BUXCString::dealloc() {
    // Only the value 1 can reach this test as nonzero, since compact strings, which hold 2,
    // override dealloc.
    if (iFreeWD) free(iString);
    iString = nullptr;
    iFreeWD = 0;
    super::dealloc();
}

// --- copies, coding, hashing ---

BUXCString* BUXCString::copy() {
    // A literal string lives in the program's text: its copies are ordinary strings.
    BUXCString* fresh = isLiteral() ? BUXCString::alloc() : static_cast<BUXCString*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

BUXCString* BUXCString::deepCopy() {
    BUXCString* fresh = isLiteral() ? BUXCString::alloc() : static_cast<BUXCString*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, true)) : nullptr;
}

bool BUXCString::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    // Widened to 64 bits before adding 1, so the longest possible length does not wrap to 0. The
    // order, count first and then bytes, is what initWithCoder reads back.
    const uint64_t n = static_cast<uint64_t>(iLength) + 1;
    if (!coder->encodeUint64(n)) return false;
    return coder->encodeBuffer_length(iString, n);
}

uint32_t BUXCString::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    // Bypasses the cache in both directions, because the result depends on the caller's function
    // and context.
    return feed ? feed(context, iString, iLength) : 0;
}

uint32_t BUXCString::hashCode() {
    // The cache is written at most with one value per text, so a relaxed atomic access does the
    // work of the object's lock without making one for every hashed string.
    std::atomic_ref<uint32_t> cache(iHash);
    uint32_t hash = cache.load(std::memory_order_relaxed);
    // Zero doubles as "not computed", so a text whose hash really is 0 is hashed again on each
    // call, with the same result. Threads that race here store equal values.
    if (hash == 0) {
        hash = BUXFComputeHashcode32(iString, iLength);
        cache.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

// --- comparisons ---

int32_t BUXCString::compareToChars_caseSensitive(const char* other, bool caseSensitive) {
    if (!other) return 1;
    if (caseSensitive) return strcmp(iString, other);
    const size_t otherLength = strlen(other);
    // Only the common prefix is compared character by character, which keeps both reads in bounds;
    // the lengths decide afterwards.
    const size_t shorter = iLength < otherLength ? iLength : otherLength;
    for (size_t i = 0; i < shorter; i++) {
        const int a = upper(iString[i]);
        const int b = upper(other[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (iLength == otherLength) return 0;
    return iLength < otherLength ? 1 : -1;
}

int32_t BUXCString::compareToString_caseSensitive(BUXCString* other, bool caseSensitive) {
    return other ? compareToChars_caseSensitive(other->iString, caseSensitive) : 1;
}

int32_t BUXCString::compareToChars(const char* other) { return compareToChars_caseSensitive(other, true); }

int32_t BUXCString::compareToString(BUXCString* other) { return compareToString_caseSensitive(other, true); }

int32_t BUXCString::compareTo(BUXBObject* other) {
    // Keyed containers call this for every probe that meets a key with its hash: a string meets
    // itself (interned texts) or an equal text most of the time, and those answer without strcmp.
    if (other == this) return 0;
    if (!other) return 1;
    // A plain or literal string is told by its dynamic type without a call; anything else asks
    // its class.
    const std::type_info& type = typeid(*other);
    // Comparing type_info addresses is only a shortcut. If the addresses differ, the class test
    // below still decides, so a mismatch costs a call and not a wrong answer.
    if (&type != &typeid(BUXCString) && &type != &typeid(BUXCCompactString) && &type != &typeid(BUXCLiteralString)) {
        const BUXTClass* cls = other->class_();
        if (cls != BUXCString::staticClass() && cls != BUXCLiteralString::staticClass()) return 1;
    }
    const BUXCString* that = static_cast<BUXCString*>(other);
    // Equality is settled by length and bytes, so it also holds for texts with a NUL inside, where
    // strcmp would stop early. Only texts that differ go on to strcmp for their order.
    if (that->iLength == iLength && (iLength == 0 || std::memcmp(iString, that->iString, size_t(iLength)) == 0)) return 0;
    return strcmp(iString, that->iString);
}

bool BUXCString::startWith_caseSensitive(BUXCString* other, bool caseSensitive) {
    // The length test keeps the loop inside both texts. An empty prefix passes it, runs no
    // iteration and gives true.
    if (!other || other->iLength > iLength) return false;
    for (uint32_t i = 0; i < other->iLength; i++) {
        if (!sameChar(iString[i], other->iString[i], caseSensitive)) return false;
    }
    return true;
}

bool BUXCString::startWith(BUXCString* other) { return startWith_caseSensitive(other, true); }

bool BUXCString::endWith_caseSensitive(BUXCString* other, bool caseSensitive) {
    if (!other || other->iLength > iLength) return false;
    // For "report.txt" (10) and ".txt" (4) the tail starts at index 6. The length test above keeps
    // this subtraction from wrapping.
    const char* tail = iString + (iLength - other->iLength);
    for (uint32_t i = 0; i < other->iLength; i++) {
        if (!sameChar(tail[i], other->iString[i], caseSensitive)) return false;
    }
    return true;
}

bool BUXCString::endWith(BUXCString* other) { return endWith_caseSensitive(other, true); }

// --- searching ---

bool BUXCString::findFirstOccurrenceOfString_caseSensitive_offset(BUXCString* other, bool caseSensitive,
                                                                    uint64_t* offset) {
    if (!offset || *offset >= iLength) return false;
    const uint64_t start = *offset;
    // Compared with the remaining length so that last below is never less than start. A null or
    // too long needle skips the search and ends as not found, with the offset at the length.
    if (other && other->iLength <= iLength - start) {
        const uint64_t needle = other->iLength;
        const uint64_t last = iLength - needle;
        // In "banana" with needle "an" and offset 2, last is 4; position 2 fails and position 3
        // matches, so the offset becomes 3. An empty needle matches at once at the start.
        for (uint64_t at = start; at <= last; at++) {
            uint64_t k = 0;
            while (k < needle && sameChar(iString[at + k], other->iString[k], caseSensitive)) k++;
            if (k == needle) {
                *offset = at;
                return true;
            }
        }
    }
    *offset = iLength;
    return false;
}

bool BUXCString::findLastOccurrenceOf_caseSensitive_offset(char character, bool caseSensitive, uint64_t* offset) {
    if (!offset || *offset >= iLength) return false;
    // Tests i before decrementing it, so the unsigned counter can reach index 0 without wrapping
    // into another round. Searching "banana" for 'a' from offset 0 looks at index 5 first and
    // returns it.
    for (uint64_t i = iLength; i-- > *offset;) {
        if (sameChar(iString[i], character, caseSensitive)) {
            *offset = i;
            return true;
        }
    }
    return false;
}

bool BUXCString::findFirstOccurrenceOf_caseSensitive_offset(char character, bool caseSensitive, uint64_t* offset) {
    if (!offset || *offset >= iLength) return false;
    for (uint64_t i = *offset; i < iLength; i++) {
        if (sameChar(iString[i], character, caseSensitive)) {
            *offset = i;
            return true;
        }
    }
    return false;
}

// --- substrings and tokens ---

BUXCString* BUXCString::substringFromOffset_length(uint64_t offset, uint64_t count) {
    // Subtracting from the length instead of adding offset and count avoids a 64-bit overflow with
    // a huge count. The first test guarantees the subtraction is valid. A count of 0 inside the
    // text gives an empty string.
    if (offset >= iLength || count > iLength - offset) return nullptr;
    return stringWithBytes_length(iString + offset, count);
}

BUXCString* BUXCString::substringFromOffset(uint64_t offset) {
    if (offset >= iLength) return nullptr;
    return stringWithBytes_length(iString + offset, iLength - offset);
}

BUXCString* BUXCString::substringUptoOffset(uint64_t offset) {
    if (offset >= iLength) return nullptr;
    // The offset is included, hence the 1: offset 2 of "hello" gives "hel".
    return stringWithBytes_length(iString, offset + 1);
}

BUXCString* BUXCString::substringUptoLastOccurrenceOf_caseSensitive(char character, bool caseSensitive) {
    uint64_t at = 0;
    if (!findLastOccurrenceOf_caseSensitive_offset(character, caseSensitive, &at)) return this;
    // The match index equals the number of characters before it, so a match at index 0 gives an
    // empty string.
    return stringWithBytes_length(iString, at);
}

BUXCString* BUXCString::tokenizeWithDelimiters_offset(BUXCString* delimiters, uint64_t* offset) {
    if (!delimiters || delimiters->iLength == 0 || !offset) return this;
    uint64_t start = *offset;
    // With ",a,,b" and "," the first call skips index 0, returns "a" and leaves the offset at 3.
    // The second skips index 3, returns "b" and leaves it at 5; the third returns nothing. Callers
    // loop until null and pass the same offset variable each time.
    for (;;) {
        // The search works on a copy because it moves its offset to the length when it finds
        // nothing, while start is still needed to cut out the last token.
        uint64_t at = start;
        const bool found = BUXFStringFindFirstOfAny(iString, iLength, delimiters->iString, delimiters->iLength, &at);
        if (found && at == start) {
            start++;  // a run of delimiters gives no empty token
            continue;
        }
        if (found) {
            *offset = at + 1;
            return stringWithBytes_length(iString + start, at - start);
        }
        *offset = iLength;
        return start < iLength ? stringWithBytes_length(iString + start, iLength - start) : nullptr;
    }
}

// --- trimming ---

namespace {

// Leading characters of the set; the scan stops at the last character, so at most length - 1.
uint64_t countHead(const char* s, uint64_t length, const char* set) {
    const size_t setLength = set ? strlen(set) : 0;
    uint64_t i = 0;
    while (i + 1 < length && inSet(s[i], set, setLength)) i++;
    return i;
}

// Trailing characters of the set; the scan stops at the first character, so at most length - 1.
uint64_t countTail(const char* s, uint64_t length, const char* set) {
    const size_t setLength = set ? strlen(set) : 0;
    uint64_t n = 0;
    while (n + 1 < length && inSet(s[length - 1 - n], set, setLength)) n++;
    return n;
}

}  // namespace

BUXCString* BUXCString::trimHead(const char* set) {
    const uint64_t head = countHead(iString, iLength, set);
    return head == 0 ? this : substringFromOffset(head);
}

BUXCString* BUXCString::trimTail(const char* set) {
    const uint64_t tail = countTail(iString, iLength, set);
    // substringUptoOffset takes the index of the last character kept. "hi  " has length 4 and tail
    // 2, so index 1 is passed and "hi" remains. countTail stays below the length, so the value
    // cannot go negative.
    return tail == 0 ? this : substringUptoOffset(iLength - 1 - tail);
}

// Both runs are counted on the full text, independently, so with different sets they can meet or
// overlap. The order of the tests below settles those cases before any length is subtracted.
BUXCString* BUXCString::trimHead_andTail(const char* headSet, const char* tailSet) {
    const uint64_t head = countHead(iString, iLength, headSet);
    const uint64_t tail = countTail(iString, iLength, tailSet);
    if (head == 0) return tail == 0 ? this : substringUptoOffset(iLength - 1 - tail);
    if (tail == 0) return substringFromOffset(head);
    // Every character in the head set: the head scan kept the last one.
    if (head == iLength - 1 && inSet(iString[head], headSet, strlen(headSet))) return substringFromOffset(head);
    // "  hi  " has length 6 with head 2 and tail 2, which leaves 2 characters from index 2. The
    // strict test also keeps the subtraction from wrapping.
    if (head + tail < iLength) return stringWithBytes_length(iString + head, iLength - head - tail);
    // The runs meet exactly and nothing lies between them: "  x" with a space as head set and "x"
    // as tail set counts 2 and 1, which gives an empty string.
    if (head + tail == iLength) return stringWithBytes_length(iString, 0);
    // The trailing run reaches back into the leading one: keep from the head run's end.
    return substringFromOffset(head);
}

// --- new forms of the text ---

namespace {

// The escapes of the form written between double quotes: the C escapes for bytes 7 to 13, the
// quote and the backslash.
bool NeedsEscape(unsigned char c) { return (c >= 7 && c <= 13) || c == '"' || c == '\\'; }

// The count sizes the buffer that WriteEscaped fills, one extra byte per escape. NeedsEscape and
// the branches of WriteEscaped must therefore cover the same bytes, or the writer would overrun or
// fall short.
uint64_t CountEscapes(const char* text, uint64_t length) {
    uint64_t escapes = 0;
    for (uint64_t i = 0; i < length; i++) escapes += NeedsEscape(static_cast<unsigned char>(text[i]));
    return escapes;
}

// Writes the escaped form (length + escapes bytes, no NUL).
void WriteEscaped(const char* text, uint64_t length, char* out) {
    // Indexed by the byte minus 7: a line feed is byte 10, picks index 3 and is written as a
    // backslash and 'n'.
    static const char kLetters[] = "abtnvfr";  // bytes 7 to 13
    for (uint64_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 7 && c <= 13) {
            *out++ = '\\';
            *out++ = kLetters[c - 7];
        } else if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else {
            *out++ = static_cast<char>(c);
        }
    }
}

}  // namespace

BUXCString* BUXCString::toLiteral() {
    const uint64_t escapes = CountEscapes(iString, iLength);
    if (escapes == 0) return this;
    // A text of 8 characters with two quotes needs 10, plus the NUL that allocText adds.
    const uint64_t length = iLength + escapes;
    char* out = allocText(length);
    if (!out) return nullptr;
    WriteEscaped(iString, iLength, out);
    out[length] = 0;
    return stringWithCharsNoCopy_freeWhenDone(out, true);
}

BUXCString* BUXCString::inverse() {
    BUXCString* s = stringWithBytes_length(iString, iLength);
    if (s) {
        // j stays one past the character to swap, so an empty text never computes index -1. For
        // "abc" the first and last characters swap, then i is 1 and j is 2, and the loop ends with
        // the middle one in place.
        for (uint32_t i = 0, j = iLength; i + 1 < j; i++, j--) {
            const char c = s->iString[i];
            s->iString[i] = s->iString[j - 1];
            s->iString[j - 1] = c;
        }
    }
    return s;
}

BUXCString* BUXCString::toUpper() {
    BUXCString* s = stringWithBytes_length(iString, iLength);
    if (s) {
        // Editing in place is allowed because s is a fresh string that owns its buffer and has no
        // cached hash yet. The same holds for inverse and toLower.
        for (uint32_t i = 0; i < iLength; i++) s->iString[i] = static_cast<char>(upper(s->iString[i]));
    }
    return s;
}

BUXCString* BUXCString::toLower() {
    BUXCString* s = stringWithBytes_length(iString, iLength);
    if (s) {
        for (uint32_t i = 0; i < iLength; i++) {
            s->iString[i] = static_cast<char>(tolower(static_cast<unsigned char>(s->iString[i])));
        }
    }
    return s;
}

// --- textual forms ---

BUXCString* BUXCString::toString() { return this; }

uint32_t BUXCString::toStringBuilder(BUXCStringBuilder* builder) {
    return builder ? builder->append(this) : kBUXStatusMissingArgument;
}

BUXCStringBuilder* BUXCString::toStringBuilder() {
    // The capacity equals the text's length, so the append below fits without reallocating.
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(iLength);
    if (builder) builder->append(this);
    return builder;
}

// --- BUXCStringBuilder ---

BUXCStringBuilder* BUXCStringBuilder::init() { return initWithCapacity(0); }

BUXCStringBuilder* BUXCStringBuilder::initWithCapacity(uint64_t capacity) {
    // Capacity counts characters only and the extra byte holds the NUL. All the appending code
    // relies on iCapacity + 1 bytes being there.
    char* buffer = capacity < SIZE_MAX ? static_cast<char*>(malloc(static_cast<size_t>(capacity) + 1)) : nullptr;
    if (!buffer) {
        release();
        return nullptr;
    }
    buffer[0] = 0;
    iChars = buffer;
    iLength = 0;
    iCapacity = capacity;
    return this;
}

BUXCStringBuilder* BUXCStringBuilder::builderWithCapacity(uint64_t capacity) {
    BUXCStringBuilder* b = alloc();
    return b ? BUXFAutorelease(b->initWithCapacity(capacity)) : nullptr;
}

void BUXCStringBuilder::dealloc() {
    free(iChars);
    iChars = nullptr;
    super::dealloc();
}

uint32_t BUXCStringBuilder::resize(uint64_t capacity) {
    if (capacity == iCapacity) return kBUXStatusOK;
    // The result goes into a separate variable because a failed realloc leaves the old block
    // valid; assigning it directly to iChars would lose the text. After success, pointers obtained
    // earlier from chars() may no longer be valid.
    char* grown = capacity < SIZE_MAX ? static_cast<char*>(realloc(iChars, static_cast<size_t>(capacity) + 1)) : nullptr;
    if (!grown) return kBUXStatusNoMemory;
    iChars = grown;
    iCapacity = capacity;
    if (iLength > capacity) iLength = capacity;
    iChars[iLength] = 0;
    return kBUXStatusOK;
}

// A failed shrink is ignored, since the text and the larger buffer both stay usable.
void BUXCStringBuilder::compact() { resize(iLength); }

void BUXCStringBuilder::clear() {
    // The buffer and its capacity are kept, so the builder can be refilled without a new
    // allocation.
    iLength = 0;
    if (iChars) iChars[0] = 0;
}

uint32_t BUXCStringBuilder::reserve(uint64_t added) {
    // Tested by subtraction so that neither the sum nor the NUL's extra byte can wrap to a small
    // size.
    if (added > UINT64_MAX - 1 - iLength) return kBUXStatusNoMemory;
    // With length 5 and capacity 8, adding 3 calls resize(8), which returns at once, and adding 4
    // reallocates for 9 characters and a NUL. There is no slack for later appends, so many small
    // ones without a preset capacity reallocate each time.
    if (iLength + added >= iCapacity) return resize(iLength + added);
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendWithChars(const char* chars) {
    if (!chars || !*chars) return kBUXStatusOK;
    const size_t n = strlen(chars);
    if (reserve(n) != kBUXStatusOK) return kBUXStatusNoMemory;
    // Copies the NUL as well, so the text stays terminated without a separate store.
    memcpy(iChars + iLength, chars, n + 1);
    iLength += n;
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendWithConcat_andList(BUXCString* first, va_list list) {
    va_list counting;
    va_copy(counting, list);
    const uint64_t added = BUXFStringConcatComputeLength(first, counting);
    va_end(counting);
    if (reserve(added) != kBUXStatusOK) return kBUXStatusNoMemory;
    // The fill begins on the old NUL and writes a new one at the end. The length moves only
    // afterwards, so a failed reserve leaves the text as it was.
    BUXFStringConcatFill(iChars + iLength, first, list);
    iLength += added;
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendWithConcat(BUXCString* first, ...) {
    va_list list;
    va_start(list, first);
    const uint32_t status = appendWithConcat_andList(first, list);
    va_end(list);
    return status;
}

uint32_t BUXCStringBuilder::append(BUXCString* string) {
    // A null string counts as empty and succeeds.
    const uint64_t added = string ? string->length() : 0;
    if (reserve(added) != kBUXStatusOK) return kBUXStatusNoMemory;
    if (added) memcpy(iChars + iLength, string->chars(), static_cast<size_t>(added));
    iLength += added;
    iChars[iLength] = 0;
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendLiteralWithBytes_length(const char* bytes, uint64_t length) {
    if (!bytes || !length) return kBUXStatusOK;
    // Reserves for the escaped size, not the raw one. The surrounding quotes are not added; a
    // caller that wants them appends them itself.
    const uint64_t added = length + CountEscapes(bytes, length);
    if (reserve(added) != kBUXStatusOK) return kBUXStatusNoMemory;
    WriteEscaped(bytes, length, iChars + iLength);
    iLength += added;
    // WriteEscaped writes no NUL, so it is stored here, after the length has moved.
    iChars[iLength] = 0;
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendWithFormat_andList(const char* format, va_list list) {
    if (!format) return kBUXStatusOK;
    va_list sizing;
    va_copy(sizing, list);
    const uint64_t size = BUXFStringFormat(nullptr, 0, format, sizing);  // NUL included
    va_end(sizing);
    if (size == 0) return kBUXStatusFailure;
    if (reserve(size - 1) != kBUXStatusOK) return kBUXStatusNoMemory;
    // The limit is size, not size - 1, because the formatter also writes the NUL; reserve left
    // that byte beyond the capacity. The NUL is then excluded from the length.
    BUXFStringFormat(iChars + iLength, size, format, list);
    iLength += size - 1;
    return kBUXStatusOK;
}

uint32_t BUXCStringBuilder::appendWithFormat(const char* format, ...) {
    va_list list;
    va_start(list, format);
    const uint32_t status = appendWithFormat_andList(format, list);
    va_end(list);
    return status;
}

uint32_t BUXCStringBuilder::appendWithObject(BUXBObject* object) {
    // The object writes itself through this builder's append methods; a string, for example, calls
    // append(this). A null object adds nothing.
    if (object) object->toStringBuilder(this);
    return kBUXStatusOK;
}

// The copy is independent of the builder, which may go on changing. A text longer than 32 bits can
// count gives null, because the string's initializer refuses it.
BUXCString* BUXCStringBuilder::toString() { return BUXCString::stringWithBytes_length(iChars, iLength); }
