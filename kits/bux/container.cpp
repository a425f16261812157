#include "bux/container.h"

#include <cmath>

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

BUXBObjectContainer* BUXBObjectContainer::copyWithDeep(bool deep) {
    BUXBObject* fresh = class_()->alloc();
    if (!fresh) return nullptr;
    // The initializer releases the instance itself when it fails.
    return BUXFAutorelease(static_cast<BUXBObjectContainer*>(fresh->initWithCopy_deep(this, deep)));
}

BUXBObjectContainer* BUXBObjectContainer::deepCopy() { return copyWithDeep(true); }

BUXBObjectContainer* BUXBObjectContainer::copy() { return copyWithDeep(false); }

bool BUXBObjectContainer::encodeWithCoder(BUXBEncoder*) { return true; }

BUXBObjectContainer* BUXBObjectContainer::initWithCopy_deep(BUXBObject*, bool) { return this; }

BUXBObjectContainer* BUXBObjectContainer::initWithCoder(BUXBDecoder*) { return this; }

// --- grow rule ---

uint64_t BUXFContainerGrownCapacity(uint64_t capacity, float factor) {
    float step = std::ceil(static_cast<float>(capacity) * factor);
    // Anything at or above 2^63 cannot be allocated anyway.
    if (!(step < 9.2233720368547758e18f)) return 0;
    uint64_t grown = capacity + static_cast<uint64_t>(step);
    if (grown < capacity) return 0;
    return grown == 0 ? 1 : grown;
}

uint32_t BUXFContainerReallocate(void** buffer, uint64_t n, size_t elementSize) {
    if (n == 0 || n > SIZE_MAX / elementSize) return kBUXStatusNoMemory;
    void* grown = realloc(*buffer, static_cast<size_t>(n) * elementSize);
    if (!grown) return kBUXStatusNoMemory;
    *buffer = grown;
    return kBUXStatusOK;
}

// --- node pool ---

uint64_t BUXTObjectNodePool::fill(uint64_t n) {
    uint64_t made = 0;
    for (; made < n; ++made) {
        auto* node = static_cast<BUXTObjectNode*>(calloc(1, sizeof(BUXTObjectNode)));
        if (!node) break;
        mFree.linkHead(node);
    }
    return made;
}

void BUXTObjectNodePool::shrinkTo(uint64_t keep) {
    while (mFree.mSize > keep) {
        BUXTObjectNode* node = mFree.mHead;
        mFree.unlink(node);
        free(node);
    }
}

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
