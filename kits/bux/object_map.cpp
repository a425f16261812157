/*
 * Implements an insertion-ordered map as a thin layer over one BUXTOrderedTable, plus a small
 * bucket class that the map does not use. Lookups by key or by value first turn into a position in
 * the table, and the entry at that position is then read or removed, so positions hold only until
 * the next removal. Initializers release the half-built object and return null on failure, so
 * callers must go on with the returned pointer. Objects from the static makers and the listing
 * methods belong to the current release pool.
 */
#include "bux/object_map.h"

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/tuple.h"

BUX_IMPLEMENT_CLASS(BUXCObjectMapBucket);
BUX_IMPLEMENT_CLASS(BUXCObjectMap, &BUXPEncodable, &BUXPCopyable);

BUXCObjectMapBucket* BUXCObjectMapBucket::init() {
    if (!super::init()) return nullptr;
    BUXCObjectDeque* list = BUXCObjectDeque::alloc();
    // A failed alloc and a failed initWithCapacity both leave mList empty, so the single test
    // below covers both.
    mList = BUXTRef<BUXCObjectDeque>::adopt(list ? list->initWithCapacity(1) : nullptr);
    if (!mList) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectMapBucket* BUXCObjectMapBucket::bucket() {
    BUXCObjectMapBucket* bucket = alloc();
    return bucket ? BUXFAutorelease(bucket->init()) : nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {

typedef BUXTOrderedTable Table;

// A deque of the keys or the values of every entry, in entry order, handed to the current release
// pool.
BUXCObjectDeque* slotsOf(const Table& entries, bool keys) {
    uint64_t n = entries.count();
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(n);
    if (!deque) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const Table::Entry* entry = entries.entryAt(i);
        BUXBObject* object = keys ? entry->mKey : entry->mValue;
        // Null values are skipped, so allObjects can be shorter than allKeys and their positions
        // need not match: with values A, null, B it gives two objects, and B sits at 1 instead of
        // 2.
        if (object && deque->append(object) != kBUXStatusOK) return nullptr;
    }
    return deque;
}

}  // namespace

bool BUXCObjectMap::removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iEntries.removeMatches(function, context);
}

BUXBObject* BUXCObjectMap::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return nullptr;
    // The count is read once, so the function must not remove entries: a later entryAt could then
    // lie past the end and give null, which is dereferenced here.
    for (uint64_t i = 0, n = iEntries.count(); i < n; ++i) {
        BUXBObject* value = iEntries.entryAt(i)->mValue;
        if (function(value, context)) return value;
    }
    return nullptr;
}

void BUXCObjectMap::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    for (uint64_t i = 0, n = iEntries.count(); i < n; ++i) function(iEntries.entryAt(i)->mValue, context);
}

void BUXCObjectMap::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iEntries.setCallback(callback, context);
}

BUXCObjectDeque* BUXCObjectMap::allPairs() {
    uint64_t n = iEntries.count();
    BUXCObjectDeque* pairs = BUXCObjectDeque::dequeWithCapacity(n);
    if (!pairs) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const Table::Entry* entry = iEntries.entryAt(i);
        BUXCObjectTuple* pair = BUXCObjectTuple::tupleWithObjects(entry->mKey, entry->mValue, nullptr);
        if (!pair || pairs->append(pair) != kBUXStatusOK) return nullptr;
    }
    return pairs;
}

BUXCObjectDeque* BUXCObjectMap::allKeys() { return slotsOf(iEntries, true); }

BUXCObjectDeque* BUXCObjectMap::allObjects() { return slotsOf(iEntries, false); }

BUXBObject* BUXCObjectMap::fetchAtIndex_key(uint64_t position, BUXBObject** key) {
    const Table::Entry* entry = iEntries.entryAt(position);
    if (!entry) return nullptr;
    // On a miss the caller's variable is left as it was. A null result can also mean an entry
    // whose value is null.
    if (key) *key = entry->mKey;
    return entry->mValue;
}

BUXBObject* BUXCObjectMap::fetchAtIndex(uint64_t position) {
    const Table::Entry* entry = iEntries.entryAt(position);
    return entry ? entry->mValue : nullptr;
}

