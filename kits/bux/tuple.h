// Three small holders: a tuple (a fixed number of slots that never grows), a pair (an immutable
// head and optional tail that can serve as a key) and a keeper (one object with a count of
// check-outs).
#pragma once

#include <atomic>
#include <cstdarg>

#include "bux/container.h"

class BUXCStringBuilder;

// A fixed number of slots, each an object or empty. A tuple has no count; 0 slots is allowed.
class BUXCObjectTuple : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectTuple, BUXBObjectContainer)

public:
    // Slot order, empty slots skipped.
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    // Empties the slot (kind 1 with its content, null for an empty slot); the content goes to the
    // current pool. False when the index is not below the capacity.
    bool removeAtIndex(uint64_t index);
    // The first slot holding the object (null finds an empty slot); its content goes to the
    // current pool. False when none.
    bool remove(BUXBObject* object);
    // Into the first empty slot; false for null or when no slot is empty.
    bool stach(BUXBObject* object);
    // Replaces the slot's content (null empties it); the object, null when out of range.
    BUXBObject* store_atIndex(BUXBObject* object, uint64_t index);
    BUXBObject* fetchAtIndex(uint64_t index) const { return index < iCapacity ? iSlots[index] : nullptr; }
    BUXBObject* tail() const { return iCapacity ? iSlots[iCapacity - 1] : nullptr; }
    BUXBObject* head() const { return iCapacity ? iSlots[0] : nullptr; }
    bool contains(BUXBObject* object) const;
    uint64_t capacity() const { return iCapacity; }
    // Every slot in order: kind 1 with its content (null for an empty slot), release, emptied.
    void clear();

    BUXCObjectTuple* deepCopy() override { return static_cast<BUXCObjectTuple*>(super::deepCopy()); }
    BUXCObjectTuple* copy() override { return static_cast<BUXCObjectTuple*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    // Objects that cannot be copied are shared.
    BUXCObjectTuple* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectTuple* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectTuple* initWithCapacity(uint64_t n);
    BUXCObjectTuple* initWithObjects(BUXBObject* first, ...) __attribute__((sentinel));
    BUXCObjectTuple* initWithHead_and(BUXBObject* head, va_list rest);

    static BUXCObjectTuple* tupleWithCapacity(uint64_t n);
    static BUXCObjectTuple* tupleWithObjects(BUXBObject* first, ...) __attribute__((sentinel));

private:
    void changed(uint32_t kind, BUXBObject* object) {
        if (iChange) iChange(kind, object, iChangeContext);
    }
    // Empties a slot whose removal was announced: its content goes to the current pool.
    void emptySlot(uint64_t index);

    // Terms and answer slots make and free many short tuples: up to kInline slots lie in the
    // tuple itself, more in a small block (bux/object_memory.h).
    static constexpr uint64_t kInline = 2;
    BUXBObject** iSlots = nullptr;
    uint64_t iCapacity = 0;
    uint64_t iRoom = 0;  // slots the block holds (the capacity, except while decoding)
    BUXTChangeCallback iChange = nullptr;
    void* iChangeContext = nullptr;
    BUXBObject* iInline[kInline] = {};
};

// An immutable head (never null) and optional tail. It compares, hashes and prints itself.
class BUXCObjectPair : public BUXBObject {
    BUX_CLASS(BUXCObjectPair, BUXBObject)

public:
    // Not retained for the caller.
    BUXBObject* head() const { return iHead.get(); }
    BUXBObject* tail() const { return iTail.get(); }
    // Head and tail: their characters one after the other; only a head: the head.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCStringBuilder* toStringBuilder() override;
    // "head.tail", or the head's text without a tail.
    BUXCString* toString() override;
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCObjectPair* deepCopy() override;
    BUXCObjectPair* copy() override;
    BUXCObjectPair* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // A stream without a tail reads back as a pair without a tail.
    BUXCObjectPair* initWithCoder(BUXBDecoder* coder) override;
    // Nothing for a null head.
    BUXCObjectPair* initWithHead_andTail(BUXBObject* head, BUXBObject* tail);

    static BUXCObjectPair* pairWithHead_andTail(BUXBObject* head, BUXBObject* tail);

private:
    BUXTRef<BUXBObject> iHead;
    BUXTRef<BUXBObject> iTail;
};

// One object with a count of check-outs without a matching check-in. The count is a plain
// counter: users that share a keeper between threads lock around checkOut, checkIn and replace.
class BUXCObjectKeeper : public BUXBObject {
    BUX_CLASS(BUXCObjectKeeper, BUXBObject)

public:
    // Not retained for the caller.
    BUXBObject* object() const { return iObject.load(std::memory_order_acquire); }
    // Holds the new object and resets the count; the old one goes to the current pool and is
    // returned.
    BUXBObject* replace(BUXBObject* object);
    // Lowers the count when the object is the held one and the count is above 0.
    void checkIn(BUXBObject* object);
    // Raises the count; the held object, not retained.
    BUXBObject* checkOut();
    bool isCheckedOut() const { return iCCount != 0; }
    void dealloc() override;
    BUXCObjectKeeper* initWithObject(BUXBObject* object);

    static BUXCObjectKeeper* keeperWithObject(BUXBObject* object);

private:
    std::atomic<BUXBObject*> iObject{nullptr};
    uint32_t iCCount = 0;
};
