// Hash functions: MaPrime32 (the program's one 32-bit hash), a rolling hash over a short window
// (RK32), Adler-32 and the 16-bit Internet checksum.
//
// MaPrime32 fixes the contents of every coded file (key records carry it), so its start value,
// table and step never change.
#pragma once

#include <cstdint>

// MaPrime32: a state of one unsigned 32-bit value, started at 1717.
enum : uint32_t { kHashMaPrime32Start = 1717, kHashMaPrime32Prime = 1717 };
extern const uint8_t kHashMaPrime32Table[256];

void BUXFHashMaPrime32Init(uint32_t* state);
// Runs the MaPrime32 step over the bytes and returns the new state. The context is the state
// (a uint32_t*), so this is a BUXTHashFeedFunction. The byte position restarts at 0 in every
// call: feeding a value in parts gives a different hash from feeding it whole.
uint32_t BUXFHashMaPrime32Feed(void* state, const void* bytes, uint64_t count);
uint32_t BUXFHashMaPrime32Hash(const uint32_t* state);
// A fresh state, one feed of all the bytes.
uint32_t BUXFComputeHashcode32(const void* bytes, uint64_t count);

// RK32: a Rabin-Karp style rolling hash over the last `windowLength` bytes (0 = no window: a
// plain polynomial hash of everything fed).
struct BUXTHashRK32 {
    uint32_t running = 0;
    uint32_t windowLength = 0;
    uint32_t power = 1;  // 31^windowLength mod 2^32
    uint32_t count = 0;  // bytes fed
    uint8_t ring[32] = {};
};
extern const uint32_t kHashRK32Table[256];

// False when the window is longer than 32 bytes.
bool BUXFHashRK32Init(BUXTHashRK32* state, uint32_t windowLength);
uint32_t BUXFHashRK32Feed(BUXTHashRK32* state, const void* bytes, uint64_t count);
// Completes a window that is not yet full with a fixed filler; returns the running hash.
uint32_t BUXFHashRK32Pack(BUXTHashRK32* state);
// Window 16: init, one feed, pack.
uint32_t BUXFHashRK32Hash(const void* bytes, uint64_t count);

// Adler-32 (RFC 1950).
struct BUXTHashAdler32 {
    uint32_t a = 1;
    uint32_t b = 0;
};
void BUXFHashAdler32Init(BUXTHashAdler32* state);
// Adds the bytes; returns the current checksum.
uint32_t BUXFHashAdler32Feed(BUXTHashAdler32* state, const void* bytes, uint64_t count);
// The checksum: B in the high 16 bits, A in the low 16 bits.
uint32_t BUXFHashAdler32Hash(const BUXTHashAdler32* state);

// The Internet checksum (RFC 1071) over 16-bit words in host byte order; a trailing odd byte
// counts as a word whose other byte is zero. No bytes give 0xFFFF.
uint16_t BUXFComputeChecksum16(const void* bytes, uint16_t count);
