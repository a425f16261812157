// The base of the object containers, the function shapes callers hand to containers, and the two
// storage disciplines the concrete containers share: the grow rule of the slot containers and the
// node pool of the linked containers.
//
// Every container retains what it stores and releases it when it is removed, replaced, cleared or
// the container is destroyed. Containers find objects by identity (pointer comparison). No
// container locks itself: callers that share one between threads guard it, as a rule with the
// container's own lock.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "bux/object.h"

// The default grow factor of the slot containers and the capacity of factories that take none.
constexpr float kBUXContainerDefaultGrowFactor = 0.25f;
constexpr uint64_t kBUXContainerDefaultCapacity = 16;

// Kinds passed to change and accept callbacks.
enum : uint32_t {
    kBUXChangeStored = 0,     // the object has just been stored (accept: may it be stored?)
    kBUXChangeReleasing = 1,  // the held object is about to be released (accept: may it go?)
};

// Told of every store (kind 0) and of every release (kind 1, the object still retained).
typedef void (*BUXTChangeCallback)(uint32_t kind, BUXBObject* object, void* context);
// Returns false to refuse: kind 0 a store, kind 1 a removal.
typedef bool (*BUXTAcceptCallback)(uint32_t kind, BUXBObject* object, void* context);
// Called once for every held object, in the container's order.
typedef void (*BUXTIterateFunction)(BUXBObject* object, void* context);
// True selects the object.
typedef bool (*BUXTMatchFunction)(BUXBObject* object, void* context);
// Negative when a sorts before b, 0 when equal, positive when after.
typedef int32_t (*BUXTCompareFunction)(BUXBObject* a, BUXBObject* b, void* context);

// The abstract base of the container family. Subclasses override the operations they support;
// the defaults do nothing. A class that keeps a change callback overrides
// `setChangeCallback_withContext` only: the other three change setters reach it.
class BUXBObjectContainer : public BUXBObject {
    BUX_CLASS(BUXBObjectContainer, BUXBObject)

public:
    virtual void sortWithFunction_andContext(BUXTCompareFunction function, void* context);
    virtual bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context);
    virtual bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context);
    virtual BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context);
    virtual void iterateWithFunction_andContext(BUXTIterateFunction function, void* context);
    virtual void setChangeCallback_withContext(BUXTChangeCallback callback, void* context);
    void setChangeCallback(BUXTChangeCallback callback) { setChangeCallback_withContext(callback, nullptr); }
    virtual void setAcceptCallback_withContext(BUXTAcceptCallback callback, void* context);
    void setAcceptCallback(BUXTAcceptCallback callback) { setAcceptCallback_withContext(callback, nullptr); }
    virtual void setCallback_withContext(BUXTChangeCallback callback, void* context) {
        setChangeCallback_withContext(callback, context);
    }
    void setCallback(BUXTChangeCallback callback) { setChangeCallback_withContext(callback, nullptr); }

    // A new instance of the receiver's class made by `initWithCopy_deep`, in the current pool.
    BUXBObjectContainer* deepCopy() override;
    BUXBObjectContainer* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXBObjectContainer* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXBObjectContainer* initWithCoder(BUXBDecoder* coder) override;
    BUXBObjectContainer* init() override { return this; }

protected:
    // `alloc` of the receiver's class + `initWithCopy_deep`(receiver, deep), autoreleased.
    BUXBObjectContainer* copyWithDeep(bool deep);
};

// The number of objects in an argument list that starts with `head` and ends at the first null
// (0 when `head` is null). `rest` is left unread.
uint64_t BUXFContainerCountArguments(BUXBObject* head, va_list rest);

// The body of the containers' variadic initializers: `initWithCapacity` with room for the
// arguments, then `add(object)` for each in turn (0 when it was placed). The container is
// released when either fails.
template <class Container, class Add>
Container* BUXFContainerInitWithArguments(Container* container, BUXBObject* head, va_list rest, Add add) {
    if (!container->initWithCapacity(BUXFContainerCountArguments(head, rest))) return nullptr;
    for (BUXBObject* object = head; object; object = va_arg(rest, BUXBObject*)) {
        if (add(object)) {
            container->release();
            return nullptr;
        }
    }
    return container;
}

// What a copy holds in place of `object`, with one reference for the copy: the object itself, or
// with `deep` its `copy`. With `deep`, an object that does not adopt BUXPCopyable is shared when
// `shareUncopyable`, else the result is nothing; a `copy` that gives nothing gives nothing.
BUXBObject* BUXFContainerCopiedElement(BUXBObject* object, bool deep, bool shareUncopyable);

// ---------------------------------------------------------------------------------------------
// Grow rule of the slot containers (array, vector, deque, nugget deque).

