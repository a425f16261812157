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

// The change and accept callbacks of the array and the vector, and the slot-run steps both take
// through them. Index arguments are slots of the run; the slots given may hold null.
struct BUXTContainerCallbacks {
    BUXTChangeCallback mChange = nullptr;
    void* mChangeContext = nullptr;
    BUXTAcceptCallback mAccept = nullptr;
    void* mAcceptContext = nullptr;

    void setChange(BUXTChangeCallback callback, void* context) {
        mChange = callback;
        mChangeContext = context;
    }
    void setAccept(BUXTAcceptCallback callback, void* context) {
        mAccept = callback;
        mAcceptContext = context;
    }
    bool accepts(uint32_t kind, BUXBObject* object) const { return !mAccept || mAccept(kind, object, mAcceptContext); }
    void changed(uint32_t kind, BUXBObject* object) const {
        if (mChange) mChange(kind, object, mChangeContext);
    }
    // Releases each object of slots 0 to n − 1 that the function matches and the accept callback
    // lets go (kind 1), after the change callback (kind 1), and nulls its slot; `count`, when
    // given, goes down by one before each release. With `onlyFirst`, stops after one. True when
    // one went.
    bool releaseMatches(BUXBObject** slots, uint64_t n, BUXTMatchFunction function, void* context, bool onlyFirst,
                        uint64_t* count) const;
    // Releases every object of slots 0 to n − 1 after the change callback (kind 1) and nulls its
    // slot; the accept callback is not asked.
    void releaseAll(BUXBObject** slots, uint64_t n) const;
};

// The first object of slots 0 to n − 1 (null slots skipped) that the function matches, or null.
BUXBObject* BUXFSlotsFirstMatch(BUXBObject* const* slots, uint64_t n, BUXTMatchFunction function, void* context);
// Whether slots 0 to n − 1 hold the object (null finds a null slot), and the first slot that does.
bool BUXFSlotsFind(BUXBObject* const* slots, uint64_t n, BUXBObject* object, uint64_t* index);
// The start of a copy of an array or vector: the source's grow factor and capacity; false when
// memory is refused.
bool BUXFSlotsCopyShape(BUXTObjectSlots* run, const BUXTObjectSlots& source);
// The coder form's keyed header and objects into an empty run (a "capacity" of 0 reads as 16);
// false when a value is missing or memory is refused.
bool BUXFSlotsDecode(BUXBDecoder* coder, BUXTObjectSlots* run);

class BUXCObjectArray : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectArray, BUXBObjectContainer)

public:
    // The removals ask the accept callback (kind 1) for each matching element and keep those it
    // refuses; when anything went, every null element is closed up too.
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setAcceptCallback_withContext(BUXTAcceptCallback callback, void* context) override {
        iCallbacks.setAccept(callback, context);
    }
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override {
        iCallbacks.setChange(callback, context);
    }

    uint32_t removeAtIndex(uint64_t index);
    // Null finds a null element.
    uint32_t remove(BUXBObject* object);
    uint32_t prepend(BUXBObject* object);
    uint32_t append(BUXBObject* object);
    // Appends an object whose reference the caller gives to the array (it is not retained again);
    // on any status but OK the reference stays the caller's.
    uint32_t appendGiven(BUXBObject* object);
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
    bool accepts(uint32_t kind, BUXBObject* object) const { return iCallbacks.accepts(kind, object); }
    void changed(uint32_t kind, BUXBObject* object) const { iCallbacks.changed(kind, object); }
    uint32_t insertAt(BUXBObject* object, uint64_t index, bool retain = true);
    bool removeMatches(BUXTMatchFunction function, void* context, bool onlyFirst);

    BUXTObjectSlots iRun;
    BUXTContainerCallbacks iCallbacks;
};
