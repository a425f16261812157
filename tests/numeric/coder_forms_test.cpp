/*
 * Checks the encode and decode functions that store numeric records (vectors, matrices, boxes and
 * the like) as a tag byte followed by a buffer. A macro builds one table of function pointers per
 * type, so a single set of templates can write sample records and read them back through every
 * form, first with the binary coder and then with the frame based one. Reads must happen in the
 * order the unkeyed values were written, while keyed ones can be fetched at any point. The
 * remaining tests use the functions directly to pin tags, sizes, empty values, the byte layout and
 * what a refused read consumes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "json/decoder.h"
#include "json/encoder.h"
#include "numeric/coder_forms.h"
#include "numeric_support.h"

namespace {

// The eight named operations of one type.
template <typename T>
struct Forms {
    // The name as spelled in the function names; it labels failures in the trace.
    const char* word;
    bool (*encode)(BUXBEncoder*, const T&);
    bool (*encodeForKey)(BUXBEncoder*, const T&, BUXCString*);
    bool (*decodeInto)(BUXBDecoder*, T&);
    T (*decode)(BUXBDecoder*);
    T (*decodeWithDefault)(BUXBDecoder*, const T&);
    bool (*decodeIntoForKey)(BUXBDecoder*, T&, BUXCString*);
    T (*decodeForKey)(BUXBDecoder*, BUXCString*);
    T (*decodeWithDefaultForKey)(BUXBDecoder*, const T&, BUXCString*);
};

// The initializers are positional, so they must stay in the order of the members of Forms. Only
// the two plain decode functions need a cast: they share one name, and the cast picks the overload
// by its signature. The function made for each type is the lower case word followed by Forms,
// which the round trip test relies on.
#define ZEP_TEST_FORMS(Type, Word, word)                                                                        \
    Forms<Type> word##Forms() {                                                                                 \
        return {#Word,                                                                                          \
                &BUXBEncoderNumeric::encode##Word,                                                              \
                &BUXBEncoderNumeric::encode##Word##_forKey,                                                     \
                static_cast<bool (*)(BUXBDecoder*, Type&)>(&BUXBDecoderNumeric::decode##Word),                 \
                static_cast<Type (*)(BUXBDecoder*)>(&BUXBDecoderNumeric::decode##Word),                        \
                &BUXBDecoderNumeric::decode##Word##WithDefault,                                                 \
                &BUXBDecoderNumeric::decode##Word##_forKey,                                                     \
                &BUXBDecoderNumeric::decode##Word##ForKey,                                                      \
                &BUXBDecoderNumeric::decode##Word##WithDefault_forKey};                                         \
    }
ZEP_FOR_EACH_NUMERIC_FORM(ZEP_TEST_FORMS)
#undef ZEP_TEST_FORMS

// A record whose every float differs: seed, seed + 1, ...
template <typename T>
T Sample(float seed) {
    // The record is filled through its bytes, so one template serves every layout. This needs a
    // type made of floats alone, whose size is a multiple of 4; otherwise the copy would run past
    // the array. Sample<T>(7) starts 7.25, 8.25, 9.25; quarters are exact in float at these sizes,
    // so results can be compared byte by byte.
    T value;
    float f[sizeof(T) / sizeof(float)];
    for (size_t i = 0; i < sizeof(f) / sizeof(f[0]); i++) f[i] = seed + float(i) + 0.25f;
    memcpy(&value, f, sizeof(T));
    return value;
}

using Bytes = std::vector<uint8_t>;

// Runs the body against a fresh encoder and returns a copy of what was written. The encoder is
// ceased before the bytes are taken, and position() serves as the length, so only the part up to
// the write position is copied.
template <typename F>
Bytes BinaryEncode(F body) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    EXPECT_TRUE(e->beginWithTarget(m));
    body(e);
    EXPECT_TRUE(e->cease());
    return Bytes(m->bytes(), m->bytes() + m->position());
}

// Every call starts a new decoder at the first byte, which lets a test read the same bytes twice.
// The check is an EXPECT because the fatal ASSERT macros can't be used in a function that returns
// a value.
BUXCBinaryDecoder* BinaryDecoder(const Bytes& bytes) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    EXPECT_TRUE(d->beginWithSource(m));
    return d;
}

// Three unkeyed values and one under "pos".
template <typename T>
void WriteValues(const Forms<T>& forms, BUXBEncoder* encoder) {
    ASSERT_TRUE(forms.encode(encoder, Sample<T>(1)));
    // The keyed record sits between unkeyed ones on purpose: the second unkeyed read must give
    // 100.25 and so on, not the record starting at 7.25.
    ASSERT_TRUE(forms.encodeForKey(encoder, Sample<T>(7), BUX_STR("pos")));
    ASSERT_TRUE(forms.encode(encoder, Sample<T>(100)));
    ASSERT_TRUE(forms.encode(encoder, Sample<T>(-50)));
}

// Reads them back with every form.
template <typename T>
void ReadValues(const Forms<T>& forms, BUXBDecoder* d) {
    // The default starts at 33.25, unlike any record written, so a default returned by mistake
    // can't pass for a stored value.
    const T keyed = Sample<T>(7), other = Sample<T>(33);
    T out = other;
    EXPECT_TRUE(forms.decodeInto(d, out));
    EXPECT_TRUE(SameBytes(out, Sample<T>(1)));
    EXPECT_TRUE(SameBytes(forms.decode(d), Sample<T>(100)));
    EXPECT_TRUE(SameBytes(forms.decodeWithDefault(d, other), Sample<T>(-50)));
    // Nothing more unkeyed: the empty value, the default, NO with the record untouched.
    EXPECT_TRUE(SameBytes(forms.decode(d), ZEPTNumericForm<T>::empty()));
    EXPECT_TRUE(SameBytes(forms.decodeWithDefault(d, other), other));
    // Reset first, since out still holds the record read at the top and the check is that a failed
    // read leaves it alone.
    out = other;
    EXPECT_FALSE(forms.decodeInto(d, out));
    EXPECT_TRUE(SameBytes(out, other));

    out = other;
    EXPECT_TRUE(forms.decodeIntoForKey(d, out, BUX_STR("pos")));
    EXPECT_TRUE(SameBytes(out, keyed));
    // The same key is read again through the other forms: a keyed read doesn't use up its value.
    EXPECT_TRUE(SameBytes(forms.decodeForKey(d, BUX_STR("pos")), keyed));
    EXPECT_TRUE(SameBytes(forms.decodeWithDefaultForKey(d, other, BUX_STR("pos")), keyed));
    // The tag lies under "_pos.type".
    EXPECT_EQ(d->decodeByteForKey(BUX_STR("_pos.type")), ZEPTNumericForm<T>::kTag);
    EXPECT_TRUE(SameBytes(forms.decodeForKey(d, BUX_STR("elsewhere")), ZEPTNumericForm<T>::empty()));
    EXPECT_TRUE(SameBytes(forms.decodeWithDefaultForKey(d, other, BUX_STR("elsewhere")), other));
    // A null key counts as a failed read.
    EXPECT_FALSE(forms.decodeIntoForKey(d, out, nullptr));
}

template <typename T>
void CheckBothCoders(const Forms<T>& forms) {
    // The templates are shared by all types, so without this trace a failure wouldn't say which
    // type it came from.
    SCOPED_TRACE(forms.word);
    Bytes bytes = BinaryEncode([&](BUXCBinaryEncoder* e) { WriteValues(forms, e); });
    ReadValues(forms, BinaryDecoder(bytes));

    // The frame is the shared store here: the encoder fills it and the decoder reads that same
    // object, with no byte stream in between.
    YOXCFrame* root = YOXCFrame::frame();
    YOXCEncoder* e = YOXCEncoder::encoder();
    ASSERT_TRUE(e->beginIntoFrame(root));
    WriteValues(forms, e);
    ASSERT_TRUE(e->cease());
    YOXCDecoder* d = YOXCDecoder::decoder();
    ASSERT_TRUE(d->beginFromFrame(root));
    ReadValues(forms, d);
    EXPECT_TRUE(d->cease());
}

TEST(NumericCoderForms, EveryTypeRoundTripsThroughBothCoders) {
// Expands to one call per listed type, so a type added to the list is round tripped without a
// change here.
#define ZEP_CHECK(Type, Word, word) CheckBothCoders(word##Forms());
    ZEP_FOR_EACH_NUMERIC_FORM(ZEP_CHECK)
#undef ZEP_CHECK
}

TEST(NumericCoderForms, TagsAndEmptyValues) {
    struct {
        const char* word;
        uint8_t tag;
        size_t size;
    } tags[] = {
#define ZEP_TAG(Type, Word, word) {#Word, ZEPTNumericForm<Type>::kTag, sizeof(Type)},
        ZEP_FOR_EACH_NUMERIC_FORM(ZEP_TAG)
#undef ZEP_TAG
    };
    // Both arrays follow the order of ZEP_FOR_EACH_NUMERIC_FORM, and the loop bound is their
    // length, so all three change together when the list does. Four types take 16 bytes (W, Q, P
    // and S), which is why the size alone can't tell records apart.
    const uint8_t expectedTags[] = {'V', 'W', 'Q', '3', '4', 'A', 'I', 'L', 'O', 'P', 'R', 'S'};
    const size_t expectedSizes[] = {12, 16, 16, 36, 64, 24, 28, 24, 40, 16, 24, 16};
    for (size_t i = 0; i < 12; i++) {
        EXPECT_EQ(tags[i].tag, expectedTags[i]) << tags[i].word;
        EXPECT_EQ(tags[i].size, expectedSizes[i]) << tags[i].word;
    }

    // A plain BUXBDecoder has nothing to give, so each read falls back to the empty value of its
    // type. That value isn't always zero: rotations and matrices come back as the identity.
    // Objects from new_ are released by hand.
    BUXBDecoder* nothing = BUXBDecoder::new_();
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeQuaternion(nothing), ZEPTQuaternion{0, 0, 0, 1}));
    ZEPTMatrix3x3 m3 = BUXBDecoderNumeric::decodeMatrix3x3(nothing);
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(ElementsNear(m3.m, identity3, 0));
    ZEPTMatrix4x4 m4 = BUXBDecoderNumeric::decodeMatrix4x4ForKey(nothing, BUX_STR("m"));
    const float identity4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(ElementsNear(m4.m, identity4, 0));
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeORBox(nothing), ZEPTORBox{{0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}}));
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeSphere(nothing), ZEPTSphere{}));
    nothing->release();

    // The plain encoder stores nothing, and the functions must report that as false instead of
    // hiding it.
    BUXBEncoder* refusing = BUXBEncoder::new_();
    EXPECT_FALSE(BUXBEncoderNumeric::encodeVector3(refusing, {1, 2, 3}));
    EXPECT_FALSE(BUXBEncoderNumeric::encodeVector3_forKey(refusing, {1, 2, 3}, BUX_STR("k")));
    EXPECT_FALSE(BUXBEncoderNumeric::encodeVector3_forKey(refusing, {1, 2, 3}, nullptr));
    refusing->release();
}

TEST(NumericCoderForms, BinaryFormIsATagThenTheRawBytes) {
    const ZEPTVector3 v = {1.5f, -2, 1e-3f};
    Bytes bytes = BinaryEncode([&](BUXCBinaryEncoder* e) { EXPECT_TRUE(BUXBEncoderNumeric::encodeVector3(e, v)); });
    BUXCBinaryDecoder* d = BinaryDecoder(bytes);
    EXPECT_EQ(d->decodeByte(), uint8_t('V'));
    // Larger than the 12 bytes expected, so the returned length shows how much was stored and not
    // how much was asked for.
    uint8_t raw[32];
    ASSERT_EQ(d->decodeBuffer_length(raw, sizeof(raw)), 12u);
    EXPECT_EQ(memcmp(raw, &v, 12), 0);
}

TEST(NumericCoderForms, ReadsRefuseOtherTypesAndShortValues) {
    const ZEPTVector4 v4 = {1, 2, 3, 4};
    const ZEPTQuaternion q = {0.5f, 0.5f, 0.5f, 0.5f};
    // The unkeyed data is W and 16 bytes, Q and 16 bytes, W and 16 bytes, then V and 8 bytes. The
    // reads below step through it in exactly this order.
    Bytes bytes = BinaryEncode([&](BUXCBinaryEncoder* e) {
        EXPECT_TRUE(BUXBEncoderNumeric::encodeVector4(e, v4));
        EXPECT_TRUE(BUXBEncoderNumeric::encodeQuaternion(e, q));
        EXPECT_TRUE(BUXBEncoderNumeric::encodeVector4(e, v4));
        EXPECT_TRUE(e->encodeByte('V'));  // the right tag over too short a buffer
        EXPECT_TRUE(e->encodeBuffer_length(&v4, 8));
        EXPECT_TRUE(BUXBEncoderNumeric::encodeVector3_forKey(e, {7, 8, 9}, BUX_STR("pos")));
    });
    BUXCBinaryDecoder* d = BinaryDecoder(bytes);
    // Same size, other tag: the quaternion read fails and gives the identity. The failed tag is
    // consumed, so the vector's bytes are the next unkeyed record.
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeQuaternion(d), ZEPTQuaternion{0, 0, 0, 1}));
    uint8_t skipped[16];
    EXPECT_EQ(d->decodeBuffer_length(skipped, 16), 16u);
    const ZEPTVector4 dflt = {-1, -1, -1, -1};
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeVector4WithDefault(d, dflt), dflt));
    // The refused read consumed only the Q tag, so the quaternion's 16 bytes must be skipped
    // before the next tag is in line.
    EXPECT_EQ(d->decodeBuffer_length(skipped, 16), 16u);
    // A stored Vector4 read as a Vector3 fails on the tag, not on the size.
    ZEPTVector3 out = {5, 5, 5};
    EXPECT_FALSE(BUXBDecoderNumeric::decodeVector3(d, out));
    EXPECT_TRUE(VectorIs(out, {5, 5, 5}));
    EXPECT_EQ(d->decodeBuffer_length(skipped, 16), 16u);
    // Right tag, short buffer: refused (the first bytes may have been read into out).
    EXPECT_FALSE(BUXBDecoderNumeric::decodeVector3(d, out));
    // Only the record under "pos" remains, and an unkeyed read doesn't see it, so the result is
    // the zero vector.
    EXPECT_TRUE(VectorIs(BUXBDecoderNumeric::decodeVector3(d), {0, 0, 0}));

    // A value stored under "pos" is found under "pos" only; unkeyed values are not found by key.
    BUXCBinaryDecoder* again = BinaryDecoder(bytes);
    EXPECT_TRUE(VectorIs(BUXBDecoderNumeric::decodeVector3ForKey(again, BUX_STR("pos")), {7, 8, 9}));
    // This key does exist, but it holds the bare tag byte of "pos" and not a record, so the
    // default comes back.
    EXPECT_TRUE(VectorIs(BUXBDecoderNumeric::decodeVector3WithDefault_forKey(again, {1, 1, 1}, BUX_STR("_pos.type")), {1, 1, 1}));
    // The record under "pos" is tagged V, so asking for a Vector4 gives the empty value.
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeVector4ForKey(again, BUX_STR("pos")), ZEPTVector4{}));
    // The keyed reads left the unkeyed position where it was.
    EXPECT_TRUE(SameBytes(BUXBDecoderNumeric::decodeVector4(again), v4));
}

}  // namespace
