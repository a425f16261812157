// A doubly linked list of retained objects whose nodes come from a pool kept by the list, so a
// list used as a queue allocates nothing once it is warm. Positional access goes through a
// cursor that remembers the last node reached by index: walking by increasing index costs one
// step per call. Null objects are ignored (0, nothing stored).
#pragma once

#include <cstdarg>

#include "bux/container.h"

class BUXCObjectList : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectList, BUXBObjectContainer)

public:
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    uint32_t removeTail();
    uint32_t removeHead();
    uint32_t removeAtIndex(uint64_t index);
    uint32_t remove(BUXBObject* object);
    // Insertions: 0 for null (ignored); 9 when the pool is empty and growth is refused; 2 when a
    // node cannot be allocated. The indexed form gives 15 for an index ≥ count.
    uint32_t insert_atIndex_andResizeIfNeeded(BUXBObject* object, uint64_t index, bool mayGrow);
    uint32_t insert_atIndex(BUXBObject* object, uint64_t index) {
        return insert_atIndex_andResizeIfNeeded(object, index, true);
    }
    uint32_t append_andResizeIfNeeded(BUXBObject* object, bool mayGrow);
    uint32_t append(BUXBObject* object) { return append_andResizeIfNeeded(object, true); }
    uint32_t prepend_andResizeIfNeeded(BUXBObject* object, bool mayGrow);
    uint32_t prepend(BUXBObject* object) { return prepend_andResizeIfNeeded(object, true); }
    BUXBObject* atIndex(uint64_t index);
    bool contains(BUXBObject* object) const;
    BUXBObject* tail() const { return iUsed.mTail ? iUsed.mTail->mObject : nullptr; }
    BUXBObject* head() const { return iUsed.mHead ? iUsed.mHead->mObject : nullptr; }
    // Grows or shrinks the pool so the capacity becomes n (never below the count).
    uint32_t resize(uint64_t n) { return iPool.resize(iUsed.mSize, n); }
    uint64_t count() const { return iUsed.mSize; }
    uint64_t capacity() const { return iUsed.mSize + iPool.size(); }
    void clear();
    // A list of capacity `count` holding the same objects, in the current pool.
    BUXCObjectList* copy() override;
    BUXCObjectList* deepCopy() override { return static_cast<BUXCObjectList*>(super::deepCopy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    // A pool of the source's capacity, then the source's objects (or with deep their copies;
    // objects that cannot be copied are shared).
    BUXCObjectList* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectList* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectList* init() override;
    BUXCObjectList* initWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    // n free nodes (0 allowed); nothing when fewer could be made.
    BUXCObjectList* initWithCapacity(uint64_t n);
    BUXCObjectList* initWithHead_andRest(BUXBObject* head, va_list rest);

    static BUXCObjectList* listWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    static BUXCObjectList* listWithCapacity(uint64_t n);
    static BUXCObjectList* list();

private:
    // The node at the index (< count), leaving the cursor on it.
    BUXTObjectNode* nodeAtIndex(uint64_t index);
    // Takes a node for the object (retained); nothing and the status when none can be had.
    BUXTObjectNode* nodeFor(BUXBObject* object, bool mayGrow, uint32_t* status);
    void stored(BUXBObject* object) {
        if (iChange) iChange(kBUXChangeStored, object, iChangeContext);
    }
    void removeNode(BUXTObjectNode* node, uint64_t index);
    void dropAll(bool freeNodes);

    BUXTObjectChain iUsed;
    BUXTObjectNodePool iPool;
    BUXTObjectNode* iCursorNode = nullptr;
    uint64_t iCursorIndex = 0;
    BUXTChangeCallback iChange = nullptr;
    void* iChangeContext = nullptr;
};
