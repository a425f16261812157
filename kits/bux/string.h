// Strings: BUXCString (an immutable run of 8-bit characters with a NUL, a 32-bit length and a
// cached MaPrime32 hash), BUXCLiteralString (the string constants of the program's text, written
// with BUX_STR("...")) and BUXCStringBuilder (grows text by appending).
//
// Characters are bytes; case operations use the C library's tables in the C locale. Offsets and
// lengths in the interface are unsigned 64-bit. Operations that make a new string hand it to the
// current release pool; they give nothing when memory runs out.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "bux/object.h"

class BUXCString : public BUXBObject {
    BUX_CLASS(BUXCString, BUXBObject)

public:
    // The next non-empty token between delimiters, starting at *offset, which moves past the
    // delimiter that ends the token (or to the length at the end); nothing when no token is
    // left. No or empty delimiters: the receiver, offset untouched.
    BUXCString* tokenizeWithDelimiters_offset(BUXCString* delimiters, uint64_t* offset);
    bool endWith_caseSensitive(BUXCString* other, bool caseSensitive);
    bool endWith(BUXCString* other);
    bool startWith_caseSensitive(BUXCString* other, bool caseSensitive);
    bool startWith(BUXCString* other);
    // The form written between double quotes: the C escapes for bytes 7 to 13, the quote and the
    // backslash. The receiver itself when nothing needs escaping.
    BUXCString* toLiteral();
    BUXCString* inverse();
    BUXCString* toUpper();
    BUXCString* toLower();
    // Trimming removes characters found in the given sets (C strings; null or empty removes
    // nothing). A run covering the whole text keeps one character: trimHead keeps the last,
    // trimTail the first. An empty receiver, or nothing to remove, gives the receiver itself.
    BUXCString* trimTail(const char* set);
    BUXCString* trimHead(const char* set);
    BUXCString* trimHead_andTail(const char* headSet, const char* tailSet);
    // The text before the last occurrence of the character; the receiver when it does not occur.
    BUXCString* substringUptoLastOccurrenceOf_caseSensitive(char character, bool caseSensitive);
    // Nothing when the offset is not below the length or the range runs past the end.
    BUXCString* substringFromOffset_length(uint64_t offset, uint64_t count);
    BUXCString* substringFromOffset(uint64_t offset);
    // The characters from the start up to and including the offset.
    BUXCString* substringUptoOffset(uint64_t offset);
    // Searches from *offset; found: *offset is the match, true; not found: *offset is the
    // length, false. An offset not below the length gives false and stays.
    bool findFirstOccurrenceOfString_caseSensitive_offset(BUXCString* other, bool caseSensitive, uint64_t* offset);
    // The last (or first) occurrence at or after *offset; found: *offset is set, true; else the
    // offset stays and the result is false.
    bool findLastOccurrenceOf_caseSensitive_offset(char character, bool caseSensitive, uint64_t* offset);
    bool findFirstOccurrenceOf_caseSensitive_offset(char character, bool caseSensitive, uint64_t* offset);
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCStringBuilder* toStringBuilder() override;
    BUXCString* toString() override;
    // 1 when the other is nothing. Case-sensitive: strcmp. Ignoring case: -1 or 1 at the first
    // upper-case difference; equal prefixes give 0 for equal lengths, 1 when the receiver is
    // the shorter and -1 when it is the longer.
    int32_t compareToChars_caseSensitive(const char* other, bool caseSensitive);
    int32_t compareToString_caseSensitive(BUXCString* other, bool caseSensitive);
    int32_t compareToChars(const char* other);
    int32_t compareToString(BUXCString* other);
    // 1 unless the other is exactly a BUXCString or a literal string.
    int32_t compareTo(BUXBObject* other) override;
    // One feed of the characters, without the NUL.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // MaPrime32 of the characters, computed once and cached.
    uint32_t hashCode() override;
    virtual bool isLiteral() { return false; }
    uint64_t length() const { return iLength; }
    // The characters, writable. An edit does not refresh the cached hash; never edit a literal.
    char* mutableChars() { return iString; }
    const char* chars() const { return iString; }
    BUXCString* deepCopy() override;
    BUXCString* copy() override;
    // Writes the length + 1, then the characters with their NUL.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;

