/*
 * Keeps retained objects in 256 linked chains, one per priority, with a bitmap that mirrors which
 * chains hold anything. A push links a pooled node at a chain's tail, and a pop asks the bitmap
 * for the highest level in range and takes that chain's head, giving the node back to the pool.
 * Removal of any kind goes through `unlinkNode`, which keeps chain, bitmap and count in step. The
 * change callback runs while the object is still retained but not counted in the queue, on the way
 * in as on the way out. Copying and decoding rebuild the contents through ordinary pushes.
 */
#include "bux/priority_queue.h"

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCObjectPriorityQueue, &BUXPEncodable, &BUXPCopyable);

// --- caller functions ---

BUXBObject* BUXCObjectPriorityQueue::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function,
                                                                             void* context) {
    if (!function) return nullptr;
    for (int level = 255; level >= 0; --level) {
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) {
            if (function(node->mObject, context)) return node->mObject;
        }
    }
    return nullptr;
}

void BUXCObjectPriorityQueue::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    for (int level = 255; level >= 0; --level) {
        // The link to the next node is read after the function returns, so the function must not
        // remove the object it is being shown.
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) function(node->mObject, context);
    }
}

void BUXCObjectPriorityQueue::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iChange = callback;
    iChangeContext = context;
}

// --- levels ---

int BUXCObjectPriorityQueue::highestLevel(unsigned low, unsigned high) const {
    // Words are scanned from the one holding `high` down to the one holding `low`, with the bits
    // outside the range masked off at both ends. For 10 to 70, word 1 keeps bits 0 to 6 (levels 64
    // to 70) and word 0 loses bits 0 to 9. The index is signed so that the loop can end below word
    // 0.
    for (int word = static_cast<int>(high >> 6); word >= static_cast<int>(low >> 6); --word) {
        uint64_t bits = iLevelBits[word];
        // When `high` is the top bit of its word, no masking is needed, and the mask could not be
        // formed anyway: it would take a shift by 64, which is undefined for a 64-bit value.
        if (word == static_cast<int>(high >> 6) && (high & 63) != 63) bits &= (uint64_t(1) << ((high & 63) + 1)) - 1;
        if (word == static_cast<int>(low >> 6)) bits &= ~((uint64_t(1) << (low & 63)) - 1);
        // Counting leading zeros is undefined for 0, hence the test first. With level 12 the
        // highest set in word 0, there are 51 leading zeros and 63 - 51 gives 12.
        if (bits) return word * 64 + 63 - __builtin_clzll(bits);
    }
    return -1;
}

uint8_t BUXCObjectPriorityQueue::peekAtPriority() const {
    // An empty queue and one whose highest object sits at level 0 both give 0; `count` or `peek`
    // tells them apart.
    int level = highestLevel(0, 255);
    return level < 0 ? 0 : static_cast<uint8_t>(level);
}

void BUXCObjectPriorityQueue::unlinkNode(unsigned level, BUXTObjectNode* node) {
    // The node must be in this very level's chain. Only the bookkeeping changes here: the node and
    // the queue's reference to its object stay with the caller, who has to dispose of both.
    iLevels[level].unlink(node);
    // The bit may go only when the last node has left, or `highestLevel` would pass over objects
    // still waiting. Level 130 is bit 2 of word 2.
    if (!iLevels[level].mSize) iLevelBits[level >> 6] &= ~(uint64_t(1) << (level & 63));
    --iCount;
}

// --- removal ---

bool BUXCObjectPriorityQueue::contains_priority(BUXBObject* object, uint8_t* priority) const {
    for (unsigned level = 0; level < 256; ++level) {
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) {
            if (node->mObject == object) {
                if (priority) *priority = static_cast<uint8_t>(level);
                return true;
            }
        }
    }
    return false;
}

bool BUXCObjectPriorityQueue::removeWithFilter_context(BUXTPriorityFilterFunction filter, void* context) {
    if (!filter) return false;
    bool removed = false;
    for (unsigned level = 0; level < 256; ++level) {
        BUXTObjectNode* next;
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = next) {
            // The successor is saved before the node can be unlinked and recycled, after which its
            // link no longer belongs to this chain.
            next = node->mNext;
            BUXBObject* object = node->mObject;
            if (!filter(object, static_cast<uint8_t>(level), context)) continue;
            unlinkNode(level, node);
            if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
            iPool.give(node);
            // The reference is dropped last, so the callback still receives a live object and the
            // queue's bookkeeping is complete before the release can run any teardown code.
            object->release();
            removed = true;
        }
    }
    return removed;
}

