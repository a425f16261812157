/*
 * Holds counted references to other objects in three forms: a fixed row of slots that may be
 * empty, a head with an optional tail, and a single object that can be swapped atomically. Storing
 * and removing in the row go through a change callback, which hears of an object before the row
 * gives up its reference. The init methods release the new object and return null when they fail,
 * so callers must go on with the returned pointer only. The static makers join alloc, init and
 * autorelease. Encoding and decoding must keep to the same order of parts.
 */
#include "bux/tuple.h"

#include <algorithm>
#include <cstring>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/object_memory.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCObjectTuple, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCObjectPair, &BUXPEncodable, &BUXPKeyable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCObjectKeeper);

// --- tuple: caller functions ---

BUXBObject* BUXCObjectTuple::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return nullptr;
    for (uint64_t i = 0; i < iCapacity; ++i) {
        BUXBObject* object = iSlots[i];
        if (object && function(object, context)) return object;
    }
    return nullptr;
}

void BUXCObjectTuple::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    // Each slot is read just before its call, so a change the function makes to later slots is
    // seen in the same pass.
    for (uint64_t i = 0; i < iCapacity; ++i) {
        if (BUXBObject* object = iSlots[i]) function(object, context);
    }
}

void BUXCObjectTuple::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iChange = callback;
    iChangeContext = context;
}

// --- tuple: slots ---

void BUXCObjectTuple::emptySlot(uint64_t index) {
    // Neither checks the index nor reports the change; both callers do that first.
    BUXBObject* object = iSlots[index];
    iSlots[index] = nullptr;
    // The caller may still use the object until its pool is drained.
    if (object) BUXFAutorelease(object);
}

// True means that the index was in range; the slot may have been empty already.
bool BUXCObjectTuple::removeAtIndex(uint64_t index) {
    if (index >= iCapacity) return false;
    changed(kBUXChangeReleasing, iSlots[index]);
    emptySlot(index);
    return true;
}

// Compares pointers, not contents, and empties only the first match; further slots with the same
// object keep it.
bool BUXCObjectTuple::remove(BUXBObject* object) {
    for (uint64_t i = 0; i < iCapacity; ++i) {
        if (iSlots[i] == object) {
            changed(kBUXChangeReleasing, object);
            emptySlot(i);
            return true;
        }
    }
    return false;
}

// Takes the lowest empty slot: in a row of a, empty, c the object goes to index 1. The row does
// not grow, so a full one returns false.
bool BUXCObjectTuple::stach(BUXBObject* object) {
    if (!object) return false;
    for (uint64_t i = 0; i < iCapacity; ++i) {
        if (!iSlots[i]) {
            iSlots[i] = object->retain();
            changed(kBUXChangeStored, object);
            return true;
        }
    }
    return false;
}

// Returns the stored object. Null comes back for an index out of range, but also after a null
// object has emptied the slot.
BUXBObject* BUXCObjectTuple::store_atIndex(BUXBObject* object, uint64_t index) {
    if (index >= iCapacity) return nullptr;
    // Retained before the old object is released, so that storing an object again in its own slot
    // cannot free it.
    if (object) object->retain();
    BUXBObject* old = iSlots[index];
    if (old) {
        changed(kBUXChangeReleasing, old);
        // The old object is released at once here, not autoreleased as in emptySlot, so a caller
        // that still needs it must hold its own reference.
        old->release();
    }
    iSlots[index] = object;
    if (object) changed(kBUXChangeStored, object);
    return object;
}

// Compares pointers; a null argument asks whether there is an empty slot.
bool BUXCObjectTuple::contains(BUXBObject* object) const {
    for (uint64_t i = 0; i < iCapacity; ++i) {
        if (iSlots[i] == object) return true;
    }
    return false;
}

// Empties the slots but keeps their number, so the row can be filled again.
void BUXCObjectTuple::clear() {
    for (uint64_t i = 0; i < iCapacity; ++i) {
        BUXBObject* object = iSlots[i];
        changed(kBUXChangeReleasing, object);
        // The slot is emptied before the release, so code that runs during the release no longer
        // finds the object there.
        iSlots[i] = nullptr;
        if (object) object->release();
    }
}

// --- tuple: life cycle ---