    // The empty string.
    BUXCString* init() override;
    // Copies length and cached hash; owns a copy of the characters when deep or when the source
    // owns its own, otherwise shares them.
    BUXCString* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCString* initWithCoder(BUXBDecoder* coder) override;
    // The concatenation of the strings up to the ending null; a null first string counts as
    // empty (the list is still read).
    BUXCString* initWithConcat_andList(BUXCString* first, va_list list);
    BUXCString* initWithConcat(BUXCString* first, ...) __attribute__((sentinel));
    BUXCString* initWithFormat_andList(const char* format, va_list list) __attribute__((format(printf, 2, 0)));
    BUXCString* initWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adopts the characters (which must come from malloc when freeWhenDone is true).
    BUXCString* initWithCharsNoCopy_freeWhenDone(char* chars, bool freeWhenDone);
    BUXCString* initWithCharsNoCopy(const char* chars);
    BUXCString* initWithChars(const char* chars);
    // A copy of `length` bytes, which need not end with a NUL.
    BUXCString* initWithBytes_length(const char* bytes, uint64_t length);

    static BUXCString* stringWithConcat(BUXCString* first, ...) __attribute__((sentinel));
    static BUXCString* stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static BUXCString* stringWithCharsNoCopy_freeWhenDone(char* chars, bool freeWhenDone);
    static BUXCString* stringWithCharsNoCopy(const char* chars);
    static BUXCString* stringWithChars(const char* chars);
    static BUXCString* stringWithBytes_length(const char* bytes, uint64_t length);
    // A string whose characters lie in its own block, right after the object: one allocation
    // instead of two, for the many short strings that are held long (interned names). It is a
    // BUXCString in every respect (class, copies, coding); its hash is computed here once.
    // Owned by the caller (count 1, not pooled); nothing when out of memory or too long.
    static BUXCString* newCompactWithBytes_length(const char* bytes, uint64_t length);
    // The same with the hash of the bytes (BUXFComputeHashcode32) already known to the caller.
    static BUXCString* newCompactWithBytes_length_hash(const char* bytes, uint64_t length, uint32_t hash);

protected:
    BUXCString() = default;
    // For literal strings made when the program is built.
    constexpr BUXCString(const char* text, uint32_t length)
        : BUXBObject(BUXTCustomCount{}), iLength(length), iString(const_cast<char*>(text)) {}

    // The length first: on 64-bit processors it fills the root object's tail padding, so that a
    // string is 40 bytes and a compact string of up to 7 characters fits a 48-byte block.
    uint32_t iLength = 0;
    char* iString = nullptr;
    uint32_t iHash = 0;    // cached MaPrime32 of the characters; 0 = not yet computed
    uint32_t iFreeWD = 0;  // the string owns iString: 1 frees it in dealloc, 2 it lies in the object's block

private:
    // Takes over a malloc'd buffer holding `length` characters and a NUL; frees it and the
    // instance and gives nothing when the length does not fit.
    BUXCString* adoptBuffer(char* buffer, uint64_t length);
};

// A string constant: lives for the whole run, ignores retain and release, and answers the class
// name "BUXCString". Made only by BUX_STR (or as a constinit static); never allocated.
class BUXCLiteralString : public BUXCString {
    BUX_ABSTRACT_CLASS(BUXCLiteralString, BUXCString)

public:
    constexpr BUXCLiteralString(const char* text, uint32_t length) : BUXCString(text, length) {}

