// BUXCObjectWorks: a thread-safe registry of prioritised work, one item per submitted object
// (identity decides). Any thread submits an object and may wait for it; the loop thread that
// serves the works takes items out in priority order (255 first, first in first out within a
// priority), runs them and resolves them, or puts them back. Resolving runs the item's
// invocation and wakes every waiter.
//
// Item states: 0 queued, 1 running (taken, not in the queue), 2 done, 3 cancelled while running.
// An item stays registered from its submission until it is resolved or cancelled.
//
// Locks: the works' own object lock guards the enabled flag's changes, the registry, the queue
// and item state changes; the condition's lock is held only to wait and to broadcast. The
// works' lock may be held while taking the condition's lock, never the reverse. Invocations run
// on the resolving thread with the works' lock held, so an invocation must not wait for another
// item of the same works.
//
// Taking an item (`dequeue`) hands the queue's reference to the calling thread's release pool.
#pragma once

#include <atomic>

#include "bux/invocation.h"
#include "bux/lock.h"
#include "bux/object_table.h"
#include "bux/priority_queue.h"

enum : uint32_t {
    kBUXWorksQueued = 0,
    kBUXWorksRunning = 1,
    kBUXWorksDone = 2,
    kBUXWorksCancelled = 3,
};

class BUXCObjectWorksItem : public BUXBObject {
    BUX_CLASS(BUXCObjectWorksItem, BUXBObject)

public:
    // Not retained for the caller; fixed at creation.
    BUXBObject* object() const { return iObject.get(); }
    uint8_t priority() const { return iPriority; }
    // Done or cancelled.
    bool completed() const {
        uint32_t state = this->state();
        return state == kBUXWorksDone || state == kBUXWorksCancelled;
    }
    void setState(uint32_t state) { iState.store(state, std::memory_order_release); }
    uint32_t state() const { return iState.load(std::memory_order_acquire); }
    // Retains the new invocation and releases the old one, under the item's own lock.
    void setInvocation(BUXCInvocation* invocation);
    // Not retained for the caller.
    BUXCInvocation* invocation() const;
    BUXCObjectWorksItem* initWithObject_andPriority(BUXBObject* object, uint8_t priority);

    static BUXCObjectWorksItem* itemWithObject_andPriority(BUXBObject* object, uint8_t priority);

private:
    BUXTRef<BUXBObject> iObject;
    uint8_t iPriority = 0;
    BUXTRef<BUXCInvocation> iInvocation;
    std::atomic<uint32_t> iState{kBUXWorksQueued};
};

class BUXCObjectWorks : public BUXBObject {
    BUX_CLASS(BUXCObjectWorks, BUXBObject)

public:
    // Marks the object's item done, runs its invocation (with the invocation's own object when
    // it has one, else with the submitted object), unregisters it and wakes every waiter. An
    // item resolved while still queued is dropped when `dequeue` meets it.
    void resolve(BUXBObject* object);
    // Puts a taken item back into the queue (state 0). A cancelled item is not queued again;
    // its waiters are woken instead. False when the object has no item or the push fails.
    bool requeue(BUXBObject* object);
    // As `dequeue`, writing the item's priority when an object is given back.
    BUXBObject* dequeueAndPriority(uint8_t* priority);
    // The next queued object (still retained by its item), its item now running. Nothing when
    // disabled or the queue is empty, and nothing when the item met is no longer queued (it was
    // queued twice, or resolved or cancelled meanwhile): the next call goes on with the rest.
    BUXBObject* dequeue();
    // Queued: withdrawn from queue and registry, marked cancelled, its waiters woken; true.
    // Running: marked cancelled and left registered until resolved; false. Cancelled already:
    // false. No item: true.
    bool cancel(BUXBObject* object);
    // As `await`, waiting at most ms in all; false when the time runs out first.
    bool await_withTimeout(BUXBObject* object, uint32_t ms);
    // Waits until the object's item is done or cancelled (true). False at once when the object
    // has no item or the works is disabled, and false when the works is disabled meanwhile.
    bool await(BUXBObject* object);
    // Attaches the invocation that resolving runs; false when disabled or the object has no item.
    bool async_invocation(BUXBObject* object, BUXCInvocation* invocation);
    // Registers and queues the object; false when disabled, already submitted, or out of memory.
    bool submit_withPriority(BUXBObject* object, uint8_t priority);
    bool submit(BUXBObject* object) { return submit_withPriority(object, 0); }
    bool submitted(BUXBObject* object);
    // Disabling refuses submissions, taking and waiting, and wakes every waiter.
    void enable(bool enabled);
    bool isEnabled() const { return iEnabled.load(std::memory_order_acquire); }
    // Registered items (queued, running, or cancelled while running).
    uint64_t count();
    // Entries in the queue, including those `dequeue` will drop: a `dequeue` that gives
    // nothing while this is not 0 met such an entry, and the next one goes on.
    uint64_t pending();
    BUXCObjectWorks* init() override { return initWithCapacity(0); }
    BUXCObjectWorks* initWithCapacity(uint64_t n);

    static BUXCObjectWorks* worksWithCapacity(uint64_t n);

private:
    friend struct BUXCObjectWorksProbe;
    BUXCObjectWorksItem* itemFor(BUXBObject* object) {
        return static_cast<BUXCObjectWorksItem*>(iRegistry->fetchForKey(keyOf(object)));
    }
    static uint64_t keyOf(BUXBObject* object) { return reinterpret_cast<uintptr_t>(object); }
    void wakeWaiters();
    bool waitFor(BUXBObject* object, bool timed, uint32_t ms);

    std::atomic<bool> iEnabled{true};
    BUXTRef<BUXCLock> iLock;
    BUXTRef<BUXCCondition> iCondition;
    BUXTRef<BUXCObjectTable> iRegistry;
    BUXTRef<BUXCObjectPriorityQueue> iQueue;
};
