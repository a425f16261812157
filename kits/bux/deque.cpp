/*
 * Keeps retained objects in ring-shaped slots and reaches them by logical index through iRun.at,
 * wherever the ring starts. Insertions make room, store the object, notify the change callback and
 * only then raise the count. Single removals go through removeSlot, while clear and the removal of
 * all matches walk the run themselves. Operations that need a flat array (sorting, rotating,
 * shuffling, encoding) call linearize first and then use mSlots directly. Copying and decoding
 * fill the slots without notifying the callback.
 */
#include "bux/deque.h"

#include <algorithm>
#include <cstring>

#include "bux/coder.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCObjectDeque, &BUXPEncodable, &BUXPCopyable);

int BUXFObjectDequeSortComparator(const void* a, const void* b, void* context) {
    // qsort_r passes the addresses of two slots, so each is dereferenced once to get the object
    // the caller's function expects.
    auto* sort = static_cast<BUXTObjectDequeSortContext*>(context);
    return sort->function(*static_cast<BUXBObject* const*>(a), *static_cast<BUXBObject* const*>(b),
                          sort->context);
}

// --- caller functions ---

void BUXCObjectDeque::sortWithFunction_andContext(BUXTCompareFunction function, void* context) {
    if (!function || iRun.mCount < 2) return;
    // The pair can live on the stack because qsort_r is done with it before this method returns.
    BUXTObjectDequeSortContext sort{function, context};
    // qsort_r sorts one contiguous array, while the ring may wrap round the end of the slots.
    iRun.linearize();
    qsort_r(iRun.mSlots, static_cast<size_t>(iRun.mCount), sizeof(BUXBObject*), &BUXFObjectDequeSortComparator, &sort);
}

bool BUXCObjectDeque::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return false;
    for (uint64_t i = 0; i < iRun.mCount; ++i) {
        if (function(iRun.at(i), context)) {
            // Removal shifts the indexes of other objects, which does no harm here because the
            // loop ends at once.
            removeSlot(i);
            return true;
        }
    }
    return false;
}

bool BUXCObjectDeque::removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return false;
    // Compacts in place in one pass. With A, B, C, D and matches on B and D, C moves to index 1,
    // kept ends at 2 and the result is true because 2 differs from 4. The count is lowered only
    // after the loop, so neither the match function nor the change callback may add or remove
    // objects.
    uint64_t kept = 0;
    const uint64_t n = iRun.mCount;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = iRun.at(i);
        if (function(object, context)) {
            if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
            object->release();
        } else {
            // kept never runs ahead of i, so this overwrites only slots that have already been
            // read.
            iRun.at(kept++) = object;
        }
    }
    iRun.mCount = kept;
    if (!kept) iRun.mStart = 0;
    return kept != n;
}

BUXBObject* BUXCObjectDeque::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return nullptr;
    for (uint64_t i = 0; i < iRun.mCount; ++i) {
        if (function(iRun.at(i), context)) return iRun.at(i);
    }
    return nullptr;
}

void BUXCObjectDeque::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    // The count is read again after every call.
    for (uint64_t i = 0; i < iRun.mCount; ++i) function(iRun.at(i), context);
}

// Affects later changes only: objects already held are not announced. A null callback turns the
// notices off.
void BUXCObjectDeque::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iChange = callback;
    iChangeContext = context;
}

// --- removal ---

void BUXCObjectDeque::removeSlot(uint64_t index) {
    BUXBObject* object = iRun.at(index);
    // The callback runs while the object is still in its slot and still retained, so it may look
    // at the object.
    if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
    // The slot is closed before the release, so whatever the release runs sees a consistent deque.
    iRun.closeRingAt(index);
    --iRun.mCount;
    object->release();
}

uint32_t BUXCObjectDeque::removeTail() {
    if (!iRun.mCount) return kBUXStatusNotFound;
    // The count is at least 1 here, so the subtraction cannot wrap round.
    removeSlot(iRun.mCount - 1);
    return kBUXStatusOK;
}

uint32_t BUXCObjectDeque::removeHead() {
    if (!iRun.mCount) return kBUXStatusNotFound;
    removeSlot(0);
    return kBUXStatusOK;
}

uint32_t BUXCObjectDeque::removeAtIndex(uint64_t index) {
    if (index >= iRun.mCount) return kBUXStatusOutOfRange;
    removeSlot(index);
    return kBUXStatusOK;
}

// Removes only the first occurrence; an object that was added twice stays held once.
uint32_t BUXCObjectDeque::remove(BUXBObject* object) {
    if (!object) return kBUXStatusMissingArgument;
    uint64_t index;
    if (!contains_atIndex(object, &index)) return kBUXStatusNotFound;
    removeSlot(index);
    return kBUXStatusOK;
}

