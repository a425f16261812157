#include "bux/object_map.h"

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/keyed_coding.h"
#include "bux/tuple.h"

BUX_IMPLEMENT_CLASS(BUXCObjectMapBucket);
BUX_IMPLEMENT_CLASS(BUXCObjectMap, &BUXPEncodable, &BUXPCopyable);

BUXCObjectMapBucket* BUXCObjectMapBucket::init() {
    if (!super::init()) return nullptr;
    BUXCObjectDeque* list = BUXCObjectDeque::alloc();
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

typedef BUXTBucketTable<BUXCObjectMapBucket, 3> Table;

// A deque of one slot of every record, in entry order, handed to the current release pool.
BUXCObjectDeque* slotsOf(const Table& entries, uint64_t slot) {
    uint64_t n = entries.count();
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(n);
    if (!deque) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = entries.recordAt(i)->fetchAtIndex(slot);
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
    for (uint64_t i = 0, n = iEntries.count(); i < n; ++i) {
        BUXBObject* value = iEntries.recordAt(i)->fetchAtIndex(Table::kValueSlot);
        if (function(value, context)) return value;
    }
    return nullptr;
}

void BUXCObjectMap::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    for (uint64_t i = 0, n = iEntries.count(); i < n; ++i) {
        function(iEntries.recordAt(i)->fetchAtIndex(Table::kValueSlot), context);
    }
}

void BUXCObjectMap::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iEntries.setCallback(callback, context);
}

BUXCObjectDeque* BUXCObjectMap::allPairs() {
    uint64_t n = iEntries.count();
    BUXCObjectDeque* pairs = BUXCObjectDeque::dequeWithCapacity(n);
    if (!pairs) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        BUXCObjectTuple* record = iEntries.recordAt(i);
        BUXCObjectTuple* pair = BUXCObjectTuple::tupleWithObjects(record->fetchAtIndex(Table::kKeySlot),
                                                                   record->fetchAtIndex(Table::kValueSlot), nullptr);
        if (!pair || pairs->append(pair) != kBUXStatusOK) return nullptr;
    }
    return pairs;
}

BUXCObjectDeque* BUXCObjectMap::allKeys() { return slotsOf(iEntries, Table::kKeySlot); }

BUXCObjectDeque* BUXCObjectMap::allObjects() { return slotsOf(iEntries, Table::kValueSlot); }

BUXBObject* BUXCObjectMap::fetchAtIndex_key(uint64_t position, BUXBObject** key) {
    BUXCObjectTuple* record = iEntries.recordAt(position);
    if (!record) return nullptr;
    if (key) *key = record->fetchAtIndex(Table::kKeySlot);
    return record->fetchAtIndex(Table::kValueSlot);
}

BUXBObject* BUXCObjectMap::fetchAtIndex(uint64_t position) { return fetchAtIndex_key(position, nullptr); }

BUXBObject* BUXCObjectMap::fetchForKey(BUXBObject* key) {
    BUXCObjectTuple* record = iEntries.lookup(key);
    return record ? record->fetchAtIndex(Table::kValueSlot) : nullptr;
}

uint32_t BUXCObjectMap::store_forKey(BUXBObject* value, BUXBObject* key) { return iEntries.store(key, value); }

BUXBObject* BUXCObjectMap::keyAtIndex(uint64_t position) {
    BUXCObjectTuple* record = iEntries.recordAt(position);
    return record ? record->fetchAtIndex(Table::kKeySlot) : nullptr;
}

uint32_t BUXCObjectMap::removeForKey(BUXBObject* key) {
    BUXCObjectTuple* record = iEntries.lookup(key);
    if (!record) return kBUXStatusNotFound;
    iEntries.removeRecord(record, Table::kByIdentity);
    return kBUXStatusOK;
}

uint32_t BUXCObjectMap::removeAtIndex(uint64_t position) {
    BUXCObjectTuple* record = iEntries.recordAt(position);
    if (!record) return kBUXStatusOutOfRange;
    iEntries.removeRecord(record, position);
    return kBUXStatusOK;
}

