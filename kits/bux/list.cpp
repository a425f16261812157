/*
 * Keeps retained objects in a doubly linked chain, `iUsed`, whose nodes come from a pool of free
 * ones, `iPool`, and go back there on removal. Positions are found through a cursor that remembers
 * the last node looked up and its index, so nearby lookups take few steps. Whatever links or
 * unlinks a node must keep that pair matching. Additions take a node through `nodeFor`, link it
 * and then call `stored`; removals report to the change callback before the object is released.
 */
#include "bux/list.h"

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCObjectList, &BUXPEncodable, &BUXPCopyable);

// --- caller functions ---

BUXBObject* BUXCObjectList::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    // The match is returned without an extra retain, so a caller that keeps it past its removal
    // must retain it.
    if (!function) return nullptr;
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext) {
        if (function(node->mObject, context)) return node->mObject;
    }
    return nullptr;
}

void BUXCObjectList::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    // The next link is read after the function returns, so the function must not remove the
    // element it is given.
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext) function(node->mObject, context);
}

void BUXCObjectList::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    // A list has one callback: setting another replaces it, and null stops the reports of
    // releases.
    iChange = callback;
    iChangeContext = context;
}

// --- cursor ---

BUXTObjectNode* BUXCObjectList::nodeAtIndex(uint64_t index) {
    // Callers must make sure that the index is below the size; on an empty list this subtraction
    // would wrap round.
    const uint64_t last = iUsed.mSize - 1;
    BUXTObjectNode* node;
    if (index == 0) {
        node = iUsed.mHead;
    } else if (index == last) {
        node = iUsed.mTail;
    } else {
        if (!iCursorNode) {
            iCursorNode = iUsed.mHead;
            iCursorIndex = 0;
        }
        node = iCursorNode;
        const uint64_t at = iCursorIndex;
        // Walk from the nearest of head, cursor and tail; equal distances choose the end.
        if (at > index) {
            // With 10 elements and the cursor at 6, index 4 is 2 steps back from the cursor
            // against 4 from the head, so the cursor wins; index 2 is 4 steps against 2, so the
            // walk starts at the head.
            if (at - index < index) {
                for (uint64_t k = at - index; k; --k) node = node->mPrevious;
            } else {
                node = iUsed.mHead;
                for (uint64_t k = index; k; --k) node = node->mNext;
            }
        } else if (at < index) {
            // In the same list index 8 is 2 steps on from the cursor but 1 back from the tail
            // (last is 9), so the walk starts at the tail. When the cursor already stands on the
            // index, neither branch runs.
            if (index - at < last - index) {
                for (uint64_t k = index - at; k; --k) node = node->mNext;
            } else {
                node = iUsed.mTail;
                for (uint64_t k = last - index; k; --k) node = node->mPrevious;
            }
        }
    }
    // The cursor moves to every node looked up, ends included; removal and insertion by index
    // count on finding it there.
    iCursorNode = node;
    iCursorIndex = index;
    return node;
}

BUXBObject* BUXCObjectList::atIndex(uint64_t index) {
    return index < iUsed.mSize ? nodeAtIndex(index)->mObject : nullptr;
}

// --- removal ---

void BUXCObjectList::removeNode(BUXTObjectNode* node, uint64_t index) {
    // The cursor has to be moved while the node's links are still intact. A successor inherits the
    // removed index, so only the node changes; without one, the predecessor takes over at index -
    // 1.
    if (iCursorNode) {
        if (iCursorNode == node) {
            if (node->mNext) {
                iCursorNode = node->mNext;
            } else if (node->mPrevious) {
                iCursorNode = node->mPrevious;
                iCursorIndex = index - 1;
            } else {
                iCursorNode = nullptr;
                iCursorIndex = 0;
            }
        } else if (index < iCursorIndex) {
            // Reached from `remove`, which walks the chain without moving the cursor: removing
            // index 2 with the cursor at 5 leaves its node at 4.
            --iCursorIndex;
        }
    }
    iUsed.unlink(node);
    BUXBObject* object = node->mObject;
    // The callback runs while the list's reference still holds the object, though its node is
    // already out of the chain.
    if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
    iPool.give(node);
    // Released last: this may destroy the object, and by now neither chain nor cursor refers to
    // it.
    object->release();
}

