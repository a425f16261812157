/*
 * Keeps retained objects in a slot array, where a null slot is a hole and a separate count tracks
 * the occupied ones. Searches and loops therefore run over the capacity, never just the count, and
 * each change to a slot must keep the count in step. Single removals and indexed stores ask the
 * accept callback before touching anything, then report the change. Only compaction, which a
 * shrinking resize also triggers, moves objects to other indexes. The initializers release the
 * receiver on failure, so their result replaces the pointer they were called on.
 */
#include "bux/vector.h"

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCObjectVector, &BUXPEncodable, &BUXPCopyable);

// --- caller functions ---

bool BUXCObjectVector::removeMatches(BUXTMatchFunction function, void* context, bool onlyFirst) {
    return function &&
           iCallbacks.releaseMatches(iRun.mSlots, iRun.mCapacity, function, context, onlyFirst, &iRun.mCount);
}

bool BUXCObjectVector::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return removeMatches(function, context, true);
}

bool BUXCObjectVector::removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return removeMatches(function, context, false);
}

BUXBObject* BUXCObjectVector::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return BUXFSlotsFirstMatch(iRun.mSlots, iRun.mCapacity, function, context);
}

void BUXCObjectVector::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    // Slots and capacity are read anew on each pass, so holes the function makes by removing
    // objects are simply skipped.
    for (uint64_t i = 0; i < iRun.mCapacity; ++i) {
        if (BUXBObject* object = iRun.mSlots[i]) function(object, context);
    }
}

// --- removal ---

uint32_t BUXCObjectVector::removeAtIndex(uint64_t index) {
    if (index >= iRun.mCapacity) return kBUXStatusOutOfRange;
    BUXBObject* object = iRun.mSlots[index];
    if (!object) return kBUXStatusOK;
    if (!accepts(kBUXChangeReleasing, object)) return kBUXStatusRefused;
    // The change callback runs while the object is still in its slot and counted. The slot is
    // emptied before the release, so code run by a final release no longer finds the object here.
    changed(kBUXChangeReleasing, object);
    iRun.mSlots[index] = nullptr;
    --iRun.mCount;
    object->release();
    return kBUXStatusOK;
}

// Empties one slot per call: an object stashed twice needs two removals. A refusal by the accept
// callback comes back as the status of removeAtIndex.
uint32_t BUXCObjectVector::remove(BUXBObject* object) {
    uint64_t index;
    // Null finds a hole, whose removal does nothing.
    if (!contains_atIndex(object, &index)) return kBUXStatusNotFound;
    return removeAtIndex(index);
}

// --- insertion ---

uint32_t BUXCObjectVector::stash(BUXBObject* object) {
    if (!object) return kBUXStatusMissingArgument;
    // The old capacity serves two ends: in the search it means that no hole was found, and after
    // growing it is the index of the first new slot. With A, hole, C, hole the object goes to 1;
    // with four full slots it goes to 4.
    uint64_t index = iRun.mCapacity;
    if (iRun.mCount < iRun.mCapacity) {
        for (uint64_t i = 0; i < iRun.mCapacity; ++i) {
            if (!iRun.mSlots[i]) {
                index = i;
                break;
            }
        }
        if (index == iRun.mCapacity) return kBUXStatusFailure;
    } else {
        // A grow factor of 0 fixes the capacity, so a full vector refuses the object.
        if (iRun.mGrowFactor == 0.0f) return kBUXStatusFailure;
        // New slots are holes; the first of them takes the object.
        if (uint32_t status = iRun.grow()) return status;
    }
    iRun.mSlots[index] = object->retain();
    changed(kBUXChangeStored, object);
    ++iRun.mCount;
    return kBUXStatusOK;
}

uint32_t BUXCObjectVector::append(BUXBObject*) { return kBUXStatusNotSupported; }

uint32_t BUXCObjectVector::prepend(BUXBObject*) { return kBUXStatusNotSupported; }

BUXBObject* BUXCObjectVector::store_atIndex(BUXBObject* object, uint64_t index) {
    if (index >= iRun.mCapacity || !object) return nullptr;
    if (!accepts(kBUXChangeStored, object)) return nullptr;
    BUXBObject* old = iRun.mSlots[index];
    if (old) {
        // Both questions are asked before the slot changes, so a refusal leaves the old object in
        // place and the count as it was.
        if (!accepts(kBUXChangeReleasing, old)) return nullptr;
        changed(kBUXChangeReleasing, old);
    }
    // Retained before the old object is released, so storing an object into the slot it already
    // occupies cannot free it. The count rises only when a hole is filled.
    iRun.mSlots[index] = object->retain();
    if (old) old->release(); else ++iRun.mCount;
    changed(kBUXChangeStored, object);
    return object;
}

