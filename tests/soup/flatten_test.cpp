// Flat term images: exact bytes and sizes, round trips of every kind, the pre-filter, and
// refusal of damaged or forged images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bux/data.h"
#include "reasoning/terms/flatten.h"
#include "soup/soup_support.h"

using namespace souptest;

namespace {

// A growable descriptor freed with the object.
struct Buffer {
    BUXTDescriptor d;
    Buffer() { BUXFDescriptorMake(&d, 64, 32); }
    ~Buffer() { BUXFDescriptorFree(&d); }
    std::vector<uint8_t> bytes(uint32_t from, uint32_t n) const { return {d.mBuffer + from, d.mBuffer + from + n}; }
};

// Copies the bytes instead of casting the pointer, so the offset need not be aligned. The value is
// read in the machine's own byte order.
uint32_t u32At(const Buffer& b, uint32_t at) {
    uint32_t v;
    memcpy(&v, b.d.mBuffer + at, 4);
    return v;
}

// Decodes the 12-byte header that starts at the given offset, which may be that of an image nested
// inside another.
DUVTFlatHeader headerAt(const Buffer& b, uint32_t at) {
    DUVTFlatHeader h;
    DUVFFlatHeaderDecode(b.d.mBuffer + at, &h);
    return h;
}

}  // namespace

