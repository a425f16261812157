// Atom terms: the number hash record, tolerant number comparison, the comparisons of symbols,
// binaries and GUIDs, and the two forms of a string term and of a number term.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/descriptor.h"
#include "bux/hash.h"
#include "bux/stream.h"
#include "reasoning/terms/flatten.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/unify.h"
#include "terms_support.h"

namespace {

// Shorthands for the other numeric kinds, beside num. The kind is chosen by name because the tests
// need one value, such as 1, stored as a bool, a signed, an unsigned and a real number.
DUVCNumber* real(double v) { return DUVCNumber::numberWithReal(v); }
DUVCNumber* uns(uint64_t v) { return DUVCNumber::numberWithUint(v); }
DUVCNumber* boolean(bool v) { return DUVCNumber::numberWithBool(v); }

// Checks the record field by field, so that a failure tells which part is off: the sign flag, the
// fraction digits or the integer magnitude.
void expectRecord(DUVCNumber* n, uint32_t negative, uint32_t fraction, uint64_t integer) {
    const DUVTNumberHashRecord r = DUVFNumberHashRecord(n->value());
    EXPECT_EQ(r.mNegative, negative);
    EXPECT_EQ(r.mFraction, fraction);
    EXPECT_EQ(r.mInteger, integer);
}

// A number's hash is taken over its record, so values that are equal across kinds must give equal
// records or they would hash apart. The sign is kept beside the magnitude: -3 and -3.0 both give
// 1, 0, 3.
TEST(NumberTerm, HashRecordIsTheSameForEveryKindThatHoldsTheValue) {
    expectRecord(boolean(true), 0, 0, 1);
    expectRecord(num(1), 0, 0, 1);
    expectRecord(uns(1), 0, 0, 1);
    expectRecord(real(1.0), 0, 0, 1);
    expectRecord(num(-3), 1, 0, 3);
    expectRecord(real(-3.0), 1, 0, 3);
    // Negative zero has to drop its sign here, as it compares equal to 0 and must hash like it.
    expectRecord(real(-0.0), 0, 0, 0);
    // The fraction is counted in units of the default epsilon, 1e-7: for 2.5 the integer part is 2
    // and 0.5 * 1e7 gives 5000000. In the next case the sign flag survives although the integer
    // part is 0.
    expectRecord(real(2.5), 0, 5000000, 2);
    expectRecord(real(-0.5), 1, 5000000, 0);
    expectRecord(uns(1ull << 63), 0, 0, 1ull << 63);
    expectRecord(real(9223372036854775808.0), 0, 0, 1ull << 63);
    // The magnitude of INT64_MIN is 2^63, one more than a signed 64-bit integer can hold, which is
    // why the record's integer is unsigned.
    expectRecord(num(INT64_MIN), 1, 0, 1ull << 63);
    // Values no other kind holds get fixed records rather than undefined conversions.
    expectRecord(real(NAN), 0, UINT32_MAX, UINT64_MAX);
    expectRecord(real(-INFINITY), 1, 0, UINT64_MAX);
    // 1e30 is beyond 2^64, so the integer is pinned at UINT64_MAX, as for an infinity. NaN shares
    // that integer and is told apart by its fraction of UINT32_MAX.
    expectRecord(real(1e30), 0, 0, UINT64_MAX);

    // The record's byte image is little-endian and gapless; the hash code is its MaPrime32.
    const DUVTNumberHashRecord r = {1, 0x01020304, 0x0a0b0c0d0e0f1011ull};
    uint8_t bytes[16];
    DUVFNumberHashRecordBytes(&r, bytes);
    const uint8_t expected[16] = {1, 0, 0, 0, 4, 3, 2, 1, 0x11, 0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a};
    EXPECT_EQ(memcmp(bytes, expected, 16), 0);
    // Ties the term's hash code to the 16 bytes just checked: a change to the byte layout would
    // change number hashes too.
    DUVTNumberHashRecord one = DUVFNumberHashRecord(num(1)->value());
    DUVFNumberHashRecordBytes(&one, bytes);
    EXPECT_EQ(num(1)->hashCode(), BUXFComputeHashcode32(bytes, 16));
}

// Two numbers compare as 0 when they lie within epsilon, whatever their kinds, while the hash does
// not share that tolerance. So a result of 0 does not promise equal hash codes, and the cases
// state the two expectations separately.
TEST(NumberTerm, ComparisonIsTolerantAndCrossesKinds) {
    struct Case {
        DUVCNumber* a;
        DUVCNumber* b;
        int32_t expected;
        bool sameHash;
    };
    // The integer cases guard against comparing through one converted type: -1 turned unsigned
    // would be above 1, and UINT64_MAX turned signed would be below it. Among the reals, 0.1 and
    // 0.10000001 are 1e-8 apart, inside the epsilon of 1e-7, but 0.1000002 is 2e-7 away and so
    // orders as greater.
    const Case cases[] = {
        {boolean(true), num(1), 0, true},
        {num(1), uns(1), 0, true},
        {uns(1), real(1.0), 0, true},
        {real(1.0), boolean(true), 0, true},
        {num(-3), real(-3.0), 0, true},
        {real(-0.5), real(0.5), -1, false},
        {real(0.5), real(-0.5), 1, false},
        {real(-0.0), num(0), 0, true},
        // 1e-8 apart: fraction digits differ by one, the values are within epsilon.
        {real(0.1), real(0.10000001), 0, false},
        {real(0.1), real(0.1000002), -1, false},
        {uns(1ull << 63), real(9223372036854775808.0), 0, true},
        {num(-1), uns(1), -1, false},
        {num(5), real(4.5), 1, false},
        {boolean(false), boolean(true), -1, false},
        {uns(UINT64_MAX), uns(1), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a->toString()->chars()) + " vs " + c.b->toString()->chars());
        EXPECT_EQ(c.a->compareTo(c.b), c.expected);
        // Compared as a bool, so that a case can also demand that the two hashes differ.
        EXPECT_EQ(c.a->hashCode() == c.b->hashCode(), c.sameHash);
    }
}