// --- insertion ---

uint32_t BUXCObjectDeque::insert_atIndex_andResizeIfNeeded(BUXBObject* object, uint64_t index, bool mayGrow) {
    // The full test comes before any other, so a null object offered to a full deque gives
    // kBUXStatusFull when growth is not allowed. With mayGrow true, a grow factor of 0 still
    // refuses.
    if (!mayGrow && iRun.isFull()) return kBUXStatusFull;
    return insert_atIndex(object, index);
}

// Puts the object before the one now at the index: X at 1 in A, B, C gives A, X, B, C, while index
// 3 is refused.
uint32_t BUXCObjectDeque::insert_atIndex(BUXBObject* object, uint64_t index) {
    if (!object) return kBUXStatusMissingArgument;
    // Inserting behind the tail is append's task, so an empty deque refuses every index.
    if (index >= iRun.mCount) return kBUXStatusOutOfRange;
    if (iRun.isFull()) {
        // A fixed-size deque reports a full insertion as memory refused.
        if (iRun.mGrowFactor == 0.0f) return kBUXStatusNoMemory;
        // Growing comes before the retain, so a failure leaves the deque and the object's
        // reference count as they were.
        if (uint32_t status = iRun.grow()) return status;
    }
    iRun.openRingAt(index);
    iRun.at(index) = object->retain();
    if (iChange) iChange(kBUXChangeStored, object, iChangeContext);
    ++iRun.mCount;
    return kBUXStatusOK;
}

uint32_t BUXCObjectDeque::append_andResizeIfNeeded(BUXBObject* object, bool mayGrow) {
    if (!mayGrow && iRun.isFull()) return kBUXStatusFull;
    return append(object);
}

uint32_t BUXCObjectDeque::append(BUXBObject* object) {
    if (!object) return kBUXStatusMissingArgument;
    if (iRun.isFull()) {
        if (iRun.mGrowFactor == 0.0f) return kBUXStatusFull;
        if (uint32_t status = iRun.grow()) return status;
    }
    // The index equal to the count is the free slot just behind the tail; the check above made
    // sure that it exists.
    iRun.at(iRun.mCount) = object->retain();
    if (iChange) iChange(kBUXChangeStored, object, iChangeContext);
    ++iRun.mCount;
    return kBUXStatusOK;
}

// Takes over the caller's reference on success and on a full or failed deque alike, so after
// passing a non-null object the caller must not release it again.
uint32_t BUXCObjectDeque::appendAdopting(BUXBObject* object) {
    if (!object) return kBUXStatusMissingArgument;
    if (iRun.isFull()) {
        uint32_t status = iRun.mGrowFactor == 0.0f ? uint32_t(kBUXStatusFull) : iRun.grow();
        if (status) {
            object->release();
            return status;
        }
    }
    iRun.at(iRun.mCount) = object;
    if (iChange) iChange(kBUXChangeStored, object, iChangeContext);
    ++iRun.mCount;
    return kBUXStatusOK;
}

uint32_t BUXCObjectDeque::prepend_andResizeIfNeeded(BUXBObject* object, bool mayGrow) {
    if (!mayGrow && iRun.isFull()) return kBUXStatusFull;
    return prepend(object);
}

uint32_t BUXCObjectDeque::prepend(BUXBObject* object) {
    // insert_atIndex refuses every index of an empty deque, so the first object has to go in
    // through append.
    return iRun.mCount ? insert_atIndex(object, 0) : append(object);
}

// --- queries ---