    BUXBObject* autorelease() override { return this; }
    void dealloc() override {}
    bool isLiteral() override { return true; }
    const char* className() const override { return "BUXCString"; }

protected:
    BUXBObject* customRetain() override { return this; }
    void customRelease() override {}
    uint32_t customRetainCount() const override { return 1; }
};

// Storage for literal strings: never destroyed, so a constant stays usable during exit hooks.
union BUXTLiteralStorage {
    BUXCLiteralString string;
    constexpr BUXTLiteralStorage(const char* text, uint32_t length) : string(text, length) {}
    ~BUXTLiteralStorage() {}
};

template <size_t N>
struct BUXTLiteralText {
    char chars[N];
    constexpr BUXTLiteralText(const char (&text)[N]) {
        for (size_t i = 0; i < N; i++) chars[i] = text[i];
    }
};

template <BUXTLiteralText Text>
inline constinit BUXTLiteralStorage buxLiteralString{Text.chars, static_cast<uint32_t>(sizeof(Text.chars) - 1)};

// A string constant as a BUXCString*: BUX_STR("name"). Equal texts give the same object in the
// whole program; it never needs retaining.
#define BUX_STR(text_) (static_cast<BUXCString*>(&buxLiteralString<text_>.string))

// Grows text by appending. The text is always NUL-terminated. An append that overflows grows the
// buffer to exactly the needed size; callers that know the final size pass it as the capacity.
// Builders have no lock: each belongs to one thread at a time.
class BUXCStringBuilder : public BUXBObject {
    BUX_CLASS(BUXCStringBuilder, BUXBObject)

public:
    // A string with a copy of the text.
    BUXCString* toString() override;
    // Sends toStringBuilder(builder) to the object; always 0.
    uint32_t appendWithObject(BUXBObject* object);
    // Appends every string up to the ending null; 2 when the buffer cannot grow.
    uint32_t appendWithConcat(BUXCString* first, ...) __attribute__((sentinel));
    uint32_t appendWithConcat_andList(BUXCString* first, va_list list);
    uint32_t appendWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint32_t appendWithFormat_andList(const char* format, va_list list) __attribute__((format(printf, 2, 0)));
    // Null or empty: nothing, 0.
    uint32_t appendWithChars(const char* chars);
    uint32_t append(BUXCString* string);
    // Appends the bytes in the form written between double quotes (see BUXCString::toLiteral);
    // 2 when the buffer cannot grow.
    uint32_t appendLiteralWithBytes_length(const char* bytes, uint64_t length);
    void compact();
    // Reallocates to capacity + 1 bytes; a capacity below the length cuts the text. 2 when the
    // buffer cannot be reallocated (nothing changes).
    uint32_t resize(uint64_t capacity);
    uint64_t length() const { return iLength; }
    uint64_t capacity() const { return iCapacity; }
    // The text so far, valid until the next change.
    const char* chars() const { return iChars; }
    void clear();
    void dealloc() override;

    // An empty builder of capacity 0.
    BUXCStringBuilder* init() override;
    BUXCStringBuilder* initWithCapacity(uint64_t capacity);
    static BUXCStringBuilder* builderWithCapacity(uint64_t capacity);

private:
    // Makes room for `added` more characters; 0 or 2.
    uint32_t reserve(uint64_t added);

    char* iChars = nullptr;
    uint64_t iLength = 0;
    uint64_t iCapacity = 0;
};

// Sums the lengths of the first string and of every following one up to the ending null.
uint64_t BUXFStringConcatComputeLength(BUXCString* first, va_list list);
// Copies their characters in order to the destination and ends them with a NUL.
void BUXFStringConcatFill(char* destination, BUXCString* first, va_list list);
// Moves *offset to the first character at or after it that is in the set (true), or to the
// length (false). An offset at or past the length stays and gives false.
bool BUXFStringFindFirstOfAny(const char* chars, uint64_t length, const char* set, uint64_t setLength,
                              uint64_t* offset);
