/*
 * Computes four non-cryptographic hashes and checksums over runs of bytes: a table-driven
 * multiplicative hash, a rolling hash over a window of up to 32 bytes, Adler-32 and the 16-bit
 * Internet checksum. The first three keep their progress in a state owned by the caller, which
 * must be initialised before the first feed; each feed updates it and returns the value so far.
 * The rolling hash and Adler-32 do not depend on how the input is cut into feeds, while the
 * multiplicative hash does. The rolling hash also has a padding step for short input, which
 * belongs after the last feed.
 */
#include "bux/hash.h"

#include <array>
#include <cstring>

// --- MaPrime32 ---

const uint8_t kHashMaPrime32Table[256] = {
    0xa3, 0xd7, 0x09, 0x83, 0xf8, 0x48, 0xf6, 0xf4, 0xb3, 0x21, 0x15, 0x78, 0x99, 0xb1, 0xaf, 0xf9,
    0xe7, 0x2d, 0x4d, 0x8a, 0xce, 0x4c, 0xca, 0x2e, 0x52, 0x95, 0xd9, 0x1e, 0x4e, 0x38, 0x44, 0x28,
    0x0a, 0xdf, 0x02, 0xa0, 0x17, 0xf1, 0x60, 0x68, 0x12, 0xb7, 0x7a, 0xc3, 0xe9, 0xfa, 0x3d, 0x53,
    0x96, 0x84, 0x6b, 0xba, 0xf2, 0x63, 0x9a, 0x19, 0x7c, 0xae, 0xe5, 0xf5, 0xf7, 0x16, 0x6a, 0xa2,
    0x39, 0xb6, 0x7b, 0x0f, 0xc1, 0x93, 0x81, 0x1b, 0xee, 0xb4, 0x1a, 0xea, 0xd0, 0x91, 0x2f, 0xb8,
    0x55, 0xb9, 0xda, 0x85, 0x3f, 0x41, 0xbf, 0xe0, 0x5a, 0x58, 0x80, 0x5f, 0x66, 0x0b, 0xd8, 0x90,
    0x35, 0xd5, 0xc0, 0xa7, 0x33, 0x06, 0x65, 0x69, 0x45, 0x00, 0x94, 0x56, 0x6d, 0x98, 0x9b, 0x76,
    0x97, 0xfc, 0xb2, 0xc2, 0xb0, 0xfe, 0xdb, 0x20, 0xe1, 0xeb, 0xd6, 0xe4, 0xdd, 0x47, 0x4a, 0x1d,
    0x42, 0xed, 0x9e, 0x6e, 0x49, 0x3c, 0xcd, 0x43, 0x27, 0xd2, 0x07, 0xd4, 0xde, 0xc7, 0x67, 0x18,
    0x89, 0xcb, 0x30, 0x1f, 0x8d, 0xc6, 0x8f, 0xaa, 0xc8, 0x74, 0xdc, 0xc9, 0x5d, 0x5c, 0x31, 0xa4,
    0x70, 0x88, 0x61, 0x2c, 0x9f, 0x0d, 0x2b, 0x87, 0x50, 0x82, 0x54, 0x64, 0x26, 0x7d, 0x03, 0x40,
    0x34, 0x4b, 0x1c, 0x73, 0xd1, 0xc4, 0xfd, 0x3b, 0xcc, 0xfb, 0x7f, 0xab, 0xe6, 0x3e, 0x5b, 0xa5,
    0xad, 0x04, 0x23, 0x9c, 0x14, 0x51, 0x22, 0xf0, 0x29, 0x79, 0x71, 0x7e, 0xff, 0x8c, 0x0e, 0xe2,
    0x0c, 0xef, 0xbc, 0x72, 0x75, 0x6f, 0x37, 0xa1, 0xec, 0xd3, 0x8e, 0x62, 0x8b, 0x86, 0x10, 0xe8,
    0x08, 0x77, 0x11, 0xbe, 0x92, 0x4f, 0x24, 0xc5, 0x32, 0x36, 0x9d, 0xcf, 0xf3, 0xa6, 0xbb, 0xac,
    0x5e, 0x6c, 0xa9, 0x13, 0x57, 0x25, 0xb5, 0xe3, 0xbd, 0xa8, 0x3a, 0x01, 0x05, 0x59, 0x2a, 0x46,
};

