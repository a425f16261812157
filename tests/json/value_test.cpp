/*
 * Checks JSON values in memory and after a trip through the binary coder. One test works on frames
 * and arrays directly: replacing under a label, status codes for failed removals, and narrowing
 * that gives null for the wrong kind. The other sends a frame holding empty containers through
 * ThroughBinaryCoder, compares the JSON text, then adds to the decoded containers.
 */
#include <gtest/gtest.h>

#include <string>

#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "json/value.h"
#include "json_support.h"

namespace {

// The value read back from its binary coder form.
BUXBObject* ThroughBinaryCoder(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(64, 1024);
    BUXCBinaryEncoder* encoder = BUXFAutorelease(BUXCBinaryEncoder::new_());
    // A failure in any step, cease included, gives null.
    if (!encoder->beginWithTarget(memory) || !encoder->encodeObject(object) || !encoder->cease()) return nullptr;
    // Writing leaves the position after the last byte, so decoding needs it back at the start.
    memory->rewind();
    BUXCBinaryDecoder* decoder = BUXFAutorelease(BUXCBinaryDecoder::new_());
    if (!decoder->beginWithSource(memory)) return nullptr;
    BUXBObject* back = decoder->decodeObject();
    decoder->cease();
    return back;
}

TEST(JsonValueTest, FramesReplaceAndNarrow) {
    YOXCFrame* f = YOXCFrame::frame();
    YOXCString* first = YOXCString::stringWithValue(Str("one"));
    YOXCString* second = YOXCString::stringWithValue(Str("two"));
    EXPECT_EQ(f->store_forLabel(first, Str("a")), uint32_t(kBUXStatusOK));
    // Same label again: the count stays 1 and only the second string is still held.
    EXPECT_EQ(f->store_forLabel(second, Str("a")), uint32_t(kBUXStatusOK));
    EXPECT_EQ(f->count(), 1u);
    EXPECT_EQ(f->fetchForLabel(Str("a")), second);
    EXPECT_TRUE(f->contains(second));
    EXPECT_FALSE(f->contains(first));
    EXPECT_EQ(f->removeForLabel(Str("b")), uint32_t(kBUXStatusNotFound));
    EXPECT_EQ(f->removeAtIndex(3), uint32_t(kBUXStatusOutOfRange));

    EXPECT_EQ(second->asNumber(), nullptr);
    EXPECT_EQ(second->asString(), second);
    EXPECT_EQ(f->asAtom(), nullptr);
    EXPECT_EQ(f->asFrame(), f);
    EXPECT_EQ(YOXCArray::arrayWithCapacity(1)->asFrame(), nullptr);

    // With length 2 the null entry refuses the whole array; with length 1 it lies outside the
    // range, so the same buffer gives an array of one.
    YOXBValue* values[] = {first, nullptr};
    EXPECT_EQ(YOXCArray::arrayWithValues_length(values, 2), nullptr);
    EXPECT_EQ(YOXCArray::arrayWithValues(nullptr, nullptr), nullptr);
    YOXCArray* array = YOXCArray::arrayWithValues_length(values, 1);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->atIndex(0), first);
    EXPECT_EQ(array->atIndex(1), nullptr);
}

TEST(JsonValueTest, EmptyContainersSurviveAnObjectCoder) {
    YOXCFrame* frame = YOXCFrame::frameWithCapacity(16);  // more room than members
    frame->store_forLabel(YOXCArray::arrayWithCapacity(4), Str("empty array"));
    frame->store_forLabel(YOXCFrame::frameWithCapacity(0), Str("empty frame"));
    frame->storeSint_forLabel(5, Str("n"));
    frame->store_forLabel(YOXCNull::null(), Str("null"));
    BUXBObject* back = ThroughBinaryCoder(frame);
    ASSERT_NE(back, nullptr);
    // The static_cast below is valid only for this class, so a mismatch must stop the test.
    ASSERT_STREQ(back->className(), "YOXCFrame");
    YOXCFrame* copy = static_cast<YOXCFrame*>(back);
    EXPECT_EQ(WriteJSON(copy), WriteJSON(frame));
    YOXCArray* array = copy->fetchForLabel(Str("empty array"))->asArray();
    YOXCFrame* inner = copy->fetchForLabel(Str("empty frame"))->asFrame();
    ASSERT_NE(array, nullptr);
    ASSERT_NE(inner, nullptr);
    // Equal text cannot show that a decoded empty container still takes members, so each gets one.
    EXPECT_EQ(array->append(YOXCNull::null()), uint32_t(kBUXStatusOK));
    EXPECT_EQ(inner->storeBool_forLabel(true, Str("x")), uint32_t(kBUXStatusOK));
    EXPECT_EQ(array->count(), 1u);
    EXPECT_EQ(inner->count(), 1u);
}

}  // namespace