// The epsilon is global state, so the test works on a saved copy's terms: it changes the settings,
// checks with expectations that do not stop the test, and puts the copy back at the end.
TEST(NumberTerm, EpsilonComesFromTheSettings) {
    const DUVTGlobals saved = DUVKGlobals;
    ASSERT_TRUE(DUVFGlobalsSetEpsilon(0.01));
    // The scale is the reciprocal of epsilon, 1 / 0.01 = 100. With it 1.001 and 1.009 are 0.008
    // apart and count as equal, while 1.0 and 1.02 are 0.02 apart and do not.
    EXPECT_DOUBLE_EQ(DUVKGlobals.mScale, 100.0);
    EXPECT_EQ(real(1.001)->compareTo(real(1.009)), 0);
    EXPECT_EQ(real(1.0)->compareTo(real(1.02)), -1);
    // Zero has no reciprocal to serve as the scale, and NaN orders with nothing, so the setter
    // refuses both and reports it by returning false.
    EXPECT_FALSE(DUVFGlobalsSetEpsilon(0.0));
    EXPECT_FALSE(DUVFGlobalsSetEpsilon(NAN));
    // The whole struct goes back, as epsilon and scale must stay in step. The checks after it also
    // pin the defaults that other tests here count on, such as the seven fraction digits in the
    // hash records.
    DUVKGlobals = saved;
    EXPECT_EQ(DUVKGlobals.mSspr, 16u);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mEpsilon, 1e-7);
    EXPECT_DOUBLE_EQ(DUVKGlobals.mScale, 1e7);
}

