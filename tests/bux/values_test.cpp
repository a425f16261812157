/*
 * Checks the small value classes (null, number, pointer, weak, guid, code and data) for their
 * text, comparison, hashing, copying and coded form. A recording encoder and a replaying decoder
 * share one list of Items: what an object writes is kept call by call, can be inspected, and is
 * then handed back in the same order to a fresh instance. Hand-written lists go in by the same
 * way, to show what a decoder refuses or tolerates. The last tests send a row of sample values
 * through the binary coder over memory and over a file, where the position has to be back at the
 * start before decoding begins.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/values.h"

namespace {

// A null string becomes "<nothing>", so that a failed toString() cannot pass for an empty text.
// The explicit length keeps zero bytes inside the string.
std::string text(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<nothing>"); }

// --- a coder that records the unkeyed calls it gets, and one that replays them ---

struct Item {
    char kind;  // 'b' byte, 'u' uint64, 'B' buffer
    // For 'B' this holds the length the encoder was given. The replayer ignores it and goes by the
    // size of bytes, so a hand-written item counts by its bytes.
    uint64_t value;
    std::vector<uint8_t> bytes;
};

// Keeps the calls in the order they came, which is the order the replayer needs. Tests look at
// this list to pin down the coded form of a class.
class ValuesTestRecorder : public BUXBEncoder {
    BUX_CLASS(ValuesTestRecorder, BUXBEncoder)

public:
    bool encodeByte(uint8_t value) override {
        items.push_back({'b', value, {}});
        return true;
    }
    bool encodeUint64(uint64_t value) override {
        items.push_back({'u', value, {}});
        return true;
    }
    bool encodeBuffer_length(const void* bytes, uint64_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // The bytes are copied, because the list is read after the encoding object's call has
        // returned.
        items.push_back({'B', length, std::vector<uint8_t>(p, p + length)});
        return true;
    }
    std::vector<Item> items;
};

// Answers a decoding object from the list, one item per call. The calls must come in the recorded
// order and kinds; anything else is answered as missing.
class ValuesTestReplayer : public BUXBDecoder {
    BUX_CLASS(ValuesTestReplayer, BUXBDecoder)

public:
    bool decodeByte(uint8_t* value) override {
        const Item* item = next('b');
        if (!item) return false;
        *value = static_cast<uint8_t>(item->value);
        return true;
    }
    bool decodeUint64(uint64_t* value) override {
        const Item* item = next('u');
        if (!item) return false;
        *value = item->value;
        return true;
    }
    // Returns the number of bytes delivered, the smaller of capacity and what the item holds: 16
    // asked of a 15-byte item gives 15. A missing item gives 0, and so does an empty one, so the
    // caller cannot tell the two apart.
    uint64_t decodeBuffer_length(void* bytes, uint64_t capacity) override {
        const Item* item = next('B');
        if (!item) return 0;
        uint64_t n = std::min<uint64_t>(capacity, item->bytes.size());
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (n) memcpy(bytes, item->bytes.data(), n);
        return n;
    }
    std::vector<Item> items;
    size_t position = 0;

private:
    // Moves on only when the kind matches. After a call of the wrong kind, position still points
    // at the same item, and the value of the caller stays untouched.
    const Item* next(char kind) {
        if (position >= items.size() || items[position].kind != kind) return nullptr;
        // The pointer leads into items, so it holds only as long as the list is not changed.
        return &items[position++];
    }
};

BUX_IMPLEMENT_CLASS(ValuesTestRecorder);
BUX_IMPLEMENT_CLASS(ValuesTestReplayer);

// Encodes the object, then decodes a fresh instance of its class from what was written.
template <class T>
T* roundTrip(T* object, std::vector<Item>* written = nullptr) {
    BUXTRef<ValuesTestRecorder> encoder = BUXTRef<ValuesTestRecorder>::adopt(ValuesTestRecorder::new_());
    EXPECT_TRUE(object->encodeWithCoder(encoder));
    // Copied before decoding starts, so the caller can inspect what was written even when the
    // decoder returns nothing.
    if (written) *written = encoder->items;
    BUXTRef<ValuesTestReplayer> decoder = BUXTRef<ValuesTestReplayer>::adopt(ValuesTestReplayer::new_());
    decoder->items = encoder->items;
    T* fresh = T::alloc();
    // initWithCoder may return null, and that null is passed on to the test as the result.
    return BUXFAutorelease(fresh->initWithCoder(decoder));
}

// Decodes from a list written by hand, for forms that encoding an object would not produce: a
// missing value, a short buffer, an unknown type. Null means that the class refused the list.
template <class T>
T* decodeFrom(std::vector<Item> items) {
    BUXTRef<ValuesTestReplayer> decoder = BUXTRef<ValuesTestReplayer>::adopt(ValuesTestReplayer::new_());
    decoder->items = std::move(items);
    return BUXFAutorelease(T::alloc()->initWithCoder(decoder));
}

// --- BUXCNull ---

TEST(Null, OneSharedInstance) {
    BUXCNull* a = BUXCNull::null();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(BUXCNull::null(), a);
    // null() has been called twice by now and the count is still 1: handing out the shared
    // instance does not retain it for the caller.
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_STREQ(a->className(), "BUXCNull");
}

// --- BUXCNumber ---

TEST(Number, Text) {
    // Whole reals are written without a fraction, others with six decimals. 1e20 is above
    // UINT64_MAX (about 1.8e19), so its digits cannot come from a 64-bit integer.
    struct Case {
        BUXCNumber* number;
        const char* text;
    } cases[] = {
        {BUXCNumber::numberWithReal(3.0), "3"},
        {BUXCNumber::numberWithReal(-2.0), "-2"},
        {BUXCNumber::numberWithReal(0.5), "0.500000"},
        {BUXCNumber::numberWithReal(-1.25), "-1.250000"},
        {BUXCNumber::numberWithReal(NAN), "NaN"},
        {BUXCNumber::numberWithReal(INFINITY), "inf"},
        {BUXCNumber::numberWithReal(1e20), "100000000000000000000"},
        {BUXCNumber::numberWithBool(true), "true"},
        {BUXCNumber::numberWithBool(false), "false"},
        {BUXCNumber::numberWithSint(INT64_MIN), "-9223372036854775808"},
        {BUXCNumber::numberWithUint(UINT64_MAX), "18446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.number->toString()), c.text);
        // Without an argument the number supplies the builder itself; its text has to agree with
        // toString().
        BUXCStringBuilder* builder = c.number->toStringBuilder();
        ASSERT_NE(builder, nullptr);
        EXPECT_STREQ(builder->chars(), c.text);
    }
}

TEST(Number, UnknownTypeHasNoText) {
    // Only a decoder can make a number of a type outside 0, 2, 3, 4.
    BUXCNumber* odd = decodeFrom<BUXCNumber>({{'b', 9, {}}, {'u', 1, {}}});
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->type(), 9u);
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(8);
    // The builder form reports the reason as a status, while toString() has only null to say the
    // same.
    EXPECT_EQ(odd->toStringBuilder(builder), kBUXStatusNotSupported);
    EXPECT_EQ(odd->toString(), nullptr);
}

// The types of both sides choose the order. Signed against unsigned compares as signed: UINT64_MAX
// read as signed is -1, equal to -1. Bool against unsigned, and unsigned against unsigned, keep
// UINT64_MAX as the largest. With reals, 0.1 + 0.2 and 0.3 differ by about 5.5e-17 and count as
// equal, while a difference of 1e-10 from 1.0 still counts as less.
TEST(Number, CompareAcrossTypes) {
    struct Case {
        BUXCNumber* a;
        BUXCNumber* b;
        int32_t result;
    } cases[] = {
        {BUXCNumber::numberWithSint(-1), BUXCNumber::numberWithUint(UINT64_MAX), 0},  // both signed
        {BUXCNumber::numberWithUint(1), BUXCNumber::numberWithReal(1.0), 0},
        {BUXCNumber::numberWithReal(0.1 + 0.2), BUXCNumber::numberWithReal(0.3), 0},
        {BUXCNumber::numberWithBool(true), BUXCNumber::numberWithSint(1), 0},
        {BUXCNumber::numberWithBool(true), BUXCNumber::numberWithUint(0), 1},
        {BUXCNumber::numberWithBool(false), BUXCNumber::numberWithUint(UINT64_MAX), -1},  // unsigned order
        {BUXCNumber::numberWithBool(false), BUXCNumber::numberWithBool(true), -1},
        {BUXCNumber::numberWithBool(true), BUXCNumber::numberWithBool(false), 1},
        {BUXCNumber::numberWithSint(-1), BUXCNumber::numberWithSint(1), -1},
        {BUXCNumber::numberWithUint(UINT64_MAX), BUXCNumber::numberWithUint(1), 1},
        {BUXCNumber::numberWithSint(-2), BUXCNumber::numberWithReal(-1.5), -1},
        {BUXCNumber::numberWithReal(1.0), BUXCNumber::numberWithReal(1.0 + 1e-10), -1},
        {BUXCNumber::numberWithReal(2.5), BUXCNumber::numberWithSint(2), 1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].a->compareTo(cases[i].b), cases[i].result) << "case " << i;
    }
    BUXCNumber* one = BUXCNumber::numberWithSint(1);
    // Something that is not a number, null included, yields 1: the number sorts after it.
    EXPECT_EQ(one->compareTo(BUXCString::stringWithChars("1")), 1);
    EXPECT_EQ(one->compareTo(nullptr), 1);
}

TEST(Number, Conversions) {
    // Conversion to an integer cuts toward zero, so -1.75 gives -1 and not -2. The unsigned result
    // is that -1 wrapped to 64 bits; C++ leaves a direct conversion of a negative real to an
    // unsigned type undefined.
    BUXCNumber* r = BUXCNumber::numberWithReal(-1.75);
    EXPECT_EQ(r->sint(), -1);
    EXPECT_EQ(r->uint(), static_cast<uint64_t>(-1));
    EXPECT_TRUE(r->bool_());
    // One more than INT64_MAX, so a conversion that went through int64_t for every real could not
    // give this value.
    BUXCNumber* big = BUXCNumber::numberWithReal(9223372036854775808.0);  // 2^63
    EXPECT_EQ(big->uint(), 9223372036854775808ull);
    // NaN is true because it is not equal to zero.
    EXPECT_TRUE(BUXCNumber::numberWithReal(NAN)->bool_());
    EXPECT_FALSE(BUXCNumber::numberWithReal(0.0)->bool_());
    BUXCNumber* u = BUXCNumber::numberWithUint(UINT64_MAX);
    EXPECT_EQ(u->sint(), -1);
    // UINT64_MAX has no exact double; the nearest one is 2^64.
    EXPECT_EQ(u->real(), 18446744073709551616.0);
    BUXCNumber* b = BUXCNumber::numberWithBool(true);
    EXPECT_EQ(b->real(), 1.0);
    EXPECT_EQ(b->uint(), 1u);
    EXPECT_TRUE(b->isBool());
    EXPECT_FALSE(BUXCNumber::numberWithSint(0)->bool_());
}

TEST(Number, SetBoolKeepsTheOtherValueBytes) {
    // In memory, on a little-endian host, the value is 34 12 followed by zeros. setBool replaces
    // the first byte alone, which leaves 01 12. uint() still answers 1, because it goes by the
    // bool type and not by the whole word.
    BUXCNumber* n = BUXCNumber::numberWithUint(0x1234);
    n->setBool(true);
    EXPECT_TRUE(n->isBool());
    EXPECT_EQ(n->uint(), 1u);
    uint8_t bytes[8] = {0x01, 0x12, 0, 0, 0, 0, 0, 0};  // little-endian hosts
    // The hash covers all eight bytes, so the left-over 0x12 takes part in it.
    EXPECT_EQ(n->hashCode(), BUXFComputeHashcode32(bytes, 8));
    std::vector<Item> written;
    roundTrip(n, &written);
    ASSERT_EQ(written.size(), 2u);
    // The coder gets the whole word too, left-over byte included.
    EXPECT_EQ(written[1].value, 0x1201u);
}

TEST(Number, Hashes) {
    BUXCNumber* s = BUXCNumber::numberWithSint(1);
    BUXCNumber* u = BUXCNumber::numberWithUint(1);
    uint64_t one = 1;
    EXPECT_EQ(s->hashCode(), BUXFComputeHashcode32(&one, 8));
    // Equal hash codes therefore do not mean equal types. The form that takes a function, below,
    // feeds the type as well and keeps the two apart.
    EXPECT_EQ(s->hashCode(), u->hashCode());  // the value bytes only

    // The type and the value are fed in two calls.
    uint32_t expected;
    BUXFHashMaPrime32Init(&expected);
    // The type of a signed number. It goes in as four bytes ahead of the value, and a different
    // order or width would give another hash.
    uint32_t type = 2;
    BUXFHashMaPrime32Feed(&expected, &type, 4);
    BUXFHashMaPrime32Feed(&expected, &one, 8);
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    EXPECT_EQ(s->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state), expected);
    // The state accumulates what it is fed, so it must be set up anew before the second number.
    // The type is then the one thing that differs.
    BUXFHashMaPrime32Init(&state);
    EXPECT_NE(u->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state), expected);
}

TEST(Number, CopiesAndCoderForm) {
    BUXCNumber* n = BUXCNumber::numberWithReal(-6.5);
    BUXCNumber* c = n->copy();
    ASSERT_NE(c, nullptr);
    // A number's copy is a separate object, unlike that of a guid, which returns itself.
    EXPECT_NE(c, n);
    EXPECT_TRUE(c->isReal());
    EXPECT_EQ(c->real(), -6.5);
    EXPECT_EQ(n->deepCopy()->compareTo(n), 0);

    std::vector<Item> written;
    BUXCNumber* back = roundTrip(n, &written);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].kind, 'b');
    // The type byte comes first; 4 stands for a real.
    EXPECT_EQ(written[0].value, 4u);
    EXPECT_EQ(written[1].kind, 'u');
    // A real travels as its bit pattern in the uint64, not as a converted integer, so memcpy is
    // what brings -6.5 back.
    double bits;
    memcpy(&bits, &written[1].value, 8);
    EXPECT_EQ(bits, -6.5);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->compareTo(n), 0);
    EXPECT_TRUE(back->isReal());

    EXPECT_EQ(decodeFrom<BUXCNumber>({{'b', 2, {}}}), nullptr);  // value missing
    EXPECT_EQ(decodeFrom<BUXCNumber>({}), nullptr);
}

// --- BUXCPointer and BUXCWeak ---

TEST(Pointer, CompareHashAndCopy) {
    // Two elements of one array, because their addresses have a defined order: cells[0] lies below
    // cells[1].
    int cells[2];
    BUXCPointer* a = BUXCPointer::pointerWithValue(&cells[0]);
    BUXCPointer* b = BUXCPointer::pointerWithValue(&cells[1]);
    EXPECT_EQ(a->compareTo(b), -1);
    EXPECT_EQ(b->compareTo(a), 1);
    EXPECT_EQ(a->compareTo(BUXCPointer::pointerWithValue(&cells[0])), 0);
    EXPECT_EQ(a->compareTo(BUXCNumber::numberWithSint(0)), 1);
    void* p = &cells[0];
    // The address itself is hashed, not what it points at.
    EXPECT_EQ(a->hashCode(), BUXFComputeHashcode32(&p, sizeof(p)));
    BUXCPointer* c = a->copy();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->value(), p);
}

TEST(Weak, HoldsWithoutRetaining) {
    // The test holds the one reference. A count that is still 1 after the weak object and after
    // its copy shows that neither retains the target.
    BUXTRef<BUXCNumber> target = BUXTRef<BUXCNumber>::adopt(BUXCNumber::alloc()->initWithSint(5));
    BUXCWeak* weak = BUXCWeak::weakWithObject(target);
    EXPECT_EQ(target->retainCount(), 1u);
    EXPECT_EQ(weak->object(), target.get());
    BUXCWeak* copy = weak->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, weak);
    EXPECT_EQ(copy->object(), target.get());
    EXPECT_EQ(target->retainCount(), 1u);
}

// --- BUXCGuid ---

TEST(Guid, TextCompareAndCopies) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(i);
    BUXCGuid* g = BUXCGuid::guidWithBytes(bytes);
    ASSERT_NE(g, nullptr);
    // The groups are 4, 2, 2, 2 and 6 bytes long, and each is printed with its last byte first:
    // bytes 0 to 3 give 03020100, bytes 10 to 15 give 0f0e0d0c0b0a. Parsing has to undo the same
    // reversal.
    EXPECT_EQ(text(g->toString()), "03020100-0504-0706-0908-0f0e0d0c0b0a");
    BUXCGuid* parsed = BUXCGuid::guidFromChars("03020100-0504-0706-0908-0f0e0d0c0b0a");
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->compareTo(g), 0);
    EXPECT_EQ(memcmp(parsed->bytes(), bytes, 16), 0);
    EXPECT_EQ(BUXCGuid::guidFromString(BUXCString::stringWithChars("03020100-0504-0706-0908-0f0e0d0c0b0a"))->compareTo(g), 0);
    EXPECT_EQ(BUXCGuid::guidFromChars("nonsense"), nullptr);
    EXPECT_EQ(BUXCGuid::guidFromChars(nullptr), nullptr);
    EXPECT_EQ(BUXCGuid::guidFromString(nullptr), nullptr);

    EXPECT_EQ(g->copy(), g);  // the very same object, not retained
    EXPECT_EQ(g->deepCopy(), g);
    EXPECT_EQ(g->retainCount(), 1u);

    BUXCGuid* fresh = BUXCGuid::staticGuid();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->compareTo(g), 0);
    EXPECT_EQ(fresh->compareTo(BUXCNumber::numberWithSint(0)), 1);
    EXPECT_EQ(g->hashCode(), BUXFComputeHashcode32(bytes, 16));
    EXPECT_EQ(BUXCGuid::guidFromData(g->data())->compareTo(g), 0);
    EXPECT_EQ(BUXCGuid::guidWithQuads(g->quads())->compareTo(g), 0);

    // g keeps its own copy, so its last byte is still 0x0F. The comparison must treat bytes as
    // unsigned: as a signed value 0xFF would be -1 and sort first.
    bytes[15] = 0xFF;
    EXPECT_LT(g->compareTo(BUXCGuid::guidWithBytes(bytes)), 0);
}

TEST(Guid, CoderForm) {
    BUXCGuid* g = BUXCGuid::staticGuid();
    std::vector<Item> written;
    BUXCGuid* back = roundTrip(g, &written);
    // A guid has a fixed size, so the buffer is written without a length before it.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, 'B');
    EXPECT_EQ(written[0].bytes.size(), 16u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->compareTo(g), 0);
    EXPECT_EQ(decodeFrom<BUXCGuid>({{'B', 15, std::vector<uint8_t>(15, 1)}}), nullptr);  // short
}

// --- BUXCCode ---

TEST(Code, LayoutIsTwelveBytes) {
    static_assert(sizeof(BUXTCode) == 12);
    BUXTCode code = BUXTCode::make(0x11223344, 0x55667788, 0x99AABBCC);
    EXPECT_EQ(code.mQuads[0], 0x11223344u);
    EXPECT_EQ(code.mQuads[2], 0x99AABBCCu);
    // The second word starts at byte 4, and a little-endian host stores the low byte of 0x55667788
    // first.
    EXPECT_EQ(code.mBytes[4], 0x88);  // little-endian hosts

    int target = 0;
    // The pointer begins at the second word, so mUid keeps its value. An 8-byte pointer fills the
    // second and third words; a 4-byte one fills the second, and the third is then cleared.
    code.setPtr(&target);
    EXPECT_EQ(code.mPtr, &target);
    EXPECT_EQ(code.mUid, 0x11223344u);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(code.mCtx, 0u);  // the word a pointer leaves unused
    }
    BUXTCode carried = BUXTCode::withPointer(3, &target);
    EXPECT_EQ(carried.mPtr, &target);
    EXPECT_EQ(carried.mUid, 3u);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(carried.mCtx, 0u);
    }
    EXPECT_EQ(BUXCCode::codeWithData(carried)->code().mPtr, &target);

    BUXTCode null = {};
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(code.isNull());
}

TEST(Code, TextHashCompareAndCoderForm) {
    BUXCCode* c = BUXCCode::codeWithData(BUXTCode::make(10, 1, 7));
    ASSERT_NE(c, nullptr);
    // Each word is printed in hexadecimal without leading zeros: 10 becomes 0xa.
    EXPECT_EQ(text(c->toString()), "0xa.0x1.0x7");
    EXPECT_STREQ(c->toStringBuilder()->chars(), "0xa.0x1.0x7");

    BUXCCode* other = BUXCCode::codeWithData(BUXTCode::make(10, 1, 8));
    // The two codes differ in the last word alone, 7 against 8, so that word counts for both hash
    // and order.
    EXPECT_NE(c->hashCode(), other->hashCode());
    EXPECT_NE(c->compareTo(other), 0);
    EXPECT_EQ(c->compareTo(BUXCCode::codeWithQuads(c->quads())), 0);
    EXPECT_EQ(c->compareTo(BUXCCode::codeWithBytes(c->bytes())), 0);
    EXPECT_EQ(c->compareTo(BUXCNumber::numberWithSint(10)), 1);
    EXPECT_EQ(c->hashCode(), BUXFComputeHashcode32(c->bytes(), 12));

    std::vector<Item> written;
    BUXCCode* back = roundTrip(c, &written);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].bytes.size(), 12u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->code().mCtx, 7u);  // the context survives
    EXPECT_EQ(back->compareTo(c), 0);
    // One byte short of the twelve, so no object is made.
    EXPECT_EQ(decodeFrom<BUXCCode>({{'B', 11, std::vector<uint8_t>(11, 1)}}), nullptr);
}

// --- BUXCData ---

TEST(Data, CompareIsPrefixAware) {
    // The result depends on which side asks: "abc" against "abcd" is 0, the reverse is 1. A result
    // of 0 therefore does not prove equal contents unless the lengths agree too.
    BUXCData* three = BUXCData::dataWithBytes_length("abc", 3);
    BUXCData* four = BUXCData::dataWithBytes_length("abcd", 4);
    EXPECT_EQ(three->compareTo(four), 0);  // the longer one begins with the receiver's bytes
    EXPECT_EQ(four->compareTo(three), 1);
    EXPECT_LT(three->compareTo(BUXCData::dataWithBytes_length("abd", 3)), 0);
    EXPECT_EQ(three->compareTo(BUXCNumber::numberWithSint(0)), 1);
    // No bytes at all are the beginning of any data, so the empty one compares as 0.
    EXPECT_EQ(BUXFAutorelease(BUXCData::new_())->compareTo(three), 0);
}

TEST(Data, CopiesOwnOrShareAsTheSourceDoes) {
    uint8_t borrowed[4] = {1, 2, 3, 4};
    BUXCData* shared = BUXCData::dataWithBytesNoCopy_length(borrowed, 4);
    BUXCData* shallow = shared->copy();
    EXPECT_EQ(shallow->bytes(), borrowed);  // shares borrowed bytes
    BUXCData* deep = shared->deepCopy();
    EXPECT_NE(deep->bytes(), borrowed);  // owns a copy
    EXPECT_EQ(memcmp(deep->bytes(), borrowed, 4), 0);
    // Changes the array that shared and shallow look at; deep has its own bytes and keeps the 1.
    borrowed[0] = 9;
    EXPECT_EQ(deep->bytes()[0], 1);

    BUXCData* owned = BUXCData::dataWithBytes_length(borrowed, 4);
    EXPECT_NE(owned->bytes(), borrowed);
    BUXCData* ownedCopy = owned->copy();  // the source owns its bytes: so does the copy
    EXPECT_NE(ownedCopy->bytes(), owned->bytes());
    EXPECT_EQ(ownedCopy->compareTo(owned), 0);

    // Comes from malloc because the data object takes it over and releases it; the test must not
    // free it.
    void* adopted = malloc(8);
    memset(adopted, 5, 8);
    BUXCData* taker = BUXCData::dataWithBytesNoCopy_length_freeWhenDone(adopted, 8, true);
    EXPECT_EQ(taker->bytes(), adopted);  // freed with the object (a leak check would notice)

    BUXCData* zeros = BUXCData::dataWithLength(5);
    ASSERT_NE(zeros, nullptr);
    for (int i = 0; i < 5; i++) EXPECT_EQ(zeros->bytes()[i], 0);
    // A null source with a length above zero is refused, not filled with zeros.
    EXPECT_EQ(BUXCData::dataWithBytes_length(nullptr, 3), nullptr);
}

TEST(Data, TextHashAndCoderForm) {
    BUXCData* data = BUXCData::dataWithBytes_length("foobar", 6);
    // The text is Base64. Six bytes are two full groups of three, so there is no padding.
    EXPECT_EQ(text(data->toString()), "Zm9vYmFy");
    EXPECT_EQ(text(BUXFAutorelease(BUXCData::new_())->toString()), "");
    EXPECT_EQ(data->hashCode(), BUXFComputeHashcode32("foobar", 6));

    std::vector<Item> written;
    BUXCData* back = roundTrip(data, &written);
    // The length goes first as a uint64, then the bytes, since data has no fixed size.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].kind, 'u');
    EXPECT_EQ(written[0].value, 6u);
    EXPECT_EQ(written[1].kind, 'B');
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->length(), 6u);
    EXPECT_EQ(back->compareTo(data), 0);

    // A shorter buffer than announced gives the delivered length.
    BUXCData* shorter = decodeFrom<BUXCData>({{'u', 6, {}}, {'B', 3, {1, 2, 3}}});
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter->length(), 3u);
}

TEST(Data, DecodingRefusesEmptyMissingAndHugeBuffers) {
    BUXCData* empty = BUXCData::new_();
    std::vector<Item> written;
    // The buffer read delivers 0 bytes, the same answer as for a missing buffer.
    EXPECT_EQ(roundTrip(empty, &written), nullptr);  // encodes, but decodes to nothing
    EXPECT_EQ(written.size(), 2u);
    empty->release();

    EXPECT_EQ(decodeFrom<BUXCData>({{'u', 4, {}}}), nullptr);  // no buffer follows
    // A buffer shorter than announced is accepted elsewhere, so the one byte that follows is not
    // the reason: the announced length alone causes the refusal.
    EXPECT_EQ(decodeFrom<BUXCData>({{'u', 1ull << 32, {}}, {'B', 1, {7}}}), nullptr);  // 4 GiB: refused
    EXPECT_EQ(decodeFrom<BUXCData>({{'u', UINT64_MAX, {}}, {'B', 1, {7}}}), nullptr);
}

// --- through the binary object coder ---

// One of each encodable value, written in a row.
std::vector<BUXBObject*> sampleValues() {
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(0xF0 - i);
    return {
        BUXCNumber::numberWithBool(true),
        BUXCNumber::numberWithSint(-77),
        BUXCNumber::numberWithUint(UINT64_MAX),
        BUXCNumber::numberWithReal(-0.125),
        BUXCGuid::guidWithBytes(bytes),
        BUXCCode::codeWithData(BUXTCode::make(10, 1, 7)),
        BUXCData::dataWithBytes_length(bytes, 13),
    };
}

// Writes the values in one session, from beginWithTarget to cease. A failed ASSERT leaves this
// helper but not the test that called it.
void encodeAll(BUXTPositionable* target, const std::vector<BUXBObject*>& values) {
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(target));
    for (BUXBObject* v : values) EXPECT_TRUE(e->encodeObject(v)) << v->className();
    EXPECT_TRUE(e->cease());
}

void expectDecodedAll(BUXTPositionable* source, const std::vector<BUXBObject*>& values) {
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    ASSERT_TRUE(d->beginWithSource(source));
    for (BUXBObject* v : values) {
        BUXBObject* back = d->decodeObject();
        ASSERT_NE(back, nullptr) << v->className();
        EXPECT_STREQ(back->className(), v->className());
        EXPECT_EQ(back->compareTo(v), 0) << v->className();
        // Needed beside compareTo, which gives 0 for data that lost its tail: the decoded bytes
        // would still be a beginning of the original. The hash covers the full contents.
        EXPECT_EQ(back->hashCode(), v->hashCode()) << v->className();
    }
    // After the last value a further decode returns null, so nothing extra was written.
    EXPECT_EQ(d->decodeObject(), nullptr);
    d->cease();
}

TEST(ValuesThroughTheBinaryCoder, Memory) {
    std::vector<BUXBObject*> values = sampleValues();
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    encodeAll(m, values);
    // Encoding leaves the position behind the last byte written, and decoding starts from the
    // current position.
    m->seek(0);
    expectDecodedAll(m, values);
}

TEST(ValuesThroughTheBinaryCoder, File) {
    std::vector<BUXBObject*> values = sampleValues();
    // The process id keeps test runs at the same time from writing to one file.
    std::string path = testing::TempDir() + "quor_values_" + std::to_string(getpid());
    BUXCStreamIO* out = BUXCStreamIO::streamWithPath_access(path.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    encodeAll(out, values);
    out->dispose();
    BUXCStreamIO* in = BUXCStreamIO::streamWithPath_readOnly(path.c_str(), true);
    ASSERT_NE(in, nullptr);
    expectDecodedAll(in, values);
    in->dispose();
    unlink(path.c_str());
}

TEST(ValuesThroughTheBinaryCoder, EmptyDataIsWrittenButNotRead) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXTRef<BUXCData> empty = BUXTRef<BUXCData>::adopt(BUXCData::new_());
    encodeAll(m, {empty.get()});
    uint64_t written = m->position();
    // More than a head's worth of bytes is there, so the empty object did reach the target.
    EXPECT_GT(written, static_cast<uint64_t>(kBUXCoderHeadSize));
    m->seek(0);
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    ASSERT_TRUE(d->beginWithSource(m));
    // Null is also what the end of the objects gives; the status below tells a failed object from
    // that.
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->lastObjectStatus(), kBUXStatusFailure);  // its initWithCoder gave nothing
}

}  // namespace
