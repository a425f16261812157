// BUXCObjectStore: uniquely identified objects (BUXPUniqueable: `guid`, `name`), at most one per
// guid, in insertion order, kept in an object map keyed by the guid. Two journals record every
// object stored (added-journal) and removed (removed-journal); the store never empties them, its
// owner consumes them. No lock.
#pragma once

#include "bux/container.h"
#include "bux/deque.h"
#include "bux/object_map.h"

class BUXCObjectStore : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectStore, BUXBObjectContainer)

public:
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    // The journals themselves, not copies.
    BUXCObjectDeque* allRemovedObjects();
    BUXCObjectDeque* allAddedObjects();
    BUXCObjectDeque* allGuids();
    // The objects whose `name` compares equal to the name, in order (a new deque in the pool).
    BUXCObjectDeque* allObjectsWithName(BUXBObject* name);
    BUXCObjectDeque* allObjects();
    BUXBObject* fetchAtIndex(uint64_t position);
    BUXBObject* fetchForName(BUXBObject* name);
    BUXBObject* fetchForGuid(BUXBObject* guid);
    // 0; 17 when its guid is present; the journal's (24 for null) or the map's status otherwise.
    uint32_t store(BUXBObject* object);
    uint32_t removeForGuid(BUXBObject* guid);
    uint32_t removeAtIndex(uint64_t position);
    // Removes that very object; 5 when it is not a stored value.
    uint32_t remove(BUXBObject* object);
    bool containsName(BUXBObject* name);
    bool containsGuid(BUXBObject* guid);
    // True when an object with the same guid is stored (by guid, not identity).
    bool contains(BUXBObject* object);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    // Empties the content; the journals stay as they are.
    void clear();

    BUXCObjectStore* deepCopy() override { return static_cast<BUXCObjectStore*>(super::deepCopy()); }
    BUXCObjectStore* copy() override { return static_cast<BUXCObjectStore*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCObjectStore* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectStore* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectStore* init() override { return initWithCapacity(16); }
    BUXCObjectStore* initWithCapacity(uint64_t capacity);

    static BUXCObjectStore* storeWithCapacity(uint64_t capacity);
    // A new store of capacity 16 (the class factory shares its name with the instance operation).
    static BUXCObjectStore* store();

private:
    uint32_t removeFound(BUXBObject* object, BUXBObject* guid);

    BUXTRef<BUXCObjectMap> iContent;
    BUXTRef<BUXCObjectDeque> iAdded;
    BUXTRef<BUXCObjectDeque> iRemoved;
};