// Terms of different classes still get a fixed answer: a number goes before strings and symbols,
// and a symbol goes after a number, so swapping those two operands swaps the sign.
TEST(AtomTerms, ComparisonsAcrossClasses) {
    EXPECT_EQ(num(1)->compareTo(str("1")), -1);
    EXPECT_EQ(num(1)->compareTo(sym("a")), -1);
    EXPECT_EQ(sym("a")->compareTo(num(1)), 1);
    // A symbol can be compared with a bare string object as well as with another symbol, and then
    // the text decides. A string term with the same text is another class of term and gives 1.
    EXPECT_EQ(sym("abc")->compareTo(BUX_STR("abc")), 0);
    EXPECT_EQ(sym("abc")->compareTo(BUXCString::stringWithChars("abc")), 0);
    EXPECT_EQ(sym("abc")->compareTo(sym("abc")), 0);
    EXPECT_LT(sym("abc")->compareTo(sym("abd")), 0);
    EXPECT_EQ(sym("abc")->compareTo(str("abc")), 1);
    // Strings have no order of their own: the atom default.
    EXPECT_EQ(str("abc")->compareTo(str("abc")), -1);
}

// The equal operands are built from separate data objects, so a comparison of pointers instead of
// contents would fail here.
TEST(AtomTerms, BinaryAndGuidCompareTheirBytes) {
    DUVCBinary* ab = DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("ab", 2));
    DUVCBinary* ab2 = DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("ab", 2));
    DUVCBinary* ac = DUVCBinary::binaryWithValue(BUXCData::dataWithBytes_length("ac", 2));
    EXPECT_EQ(ab->compareTo(ab2), 0);
    // Only inequality is required of two differing binaries; the sign of the result is left open.
    EXPECT_NE(ab->compareTo(ac), 0);
    EXPECT_EQ(ab->compareTo(num(1)), -1);
    EXPECT_EQ(ab->hashCode(), ab2->hashCode());

    uint8_t low[16] = {0};
    uint8_t high[16] = {0};
    // The two GUIDs differ in this one byte, so the order expected below, -1 one way and 1 the
    // other, has to come from it.
    high[3] = 1;
    DUVCGuid* g1 = DUVCGuid::guidWithValue(BUXCGuid::guidWithBytes(low));
    DUVCGuid* g1b = DUVCGuid::guidWithValue(BUXCGuid::guidWithBytes(low));
    DUVCGuid* g2 = DUVCGuid::guidWithValue(BUXCGuid::guidWithBytes(high));
    EXPECT_EQ(g1->compareTo(g1b), 0);
    EXPECT_EQ(g1->compareTo(g2), -1);
    EXPECT_EQ(g2->compareTo(g1), 1);
    EXPECT_EQ(g1->compareTo(sym("a")), -1);
    // Despite the name, two calls give GUIDs that compare as different.
    EXPECT_NE(DUVCGuid::staticGuid()->compareTo(DUVCGuid::staticGuid()), 0);
}

// The factories answer a null value with null instead of an empty atom, so a caller that passes on
// the result of a failed creation has one thing to check.
TEST(AtomTerms, ConstructionNeedsItsValue) {
    EXPECT_EQ(DUVCNumber::numberWithValue(nullptr), nullptr);
    EXPECT_EQ(DUVCString::stringWithValue(nullptr), nullptr);
    EXPECT_EQ(DUVCSymbol::symbolWithValue(nullptr), nullptr);
    EXPECT_EQ(DUVCBinary::binaryWithValue(nullptr), nullptr);
    EXPECT_EQ(DUVCGuid::guidWithValue(nullptr), nullptr);
    // Atoms hold the very value they are given.
    BUXCNumber* n = BUXCNumber::numberWithSint(4);
    EXPECT_EQ(DUVCNumber::numberWithValue(n)->value(), n);
    // A fresh symbol has a unique 32-letter name.
    DUVCSymbol* s1 = DUVCSymbol::symbol();
    DUVCSymbol* s2 = DUVCSymbol::symbol();
    EXPECT_EQ(s1->value()->length(), 32u);
    EXPECT_NE(s1->compareTo(s2), 0);
}

