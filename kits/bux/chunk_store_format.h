// The chunk store's file format, shared by the files that make up the store: the constants of
// its layout and the little-endian coding of its headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bux/chunk_store.h"

namespace bux_chunk_format {

inline constexpr uint8_t kMagic[4] = {'S', 'k', 'B', 'P'};
inline constexpr uint32_t kFreeHeadOffset = 4;
// The largest payload a block may have: even, and small enough for a continuation's 24-bit length.
inline constexpr uint32_t kMaxPayload = 0xFFFFFE;
// The smallest page a system copies files in.
inline constexpr uint64_t kPageBytes = 4096;
// Blocks must end at or below this offset (32-bit offsets: the file stays below 4 GiB).
inline constexpr uint64_t kMaxFileEnd = 0xFFFFFFFFu;
// Held bytes beyond which a holding store writes out what it holds and goes on holding.
inline constexpr size_t kMaxHeldBytes = size_t{1} << 20;
// Held writes at most this far apart go out as one, with the file's bytes between them.
inline constexpr uint64_t kJoinGap = 4096;

inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void encodeBlockHeader(const BUXTChunkBlockHeader& header, uint8_t b[kBUXChunkBlockHeaderSize]) {
    put32(b, header.mKind | (header.mLength & kBUXChunkMaxLength) << 8);
    put32(b + 4, header.mTag);
    put32(b + 8, header.mPrevious);
    put32(b + 12, header.mNext);
}

inline void decodeBlockHeader(const uint8_t b[kBUXChunkBlockHeaderSize], BUXTChunkBlockHeader* header) {
    header->mKind = b[0];
    header->mLength = get32(b) >> 8;
    header->mTag = get32(b + 4);
    header->mPrevious = get32(b + 8);
    header->mNext = get32(b + 12);
}

}  // namespace bux_chunk_format
