/*
 * Checks BUXTDescriptor, a byte buffer with a length and a current position, on memory it owns and
 * on memory borrowed from the caller. Store, Fetch and Skip work at the position and move it,
 * while Poke and Peek take an offset and leave it alone. Writes and skips past the end enlarge an
 * owned buffer that has a step; otherwise they stop at the end and return false. Freeing clears
 * the record, after which the tested operations are refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bux/descriptor.h"

namespace {

// Fills n bytes with rising values, wrapping after 255, so a byte copied to or from the wrong
// place shows up in a comparison.
std::vector<uint8_t> counting(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

// An owned descriptor freed when the test ends.
struct Owned {
    BUXTDescriptor d;
    // A constructor cannot use ASSERT, so a failed allocation is reported here without ending the
    // test.
    Owned(uint32_t size, uint32_t step) { EXPECT_TRUE(BUXFDescriptorMake(&d, size, step)); }
    ~Owned() { BUXFDescriptorFree(&d); }
};

// Growth adds the larger of the missing bytes and the step. Storing 70 bytes in 64 lacks 6 and so
// adds the step of 32, while storing 100 lacks 36 and adds exactly that.
TEST(Descriptor, StoresGrowByAtLeastOneStep) {
    struct Case {
        uint32_t start, store, wantLength;
    } cases[] = {
        {0, 70, 96},    // 64 + max(6, 32)
        {0, 100, 100},  // 64 + max(36, 32)
        {60, 4, 64},    // fits exactly: no growth
        {64, 1, 96},    // one byte past the end still grows a whole step
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        Owned o(64, 32);
        std::vector<uint8_t> head = counting(64, 100);
        // Written straight into the buffer so that the position stays at the start. The values
        // begin at 100 and so differ from the stored bytes at the same places.
        memcpy(o.d.mBuffer, head.data(), 64);
        ASSERT_TRUE(BUXFDescriptorSeek(&o.d, c.start));
        std::vector<uint8_t> bytes = counting(c.store);
        EXPECT_TRUE(BUXFDescriptorStore(&o.d, bytes.data(), bytes.size()));
        EXPECT_EQ(o.d.mLength, c.wantLength);
        EXPECT_EQ(o.d.mOffset, c.start + c.store);
        // What was there before the position survives the reallocation.
        EXPECT_EQ(memcmp(o.d.mBuffer, head.data(), c.start), 0);
        EXPECT_EQ(memcmp(o.d.mBuffer + c.start, bytes.data(), c.store), 0);
    }
}

// A buffer that cannot grow takes what fits and reports the rest refused.
TEST(Descriptor, FixedBuffersRefuseWhatDoesNotFit) {
    uint8_t borrowed[10] = {};
    BUXTDescriptor fixed;
    ASSERT_TRUE(BUXFDescriptorInit(&fixed, borrowed, sizeof borrowed));
    // Owns its memory but has a step of 0, which rules out growth just as borrowing does. Both
    // descriptors must therefore behave alike.
    Owned stepless(10, 0);
    for (BUXTDescriptor* d : {&fixed, &stepless.d}) {
        memset(d->mBuffer, 0, 10);
        ASSERT_TRUE(BUXFDescriptorSeek(d, 4));
        std::vector<uint8_t> bytes = counting(10, 1);
        // From position 4 only 6 of the 10 bytes fit. They are copied and the position goes to the
        // end, yet the result is false.
        EXPECT_FALSE(BUXFDescriptorStore(d, bytes.data(), bytes.size()));
        EXPECT_EQ(d->mOffset, 10u);
        EXPECT_EQ(d->mLength, 10u);
        EXPECT_EQ(memcmp(d->mBuffer + 4, bytes.data(), 6), 0);
        EXPECT_FALSE(BUXFDescriptorStore(d, bytes.data(), 1));
        // A store of no bytes is refused even with room.
        ASSERT_TRUE(BUXFDescriptorRewind(d));
        EXPECT_FALSE(BUXFDescriptorStore(d, bytes.data(), 0));
        EXPECT_EQ(d->mOffset, 0u);
    }
    BUXFDescriptorFree(&fixed);
}

// A backward skip stops at 0 and still succeeds, but a forward skip past the end of a fixed buffer
// stops there and fails. The 64-bit extremes must end at the same limits without overflowing.
TEST(Descriptor, SkipAndSeekStayInsideTheBuffer) {
    uint8_t borrowed[16];
    BUXTDescriptor d;
    ASSERT_TRUE(BUXFDescriptorInit(&d, borrowed, sizeof borrowed));
    struct Step {
        uint32_t from;
        int64_t distance;
        bool ok;
        uint32_t to;
    } steps[] = {
        {3, -5, true, 0},
        {3, 0, true, 3},
        {3, INT64_MIN, true, 0},
        {3, 13, true, 16},
        {10, 7, false, 16},  // past the end of a fixed buffer: stops there, refused
        {16, 1, false, 16},
        {0, INT64_MAX, false, 16},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.distance);
        // Set directly, so each step is independent of where the one before ended.
        d.mOffset = s.from;
        EXPECT_EQ(BUXFDescriptorSkip(&d, s.distance), s.ok);
        EXPECT_EQ(d.mOffset, s.to);
    }
    // Unlike Skip, Seek cuts a position beyond the end to the length and reports success.
    EXPECT_TRUE(BUXFDescriptorSeek(&d, 1000));
    EXPECT_EQ(d.mOffset, 16u);
    EXPECT_TRUE(BUXFDescriptorSeek(&d, 5));
    EXPECT_EQ(BUXFDescriptorPosition(&d), 5u);
    EXPECT_TRUE(BUXFDescriptorUnwind(&d));
    EXPECT_EQ(d.mOffset, 16u);

    // A growable buffer grows for a forward skip.
    Owned o(64, 32);
    o.d.mOffset = 60;
    EXPECT_TRUE(BUXFDescriptorSkip(&o.d, 10));
    EXPECT_EQ(o.d.mOffset, 70u);
    // 60 + 10 passes the end by 6, so the step of 32 is added to 64.
    EXPECT_EQ(o.d.mLength, 96u);
}

// A short read counts as success as long as one byte was available; false means that nothing was
// left at that place.
TEST(Descriptor, FetchAndPeekCopyWhatIsThere) {
    std::vector<uint8_t> bytes = counting(16, 40);
    BUXTDescriptor d;
    ASSERT_TRUE(BUXFDescriptorInit(&d, bytes.data(), 16));
    uint8_t out[8] = {};
    d.mOffset = 13;
    // Three bytes remain from 13 to 16, so three are copied and the position stops at the end. The
    // next fetch finds none.
    EXPECT_TRUE(BUXFDescriptorFetch(&d, out, 8));
    EXPECT_EQ(memcmp(out, bytes.data() + 13, 3), 0);
    EXPECT_EQ(d.mOffset, 16u);
    EXPECT_FALSE(BUXFDescriptorFetch(&d, out, 8));

    // Cleared so that bytes from the fetch cannot pass for the result of the peek.
    memset(out, 0, sizeof out);
    EXPECT_TRUE(BUXFDescriptorPeek(&d, out, 8, 10));
    EXPECT_EQ(memcmp(out, bytes.data() + 10, 6), 0);
    EXPECT_EQ(d.mOffset, 16u);
    EXPECT_FALSE(BUXFDescriptorPeek(&d, out, 1, 16));
    EXPECT_FALSE(BUXFDescriptorPeek(&d, out, 1, UINT64_MAX));
}

// Poke takes its own offset, so the position of 2 must outlast all the calls, whether they succeed
// or not.
TEST(Descriptor, PokeWritesAtAnOffsetWithoutMoving) {
    uint8_t borrowed[16] = {};
    BUXTDescriptor d;
    ASSERT_TRUE(BUXFDescriptorInit(&d, borrowed, sizeof borrowed));
    d.mOffset = 2;
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(BUXFDescriptorPoke(&d, eight, 4, 20));
    EXPECT_FALSE(BUXFDescriptorPoke(&d, eight, 8, 12));  // only 4 fit: copied, refused
    EXPECT_EQ(memcmp(borrowed + 12, eight, 4), 0);
    EXPECT_TRUE(BUXFDescriptorPoke(&d, eight, 8, 0));
    EXPECT_EQ(memcmp(borrowed, eight, 8), 0);
    EXPECT_FALSE(BUXFDescriptorPoke(&d, eight, 0, 0));
    // Adding 8 to this offset in 64 bits would give 5, which looks like a place inside the buffer.
    EXPECT_FALSE(BUXFDescriptorPoke(&d, eight, 8, UINT64_MAX - 2));  // the end would wrap round
    EXPECT_EQ(d.mOffset, 2u);

    Owned o(16, 32);
    EXPECT_TRUE(BUXFDescriptorPoke(&o.d, eight, 8, 20));
    // The write ends at 28, which is 12 past the length, so the step of 32 decides.
    EXPECT_EQ(o.d.mLength, 48u);  // 16 + max(12, 32)
    EXPECT_EQ(memcmp(o.d.mBuffer + 20, eight, 8), 0);
    EXPECT_EQ(o.d.mOffset, 0u);
}

// Resize sets the exact length asked for, regardless of the step. Shrinking to 20 pulls the
// position back from 50, and growing again does not restore it.
TEST(Descriptor, ResizeKeepsContentsAndClampsThePosition) {
    Owned o(64, 32);
    std::vector<uint8_t> bytes = counting(64);
    memcpy(o.d.mBuffer, bytes.data(), 64);
    o.d.mOffset = 50;
    EXPECT_TRUE(BUXFDescriptorResize(&o.d, 20));
    EXPECT_EQ(o.d.mLength, 20u);
    EXPECT_EQ(o.d.mOffset, 20u);
    EXPECT_TRUE(BUXFDescriptorResize(&o.d, 200));
    EXPECT_EQ(o.d.mOffset, 20u);
    EXPECT_EQ(memcmp(o.d.mBuffer, bytes.data(), 20), 0);

    uint8_t borrowed[4];
    BUXTDescriptor d;
    ASSERT_TRUE(BUXFDescriptorInit(&d, borrowed, sizeof borrowed));
    // Borrowed memory cannot be reallocated, so the call is refused and the length stays.
    EXPECT_FALSE(BUXFDescriptorResize(&d, 8));
    EXPECT_EQ(d.mLength, 4u);
}

TEST(Descriptor, EmptyOrFreedDescriptorsRefuseEverything) {
    uint8_t borrowed[4] = {9, 9, 9, 9};
    BUXTDescriptor d;
    EXPECT_FALSE(BUXFDescriptorInit(&d, nullptr, 4));
    ASSERT_TRUE(BUXFDescriptorInit(&d, borrowed, sizeof borrowed));
    BUXFDescriptorFree(&d);
    // The caller's buffer is left alone and the record is zeroed.
    EXPECT_EQ(borrowed[0], 9);
    EXPECT_EQ(d.mBuffer, nullptr);
    EXPECT_EQ(d.mLength, 0u);
    EXPECT_FALSE(d.mOwning);

    uint8_t b[4];
    EXPECT_FALSE(BUXFDescriptorStore(&d, b, 1));
    EXPECT_FALSE(BUXFDescriptorFetch(&d, b, 1));
    EXPECT_FALSE(BUXFDescriptorPoke(&d, b, 1, 0));
    EXPECT_FALSE(BUXFDescriptorPeek(&d, b, 1, 0));
    EXPECT_FALSE(BUXFDescriptorSkip(&d, 1));
    // Seek to 0 and Rewind succeed on a live buffer, so their refusal here shows that a missing
    // buffer is checked first.
    EXPECT_FALSE(BUXFDescriptorSeek(&d, 0));
    EXPECT_FALSE(BUXFDescriptorRewind(&d));
    EXPECT_FALSE(BUXFDescriptorUnwind(&d));
    EXPECT_FALSE(BUXFDescriptorResize(&d, 8));
}

// Growth that would pass 32 bits is refused like growth of a fixed buffer.
TEST(Descriptor, GrowthNeverWrapsThirtyTwoBits) {
    // Any growth would add this step to 16, and in 32 bits that sum wraps to 15, a length shorter
    // than the present one.
    Owned o(16, UINT32_MAX);
    const uint8_t one = 1;
    o.d.mOffset = 16;
    EXPECT_FALSE(BUXFDescriptorStore(&o.d, &one, 1));
    EXPECT_EQ(o.d.mLength, 16u);
    EXPECT_FALSE(BUXFDescriptorSkip(&o.d, 1));
    EXPECT_FALSE(BUXFDescriptorPoke(&o.d, &one, 1, UINT32_MAX));
    EXPECT_EQ(o.d.mLength, 16u);
}

}  // namespace