// The bytes the binary coder writes for an object.
std::string encoded(BUXBObject* object) {
    // The memory starts empty and grows in blocks, so what was written is measured by position()
    // at the end. The bytes are copied into a std::string, which lets callers compare encodings
    // with ==.
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    EXPECT_TRUE(e->beginWithTarget(m));
    EXPECT_TRUE(e->encodeObject(object));
    EXPECT_TRUE(e->cease());
    return std::string(reinterpret_cast<const char*>(m->bytes()), size_t(m->position()));
}

// The object the binary coder reads back from bytes it wrote.
BUXBObject* decoded(const std::string& bytes) {
    BUXCMemoryIO* in = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    EXPECT_TRUE(d->beginWithSource(in));
    BUXBObject* back = d->decodeObject();
    // The outcome of closing the decoder is not checked; the caller judges the decoding by the
    // object it gets.
    d->cease();
    return back;
}

// A term's flat image, and the term read back from it.
std::string flat(DUVBTerm* term, DUVBTerm** back) {
    BUXTDescriptor d;
    BUXFDescriptorMake(&d, 64, 32);
    const uint32_t size = DUVFFlattenDeflate(&d, term);
    // Copied out before the descriptor is freed below, because the buffer goes with it.
    std::string image(reinterpret_cast<const char*>(d.mBuffer), size);
    // Writing left the position at the end of the image; reading has to begin at its start.
    BUXFDescriptorSeek(&d, 0);
    *back = nullptr;
    // Reading must consume exactly as many bytes as writing produced. A mismatch would throw off
    // whatever follows the term in a longer image.
    EXPECT_EQ(DUVFFlattenInflate(&d, back), size);
    BUXFDescriptorFree(&d);
    return image;
}

// Takes the length from the string instead of stopping at the first zero byte, so texts with a NUL
// inside are compared whole. A null object gives a readable placeholder, which keeps failure
// traces usable.
std::string printed(BUXBObject* object) {
    BUXCString* s = object ? object->toString() : nullptr;
    return s ? std::string(s->chars(), size_t(s->length())) : "(nothing)";
}

