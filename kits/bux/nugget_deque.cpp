/*
 * Keeps fixed-size raw byte records packed from the start of one heap buffer: record i lies at
 * iBuffer + i * iSize, and iCount of the iCapacity places are in use. Insertions grow a full
 * buffer through growIfFull and resize, then shift later records up; removals shift them down and
 * keep the capacity. The buffer is allocated and resized in resize, which keeps the capacity at or
 * above the count, a rule the unsigned subtractions rely on. No method takes a lock, so threads
 * sharing a deque must serialise their calls.
 */
#include "bux/nugget_deque.h"

#include <algorithm>
#include <cstring>

#include "bux/coder.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCNuggetDeque, &BUXPEncodable, &BUXPCopyable);

// --- removal ---

void BUXCNuggetDeque::closeAt(uint64_t index) {
    // The index must be below the count, or the unsigned length wraps; callers check this first.
    // With 5 records and index 1, the 3 records from index 2 on move down one place. The ranges
    // overlap, hence memmove.
    memmove(iBuffer + index * iSize, iBuffer + (index + 1) * iSize, static_cast<size_t>((iCount - index - 1) * iSize));
    --iCount;
}

uint32_t BUXCNuggetDeque::removeTail() {
    if (!iCount) return kBUXStatusNotFound;
    // Dropping the count is enough: the record's bytes stay in the buffer until a later insertion
    // overwrites them.
    --iCount;
    return kBUXStatusOK;
}

uint32_t BUXCNuggetDeque::removeHead() {
    if (!iCount) return kBUXStatusNotFound;
    // Moves all remaining records, so the cost grows with the count, unlike removeTail.
    closeAt(0);
    return kBUXStatusOK;
}

uint32_t BUXCNuggetDeque::removeAtIndex(uint64_t index) {
    if (index >= iCount) return kBUXStatusOutOfRange;
    closeAt(index);
    return kBUXStatusOK;
}

uint32_t BUXCNuggetDeque::remove(const void* record) {
    uint64_t index;
    if (!contains_atIndex(record, &index)) return kBUXStatusNotFound;
    closeAt(index);
    return kBUXStatusOK;
}

// --- insertion ---

uint32_t BUXCNuggetDeque::growIfFull() {
    if (iCount < iCapacity) return kBUXStatusOK;
    // A grown capacity of 0 means no larger one is available and is reported as memory refused.
    uint64_t grown = BUXFContainerGrownCapacity(iCapacity, iGrowFactor);
    return grown ? resize(grown) : kBUXStatusNoMemory;
}

uint32_t BUXCNuggetDeque::insert_atIndex_andResizeIfNeeded(const void* record, uint64_t index, bool mayGrow) {
    // This test comes before the argument checks, so a full deque answers "full" even for a null
    // record. Passing true does not force growth: a grow factor of 0 still refuses it.
    if (!mayGrow && iCount == iCapacity) return kBUXStatusFull;
    return insert_atIndex(record, index);
}

uint32_t BUXCNuggetDeque::insert_atIndex(const void* record, uint64_t index) {
    if (!record) return kBUXStatusMissingArgument;
    // An index equal to the count is refused too, so this cannot add at the end or into an empty
    // deque; append does that.
    if (index >= iCount) return kBUXStatusOutOfRange;
    if (iCount == iCapacity) {
        // A fixed-size deque reports a full insertion as memory refused, as the object deque does.
        if (iGrowFactor == 0.0f) return kBUXStatusNoMemory;
        if (uint32_t status = growIfFull()) return status;
    }
    // Computed after any growth, because resize may move the buffer. With 4 records of 8 bytes and
    // index 1, the 24 bytes from offset 8 move to offset 16, and the new record fills offset 8.
    uint8_t* at = iBuffer + index * iSize;
    memmove(at + iSize, at, static_cast<size_t>((iCount - index) * iSize));
    memcpy(at, record, static_cast<size_t>(iSize));
    ++iCount;
    return kBUXStatusOK;
}

uint32_t BUXCNuggetDeque::append_andResizeIfNeeded(const void* record, bool mayGrow) {
    if (!mayGrow && iCount == iCapacity) return kBUXStatusFull;
    return append(record);
}

uint32_t BUXCNuggetDeque::append(const void* record) {
    if (!record) return kBUXStatusMissingArgument;
    if (iCount == iCapacity) {
        // A full deque of fixed size answers "full" here, while insert_atIndex reports memory
        // refused for the same state.
        if (iGrowFactor == 0.0f) return kBUXStatusFull;
        if (uint32_t status = growIfFull()) return status;
    }
    memcpy(iBuffer + iCount * iSize, record, static_cast<size_t>(iSize));
    ++iCount;
    return kBUXStatusOK;
}