uint32_t BUXCObjectList::removeTail() {
    if (!iUsed.mSize) return kBUXStatusNotFound;
    return removeAtIndex(iUsed.mSize - 1);
}

uint32_t BUXCObjectList::removeHead() {
    if (!iUsed.mSize) return kBUXStatusNotFound;
    return removeAtIndex(0);
}

uint32_t BUXCObjectList::removeAtIndex(uint64_t index) {
    if (index >= iUsed.mSize) return kBUXStatusNotFound;
    removeNode(nodeAtIndex(index), index);
    return kBUXStatusOK;
}

// Compares pointers, not contents, and removes the first occurrence only; an object stored twice
// stays in once. Null counts as success.
uint32_t BUXCObjectList::remove(BUXBObject* object) {
    if (!object) return kBUXStatusOK;
    uint64_t index = 0;
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext, ++index) {
        if (node->mObject == object) {
            removeNode(node, index);
            return kBUXStatusOK;
        }
    }
    return kBUXStatusNotFound;
}

// --- insertion ---

BUXTObjectNode* BUXCObjectList::nodeFor(BUXBObject* object, bool mayGrow, uint32_t* status) {
    // Without leave to grow, only a pooled node will do. The status is written on failure alone,
    // so callers set it to OK beforehand.
    BUXTObjectNode* node = iPool.take(mayGrow);
    if (!node) {
        *status = mayGrow ? kBUXStatusNoMemory : kBUXStatusPoolEmpty;
        return nullptr;
    }
    // This retain is the list's own reference, given up in `removeNode` or `dropAll`.
    node->mObject = object->retain();
    return node;
}

uint32_t BUXCObjectList::insert_atIndex_andResizeIfNeeded(BUXBObject* object, uint64_t index, bool mayGrow) {
    if (!object) return kBUXStatusOK;
    // Inserting behind the tail is append's task.
    if (index >= iUsed.mSize) return kBUXStatusOutOfRange;
    uint32_t status = kBUXStatusOK;
    BUXTObjectNode* node = nodeFor(object, mayGrow, &status);
    if (!node) return status;
    iUsed.linkBefore(node, nodeAtIndex(index));
    // The lookup left the cursor on the node now behind the new one.
    ++iCursorIndex;
    stored(object);
    return kBUXStatusOK;
}

uint32_t BUXCObjectList::append_andResizeIfNeeded(BUXBObject* object, bool mayGrow) {
    if (!object) return kBUXStatusOK;
    uint32_t status = kBUXStatusOK;
    BUXTObjectNode* node = nodeFor(object, mayGrow, &status);
    if (!node) return status;
    // Existing positions do not shift, so the cursor stays valid as it is.
    iUsed.linkTail(node);
    stored(object);
    return kBUXStatusOK;
}

uint32_t BUXCObjectList::prepend_andResizeIfNeeded(BUXBObject* object, bool mayGrow) {
    if (!object) return kBUXStatusOK;
    uint32_t status = kBUXStatusOK;
    BUXTObjectNode* node = nodeFor(object, mayGrow, &status);
    if (!node) return status;
    iUsed.linkHead(node);
    // Every element moves up by one, so a cursor at 3 must now say 4; an unset cursor stays at 0.
    if (iCursorNode) ++iCursorIndex;
    stored(object);
    return kBUXStatusOK;
}

// --- queries and storage ---

bool BUXCObjectList::contains(BUXBObject* object) const {
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext) {
        if (node->mObject == object) return true;
    }
    return false;
}

// The head is read again on each round, so the chain is consistent whenever the callback or a
// release runs. `clear` hands the nodes to the pool for reuse, while `dealloc` frees them
// directly.
void BUXCObjectList::dropAll(bool freeNodes) {
    iCursorNode = nullptr;
    iCursorIndex = 0;
    while (BUXTObjectNode* node = iUsed.mHead) {
        iUsed.unlink(node);
        BUXBObject* object = node->mObject;
        if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
        if (freeNodes) BUXTObjectNodePool::freeNode(node); else iPool.give(node);
        object->release();
    }
}

void BUXCObjectList::clear() { dropAll(false); }

// --- life cycle ---

void BUXCObjectList::dealloc() {
    dropAll(true);
    // The nodes in use are gone by now; this frees the spare ones.
    iPool.freeAll();
    super::dealloc();
}

