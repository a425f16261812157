/*
 * Writes typed items into a memory stream with a deflater and reads them back with an inflater,
 * checking both the bytes and the values. Writer and reader share one memory stream and its single
 * position, so the fixture finishes the writer and rewinds before it starts the reader. Items must
 * be fetched in the order they were stored, with the matching type and count. A small class built
 * from three fields shows how objects write and restore themselves through the same calls. The
 * last test feeds in damaged bytes.
 */
#include "bux/flat_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bux/release_pool.h"

namespace {

// The bytes written so far (a growing memory stream holds more room than it was written).
std::vector<uint8_t> bytesOf(BUXCMemoryIO* m) { return std::vector<uint8_t>(m->bytes(), m->bytes() + m->position()); }

// A point that writes itself as three items and reads itself back.
class FlatPoint : public BUXBObject, public BUXTFlatennable {
    BUX_CLASS(FlatPoint, BUXBObject)

public:
    int32_t x = 0;
    double y = 0;
    // Holds its own reference, so the name outlives the inflater's use of it.
    BUXTRef<BUXCString> name;

    // The fields go out without names, so this order must match the fetches in initWithInflater.
    // Storing stops at the first failure; an empty name is one, since storeString refuses an empty
    // string.
    bool deflateWithDeflater(BUXBDeflater* d) override {
        return d->storeSint32(x) && d->storeReal64(y) && d->storeString(name);
    }
    // On failure it releases itself and returns null, so a caller must use the returned pointer
    // and drop the one it called on.
    BUXBObject* initWithInflater(BUXBInflater* in) override {
        BUXCString* n = nullptr;
        if (!in->fetchSint32(&x) || !in->fetchReal64(&y) || !in->fetchString(&n)) {
            release();
            return nullptr;
        }
        name = BUXTRef<BUXCString>::retain(n);
        return this;
    }
    BUXBObject* flatennableObject() override { return this; }
};
// Naming the protocol here marks the class as one that can be stored and fetched as an object.
BUX_IMPLEMENT_CLASS(FlatPoint, &BUXPFlatennable);

struct FlatStream : ::testing::Test {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryDeflater* out = BUXCBinaryDeflater::deflater();
    BUXCBinaryInflater* in = BUXCBinaryInflater::inflater();