void BUXCObjectTuple::dealloc() {
    // Must come first, while iSlots and iCapacity still describe the row.
    clear();
    // Slots inside the object itself are not a separate block. The size comes from iRoom and not
    // iCapacity, because a decode that stops early leaves a block larger than the slots in use.
    if (iSlots && iSlots != iInline) BUXFSmallBlockFree(iSlots, static_cast<size_t>(iRoom) * sizeof(BUXBObject*));
    iSlots = nullptr;
    iCapacity = 0;
    iRoom = 0;
    super::dealloc();
}

BUXCObjectTuple* BUXCObjectTuple::initWithCapacity(uint64_t n) {
    if (!super::init()) return nullptr;
    // Small rows use the array inside the object and need no second allocation. A capacity of 0
    // takes neither branch and allocates nothing.
    if (n && n <= kInline) {
        iSlots = iInline;
        iCapacity = n;
        iRoom = n;
    } else if (n) {
        // The division keeps the byte count from wrapping: with 8-byte pointers, 2^61 slots would
        // come out as 0 bytes.
        iSlots = n <= SIZE_MAX / sizeof(BUXBObject*)
                     ? static_cast<BUXBObject**>(BUXFSmallBlockAlloc(static_cast<size_t>(n) * sizeof(BUXBObject*)))
                     : nullptr;
        if (!iSlots) {
            release();
            return nullptr;
        }
        // Slots must start as null, since store_atIndex releases whatever non-null pointer it
        // finds.
        memset(iSlots, 0, static_cast<size_t>(n) * sizeof(BUXBObject*));
        iCapacity = n;
        iRoom = n;
    }
    return this;
}

BUXCObjectTuple* BUXCObjectTuple::initWithHead_and(BUXBObject* head, va_list rest) {
    // The list is walked twice, here to count and below to store, so counting must leave rest at
    // its start.
    if (!initWithCapacity(BUXFContainerCountArguments(head, rest))) return nullptr;
    uint64_t slot = 0;
    // A null ends the list, so an argument after it is not stored.
    for (BUXBObject* object = head; object; object = va_arg(rest, BUXBObject*)) store_atIndex(object, slot++);
    return this;
}

BUXCObjectTuple* BUXCObjectTuple::initWithObjects(BUXBObject* first, ...) {
    va_list rest;
    va_start(rest, first);
    BUXCObjectTuple* result = initWithHead_and(first, rest);
    va_end(rest);
    return result;
}

// Copies slot by slot and keeps the gaps, so each element has the same index as in the source.
BUXCObjectTuple* BUXCObjectTuple::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectTuple*>(source);
    if (!super::initWithCopy_deep(source, deep) || !initWithCapacity(other->iCapacity)) return nullptr;
    for (uint64_t i = 0; i < iCapacity; ++i) {
        BUXBObject* element = other->iSlots[i];
        if (!element) continue;
        // Stored without a retain, unlike in store_atIndex: the element must arrive with a
        // reference that the slot takes over.
        iSlots[i] = BUXFContainerCopiedElement(element, deep, true);
        if (!iSlots[i]) {
            // The release leads to dealloc, which also gives back the elements copied so far.
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCObjectTuple* BUXCObjectTuple::tupleWithCapacity(uint64_t n) {
    BUXCObjectTuple* tuple = alloc();
    return tuple ? BUXFAutorelease(tuple->initWithCapacity(n)) : nullptr;
}

BUXCObjectTuple* BUXCObjectTuple::tupleWithObjects(BUXBObject* first, ...) {
    BUXCObjectTuple* tuple = alloc();
    if (!tuple) return nullptr;
    va_list rest;
    va_start(rest, first);
    tuple = tuple->initWithHead_and(first, rest);
    va_end(rest);
    return BUXFAutorelease(tuple);
}

// --- tuple: coder form ---

bool BUXCObjectTuple::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder) || iCapacity > UINT32_MAX) return false;
    for (uint64_t i = 0; i < iCapacity; ++i) {
        BUXBObject* object = iSlots[i];
        // An object that cannot be encoded is written as an empty slot, so the decoded tuple has a
        // gap there and the later indexes still match.
        if (object && object->conformsToProtocol(&BUXPEncodable)) {
            if (!coder->encodeBool(true) || !coder->encodeObject(object)) return false;
        } else if (!coder->encodeBool(false)) {
            return false;
        }
    }
    // For a row of a and an empty slot, the stream gets true, a, false and then the capacity 2
    // under its key. The capacity is a 32-bit field, hence the limit checked at the start.
    return coder->encodeUint32_forKey(static_cast<uint32_t>(iCapacity), BUXFContainerKeyCapacity());
}

