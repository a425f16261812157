/*
 * Keeps an ordered run of object references in which null is a valid element, along with slot
 * helpers shared with the vector. Prepending, appending and inserting go through one routine that
 * asks the callbacks, makes room, stores and then counts. Removal by index or by value closes a
 * single gap, while removal by match first empties slots and then closes all gaps in one pass. The
 * callbacks may refuse a change before it is made, but clearing, and so deallocation, does not ask
 * them.
 */
#include "bux/array.h"

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCObjectArray, &BUXPEncodable, &BUXPCopyable);

// --- shared with the vector ---

bool BUXTContainerCallbacks::releaseMatches(BUXBObject** slots, uint64_t n, BUXTMatchFunction function,
                                            void* context, bool onlyFirst, uint64_t* count) const {
    bool released = false;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = slots[i];
        // The callbacks are asked only about real matches. A refused match does not end the
        // search, even with `onlyFirst`: if slots 1 and 4 match and 1 is refused, 4 is released.
        if (!object || !function(object, context) || !accepts(kBUXChangeReleasing, object)) continue;
        changed(kBUXChangeReleasing, object);
        // The slot is emptied before the release, so code run by the object's deallocation cannot
        // find a dying object there.
        slots[i] = nullptr;
        if (count) --*count;
        object->release();
        released = true;
        if (onlyFirst) break;
    }
    return released;
}

void BUXTContainerCallbacks::releaseAll(BUXBObject** slots, uint64_t n) const {
    // The elements lie anywhere in memory, often on lines another thread wrote last (a reply's
    // statements, made by the worker that sent it): their heads, where the counts are, are asked
    // for all at once, so that the releases do not wait for them one by one.
    if (n > 1) {
        for (uint64_t i = 0; i < n; ++i) {
            const char* head = reinterpret_cast<const char*>(slots[i]);
            if (!head) continue;
            // The 1 asks for the line for writing, since a release changes the count. The second
            // request, two pointers further on, covers a head that straddles two cache lines.
            __builtin_prefetch(head, 1);
            __builtin_prefetch(head + sizeof(void*) * 2, 1);
        }
    }
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = slots[i];
        if (!object) continue;
        changed(kBUXChangeReleasing, object);
        slots[i] = nullptr;
        object->release();
    }
}

BUXBObject* BUXFSlotsFirstMatch(BUXBObject* const* slots, uint64_t n, BUXTMatchFunction function, void* context) {
    // A null function matches nothing, and null elements are never passed to the function. The
    // result is not retained for the caller.
    if (!function) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = slots[i];
        if (object && function(object, context)) return object;
    }
    return nullptr;
}

bool BUXFSlotsFind(BUXBObject* const* slots, uint64_t n, BUXBObject* object, uint64_t* index) {
    // Compares by identity, so a null `object` finds the first null element. `index` is left
    // untouched when nothing is found.
    for (uint64_t i = 0; i < n; ++i) {
        if (slots[i] == object) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

bool BUXFSlotsCopyShape(BUXTObjectSlots* run, const BUXTObjectSlots& source) {
    // The grow factor is taken over even from a source without slots. Elements and count are left
    // to the caller.
    run->mGrowFactor = source.mGrowFactor;
    return !source.mCapacity || run->resize(source.mCapacity) == kBUXStatusOK;
}

bool BUXFSlotsDecode(BUXBDecoder* coder, BUXTObjectSlots* run) {
    uint32_t count = 0, capacity = 0;
    // The header comes first because it supplies the count and capacity the slots are decoded
    // with; a capacity of 0 becomes the default.
    return BUXFContainerDecodeSlotHeader(coder, &run->mGrowFactor, &count, &capacity) &&
           BUXFContainerDecodeSlots(coder, run, count, capacity ? capacity : kBUXContainerDefaultCapacity);
}

// --- caller functions ---

bool BUXCObjectArray::removeMatches(BUXTMatchFunction function, void* context, bool onlyFirst) {
    // When nothing was released the array stays as it is, null elements included. No count is
    // passed, because the closing pass below still needs the old one.
    if (!function || !iCallbacks.releaseMatches(iRun.mSlots, iRun.mCount, function, context, onlyFirst, nullptr)) {
        return false;
    }
    // Close up every empty slot, null elements included, keeping the order.
    uint64_t kept = 0;
    // `kept` never passes `i`, so the run can be closed in place. Removing B from A, null, B, C
    // leaves A, C and a count of 2; the slots beyond it keep old pointers that no longer count as
    // elements.
    for (uint64_t i = 0; i < iRun.mCount; ++i) {
        if (iRun.mSlots[i]) iRun.mSlots[kept++] = iRun.mSlots[i];
    }
    iRun.mCount = kept;
    return true;
}

bool BUXCObjectArray::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return removeMatches(function, context, true);
}

bool BUXCObjectArray::removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return removeMatches(function, context, false);
}

