/*
 * Keeps objects in a map under their own guid and notes single stores and removals in two
 * journals. Queries, iteration and the change callback go straight to the map, while a store or
 * removal writes its journal first, then the map, and takes the journal entry back if the map
 * refuses. Names have no index, so a lookup by name compares objects one after another. The
 * methods use the three containers without testing them, so an instance is usable only after one
 * of its init methods has succeeded.
 */
#include "bux/object_store.h"

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/keyed_coding.h"
#include "bux/guid.h"
#include "bux/object_map.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCObjectStore, &BUXPEncodable, &BUXPCopyable);

namespace {

// A null object or one without a name matches nothing; otherwise compareTo decides, so two
// distinct but equal names match.
bool hasName(BUXBObject* object, BUXBObject* name) {
    BUXBObject* own = object ? object->name() : nullptr;
    return own && own->compareTo(name) == 0;
}

// Adapter for fetchForName, which passes the sought name as the callback context. The cast back is
// valid because a BUXBObject pointer went in.
bool matchesName(BUXBObject* object, void* name) { return hasName(object, static_cast<BUXBObject*>(name)); }

// Turns a failed allocation and a failed initWithCapacity into the same empty reference, so
// callers need only test the BUXTRef.
template <class T>
BUXTRef<T> made(T* allocated, uint64_t capacity) {
    return BUXTRef<T>::adopt(allocated ? allocated->initWithCapacity(capacity) : nullptr);
}

}  // namespace

BUXBObject* BUXCObjectStore::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iContent->iterateUntilMatchWithFunction_andContext(function, context);
}

void BUXCObjectStore::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iContent->iterateWithFunction_andContext(function, context);
}

// Registered on the content map alone; appending to a journal does not go through this callback.
void BUXCObjectStore::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iContent->setChangeCallback_withContext(callback, context);
}

BUXCObjectDeque* BUXCObjectStore::allRemovedObjects() { return iRemoved; }

BUXCObjectDeque* BUXCObjectStore::allAddedObjects() { return iAdded; }

BUXCObjectDeque* BUXCObjectStore::allGuids() { return iContent->allKeys(); }

BUXCObjectDeque* BUXCObjectStore::allObjectsWithName(BUXBObject* name) {
    uint64_t n = iContent->count();
    // Sized for the case where every object matches, so the loop's appends never need more room
    // than was reserved.
    BUXCObjectDeque* named = BUXCObjectDeque::dequeWithCapacity(n);
    if (!named) return nullptr;
    named->setGrowFactor(0.45f);
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = iContent->fetchAtIndex(i);
        if (hasName(object, name)) named->append(object);
    }
    named->compact();
    return named;
}

BUXCObjectDeque* BUXCObjectStore::allObjects() { return iContent->allObjects(); }

BUXBObject* BUXCObjectStore::fetchAtIndex(uint64_t position) { return iContent->fetchAtIndex(position); }

// With several objects of that name, the one the map's iteration reaches first is returned;
// allObjectsWithName collects them all.
BUXBObject* BUXCObjectStore::fetchForName(BUXBObject* name) {
    return iContent->iterateUntilMatchWithFunction_andContext(matchesName, name);
}

BUXBObject* BUXCObjectStore::fetchForGuid(BUXBObject* guid) { return guid ? iContent->fetchForKey(guid) : nullptr; }

uint32_t BUXCObjectStore::store(BUXBObject* object) {
    BUXBObject* guid = object ? object->guid() : nullptr;
    // Refused before either container is touched, so a duplicate guid leaves no journal entry and
    // the object already stored stays in place.
    if (guid && iContent->containsKey(guid)) return kBUXStatusAlreadyPresent;
    // Journal first: if this append fails, the content is still unchanged and there is nothing to
    // undo.
    uint32_t status = iAdded->append(object);
    if (status != kBUXStatusOK) return status;
    // An object without a guid has no key to be stored under.
    status = guid ? iContent->store_forKey(object, guid) : kBUXStatusMissingArgument;
    // Undoes the append. An object without a guid takes this path too: it was journalled above,
    // then status became kBUXStatusMissingArgument.
    if (status != kBUXStatusOK) iAdded->remove(object);
    return status;
}

// Common end of the removal calls, which have already found the object. The journal is written
// first, so a failed append leaves the object stored, and a failed map removal takes the entry out
// again.
uint32_t BUXCObjectStore::removeFound(BUXBObject* object, BUXBObject* guid) {
    uint32_t status = iRemoved->append(object);
    if (status != kBUXStatusOK) return status;
    status = iContent->removeForKey(guid);
    if (status != kBUXStatusOK) iRemoved->remove(object);
    return status;
}