// Takes out one occurrence by identity, the oldest at the lowest level holding it. An object
// pushed at levels 3 and 9 loses its place at 3 and is still served from 9; a second call removes
// that one.
uint32_t BUXCObjectPriorityQueue::remove(BUXBObject* object) {
    for (unsigned level = 0; level < 256; ++level) {
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) {
            if (node->mObject != object) continue;
            unlinkNode(level, node);
            if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
            iPool.give(node);
            object->release();
            return kBUXStatusOK;
        }
    }
    return kBUXStatusNotFound;
}

// --- push and take ---

uint32_t BUXCObjectPriorityQueue::push_withPriority(BUXBObject* object, uint8_t priority) {
    // A null object is reported as success although nothing is stored, so the status alone does
    // not prove that the count grew.
    if (!object) return kBUXStatusOK;
    BUXTObjectNode* node = iPool.take(true);
    // Failing here, before the retain and the callback, leaves nothing to undo.
    if (!node) return kBUXStatusNoMemory;
    node->mObject = object->retain();
    if (iChange) iChange(kBUXChangeStored, object, iChangeContext);
    iLevels[priority].linkTail(node);
    iLevelBits[priority >> 6] |= uint64_t(1) << (priority & 63);
    ++iCount;
    return kBUXStatusOK;
}

BUXBObject* BUXCObjectPriorityQueue::take(unsigned level, uint8_t* priority) {
    // The level must not be empty, since the head is used unchecked. Both pop methods make sure of
    // that first.
    BUXTObjectNode* node = iLevels[level].mHead;
    // The object is read out before the node returns to the pool, because the node may then be
    // reused for another push.
    BUXBObject* object = node->mObject;
    unlinkNode(level, node);
    iPool.give(node);
    if (priority) *priority = static_cast<uint8_t>(level);
    if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
    // The queue's reference goes to the caller's pool.
    return BUXFAutorelease(object);
}

BUXBObject* BUXCObjectPriorityQueue::popWithin_and_andGivePriority(uint8_t bound1, uint8_t bound2, uint8_t* priority) {
    // The bounds are accepted in either order and both are included: 200 and 100 search the same
    // levels as 100 and 200.
    int level = bound1 <= bound2 ? highestLevel(bound1, bound2) : highestLevel(bound2, bound1);
    return level < 0 ? nullptr : take(static_cast<unsigned>(level), priority);
}

BUXBObject* BUXCObjectPriorityQueue::popWithPriority(uint8_t priority) {
    return iLevels[priority].mHead ? take(priority, nullptr) : nullptr;
}

BUXBObject* BUXCObjectPriorityQueue::peekWithin_and_andGivePriority(uint8_t bound1, uint8_t bound2,
                                                                    uint8_t* priority) const {
    int level = bound1 <= bound2 ? highestLevel(bound1, bound2) : highestLevel(bound2, bound1);
    if (level < 0) return nullptr;
    if (priority) *priority = static_cast<uint8_t>(level);
    return iLevels[level].mHead->mObject;
}

// --- storage ---

void BUXCObjectPriorityQueue::dropAll(bool freeNodes) {
    for (unsigned level = 0; level < 256; ++level) {
        // The head is read anew each round, so an object pushed to this level while another is
        // being released is dropped as well.
        while (BUXTObjectNode* node = iLevels[level].mHead) {
            BUXBObject* object = node->mObject;
            unlinkNode(level, node);
            if (iChange) iChange(kBUXChangeReleasing, object, iChangeContext);
            // Teardown frees the nodes directly, while `clear` returns them to the pool, so
            // clearing leaves the capacity as it was.
            if (freeNodes) BUXTObjectNodePool::freeNode(node); else iPool.give(node);
            object->release();
        }
    }
}

void BUXCObjectPriorityQueue::clear() { dropAll(false); }

// --- life cycle ---