uint32_t BUXCObjectMap::removeAll(BUXBObject* object) {
    uint32_t status = kBUXStatusNotFound;
    for (;;) {
        uint64_t position = iEntries.positionOfValue(object);
        if (position == Table::kByIdentity) return status;
        iEntries.removeRecord(iEntries.recordAt(position), position);
        status = kBUXStatusOK;
    }
}

uint32_t BUXCObjectMap::remove(BUXBObject* object) {
    uint64_t position = iEntries.positionOfValue(object);
    if (position == Table::kByIdentity) return kBUXStatusNotFound;
    iEntries.removeRecord(iEntries.recordAt(position), position);
    return kBUXStatusOK;
}

bool BUXCObjectMap::containsKey(BUXBObject* key) { return iEntries.lookup(key) != nullptr; }

bool BUXCObjectMap::contains(BUXBObject* object) { return iEntries.positionOfValue(object) != Table::kByIdentity; }

uint32_t BUXCObjectMap::resize(uint64_t capacity) { return iEntries.resize(capacity); }

uint64_t BUXCObjectMap::count() { return iEntries.count(); }

uint64_t BUXCObjectMap::capacity() { return iEntries.capacity(); }

void BUXCObjectMap::clear() { iEntries.clear(); }

bool BUXCObjectMap::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    for (uint64_t i = 0, n = iEntries.count(); i < n; ++i) {
        BUXCObjectTuple* record = iEntries.recordAt(i);
        BUXBObject* key = record->fetchAtIndex(Table::kKeySlot);
        BUXBObject* value = record->fetchAtIndex(Table::kValueSlot);
        if (!key || !value || !key->conformsToProtocol(&BUXPEncodable) || !value->conformsToProtocol(&BUXPEncodable)) {
            continue;
        }
        if (!coder->encodeObject(key) || !coder->encodeObject(value)) return false;
        ++written;
    }
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iEntries.capacity());
}

void BUXCObjectMap::dealloc() {
    iEntries.destroy();
    super::dealloc();
}

BUXCObjectMap* BUXCObjectMap::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCObjectMap* from = static_cast<BUXCObjectMap*>(source);
    if (!initWithCapacity(from->capacity())) return nullptr;
    for (uint64_t i = 0, n = from->count(); i < n; ++i) {
        BUXCObjectTuple* record = from->iEntries.recordAt(i);
        BUXBObject* value = record->fetchAtIndex(Table::kValueSlot);
        BUXBObject* stored = value ? BUXFContainerCopiedElement(value, deep, true) : nullptr;
        uint32_t status = value && !stored ? kBUXStatusNoMemory
                                           : iEntries.store(record->fetchAtIndex(Table::kKeySlot), stored);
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
    iEntries.setHooked(true);
    BUXTKeyedDecodedSize size;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size) && iEntries.setUp(size.mAhead) &&
              iEntries.fillRecords(size.mAhead) == size.mAhead && iEntries.fillBuckets(size.mAhead) == size.mAhead;
    // The capacity counter restores the stream's capacity; the records and buckets beyond those
    // made ahead are made as the entries arrive.
    iEntries.setCapacity(size.mCapacity);
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXBObject* key = nullptr;
        BUXBObject* value = nullptr;
        ok = coder->decodeObject(&key) && key && coder->decodeObject(&value) && value &&
             iEntries.store(key, value) == kBUXStatusOK;
    }
    if (!ok) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectMap* BUXCObjectMap::init() { return initWithCapacity(0); }

BUXCObjectMap* BUXCObjectMap::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    iEntries.setHooked(true);
    if (!iEntries.setUp(0) || iEntries.fillRecords(capacity) < capacity || iEntries.fillBuckets(capacity) < capacity) {
        release();
        return nullptr;
    }
    iEntries.setCapacity(capacity);
    return this;
}

BUXCObjectMap* BUXCObjectMap::mapWithCapacity(uint64_t capacity) {
    BUXCObjectMap* map = alloc();
    return map ? BUXFAutorelease(map->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectMap* BUXCObjectMap::map() { return mapWithCapacity(16); }
