// The storage shared by the object map and the keyring: key objects identified by their 32-bit
// hash code and, among keys with the same hash code, by `compareTo` giving 0.
//
// Each entry is a record, a tuple of Slots slots: the key in slot 0, for the map the value in
// slot 1, and the entry's bucket in the last slot. A bucket holds the records of one hash code in
// its `mList` and sits in a uthash index over its 4-byte `mHash` while that list is not empty
// (the index holds one reference to it). The entry order is a deque of all records. Records and
// buckets are pooled; the capacity counter starts at the initial capacity, grows by one with
// every entry added, is raised by a growing `resize` and never lowered, and bounds the pools: a
// freed record or bucket is pooled only while those in use plus those pooled stay within it.
#pragma once

#include <cstdint>
#include <utility>

#include <uthash.h>

#include "bux/container.h"
#include "bux/deque.h"
#include "bux/object.h"
#include "bux/tuple.h"

template <class Bucket, unsigned Slots>
class BUXTBucketTable {
public:
    static constexpr uint64_t kKeySlot = 0;
    static constexpr uint64_t kValueSlot = 1;  // the map only
    static constexpr uint64_t kBucketSlot = Slots - 1;

    BUXTBucketTable() = default;
    BUXTBucketTable(const BUXTBucketTable&) = delete;
    BUXTBucketTable& operator=(const BUXTBucketTable&) = delete;

    // Makes the entry order and the two pools as empty deques with room for `room` each.
    bool setUp(uint64_t room) {
        iOrder = makeDeque(room);
        iRecordPool = makeDeque(room);
        iBucketPool = makeDeque(room);
        return iOrder && iRecordPool && iBucketPool;
    }

    // The map's change callback, told of values through the buckets' lists.
    void setCallback(BUXTChangeCallback callback, void* context) {
        iCallback = callback;
        iContext = context;
    }
    // The hook the map sets on its buckets' lists.
    static void bucketHook(uint32_t kind, BUXBObject* record, void* context) {
        BUXTBucketTable* table = static_cast<BUXTBucketTable*>(context);
        if (table->iCallback) {
            table->iCallback(kind, static_cast<BUXCObjectTuple*>(record)->fetchAtIndex(kValueSlot), table->iContext);
        }
    }
    // Whether buckets made for this table get the hook (the map's do).
    void setHooked(bool hooked) { iHooked = hooked; }

    uint64_t count() const { return iOrder ? iOrder->count() : 0; }
    uint64_t capacity() const { return iCapacity; }
    void setCapacity(uint64_t capacity) { iCapacity = capacity; }
    BUXCObjectDeque* order() const { return iOrder; }
    BUXCObjectTuple* recordAt(uint64_t position) const {
        return iOrder ? static_cast<BUXCObjectTuple*>(iOrder->fetchAtIndex(position)) : nullptr;
    }

    // Adds up to n records to the record pool; returns how many were added.
    uint64_t fillRecords(uint64_t n) {
        uint64_t added = 0;
        for (; added < n; ++added) {
            BUXCObjectTuple* record = newRecord();
            if (!record) break;
            uint32_t status = iRecordPool->append(record);
            record->release();
            if (status != kBUXStatusOK) break;
        }
        return added;
    }
    // Adds up to n buckets to the bucket pool; returns how many were added.
    uint64_t fillBuckets(uint64_t n) {
        uint64_t added = 0;
        for (; added < n; ++added) {
            Bucket* bucket = newBucket();
            if (!bucket) break;
            uint32_t status = iBucketPool->append(bucket);
            bucket->release();
            if (status != kBUXStatusOK) break;
        }
        return added;
    }

    // The record of a key equal to the probe, or nothing.
    BUXCObjectTuple* lookup(BUXBObject* key) const {
        if (!key) return nullptr;
        Bucket* bucket = findBucket(key->hashCode());
        return bucket ? findIn(bucket, key) : nullptr;
    }

