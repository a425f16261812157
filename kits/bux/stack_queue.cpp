/*
 * Implements a last-in and a first-in container as thin covers over a deque and a list. The
 * difference lies in the end they take from: with A, B, C at positions 0, 1, 2 the stack pops C
 * and the queue pops A. Both share one pair of templates for encoding and decoding, which keep the
 * inner order, so the next object to pop is the same after a round trip if it was encodable. The
 * inner container is set by an initialiser and used without a test afterwards.
 */
#include "bux/stack_queue.h"

#include <algorithm>

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCObjectStack, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCObjectQueue, &BUXPEncodable, &BUXPCopyable);

namespace {

// The shared coder form: the encodable objects in the inner order, "count" (written), "capacity".
template <class Inner>
bool encodeInner(BUXBEncoder* coder, Inner* inner) {
    // Checked before anything is written here, because the capacity is narrowed to 32 bits below:
    // 4294967312 would otherwise be recorded as 16.
    if (inner->capacity() > UINT32_MAX) return false;
    uint32_t written = 0;
    for (uint64_t i = 0, n = inner->count(); i < n; ++i) {
        BUXBObject* object = inner->atIndex(i);
        if (!object->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeObject(object)) return false;
        ++written;
    }
    // The count is known only after the loop, as objects that are not encodable are skipped. It
    // can come after them because the decoder asks for it by key.
    return coder->encodeUint32_forKey(written, BUXFContainerKeyCount()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(inner->capacity()), BUXFContainerKeyCapacity());
}

// Reads "capacity" and "count", then the objects into an inner container made by `make`; the
// room for the objects is made as they arrive. Null on any failure.
template <class Inner>
Inner* decodeInner(BUXBDecoder* coder, Inner* (*make)(uint64_t)) {
    uint32_t capacity = 0, count = 0;
    // A count above the capacity is refused as inconsistent, for example 5 objects in a capacity
    // of 4.
    if (!coder->decodeUint32_forKey(&capacity, BUXFContainerKeyCapacity()) ||
        !coder->decodeUint32_forKey(&count, BUXFContainerKeyCount()) || count > capacity) {
        return nullptr;
    }
    const uint64_t target = BUXFContainerDecodedCapacity(count, capacity);
    // The starting room is capped so that the numbers read do not decide the first allocation
    // alone. Data that claims millions of objects but holds two starts with at most
    // `kBUXContainerDecodeStep` slots and fails when the third object cannot be had.
    Inner* inner = make(std::min(target, kBUXContainerDecodeStep));
    if (!inner) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        BUXBObject* object = coder->decodeObject();
        // A non-zero status from `append` is a failure. The early returns do not release `inner`,
        // because the factories passed as `make` return an object the caller does not own.
        if (!object || inner->append(object)) return nullptr;
    }
    // Brings the container from the room it was filled in to its final capacity; a failure here
    // discards the whole decode.
    return inner->resize(target) == kBUXStatusOK ? inner : nullptr;
}

}  // namespace

// --- stack ---

BUXBObject* BUXCObjectStack::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iDeque->iterateUntilMatchWithFunction_andContext(function, context);
}

void BUXCObjectStack::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iDeque->iterateWithFunction_andContext(function, context);
}

void BUXCObjectStack::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iDeque->setChangeCallback_withContext(callback, context);
}

BUXBObject* BUXCObjectStack::pop() {
    BUXBObject* top = iDeque->tail();
    if (!top) return nullptr;
    // The deque's reference may be the last one, so the object is retained before the removal,
    // which could otherwise destroy it. The autorelease then balances that retain, and a caller
    // who needs the object beyond the current release pool must retain it.
    top->retain();
    iDeque->removeTail();
    return BUXFAutorelease(top);
}

BUXBObject* BUXCObjectStack::peek() {
    BUXBObject* top = iDeque->tail();
    // The extra retain keeps the result valid until the pool is drained, even if the object is
    // popped and dropped elsewhere in the meantime.
    return top ? BUXFAutorelease(top->retain()) : nullptr;
}

bool BUXCObjectStack::encodeWithCoder(BUXBEncoder* coder) {
    return super::encodeWithCoder(coder) && encodeInner(coder, iDeque.get());
}

