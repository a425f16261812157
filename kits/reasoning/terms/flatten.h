// Flat term images: the self-contained byte form of one term, as the soup keeps it on disk.
//
// An image is a 12-byte header, a payload and 0-3 padding bytes that end it on a multiple of 4;
// every field is little-endian:
//
//   u16 type | u8 final | u8 number kind | u32 hash (the term's hashCode) | u32 payload length
//
// Payloads by type (children are whole images, with their own header and padding):
//   1 number     8-byte value (kind 1 boolean 0/1, 2 unsigned, 3 signed, 4 IEEE double)
//   2 string, 3 symbol, 8 volatile, 9 constant: the characters and a NUL
//   4 binary     the bytes (an empty binary has an empty payload)
//   5 list       u32 count n, u32 offsets[n] (from the first element), the n element images
//   6 split list one pair image: the head list, then the tail
//   7 variable   u64 pinning, u32 m = label length + 1, the label and NUL padded with zeros to a
//                multiple of 4, then the constraint's image when there is one
//   10 escaper   the escaped term's image
//   11 functor   the label symbol's image, then the argument list's image
//   12 frame     u32 count n, u32 offsets[n], n pair images (label symbol, value)
//   13 range     the lower bound's image, then the upper bound's
//   14 pair      (inside split lists and frames only) the two images; hash 0, final unused
//   15 wildcard  u64 pinning, then the constraint's image when there is one
// GUID terms have no image: writing one fails.
//
// Reading trusts nothing in the bytes: every length, count and child is checked against the
// bytes that are there (and the enclosing image), nesting is bounded, and nothing is allocated
// beyond what the bytes can back.
#pragma once

#include <cstdint>

#include "bux/descriptor.h"

class DUVBTerm;

enum : uint16_t {
    kDUVFlatNone = 0,
    kDUVFlatNumber = 1,
    kDUVFlatString = 2,
    kDUVFlatSymbol = 3,
    kDUVFlatBinary = 4,
    kDUVFlatList = 5,
    kDUVFlatSplitList = 6,
    kDUVFlatVariable = 7,
    kDUVFlatVolatile = 8,
    kDUVFlatConstant = 9,
    kDUVFlatEscaper = 10,
    kDUVFlatFunctor = 11,
    kDUVFlatFrame = 12,
    kDUVFlatRange = 13,
    kDUVFlatPair = 14,
    kDUVFlatWildcard = 15,
};

// Number kinds in an image (not the number's own type codes).
enum : uint8_t {
    kDUVFlatKindBoolean = 1,
    kDUVFlatKindUnsigned = 2,
    kDUVFlatKindSigned = 3,
    kDUVFlatKindReal = 4,
};

enum : uint32_t { kDUVFlatHeaderSize = 12 };

// The header as decoded from (or encoded into) the 12 bytes.
struct DUVTFlatHeader {
    uint16_t mType = 0;
    uint8_t mFinal = 0;
    uint8_t mKind = 0;
    uint32_t mHash = 0;
    uint32_t mLength = 0;
};

// 12 + length rounded up to a multiple of 4 (64 bits: a forged length cannot wrap).
inline uint64_t DUVFFlatImageSize(uint32_t length) { return (uint64_t{kDUVFlatHeaderSize} + length + 3u) & ~uint64_t{3}; }

// Decodes / encodes the 12 header bytes.
void DUVFFlatHeaderDecode(const uint8_t bytes[kDUVFlatHeaderSize], DUVTFlatHeader* header);
void DUVFFlatHeaderEncode(const DUVTFlatHeader* header, uint8_t bytes[kDUVFlatHeaderSize]);

// Writes the term's image at the position, growing the buffer as needed; the image's size (bytes
// written, padding included) with the position after it, or 0 with the position back where the
// image began (bytes may have been written after it).
uint32_t DUVFFlattenDeflate(BUXTDescriptor* descriptor, DUVBTerm* term);
// Reads one image at the position into a new autoreleased term; its size with the position after
// it, or 0 (term nothing) with the position where it was.
uint32_t DUVFFlattenInflate(BUXTDescriptor* descriptor, DUVBTerm** term);
// Copies the header at the position without consuming it; the image's size from the header, or 0
// when 12 bytes cannot be read (or the size would not fit 32 bits).
uint32_t DUVFFlattenInquire(BUXTDescriptor* descriptor, DUVTFlatHeader* header);
// Whether a stored term of that flat type can unify with the query term (not a variable: callers
// test for one first).
bool DUVFFlattenCanUnifyFromType(uint16_t type, DUVBTerm* query);
// True at once for a variable query; otherwise inquires the header at the position (false when it
// cannot be read), hands its final flag out and answers the type pre-filter.
bool DUVFFlattenCanUnify(BUXTDescriptor* descriptor, DUVBTerm* query, bool* final);
