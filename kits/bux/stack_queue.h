// Last in, first out and first in, first out. The stack keeps its objects in a deque and works
// at its tail (index 0 is the bottom); the queue keeps them in a list, pushing at the tail and
// taking from the head. Everything but push, pop and peek is the inner container's, so statuses,
// callbacks, order and null handling are the deque's (null refused, 24) or the list's (null
// ignored, 0). The inner container is never exposed.
#pragma once

#include "bux/container.h"
#include "bux/deque.h"
#include "bux/list.h"

class BUXCObjectStack : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectStack, BUXBObjectContainer)

public:
    // Bottom to top.
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    bool contains(BUXBObject* object) const { return iDeque->contains(object); }
    uint32_t remove(BUXBObject* object) { return iDeque->remove(object); }
    uint32_t push(BUXBObject* object) { return iDeque->append_andResizeIfNeeded(object, true); }
    // The top object, removed, in the current pool; null when empty.
    BUXBObject* pop();
    // The top object, retained and handed to the current pool; null when empty.
    BUXBObject* peek();
    uint64_t count() const { return iDeque->count(); }
    void clear() { iDeque->clear(); }

    BUXCObjectStack* deepCopy() override { return static_cast<BUXCObjectStack*>(super::deepCopy()); }
    BUXCObjectStack* copy() override { return static_cast<BUXCObjectStack*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCObjectStack* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectStack* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectStack* initWithCapacity(uint64_t n);
    BUXCObjectStack* init() override;

    static BUXCObjectStack* stackWithCapacity(uint64_t n);
    static BUXCObjectStack* stack();

private:
    BUXTRef<BUXCObjectDeque> iDeque;
};

class BUXCObjectQueue : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectQueue, BUXBObjectContainer)

public:
    // Oldest first.
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    bool contains(BUXBObject* object) const { return iList->contains(object); }
    uint32_t remove(BUXBObject* object) { return iList->remove(object); }
    uint32_t push(BUXBObject* object) { return iList->append_andResizeIfNeeded(object, true); }
    // The oldest object, removed, in the current pool; null when empty.
    BUXBObject* pop();
    // The oldest object, retained and handed to the current pool; null when empty.
    BUXBObject* peek();
    uint64_t count() const { return iList->count(); }
    void clear() { iList->clear(); }

    BUXCObjectQueue* deepCopy() override { return static_cast<BUXCObjectQueue*>(super::deepCopy()); }
    BUXCObjectQueue* copy() override { return static_cast<BUXCObjectQueue*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCObjectQueue* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectQueue* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectQueue* initWithCapacity(uint64_t n);
    BUXCObjectQueue* init() override;

    static BUXCObjectQueue* queueWithCapacity(uint64_t n);
    static BUXCObjectQueue* queue();

private:
    BUXTRef<BUXCObjectList> iList;
};
