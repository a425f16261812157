/*
 * Checks a deque that stores records of a fixed byte length by value, from single operations
 * through growth to its coder form. The tests build a deque from tags with make() and read the
 * order back with tags(), so most expectations are short lists of numbers. The last two tests
 * write streams by hand, key by key, and check which sizes the decoder refuses: first through a
 * tracing coder, then through the binary coder, where the claimed capacity is held against the
 * length of the buffer record.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bux/binary_coder.h"
#include "bux/container_support.h"
#include "bux/nugget_deque.h"
#include "bux/stream.h"
#include "bux/toolbox.h"

namespace {

// A record of 20 bytes: a tag and filler.
struct Record {
    uint32_t tag;
    char filler[16];
};
// Four bytes of tag and sixteen of filler leave no padding, whose bytes could differ between equal
// records. The sizes expected in CoderForm count on 20 as well.
static_assert(sizeof(Record) == 20);

// The filler follows from the tag, so two records with the same tag are equal in every byte: tag 1
// gives sixteen 'b'.
Record record(uint32_t tag) {
    Record r{};
    r.tag = tag;
    memset(r.filler, 'a' + tag % 26, sizeof r.filler);
    return r;
}

std::vector<uint32_t> tags(BUXCNuggetDeque* deque) {
    std::vector<uint32_t> result;
    for (uint64_t i = 0; i < deque->count(); ++i) {
        Record r;
        EXPECT_TRUE(deque->fetch_atIndex(&r, i));
        result.push_back(r.tag);
    }
    return result;
}

BUXCNuggetDeque* make(std::initializer_list<uint32_t> values) {
    BUXCNuggetDeque* deque = BUXCNuggetDeque::dequeWithLength(sizeof(Record));
    for (uint32_t v : values) {
        Record r = record(v);
        EXPECT_EQ(deque->append(&r), kBUXStatusOK);
    }
    return deque;
}

class NuggetDequeTest : public ContainerTest {};

TEST_F(NuggetDequeTest, RecordsByValue) {
    // A record length of 0 is raised to 1, and a new deque has 16 places.
    BUXCNuggetDeque* tiny = BUXCNuggetDeque::dequeWithLength(0);
    EXPECT_EQ(tiny->nuggetSize(), 1u);
    EXPECT_EQ(tiny->capacity(), 16u);

    BUXCNuggetDeque* deque = make({});
    Record a = record(1);
    // Inserting needs an index that already holds a record, so even 0 is refused while the deque
    // is empty; prepend and append serve the ends.
    EXPECT_EQ(deque->insert_atIndex(&a, 0), kBUXStatusOutOfRange);
    EXPECT_EQ(deque->prepend(&a), kBUXStatusOK);
    EXPECT_EQ(deque->append(&a), kBUXStatusOK);
    a.tag = 99;  // the deque holds copies
    EXPECT_EQ(tags(deque), (std::vector<uint32_t>{1, 1}));
    Record one = record(1);
    // Removes one of the two equal records, so the next line still finds the other.
    EXPECT_EQ(deque->remove(&one), kBUXStatusOK);
    EXPECT_TRUE(deque->contains(&one));
    Record different = one;
    // Changes a single bit of the last byte, which shows that records are compared over their full
    // length and not by the tag at the front.
    different.filler[15] ^= 1;
    EXPECT_FALSE(deque->contains(&different));
    EXPECT_EQ(deque->remove(&different), kBUXStatusNotFound);

    Record out = record(7);
    EXPECT_FALSE(deque->fetch_atIndex(&out, 1));  // index = count: nothing written
    EXPECT_EQ(out.tag, 7u);
    EXPECT_EQ(deque->fetchAtIndex(1), nullptr);
    EXPECT_EQ(static_cast<Record*>(deque->head())->tag, 1u);
    EXPECT_EQ(deque->append(nullptr), kBUXStatusMissingArgument);
    // Takes the last record. On the empty deque the ends then report NotFound, while an index
    // reports OutOfRange.
    EXPECT_EQ(deque->removeHead(), kBUXStatusOK);
    EXPECT_EQ(deque->removeTail(), kBUXStatusNotFound);
    EXPECT_EQ(deque->removeAtIndex(0), kBUXStatusOutOfRange);
}

TEST_F(NuggetDequeTest, GrowthOrderAndFixedSize) {
    BUXCNuggetDeque* deque = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // The seventeenth record does not fit the 16 places, and the grow factor of 0.25 adds a
    // quarter: 16 + 4 = 20.
    EXPECT_EQ(deque->capacity(), 20u);
    uint64_t index = 0;
    Record r = record(12);
    EXPECT_TRUE(deque->contains_atIndex(&r, &index));
    EXPECT_EQ(index, 12u);

    BUXCNuggetDeque* small = make({1, 2, 3});
    // Rotating by one moves the head to the tail: 1, 2, 3 becomes 2, 3, 1.
    small->rotateBy(1);
    EXPECT_EQ(tags(small), (std::vector<uint32_t>{2, 3, 1}));
    // The last record, 1, stays where it is, and the two before it change places.
    small->scramble();
    EXPECT_EQ(tags(small), (std::vector<uint32_t>{3, 2, 1}));
    Record x = record(8);
    // The new record goes in front of the one at index 1, so 8 lands before 2.
    small->insert_atIndex(&x, 1);
    EXPECT_EQ(tags(small), (std::vector<uint32_t>{3, 8, 2, 1}));
    // Trims the capacity to the four records held, which leaves the deque full for the checks that
    // follow.
    small->compact();
    EXPECT_EQ(small->capacity(), 4u);
    // A factor of 0 fixes the size. The refusal is then reported in two ways: Full by append and
    // prepend, NoMemory by insert. None of them may change the count.
    small->setGrowFactor(0.0f);
    EXPECT_EQ(small->append(&x), kBUXStatusFull);
    EXPECT_EQ(small->insert_atIndex(&x, 0), kBUXStatusNoMemory);
    EXPECT_EQ(small->prepend_andResizeIfNeeded(&x, false), kBUXStatusFull);
    EXPECT_EQ(small->count(), 4u);
    small->clear();
    EXPECT_EQ(small->count(), 0u);
    EXPECT_EQ(small->capacity(), 4u);

    // Scrambling keeps the last record and follows the seed.
    std::vector<uint32_t> first;
    for (int round = 0; round < 2; ++round) {
        // Seeding anew in both rounds makes the second shuffle draw the same numbers as the first,
        // so the orders must agree.
        BUXFRandomSeed(99);
        BUXCNuggetDeque* ten = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        ten->scramble();
        std::vector<uint32_t> got = tags(ten);
        EXPECT_EQ(got.back(), 9u);
        if (round == 0) first = got; else EXPECT_EQ(got, first);
    }

    BUXCNuggetDeque* copy = deque->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(tags(copy), tags(deque));
    // The copy takes over the capacity of 20, not the 17 records in use, and has a buffer of its
    // own.
    EXPECT_EQ(copy->capacity(), 20u);
    EXPECT_NE(copy->head(), deque->head());
}

TEST_F(NuggetDequeTest, CoderForm) {
    BUXCNuggetDeque* deque = make({1, 2, 3});
    TraceEncoder* encoder = TraceEncoder::new_();
    EXPECT_TRUE(deque->encodeWithCoder(encoder));
    // The buffer is written first and with all its places: 16 × 20 = 320 bytes, although the three
    // records fill just 60.
    EXPECT_EQ(encoder->calls, (std::vector<std::string>{"buffer - 320", "uint32 len 20", "real32 growFactor 0.25",
                                                        "uint32 count 3", "uint32 capacity 16"}));
    encoder->release();
    auto* decoded = static_cast<BUXCNuggetDeque*>(binaryRoundTrip(deque));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(tags(decoded), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(decoded->capacity(), 16u);
    EXPECT_EQ(decoded->nuggetSize(), 20u);
}

TEST_F(NuggetDequeTest, DecodingRefusesImpossibleStreams) {
    struct Case {
        const char* name;
        // Signed and 64 bits wide so that -1 can stand beside the full range of a 32-bit value. In
        // the well formed case the buffer holds all places, 3 × 4 = 12 bytes. The 4096 × 2000000
        // case asks for 8192000000 bytes, more than 32 bits can count. The empty buffer is refused
        // even though its count is 0, because three places are still claimed.
        int64_t len, count, capacity;  // -1: missing
        uint64_t bufferBytes;
        bool decodes;
    } cases[] = {
        {"well formed", 4, 2, 3, 12, true},
        {"len missing", -1, 2, 3, 12, false},
        {"count missing", 4, -1, 3, 12, false},
        {"capacity missing", 4, 2, -1, 12, false},
        {"records of no bytes", 0, 2, 3, 12, false},
        {"count above capacity", 4, 4, 3, 16, false},
        {"buffer beyond a record", 4096, 1, 2000000, 4096, false},
        {"records missing from the buffer", 4, 3, 3, 8, false},
        {"empty buffer", 4, 0, 3, 0, false},
    };
    for (const Case& c : cases) {
        TraceEncoder* stream = TraceEncoder::new_();
        std::vector<uint8_t> bytes(c.bufferBytes, 7);
        stream->encodeBuffer_length(bytes.data(), bytes.size());
        // A missing value is made by leaving its key out of the stream.
        if (c.len >= 0) stream->encodeUint32_forKey(static_cast<uint32_t>(c.len), BUXFContainerKeyLen());
        if (c.count >= 0) stream->encodeUint32_forKey(static_cast<uint32_t>(c.count), BUXFContainerKeyCount());
        if (c.capacity >= 0) stream->encodeUint32_forKey(static_cast<uint32_t>(c.capacity), BUXFContainerKeyCapacity());
        TraceDecoder* decoder = TraceDecoder::over(stream->records);
        BUXCNuggetDeque* deque = BUXCNuggetDeque::alloc()->initWithCoder(decoder);
        EXPECT_EQ(deque != nullptr, c.decodes) << c.name;
        if (deque) {
            // Just the well formed case decodes, so its count can stand here as a number. No grow
            // factor is written in any case, so 0.25 is the default.
            EXPECT_EQ(deque->count(), 2u);
            EXPECT_EQ(deque->growFactor(), 0.25f);
            deque->release();
        }
        decoder->release();
        stream->release();
    }
}

// Streams read by the binary decoder, which knows a buffer record's length before reading it:
// the places a stream claims must be in its buffer record before any memory is given to them,
// and the spare places restored stay within the containers' common bound.
TEST_F(NuggetDequeTest, DecodingSizesTheBufferByTheStream) {
    const uint64_t spareMax = kBUXContainerDecodedSpareMax;
    struct Case {
        const char* name;
        uint32_t len, count, capacity;
        uint64_t bufferBytes;
        // The sizes in numbers: 0x20000004 places of 6 bytes come to 3 GiB plus 24 bytes, and
        // 0x2AAAAAAA to 4294967292 bytes, 4 short of 4 GiB. Eighteen bytes hold three records
        // where a capacity of 4 needs 24. In the last case the buffer does cover the claim, so the
        // deque is not refused but cut to its 2 records plus the permitted spare places.
        uint64_t decodedCapacity;  // 0: refused
    } cases[] = {
        {"every place written", 6, 2, 4, 24, 4},
        // 160 bytes of stream once made the decoder zero 3 GiB before it looked at the buffer.
        {"capacity far beyond the buffer", 6, 2, 0x20000004, 24, 0},
        {"capacity just below 4 GiB of places", 6, 2, 0x2AAAAAAA, 24, 0},
        {"buffer one record short of the capacity", 6, 2, 4, 18, 0},
        {"spare places beyond the bound", 1, 2, uint32_t(2 + spareMax + 100), 2 + spareMax + 100, 2 + spareMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
        BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
        ASSERT_TRUE(encoder->beginWithTarget(memory));
        std::vector<uint8_t> bytes(c.bufferBytes, 0);
        // Counting from 1 makes the first records differ from zeroed memory, so the comparison of
        // the content below would notice a buffer that was never filled.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
        ASSERT_TRUE(encoder->encodeBuffer_length(bytes.data(), bytes.size()));
        ASSERT_TRUE(encoder->encodeUint32_forKey(c.len, BUXFContainerKeyLen()));
        ASSERT_TRUE(encoder->encodeUint32_forKey(c.count, BUXFContainerKeyCount()));
        ASSERT_TRUE(encoder->encodeUint32_forKey(c.capacity, BUXFContainerKeyCapacity()));
        ASSERT_TRUE(encoder->cease());
        // Writing left the position at the end of the stream; the decoder must start at the
        // beginning.
        ASSERT_EQ(memory->seek(0), kBUXStatusOK);
        BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
        ASSERT_TRUE(decoder->beginWithSource(memory));
        BUXCNuggetDeque* deque = BUXCNuggetDeque::alloc()->initWithCoder(decoder);
        decoder->cease();
        EXPECT_EQ(deque != nullptr, c.decodedCapacity != 0);
        if (!deque) continue;
        EXPECT_EQ(deque->capacity(), c.decodedCapacity);
        ASSERT_EQ(deque->count(), c.count);
        EXPECT_EQ(memcmp(deque->head(), bytes.data(), uint64_t(c.len) * c.count), 0);
        // The places restored beyond the records are free and usable.
        std::vector<uint8_t> more(c.len, 0xEE);
        EXPECT_EQ(deque->append(more.data()), kBUXStatusOK);
        EXPECT_EQ(memcmp(deque->tail(), more.data(), c.len), 0);
        deque->release();
    }
}

}  // namespace