// A string term holding its own text answers exactly as one wrapping a string: class, text,
// hashes, printing, equality and unification with either form, coding and flat images.
TEST(StringTerm, HoldingItsTextIsTheSameAsWrappingAString) {
    // The texts cover the empty string, characters that need escaping, multi-byte UTF-8 and a long
    // run. The one with a NUL inside is given its length, 3 + 1 + 6 = 10, as it would otherwise
    // end after "nul".
    const std::string texts[] = {
        "", "a", "abc", "abcd", "item number 12345 of the catalogue", "tab\tquote\"back\\slash\a\r",
        "h\xc3\xa9llo \xe2\x82\xac", std::string("nul\0inside", 10), std::string(300, 'x'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(printed(BUXCString::stringWithBytes_length(text.data(), text.size())));
        // The new... makers hand over a counted reference, so the result goes to the release pool.
        DUVCString* held = BUXFAutorelease(DUVCString::newWithBytes_length(text.data(), text.size()));
        DUVCString* wrapped = DUVCString::stringWithValue(BUXCString::stringWithBytes_length(text.data(), text.size()));
        ASSERT_NE(held, nullptr);
        EXPECT_STREQ(held->className(), wrapped->className());
        EXPECT_TRUE(held->isString());
        EXPECT_EQ(held->asString(), held);
        EXPECT_EQ(std::string(held->chars(), size_t(held->length())), text);
        // The text is followed by a zero byte that its length does not count, so it can be passed
        // on as a C string.
        EXPECT_EQ(held->chars()[text.size()], 0);
        EXPECT_EQ(held->hashCode(), wrapped->hashCode());
        EXPECT_EQ(held->hashCode(), BUXFComputeHashcode32(text.data(), text.size()));
        uint32_t a, b;
        // Two separate running hashes, so that feeding the first term cannot affect the result of
        // the second.
        BUXFHashMaPrime32Init(&a);
        BUXFHashMaPrime32Init(&b);
        EXPECT_EQ(held->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &a),
                  wrapped->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &b));
        EXPECT_EQ(printed(held), printed(wrapped));

        // The same length, the last byte another.
        std::string differing = text.empty() ? "x" : text;
        // Flips the lowest bit of the last byte, turning "abc" into "abb". With equal lengths and
        // a shared beginning, a comparison that stops early would miss the difference.
        if (!text.empty()) differing.back() = char(differing.back() ^ 1);
        DUVCString* other = BUXFAutorelease(DUVCString::newWithBytes_length(differing.data(), differing.size()));
        for (DUVBTerm* x : {static_cast<DUVBTerm*>(held), static_cast<DUVBTerm*>(wrapped)}) {
            for (DUVBTerm* y : {static_cast<DUVBTerm*>(held), static_cast<DUVBTerm*>(wrapped)}) {
                EXPECT_TRUE(DUVFTermEquals(x, y));
                // These terms hold no variables, so nothing gets bound and unification can be
                // given null for its first and last arguments.
                EXPECT_TRUE(DUVFUnifyTerms(nullptr, x, y, nullptr));
            }
            EXPECT_FALSE(DUVFTermEquals(x, other));
            EXPECT_FALSE(DUVFUnifyTerms(nullptr, x, other, nullptr));
            // A symbol is never equal to a string term, even for the row whose text is also abc.
            EXPECT_FALSE(DUVFTermEquals(x, sym("abc")));
        }

        // Equal bytes mean that stored or sent terms do not reveal which form wrote them. The
        // terms read back from the flat images are then compared crosswise, each with the other
        // form.
        EXPECT_EQ(encoded(held), encoded(wrapped));
        DUVBTerm* heldBack = nullptr;
        DUVBTerm* wrappedBack = nullptr;
        EXPECT_EQ(flat(held, &heldBack), flat(wrapped, &wrappedBack));
        EXPECT_TRUE(DUVFTermEquals(heldBack, wrapped));
        EXPECT_TRUE(DUVFTermEquals(wrappedBack, held));

        // Its string, made on request, is kept while the term lives; a read for the moment gives
        // the same text.
        BUXCString* value = held->value();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value->chars(), size_t(value->length())), text);
        EXPECT_EQ(value->hashCode(), held->hashCode());
        // The second call must give the same object, since callers may keep the pointer while the
        // term lives. text() is held to the text alone for a term with its own bytes, but returns
        // the wrapped string itself where there is one.
        EXPECT_EQ(held->value(), value);
        BUXCString* now = held->text();
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now->chars(), size_t(now->length())), text);
        EXPECT_EQ(wrapped->text(), wrapped->value());
    }
}

// Threads asking one term for its string at once all get the one string, and the term's teardown
// lets it go with the term.
TEST(StringTerm, ItsStringIsMadeOnceForAllThreads) {
    // Repeated with a fresh term, because the race to make the string can happen just once per
    // term. The term is not put in the release pool, so that the test decides when it is torn
    // down.
    for (int round = 0; round < 20; ++round) {
        DUVCString* held = DUVCString::newWithBytes_length("shared text", 11);
        ASSERT_NE(held, nullptr);
        std::vector<BUXCString*> seen(4, nullptr);
        std::vector<std::thread> threads;
        // The index is captured by value and each thread writes a slot of its own, so the vector
        // needs no lock; it is read after the joins.
        for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = held->value(); });
        for (std::thread& thread : threads) thread.join();
        for (BUXCString* value : seen) EXPECT_EQ(value, seen[0]);
        BUXCString* value = seen[0];
        ASSERT_NE(value, nullptr);
        value->retain();
        // One count belongs to the term and one to this test. More would mean that a racing thread
        // left a reference behind. Releasing the term then brings it to 1, which shows that the
        // term gave its own count back and the string outlives it.
        EXPECT_EQ(value->retainCount(), 2u);
        held->release();
        EXPECT_EQ(value->retainCount(), 1u);
        EXPECT_STREQ(value->chars(), "shared text");
        value->release();
    }
}

