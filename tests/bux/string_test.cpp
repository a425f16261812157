/*
 * Checks ordinary strings, literal strings and the string builder, from searching and trimming to
 * copying, hashing and coding. Two short helpers make a string and read one back, and most
 * expectations compare text. Where pointers are compared instead, the point is whether the same
 * object or the same character memory comes back. Two small coder classes record what a string
 * writes and feed back prepared records, which lets a test hand the decoding initializer damaged
 * input.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

// Strings made here are not released by the tests; objects that come from alloc, new_ or a new...
// method are released or adopted explicitly.
BUXCString* S(const char* text) { return BUXCString::stringWithChars(text); }

// The text of a string result, or "<null>" for nothing.
std::string T(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<null>"); }

TEST(String, Tokenize) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {",,a,,b,", ",", {"a", "b"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {",,,", ",", {}},
        {"", ",", {}},
    };
    for (const Case& c : cases) {
        BUXCString* text = S(c.text);
        // The offset carries the state between calls: each call starts from it and moves it on, so
        // it must start at 0 for each text.
        uint64_t offset = 0;
        std::vector<std::string> got;
        while (BUXCString* token = text->tokenizeWithDelimiters_offset(S(c.delimiters), &offset)) {
            got.push_back(T(token));
            // Stops the test if the offset ever fails to advance, which would otherwise keep the
            // loop going forever.
            ASSERT_LE(got.size(), 10u);
        }
        EXPECT_EQ(got, c.tokens) << c.text;
        // The offset ends at the text's length even when no token was found, as with the three
        // commas.
        EXPECT_EQ(offset, text->length()) << c.text;
    }
    // After the first token the offset is just past the delimiter that ended it.
    uint64_t offset = 0;
    // The comma is at index 2, so the next call would start at 3, on the c.
    EXPECT_EQ(T(S("ab,cd")->tokenizeWithDelimiters_offset(S(","), &offset)), "ab");
    EXPECT_EQ(offset, 3u);
    // No delimiters: the receiver itself, offset untouched.
    BUXCString* whole = S("a,b");
    // A start value other than 0 makes a reset of the offset visible. It also shows that the whole
    // receiver comes back, not the part from offset 1.
    offset = 1;
    EXPECT_EQ(whole->tokenizeWithDelimiters_offset(S(""), &offset), whole);
    EXPECT_EQ(whole->tokenizeWithDelimiters_offset(nullptr, &offset), whole);
    EXPECT_EQ(offset, 1u);
}

TEST(String, Trim) {
    struct Case {
        const char* text;
        const char* head;  // null: trimTail only
        const char* tail;  // null: trimHead only
        const char* expected;
    } cases[] = {
        {"  ab  ", " ", " ", "ab"},
        {"   ", " ", " ", " "},      // every character in the head set keeps the last one
        {"xx", "x", nullptr, "x"},   // trimHead keeps the last character
        {"xy", nullptr, "xy", "x"},  // trimTail keeps the first
        {"  ab", " ", nullptr, "ab"},
        {"ab  ", nullptr, " ", "ab"},
        {"--ab", "-", " ", "ab"},     // head run only
        {"ab..", "-", ".", "ab"},     // tail run only
        {" x", " ", "x", ""},         // the two runs meet
        {"aab", "a", "ab", "b"},      // the tail run reaches into the head run
        {"ab", "ab", "b", "b"},       // every character in the head set
        {"a", " ", " ", "a"},
    };
    for (const Case& c : cases) {
        BUXCString* text = S(c.text);
        // A null set picks the one-sided method, so one table covers all three. In the table the
        // one-sided forms leave at least one character, while the two-sided form can give an empty
        // text, as it does for a space and an x.
        BUXCString* got = !c.head ? text->trimTail(c.tail)
                          : !c.tail ? text->trimHead(c.head)
                                    : text->trimHead_andTail(c.head, c.tail);
        EXPECT_EQ(T(got), c.expected) << '"' << c.text << '"';
    }
    // Nothing to remove, an empty set or an empty receiver: the receiver itself.
    BUXCString* plain = S("ab");
    // These compare pointers: when there is nothing to do, the receiver is returned and no new
    // string is made.
    EXPECT_EQ(plain->trimHead(" "), plain);
    EXPECT_EQ(plain->trimTail(""), plain);
    EXPECT_EQ(plain->trimHead_andTail(" ", " "), plain);
    BUXCString* empty = S("");
    EXPECT_EQ(empty->trimHead(" "), empty);
    EXPECT_EQ(empty->trimTail(" "), empty);
    EXPECT_EQ(empty->trimHead_andTail(" ", " "), empty);
}

TEST(String, Substrings) {
    BUXCString* abc = S("abc");
    // The offset is inclusive: 0 gives one character, 2 gives all three, and 3 lies outside the
    // text.
    EXPECT_EQ(T(abc->substringUptoOffset(0)), "a");
    EXPECT_EQ(T(abc->substringUptoOffset(2)), "abc");
    EXPECT_EQ(abc->substringUptoOffset(3), nullptr);
    EXPECT_EQ(T(abc->substringFromOffset(1)), "bc");
    EXPECT_EQ(abc->substringFromOffset(3), nullptr);
    // A length of 0 at a valid offset gives an empty string, but an offset equal to the text's
    // length is refused even with length 0.
    EXPECT_EQ(T(abc->substringFromOffset_length(1, 0)), "");
    EXPECT_EQ(T(abc->substringFromOffset_length(1, 2)), "bc");
    EXPECT_EQ(abc->substringFromOffset_length(1, 3), nullptr);
    EXPECT_EQ(abc->substringFromOffset_length(3, 0), nullptr);
    // 1 + UINT64_MAX wraps to 0, so the range has to be refused without relying on that sum.
    EXPECT_EQ(abc->substringFromOffset_length(1, UINT64_MAX), nullptr);

    BUXCString* path = S("a/b/C");
    // The character found is left out of the result: the last slash is at index 3, which leaves
    // the first three characters.
    EXPECT_EQ(T(path->substringUptoLastOccurrenceOf_caseSensitive('/', true)), "a/b");
    EXPECT_EQ(T(path->substringUptoLastOccurrenceOf_caseSensitive('c', false)), "a/b/");
    // No match gives the receiver itself, not null.
    EXPECT_EQ(path->substringUptoLastOccurrenceOf_caseSensitive('c', true), path);
    EXPECT_EQ(T(S("/ab")->substringUptoLastOccurrenceOf_caseSensitive('/', true)), "");
}

TEST(String, Search) {
    BUXCString* text = S("abcABCabc");
    // Indexes 0 to 8 are valid in this text. A failed string search moves the offset to the
    // length, 9, but never backwards: a start at 20 stays at 20. The needle abcd from 6 fails
    // because just three characters remain.
    struct Case {
        const char* needle;
        bool caseSensitive;
        uint64_t from;
        bool found;
        uint64_t offset;
    } cases[] = {
        {"bc", true, 0, true, 1},   {"bc", true, 2, true, 7},  {"BC", true, 0, true, 4},
        {"BC", false, 0, true, 1},  {"cab", false, 2, true, 2}, {"xyz", true, 0, false, 9},
        {"abcd", true, 6, false, 9}, {"bc", true, 9, false, 9}, {"bc", true, 20, false, 20},
    };
    for (const Case& c : cases) {
        uint64_t offset = c.from;
        EXPECT_EQ(text->findFirstOccurrenceOfString_caseSensitive_offset(S(c.needle), c.caseSensitive, &offset),
                  c.found)
            << c.needle << " from " << c.from;
        EXPECT_EQ(offset, c.offset) << c.needle << " from " << c.from;
    }

    // Character searches leave the offset alone when they fail, unlike the string search above.
    // The start is a lower bound in both directions: the last A is at index 3, so a backward
    // search with start 4 does not find it.
    struct CharCase {
        bool last;
        char character;
        bool caseSensitive;
        uint64_t from;
        bool found;
        uint64_t offset;
    } charCases[] = {
        {false, 'b', true, 0, true, 1},  {false, 'b', true, 2, true, 7},  {false, 'B', false, 5, true, 7},
        {false, 'x', true, 3, false, 3}, {false, 'a', true, 9, false, 9}, {true, 'a', true, 0, true, 6},
        {true, 'A', false, 0, true, 6},  {true, 'A', true, 0, true, 3},   {true, 'A', true, 4, false, 4},
        {true, 'c', true, 9, false, 9},
    };
    for (const CharCase& c : charCases) {
        uint64_t offset = c.from;
        const bool found = c.last ? text->findLastOccurrenceOf_caseSensitive_offset(c.character, c.caseSensitive, &offset)
                                  : text->findFirstOccurrenceOf_caseSensitive_offset(c.character, c.caseSensitive, &offset);
        EXPECT_EQ(found, c.found) << c.last << c.character << c.from;
        EXPECT_EQ(offset, c.offset) << c.last << c.character << c.from;
    }
}

TEST(String, StartAndEnd) {
    BUXCString* text = S("Hello.TXT");
    EXPECT_TRUE(text->startWith(S("Hell")));
    EXPECT_FALSE(text->startWith(S("hell")));
    // The forms without a flag respect case, as the refusal of the lower-case prefix above shows.
    EXPECT_TRUE(text->startWith_caseSensitive(S("hELL"), false));
    EXPECT_TRUE(text->endWith_caseSensitive(S(".txt"), false));
    EXPECT_FALSE(text->endWith(S(".txt")));
    EXPECT_TRUE(text->endWith(S("")));
    // The suffix has 10 characters and the text 9. Subtracting the lengths without a check first
    // would wrap below zero.
    EXPECT_FALSE(text->endWith(S("xHello.TXT")));
    EXPECT_FALSE(text->startWith(S("Hello.TXTx")));
}

TEST(String, Literal) {
    BUXCString* plain = S("plain letters");
    // With nothing to escape, the receiver itself comes back, as it does for the empty string.
    EXPECT_EQ(plain->toLiteral(), plain);
    BUXCString* empty = S("");
    EXPECT_EQ(empty->toLiteral(), empty);
    EXPECT_EQ(T(S("say \"hi\"\n")->toLiteral()), "say \\\"hi\\\"\\n");
    // Nine of these characters get a short escape: codes 7 to 13, the quote and the backslash.
    // Code 1 has none and passes through unchanged. The closing 0 ends the text.
    const char all[] = {7, 8, 9, 10, 11, 12, 13, '"', '\\', 1, 'z', 0};
    BUXCString* escaped = S(all)->toLiteral();
    EXPECT_EQ(T(escaped), "\\a\\b\\t\\n\\v\\f\\r\\\"\\\\\x01z");
    // Eleven characters go in, and each of the nine escaped ones gains a backslash, which makes
    // 20.
    EXPECT_EQ(escaped->length(), 11u + 9u);
}

TEST(String, CaseAndReverse) {
    // The byte 0xE9 lies outside ASCII and is left as it is, like the digit.
    EXPECT_EQ(T(S("aBc1\xe9")->toUpper()), "ABC1\xe9");
    EXPECT_EQ(T(S("AbC1")->toLower()), "abc1");
    // An even and an odd length are both reversed, since in the odd one the middle character has
    // no partner to change places with.
    EXPECT_EQ(T(S("abcd")->inverse()), "dcba");
    EXPECT_EQ(T(S("abc")->inverse()), "cba");
    EXPECT_EQ(T(S("")->inverse()), "");
}

TEST(String, Compare) {
    // When case is ignored and one text is a prefix of the other, the shorter one ranks after the
    // longer. The case-sensitive comparison further down orders such a pair the other way round.
    EXPECT_EQ(S("ab")->compareToString_caseSensitive(S("ABC"), false), 1);
    EXPECT_EQ(S("abc")->compareToString_caseSensitive(S("AB"), false), -1);
    EXPECT_EQ(S("abc")->compareToString_caseSensitive(S("ABC"), false), 0);
    EXPECT_EQ(S("abd")->compareToString_caseSensitive(S("ABC"), false), 1);
    EXPECT_EQ(S("abb")->compareToChars_caseSensitive("ABC", false), -1);
    EXPECT_LT(S("ab")->compareToString(S("abc")), 0);
    EXPECT_GT(S("b")->compareToChars("abc"), 0);
    EXPECT_EQ(S("abc")->compareToString(BUX_STR("abc")), 0);
    // Any string ranks after null, so the result is 1 and null is never read.
    EXPECT_EQ(S("a")->compareToString(nullptr), 1);
    EXPECT_EQ(S("a")->compareToChars_caseSensitive(nullptr, false), 1);

    // compareTo only compares with strings proper.
    EXPECT_EQ(S("abc")->compareTo(BUX_STR("abc")), 0);
    EXPECT_LT(BUX_STR("abc")->compareTo(S("abd")), 0);
    // A builder holds text but is not a string, so even an empty one compares as different.
    EXPECT_EQ(S("abc")->compareTo(BUXCStringBuilder::builderWithCapacity(0)), 1);
    EXPECT_EQ(S("abc")->compareTo(nullptr), 1);
}

TEST(String, HashIsMaPrime32AndCached) {
    BUXCString* s = S("abc");
    EXPECT_EQ(s->hashCode(), 0x4D4AA879u);
    // A literal and an ordinary string of the same text have the same hash, so either can stand
    // for the other as a key.
    EXPECT_EQ(BUX_STR("abc")->hashCode(), 0x4D4AA879u);
    // An edit through mutableChars keeps the cached hash.
    s->mutableChars()[0] = 'x';
    // The hash was computed before the edit and is not computed again. Code that changes
    // characters after hashing gets the hash of the old text.
    EXPECT_EQ(s->hashCode(), 0x4D4AA879u);

    // The caller owns the running state and must initialise it before the first feed. Feeding a
    // string into a fresh state gives the same value as its own hashCode.
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    EXPECT_EQ(S("abc")->hashCodeWithFunction_andContext(&BUXFHashMaPrime32Feed, &state), 0x4D4AA879u);
    // A composite hashes its parts into one running state.
    EXPECT_EQ(S("c")->hashCodeWithFunction_andContext(&BUXFHashMaPrime32Feed, &state), [] {
        // Builds the expected value from a state of its own, fed with abc and then c. The outer
        // state already holds abc from the line before, so feeding it c must end at the same
        // value.
        uint32_t st;
        BUXFHashMaPrime32Init(&st);
        BUXFHashMaPrime32Feed(&st, "abc", 3);
        return BUXFHashMaPrime32Feed(&st, "c", 1);
    }());
    EXPECT_TRUE(BUXCString::staticClass()->conformsToProtocol(&BUXPKeyable));
    EXPECT_TRUE(BUXCString::staticClass()->conformsToProtocol(&BUXPHashable));
    EXPECT_TRUE(BUXCLiteralString::staticClass()->conformsToProtocol(&BUXPEncodable));
}

TEST(String, LiteralStringsLiveForever) {
    BUXCString* lit = BUX_STR("constant");
    EXPECT_EQ(lit, BUX_STR("constant"));
    EXPECT_TRUE(lit->isLiteral());
    EXPECT_FALSE(S("x")->isLiteral());
    // A literal reports the ordinary class name, although class_ gives a class of its own.
    EXPECT_STREQ(lit->className(), "BUXCString");
    EXPECT_EQ(lit->class_(), BUXCLiteralString::staticClass());
    EXPECT_EQ(lit->length(), 8u);
    // More releases than references must do nothing: the count of a literal stays at 1 whatever is
    // retained or released.
    for (int i = 0; i < 5; i++) lit->release();
    EXPECT_EQ(lit->retainCount(), 1u);
    EXPECT_EQ(lit->retain(), lit);
    EXPECT_EQ(lit->retainCount(), 1u);
    {
        // The handle releases the literal at the end of the block, which must have no effect
        // either.
        BUXTRef<BUXCString> held = BUXTRef<BUXCString>::retain(lit);
    }
    EXPECT_EQ(lit->autorelease(), lit);
    // Draining the pool carries out the release queued by autorelease; the text must still be
    // readable afterwards.
    BUXCAutoreleasePool::localPool()->sink();
    EXPECT_EQ(T(lit), "constant");
    // Nothing can make a literal string by name.
    EXPECT_EQ(BUXTClass::classNamed("BUXCLiteralString")->alloc(), nullptr);
}

TEST(String, Copies) {
    // A string that does not own its characters shares them with a shallow copy.
    static char text[] = "shared";
    // The characters have static storage because the string and its shallow copy both point at
    // them and may live on in the pool after this function returns.
    BUXCString* borrowed = BUXCString::stringWithCharsNoCopy(text);
    BUXCString* shallow = borrowed->copy();
    ASSERT_NE(shallow, nullptr);
    EXPECT_EQ(shallow->chars(), text);
    BUXCString* deep = borrowed->deepCopy();
    EXPECT_NE(deep->chars(), text);
    EXPECT_EQ(T(deep), "shared");

    // An owning string is copied even by a shallow copy; the cached hash travels along.
    BUXCString* owned = S("owned");
    // Asking for the hash before copying fills the cache, so there is a value for the copy to take
    // along.
    const uint32_t hash = owned->hashCode();
    BUXCString* copy = owned->copy();
    EXPECT_NE(copy->chars(), owned->chars());
    // Changing the original after the copy shows that the two do not share their characters.
    owned->mutableChars()[0] = 'X';
    EXPECT_EQ(T(copy), "owned");
    EXPECT_EQ(copy->hashCode(), hash);

    // Copies of a literal are ordinary strings, released like any other.
    BUXCString* fromLiteral = BUX_STR("lit")->copy();
    ASSERT_NE(fromLiteral, nullptr);
    EXPECT_FALSE(fromLiteral->isLiteral());
    EXPECT_EQ(fromLiteral->class_(), BUXCString::staticClass());
    // A shallow copy of a literal may point at the literal's own characters, since those are never
    // freed.
    EXPECT_EQ(fromLiteral->chars(), BUX_STR("lit")->chars());
    EXPECT_EQ(BUX_STR("lit")->deepCopy()->class_(), BUXCString::staticClass());

    // Copying something that is not a string fails.
    BUXCString* s = BUXCString::alloc();
    EXPECT_EQ(s->initWithCopy_deep(BUXCStringBuilder::builderWithCapacity(1), false), nullptr);
}

TEST(String, MakingStrings) {
    // The null ends the variable argument list; without it the call would read past its arguments.
    EXPECT_EQ(T(BUXCString::stringWithConcat(S("ab"), BUX_STR("cd"), S(""), S("e"), nullptr)), "abcde");
    // A null in first place does not end the list: it is skipped, and x is still added.
    EXPECT_EQ(T(BUXCString::stringWithConcat(nullptr, S("x"), nullptr)), "x");
    EXPECT_EQ(T(BUXCString::stringWithFormat("%s-%04d-%" PRIu64, "id", 42, UINT64_C(18446744073709551615))),
              "id-0042-18446744073709551615");
    const std::string big(5000, 'q');
    // A result of 5000 characters must come through whole, so formatting cannot rely on a small
    // fixed buffer.
    EXPECT_EQ(BUXCString::stringWithFormat("%s", big.c_str())->length(), 5000u);
    EXPECT_EQ(BUXCString::stringWithChars(nullptr), nullptr);
    EXPECT_EQ(T(BUXTRef<BUXCString>::adopt(BUXCString::new_()).get()), "");

    // The memory has to come from malloc, as that of strdup does, because the string takes it over
    // and frees it.
    char* heap = strdup("heap");
    BUXCString* adopted = BUXCString::stringWithCharsNoCopy_freeWhenDone(heap, true);
    EXPECT_EQ(adopted->chars(), heap);  // freed with the string (the leak checker watches)
    // With an explicit length, a zero byte inside the text is kept and counted.
    EXPECT_EQ(T(BUXCString::stringWithBytes_length("ab\0cd", 5)), std::string("ab\0cd", 5));
}

// Records what a string writes and gives it back.
class TapeEncoder : public BUXBEncoder {
    BUX_CLASS(TapeEncoder, BUXBEncoder)

public:
    // Numbers are appended in order, while the buffer holds just the last one written; a string
    // writes a single number and a single buffer.
    std::vector<uint64_t> numbers;
    std::string buffer;
    bool encodeUint64(uint64_t value) override {
        numbers.push_back(value);
        return true;
    }
    bool encodeBuffer_length(const void* bytes, uint64_t length) override {
        buffer.assign(static_cast<const char*>(bytes), length);
        return true;
    }
};
BUX_IMPLEMENT_CLASS(TapeEncoder);

class TapeDecoder : public BUXBDecoder {
    BUX_CLASS(TapeDecoder, BUXBDecoder)

public:
    // The test sets the number and the buffer separately, so a record can announce a length that
    // its content does not have.
    uint64_t number = 0;
    std::string buffer;
    uint64_t decodeUint64() override { return number; }
    uint64_t decodeBuffer_length(void* bytes, uint64_t capacity) override {
        // Copies no more than the caller has room for and returns the count, so a record shorter
        // than announced is visible to the caller.
        const uint64_t n = buffer.size() < capacity ? buffer.size() : capacity;
        memcpy(bytes, buffer.data(), n);
        return n;
    }
};
BUX_IMPLEMENT_CLASS(TapeDecoder);

TEST(String, CoderForm) {
    BUXTRef<TapeEncoder> out = BUXTRef<TapeEncoder>::adopt(TapeEncoder::new_());
    EXPECT_TRUE(S("abc")->encodeWithCoder(out));
    // The length written counts the closing zero byte, so abc is stored as 4.
    EXPECT_EQ(out->numbers, std::vector<uint64_t>{4});
    EXPECT_EQ(out->buffer, std::string("abc\0", 4));

    struct Case {
        uint64_t number;
        std::string buffer;
        const char* expected;  // null: the initializer gives nothing
    } cases[] = {
        {4, std::string("abc\0", 4), "abc"},
        {1, std::string("\0", 1), ""},
        {0, "", nullptr},
        {4, "", nullptr},
        {4, "abcd", "abc"},  // a damaged record still ends in a NUL
        {3, std::string("abc\0", 4), "ab"},
    };
    // A record with length 0, or one that delivers no bytes, gives null. Otherwise the last byte
    // becomes the terminator: length 4 with abcd loses the d, and length 3 with abc loses the c.
    for (const Case& c : cases) {
        BUXTRef<TapeDecoder> in = BUXTRef<TapeDecoder>::adopt(TapeDecoder::new_());
        in->number = c.number;
        in->buffer = c.buffer;
        // Adopting accepts a null result too, and the handle then tests as false, which is what
        // the failing cases expect.
        BUXTRef<BUXCString> s = BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithCoder(in));
        if (!c.expected) {
            EXPECT_FALSE(s) << c.number;
        } else {
            ASSERT_TRUE(s) << c.number;
            EXPECT_STREQ(s->chars(), c.expected);
            EXPECT_EQ(s->length(), strlen(c.expected));
        }
    }
}

// A string whose characters share its block answers as a plain string of the same text in
// every way: class, comparison both ways, hash, copies that outlive it, coder form. Texts of
// every length around the block sizes, an empty one and one with a NUL inside.
TEST(String, CompactStringsAnswerAsPlainStrings) {
    // The text with a zero byte inside needs an explicit length; built from a plain literal it
    // would end after ab.
    std::vector<std::string> texts = {"", "k", "k999999", std::string("ab\0cd", 5), std::string(15, 'a'),
                                      std::string(16, 'b'), std::string(17, 'c'), std::string(1100, 'd')};
    for (const std::string& text : texts) {
        BUXCString* compact = BUXCString::newCompactWithBytes_length(text.data(), text.size());
        ASSERT_NE(compact, nullptr) << text.size();
        BUXCString* plain = BUXCString::stringWithBytes_length(text.data(), text.size());
        EXPECT_EQ(T(compact), text);
        // The terminator lies just past the counted length, so the characters also work as a C
        // string.
        EXPECT_EQ(compact->chars()[text.size()], 0);
        EXPECT_EQ(compact->class_(), BUXCString::staticClass());
        EXPECT_STREQ(compact->className(), "BUXCString");
        EXPECT_FALSE(compact->isLiteral());
        EXPECT_EQ(compact->compareTo(plain), 0);
        EXPECT_EQ(plain->compareTo(compact), 0);
        EXPECT_EQ(compact->hashCode(), plain->hashCode());
        // The hash covers the text without its terminator and equals that of the free function
        // over the same bytes.
        EXPECT_EQ(compact->hashCode(), BUXFComputeHashcode32(text.data(), text.size()));

        BUXTRef<TapeEncoder> out = BUXTRef<TapeEncoder>::adopt(TapeEncoder::new_());
        EXPECT_TRUE(compact->encodeWithCoder(out));
        EXPECT_EQ(out->numbers, std::vector<uint64_t>{text.size() + 1});
        EXPECT_EQ(out->buffer, text + std::string("\0", 1));

        // Both copies own their characters: they stay when the compact string goes.
        BUXTRef<BUXCString> shallow = BUXTRef<BUXCString>::retain(compact->copy());
        BUXTRef<BUXCString> deep = BUXTRef<BUXCString>::retain(compact->deepCopy());
        // The address is saved now because the compact string may not be touched once it has been
        // released.
        const char* inside = compact->chars();
        // The test owns the compact string, and this ends it. The copies were retained, so they
        // must still be readable below.
        compact->release();
        ASSERT_TRUE(shallow && deep);
        // Characters that share the string's block go away with it, so here even a shallow copy
        // needs its own.
        EXPECT_NE(shallow->chars(), inside);
        EXPECT_EQ(T(shallow.get()), text);
        EXPECT_EQ(T(deep.get()), text);
        EXPECT_EQ(shallow->class_(), BUXCString::staticClass());
    }
    EXPECT_EQ(BUXCString::newCompactWithBytes_length(nullptr, 3), nullptr);
}

TEST(String, TextualForms) {
    BUXCString* s = S("text");
    EXPECT_EQ(s->toString(), s);
    EXPECT_STREQ(s->toChars(), "text");
    BUXCStringBuilder* b = s->toStringBuilder();
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->chars(), "text");
    // The builder made from a string has room for exactly its text, with nothing to spare.
    EXPECT_EQ(b->capacity(), 4u);
}

TEST(StringBuilder, GrowsToTheExactLength) {
    BUXCStringBuilder* b = BUXCStringBuilder::builderWithCapacity(0);
    ASSERT_NE(b, nullptr);
    // Appending returns a status, where 0 means success. The capacity of 0 grows to exactly 5.
    EXPECT_EQ(b->appendWithChars("hello"), 0u);
    EXPECT_EQ(b->capacity(), 5u);
    EXPECT_EQ(b->append(S(", ")), 0u);
    EXPECT_EQ(b->appendWithFormat("%d%s", 42, "!"), 0u);
    EXPECT_EQ(b->appendWithConcat(S("a"), BUX_STR("b"), nullptr), 0u);
    // An empty text and a null are both accepted and add nothing.
    EXPECT_EQ(b->appendWithChars(""), 0u);
    EXPECT_EQ(b->appendWithChars(nullptr), 0u);
    EXPECT_STREQ(b->chars(), "hello, 42!ab");
    EXPECT_EQ(b->length(), 12u);
    // The parts have 5, 2, 3 and 2 characters, 12 in all, and the capacity follows that sum
    // without rounding up.
    EXPECT_EQ(b->capacity(), 12u);
    EXPECT_EQ(T(b->toString()), "hello, 42!ab");

    // A roomy builder does not grow; compact shrinks to the length; resize below it cuts.
    BUXCStringBuilder* roomy = BUXCStringBuilder::builderWithCapacity(100);
    roomy->appendWithChars("abc");
    EXPECT_EQ(roomy->capacity(), 100u);
    roomy->compact();
    EXPECT_EQ(roomy->capacity(), 3u);
    EXPECT_STREQ(roomy->chars(), "abc");
    EXPECT_EQ(roomy->resize(2), 0u);
    EXPECT_STREQ(roomy->chars(), "ab");
    EXPECT_EQ(roomy->length(), 2u);
    roomy->clear();
    EXPECT_STREQ(roomy->chars(), "");
    // The earlier resize cut the capacity to 2 along with the text; clear empties the text but
    // keeps that capacity.
    EXPECT_EQ(roomy->capacity(), 2u);

    BUXTRef<BUXCStringBuilder> fresh = BUXTRef<BUXCStringBuilder>::adopt(BUXCStringBuilder::new_());
    ASSERT_TRUE(fresh);
    // A builder made without a capacity must still give a readable empty text, not null.
    EXPECT_STREQ(fresh->chars(), "");
}

// An object with a textual form, and one without.
class Named : public BUXBObject {
    BUX_CLASS(Named, BUXBObject)

public:
    // Returning a literal avoids any question of ownership, since it is never freed.
    BUXCString* toString() override { return BUX_STR("named"); }
};
BUX_IMPLEMENT_CLASS(Named);

TEST(StringBuilder, ObjectsAndTheRootTextualForms) {
    BUXTRef<Named> named = BUXTRef<Named>::adopt(Named::new_());
    BUXTRef<BUXBObject> plain = BUXTRef<BUXBObject>::adopt(BUXBObject::new_());

    BUXCStringBuilder* b = BUXCStringBuilder::builderWithCapacity(0);
    EXPECT_EQ(b->appendWithObject(named), 0u);
    // Appending an object without a textual form succeeds and adds nothing, as appending null
    // does.
    EXPECT_EQ(b->appendWithObject(plain), 0u);
    EXPECT_EQ(b->appendWithObject(nullptr), 0u);
    EXPECT_STREQ(b->chars(), "named");

    // Without toString the root gives nothing and leaves the builder alone.
    EXPECT_EQ(plain->toStringBuilder(b), 2u);
    // With no builder given, there is no status to return, so the missing text shows as null.
    EXPECT_EQ(plain->toStringBuilder(), nullptr);
    EXPECT_EQ(plain->toChars(), nullptr);
    EXPECT_STREQ(b->chars(), "named");

    // A builder passed in is added to, not replaced, so the name now stands there twice. Without
    // an argument a new builder is returned.
    EXPECT_EQ(named->toStringBuilder(b), 0u);
    EXPECT_STREQ(b->chars(), "namednamed");
    BUXCStringBuilder* own = named->toStringBuilder();
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->chars(), "named");
    EXPECT_STREQ(named->toChars(), "named");

    // description is the address and the class name, one space apart.
    char expected[64];
    // The form of %p depends on the C library, so the expected text is produced with the same
    // format instead of being written out.
    snprintf(expected, sizeof expected, "%p Named", static_cast<void*>(named.get()));
    EXPECT_EQ(T(named->description()), expected);
    const std::string literal = T(BUX_STR("x")->description());
    // The address differs from run to run, so the comparison starts at the first space. A literal
    // shows the ordinary class name here too.
    EXPECT_EQ(literal.substr(literal.find(' ')), " BUXCString");
}

}  // namespace
