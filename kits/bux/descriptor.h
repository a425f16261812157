// A buffer descriptor: a plain record describing a byte buffer with a current position, and the
// functions that read, write and move through it like a small in-memory stream.
//
// A descriptor either owns its buffer (BUXFDescriptorMake; freed by BUXFDescriptorFree, grown on
// demand by at least one step) or borrows a caller's buffer of fixed size (BUXFDescriptorInit).
// Growing a buffer of mLength bytes that lacks `need` bytes reallocates it to
// mLength + max(need, mBlSize), once per call. Sizes are 32-bit: a buffer stays below 4 GiB, and
// a write or move that would need more fails like one on a buffer that cannot grow.
//
// A store, poke or skip that cannot take all its bytes (or reach its target) copies what fits
// and returns false: a short write is never reported as success. Every function that returns a
// bool returns false, changing nothing, when the descriptor has no buffer. No function allocates
// a descriptor, locks or logs: the owner guards the record.
#pragma once

#include <cstdint>

struct BUXTDescriptor {
    uint8_t* mBuffer = nullptr;  // null when the descriptor has none
    uint32_t mLength = 0;        // bytes 0 .. mLength - 1 can be read and written
    uint32_t mBlSize = 0;        // growth step; 0: the buffer never grows
    uint32_t mOffset = 0;        // the current position, 0 .. mLength
    bool mOwning = false;        // the buffer is ours to reallocate and free
};

// Allocates an owned buffer of size bytes (contents not initialised) with the growth step.
// False when the allocation fails: mBuffer stays null while mLength records the size asked for.
bool BUXFDescriptorMake(BUXTDescriptor* descriptor, uint32_t size, uint32_t step);
// Borrows the caller's buffer of fixed length; false when data is null.
bool BUXFDescriptorInit(BUXTDescriptor* descriptor, void* data, uint32_t length);
// Frees an owned buffer, then zeroes every field; a borrowed buffer is only forgotten.
void BUXFDescriptorFree(BUXTDescriptor* descriptor);
// Reallocates an owned buffer to size bytes, keeping the contents up to the smaller size; the
// position is lowered to size when it was beyond. False for a borrowed buffer or when the
// reallocation fails (the old buffer stays as it was).
bool BUXFDescriptorResize(BUXTDescriptor* descriptor, uint32_t size);
bool BUXFDescriptorRewind(BUXTDescriptor* descriptor);
bool BUXFDescriptorUnwind(BUXTDescriptor* descriptor);
// The position becomes min(offset, mLength).
bool BUXFDescriptorSeek(BUXTDescriptor* descriptor, uint64_t offset);
// Moves back (not below 0, true) or forwards; forwards past the end grows the buffer when it can,
// else stops at mLength and returns false.
bool BUXFDescriptorSkip(BUXTDescriptor* descriptor, int64_t distance);
// The position; the buffer is not checked.
uint32_t BUXFDescriptorPosition(const BUXTDescriptor* descriptor);
// Copies count bytes at the position and advances by them, growing the buffer when it must and
// can. When they do not all fit, the bytes that fit are copied, the position moves to the end,
// and the result is false. A count of 0 is false.
bool BUXFDescriptorStore(BUXTDescriptor* descriptor, const void* bytes, uint64_t count);
// Copies min(count, mLength - mOffset) bytes from the position and advances by them; false when
// the position is at the end.
bool BUXFDescriptorFetch(BUXTDescriptor* descriptor, void* destination, uint64_t count);
// Copies count bytes at an absolute offset, growing the buffer when it must and can; the position
// never moves. When they do not all fit, the bytes that fit are copied and the result is false.
// A count of 0 is false.
bool BUXFDescriptorPoke(BUXTDescriptor* descriptor, const void* bytes, uint64_t count, uint64_t offset);
// Copies min(count, mLength - offset) bytes from an absolute offset; the position never moves.
// False when the offset is at or beyond the end.
bool BUXFDescriptorPeek(BUXTDescriptor* descriptor, void* destination, uint64_t count, uint64_t offset);