BUXCObjectList* BUXCObjectList::init() { return static_cast<BUXCObjectList*>(super::init()); }

BUXCObjectList* BUXCObjectList::initWithCapacity(uint64_t n) {
    if (!init()) return nullptr;
    if (iPool.fill(n) != n) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectList* BUXCObjectList::initWithHead_andRest(BUXBObject* head, va_list rest) {
    return BUXFContainerInitWithArguments(this, head, rest, [this](BUXBObject* object) { return append_andResizeIfNeeded(object, true); });
}

BUXCObjectList* BUXCObjectList::initWithObjects(BUXBObject* first, ...) {
    va_list rest;
    va_start(rest, first);
    BUXCObjectList* result = initWithHead_andRest(first, rest);
    va_end(rest);
    return result;
}

BUXCObjectList* BUXCObjectList::copy() {
    // Room is made for the elements only, not for the source's spare capacity. The copy shares the
    // objects, each retained once more.
    BUXCObjectList* list = listWithCapacity(iUsed.mSize);
    if (!list) return nullptr;
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext) {
        if (list->append(node->mObject)) return nullptr;  // the pool disposes of the list
    }
    return list;
}

BUXCObjectList* BUXCObjectList::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectList*>(source);
    iPool.fill(other->capacity());
    // Falling short of the source's capacity is tolerated as long as each element gets a node: for
    // 3 elements and a capacity of 10, 7 nodes are enough.
    if (iPool.size() < other->count()) {
        release();
        return nullptr;
    }
    for (BUXTObjectNode* node = other->iUsed.mHead; node; node = node->mNext) {
        BUXBObject* held = BUXFContainerCopiedElement(node->mObject, deep, true);
        uint32_t status = held ? append(held) : kBUXStatusNoMemory;
        // `append` took its own reference, so the one from the copying helper is given up whether
        // or not the append succeeded.
        if (held) held->release();
        if (status) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCObjectList* BUXCObjectList::listWithObjects(BUXBObject* first, ...) {
    BUXCObjectList* list = alloc();
    if (!list) return nullptr;
    va_list rest;
    va_start(rest, first);
    list = list->initWithHead_andRest(first, rest);
    va_end(rest);
    return BUXFAutorelease(list);
}

BUXCObjectList* BUXCObjectList::listWithCapacity(uint64_t n) {
    BUXCObjectList* list = alloc();
    return list ? BUXFAutorelease(list->initWithCapacity(n)) : nullptr;
}

BUXCObjectList* BUXCObjectList::list() { return listWithCapacity(kBUXContainerDefaultCapacity); }

// --- coder form ---

bool BUXCObjectList::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    // The capacity is stored in 32 bits; a larger one is refused rather than cut short.
    if (capacity() > UINT32_MAX) return false;
    uint32_t written = 0;
    for (BUXTObjectNode* node = iUsed.mHead; node; node = node->mNext) {
        // Elements that cannot be encoded are left out without an error. The count is therefore
        // known only after the walk: 5 elements with one skipped give a count of 4, while the
        // capacity is written unchanged.
        if (!node->mObject->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeObject(node->mObject)) return false;
        ++written;
    }
    return coder->encodeUint32_forKey(written, BUXFContainerKeyCount()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(capacity()), BUXFContainerKeyCapacity());
}

BUXCObjectList* BUXCObjectList::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    uint32_t capacity = 0, count = 0;
    // Both numbers are read by key ahead of the objects, though they were written after them. A
    // count above the capacity marks the data as malformed.
    if (!coder->decodeUint32_forKey(&capacity, BUXFContainerKeyCapacity()) ||
        !coder->decodeUint32_forKey(&count, BUXFContainerKeyCount()) || count > capacity) {
        release();
        return nullptr;
    }
    // Nodes are made as the objects arrive; the free ones follow once all have been read.
    for (uint32_t i = 0; i < count; ++i) {
        BUXBObject* object = coder->decodeObject();
        if (!object || append(object)) {
            release();
            return nullptr;
        }
    }
    if (iPool.resize(iUsed.mSize, BUXFContainerDecodedCapacity(count, capacity))) {
        release();
        return nullptr;
    }
    return this;
}