// --- queries and storage ---

bool BUXCObjectVector::contains_atIndex(BUXBObject* object, uint64_t* index) const {
    return BUXFSlotsFind(iRun.mSlots, iRun.mCapacity, object, index);
}

void BUXCObjectVector::compact() {
    if (iRun.mCount == 0 || iRun.mCount >= iRun.mCapacity) return;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < iRun.mCapacity && kept < iRun.mCount; ++i) {
        if (BUXBObject* object = iRun.mSlots[i]) {
            // Cleared before the write, because kept may equal i and the object then returns to
            // its own slot. References move without retain or release. A, hole, B, hole becomes A,
            // B, hole, hole, and the loop ends once both are found.
            iRun.mSlots[i] = nullptr;
            iRun.mSlots[kept++] = object;
        }
    }
}

uint32_t BUXCObjectVector::resize(uint64_t n) {
    if (n == 0) n = 1;
    // Shrinking compacts first, so the objects lie in slots 0 to count − 1 and none is cut.
    if (n < iRun.mCapacity) compact();
    return iRun.resize(n);
}

void BUXCObjectVector::clear() {
    iCallbacks.releaseAll(iRun.mSlots, iRun.mCapacity);
    iRun.mCount = 0;
}

// --- life cycle ---

void BUXCObjectVector::dealloc() {
    // The objects are released while the slot array still exists; the superclass goes last, since
    // it ends the life of this object.
    clear();
    iRun.freeSlots();
    super::dealloc();
}

BUXCObjectVector* BUXCObjectVector::init() {
    if (!super::init()) return nullptr;
    iRun.mGrowFactor = kBUXContainerDefaultGrowFactor;
    return this;
}

BUXCObjectVector* BUXCObjectVector::initWithCapacity(uint64_t n) {
    if (!init()) return nullptr;
    // A nonzero status means that the slots could not be made. Unlike the public resize, this
    // passes a capacity of 0 on unchanged.
    if (iRun.resize(n)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectVector* BUXCObjectVector::initWithHead_andRest(BUXBObject* head, va_list rest) {
    return BUXFContainerInitWithArguments(this, head, rest, [this](BUXBObject* object) { return stash(object); });
}

BUXCObjectVector* BUXCObjectVector::initWithObjects(BUXBObject* first, ...) {
    va_list rest;
    va_start(rest, first);
    BUXCObjectVector* result = initWithHead_andRest(first, rest);
    va_end(rest);
    return result;
}

BUXCObjectVector* BUXCObjectVector::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectVector*>(source);
    if (!BUXFSlotsCopyShape(&iRun, other->iRun)) {
        release();
        return nullptr;
    }
    // Each object keeps its index; holes stay holes.
    for (uint64_t i = 0; i < other->iRun.mCapacity; ++i) {
        BUXBObject* element = other->iRun.mSlots[i];
        if (!element) continue;
        BUXBObject* held = BUXFContainerCopiedElement(element, deep, false);
        if (!held) {
            release();
            return nullptr;
        }
        // The helper's reference is stored as it is, without another retain. Counting each object
        // as it lands keeps the count right if a later element fails and the half-filled copy is
        // released.
        iRun.mSlots[i] = held;
        ++iRun.mCount;
    }
    return this;
}

BUXCObjectVector* BUXCObjectVector::vectorWithObjects(BUXBObject* first, ...) {
    BUXCObjectVector* vector = alloc();
    if (!vector) return nullptr;
    va_list rest;
    va_start(rest, first);
    vector = vector->initWithHead_andRest(first, rest);
    va_end(rest);
    return BUXFAutorelease(vector);
}

BUXCObjectVector* BUXCObjectVector::vectorWithCapacity(uint64_t n) {
    BUXCObjectVector* vector = alloc();
    return vector ? BUXFAutorelease(vector->initWithCapacity(n)) : nullptr;
}

BUXCObjectVector* BUXCObjectVector::vector() { return vectorWithCapacity(kBUXContainerDefaultCapacity); }

// --- coder form ---

bool BUXCObjectVector::encodeWithCoder(BUXBEncoder* coder) {
    // The number written is known only after the slots have been encoded, so the header follows
    // them. The chain stops at the first failure.
    uint32_t written = 0;
    return super::encodeWithCoder(coder) &&
           BUXFContainerEncodeSlots(coder, iRun.mSlots, iRun.mCapacity, &written) &&
           BUXFContainerEncodeSlotHeader(coder, iRun.mGrowFactor, written, iRun.mCapacity);
}

BUXCObjectVector* BUXCObjectVector::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!BUXFSlotsDecode(coder, &iRun)) {
        release();
        return nullptr;
    }
    return this;
}