void BUXCObjectPriorityQueue::dealloc() {
    // Objects go first, while the pool and the callback are still usable; then the spare nodes are
    // freed, and the base class finishes last.
    dropAll(true);
    iPool.freeAll();
    super::dealloc();
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::init() {
    return static_cast<BUXCObjectPriorityQueue*>(super::init());
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::initWithCapacity(uint64_t n) {
    if (!init()) return nullptr;
    if (iPool.fill(n) != n) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectPriorityQueue*>(source);
    // The capacity counts used and spare nodes together. A source with 3 objects and 5 spare nodes
    // gives a pool of 8 here, and the pushes below use 3 of them, so the copy ends with the same
    // capacity.
    if (!super::initWithCopy_deep(source, deep) || !initWithCapacity(other->capacity())) return nullptr;
    for (int level = 255; level >= 0; --level) {
        // Walking from head to tail and pushing at the tail keeps the order of arrival within the
        // level.
        for (BUXTObjectNode* node = other->iLevels[level].mHead; node; node = node->mNext) {
            BUXBObject* held = BUXFContainerCopiedElement(node->mObject, deep, true);
            uint32_t status = held ? push_withPriority(held, static_cast<uint8_t>(level)) : kBUXStatusNoMemory;
            // The push took its own reference, so the one held here is given up whether or not the
            // push succeeded.
            if (held) held->release();
            if (status) {
                release();
                return nullptr;
            }
        }
    }
    return this;
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::queueWithCapacity(uint64_t n) {
    BUXCObjectPriorityQueue* queue = alloc();
    return queue ? BUXFAutorelease(queue->initWithCapacity(n)) : nullptr;
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::queue() { return queueWithCapacity(kBUXContainerDefaultCapacity); }

// --- coder form ---

bool BUXCObjectPriorityQueue::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint64_t total = 0;
    uint32_t levels = 0;
    for (int level = 255; level >= 0; --level) {
        // The number of objects is written ahead of them, so a first pass counts those that can be
        // encoded. A level with none is left out altogether and does not count towards `levels`.
        uint32_t n = 0;
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) {
            if (node->mObject->conformsToProtocol(&BUXPEncodable)) ++n;
        }
        if (!n) continue;
        if (!coder->encodeUint32(static_cast<uint32_t>(level)) || !coder->encodeUint32(n)) return false;
        for (BUXTObjectNode* node = iLevels[level].mHead; node; node = node->mNext) {
            if (node->mObject->conformsToProtocol(&BUXPEncodable) && !coder->encodeObject(node->mObject)) return false;
        }
        total += n;
        ++levels;
    }
    if (total > UINT32_MAX) return false;
    // The total of encoded objects is stored under the capacity key; spare nodes are not recorded.
    // Objects a, b at level 9 and c at level 3 give 9, 2, a, b, 3, 1, c, then a total of 3 and 2
    // levels.
    return coder->encodeUint32_forKey(static_cast<uint32_t>(total), BUXFContainerKeyCapacity()) &&
           coder->encodeUint32_forKey(levels, BUXFContainerKeyPriorities());
}

BUXCObjectPriorityQueue* BUXCObjectPriorityQueue::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    uint32_t total = 0, levels = 0;
    // A stream names each of the 256 levels at most once, and never more objects than its total.
    if (!coder->decodeUint32_forKey(&total, BUXFContainerKeyCapacity()) ||
        !coder->decodeUint32_forKey(&levels, BUXFContainerKeyPriorities()) || levels > 256) {
        release();
        return nullptr;
    }
    // Each level's count is checked against what is left of the total: with a total of 5, a level
    // of 3 leaves 2, and a further level of 3 is refused. Ending with some left over is accepted.
    uint64_t remaining = total;
    for (uint32_t i = 0; i < levels; ++i) {
        uint32_t priority = 0, n = 0;
        if (!coder->decodeUint32(&priority) || !coder->decodeUint32(&n) || n > remaining) {
            release();
            return nullptr;
        }
        remaining -= n;
        // Nodes are made as the objects arrive.
        for (uint32_t k = 0; k < n; ++k) {
            BUXBObject* object = coder->decodeObject();
            // The priority is reduced to 8 bits, so 300 lands at level 44. A nonzero status from
            // the push ends the decoding.
            if (!object || push_withPriority(object, static_cast<uint8_t>(priority % 256))) {
                release();
                return nullptr;
            }
        }
    }
    // The spare nodes are settled only now, from the objects really held as well as the total the
    // stream claimed, so a large claim alone reserves nothing beforehand.
    if (iPool.resize(iCount, BUXFContainerDecodedCapacity(iCount, total))) {
        release();
        return nullptr;
    }
    return this;
}