void BUXFHashMaPrime32Init(uint32_t* state) { *state = kHashMaPrime32Start; }

// Each byte has its position added modulo 256, is replaced through the table and xored into the
// state, which is then multiplied modulo 2^32. The position restarts at 0 in every call, so
// cutting the input changes the result: bytes 61 62 look up entries 0x61 and 0x63 in one call, but
// 0x61 and 0x62 in two.
uint32_t BUXFHashMaPrime32Feed(void* state, const void* bytes, uint64_t count) {
    uint32_t* slot = static_cast<uint32_t*>(state);
    uint32_t h = *slot;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint8_t* const T = kHashMaPrime32Table;
    // The critical path is one xor and one multiply per byte; the table index depends only on
    // the input, so the loads run ahead of the chain. Nobody can watch the state during the
    // call, so it is written once at the end.
    uint64_t i = 0;
    // Written as a sum because count - 4 would wrap for fewer than four bytes; with a count of 3
    // the loop below takes the whole input.
    for (; i + 4 <= count; i += 4) {
        const uint8_t k = static_cast<uint8_t>(i);
        // The cast keeps the index within the 256 entries: byte 0xFF at position 4 gives 0x103,
        // hence entry 3.
        h = (h ^ T[static_cast<uint8_t>(p[i] + k)]) * kHashMaPrime32Prime;
        h = (h ^ T[static_cast<uint8_t>(p[i + 1] + k + 1)]) * kHashMaPrime32Prime;
        h = (h ^ T[static_cast<uint8_t>(p[i + 2] + k + 2)]) * kHashMaPrime32Prime;
        h = (h ^ T[static_cast<uint8_t>(p[i + 3] + k + 3)]) * kHashMaPrime32Prime;
    }
    for (; i < count; i++) {
        h = (h ^ T[static_cast<uint8_t>(p[i] + static_cast<uint8_t>(i))]) * kHashMaPrime32Prime;
    }
    *slot = h;
    return h;
}

uint32_t BUXFHashMaPrime32Hash(const uint32_t* state) { return *state; }

uint32_t BUXFComputeHashcode32(const void* bytes, uint64_t count) {
    uint32_t state = kHashMaPrime32Start;
    return BUXFHashMaPrime32Feed(&state, bytes, count);
}

// --- RK32 ---

namespace {

// The table's fixed values: its first and last eight entries as published, the rest drawn once
// from a splitmix64 sequence and kept below 2^31. Generated at compile time, so never changes.
constexpr std::array<uint32_t, 256> makeRK32Table() {
    std::array<uint32_t, 256> t{};
    uint64_t seed = 0x5175u;
    for (int i = 0; i < 256; i++) {
        seed += 0x9E3779B97F4A7C15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        t[i] = static_cast<uint32_t>(z) & 0x7FFFFFFFu;
    }
    const uint32_t head[8] = {0x3c0bb232, 0x4713593d, 0x2bc06d16, 0x30224948,
                              0x690bff8f, 0x71e64c18, 0x28c0b8c3, 0x468d719e};
    const uint32_t tail[8] = {0x2fbb0269, 0x7ab92055, 0x6f1cebe2, 0x6af7a233,
                              0x5afd29b3, 0x31a15c87, 0x329b7357, 0x7ef9e458};
    // The fixed entries overwrite draws already made. Starting the draws at entry 8 instead would
    // shift the sequence and change entries 8 to 247, and with them the hashes.
    for (int i = 0; i < 8; i++) {
        t[i] = head[i];
        t[248 + i] = tail[i];
    }
    return t;
}

constexpr std::array<uint32_t, 256> kRK32 = makeRK32Table();

constexpr uint32_t kRK32Base = 31;
constexpr uint32_t kRK32Filler = 292928819;

}  // namespace