bool BUXCObjectDeque::contains_atIndex(BUXBObject* object, uint64_t* index) const {
    // Compares pointers, not contents: an equal but distinct object is not found. The index is
    // written only on success.
    for (uint64_t i = 0; i < iRun.mCount; ++i) {
        if (iRun.at(i) == object) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

// --- order ---

void BUXCObjectDeque::rotateBy(uint64_t k) {
    // A k equal to or above the count is ignored, not reduced modulo the count.
    if (k == 0 || k >= iRun.mCount) return;
    iRun.linearize();
    // Makes the object at k the new head: with k = 2, A, B, C, D, E becomes C, D, E, A, B.
    std::rotate(iRun.mSlots, iRun.mSlots + k, iRun.mSlots + iRun.mCount);
}

// Swaps each position with a later one, never with itself. With three objects the loop runs once,
// for j = 0, and r can only be 1, so the first two always change places.
void BUXCObjectDeque::scramble() {
    const uint64_t n = iRun.mCount;
    if (n <= 2) return;
    // j + 1 ≤ r ≤ n − 2: the last object never moves.
    iRun.linearize();
    for (uint64_t j = 0; j + 3 <= n; ++j) {
        uint64_t r = BUXFRandomDrawWithRangeUint(j + 1, n - 1);
        std::swap(iRun.mSlots[j], iRun.mSlots[r]);
    }
}

// --- storage ---

void BUXCObjectDeque::clear() {
    for (uint64_t i = 0; i < iRun.mCount; ++i) {
        BUXBObject* object = iRun.at(i);
        if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
        object->release();
    }
    // The slots and the capacity stay for reuse; only the count and the start of the ring are
    // reset.
    iRun.mCount = 0;
    iRun.mStart = 0;
}

// --- life cycle ---

void BUXCObjectDeque::dealloc() {
    // The objects must be released before their slots are freed, because clear reads the slots.
    clear();
    iRun.freeSlots();
    super::dealloc();
}

BUXCObjectDeque* BUXCObjectDeque::init() {
    if (!super::init()) return nullptr;
    iRun.mGrowFactor = kBUXContainerDefaultGrowFactor;
    return this;
}

BUXCObjectDeque* BUXCObjectDeque::initWithCapacity(uint64_t n) {
    if (!init()) return nullptr;
    // resize returns a status, so any value other than 0 means the slots could not be had.
    if (resize(n)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectDeque* BUXCObjectDeque::initWithHead_andRest(BUXBObject* head, va_list rest) {
    return BUXFContainerInitWithArguments(this, head, rest, [this](BUXBObject* object) { return append_andResizeIfNeeded(object, true); });
}

BUXCObjectDeque* BUXCObjectDeque::initWithObjects(BUXBObject* first, ...) {
    // A variadic call cannot be passed on to another variadic function, so this method and
    // dequeWithObjects both hand a va_list to initWithHead_andRest.
    va_list rest;
    va_start(rest, first);
    BUXCObjectDeque* result = initWithHead_andRest(first, rest);
    va_end(rest);
    return result;
}

BUXCObjectDeque* BUXCObjectDeque::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    // The copy takes over the grow factor and the capacity but not the change callback, which
    // belongs to the source alone.
    auto* other = static_cast<BUXCObjectDeque*>(source);
    iRun.mGrowFactor = other->iRun.mGrowFactor;
    // Reserving the source's whole capacity up front lets the loop below store without checking
    // for room.
    if (other->iRun.mCapacity && iRun.resize(other->iRun.mCapacity)) {
        release();
        return nullptr;
    }
    for (uint64_t i = 0; i < other->iRun.mCount; ++i) {
        BUXBObject* held = BUXFContainerCopiedElement(other->iRun.at(i), deep, false);
        if (!held) {
            release();
            return nullptr;
        }
        // Writes from physical slot 0 on, so the copy is flat even when the source's ring wraps.
        // The count rises with each stored object, so a release after a failure gives back exactly
        // those stored so far.
        iRun.mSlots[iRun.mCount++] = held;
    }
    return this;
}

BUXCObjectDeque* BUXCObjectDeque::dequeWithObjects(BUXBObject* first, ...) {
    BUXCObjectDeque* deque = alloc();
    if (!deque) return nullptr;
    va_list rest;
    va_start(rest, first);
    deque = deque->initWithHead_andRest(first, rest);
    va_end(rest);
    return BUXFAutorelease(deque);
}

BUXCObjectDeque* BUXCObjectDeque::dequeWithCapacity(uint64_t n) {
    BUXCObjectDeque* deque = alloc();
    return deque ? BUXFAutorelease(deque->initWithCapacity(n)) : nullptr;
}

BUXCObjectDeque* BUXCObjectDeque::deque() { return dequeWithCapacity(kBUXContainerDefaultCapacity); }

// --- coder form ---

bool BUXCObjectDeque::encodeWithCoder(BUXBEncoder* coder) {
    uint32_t written = 0;
    // BUXFContainerEncodeSlots is given a plain array. Encoding may therefore rearrange the slots,
    // but the order by index stays the same.
    iRun.linearize();
    return super::encodeWithCoder(coder) && BUXFContainerEncodeSlots(coder, iRun.mSlots, iRun.mCount, &written) &&
           BUXFContainerEncodeSlotHeader(coder, iRun.mGrowFactor, written, iRun.mCapacity);
}

BUXCObjectDeque* BUXCObjectDeque::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    uint32_t count = 0, capacity = 0;
    if (!BUXFContainerDecodeSlotHeader(coder, &iRun.mGrowFactor, &count, &capacity) ||
        !BUXFContainerDecodeSlots(coder, &iRun, count, capacity)) {
        release();
        return nullptr;
    }
    return this;
}
