/*
 * Gives containers their fallback behaviour and the storage code they build on. The base class's
 * own operations do nothing or report no match; only its copies do work, passing a fresh instance
 * to the copy initializer. Slot storage is one block holding mCount elements, possibly as a ring
 * starting at mStart; resizing straightens it, while the open and close steps shift elements and
 * leave mCount to the caller. The coder helpers write a header and the elements, and rebuild a
 * slot run from them. Linked containers draw on a pool of spare nodes instead.
 */
#include "bux/container.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bux/coder.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXBObjectContainer, &BUXPEncodable, &BUXPCopyable);

void BUXBObjectContainer::sortWithFunction_andContext(BUXTCompareFunction, void*) {}

bool BUXBObjectContainer::removeFirstMatchWithFunction_andContext(BUXTMatchFunction, void*) { return false; }

bool BUXBObjectContainer::removeEachMatchWithFunction_andContext(BUXTMatchFunction, void*) { return false; }

BUXBObject* BUXBObjectContainer::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction, void*) {
    return nullptr;
}

void BUXBObjectContainer::iterateWithFunction_andContext(BUXTIterateFunction, void*) {}

void BUXBObjectContainer::setChangeCallback_withContext(BUXTChangeCallback, void*) {}

void BUXBObjectContainer::setAcceptCallback_withContext(BUXTAcceptCallback, void*) {}

// Allocates through class_(), so a subclass gets an instance of its own kind. The result is
// autoreleased: a caller that keeps it must retain it.
BUXBObjectContainer* BUXBObjectContainer::copyWithDeep(bool deep) {
    BUXBObject* fresh = class_()->alloc();
    if (!fresh) return nullptr;
    // The initializer releases the instance itself when it fails.
    return BUXFAutorelease(static_cast<BUXBObjectContainer*>(fresh->initWithCopy_deep(this, deep)));
}

BUXBObjectContainer* BUXBObjectContainer::deepCopy() { return copyWithDeep(true); }

BUXBObjectContainer* BUXBObjectContainer::copy() { return copyWithDeep(false); }

bool BUXBObjectContainer::encodeWithCoder(BUXBEncoder*) { return true; }

// Copies nothing yet succeeds, so a subclass has to override this for copy() and deepCopy() to
// carry its elements over.
BUXBObjectContainer* BUXBObjectContainer::initWithCopy_deep(BUXBObject*, bool) { return this; }

BUXBObjectContainer* BUXBObjectContainer::initWithCoder(BUXBDecoder*) { return this; }

// The list must end with a null. Head A with rest B, C, null gives 3; a null head gives 0 without
// reading rest.
uint64_t BUXFContainerCountArguments(BUXBObject* head, va_list rest) {
    if (!head) return 0;
    uint64_t n = 1;
    va_list walk;
    // Walking a copy leaves rest at its first argument, so the caller can still read the elements
    // after counting them.
    va_copy(walk, rest);
    while (va_arg(walk, BUXBObject*)) ++n;
    va_end(walk);
    return n;
}

// A non-null result carries a reference the caller owns. Null means a null input, a failed copy,
// or a deep copy of an uncopyable object when sharing is not allowed.
BUXBObject* BUXFContainerCopiedElement(BUXBObject* object, bool deep, bool shareUncopyable) {
    if (!object) return nullptr;
    if (deep) {
        if (object->conformsToProtocol(&BUXPCopyable)) {
            BUXBObject* copied = object->copy();
            return copied ? copied->retain() : nullptr;
        }
        if (!shareUncopyable) return nullptr;
    }
    return object->retain();
}

// --- grow rule ---

uint64_t BUXFContainerGrownCapacity(uint64_t capacity, float factor) {
    // Rounding up lets a small positive factor still add a slot: capacity 10 with factor 0.25
    // gives a step of 3, so 13. A result of 0 means growth is impossible.
    float step = std::ceil(static_cast<float>(capacity) * factor);
    // A negative or NaN factor cannot grow anything; 2^63 slots cannot be allocated anyway.
    if (!(step >= 0.0f && step < 9.2233720368547758e18f)) return 0;
    uint64_t grown = capacity + static_cast<uint64_t>(step);
    if (grown < capacity) return 0;
    // An empty container grows to 1 whatever the valid factor; with factor 0, any other capacity
    // comes back unchanged.
    return grown == 0 ? 1 : grown;
}