BUXCObjectStack* BUXCObjectStack::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    BUXCObjectDeque* inner = nullptr;
    // The class test has to precede the cast that reaches the source's deque. Another class leaves
    // `inner` null and ends in the same failure path as lack of memory.
    if (source && source->isSubclassOfClass(staticClass())) {
        if (BUXCObjectDeque* fresh = BUXCObjectDeque::alloc()) {
            inner = fresh->initWithCopy_deep(static_cast<BUXCObjectStack*>(source)->iDeque, deep);
        }
    }
    if (!inner) {
        release();
        return nullptr;
    }
    // `adopt` takes over the reference that came from `alloc`. The other initialisers use `reset`
    // instead, since their deque comes from a factory and a reference has to be added; swapping
    // the two would leak or release once too often.
    iDeque = BUXTRef<BUXCObjectDeque>::adopt(inner);
    return this;
}

BUXCObjectStack* BUXCObjectStack::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXCObjectDeque* inner = decodeInner(coder, &BUXCObjectDeque::dequeWithCapacity);
    if (!inner) {
        release();
        return nullptr;
    }
    iDeque.reset(inner);
    return this;
}

BUXCObjectStack* BUXCObjectStack::initWithCapacity(uint64_t n) {
    if (!super::init()) return nullptr;
    iDeque.reset(BUXCObjectDeque::dequeWithCapacity(n));
    if (!iDeque) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectStack* BUXCObjectStack::init() { return initWithCapacity(kBUXContainerDefaultCapacity); }

BUXCObjectStack* BUXCObjectStack::stackWithCapacity(uint64_t n) {
    BUXCObjectStack* stack = alloc();
    return stack ? BUXFAutorelease(stack->initWithCapacity(n)) : nullptr;
}

BUXCObjectStack* BUXCObjectStack::stack() {
    BUXCObjectStack* stack = alloc();
    return stack ? BUXFAutorelease(stack->init()) : nullptr;
}

// --- queue ---

BUXBObject* BUXCObjectQueue::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iList->iterateUntilMatchWithFunction_andContext(function, context);
}

void BUXCObjectQueue::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iList->iterateWithFunction_andContext(function, context);
}

void BUXCObjectQueue::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iList->setChangeCallback_withContext(callback, context);
}

BUXBObject* BUXCObjectQueue::pop() {
    BUXBObject* oldest = iList->head();
    if (!oldest) return nullptr;
    // Retained before `removeHead` for the same reason as in the stack's `pop`: the list may hold
    // the last reference.
    oldest->retain();
    iList->removeHead();
    return BUXFAutorelease(oldest);
}

BUXBObject* BUXCObjectQueue::peek() {
    BUXBObject* oldest = iList->head();
    return oldest ? BUXFAutorelease(oldest->retain()) : nullptr;
}

bool BUXCObjectQueue::encodeWithCoder(BUXBEncoder* coder) {
    return super::encodeWithCoder(coder) && encodeInner(coder, iList.get());
}

BUXCObjectQueue* BUXCObjectQueue::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!super::initWithCopy_deep(source, deep)) return nullptr;
    BUXCObjectList* inner = nullptr;
    if (source && source->isSubclassOfClass(staticClass())) {
        if (BUXCObjectList* fresh = BUXCObjectList::alloc()) {
            // The deep flag is passed on, so the list's own copy decides what it means for the
            // objects.
            inner = fresh->initWithCopy_deep(static_cast<BUXCObjectQueue*>(source)->iList, deep);
        }
    }
    if (!inner) {
        release();
        return nullptr;
    }
    iList = BUXTRef<BUXCObjectList>::adopt(inner);
    return this;
}

BUXCObjectQueue* BUXCObjectQueue::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXCObjectList* inner = decodeInner(coder, &BUXCObjectList::listWithCapacity);
    if (!inner) {
        release();
        return nullptr;
    }
    // `reset`, not `adopt`: the list was made by `listWithCapacity` and is not owned here until
    // this line.
    iList.reset(inner);
    return this;
}

BUXCObjectQueue* BUXCObjectQueue::initWithCapacity(uint64_t n) {
    if (!super::init()) return nullptr;
    iList.reset(BUXCObjectList::listWithCapacity(n));
    if (!iList) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectQueue* BUXCObjectQueue::init() { return initWithCapacity(kBUXContainerDefaultCapacity); }

BUXCObjectQueue* BUXCObjectQueue::queueWithCapacity(uint64_t n) {
    BUXCObjectQueue* queue = alloc();
    return queue ? BUXFAutorelease(queue->initWithCapacity(n)) : nullptr;
}

BUXCObjectQueue* BUXCObjectQueue::queue() {
    BUXCObjectQueue* queue = alloc();
    return queue ? BUXFAutorelease(queue->init()) : nullptr;
}
