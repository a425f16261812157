// BUXCObjectMap: the insertion-ordered map from key objects to retained values. A key is found by
// its 32-bit hash code and, among keys with that hash code, by `compareTo` giving 0; the first key
// object stored stays the entry's key. Entries can be addressed by position. Entries live in one
// block with their index, which keeps room within the capacity counter (see ordered_table.h). The
// change callback hears of values: kind 0 when a key is added, kind 1 before a value goes;
// replacing a value is silent. No lock.
#pragma once

#include <uthash.h>

#include "bux/container.h"
#include "bux/deque.h"
#include "bux/ordered_table.h"
#include "bux/tuple.h"

// A list of records of one hash code with its index link: the bucket class of the map's model.
// The map itself keeps its buckets as stamps in its own index (ordered_table.h) and makes none.
class BUXCObjectMapBucket : public BUXBObject {
    BUX_CLASS(BUXCObjectMapBucket, BUXBObject)

public:
    uint32_t mHash = 0;  // 0 while pooled
    BUXTRef<BUXCObjectDeque> mList;
    UT_hash_handle mHandle{};

    BUXCObjectMapBucket* init() override;
    static BUXCObjectMapBucket* bucket();
};

class BUXCObjectMap : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectMap, BUXBObjectContainer)

public:
    bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    // New [key, value] tuples in entry order, in a deque; all handed to the current release pool.
    BUXCObjectDeque* allPairs();
    BUXCObjectDeque* allKeys();
    BUXCObjectDeque* allObjects();
    // The value at a position, its key written to `key` when given; nothing past the end.
    BUXBObject* fetchAtIndex_key(uint64_t position, BUXBObject** key);
    BUXBObject* fetchAtIndex(uint64_t position);
    BUXBObject* fetchForKey(BUXBObject* key);
    // Stores or replaces; 0, or 2 when no record or bucket can be had.
    uint32_t store_forKey(BUXBObject* value, BUXBObject* key);
    BUXBObject* keyAtIndex(uint64_t position);
    // 0, 5 when no equal key is present.
    uint32_t removeForKey(BUXBObject* key);
    // 0, 15 when the position is not below count.
    uint32_t removeAtIndex(uint64_t position);
    // Removes every entry whose value is that very object; 0 when one went, else 5.
    uint32_t removeAll(BUXBObject* object);
    // Removes the first entry whose value is that very object; 0, or 5.
    uint32_t remove(BUXBObject* object);
    bool containsKey(BUXBObject* key);
    bool contains(BUXBObject* object);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    BUXCObjectMap* deepCopy() override { return static_cast<BUXCObjectMap*>(super::deepCopy()); }
    BUXCObjectMap* copy() override { return static_cast<BUXCObjectMap*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCObjectMap* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectMap* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectMap* init() override;
    BUXCObjectMap* initWithCapacity(uint64_t capacity);

    static BUXCObjectMap* mapWithCapacity(uint64_t capacity);
    static BUXCObjectMap* map();

private:
    BUXTOrderedTable iEntries;
};