BUXBObject* BUXCObjectMap::fetchForKey(BUXBObject* key) {
    uint64_t position = iEntries.find(key);
    // Null stands for a missing key as well as for a stored null value; containsKey tells them
    // apart.
    return position == Table::kNone ? nullptr : iEntries.entryAt(position)->mValue;
}

uint32_t BUXCObjectMap::store_forKey(BUXBObject* value, BUXBObject* key) { return iEntries.store(key, value); }

BUXBObject* BUXCObjectMap::keyAtIndex(uint64_t position) {
    const Table::Entry* entry = iEntries.entryAt(position);
    return entry ? entry->mKey : nullptr;
}

uint32_t BUXCObjectMap::removeForKey(BUXBObject* key) { return iEntries.removeKey(key); }

uint32_t BUXCObjectMap::removeAtIndex(uint64_t position) { return iEntries.removeAtIndex(position); }

uint32_t BUXCObjectMap::removeAll(BUXBObject* object) {
    uint32_t status = kBUXStatusNotFound;
    for (;;) {
        // The search starts over after each removal, because later entries have moved down. With
        // values A, B, A, removing A finds position 0, then 1, then none, and the status stays OK
        // from the first hit.
        uint64_t position = iEntries.positionOfValue(object);
        if (position == Table::kNone) return status;
        iEntries.removeAt(position);
        status = kBUXStatusOK;
    }
}

uint32_t BUXCObjectMap::remove(BUXBObject* object) {
    uint64_t position = iEntries.positionOfValue(object);
    if (position == Table::kNone) return kBUXStatusNotFound;
    iEntries.removeAt(position);
    return kBUXStatusOK;
}

bool BUXCObjectMap::containsKey(BUXBObject* key) { return iEntries.find(key) != Table::kNone; }

// Values are matched by identity, unlike keys, so an equal but distinct object is not found.
bool BUXCObjectMap::contains(BUXBObject* object) { return iEntries.positionOfValue(object) != Table::kNone; }

uint32_t BUXCObjectMap::resize(uint64_t capacity) { return iEntries.resize(capacity); }

uint64_t BUXCObjectMap::count() { return iEntries.count(); }

uint64_t BUXCObjectMap::capacity() { return iEntries.capacity(); }

void BUXCObjectMap::clear() { iEntries.clear(); }

bool BUXCObjectMap::encodeWithCoder(BUXBEncoder* coder) {
    // The superclass part is written first; initWithCoder reads in the same order, and the two
    // must stay in step.
    return super::encodeWithCoder(coder) && iEntries.encode(coder, true);
}

void BUXCObjectMap::dealloc() {
    // The table goes first, since the object's members must not be touched once super::dealloc has
    // run.
    iEntries.destroy();
    super::dealloc();
}

BUXCObjectMap* BUXCObjectMap::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCObjectMap* from = static_cast<BUXCObjectMap*>(source);
    // No release here on failure: initWithCapacity has already done it, and a second one would
    // release the object twice.
    if (!initWithCapacity(from->capacity())) return nullptr;
    for (uint64_t i = 0, n = from->count(); i < n; ++i) {
        const Table::Entry* entry = from->iEntries.entryAt(i);
        BUXBObject* value = entry->mValue;
        BUXBObject* stored = value ? BUXFContainerCopiedElement(value, deep, true) : nullptr;
        // A null copy of a non-null value means the copy failed, while a null value is stored as
        // null. Keys are shared with the source even in a deep copy.
        uint32_t status = value && !stored ? kBUXStatusNoMemory : iEntries.store(entry->mKey, stored);
        // The table keeps its own reference, so the one from the copy is dropped before the status
        // is checked, on success and failure alike.
        if (stored) stored->release();
        if (status != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCObjectMap* BUXCObjectMap::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!iEntries.decode(coder, true)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectMap* BUXCObjectMap::init() { return initWithCapacity(0); }

BUXCObjectMap* BUXCObjectMap::initWithCapacity(uint64_t capacity) {
    // This must be the superclass's init: the map's own init calls this method and would recurse
    // without end.
    if (!super::init()) return nullptr;
    if (!iEntries.prepare(capacity)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectMap* BUXCObjectMap::mapWithCapacity(uint64_t capacity) {
    BUXCObjectMap* map = alloc();
    return map ? BUXFAutorelease(map->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectMap* BUXCObjectMap::map() { return mapWithCapacity(16); }