BUXBObject* BUXCObjectArray::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return BUXFSlotsFirstMatch(iRun.mSlots, iRun.mCount, function, context);
}

void BUXCObjectArray::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    // Null elements included; the count is read again after every call.
    for (uint64_t i = 0; i < iRun.mCount; ++i) function(iRun.mSlots[i], context);
}

// --- removal ---

uint32_t BUXCObjectArray::removeAtIndex(uint64_t index) {
    if (index >= iRun.mCount) return kBUXStatusOutOfRange;
    BUXBObject* object = iRun.mSlots[index];
    // Unlike removal by match, this asks the callbacks about a null element too.
    if (!accepts(kBUXChangeReleasing, object)) return kBUXStatusRefused;
    changed(kBUXChangeReleasing, object);
    iRun.closeAt(index);
    --iRun.mCount;
    // Released last, when the gap is closed and the count lowered, so deallocation code that looks
    // at the array finds it consistent.
    if (object) object->release();
    return kBUXStatusOK;
}

uint32_t BUXCObjectArray::remove(BUXBObject* object) {
    uint64_t index;
    // Only the first occurrence goes, and a null `object` removes the first null element.
    if (!contains_atIndex(object, &index)) return kBUXStatusNotFound;
    return removeAtIndex(index);
}

// --- insertion ---

uint32_t BUXCObjectArray::insertAt(BUXBObject* object, uint64_t index, bool retain) {
    // `index` may be at most the count, which the callers ensure. Refusal and lack of room are
    // settled before any element moves, so after a failure the array's elements are unchanged and
    // a given reference still belongs to the caller.
    if (!accepts(kBUXChangeStored, object)) return kBUXStatusRefused;
    if (iRun.isFull()) {
        // A grow factor of 0 fixes the capacity: a full array then reports that it is full instead
        // of growing.
        if (iRun.mGrowFactor == 0.0f) return kBUXStatusFull;
        if (uint32_t status = iRun.grow()) return status;
    }
    // An append (most insertions) moves nothing: no call to move no bytes.
    if (index < iRun.mCount) iRun.openAt(index);
    // With `retain` false the array takes over the caller's reference instead of adding its own.
    iRun.mSlots[index] = object && retain ? object->retain() : object;
    changed(kBUXChangeStored, object);
    ++iRun.mCount;
    return kBUXStatusOK;
}

uint32_t BUXCObjectArray::prepend(BUXBObject* object) { return insertAt(object, 0); }

uint32_t BUXCObjectArray::append(BUXBObject* object) { return insertAt(object, iRun.mCount); }

uint32_t BUXCObjectArray::appendGiven(BUXBObject* object) { return insertAt(object, iRun.mCount, false); }

BUXBObject* BUXCObjectArray::insert_atIndex(BUXBObject* object, uint64_t index) {
    // The index must name an existing element, so with 3 elements index 3 fails rather than
    // appends. Null is also the result of successfully inserting null.
    if (index >= iRun.mCount) return nullptr;
    return insertAt(object, index) == kBUXStatusOK ? object : nullptr;
}

BUXBObject* BUXCObjectArray::store_atIndex(BUXBObject* object, uint64_t index) {
    if (index >= iRun.mCount) return nullptr;
    if (!accepts(kBUXChangeStored, object)) return nullptr;
    BUXBObject* old = iRun.mSlots[index];
    if (old) {
        // Both the new and the old element must be accepted before the slot changes, so a refusal
        // leaves the old one in place.
        if (!accepts(kBUXChangeReleasing, old)) return nullptr;
        changed(kBUXChangeReleasing, old);
    }
    // Retain before release, so storing the element already in the slot is safe.
    iRun.mSlots[index] = object ? object->retain() : nullptr;
    if (old) old->release();
    changed(kBUXChangeStored, object);
    return object;
}

