// An array of slots whose objects keep their index while they are held: a removal leaves an
// empty slot (a hole) instead of moving the others, and `stash` fills the first hole. Positions
// are stable handles. Both callbacks and the grow rule; no ordered insertion (`append` and
// `prepend` answer 8). Index arguments range over all slots, holes included.
#pragma once

#include <cstdarg>

#include "bux/array.h"

class BUXCObjectVector : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectVector, BUXBObjectContainer)

public:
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
    uint32_t remove(BUXBObject* object);
    // Into the lowest hole, or the first new slot when the vector is full: 24 for null, 7 when
    // no slot is free (and the vector cannot grow), 2 when memory is refused.
    uint32_t stash(BUXBObject* object);
    uint32_t append(BUXBObject* object);   // 8: not supported
    uint32_t prepend(BUXBObject* object);  // 8: not supported
    BUXBObject* store_atIndex(BUXBObject* object, uint64_t index);
    BUXBObject* fetchAtIndex(uint64_t index) const { return index < iRun.mCapacity ? iRun.mSlots[index] : nullptr; }
    // Null finds a hole.
    bool contains_atIndex(BUXBObject* object, uint64_t* index) const;
    bool contains(BUXBObject* object) const { return contains_atIndex(object, nullptr); }
    // Moves the objects down over the holes, keeping their order; the capacity stays.
    void compact();
    uint32_t resize(uint64_t n);
    uint64_t count() const { return iRun.mCount; }
    uint64_t capacity() const { return iRun.mCapacity; }
    void clear();
    void setGrowFactor(float factor) { iRun.mGrowFactor = BUXFContainerGrowFactor(factor); }
    float growFactor() const { return iRun.mGrowFactor; }

    BUXCObjectVector* deepCopy() override { return static_cast<BUXCObjectVector*>(super::deepCopy()); }
    BUXCObjectVector* copy() override { return static_cast<BUXCObjectVector*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCObjectVector* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // A "capacity" of 0 in the stream is read as 16; holes are not kept.
    BUXCObjectVector* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectVector* init() override;
    BUXCObjectVector* initWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    BUXCObjectVector* initWithCapacity(uint64_t n);
    BUXCObjectVector* initWithHead_andRest(BUXBObject* head, va_list rest);

    static BUXCObjectVector* vectorWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    static BUXCObjectVector* vectorWithCapacity(uint64_t n);
    static BUXCObjectVector* vector();

private:
    bool accepts(uint32_t kind, BUXBObject* object) const { return iCallbacks.accepts(kind, object); }
    void changed(uint32_t kind, BUXBObject* object) const { iCallbacks.changed(kind, object); }
    bool removeMatches(BUXTMatchFunction function, void* context, bool onlyFirst);

    // mCount is the number of objects; holes are null slots anywhere below the capacity.
    BUXTObjectSlots iRun;
    BUXTContainerCallbacks iCallbacks;
};