// A number of the table below as a BUXCNumber, and as a term holding its value.
struct NumberRow {
    // The type says which field is read: s for signed, u for unsigned and for bool (non-zero is
    // true), r for real. The other fields of a row are left at 0.
    BUXTValueType type;
    int64_t s;
    uint64_t u;
    double r;
};

// Gives the plain number that serves as the reference for a row; holding() below builds the term
// form from the same fields, so the two must pick fields alike.
BUXCNumber* numberOf(const NumberRow& row) {
    switch (row.type) {
        case kBUXValueTypeBool: return BUXCNumber::numberWithBool(row.u != 0);
        case kBUXValueTypeSint: return BUXCNumber::numberWithSint(row.s);
        case kBUXValueTypeUint: return BUXCNumber::numberWithUint(row.u);
        default: return BUXCNumber::numberWithReal(row.r);
    }
}

DUVCNumber* holding(const NumberRow& row) {
    switch (row.type) {
        case kBUXValueTypeBool: return BUXFAutorelease(DUVCNumber::newWithBool(row.u != 0));
        case kBUXValueTypeSint: return BUXFAutorelease(DUVCNumber::newWithSint(row.s));
        case kBUXValueTypeUint: return BUXFAutorelease(DUVCNumber::newWithUint(row.u));
        default: return BUXFAutorelease(DUVCNumber::newWithReal(row.r));
    }
}

