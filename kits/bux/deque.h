// A growable run of retained objects: index 0 is the head, the last index the tail. Objects are
// added at the tail, before a held index or at the head, removed from anywhere, visited in index
// order, rotated, sorted and shuffled. Null objects are refused (24).
//
// The slots form a ring, so taking from or putting at either end costs constant time; an
// insertion or removal inside the run moves the shorter side. The capacity follows the grow rule
// exactly as for a flat run.
#pragma once

#include <cstdarg>

#include "bux/container.h"

// Adapts a compare function to the C library's re-entrant quicksort: `a` and `b` are slot
// addresses, `context` a BUXTObjectDequeSortContext.
struct BUXTObjectDequeSortContext {
    BUXTCompareFunction function;
    void* context;
};
int BUXFObjectDequeSortComparator(const void* a, const void* b, void* context);

class BUXCObjectDeque : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectDeque, BUXBObjectContainer)

public:
    void sortWithFunction_andContext(BUXTCompareFunction function, void* context) override;
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    uint32_t removeTail();
    uint32_t removeHead();
    uint32_t removeAtIndex(uint64_t index);
    uint32_t remove(BUXBObject* object);
    uint32_t insert_atIndex_andResizeIfNeeded(BUXBObject* object, uint64_t index, bool mayGrow);
    uint32_t insert_atIndex(BUXBObject* object, uint64_t index);
    uint32_t append_andResizeIfNeeded(BUXBObject* object, bool mayGrow);
    uint32_t append(BUXBObject* object);
    // The same for an object whose reference the caller hands over: kept without a retain, and
    // released when it cannot be kept.
    uint32_t appendAdopting(BUXBObject* object);
    uint32_t prepend_andResizeIfNeeded(BUXBObject* object, bool mayGrow);
    uint32_t prepend(BUXBObject* object);
    BUXBObject* atIndex(uint64_t index) const { return fetchAtIndex(index); }
    // Not retained for the caller.
    BUXBObject* fetchAtIndex(uint64_t index) const { return index < iRun.mCount ? iRun.at(index) : nullptr; }
    bool contains_atIndex(BUXBObject* object, uint64_t* index) const;
    bool contains(BUXBObject* object) const { return contains_atIndex(object, nullptr); }
    BUXBObject* tail() const { return iRun.mCount ? iRun.at(iRun.mCount - 1) : nullptr; }
    BUXBObject* head() const { return iRun.mCount ? iRun.at(0) : nullptr; }
    // When 0 < k < count the first k objects move, in order, behind the others.
    void rotateBy(uint64_t k);
    // Shuffles with the C library generator; the last object never moves.
    void scramble();
    void compact() { iRun.resize(iRun.mCount); }
    uint32_t reserve(uint64_t n) { return iRun.reserve(n); }
    uint32_t resize(uint64_t n) { return iRun.resize(n); }
    uint64_t count() const { return iRun.mCount; }
    uint64_t capacity() const { return iRun.mCapacity; }
    void clear();
    void setGrowFactor(float factor) { iRun.mGrowFactor = BUXFContainerGrowFactor(factor); }
    float growFactor() const { return iRun.mGrowFactor; }

    BUXCObjectDeque* deepCopy() override { return static_cast<BUXCObjectDeque*>(super::deepCopy()); }
    BUXCObjectDeque* copy() override { return static_cast<BUXCObjectDeque*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCObjectDeque* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectDeque* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectDeque* init() override;
    // Objects ending at the first null; capacity = their number.
    BUXCObjectDeque* initWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    BUXCObjectDeque* initWithCapacity(uint64_t n);
    BUXCObjectDeque* initWithHead_andRest(BUXBObject* head, va_list rest);

    static BUXCObjectDeque* dequeWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    static BUXCObjectDeque* dequeWithCapacity(uint64_t n);
    static BUXCObjectDeque* deque();

private:
    // Removes the object at the index without bounds checks.
    void removeSlot(uint64_t index);

    BUXTObjectSlots iRun;
    BUXTChangeCallback iChange = nullptr;
    void* iChangeContext = nullptr;
};