uint32_t BUXFContainerReallocate(void** buffer, uint64_t n, size_t elementSize) {
    if (elementSize == 0) elementSize = 1;
    // The division catches a byte count that would overflow. On failure *buffer still points to
    // the old, intact block.
    if (n == 0 || n > SIZE_MAX / elementSize) return kBUXStatusNoMemory;
    void* grown = realloc(*buffer, static_cast<size_t>(n) * elementSize);
    if (!grown) return kBUXStatusNoMemory;
    *buffer = grown;
    return kBUXStatusOK;
}

// --- slot runs ---

void BUXTObjectSlots::linearize() {
    if (mStart == 0) return;
    // The whole capacity is rotated, since wrapped elements sit on both sides of the free slots:
    // with capacity 4 and mStart 3, [B, -, -, A] becomes [A, B, -, -].
    std::rotate(mSlots, mSlots + mStart, mSlots + mCapacity);
    mStart = 0;
}

uint32_t BUXTObjectSlots::resize(uint64_t n) {
    // Copying the front of the block keeps every element only when they start at slot 0.
    linearize();
    if (n == 0) n = 1;
    // Shrinking stops at the element count, so no element is ever cut off.
    if (n < mCount) n = mCount;
    if (n == mCapacity) return kBUXStatusOK;
    if (n > SIZE_MAX / sizeof(BUXBObject*)) return kBUXStatusNoMemory;
    size_t bytes = static_cast<size_t>(n) * sizeof(BUXBObject*);
    size_t held = static_cast<size_t>(mCapacity) * sizeof(BUXBObject*);
    if (bytes > kBUXSmallBlockMax && held > kBUXSmallBlockMax) {
        // Both sizes are C library blocks (see BUXFSmallBlockAlloc).
        void* slots = mSlots;
        if (uint32_t status = BUXFContainerReallocate(&slots, n, sizeof(BUXBObject*))) return status;
        mSlots = static_cast<BUXBObject**>(slots);
    } else {
        // At least one size is within the small-block limit, so realloc cannot be used. The old
        // block is freed with its old size, which is why mCapacity changes only at the end.
        auto* slots = static_cast<BUXBObject**>(BUXFSmallBlockAlloc(bytes));
        if (!slots) return kBUXStatusNoMemory;
        if (mSlots) {
            memcpy(slots, mSlots, std::min(bytes, held));
            BUXFSmallBlockFree(mSlots, held);
        }
        mSlots = slots;
    }
    if (n > mCapacity) memset(mSlots + mCapacity, 0, static_cast<size_t>(n - mCapacity) * sizeof(BUXBObject*));
    mCapacity = n;
    return kBUXStatusOK;
}

uint32_t BUXTObjectSlots::reserve(uint64_t n) {
    // Here n is extra room, not a total: with capacity 8 and 6 elements, asking for 3 resizes to
    // exactly 9, without the grow factor.
    if (mCapacity - mCount >= n) return kBUXStatusOK;
    if (n > UINT64_MAX - mCount) return kBUXStatusNoMemory;
    return resize(mCount + n);
}

// Needs a free slot and a run starting at slot 0. The slot at index keeps its old pointer until
// the caller overwrites it.
void BUXTObjectSlots::openAt(uint64_t index) {
    memmove(mSlots + index + 1, mSlots + index, static_cast<size_t>(mCount - index) * sizeof(BUXBObject*));
}

// The removed reference is not released here, and the last slot keeps a stale duplicate pointer.
void BUXTObjectSlots::closeAt(uint64_t index) {
    memmove(mSlots + index, mSlots + index + 1, static_cast<size_t>(mCount - index - 1) * sizeof(BUXBObject*));
}

// Shifts whichever side is shorter; a free slot must exist. With 5 elements and index 1, mStart
// steps back and only the first element moves.
void BUXTObjectSlots::openRingAt(uint64_t index) {
    if (index < mCount - index) {
        // The elements before the index move one place towards the front.
        mStart = mStart ? mStart - 1 : mCapacity - 1;
        for (uint64_t j = 0; j < index; ++j) at(j) = at(j + 1);
    } else {
        for (uint64_t j = mCount; j > index; --j) at(j) = at(j - 1);
    }
}

// Expects mCount to still include the removed element. With 5 elements and index 1, the first
// element moves over the gap and the start advances by one.
void BUXTObjectSlots::closeRingAt(uint64_t index) {
    if (index < mCount - 1 - index) {
        for (uint64_t j = index; j > 0; --j) at(j) = at(j - 1);
        mStart = slot(1);
    } else {
        for (uint64_t j = index; j + 1 < mCount; ++j) at(j) = at(j + 1);
    }
    if (mCount == 1) mStart = 0;
}