// Pins the size of each kind of image: a 12-byte header plus the payload, rounded up to a multiple
// of 4. The string "ab" has a payload of 3 with its NUL, so 15 becomes 16. The list [1, 2] has 4
// for the count, 8 for two offsets and 40 for two numbers, 52 in all, so its image takes 64.
TEST(FlatImage, SizesAndHeadersOfEachKind) {
    struct Case {
        const char* text;
        uint16_t type;
        // 1 when nothing in the term is left open. A single variable inside makes the whole term
        // 0, as [1, :x] shows beside [1, 2].
        uint8_t final;
        uint8_t kind;
        // The payload in bytes without the header and without the padding at its own end; padding
        // inside nested images does count.
        uint32_t length;
        // The whole image, header and end padding included, which is also how far the position
        // moves.
        uint32_t size;
    } cases[] = {
        {"3", kDUVFlatNumber, 1, kDUVFlatKindSigned, 8, 20},
        {"3u", kDUVFlatNumber, 1, kDUVFlatKindUnsigned, 8, 20},
        {"2.5", kDUVFlatNumber, 1, kDUVFlatKindReal, 8, 20},
        {"true", kDUVFlatNumber, 1, kDUVFlatKindBoolean, 8, 20},
        {"\"ab\"", kDUVFlatString, 1, 0, 3, 16},
        {"\"\"", kDUVFlatString, 1, 0, 1, 16},
        {"abc", kDUVFlatSymbol, 1, 0, 4, 16},
        {":hello", kDUVFlatVariable, 0, 0, 20, 32},
        {"_", kDUVFlatWildcard, 0, 0, 8, 20},
        {"%now", kDUVFlatVolatile, 0, 0, 4, 16},
        {"$c", kDUVFlatConstant, 0, 0, 2, 16},
        {"\\3", kDUVFlatEscaper, 1, 0, 20, 32},
        {"[]", kDUVFlatList, 1, 0, 4, 16},
        {"[1, 2]", kDUVFlatList, 1, 0, 4 + 8 + 40, 64},
        {"[1, :x]", kDUVFlatList, 0, 0, 4 + 8 + 20 + 28, 72},
        {"{a = 1}", kDUVFlatFrame, 1, 0, 4 + 4 + 12 + 16 + 20, 68},
        {"f(a)", kDUVFlatFunctor, 1, 0, 16 + (12 + 4 + 4 + 16), 64},
        {"<1|2>", kDUVFlatRange, 1, 0, 40, 52},
        {"[a| :t]", kDUVFlatSplitList, 0, 0, 12 + (12 + 4 + 4 + 16) + 28, 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The knowledge text has no boolean literal ("true" is a symbol there).
        DUVBTerm* t = strcmp(c.text, "true") == 0 ? DUVCNumber::numberWithBool(true) : term(c.text);
        ASSERT_NE(t, nullptr);
        Buffer b;
        EXPECT_EQ(DUVFFlattenDeflate(&b.d, t), c.size);
        EXPECT_EQ(BUXFDescriptorPosition(&b.d), c.size);
        const DUVTFlatHeader h = headerAt(b, 0);
        EXPECT_EQ(h.mType, c.type);
        EXPECT_EQ(h.mFinal, c.final);
        EXPECT_EQ(h.mKind, c.kind);
        EXPECT_EQ(h.mHash, t->hashCode());
        EXPECT_EQ(h.mLength, c.length);

        BUXFDescriptorRewind(&b.d);
        DUVTFlatHeader asked;
        // Inquiring reads the header and leaves the position where it was, so the inflation below
        // starts from the same image.
        EXPECT_EQ(DUVFFlattenInquire(&b.d, &asked), c.size);
        EXPECT_EQ(BUXFDescriptorPosition(&b.d), 0u);
        EXPECT_EQ(asked.mLength, c.length);

        DUVBTerm* back = nullptr;
        EXPECT_EQ(DUVFFlattenInflate(&b.d, &back), c.size);
        EXPECT_EQ(BUXFDescriptorPosition(&b.d), c.size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->ttid(), t->ttid());
        if (c.type != kDUVFlatWildcard) {  // a wildcard's label is its own (see below)
            EXPECT_TRUE(DUVFTermEquals(back, t)) << show(back);
            EXPECT_EQ(back->hashCode(), t->hashCode());
        }
    }
}

TEST(FlatImage, PayloadLayoutOfListsFramesAndVariables) {
    Buffer b;
    // The header fills bytes 0 to 11, the count stands at 12 and the two offsets at 16 and 20. The
    // first element therefore starts at 24, and the second at 24 + 20 = 44.
    ASSERT_EQ(DUVFFlattenDeflate(&b.d, term("[1, 2]")), 64u);
    EXPECT_EQ(u32At(b, 12), 2u);   // count
    EXPECT_EQ(u32At(b, 16), 0u);   // offsets from the first element
    EXPECT_EQ(u32At(b, 20), 20u);
    EXPECT_EQ(headerAt(b, 24).mType, kDUVFlatNumber);
    EXPECT_EQ(headerAt(b, 44).mType, kDUVFlatNumber);

    BUXFDescriptorRewind(&b.d);
    // A frame has the same shape as a list, with pairs as its elements. One offset puts the pair
    // at 20; its own 12-byte header puts the label at 32, and the 16 bytes of the label put the
    // value at 48.
    ASSERT_EQ(DUVFFlattenDeflate(&b.d, term("{a = 1}")), 68u);
    EXPECT_EQ(u32At(b, 12), 1u);
    EXPECT_EQ(u32At(b, 16), 0u);
    const DUVTFlatHeader pair = headerAt(b, 20);
    EXPECT_EQ(pair.mType, kDUVFlatPair);
    // A pair is no term of its own, and its header carries 0 in place of a hash.
    EXPECT_EQ(pair.mHash, 0u);
    EXPECT_EQ(pair.mLength, 36u);  // label image 16 + value image 20
    EXPECT_EQ(headerAt(b, 32).mType, kDUVFlatSymbol);
    EXPECT_EQ(headerAt(b, 48).mType, kDUVFlatNumber);

    // A five-letter variable: pinning, m = 6, the label padded to 8.
    DUVCVariable* v = DUVCVariable::variableWithLabel_andPinning(str("hello"), 0x1122334455667788ull);
    BUXFDescriptorRewind(&b.d);
    ASSERT_EQ(DUVFFlattenDeflate(&b.d, v), 32u);
    uint64_t pinning;
    // Copied out because offset 12 is not a multiple of 8, so the pinning is not aligned for a
    // direct 64-bit read.
    memcpy(&pinning, b.d.mBuffer + 12, 8);
    EXPECT_EQ(pinning, 0x1122334455667788ull);
    EXPECT_EQ(u32At(b, 20), 6u);
    EXPECT_EQ(memcmp(b.d.mBuffer + 24, "hello\0\0\0", 8), 0);
    BUXFDescriptorRewind(&b.d);
    DUVBTerm* back = nullptr;
    ASSERT_EQ(DUVFFlattenInflate(&b.d, &back), 32u);
    ASSERT_NE(back->asVariable(), nullptr);
    EXPECT_STREQ(back->asVariable()->label()->chars(), "hello");
    EXPECT_EQ(back->asVariable()->pinning(), 0x1122334455667788ull);
    // A variable without a constraint must come back with none, not with an empty list.
    EXPECT_EQ(back->asVariable()->constraint(), nullptr);
}

TEST(FlatImage, RoundTripsOfNestedAndUnusualTerms) {
    // Besides nesting, these cover a split list whose tail is another split list, a constrained
    // variable, an open range bound, an empty frame, the smallest signed and the largest unsigned
    // 64-bit number, and a string with an escaped tab.
    const char* texts[] = {
        "f(g(h(1, \"x\")), [a, [b, c]], {k = [1, 2], m = f(z)})",
        "[1, 2| [3| :rest]]",
        ":x ? [gt(0)]",
        "<:lo|5>",
        "\\f(:x)",
        "{}",
        "-9223372036854775808",
        "18446744073709551615u",
        "\"tab\\there\"",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        DUVBTerm* t = term(text);
        ASSERT_NE(t, nullptr);
        Buffer b;
        const uint32_t size = DUVFFlattenDeflate(&b.d, t);
        ASSERT_GT(size, 0u);
        // Images keep to multiples of 4, so one that follows directly in a buffer or a parent
        // begins on such a boundary too.
        EXPECT_EQ(size % 4, 0u);
        BUXFDescriptorRewind(&b.d);
        DUVBTerm* back = nullptr;
        EXPECT_EQ(DUVFFlattenInflate(&b.d, &back), size);
        EXPECT_TRUE(DUVFTermEquals(back, t)) << show(back) << " vs " << show(t);
        // The printed forms are compared in addition to term equality, so a difference that
        // equality overlooks would still show.
        EXPECT_EQ(show(back), show(t));
    }
}

// The constraint is stored as an ordinary list image right behind the 20 bytes of header and
// pinning, which makes 108 bytes in total here.
TEST(FlatImage, WildcardsKeepPinningAndConstraint) {
    // A wildcard's image has no label: it comes back a wildcard with the same pinning and
    // constraint (and a fresh label of its own, as every wildcard has).
    DUVCVariable* w = DUVCVariable::variableAsWildcardWithPinning_andConstraint(42, term("[lt(9)]"));
    Buffer b;
    const uint32_t size = DUVFFlattenDeflate(&b.d, w);
    // Header and pinning (20), then the list [lt(9)]: 20 + (functor 12 + symbol 16 + [9] 40).
    EXPECT_EQ(size, 20u + 20 + 12 + 16 + 40);
    BUXFDescriptorRewind(&b.d);
    DUVBTerm* back = nullptr;
    ASSERT_EQ(DUVFFlattenInflate(&b.d, &back), size);
    ASSERT_NE(back->asVariable(), nullptr);
    EXPECT_TRUE(back->asVariable()->isWildcard());
    EXPECT_EQ(back->asVariable()->pinning(), 42u);
    EXPECT_EQ(show(back->asVariable()->constraint()), "[lt(9)]");
}

TEST(FlatImage, BinariesIncludingEmptyAndGuidsWithout) {
    BUXCData* data = BUXCData::dataWithLength(5);
    // The second byte is zero, so a value treated as a C string anywhere on the way would come
    // back cut to one byte.
    memcpy(data->bytes(), "\x01\x00\xff\x10\x20", 5);
    for (BUXCData* value : {data, BUXCData::dataWithLength(0)}) {
        DUVBTerm* t = DUVCBinary::binaryWithValue(value);
        Buffer b;
        const uint32_t size = DUVFFlattenDeflate(&b.d, t);
        // The payload is the bare bytes, with no count or terminator, so the length alone gives
        // the size, also for the empty value.
        EXPECT_EQ(size, DUVFFlatImageSize(static_cast<uint32_t>(value->length())));
        BUXFDescriptorRewind(&b.d);
        DUVBTerm* back = nullptr;
        ASSERT_EQ(DUVFFlattenInflate(&b.d, &back), size);
        EXPECT_TRUE(DUVFTermEquals(back, t));
    }
    // A GUID has no image, alone or inside a list; the position goes back.
    Buffer b;
    // Starts at 8 rather than 0, so that putting the position back can be told apart from
    // rewinding to the start of the buffer.
    BUXFDescriptorSkip(&b.d, 8);
    DUVBTerm* guid = DUVCGuid::staticGuid();
    EXPECT_EQ(DUVFFlattenDeflate(&b.d, guid), 0u);
    EXPECT_EQ(BUXFDescriptorPosition(&b.d), 8u);
    // The GUID comes second, so the refusal happens when the list and its first element are
    // already under way, and the position must still return to 8.
    DUVBTerm* items[] = {term("1"), guid};
    EXPECT_EQ(DUVFFlattenDeflate(&b.d, DUVCList::listWithTerms_length(items, 2)), 0u);
    EXPECT_EQ(BUXFDescriptorPosition(&b.d), 8u);
}

TEST(FlatImage, ImagesFollowOneAnotherInOneBuffer) {
    Buffer b;
    const char* texts[] = {"1", "\"ab\"", "[x, y]", "f(:z)"};
    uint32_t total = 0;
    // The images take 20, 16, 56 and 76 bytes, so the total is 168. No separator is written
    // between them.
    for (const char* text : texts) total += DUVFFlattenDeflate(&b.d, term(text));
    EXPECT_EQ(BUXFDescriptorPosition(&b.d), total);
    BUXFDescriptorRewind(&b.d);
    for (const char* text : texts) {
        DUVBTerm* back = nullptr;
        // Each inflation must leave the position exactly at the next image; an error of a few
        // bytes would make the following one fail or differ.
        ASSERT_GT(DUVFFlattenInflate(&b.d, &back), 0u) << text;
        EXPECT_EQ(show(back), show(term(text)));
    }
}

// The filter compares the stored type with the query's kind, without inflating the image. Types
// that may stand for something else, such as wildcards, variables, volatiles, constants and
// escapers, let the query through. Numbers and ranges pass for one another, and so do lists and
// split lists.
TEST(FlatImage, PreFilterByStoredType) {
    struct Case {
        const char* stored;
        const char* query;
        bool passes;
    } cases[] = {
        {"3", "3", true},       {"3", "<1|5>", true},   {"3", "a", false},     {"3", "\"3\"", false},
        {"<1|5>", "3", true},   {"<1|5>", "a", false},  {"\"s\"", "\"s\"", true}, {"\"s\"", "s", false},
        {"s", "s", true},       {"[a]", "[a| :t]", true}, {"[a| :t]", "[a]", true}, {"[a]", "f(a)", false},
        {"f(a)", "f(:x)", true}, {"f(a)", "[a]", false}, {"{a = 1}", "{a = :v}", true}, {"{a = 1}", "a", false},
        {"_", "a", true},       {"_", "[1]", true},     {":v", "3", true},     {"%now", "3", true},
        {"$c", "s", true},      {"\\a", "b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.query);
        Buffer b;
        ASSERT_GT(DUVFFlattenDeflate(&b.d, term(c.stored)), 0u);
        BUXFDescriptorRewind(&b.d);
        bool final = false;
        EXPECT_EQ(DUVFFlattenCanUnify(&b.d, term(c.query), &final), c.passes);
        // The filter also reports whether the stored term is final, whatever it answers about the
        // query.
        EXPECT_EQ(final, term(c.stored)->isFinal());
        EXPECT_EQ(BUXFDescriptorPosition(&b.d), 0u);
    }
    // A variable query passes without the buffer being read.
    BUXTDescriptor none;
    bool final = true;
    EXPECT_TRUE(DUVFFlattenCanUnify(&none, term(":q"), &final));
    // A symbol query does depend on the stored type, and this descriptor holds no image to take it
    // from, so the answer is false.
    EXPECT_FALSE(DUVFFlattenCanUnify(&none, term("q"), &final));
    for (uint16_t type : {uint16_t{0}, uint16_t{14}, uint16_t{16}, uint16_t{0xFFFF}})
        EXPECT_FALSE(DUVFFlattenCanUnifyFromType(type, term("a")));
}

// Damaged images: each mutation of a good image must fail cleanly, the position unmoved.
TEST(FlatImage, DamagedImagesAreRefused) {
    Buffer good;
    const uint32_t size = DUVFFlattenDeflate(&good.d, term("f([1, \"ab\"], {k = :v})"));
    ASSERT_GT(size, 0u);
    struct Mutation {
        const char* what;
        // Offset 0 holds the type, 8 the payload length and 12 the header of the functor's label.
        // The argument list follows the label, so its count stands at 12 + 16 + 12 = 40. A payload
        // length of 8 is too short even for the 16-byte label.
        uint32_t offset;
        std::vector<uint8_t> bytes;
    } mutations[] = {
        {"type 0", 0, {0, 0}},
        {"type 14", 0, {14, 0}},
        {"type beyond 15", 0, {16, 0}},
        {"length past the end", 8, {0xF0, 0xFF, 0xFF, 0x7F}},
        {"length shorter than the children", 8, {8, 0, 0, 0}},
        {"label not a symbol", 12, {2, 0}},
        {"list count huge", 12 + 16 + 12, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.what);
        Buffer b;
        // Each mutation is applied to a fresh copy, so a refusal can only come from the damage
        // named in the trace.
        BUXFDescriptorStore(&b.d, good.d.mBuffer, size);
        memcpy(b.d.mBuffer + m.offset, m.bytes.data(), m.bytes.size());
        BUXFDescriptorRewind(&b.d);
        DUVBTerm* back = nullptr;
        EXPECT_EQ(DUVFFlattenInflate(&b.d, &back), 0u);
        EXPECT_EQ(back, nullptr);
        EXPECT_EQ(BUXFDescriptorPosition(&b.d), 0u);
    }
    // Every truncation fails too.
    for (uint32_t cut = 0; cut < size; ++cut) {
        BUXTDescriptor view;
        // The view always spans at least one byte, so cuts 0 and 1 both try a single byte. None of
        // the lengths holds the full image, and each must be refused.
        ASSERT_TRUE(BUXFDescriptorInit(&view, good.d.mBuffer, cut ? cut : 1));
        DUVBTerm* back = nullptr;
        EXPECT_EQ(DUVFFlattenInflate(&view, &back), 0u) << cut;
    }
    // A string without its NUL, a number of an unknown kind.
    Buffer s;
    DUVFFlattenDeflate(&s.d, term("\"abc\""));
    // The payload starts at 12, so the NUL after the three letters is at 15. The length stays
    // right, and only a look at the last byte can find the damage.
    s.d.mBuffer[12 + 3] = 'x';
    BUXFDescriptorRewind(&s.d);
    DUVBTerm* back = nullptr;
    EXPECT_EQ(DUVFFlattenInflate(&s.d, &back), 0u);
    Buffer n;
    DUVFFlattenDeflate(&n.d, term("7"));
    // Byte 3 of the header is the kind, and 9 is not one that a number can have.
    n.d.mBuffer[3] = 9;
    BUXFDescriptorRewind(&n.d);
    EXPECT_EQ(DUVFFlattenInflate(&n.d, &back), 0u);
}

TEST(FlatImage, NestingBeyondTheBoundIsRefusedNotRecursedInto) {
    // Escapers nested 100,000 deep: each a 12-byte header whose length covers the rest.
    const uint32_t depth = 100000;
    std::vector<uint8_t> bytes(size_t{depth} * 12 + 16, 0);
    for (uint32_t i = 0; i < depth; ++i) {
        DUVTFlatHeader h;
        h.mType = kDUVFlatEscaper;
        // The outermost length is 99,999 * 12 + 16 = 1,200,004, exactly the buffer less one
        // header, and the innermost is 16, the leaf alone. All lengths agree with one another, so
        // the depth is the only ground for refusal.
        h.mLength = (depth - i - 1) * 12 + 16;
        DUVFFlatHeaderEncode(&h, bytes.data() + size_t{i} * 12);
    }
    DUVTFlatHeader leaf;
    leaf.mType = kDUVFlatString;
    // The leaf is an empty string: its single payload byte is the NUL, already there because the
    // vector is filled with zeros.
    leaf.mLength = 1;
    DUVFFlatHeaderEncode(&leaf, bytes.data() + size_t{depth} * 12);
    BUXTDescriptor view;
    ASSERT_TRUE(BUXFDescriptorInit(&view, bytes.data(), static_cast<uint32_t>(bytes.size())));
    DUVBTerm* back = nullptr;
    // Following every level by recursion could exhaust the stack, so the test expects an ordinary
    // 0 instead of a crash.
    EXPECT_EQ(DUVFFlattenInflate(&view, &back), 0u);
}