    // Adds the key (with its value, for the map) or, for a present key, replaces the value in
    // place without telling the change callback. 0, 2 when no record or bucket can be had, or an
    // append's status; 24 for a null key.
    uint32_t store(BUXBObject* key, BUXBObject* value) {
        if (!key) return kBUXStatusMissingArgument;
        uint32_t hash = key->hashCode();
        Bucket* bucket = findBucket(hash);
        if (bucket) {
            if (BUXCObjectTuple* record = findIn(bucket, key)) {
                if (Slots > 2) record->store_atIndex(value, kValueSlot);
                return kBUXStatusOK;
            }
        }
        bool freshBucket = false;
        if (!bucket) {
            bucket = takeBucket();
            if (!bucket) return kBUXStatusNoMemory;
            freshBucket = true;
        }
        BUXCObjectTuple* record = takeRecord();
        if (!record) {
            if (freshBucket) giveBackBucket(bucket);
            return kBUXStatusNoMemory;
        }
        record->store_atIndex(key, kKeySlot);
        if (Slots > 2) record->store_atIndex(value, kValueSlot);
        record->store_atIndex(bucket, kBucketSlot);
        uint32_t status = bucket->mList->append(record);
        if (status == kBUXStatusOK) {
            status = iOrder->append(record);
            // Every record stays in both its bucket and the order, or in neither.
            if (status != kBUXStatusOK) bucket->mList->remove(record);
        }
        if (status != kBUXStatusOK) {
            record->clear();
            if (giveBackRecord(record, count())) ++iCapacity;
            if (freshBucket) giveBackBucket(bucket);
            return status;
        }
        ++iCapacity;
        record->release();
        if (freshBucket) {
            // The index takes over the reference held on the bucket.
            bucket->mHash = hash;
            HASH_ADD_KEYPTR(mHandle, iIndex, &bucket->mHash, sizeof bucket->mHash, bucket);
            ++iBucketsInUse;
        }
        return kBUXStatusOK;
    }

    // Removes an entry record; `position` is its place in the order, or kByIdentity.
    static constexpr uint64_t kByIdentity = UINT64_MAX;
    // The record leaves the bucket and the order before its key and value are released, so that
    // what their release runs (a dealloc storing into or removing from this table) finds it whole.
    void removeRecord(BUXCObjectTuple* record, uint64_t position) {
        record->retain();  // handed back by giveBackRecord
        detachFromBucket(record);
        if (position == kByIdentity) {
            iOrder->remove(record);
        } else {
            iOrder->removeAtIndex(position);
        }
        record->clear();
        giveBackRecord(record, count());
    }

    // The position of the first record whose value is that very object, or kByIdentity.
    uint64_t positionOfValue(BUXBObject* value) const {
        uint64_t n = count();
        for (uint64_t i = 0; i < n; ++i) {
            if (recordAt(i)->fetchAtIndex(kValueSlot) == value) return i;
        }
        return kByIdentity;
    }

    // Removes each record whose value the function accepts; such records are not pooled.
    bool removeMatches(BUXTMatchFunction function, void* context) {
        if (!function || !iOrder) return false;
        bool removed = false;
        for (uint64_t i = 0; i < iOrder->count();) {
            BUXCObjectTuple* record = recordAt(i);
            if (!function(record->fetchAtIndex(kValueSlot), context)) {
                ++i;
                continue;
            }
            detachFromBucket(record);
            iOrder->removeAtIndex(i);
            removed = true;
        }
        return removed;
    }

    // Buckets leave the index in the order they entered it, then the records leave the order.
    // The whole order is taken out before any key or value is released, so that what their
    // release runs finds an empty table and what it stores stays after the clear.
    void clear() {
        clearBuckets();
        if (!iOrder || iOrder->count() == 0) return;
        BUXTRef<BUXCObjectDeque> old = std::move(iOrder);
        iOrder = makeDeque(0);
        // Without room for a fresh order the records leave the old one in place; the count keeps
        // the entries stored meanwhile.
        if (!iOrder) iOrder = old;
        for (uint64_t n = old->count(); n > 0 && old->count() > 0; --n) {
            BUXCObjectTuple* record = static_cast<BUXCObjectTuple*>(old->head());
            record->retain();  // handed back by giveBackRecord
            old->removeHead();
            record->clear();
            giveBackRecord(record, old->count() + (iOrder != old ? count() : 0));
        }
        // The emptied order keeps its slots for the next entries when nothing was stored meanwhile.
        if (iOrder != old && iOrder->count() == 0) iOrder = old;
    }

    // The bucket half of clear: every value hears kind 1.
    void clearBuckets() {
        Bucket* bucket = iIndex;
        while (bucket) {
            Bucket* following = static_cast<Bucket*>(bucket->mHandle.next);
            HASH_DELETE(mHandle, iIndex, bucket);
            --iBucketsInUse;
            bucket->mList->clear();
            bucket->mHash = 0;
            giveBackBucket(bucket);
            bucket = following;
        }
    }