// --- queries and storage ---

bool BUXCObjectArray::contains_atIndex(BUXBObject* object, uint64_t* index) const {
    return BUXFSlotsFind(iRun.mSlots, iRun.mCount, object, index);
}

void BUXCObjectArray::clear() {
    iCallbacks.releaseAll(iRun.mSlots, iRun.mCount);
    // The capacity is kept for reuse. Until this line the old count stands, with the slots already
    // released reading as null.
    iRun.mCount = 0;
}

// --- life cycle ---

void BUXCObjectArray::dealloc() {
    // The elements must be released while the slots still exist, and the base class comes last.
    clear();
    iRun.freeSlots();
    super::dealloc();
}

BUXCObjectArray* BUXCObjectArray::init() {
    if (!super::init()) return nullptr;
    iRun.mGrowFactor = kBUXContainerDefaultGrowFactor;
    return this;
}

BUXCObjectArray* BUXCObjectArray::initWithCapacity(uint64_t n) {
    if (!init()) return nullptr;
    // Any nonzero status is a failure. The array then releases itself, so callers must go on with
    // the returned pointer, not the one they called this on.
    if (iRun.resize(n)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectArray* BUXCObjectArray::initWithHead_andRest(BUXBObject* head, va_list rest) {
    return BUXFContainerInitWithArguments(this, head, rest, [this](BUXBObject* object) { return append(object); });
}

BUXCObjectArray* BUXCObjectArray::initWithObjects(BUXBObject* first, ...) {
    va_list rest;
    va_start(rest, first);
    BUXCObjectArray* result = initWithHead_andRest(first, rest);
    va_end(rest);
    return result;
}

BUXCObjectArray* BUXCObjectArray::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectArray*>(source);
    // Taking the source's capacity first lets the loop below write straight into the slots without
    // growing.
    if (!BUXFSlotsCopyShape(&iRun, other->iRun)) {
        release();
        return nullptr;
    }
    for (uint64_t i = 0; i < other->iRun.mCount; ++i) {
        BUXBObject* element = other->iRun.mSlots[i];
        BUXBObject* held = BUXFContainerCopiedElement(element, deep, false);
        // A null copy is an error only for a non-null element. The count rises with each stored
        // element, so releasing the array here lets go of exactly those copied so far.
        if (element && !held) {
            release();
            return nullptr;
        }
        iRun.mSlots[iRun.mCount++] = held;
    }
    return this;
}

BUXCObjectArray* BUXCObjectArray::arrayWithObjects(BUXBObject* first, ...) {
    BUXCObjectArray* array = alloc();
    if (!array) return nullptr;
    va_list rest;
    va_start(rest, first);
    array = array->initWithHead_andRest(first, rest);
    va_end(rest);
    return BUXFAutorelease(array);
}

BUXCObjectArray* BUXCObjectArray::arrayWithCapacity(uint64_t n) {
    BUXCObjectArray* array = alloc();
    return array ? BUXFAutorelease(array->initWithCapacity(n)) : nullptr;
}

BUXCObjectArray* BUXCObjectArray::array() { return arrayWithCapacity(kBUXContainerDefaultCapacity); }

// --- coder form ---

bool BUXCObjectArray::encodeWithCoder(BUXBEncoder* coder) {
    uint32_t written = 0;
    // The slots are encoded before the header, because the header records the number of slots
    // written, which is known only afterwards.
    return super::encodeWithCoder(coder) && BUXFContainerEncodeSlots(coder, iRun.mSlots, iRun.mCount, &written) &&
           BUXFContainerEncodeSlotHeader(coder, iRun.mGrowFactor, written, iRun.mCapacity);
}

BUXCObjectArray* BUXCObjectArray::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!BUXFSlotsDecode(coder, &iRun)) {
        release();
        return nullptr;
    }
    return this;
}