// The grow factor as stored: f when f > 0, else 0 (NaN included).
inline float BUXFContainerGrowFactor(float f) { return f > 0.0f ? f : 0.0f; }

// The capacity an insertion grows a full container to: capacity + ⌈capacity × factor⌉, the
// product and its ceiling taken in single precision; 0 counts as 1 (the resize rule). Gives 0
// when the result does not fit (the caller reports memory refused).
uint64_t BUXFContainerGrownCapacity(uint64_t capacity, float factor);

// Reallocates a slot buffer to n elements of the given size (n ≥ 1). On success the buffer and
// returns 0; on failure (or a size that overflows) returns 2 and leaves the buffer unchanged.
uint32_t BUXFContainerReallocate(void** buffer, uint64_t n, size_t elementSize);

// A run of object slots with its count, capacity and grow factor, shared by the array, the
// vector and the deque. Slots added by a resize are zeroed.
//
// The deque uses the run as a ring: element i lies in slot (mStart + i) mod capacity, so that
// taking from the head and putting at the head cost constant time. The array and the vector keep
// mStart at 0 and index the slots directly.
//
// The slots of up to kBUXSmallBlockMax bytes (128 on 64-bit processors, 256 on 32-bit ones) come
// from the small-block lists, so that the arrays of replies and answers, made on one worker and
// freed on another, cost no general allocation; larger runs come from the C library and grow in
// place where they can.
struct BUXTObjectSlots {
    BUXBObject** mSlots = nullptr;
    uint64_t mCount = 0;
    uint64_t mCapacity = 0;
    uint64_t mStart = 0;
    float mGrowFactor = kBUXContainerDefaultGrowFactor;

    bool isFull() const { return mCount == mCapacity; }
    // The slot of element i (i < capacity).
    uint64_t slot(uint64_t i) const {
        uint64_t p = mStart + i;
        return p < mCapacity ? p : p - mCapacity;
    }
    BUXBObject*& at(uint64_t i) { return mSlots[slot(i)]; }
    BUXBObject* at(uint64_t i) const { return mSlots[slot(i)]; }
    // Moves the elements so that element 0 lies in slot 0 (mStart 0).
    void linearize();
    // The resize rule: n of 0 counts as 1; never below the count; 2 when memory is refused.
    // The elements are linearized first.
    uint32_t resize(uint64_t n);
    // Grows by the grow rule (the caller has checked the factor is above 0).
    uint32_t grow() {
        uint64_t grown = BUXFContainerGrownCapacity(mCapacity, mGrowFactor);
        return grown ? resize(grown) : kBUXStatusNoMemory;
    }
    // When fewer than n slots are free, resize(count + n).
    uint32_t reserve(uint64_t n);
    // Frees the slots (the caller has released what they held).
    void freeSlots() {
        BUXFSmallBlockFree(mSlots, static_cast<size_t>(mCapacity) * sizeof(BUXBObject*));
        mSlots = nullptr;
        mCapacity = 0;
        mCount = 0;
    }
    // Makes room for one more object at the index, which must be ≤ count (count unchanged).
    void openAt(uint64_t index);
    // Closes the slot at the index, which must be < count (count unchanged).
    void closeAt(uint64_t index);
    // The same for a ring (count < capacity for opening): the shorter side moves.
    void openRingAt(uint64_t index);
    void closeRingAt(uint64_t index);
};

// The keyed part of the slot containers' coder form: "growFactor" (default 0.25, stored as a
// valid factor), "count" and "capacity"; false when a value is missing or the count exceeds the
// capacity.
bool BUXFContainerDecodeSlotHeader(BUXBDecoder* coder, float* growFactor, uint32_t* count, uint32_t* capacity);
// Writes the keyed part: "growFactor", "count", "capacity", in this order.
bool BUXFContainerEncodeSlotHeader(BUXBEncoder* coder, float growFactor, uint32_t count, uint64_t capacity);
// Decodes `count` objects into slots 0 to count − 1 of an empty run, making room as they arrive,
// then sizes the run to BUXFContainerDecodedCapacity(count, capacity) (no slots for 0). False
// when an object is missing or memory is refused; what was decoded stays in the run.
bool BUXFContainerDecodeSlots(BUXBDecoder* coder, BUXTObjectSlots* run, uint64_t count, uint64_t capacity);
// Encodes every held object of slots 0 to n − 1 that adopts BUXPEncodable (null slots and other
// objects are left out); stores the number written. False when a write fails.
bool BUXFContainerEncodeSlots(BUXBEncoder* coder, BUXBObject* const* slots, uint64_t n, uint32_t* written);