uint32_t BUXCNuggetDeque::prepend_andResizeIfNeeded(const void* record, bool mayGrow) {
    if (!mayGrow && iCount == iCapacity) return kBUXStatusFull;
    return prepend(record);
}

uint32_t BUXCNuggetDeque::prepend(const void* record) {
    // An empty deque has no valid index for insert_atIndex, so its first record goes through
    // append.
    return iCount ? insert_atIndex(record, 0) : append(record);
}

// --- queries ---

bool BUXCNuggetDeque::fetch_atIndex(void* record, uint64_t index) const {
    if (!record || index >= iCount) return false;
    memcpy(record, iBuffer + index * iSize, static_cast<size_t>(iSize));
    return true;
}

bool BUXCNuggetDeque::contains_atIndex(const void* record, uint64_t* index) const {
    if (!record) return false;
    for (uint64_t i = 0; i < iCount; ++i) {
        // Records are compared byte by byte, so padding inside a record counts as well. The first
        // match wins, and the caller's index is left alone when there is none.
        if (memcmp(iBuffer + i * iSize, record, static_cast<size_t>(iSize)) == 0) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

// --- order ---

void BUXCNuggetDeque::rotateBy(uint64_t k) {
    // A shift of the count or more is ignored, not reduced modulo the count. With records A B C D,
    // k = 2 gives C D A B.
    if (k == 0 || k >= iCount) return;
    // Rotating the bytes by whole records rotates the records.
    std::rotate(iBuffer, iBuffer + k * iSize, iBuffer + iCount * iSize);
}

void BUXCNuggetDeque::scramble() {
    const uint64_t n = iCount;
    if (n <= 2) return;
    // Each place j swaps with a later one, so the two ranges never overlap, as swap_ranges
    // requires. With 4 records j takes 0 and 1, drawing from index 1 up and then from index 2 up.
    for (uint64_t j = 0; j + 3 <= n; ++j) {
        uint64_t r = BUXFRandomDrawWithRangeUint(j + 1, n - 1);
        std::swap_ranges(iBuffer + j * iSize, iBuffer + (j + 1) * iSize, iBuffer + r * iSize);
    }
}

// --- storage ---

uint32_t BUXCNuggetDeque::reserve(uint64_t n) {
    // The subtraction cannot wrap, since the count stays within the capacity. With capacity 8 and
    // count 5, n = 3 already fits, while n = 4 resizes to 9.
    if (iCapacity - iCount >= n) return kBUXStatusOK;
    if (n > UINT64_MAX - iCount) return kBUXStatusNoMemory;
    return resize(iCount + n);
}

uint32_t BUXCNuggetDeque::resize(uint64_t n) {
    if (n == 0) n = 1;
    // Shrinking stops at the count, so no record is cut off: with 5 records, a request for 2 gives
    // capacity 5.
    if (n < iCount) n = iCount;
    if (n == iCapacity) return kBUXStatusOK;
    const uint64_t size = iSize ? iSize : 1;
    // Tested by division, because n * size could itself overflow.
    if (n > UINT64_MAX / size) return kBUXStatusNoMemory;
    void* buffer = iBuffer;
    if (uint32_t status = BUXFContainerReallocate(&buffer, n * size, 1)) return status;
    iBuffer = static_cast<uint8_t*>(buffer);
    // New places start zeroed: going from 4 to 8 places clears places 4 to 7. This must precede
    // the update of iCapacity, which still holds the old size here.
    if (n > iCapacity) memset(iBuffer + iCapacity * size, 0, static_cast<size_t>((n - iCapacity) * size));
    iCapacity = n;
    return kBUXStatusOK;
}

// --- life cycle ---

void BUXCNuggetDeque::dealloc() {
    free(iBuffer);
    iBuffer = nullptr;
    super::dealloc();
}

BUXCNuggetDeque* BUXCNuggetDeque::init() {
    if (!super::init()) return nullptr;
    iGrowFactor = kBUXContainerDefaultGrowFactor;
    return this;
}

BUXCNuggetDeque* BUXCNuggetDeque::initWithLength_andCapacity(uint64_t size, uint64_t n) {
    if (!init()) return nullptr;
    // A record length of 0 becomes 1. It is set before resize, which works out the byte count from
    // it.
    iSize = size ? size : 1;
    if (resize(n)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCNuggetDeque* BUXCNuggetDeque::dequeWithLength_andCapacity(uint64_t size, uint64_t n) {
    BUXCNuggetDeque* deque = alloc();
    return deque ? BUXFAutorelease(deque->initWithLength_andCapacity(size, n)) : nullptr;
}

BUXCNuggetDeque* BUXCNuggetDeque::dequeWithLength(uint64_t size) {
    return dequeWithLength_andCapacity(size, kBUXContainerDefaultCapacity);
}

BUXCNuggetDeque* BUXCNuggetDeque::initWithCopy_deep(BUXBObject* source, bool) {
    // Calls the superclass init, since the grow factor comes from the source. The deep flag is
    // ignored: records are plain bytes with no objects to copy.
    if (!super::init()) return nullptr;
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCNuggetDeque*>(source);
    iSize = other->iSize;
    iGrowFactor = other->iGrowFactor;
    // A source without storage is left without storage here too; resize(0) would allocate one
    // place.
    if (other->iCapacity) {
        if (resize(other->iCapacity)) {
            release();
            return nullptr;
        }
        memcpy(iBuffer, other->iBuffer, static_cast<size_t>(other->iCapacity * (iSize ? iSize : 1)));
    }
    iCount = other->iCount;
    return this;
}

BUXCNuggetDeque* BUXCNuggetDeque::deepCopy() {
    BUXCNuggetDeque* deque = alloc();
    return deque ? BUXFAutorelease(deque->initWithCopy_deep(this, true)) : nullptr;
}

BUXCNuggetDeque* BUXCNuggetDeque::copy() {
    BUXCNuggetDeque* deque = alloc();
    return deque ? BUXFAutorelease(deque->initWithCopy_deep(this, false)) : nullptr;
}

// --- coder form ---

bool BUXCNuggetDeque::encodeWithCoder(BUXBEncoder* coder) {
    // Every number of the form is 32-bit, and a buffer record holds less than 4 GiB.
    if (iSize > UINT32_MAX || iCapacity > UINT32_MAX || iSize * iCapacity > UINT32_MAX) return false;
    // The whole capacity is written, spare places included: 3 records of 12 bytes in a capacity of
    // 10 give a buffer of 120 bytes. The products cannot overflow after the check above.
    return coder->encodeBuffer_length(iBuffer, iSize * iCapacity) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(iSize), BUXFContainerKeyLen()) &&
           coder->encodeReal32_forKey(iGrowFactor, BUXFContainerKeyGrowFactor()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(iCount), BUXFContainerKeyCount()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(iCapacity), BUXFContainerKeyCapacity());
}

BUXCNuggetDeque* BUXCNuggetDeque::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    iGrowFactor = BUXFContainerGrowFactor(
        coder->decodeReal32WithDefault_forKey(kBUXContainerDefaultGrowFactor, BUXFContainerKeyGrowFactor()));
    uint32_t size = 0, count = 0, capacity = 0;
    // Refused: a missing value, records of 0 bytes, a count above the capacity, and a buffer
    // larger than a record of the stream can hold.
    if (!coder->decodeUint32_forKey(&size, BUXFContainerKeyLen()) ||
        !coder->decodeUint32_forKey(&count, BUXFContainerKeyCount()) ||
        !coder->decodeUint32_forKey(&capacity, BUXFContainerKeyCapacity()) || size == 0 || count > capacity ||
        uint64_t(size) * capacity > UINT32_MAX || capacity == 0) {
        release();
        return nullptr;
    }
    // The buffer record holds every place of the capacity. Before anything is allocated, the
    // record must be seen to hold them: a few bytes of stream must never turn into gigabytes.
    // A decoder that cannot tell (UINT64_MAX) is read into the bounded capacity only.
    const uint64_t written = uint64_t(size) * capacity;
    // With records of 12 bytes and capacity 10, a known length below 120 is refused here.
    const uint64_t held = coder->lengthOfBuffer();
    if (held != UINT64_MAX && held < written) {
        release();
        return nullptr;
    }
    const uint64_t kept = BUXFContainerDecodedCapacity(count, capacity);
    iSize = size;
    // Where the record's length is known, the whole record is read (its bytes are in the stream)
    // and the spare places beyond the bounded capacity are given back afterwards; decoders that
    // refuse a short buffer then still read it.
    if (resize(held == UINT64_MAX ? kept : capacity)) {
        release();
        return nullptr;
    }
    // iCapacity is the one resize settled on, so the read stays within the buffer that was
    // allocated.
    const uint64_t stored = coder->decodeBuffer_length(iBuffer, iSize * iCapacity);
    // A short read passes as long as it covers the counted records: 3 records of 12 bytes need 36
    // bytes. An empty read is refused even when the count is 0.
    if (stored == 0 || stored < uint64_t(count) * size) {
        release();
        return nullptr;
    }
    // Places beyond the count hold no records: they start zeroed, as on growth.
    memset(iBuffer + uint64_t(count) * size, 0, static_cast<size_t>((iCapacity - count) * iSize));
    iCount = count;
    // The count is already set, so resize cannot shrink below the decoded records. If the capacity
    // is already the kept one, this does nothing.
    if (resize(kept)) {
        release();
        return nullptr;
    }
    return this;
}