// A built-in array cannot be initialised from a std::array, so the elements are spelled out in 32
// rows of eight. The bound is explicit, so a dropped row would still compile, moving later entries
// and leaving zeros at the end.
const uint32_t kHashRK32Table[256] = {
#define BUX_RK32_ROW(r) kRK32[r], kRK32[r + 1], kRK32[r + 2], kRK32[r + 3], kRK32[r + 4], \
                        kRK32[r + 5], kRK32[r + 6], kRK32[r + 7]
    BUX_RK32_ROW(0),   BUX_RK32_ROW(8),   BUX_RK32_ROW(16),  BUX_RK32_ROW(24),
    BUX_RK32_ROW(32),  BUX_RK32_ROW(40),  BUX_RK32_ROW(48),  BUX_RK32_ROW(56),
    BUX_RK32_ROW(64),  BUX_RK32_ROW(72),  BUX_RK32_ROW(80),  BUX_RK32_ROW(88),
    BUX_RK32_ROW(96),  BUX_RK32_ROW(104), BUX_RK32_ROW(112), BUX_RK32_ROW(120),
    BUX_RK32_ROW(128), BUX_RK32_ROW(136), BUX_RK32_ROW(144), BUX_RK32_ROW(152),
    BUX_RK32_ROW(160), BUX_RK32_ROW(168), BUX_RK32_ROW(176), BUX_RK32_ROW(184),
    BUX_RK32_ROW(192), BUX_RK32_ROW(200), BUX_RK32_ROW(208), BUX_RK32_ROW(216),
    BUX_RK32_ROW(224), BUX_RK32_ROW(232), BUX_RK32_ROW(240), BUX_RK32_ROW(248),
#undef BUX_RK32_ROW
};

bool BUXFHashRK32Init(BUXTHashRK32* state, uint32_t windowLength) {
    // Refused before the state is touched, so the caller must not feed a state whose
    // initialisation returned false.
    if (windowLength > 32) return false;
    state->running = 0;
    state->count = 0;
    state->windowLength = windowLength;
    // Ends as 31 to the window length, modulo 2^32: the weight a byte has at the moment it leaves
    // the window. A length of 2 gives 961.
    uint32_t power = 1;
    for (uint32_t i = 0; i < windowLength; i++) power *= kRK32Base;
    state->power = power;
    memset(state->ring, 0, sizeof(state->ring));
    return true;
}

uint32_t BUXFHashRK32Feed(BUXTHashRK32* state, const void* bytes, uint64_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint32_t length = state->windowLength;
    uint32_t running = state->running;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t b = p[i];
        // Without a window no byte ever leaves, so neither the ring nor the count is needed.
        if (length == 0) {
            running = running * kRK32Base + kHashRK32Table[b];
        } else if (state->count < length) {
            running = running * kRK32Base + kHashRK32Table[b];
            state->ring[state->count] = b;
            state->count++;
        } else {
            const uint32_t slot = state->count % length;
            const uint8_t o = state->ring[slot];
            // The multiplication raises the oldest byte's weight to exactly state->power, so one
            // subtraction removes it. With a window of 2 holding a, b, feeding c gives 961*T[a] +
            // 31*T[b] + T[c] - 961*T[a], which leaves 31*T[b] + T[c]; slot 2 % 2 = 0 is where a
            // was kept.
            running = running * kRK32Base + kHashRK32Table[b] - state->power * kHashRK32Table[o];
            state->ring[slot] = b;
            state->count++;
        }
    }
    state->running = running;
    return running;
}

