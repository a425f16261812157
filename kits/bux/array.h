// A dense, growable run of retained objects indexed from 0, with a change callback told of every
// insertion and removal and an accept callback that can refuse them. Unlike the deque, the array
// stores null like any other element and replaces in place (`store_atIndex`).
//
// Null elements occupy a slot and count. Insertions and `removeAtIndex` report them to the
// callbacks (as a null object); `clear` and destruction skip them. Match functions see only the
// non-null elements; `iterateWithFunction_andContext` sees every element.
#pragma once

#include <cstdarg>

#include "bux/container.h"

class BUXCObjectArray : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectArray, BUXBObjectContainer)

public:
    // The removals ask the accept callback (kind 1) for each matching element and keep those it
    // refuses; when anything went, every null element is closed up too.
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setAcceptCallback_withContext(BUXTAcceptCallback callback, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    uint32_t removeAtIndex(uint64_t index);
    // Null finds a null element.
    uint32_t remove(BUXBObject* object);
    uint32_t prepend(BUXBObject* object);
    uint32_t append(BUXBObject* object);
    // The object, or null when the index is not below the count, the accept callback refuses,
    // or the array is full and cannot grow.
    BUXBObject* insert_atIndex(BUXBObject* object, uint64_t index);
    // Replaces the element at the index; the object, or null when refused or out of range.
    BUXBObject* store_atIndex(BUXBObject* object, uint64_t index);
    BUXBObject* fetchAtIndex(uint64_t index) const { return index < iRun.mCount ? iRun.mSlots[index] : nullptr; }
    bool contains_atIndex(BUXBObject* object, uint64_t* index) const;
    bool contains(BUXBObject* object) const { return contains_atIndex(object, nullptr); }
    void compact() { iRun.resize(iRun.mCount); }
    uint32_t resize(uint64_t n) { return iRun.resize(n); }
    uint64_t count() const { return iRun.mCount; }
    uint64_t capacity() const { return iRun.mCapacity; }
    // Releases every element (change callback kind 1 for each non-null one); the accept
    // callback is not asked.
    void clear();
    void setGrowFactor(float factor) { iRun.mGrowFactor = BUXFContainerGrowFactor(factor); }
    float growFactor() const { return iRun.mGrowFactor; }

    BUXCObjectArray* deepCopy() override { return static_cast<BUXCObjectArray*>(super::deepCopy()); }
    BUXCObjectArray* copy() override { return static_cast<BUXCObjectArray*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCObjectArray* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // A "capacity" of 0 in the stream is read as 16.
    BUXCObjectArray* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectArray* init() override;
    BUXCObjectArray* initWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    BUXCObjectArray* initWithCapacity(uint64_t n);
    BUXCObjectArray* initWithHead_andRest(BUXBObject* head, va_list rest);

    static BUXCObjectArray* arrayWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    static BUXCObjectArray* arrayWithCapacity(uint64_t n);
    static BUXCObjectArray* array();

private:
    bool accepts(uint32_t kind, BUXBObject* object) {
        return !iAccept || iAccept(kind, object, iAcceptContext);
    }
    void changed(uint32_t kind, BUXBObject* object) {
        if (iChange) iChange(kind, object, iChangeContext);
    }
    uint32_t insertAt(BUXBObject* object, uint64_t index);
    bool removeMatches(BUXTMatchFunction function, void* context, bool onlyFirst);

    BUXTObjectSlots iRun;
    BUXTChangeCallback iChange = nullptr;
    void* iChangeContext = nullptr;
    BUXTAcceptCallback iAccept = nullptr;
    void* iAcceptContext = nullptr;
};
