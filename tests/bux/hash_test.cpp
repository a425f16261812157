/*
 * Checks the hash and checksum functions of bux/hash.h against fixed values and against simple
 * loops written here. The streaming hashes share one pattern: Init prepares a state, Feed advances
 * it and returns the hash so far, and a final call reads the same value back. Tests feed the same
 * bytes whole and in parts to pin down what the state carries between calls, which differs by
 * hash. Test bytes come from a seeded generator, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bux/hash.h"
#include "bux/object.h"

namespace {

// The step written the plain way, to check the unrolled one against.
uint32_t referenceMaPrime32(uint32_t state, const uint8_t* p, size_t n) {
    // The position is added to the byte before the lookup, so equal bytes at different places hash
    // differently. The sum wraps at 256 and the product at 32 bits.
    for (size_t i = 0; i < n; i++) state = (state ^ kHashMaPrime32Table[(p[i] + i) % 256]) * 1717u;
    return state;
}

// The same seed gives the same bytes on every run. Bits 16 to 23 are taken because the low bits of
// such a generator repeat after short cycles.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

TEST(MaPrime32, TableIsAPermutation) {
    bool seen[256] = {};
    // 256 entries can mark all 256 slots only if no value occurs twice.
    for (int i = 0; i < 256; i++) seen[kHashMaPrime32Table[i]] = true;
    for (int i = 0; i < 256; i++) EXPECT_TRUE(seen[i]) << i;
    EXPECT_EQ(kHashMaPrime32Table[0], 0xa3);
    EXPECT_EQ(kHashMaPrime32Table[0x69], 0x00);
    EXPECT_EQ(kHashMaPrime32Table[255], 0x46);
}

TEST(MaPrime32, WorkedValues) {
    struct Case {
        // The position restarts at 0 with each feed, so splitting matters: in "ab", "c" the last
        // byte is looked up at offset 0 instead of 2, and the result differs from "abc".
        std::vector<std::string> feeds;
        uint32_t expected;
    } cases[] = {
        {{}, 1717},
        {{""}, 1717},
        {{"abc"}, 0x4D4AA879},
        {{"ab", "c"}, 0x4D4D25A4},
    };
    for (const Case& c : cases) {
        uint32_t state = 0;
        BUXFHashMaPrime32Init(&state);
        // Fed through the function-pointer type that hashCodeWithFunction_andContext receives.
        BUXTHashFeedFunction feed = &BUXFHashMaPrime32Feed;
        // With no feeds the loop below does not run, and the initial state, 1717, is itself the
        // expected hash.
        uint32_t last = state;
        for (const std::string& part : c.feeds) last = feed(&state, part.data(), part.size());
        EXPECT_EQ(last, c.expected);
        EXPECT_EQ(BUXFHashMaPrime32Hash(&state), c.expected);
        // The one-shot function equals a single feed only, so split cases are left out.
        if (c.feeds.size() == 1) {
            EXPECT_EQ(BUXFComputeHashcode32(c.feeds[0].data(), c.feeds[0].size()), c.expected);
        }
    }
    EXPECT_EQ(BUXFComputeHashcode32(nullptr, 0), 1717u);
}

TEST(MaPrime32, EveryLengthMatchesThePlainStep) {
    // Lengths around the unrolled block and past the 256-byte wrap of the position.
    const std::vector<uint8_t> bytes = pattern(700, 7);
    // Takes each length from 0 to 20, then steps by 37: 57, 94 and so on up to 686.
    for (size_t n = 0; n <= bytes.size(); n += (n < 20 ? 1 : 37)) {
        EXPECT_EQ(BUXFComputeHashcode32(bytes.data(), n), referenceMaPrime32(1717, bytes.data(), n)) << n;
    }
}

TEST(RK32, InitRefusesLongWindows) {
    BUXTHashRK32 s;
    EXPECT_TRUE(BUXFHashRK32Init(&s, 32));
    // 32 is the longest window accepted; callers must check the result before feeding.
    EXPECT_FALSE(BUXFHashRK32Init(&s, 33));
    EXPECT_EQ(kHashRK32Table[0], 0x3c0bb232u);
    EXPECT_EQ(kHashRK32Table[7], 0x468d719eu);
    EXPECT_EQ(kHashRK32Table[248], 0x2fbb0269u);
    EXPECT_EQ(kHashRK32Table[255], 0x7ef9e458u);
    for (int i = 0; i < 256; i++) EXPECT_LT(kHashRK32Table[i], 0x80000000u);
}

TEST(RK32, NoWindowIsAPlainPolynomial) {
    const std::vector<uint8_t> bytes = pattern(100, 3);
    BUXTHashRK32 s;
    ASSERT_TRUE(BUXFHashRK32Init(&s, 0));
    uint32_t expected = 0;
    // Without a window nothing is ever removed, so each byte multiplies the hash by 31 and adds
    // its table entry, modulo 2^32.
    for (uint8_t b : bytes) expected = expected * 31 + kHashRK32Table[b];
    EXPECT_EQ(BUXFHashRK32Feed(&s, bytes.data(), bytes.size()), expected);
    EXPECT_EQ(BUXFHashRK32Pack(&s), expected);
}

TEST(RK32, RollingHashDependsOnTheWindowOnly) {
    const std::vector<uint8_t> bytes = pattern(300, 11);
    for (uint32_t window : {1u, 5u, 16u, 32u}) {
        BUXTHashRK32 rolling;
        ASSERT_TRUE(BUXFHashRK32Init(&rolling, window));
        // Fed in uneven parts; the state carries over between calls.
        BUXFHashRK32Feed(&rolling, bytes.data(), 17);
        // After the first 17 bytes the windows of 1, 5 and 16 have already begun to drop bytes,
        // while the one of 32 is still filling, so both situations cross a call boundary.
        const uint32_t got = BUXFHashRK32Feed(&rolling, bytes.data() + 17, bytes.size() - 17);
        BUXTHashRK32 fresh;
        BUXFHashRK32Init(&fresh, window);
        // A fresh state fed just the last window bytes must agree, which proves that older bytes
        // have left the rolling hash entirely.
        EXPECT_EQ(got, BUXFHashRK32Feed(&fresh, bytes.data() + bytes.size() - window, window)) << window;
    }
}

TEST(RK32, HashPadsAShortInputToTheWindow) {
    const char* text = "abc";
    uint32_t expected = 0;
    for (int i = 0; i < 3; i++) expected = expected * 31 + kHashRK32Table[static_cast<uint8_t>(text[i])];
    // The missing 13 of 16 positions are filled after the text, each adding this fixed number
    // where a table entry would go.
    for (int i = 3; i < 16; i++) expected = expected * 31 + 292928819u;
    EXPECT_EQ(BUXFHashRK32Hash(text, 3), expected);
    // A full window needs no padding.
    const std::vector<uint8_t> bytes = pattern(16, 5);
    BUXTHashRK32 s;
    BUXFHashRK32Init(&s, 16);
    EXPECT_EQ(BUXFHashRK32Hash(bytes.data(), 16), BUXFHashRK32Feed(&s, bytes.data(), 16));
}

TEST(Adler32, KnownValuesAndLongInput) {
    BUXTHashAdler32 s;
    BUXFHashAdler32Init(&s);
    EXPECT_EQ(BUXFHashAdler32Hash(&s), 1u);
    // From a = 1 and b = 0, the bytes 97, 98, 99 take a to 98, 196, 295 and b to 98, 294, 589.
    // That is 0x024D in the high half and 0x0127 in the low.
    EXPECT_EQ(BUXFHashAdler32Feed(&s, "abc", 3), 0x024D0127u);
    BUXFHashAdler32Init(&s);
    EXPECT_EQ(BUXFHashAdler32Feed(&s, "Wikipedia", 9), 0x11E60398u);

    // All 0xFF bytes push both sums hardest; compare against per-byte reduction, whole and in
    // parts that straddle the folding blocks.
    std::vector<uint8_t> bytes(200000, 0xFF);
    uint32_t a = 1, b = 0;
    for (uint8_t x : bytes) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    BUXFHashAdler32Init(&s);
    EXPECT_EQ(BUXFHashAdler32Feed(&s, bytes.data(), bytes.size()), (b << 16) | a);
    BUXFHashAdler32Init(&s);
    BUXFHashAdler32Feed(&s, bytes.data(), 5549);
    // 5549 and 3 make 5552, and the remaining 194448 bytes follow in one call. Both sums must
    // carry over for the result to match the whole run.
    BUXFHashAdler32Feed(&s, bytes.data() + 5549, 3);
    BUXFHashAdler32Feed(&s, bytes.data() + 5552, bytes.size() - 5552);
    EXPECT_EQ(BUXFHashAdler32Hash(&s), (b << 16) | a);
}

TEST(Checksum16, InternetChecksum) {
    // No data sums to zero, whose complement is 0xFFFF.
    EXPECT_EQ(BUXFComputeChecksum16(nullptr, 0), 0xFFFF);
    const uint8_t one = 0x12;
    uint16_t word = 0;
    memcpy(&word, &one, 1);  // the odd byte is a word whose other byte is zero
    // The complement is computed as an int, so it is cut back to 16 bits before comparing. On a
    // little-endian machine the word is 0x0012 and the result 0xFFED.
    EXPECT_EQ(BUXFComputeChecksum16(&one, 1), static_cast<uint16_t>(~word));

    // The example of RFC 1071: the big-endian sum is 0xddf2, so the checksum is 0x220d there.
    uint8_t data[10] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // Only the first eight bytes are summed; the last two are room for the checksum. The words add
    // up to 0x2ddf0, and folding the carry gives 0xddf2. The result is compared byte by byte so
    // that the test holds in either byte order.
    const uint16_t sum = BUXFComputeChecksum16(data, 8);
    uint8_t sumBytes[2];
    memcpy(sumBytes, &sum, 2);
    EXPECT_EQ(sumBytes[0], 0x22);
    EXPECT_EQ(sumBytes[1], 0x0d);
    // Data followed by its own checksum sums to zero.
    memcpy(data + 8, &sum, 2);
    // 0xddf2 plus 0x220d is 0xffff, whose complement is 0; a receiver can check data this way
    // without separating the checksum.
    EXPECT_EQ(BUXFComputeChecksum16(data, 10), 0);
}

}  // namespace