// Brings input shorter than the window up to full length with a constant: 14 bytes in a window of
// 16 get two rounds. The count then equals the window length, so a second call changes nothing.
// The fillers are not entered in the ring, which is why no feed should follow.
uint32_t BUXFHashRK32Pack(BUXTHashRK32* state) {
    if (state->windowLength != 0) {
        while (state->count < state->windowLength) {
            state->running = state->running * kRK32Base + kRK32Filler;
            state->count++;
        }
    }
    return state->running;
}

// With the window of 16, longer input is hashed by its last 16 bytes alone, and empty input gives
// sixteen rounds of filler.
uint32_t BUXFHashRK32Hash(const void* bytes, uint64_t count) {
    BUXTHashRK32 state;
    BUXFHashRK32Init(&state, 16);
    BUXFHashRK32Feed(&state, bytes, count);
    return BUXFHashRK32Pack(&state);
}

// --- Adler-32 ---

namespace {

constexpr uint32_t kAdlerModulus = 65521;
// Largest run of bytes after which the sums, started below the modulus, still fit 32 bits.
constexpr uint64_t kAdlerBlock = 5550;

// 65536 is 15 modulo 65521, so folding the high half keeps the value's residue.
inline uint32_t adlerFold(uint32_t x) { return (x >> 16) * 15 + (x & 0xFFFF); }

// Two folds bring any 32-bit value down to at most 65745: the first leaves no more than 1048560,
// the second no more than 15 * 15 + 65520. That is less than twice the modulus, so one subtraction
// is enough.
inline uint32_t adlerReduce(uint32_t x) {
    x = adlerFold(adlerFold(x));
    return x >= kAdlerModulus ? x - kAdlerModulus : x;
}

}  // namespace

void BUXFHashAdler32Init(BUXTHashAdler32* state) {
    // Starting at 1 lets leading zero bytes count: three of them leave a at 1 but bring b to 3.
    state->a = 1;
    state->b = 0;
}

uint32_t BUXFHashAdler32Feed(BUXTHashAdler32* state, const void* bytes, uint64_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t a = state->a;
    uint32_t b = state->b;
    while (count > 0) {
        // With both sums starting at 65520 and 5550 bytes of 255, b reaches 4291727895, still
        // under 2^32. A longer block needs that bound worked out again.
        const uint64_t n = count < kAdlerBlock ? count : kAdlerBlock;
        for (uint64_t i = 0; i < n; i++) {
            a += p[i];
            b += a;
        }
        // Fold twice and subtract once: the sums start every block below the modulus, which
        // is what keeps a full block from overflowing.
        a = adlerReduce(a);
        b = adlerReduce(b);
        p += n;
        count -= n;
    }
    state->a = a;
    state->b = b;
    return BUXFHashAdler32Hash(state);
}

uint32_t BUXFHashAdler32Hash(const BUXTHashAdler32* state) {
    // For the single byte 0x61 both sums are 98, giving 0x00620062.
    return ((state->b % kAdlerModulus) << 16) | (state->a % kAdlerModulus);
}

// --- Internet checksum ---

uint16_t BUXFComputeChecksum16(const void* bytes, uint16_t count) {
    // Words are read in the machine's own byte order, and memcpy allows any alignment. The sum
    // cannot overflow: at most 32768 words of 65535 stay below 2^31, with the carries gathering in
    // the high half.
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < count; i += 2) {
        uint16_t word;
        memcpy(&word, p + i, 2);
        sum += word;
    }
    // An odd last byte is paired with a zero after it in memory, whatever the machine's byte
    // order.
    if (i < count) {
        uint8_t last[2] = {p[i], 0};
        uint16_t word;
        memcpy(&word, last, 2);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Stored back in memory order, the result has the same bytes on either kind of machine. For 01
    // 02 03, a little-endian one adds 0x0201 and 0x0003 and returns 0xFDFB, stored as FB FD; empty
    // input gives 0xFFFF.
    return static_cast<uint16_t>(~sum);
}
