#include "bux/descriptor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool canGrow(const BUXTDescriptor* d) { return d->mOwning && d->mBlSize != 0; }

// start + count without wrapping round: a sum past 64 bits is as unreachable as one past 32.
uint64_t endOf(uint64_t start, uint64_t count) { return count > UINT64_MAX - start ? UINT64_MAX : start + count; }

// Reallocates to exactly `size` bytes; the old buffer stays when that fails.
bool reallocateTo(BUXTDescriptor* d, uint32_t size) {
    void* grown = realloc(d->mBuffer, size ? size : 1);
    if (!grown) return false;
    d->mBuffer = static_cast<uint8_t*>(grown);
    d->mLength = size;
    return true;
}

// Makes the buffer reach `end` (beyond mLength) by growing once by max(shortfall, step). False
// when it cannot grow, when the result would not fit 32 bits, or when reallocation fails.
bool growToReach(BUXTDescriptor* d, uint64_t end) {
    if (!canGrow(d)) return false;
    const uint64_t grow = std::max<uint64_t>(end - d->mLength, d->mBlSize);
    if (grow > UINT32_MAX - d->mLength) return false;
    return reallocateTo(d, d->mLength + static_cast<uint32_t>(grow));
}

}  // namespace

bool BUXFDescriptorMake(BUXTDescriptor* d, uint32_t size, uint32_t step) {
    d->mBuffer = static_cast<uint8_t*>(malloc(size ? size : 1));
    d->mLength = size;
    d->mBlSize = step;
    d->mOffset = 0;
    d->mOwning = d->mBuffer != nullptr;
    return d->mBuffer != nullptr;
}

bool BUXFDescriptorInit(BUXTDescriptor* d, void* data, uint32_t length) {
    if (!data) return false;
    d->mBuffer = static_cast<uint8_t*>(data);
    d->mLength = length;
    d->mBlSize = 0;
    d->mOffset = 0;
    d->mOwning = false;
    return true;
}

void BUXFDescriptorFree(BUXTDescriptor* d) {
    if (d->mOwning) free(d->mBuffer);
    *d = BUXTDescriptor{};
}

bool BUXFDescriptorResize(BUXTDescriptor* d, uint32_t size) {
    if (!d->mBuffer || !d->mOwning) return false;
    if (!reallocateTo(d, size)) return false;
    if (d->mOffset > size) d->mOffset = size;
    return true;
}

bool BUXFDescriptorRewind(BUXTDescriptor* d) {
    if (!d->mBuffer) return false;
    d->mOffset = 0;
    return true;
}

bool BUXFDescriptorUnwind(BUXTDescriptor* d) {
    if (!d->mBuffer) return false;
    d->mOffset = d->mLength;
    return true;
}

bool BUXFDescriptorSeek(BUXTDescriptor* d, uint64_t offset) {
    if (!d->mBuffer) return false;
    d->mOffset = static_cast<uint32_t>(std::min<uint64_t>(offset, d->mLength));
    return true;
}

bool BUXFDescriptorSkip(BUXTDescriptor* d, int64_t distance) {
    if (!d->mBuffer) return false;
    if (distance <= 0) {
        // -distance cannot overflow as an unsigned magnitude.
        const uint64_t back = 0 - static_cast<uint64_t>(distance);
        d->mOffset = back >= d->mOffset ? 0 : d->mOffset - static_cast<uint32_t>(back);
        return true;
    }
    const uint64_t end = endOf(d->mOffset, static_cast<uint64_t>(distance));
    if (end <= d->mLength || growToReach(d, end)) {
        d->mOffset = static_cast<uint32_t>(end);
        return true;
    }
    // The move cannot be made whole: stop at the end and say so.
    d->mOffset = d->mLength;
    return false;
}

uint32_t BUXFDescriptorPosition(const BUXTDescriptor* d) { return d->mOffset; }

bool BUXFDescriptorStore(BUXTDescriptor* d, const void* bytes, uint64_t count) {
    if (!d->mBuffer || count == 0) return false;
    const uint64_t end = endOf(d->mOffset, count);
    if (end <= d->mLength || growToReach(d, end)) {
        memcpy(d->mBuffer + d->mOffset, bytes, count);
        d->mOffset = static_cast<uint32_t>(end);
        return true;
    }
    // Fill the buffer up to its end; the bytes left over are refused.
    const uint32_t room = d->mLength - d->mOffset;
    if (room) memcpy(d->mBuffer + d->mOffset, bytes, room);
    d->mOffset = d->mLength;
    return false;
}

bool BUXFDescriptorFetch(BUXTDescriptor* d, void* destination, uint64_t count) {
    if (!d->mBuffer || d->mOffset >= d->mLength) return false;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, d->mLength - d->mOffset));
    if (n) memcpy(destination, d->mBuffer + d->mOffset, n);
    d->mOffset += n;
    return true;
}

bool BUXFDescriptorPoke(BUXTDescriptor* d, const void* bytes, uint64_t count, uint64_t offset) {
    if (!d->mBuffer || count == 0) return false;
    const uint64_t end = endOf(offset, count);
    if (end <= d->mLength || growToReach(d, end)) {
        memcpy(d->mBuffer + offset, bytes, count);
        return true;
    }
    if (offset < d->mLength) memcpy(d->mBuffer + offset, bytes, d->mLength - offset);
    return false;
}

bool BUXFDescriptorPeek(BUXTDescriptor* d, void* destination, uint64_t count, uint64_t offset) {
    if (!d->mBuffer || offset >= d->mLength) return false;
    const uint64_t n = std::min<uint64_t>(count, d->mLength - offset);
    if (n) memcpy(destination, d->mBuffer + offset, n);
    return true;
}