    void SetUp() override { ASSERT_TRUE(out->beginWithTarget(memory)); }
    // Ceases the writer and starts the reader at the stream's head.
    void reread() {
        // The writer has to finish before the position moves, or its next bytes would land on the
        // head of the stream.
        ASSERT_TRUE(out->cease());
        memory->rewind();
        ASSERT_TRUE(in->beginWithSource(memory));
    }
};

TEST_F(FlatStream, EmptyStreamAndItemLayout) {
    ASSERT_TRUE(out->cease());
    // With no items the stream is just its head of 8 bytes, and the length in it counts the head
    // too.
    EXPECT_EQ(bytesOf(memory), (std::vector<uint8_t>{0x6B, 0x6D, 0x46, 0x21, 0x08, 0, 0, 0}));

    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryDeflater* d = BUXCBinaryDeflater::deflater();
    ASSERT_TRUE(d->beginWithTarget(m));
    ASSERT_TRUE(d->storeUint32(7));
    ASSERT_TRUE(d->storeString(BUX_STR("ab")));
    ASSERT_TRUE(d->cease());
    // The length is 8 + 8 + 8 + 6 = 30. An item starts with a kind byte and a count in three
    // bytes, lowest first, followed by its data. A string takes two items, its length and then its
    // characters, without a closing NUL.
    EXPECT_EQ(bytesOf(m), (std::vector<uint8_t>{0x6B, 0x6D, 0x46, 0x21, 30, 0, 0, 0,  // head
                                                5, 1, 0, 0, 7, 0, 0, 0,               // u32 7
                                                5, 1, 0, 0, 2, 0, 0, 0,               // string length 2
                                                1, 2, 0, 0, 'a', 'b'}));             // its bytes
}

TEST_F(FlatStream, RefusedStoresLeaveTheStreamAsItWas) {
    bool flags[1] = {true};
    // Comparing positions afterwards shows that none of the four refused calls left part of an
    // item behind.
    uint64_t before = memory->position();
    EXPECT_FALSE(out->storeBool_count(flags, 0));
    EXPECT_FALSE(out->storeString(BUX_STR("")));
    EXPECT_FALSE(out->storeBuffer_length("x", 0));
    EXPECT_FALSE(out->storeObject(BUX_STR("not flat")));
    EXPECT_EQ(memory->position(), before);
}

TEST_F(FlatStream, EveryTypeRoundTrips) {
    ASSERT_TRUE(out->storeReal64(-2.5));
    ASSERT_TRUE(out->storeReal32(1.25f));
    ASSERT_TRUE(out->storeSint64(INT64_MIN));
    ASSERT_TRUE(out->storeSint32(-7));
    ASSERT_TRUE(out->storeSint16(-300));
    ASSERT_TRUE(out->storeUint64(UINT64_MAX));
    ASSERT_TRUE(out->storeUint32(0xDEADBEEF));
    ASSERT_TRUE(out->storeUint16(65535));
    ASSERT_TRUE(out->storeByte(0xAB));
    ASSERT_TRUE(out->storeBool(true));
    ASSERT_TRUE(out->storeBuffer_length("xyz", 3));
    reread();
    EXPECT_EQ(in->fetchReal64(), -2.5);
    EXPECT_EQ(in->fetchReal32(), 1.25f);
    EXPECT_EQ(in->fetchSint64(), INT64_MIN);
    EXPECT_EQ(in->fetchSint32(), -7);
    EXPECT_EQ(in->fetchSint16(), -300);
    EXPECT_EQ(in->fetchUint64(), UINT64_MAX);
    EXPECT_EQ(in->fetchUint32(), 0xDEADBEEFu);
    EXPECT_EQ(in->fetchUint16(), 65535);
    EXPECT_EQ(in->fetchByte(), 0xAB);
    EXPECT_TRUE(in->fetchBool());
    char buffer[3];
    // The refused fetch must not use up the item, or the correct one after it would fail.
    EXPECT_FALSE(in->fetchBuffer_length(buffer, 2));  // the length must match exactly
    EXPECT_TRUE(in->fetchBuffer_length(buffer, 3));
    EXPECT_EQ(memcmp(buffer, "xyz", 3), 0);
    EXPECT_EQ(in->fetchUint32WithDefault(42), 42u);  // nothing left
}

TEST_F(FlatStream, FetchesOfTheWrongKindOrSizeDoNotMove) {
    uint32_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(out->storeUint32(7));
    ASSERT_TRUE(out->storeUint32_count(five, 5));
    reread();
    uint64_t value64 = 0;
    // The item is 4 bytes wide and is not widened to 64 bits; the next line still reads it as 7.
    EXPECT_FALSE(in->fetchUint64(&value64));
    EXPECT_EQ(in->fetchUint32(), 7u);
    uint64_t before = memory->position();
    uint32_t got[8] = {};
    // There is room for 4 and the item holds 5. Nothing is handed out in part: the result is 0 and
    // the position stays.
    EXPECT_EQ(in->fetchUint32_count(got, 4), 0u);
    EXPECT_EQ(memory->position(), before);
    uint32_t single = 0;
    EXPECT_FALSE(in->fetchUint32(&single));  // an array is not a single value
    // A larger place is fine, and the return value tells how many of the 8 were filled.
    EXPECT_EQ(in->fetchUint32_count(got, 8), 5u);
    EXPECT_EQ(got[4], 5u);
}

TEST_F(FlatStream, ObjectsAndStrings) {
    FlatPoint* p = BUXFAutorelease(FlatPoint::new_());
    p->x = 3;
    p->y = 0.5;
    p->name = BUXTRef<BUXCString>::retain(BUX_STR("origin"));
    ASSERT_TRUE(out->storeObject(p));
    // Follows the object so that reading it later proves the object took exactly its own items.
    ASSERT_TRUE(out->storeString(BUX_STR("tail")));
    reread();
    // The refusal leaves the object's items in place for the fetch with the right class.
    EXPECT_EQ(in->fetchObject(BUXCString::staticClass()), nullptr);  // not flatennable
    auto* back = static_cast<FlatPoint*>(in->fetchObject(FlatPoint::staticClass()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->x, 3);
    EXPECT_EQ(back->y, 0.5);
    EXPECT_STREQ(back->name->chars(), "origin");
    EXPECT_STREQ(in->fetchString()->chars(), "tail");
    EXPECT_EQ(in->fetchObject(FlatPoint::staticClass()), nullptr);  // nothing left
}

TEST_F(FlatStream, StringsKeepEveryCharacterTheyHold) {
    // The length item counts the characters, NULs among them; a string reads back with all of them.
    const char held[] = {'a', 0, 'b', 0};
    // The prefixes cover a NUL in the middle and, for lengths 2 and 4, at the very end, where it
    // could be mistaken for a terminator.
    for (uint64_t length : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(out->storeString(BUXCString::stringWithBytes_length(held, length)));
    }
    reread();
    for (uint64_t length : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(length);
        BUXCString* back = nullptr;
        ASSERT_TRUE(in->fetchString(&back));
        ASSERT_EQ(back->length(), length);
        // Compared as bytes, because a string comparison would stop at the first NUL.
        EXPECT_EQ(memcmp(back->chars(), held, length), 0);
        // One more NUL follows the counted characters, so chars() also works as a C string.
        EXPECT_EQ(back->chars()[length], 0);
    }
}

TEST(FlatStreamDamage, StringLongerThanTheStreamAllocatesNothing) {
    // A length item claiming 16 MiB - 1 characters, followed by a byte item that says the same
    // but holds two bytes.
    uint8_t bytes[] = {0x6B, 0x6D, 0x46, 0x21, 0, 0, 0, 0, 5, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0,
                       1, 0xFF, 0xFF, 0xFF, 'a', 'b'};
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(bytes, sizeof(bytes));
    BUXCBinaryInflater* in = BUXCBinaryInflater::inflater();
    ASSERT_TRUE(in->beginWithSource(m));
    BUXCString* s = nullptr;
    EXPECT_FALSE(in->fetchString(&s));
    // Back at 8, just after the head: the length item had the right form and could be read, but
    // the failed string fetch returns to where it began.
    EXPECT_EQ(m->position(), 8u);
    // Four bytes cannot hold the 8-byte head, and they also start with the coder's mark instead of
    // the flat stream's.
    EXPECT_FALSE(BUXCBinaryInflater::inflater()->beginWithSource(BUXCMemoryIO::memoryWithBytes_length("kmS!", 4)));
}

}  // namespace