BUXCObjectTuple* BUXCObjectTuple::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    uint32_t capacity = 0;
    // Read by key, so it can come first here although the encoder writes it last.
    if (!coder->decodeUint32_forKey(&capacity, BUXFContainerKeyCapacity())) {
        release();
        return nullptr;
    }
    // Every slot has its presence flag in the stream, so the slots are made as the flags arrive
    // instead of all at once from the stream's number.
    uint64_t room = 0;
    for (uint64_t slot = 0; slot < capacity; ++slot) {
        if (slot == room) {
            // The room starts at one decode step and doubles when full, cut to the capacity at the
            // end.
            uint64_t grown = std::min<uint64_t>(capacity, std::max<uint64_t>(kBUXContainerDecodeStep, room * 2));
            void* slots = BUXFSmallBlockRealloc(iSlots, static_cast<size_t>(room) * sizeof(BUXBObject*),
                                                static_cast<size_t>(grown) * sizeof(BUXBObject*));
            if (!slots) {
                release();
                return nullptr;
            }
            iSlots = static_cast<BUXBObject**>(slots);
            memset(iSlots + room, 0, static_cast<size_t>(grown - room) * sizeof(BUXBObject*));
            room = grown;
            // Kept equal to the size of the block, which dealloc passes on when it frees it.
            iRoom = grown;
        }
        // Raised one slot at a time and before the store, since store_atIndex refuses an index at
        // or above iCapacity. If decoding fails, dealloc then clears just the slots reached.
        iCapacity = slot + 1;
        bool present = false;
        if (!coder->decodeBool(&present)) {
            release();
            return nullptr;
        }
        if (!present) continue;
        BUXBObject* object = coder->decodeObject();
        // store_atIndex retains the object for its slot.
        if (!object || store_atIndex(object, slot) != object) {
            release();
            return nullptr;
        }
    }
    return this;
}

// --- pair ---

namespace {

// The characters a pair prints for a part: the part itself when it is a string, else its text.
BUXCString* textOf(BUXBObject* part) {
    if (part->isSubclassOfClass(BUXCString::staticClass())) return static_cast<BUXCString*>(part);
    return part->toString();
}

}  // namespace

// A pair without a head adds nothing and still reports success. No separator is passed between
// head and tail, whereas toString puts a dot there.
uint32_t BUXCObjectPair::toStringBuilder(BUXCStringBuilder* builder) {
    if (!iHead) return kBUXStatusOK;
    BUXCString* head = textOf(iHead);
    if (!head) return kBUXStatusNoMemory;
    if (!iTail) return builder->append(head);
    BUXCString* tail = textOf(iTail);
    if (!tail) return kBUXStatusNoMemory;
    return builder->appendWithConcat(head, tail, nullptr);
}

BUXCStringBuilder* BUXCObjectPair::toStringBuilder() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(32);
    // Any status other than zero counts as failure, and the partly filled builder is not handed
    // out.
    if (!builder || toStringBuilder(builder)) return nullptr;
    return builder;
}

BUXCString* BUXCObjectPair::toString() {
    if (!iHead) return nullptr;
    BUXCString* head = iHead->toString();
    if (!iTail) return head;
    BUXCString* tail = iTail->toString();
    if (!head || !tail) return nullptr;
    return BUXCString::stringWithFormat("%s.%s", head->chars(), tail->chars());
}

// Anything that is not a pair is compared with the head alone, so a pair can be matched by its
// bare head. Between two pairs the tails count only when the heads are equal and both tails exist;
// otherwise equal heads give 0.
int32_t BUXCObjectPair::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return iHead->compareTo(other);
    auto* pair = static_cast<BUXCObjectPair*>(other);
    if (int32_t r = iHead->compareTo(pair->iHead)) return r;
    return iTail && pair->iTail ? iTail->compareTo(pair->iTail) : 0;
}