uint32_t BUXCObjectStore::removeForGuid(BUXBObject* guid) {
    BUXBObject* object = guid ? iContent->fetchForKey(guid) : nullptr;
    if (!object) return kBUXStatusNotFound;
    return removeFound(object, guid);
}

uint32_t BUXCObjectStore::removeAtIndex(uint64_t position) {
    BUXBObject* object = iContent->fetchAtIndex(position);
    if (!object) return kBUXStatusNotFound;
    return removeFound(object, object->guid());
}

uint32_t BUXCObjectStore::remove(BUXBObject* object) {
    // Asks the map for this very object; the store's own contains would also accept a different
    // object with an equal guid.
    if (!object || !iContent->contains(object)) return kBUXStatusNotFound;
    return removeFound(object, object->guid());
}

bool BUXCObjectStore::containsName(BUXBObject* name) { return fetchForName(name) != nullptr; }

bool BUXCObjectStore::containsGuid(BUXBObject* guid) { return guid && iContent->containsKey(guid); }

bool BUXCObjectStore::contains(BUXBObject* object) { return object && containsGuid(object->guid()); }

// Only the content is resized; the journals keep the room they have.
uint32_t BUXCObjectStore::resize(uint64_t capacity) { return iContent->resize(capacity); }

uint64_t BUXCObjectStore::count() { return iContent->count(); }

uint64_t BUXCObjectStore::capacity() { return iContent->capacity(); }

void BUXCObjectStore::clear() { iContent->clear(); }

bool BUXCObjectStore::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    for (uint64_t i = 0, n = iContent->count(); i < n; ++i) {
        BUXBObject* object = iContent->fetchAtIndex(i);
        if (!object) return false;
        if (!object->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeObject(object)) return false;
        ++written;
    }
    // The count follows the objects because skipped ones make it known only now: of 5 objects with
    // 2 not encodable, 3 is written. The journals are not encoded.
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iContent->capacity());
}

BUXCObjectStore* BUXCObjectStore::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectStore* from = static_cast<BUXCObjectStore*>(source);
    BUXCObjectMap* content = BUXCObjectMap::alloc();
    iContent = BUXTRef<BUXCObjectMap>::adopt(content ? content->initWithCopy_deep(from->iContent, deep) : nullptr);
    BUXCObjectDeque* added = BUXCObjectDeque::alloc();
    // The journals are copied along with the content, so the copy starts with the same pending
    // additions and removals.
    iAdded = BUXTRef<BUXCObjectDeque>::adopt(added ? added->initWithCopy_deep(from->iAdded, deep) : nullptr);
    BUXCObjectDeque* removed = BUXCObjectDeque::alloc();
    iRemoved = BUXTRef<BUXCObjectDeque>::adopt(removed ? removed->initWithCopy_deep(from->iRemoved, deep) : nullptr);
    if (!iContent || !iAdded || !iRemoved) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectStore* BUXCObjectStore::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXTKeyedDecodedSize size;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size);
    // ok guards every later step: size is read only once it has been decoded, and the first
    // failure ends the loop.
    if (ok) {
        iContent = made(BUXCObjectMap::alloc(), size.mAhead);
        iAdded = made(BUXCObjectDeque::alloc(), size.mAhead);
        iRemoved = made(BUXCObjectDeque::alloc(), size.mAhead);
        ok = iContent && iAdded && iRemoved;
    }
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXBObject* object = nullptr;
        // The tests run in this order so that an absent object is never asked for its protocols,
        // nor an unsuitable one for its guid.
        ok = coder->decodeObject(&object) && object && object->conformsToProtocol(&BUXPUniqueable);
        BUXBObject* guid = ok ? object->guid() : nullptr;
        // Each decoded object counts as added, while the removed-journal starts empty. No undo is
        // needed between the two calls, since any failure discards the whole store.
        ok = ok && guid && iContent->store_forKey(object, guid) == kBUXStatusOK &&
             iAdded->append(object) == kBUXStatusOK;
    }
    if (!ok || iContent->resize(size.mCapacity + size.mCount) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectStore* BUXCObjectStore::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    iContent = made(BUXCObjectMap::alloc(), capacity);
    iAdded = made(BUXCObjectDeque::alloc(), capacity);
    iRemoved = made(BUXCObjectDeque::alloc(), capacity);
    // One test covers all three containers; if any is missing, the half-built store is released
    // and the caller gets null.
    if (!iContent || !iAdded || !iRemoved) {
        release();
        return nullptr;
    }
    return this;
}

// The result is autoreleased, so a caller that wants to keep it must retain it.
BUXCObjectStore* BUXCObjectStore::storeWithCapacity(uint64_t capacity) {
    BUXCObjectStore* store = alloc();
    return store ? BUXFAutorelease(store->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectStore* BUXCObjectStore::store() { return storeWithCapacity(16); }