// A number term holding its own value answers exactly as one wrapping a number: class, kind and
// conversions, hashes, printing, comparison, equality and unification with either form of every
// other number of the table, coder bytes and their decoding, flat images and their reading back,
// `value`.
TEST(NumberTerm, HoldingItsValueIsTheSameAsWrappingANumber) {
    const double inf = std::numeric_limits<double>::infinity();
    // Small values recur across kinds to test equality between them; the rest sit at the edges of
    // the 64-bit ranges, outside them, or are not finite. Doubles near 0.1 are about 1.39e-17
    // apart, so 0.1 + 1e-17 rounds to the next double: other bits, yet far inside epsilon.
    const NumberRow rows[] = {
        {kBUXValueTypeBool, 0, 1, 0},
        {kBUXValueTypeBool, 0, 0, 0},
        {kBUXValueTypeSint, 0, 0, 0},
        {kBUXValueTypeSint, 1, 0, 0},
        {kBUXValueTypeSint, -1, 0, 0},
        {kBUXValueTypeSint, 42, 0, 0},
        {kBUXValueTypeSint, INT64_MIN, 0, 0},
        {kBUXValueTypeSint, INT64_MAX, 0, 0},
        {kBUXValueTypeUint, 0, 0, 0},
        {kBUXValueTypeUint, 0, 1, 0},
        {kBUXValueTypeUint, 0, 12, 0},
        {kBUXValueTypeUint, 0, uint64_t(1) << 63, 0},
        {kBUXValueTypeUint, 0, UINT64_MAX, 0},
        {kBUXValueTypeReal, 0, 0, 0.0},
        {kBUXValueTypeReal, 0, 0, -0.0},
        {kBUXValueTypeReal, 0, 0, 1.0},
        {kBUXValueTypeReal, 0, 0, 2.0},
        {kBUXValueTypeReal, 0, 0, 1.5},
        {kBUXValueTypeReal, 0, 0, -2.75},
        {kBUXValueTypeReal, 0, 0, 0.1},
        {kBUXValueTypeReal, 0, 0, 0.1 + 1e-17},
        {kBUXValueTypeReal, 0, 0, 1e20},
        {kBUXValueTypeReal, 0, 0, -1e19},
        {kBUXValueTypeReal, 0, 0, 9223372036854775808.0},
        {kBUXValueTypeReal, 0, 0, 1e300},
        {kBUXValueTypeReal, 0, 0, inf},
        {kBUXValueTypeReal, 0, 0, -inf},
        {kBUXValueTypeReal, 0, 0, std::nan("")},
    };
    // Filled in step, so one index means the same row in both. The terms are used again in the
    // pair loop after the rows are done.
    std::vector<DUVCNumber*> helds, wrappeds;
    for (const NumberRow& row : rows) {
        BUXCNumber* number = numberOf(row);
        SCOPED_TRACE(printed(number));
        DUVCNumber* held = holding(row);
        DUVCNumber* wrapped = DUVCNumber::numberWithValue(number);
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->holdsValue());
        EXPECT_FALSE(wrapped->holdsValue());
        EXPECT_STREQ(held->className(), wrapped->className());
        EXPECT_TRUE(held->isNumber());
        EXPECT_EQ(held->asNumber(), held);
        EXPECT_EQ(held->type(), number->type());
        const BUXTNumberData heldData = held->data();
        const BUXTNumberData wrappedData = wrapped->data();
        // Bytes are compared instead of values because == would call 0.0 and -0.0 the same and NaN
        // different from itself. For a bool only its one byte is meaningful.
        EXPECT_EQ(std::memcmp(&heldData, &wrappedData, row.type == kBUXValueTypeBool ? 1 : 8), 0);
        EXPECT_EQ(held->sint(), number->sint());
        EXPECT_EQ(held->uint(), number->uint());
        EXPECT_EQ(held->bool_(), number->bool_());
        // NaN is unequal to itself, so this check would fail even where both sides agree. Rows of
        // other kinds have r at 0 and are checked.
        if (!std::isnan(row.r)) {
            EXPECT_EQ(held->real(), number->real());
        }
        EXPECT_EQ(held->hashCode(), wrapped->hashCode());
        uint32_t a, b;
        BUXFHashMaPrime32Init(&a);
        BUXFHashMaPrime32Init(&b);
        EXPECT_EQ(held->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &a),
                  wrapped->hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &b));
        EXPECT_EQ(printed(held), printed(number));
        EXPECT_EQ(printed(held), printed(wrapped));
        // A small capacity makes the longer numbers outgrow it: INT64_MIN alone prints as 20
        // characters.
        BUXCStringBuilder* built = BUXCStringBuilder::builderWithCapacity(8);
        ASSERT_EQ(held->toStringBuilder(built), kBUXStatusOK);
        EXPECT_EQ(printed(built->toString()), printed(number));

        // Decoding makes a term holding its value, which writes the same bytes again.
        const std::string bytes = encoded(wrapped);
        EXPECT_EQ(encoded(held), bytes);
        BUXBObject* object = decoded(bytes);
        // The decoder returns a general object, so it is checked to be a term before the cast;
        // anything else becomes null and stops the test at the next line.
        DUVBTerm* decodedBack = DUVFIsTerm(object) ? static_cast<DUVBTerm*>(object) : nullptr;
        ASSERT_NE(decodedBack, nullptr);
        ASSERT_NE(decodedBack->asNumber(), nullptr);
        EXPECT_TRUE(decodedBack->asNumber()->holdsValue());
        EXPECT_EQ(encoded(decodedBack), bytes);
        EXPECT_EQ(printed(decodedBack), printed(number));
        DUVBTerm* heldBack = nullptr;
        DUVBTerm* wrappedBack = nullptr;
        EXPECT_EQ(flat(held, &heldBack), flat(wrapped, &wrappedBack));
        ASSERT_NE(heldBack, nullptr);
        EXPECT_TRUE(heldBack->asNumber()->holdsValue());
        EXPECT_EQ(printed(heldBack), printed(number));
        // This holds for the NaN row too: term equality accepts NaN as equal to NaN, unlike == on
        // doubles.
        EXPECT_TRUE(DUVFTermEquals(heldBack, wrapped));

        // Its number, made on request, is kept while the term lives; a read for the moment gives
        // the same value.
        BUXCNumber* value = held->value();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type(), number->type());
        EXPECT_EQ(printed(value), printed(number));
        EXPECT_EQ(encoded(value), encoded(number));
        // Asking again must not make a second number, while number() is checked by its printed
        // value alone for this form. A wrapping term returns the very number it was given.
        EXPECT_EQ(held->value(), value);
        EXPECT_EQ(printed(held->number()), printed(number));
        EXPECT_EQ(wrapped->number(), number);
        helds.push_back(held);
        wrappeds.push_back(wrapped);
    }
    // Every pair of the table compares, equals and unifies alike whichever form either side has.
    for (size_t i = 0; i < helds.size(); ++i) {
        for (size_t j = 0; j < helds.size(); ++j) {
            SCOPED_TRACE(printed(wrappeds[i]) + " against " + printed(wrappeds[j]));
            // The answers for two wrapping terms are the reference, and the four combinations of
            // forms must repeat them. With 28 rows that makes 28 * 28 = 784 ordered pairs, so both
            // directions are covered.
            const int32_t order = wrappeds[i]->compareTo(wrappeds[j]);
            const bool equal = DUVFTermEquals(wrappeds[i], wrappeds[j]);
            const bool unifies = DUVFUnifyTerms(nullptr, wrappeds[i], wrappeds[j], nullptr);
            // Taken from the plain numbers and kept apart from the terms' order, because
            // compareValueTo must follow the former and compareTo the latter.
            const int32_t valueOrder = wrappeds[i]->value()->compareTo(wrappeds[j]->value());
            for (DUVCNumber* x : {helds[i], wrappeds[i]}) {
                for (DUVCNumber* y : {helds[j], wrappeds[j]}) {
                    EXPECT_EQ(x->compareTo(y), order);
                    EXPECT_EQ(DUVFTermEquals(x, y), equal);
                    EXPECT_EQ(DUVFUnifyTerms(nullptr, x, y, nullptr), unifies);
                    EXPECT_EQ(x->compareValueTo(y), valueOrder);
                }
            }
            // A term equals itself in value for all rows, NaN included.
            if (i == j) {
                EXPECT_TRUE(equal);
            }
        }
    }
}

// Threads asking one term for its number at once all get the one number, and the term's teardown
// lets it go with the term.
TEST(NumberTerm, ItsNumberIsMadeOnceForAllThreads) {
    // Same scheme as for the string term: a fresh term per round, released by the test itself, so
    // that one racing creation and one teardown are seen each time.
    for (int round = 0; round < 20; ++round) {
        DUVCNumber* held = DUVCNumber::newWithReal(2.5);
        ASSERT_NE(held, nullptr);
        std::vector<BUXCNumber*> seen(4, nullptr);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = held->value(); });
        for (std::thread& thread : threads) thread.join();
        for (BUXCNumber* value : seen) EXPECT_EQ(value, seen[0]);
        BUXCNumber* value = seen[0];
        ASSERT_NE(value, nullptr);
        value->retain();
        // The term's count and the test's own, with none left over from the racing threads;
        // releasing the term must take away exactly one.
        EXPECT_EQ(value->retainCount(), 2u);
        held->release();
        EXPECT_EQ(value->retainCount(), 1u);
        // 2.5 is exact in binary, so plain equality is enough to show that the number is still
        // intact after its term is gone.
        EXPECT_EQ(value->real(), 2.5);
        value->release();
    }
}

}  // namespace