// Keys of the containers' coder forms.
BUXBObject* BUXFContainerKeyGrowFactor();  // "growFactor"
BUXBObject* BUXFContainerKeyCount();       // "count"
BUXBObject* BUXFContainerKeyCapacity();    // "capacity"
BUXBObject* BUXFContainerKeyPriorities();  // "priorities"
BUXBObject* BUXFContainerKeyLen();         // "len"

// ---------------------------------------------------------------------------------------------
// Decoding limits. Decoders never allocate from a number read from a stream before checking it:
// a count above the capacity is refused, elements are given room as they arrive, and a capacity
// restores at most this many free places beyond the decoded elements. Keyed containers make a
// pool node for every free place, and streams nest containers, so the limit stays small: a few
// bytes of stream must never turn into megabytes of nodes.
constexpr uint64_t kBUXContainerDecodedSpareMax = uint64_t(1) << 12;
// The room made ahead of decoded elements, before they arrive.
constexpr uint64_t kBUXContainerDecodeStep = 1024;

// The capacity a decoder restores for a stream's count and capacity (count ≤ capacity checked
// by the caller): the capacity, cut to count + kBUXContainerDecodedSpareMax.
inline uint64_t BUXFContainerDecodedCapacity(uint64_t count, uint64_t capacity) {
    return capacity - count > kBUXContainerDecodedSpareMax ? count + kBUXContainerDecodedSpareMax : capacity;
}

// ---------------------------------------------------------------------------------------------
// Node pool of the linked containers (list, priority queue).

struct BUXTObjectNode {
    BUXBObject* mObject;
    BUXTObjectNode* mPrevious;
    BUXTObjectNode* mNext;
};

// A doubly linked chain of nodes with its size.
struct BUXTObjectChain {
    BUXTObjectNode* mHead = nullptr;
    BUXTObjectNode* mTail = nullptr;
    uint64_t mSize = 0;

    void linkTail(BUXTObjectNode* node) {
        node->mNext = nullptr;
        node->mPrevious = mTail;
        if (mTail) mTail->mNext = node; else mHead = node;
        mTail = node;
        ++mSize;
    }
    void linkHead(BUXTObjectNode* node) {
        node->mPrevious = nullptr;
        node->mNext = mHead;
        if (mHead) mHead->mPrevious = node; else mTail = node;
        mHead = node;
        ++mSize;
    }
    // Links the node in front of `before`, a node of this chain.
    void linkBefore(BUXTObjectNode* node, BUXTObjectNode* before) {
        node->mNext = before;
        node->mPrevious = before->mPrevious;
        if (before->mPrevious) before->mPrevious->mNext = node; else mHead = node;
        before->mPrevious = node;
        ++mSize;
    }
    void unlink(BUXTObjectNode* node) {
        if (node->mPrevious) node->mPrevious->mNext = node->mNext; else mHead = node->mNext;
        if (node->mNext) node->mNext->mPrevious = node->mPrevious; else mTail = node->mPrevious;
        node->mPrevious = node->mNext = nullptr;
        --mSize;
    }
};

// Free nodes, each with a null object and cleared links. Insertions take from the front;
// removals give back to the front.
struct BUXTObjectNodePool {
    BUXTObjectChain mFree;

    uint64_t size() const { return mFree.mSize; }

    // The first free node, or a new one when the pool is empty and allocation is allowed;
    // nothing when neither is possible.
    BUXTObjectNode* take(bool mayAllocate) {
        BUXTObjectNode* node = mFree.mHead;
        if (node) {
            mFree.unlink(node);
            return node;
        }
        if (!mayAllocate) return nullptr;
        return newNode();
    }
    // A zero-filled node, or nothing when memory runs out; nodes are freed with freeNode.
    static BUXTObjectNode* newNode() {
        auto* node = static_cast<BUXTObjectNode*>(BUXFSmallBlockAlloc(sizeof(BUXTObjectNode)));
        if (node) *node = BUXTObjectNode{};
        return node;
    }
    static void freeNode(BUXTObjectNode* node) { BUXFSmallBlockFree(node, sizeof(BUXTObjectNode)); }
    // Clears a node and puts it at the front of the pool.
    void give(BUXTObjectNode* node) {
        node->mObject = nullptr;
        mFree.linkHead(node);
    }
    // Allocates n free nodes; returns how many were made.
    uint64_t fill(uint64_t n);
    // Frees free nodes until the pool holds `keep`, or is empty.
    void shrinkTo(uint64_t keep);
    // Frees every free node.
    void freeAll() { shrinkTo(0); }
    // The node-pool resize: n raised to `held`; grows or shrinks the pool so that held + pool
    // size equals n. Returns 2 when the missing nodes could not all be made, else 0.
    uint32_t resize(uint64_t held, uint64_t n);
};
