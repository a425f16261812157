// BUXCPointerMap: key objects mapped to raw pointers that the map neither owns nor reads. Keys are
// identified by their 32-bit hash code alone (the first key object stored stays the entry's key),
// entries keep insertion order and nodes are recycled through a pool. No coder or text form.
#pragma once

#include "bux/object.h"
#include "bux/typed_table.h"

class BUXCPointerMap : public BUXBObject {
    BUX_CLASS(BUXCPointerMap, BUXBObject)

public:
    // The value at an insertion-order position, its key stored through `key` when given; nothing
    // (and nothing stored) past the end.
    void* fetchAtIndex_key(uint64_t index, BUXBObject** key);
    // The value of the key, or nothing (a stored null reads the same).
    void* fetchForKey(BUXBObject* key);
    // 0 and the value; 5 when absent.
    uint32_t fetch_forKey(void** value, BUXBObject* key);
    // Stores or replaces; 0, or 2 when no node can be had.
    uint32_t store_forKey(void* value, BUXBObject* key);
    BUXBObject* keyAtIndex(uint64_t index);
    // The keys in insertion order, in a deque handed to the current release pool.
    BUXCObjectDeque* allKeys();
    // 0, or 5 when absent; the key is released.
    uint32_t removeForKey(BUXBObject* key);
    // Deprecated: logs so and removes the key.
    uint32_t remove(BUXBObject* key);
    bool contains(BUXBObject* key);
    void clear();
    uint64_t count();
    uint64_t capacity();
    uint32_t resize(uint64_t capacity);

    BUXCPointerMap* deepCopy() override;
    BUXCPointerMap* copy() override;
    BUXCPointerMap* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Empty, with `capacity` free nodes; nothing when fewer can be allocated.
    BUXCPointerMap* initWithCapacity(uint64_t capacity);
    BUXCPointerMap* init() override { return initWithCapacity(0); }

    static BUXCPointerMap* mapWithCapacity(uint64_t capacity);

private:
    BUXTTypedTable iEntries;
};