uint32_t BUXCObjectPair::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    uint32_t hash = iHead->hashCodeWithFunction_andContext(feed, context);
    // The context carries the state from head to tail, so the second result covers both parts.
    // Without a tail the hash is that of the head alone.
    if (iTail) hash = iTail->hashCodeWithFunction_andContext(feed, context);
    return hash;
}

uint32_t BUXCObjectPair::hashCode() {
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    return hashCodeWithFunction_andContext(&BUXFHashMaPrime32Feed, &state);
}

// A missing tail writes nothing, not even a marker.
bool BUXCObjectPair::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder->encodeObject(iHead)) return false;
    return iTail ? coder->encodeObject(iTail) : true;
}

BUXCObjectPair* BUXCObjectPair::deepCopy() {
    BUXCObjectPair* pair = alloc();
    return pair ? BUXFAutorelease(pair->initWithCopy_deep(this, true)) : nullptr;
}

BUXCObjectPair* BUXCObjectPair::copy() {
    BUXCObjectPair* pair = alloc();
    return pair ? BUXFAutorelease(pair->initWithCopy_deep(this, false)) : nullptr;
}

BUXCObjectPair* BUXCObjectPair::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !static_cast<BUXCObjectPair*>(source)->iHead) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCObjectPair*>(source);
    // Adopted, as in the tuple's copy, because the copied element brings its own reference.
    iHead = BUXTRef<BUXBObject>::adopt(BUXFContainerCopiedElement(other->iHead, deep, true));
    if (other->iTail) iTail = BUXTRef<BUXBObject>::adopt(BUXFContainerCopiedElement(other->iTail, deep, true));
    // A null tail is allowed in a pair, so it means a failed copy only when the source has one.
    if (!iHead || (other->iTail && !iTail)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectPair* BUXCObjectPair::initWithCoder(BUXBDecoder* coder) {
    BUXBObject* head = coder->decodeObject();
    if (!head) {
        release();
        return nullptr;
    }
    iHead.reset(head);
    // A null result is taken as a pair without a tail, not as an error.
    iTail.reset(coder->decodeObject());
    return this;
}

// The head is required, since comparing and hashing use it without a check; the tail may be null.
BUXCObjectPair* BUXCObjectPair::initWithHead_andTail(BUXBObject* head, BUXBObject* tail) {
    if (!head) {
        release();
        return nullptr;
    }
    iHead.reset(head);
    iTail.reset(tail);
    return this;
}

BUXCObjectPair* BUXCObjectPair::pairWithHead_andTail(BUXBObject* head, BUXBObject* tail) {
    BUXCObjectPair* pair = alloc();
    return pair ? BUXFAutorelease(pair->initWithHead_andTail(head, tail)) : nullptr;
}

// --- keeper ---

BUXBObject* BUXCObjectKeeper::replace(BUXBObject* object) {
    if (object) object->retain();
    // The exchange is atomic, so two threads replacing at once get different old objects and each
    // reference is given up once.
    BUXBObject* old = iObject.exchange(object, std::memory_order_acq_rel);
    // Check-outs of the old object no longer count.
    iCCount = 0;
    return old ? BUXFAutorelease(old) : nullptr;
}

void BUXCObjectKeeper::checkIn(BUXBObject* object) {
    // A late check-in of a replaced object is ignored, and the count does not drop below zero.
    // After two check-outs and a replace the count is 0, and checking in the old object leaves it
    // there.
    if (object == this->object() && iCCount > 0) --iCCount;
}

BUXBObject* BUXCObjectKeeper::checkOut() {
    // Counts the check-out even when the keeper holds nothing.
    ++iCCount;
    return object();
}

void BUXCObjectKeeper::dealloc() {
    if (BUXBObject* held = iObject.exchange(nullptr, std::memory_order_acq_rel)) held->release();
    super::dealloc();
}

BUXCObjectKeeper* BUXCObjectKeeper::initWithObject(BUXBObject* object) {
    if (!super::init()) return nullptr;
    // The keeper takes its own reference; a null object makes an empty keeper.
    iObject.store(object ? object->retain() : nullptr, std::memory_order_release);
    iCCount = 0;
    return this;
}

BUXCObjectKeeper* BUXCObjectKeeper::keeperWithObject(BUXBObject* object) {
    BUXCObjectKeeper* keeper = alloc();
    return keeper ? BUXFAutorelease(keeper->initWithObject(object)) : nullptr;
}