// --- coder forms of the slot containers ---

bool BUXFContainerEncodeSlots(BUXBEncoder* coder, BUXBObject* const* slots, uint64_t n, uint32_t* written) {
    // Null and unencodable elements are skipped, so the count can be below n. The decoder reads
    // exactly as many objects as it is told, so it needs this number.
    uint32_t done = 0;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = slots[i];
        if (!object || !object->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeObject(object)) return false;
        ++done;
    }
    *written = done;
    return true;
}

bool BUXFContainerEncodeSlotHeader(BUXBEncoder* coder, float growFactor, uint32_t count, uint64_t capacity) {
    // The stream holds 32-bit capacities; a larger one cannot be written faithfully.
    if (capacity > UINT32_MAX) return false;
    return coder->encodeReal32_forKey(growFactor, BUXFContainerKeyGrowFactor()) &&
           coder->encodeUint32_forKey(count, BUXFContainerKeyCount()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(capacity), BUXFContainerKeyCapacity());
}

// A missing grow factor falls back to the default, but count and capacity must both be present,
// with count no larger than capacity.
bool BUXFContainerDecodeSlotHeader(BUXBDecoder* coder, float* growFactor, uint32_t* count, uint32_t* capacity) {
    *growFactor = BUXFContainerGrowFactor(
        coder->decodeReal32WithDefault_forKey(kBUXContainerDefaultGrowFactor, BUXFContainerKeyGrowFactor()));
    return coder->decodeUint32_forKey(count, BUXFContainerKeyCount()) &&
           coder->decodeUint32_forKey(capacity, BUXFContainerKeyCapacity()) && *count <= *capacity;
}

bool BUXFContainerDecodeSlots(BUXBDecoder* coder, BUXTObjectSlots* run, uint64_t count, uint64_t capacity) {
    const uint64_t target = BUXFContainerDecodedCapacity(count, capacity);
    if (target == 0) return true;
    // Memory grows by doubling as objects really arrive, so a count the stream cannot back fails
    // before the full target is allocated.
    if (run->resize(std::min(target, kBUXContainerDecodeStep))) return false;
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* object = coder->decodeObject();
        if (!object) return false;
        if (run->isFull() && run->resize(std::min(target, run->mCapacity * 2))) return false;
        // Each object is counted as soon as it is retained, so after a failure the run still
        // accounts for those already read.
        run->mSlots[run->mCount++] = object->retain();
    }
    return run->resize(target) == kBUXStatusOK;
}

// --- keys ---

BUXBObject* BUXFContainerKeyGrowFactor() { return BUX_STR("growFactor"); }
// Encoding and decoding share these strings. Changing one makes existing data fail to decode or,
// for the grow factor, silently take the default.
BUXBObject* BUXFContainerKeyCount() { return BUX_STR("count"); }
BUXBObject* BUXFContainerKeyCapacity() { return BUX_STR("capacity"); }
BUXBObject* BUXFContainerKeyPriorities() { return BUX_STR("priorities"); }
BUXBObject* BUXFContainerKeyLen() { return BUX_STR("len"); }

// --- node pool ---

uint64_t BUXTObjectNodePool::fill(uint64_t n) {
    uint64_t made = 0;
    for (; made < n; ++made) {
        BUXTObjectNode* node = newNode();
        if (!node) break;
        mFree.linkHead(node);
    }
    return made;
}

void BUXTObjectNodePool::shrinkTo(uint64_t keep) {
    while (mFree.mSize > keep) {
        BUXTObjectNode* node = mFree.mHead;
        // Unlinking comes first because it needs the node's links, which are gone once it is
        // freed.
        mFree.unlink(node);
        freeNode(node);
    }
}

// Capacity counts held and spare nodes together; only spares are made or freed. With 3 held and 2
// spare, n = 8 makes 3 more, and n = 1 is raised to 3 and frees both spares. After a shortfall,
// the nodes already made stay in the pool.
uint32_t BUXTObjectNodePool::resize(uint64_t held, uint64_t n) {
    if (n < held) n = held;
    uint64_t capacity = held + mFree.mSize;
    if (n > capacity) {
        fill(n - capacity);
        return held + mFree.mSize == n ? kBUXStatusOK : kBUXStatusNoMemory;
    }
    if (n < capacity) shrinkTo(n - held);
    return kBUXStatusOK;
}
