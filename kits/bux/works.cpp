/*
 * Tracks units of work, one per object, from submission to resolution. A registry finds the item
 * for an object, and a priority queue holds those waiting to run; submission enters both,
 * dequeuing leaves the item registered, and resolving unregisters it. The state in the item
 * decides what dequeue, requeue and cancel may do. This object's lock guards both collections,
 * while waiters sleep on a condition with a separate lock, taken after the object lock when both
 * are needed.
 */
#include "bux/works.h"

BUX_IMPLEMENT_CLASS(BUXCObjectWorksItem);
BUX_IMPLEMENT_CLASS(BUXCObjectWorks);

// --- BUXCObjectWorksItem ---

void BUXCObjectWorksItem::setInvocation(BUXCInvocation* invocation) {
    // Declared before the guard, so it is destroyed after it: the swap leaves the previous
    // invocation here, and its release happens once the item is unlocked.
    BUXTRef<BUXCInvocation> incoming = BUXTRef<BUXCInvocation>::retain(invocation);
    BUXTObjectLockGuard guard(this);
    std::swap(iInvocation, incoming);
}

BUXCInvocation* BUXCObjectWorksItem::invocation() const {
    BUXTObjectLockGuard guard(this);
    return iInvocation.get();
}

BUXCObjectWorksItem* BUXCObjectWorksItem::initWithObject_andPriority(BUXBObject* object, uint8_t priority) {
    if (!BUXBObject::init()) return nullptr;
    iObject.reset(object);
    iPriority = priority;
    return this;
}

BUXCObjectWorksItem* BUXCObjectWorksItem::itemWithObject_andPriority(BUXBObject* object, uint8_t priority) {
    BUXCObjectWorksItem* item = alloc();
    return item ? BUXFAutorelease(item->initWithObject_andPriority(object, priority)) : nullptr;
}

// --- BUXCObjectWorks ---

void BUXCObjectWorks::wakeWaiters() {
    BUXCLock* lock = iLock.get();
    lock->lock();
    iCondition->broadcast();
    lock->unlock();
}

void BUXCObjectWorks::resolve(BUXBObject* object) {
    BUXTObjectLockGuard guard(this);
    BUXCObjectWorksItem* item = itemFor(object);
    if (!item) return;
    // The registry's reference goes below; keep the item until the waiters are woken.
    BUXTRef<BUXCObjectWorksItem> held = BUXTRef<BUXCObjectWorksItem>::retain(item);
    // The invocation runs with this object locked, so submit, dequeue and cancel on other threads
    // wait until it returns. The broadcast to waiters follows it.
    item->setState(kBUXWorksDone);
    if (BUXCInvocation* invocation = item->invocation()) {
        BUXTRef<BUXCInvocation> running = BUXTRef<BUXCInvocation>::retain(invocation);
        // An invocation with its own target keeps it; otherwise the resolved object becomes the
        // target.
        if (running->hasObject()) {
            running->invoke();
        } else {
            running->invokeWithObject(object);
        }
    }
    iRegistry->removeForKey(keyOf(object));
    wakeWaiters();
}

bool BUXCObjectWorks::requeue(BUXBObject* object) {
    BUXTObjectLockGuard guard(this);
    BUXCObjectWorksItem* item = itemFor(object);
    if (!item) return false;
    if (item->state() == kBUXWorksCancelled) {
        wakeWaiters();
        return true;
    }
    // The state changes only after a successful push, so a refused push leaves the item as it was.
    // No dequeue can come between the two steps, as both happen under the lock.
    if (iQueue->push_withPriority(item, item->priority()) != kBUXStatusOK) return false;
    item->setState(kBUXWorksQueued);
    return true;
}

BUXBObject* BUXCObjectWorks::dequeueAndPriority(uint8_t* priority) {
    BUXTObjectLockGuard guard(this);
    // While disabled nothing is popped, so queued work stays for a later enable.
    if (!isEnabled()) return nullptr;
    // The queue's reference goes to the caller's pool; the registry keeps its own.
    auto* item = static_cast<BUXCObjectWorksItem*>(iQueue->pop());
    // An item resolved while still queued is dropped here by its state instead of being run. The
    // priority is written only when an object is returned.
    if (!item || item->state() != kBUXWorksQueued) return nullptr;
    item->setState(kBUXWorksRunning);
    if (priority) *priority = item->priority();
    return item->object();
}

BUXBObject* BUXCObjectWorks::dequeue() { return dequeueAndPriority(nullptr); }

// True means that no work remains for the object, which includes one never submitted. False means
// that a worker has it: the mark set here makes a later requeue decline to queue it again.
bool BUXCObjectWorks::cancel(BUXBObject* object) {
    BUXTObjectLockGuard guard(this);
    BUXCObjectWorksItem* item = itemFor(object);
    if (!item) return true;
    switch (item->state()) {
        case kBUXWorksQueued: {
            // The queue and the registry may hold the last references, yet the state must still be
            // set after both let go.
            BUXTRef<BUXCObjectWorksItem> held = BUXTRef<BUXCObjectWorksItem>::retain(item);
            iQueue->remove(item);
            iRegistry->removeForKey(keyOf(object));
            // A waiter holds the item itself: tell it that the item is gone for good, or it
            // would wait for a resolution that can no longer come.
            item->setState(kBUXWorksCancelled);
            wakeWaiters();
            return true;
        }
        case kBUXWorksRunning:
            item->setState(kBUXWorksCancelled);
            return false;
        case kBUXWorksDone:
            iRegistry->removeForKey(keyOf(object));
            return true;
        default:
            return false;
    }
}