    uint32_t resize(uint64_t n) {
        if (n > iCapacity) {
            uint64_t missing = n - iCapacity;
            uint64_t records = fillRecords(missing);
            if (records < missing) return kBUXStatusNoMemory;
            if (fillBuckets(missing) < missing) {
                for (uint64_t i = 0; i < records && iRecordPool->count() > 0; ++i) iRecordPool->removeHead();
                return kBUXStatusNoMemory;
            }
            iCapacity = n;
            return kBUXStatusOK;
        }
        uint64_t surplus = iCapacity - n;
        for (uint64_t i = 0; i < surplus && iBucketPool->count() > 0; ++i) iBucketPool->removeHead();
        for (uint64_t i = 0; i < surplus && iRecordPool->count() > 0; ++i) iRecordPool->removeHead();
        return kBUXStatusOK;
    }

    // Teardown: clear, then the pools and the order go. Entries stored while keys and values are
    // released are cleared in turn, so nothing is stored into a table without its pools.
    void destroy() {
        while (iOrder && iOrder->count() > 0) clear();
        if (iOrder) clearBuckets();
        iBucketPool = nullptr;
        iOrder = nullptr;
        iRecordPool = nullptr;
    }

private:
    static BUXTRef<BUXCObjectDeque> makeDeque(uint64_t room) {
        BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
        if (!deque) return nullptr;
        return BUXTRef<BUXCObjectDeque>::adopt(room > 0 ? deque->initWithCapacity(room) : deque->init());
    }

    Bucket* findBucket(uint32_t hash) const {
        Bucket* found = nullptr;
        if (iIndex) HASH_FIND(mHandle, iIndex, &hash, sizeof hash, found);
        return found;
    }

    static BUXCObjectTuple* findIn(Bucket* bucket, BUXBObject* key) {
        BUXCObjectDeque* list = bucket->mList;
        uint64_t n = list->count();
        for (uint64_t i = 0; i < n; ++i) {
            BUXCObjectTuple* record = static_cast<BUXCObjectTuple*>(list->fetchAtIndex(i));
            BUXBObject* stored = record->fetchAtIndex(kKeySlot);
            if (stored && stored->compareTo(key) == 0) return record;
        }
        return nullptr;
    }

    BUXCObjectTuple* newRecord() {
        BUXCObjectTuple* record = BUXCObjectTuple::alloc();
        return record ? record->initWithCapacity(Slots) : nullptr;
    }
    Bucket* newBucket() {
        Bucket* bucket = Bucket::alloc();
        if (!bucket || !(bucket = bucket->init())) return nullptr;
        if (iHooked) bucket->mList->setChangeCallback_withContext(bucketHook, this);
        return bucket;
    }
    // A record from the head of the pool or a new one, owned (+1) by the caller.
    BUXCObjectTuple* takeRecord() {
        if (iRecordPool->count() > 0) {
            BUXCObjectTuple* record = static_cast<BUXCObjectTuple*>(iRecordPool->head());
            record->retain();
            iRecordPool->removeHead();
            return record;
        }
        return newRecord();
    }
    Bucket* takeBucket() {
        if (iBucketPool->count() > 0) {
            Bucket* bucket = static_cast<Bucket*>(iBucketPool->head());
            bucket->retain();
            iBucketPool->removeHead();
            return bucket;
        }
        return newBucket();
    }
    // Pools the record when it fits within the capacity, and drops the caller's reference.
    // True when it was pooled.
    bool giveBackRecord(BUXCObjectTuple* record, uint64_t inUse) {
        bool pooled = iCapacity != 0 && inUse + iRecordPool->count() + 1 <= iCapacity &&
                      iRecordPool->append(record) == kBUXStatusOK;
        record->release();
        return pooled;
    }
    void giveBackBucket(Bucket* bucket) {
        if (iCapacity != 0 && iBucketsInUse + iBucketPool->count() + 1 <= iCapacity) iBucketPool->append(bucket);
        bucket->release();
    }
    // The bucket side of a removal: the record leaves its bucket's list (the last one takes the
    // bucket out of the index and back to its pool).
    void detachFromBucket(BUXCObjectTuple* record) {
        Bucket* bucket = static_cast<Bucket*>(record->fetchAtIndex(kBucketSlot));
        if (bucket->mList->count() == 1) {
            HASH_DELETE(mHandle, iIndex, bucket);
            --iBucketsInUse;
            bucket->mList->clear();
            bucket->mHash = 0;
            giveBackBucket(bucket);
        } else {
            bucket->mList->remove(record);
        }
    }

    Bucket* iIndex = nullptr;
    uint64_t iBucketsInUse = 0;
    BUXTRef<BUXCObjectDeque> iBucketPool;
    BUXTRef<BUXCObjectDeque> iRecordPool;
    BUXTRef<BUXCObjectDeque> iOrder;
    uint64_t iCapacity = 0;
    BUXTChangeCallback iCallback = nullptr;
    void* iContext = nullptr;
    bool iHooked = false;
};