bool BUXCObjectWorks::waitFor(BUXBObject* object, bool timed, uint32_t ms) {
    BUXTRef<BUXCObjectWorksItem> item;
    {
        // The object lock covers only the lookup. Held during the wait it would block resolve,
        // which needs it to finish the item. The retained reference keeps the item readable after
        // the registry drops it.
        BUXTObjectLockGuard guard(this);
        if (!isEnabled()) return false;
        item = BUXTRef<BUXCObjectWorksItem>::retain(itemFor(object));
        if (!item) return false;
    }
    BUXCLock* lock = iLock.get();
    lock->lock();
    uint32_t left = ms;
    // A resolution or a disabling changes its state before it broadcasts under this lock, so
    // each test below either sees the change or is followed by the wake-up.
    while (!item->completed() && isEnabled()) {
        if (!timed) {
            iCondition->wait();
        } else if (!iCondition->waitWithTimeout_reminder(left, &left)) {
            break;  // the time ran out; other items completing meanwhile do not extend it
        }
    }
    lock->unlock();
    // Tested once more, so an item that completed just as the time ran out still counts, while a
    // disabling answers false unless the item is complete.
    return item->completed();
}

bool BUXCObjectWorks::await_withTimeout(BUXBObject* object, uint32_t ms) { return waitFor(object, true, ms); }

bool BUXCObjectWorks::await(BUXBObject* object) { return waitFor(object, false, 0); }

bool BUXCObjectWorks::async_invocation(BUXBObject* object, BUXCInvocation* invocation) {
    BUXTObjectLockGuard guard(this);
    if (!isEnabled()) return false;
    BUXCObjectWorksItem* item = itemFor(object);
    // A resolved object is no longer registered, so an invocation offered too late is refused and
    // will not run.
    if (!item) return false;
    item->setInvocation(invocation);
    return true;
}

bool BUXCObjectWorks::submit_withPriority(BUXBObject* object, uint8_t priority) {
    if (!object) return false;
    BUXTObjectLockGuard guard(this);
    if (!isEnabled() || iRegistry->containsKey(keyOf(object))) return false;
    // Made and owned here rather than pooled: submitters need no release pool.
    BUXCObjectWorksItem* fresh = BUXCObjectWorksItem::alloc();
    BUXTRef<BUXCObjectWorksItem> item =
        BUXTRef<BUXCObjectWorksItem>::adopt(fresh ? fresh->initWithObject_andPriority(object, priority) : nullptr);
    if (!item) return false;
    if (iRegistry->store_forKey(item, keyOf(object)) != kBUXStatusOK) return false;
    // A failed push takes the registration back; otherwise the object would count as submitted,
    // block a new submission and never be dequeued.
    if (iQueue->push_withPriority(item, priority) != kBUXStatusOK) {
        iRegistry->removeForKey(keyOf(object));
        return false;
    }
    return true;
}

bool BUXCObjectWorks::submitted(BUXBObject* object) {
    BUXTObjectLockGuard guard(this);
    return iRegistry->containsKey(keyOf(object));
}

void BUXCObjectWorks::enable(bool enabled) {
    {
        BUXTObjectLockGuard guard(this);
        iEnabled.store(enabled, std::memory_order_release);
    }
    // Waiters test the enabled flag too, so disabling must wake them. Enabling needs no broadcast,
    // as waitFor turns callers away while disabled.
    if (!enabled) wakeWaiters();
}

uint64_t BUXCObjectWorks::count() {
    BUXTObjectLockGuard guard(this);
    return iRegistry->count();
}

// Counts only what is still queued: after three submissions and one dequeue this gives 2, while
// count gives 3.
uint64_t BUXCObjectWorks::pending() {
    BUXTObjectLockGuard guard(this);
    return iQueue->count();
}

BUXCObjectWorks* BUXCObjectWorks::initWithCapacity(uint64_t n) {
    if (!BUXBObject::init()) return nullptr;
    BUXCLock* lock = BUXCLock::alloc();
    iLock = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
    BUXCCondition* condition = iLock ? BUXCCondition::alloc() : nullptr;
    iCondition = BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(iLock) : nullptr);
    BUXCObjectTable* registry = BUXCObjectTable::alloc();
    iRegistry = BUXTRef<BUXCObjectTable>::adopt(registry ? registry->initWithCapacity(n) : nullptr);
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::alloc();
    iQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(queue ? queue->initWithCapacity(n) : nullptr);
    // One test covers all four parts, since the other methods use them without checking. The
    // condition is built on iLock, so it is not attempted without it.
    if (!iLock || !iCondition || !iRegistry || !iQueue) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectWorks* BUXCObjectWorks::worksWithCapacity(uint64_t n) {
    BUXCObjectWorks* works = alloc();
    return works ? BUXFAutorelease(works->initWithCapacity(n)) : nullptr;
}
