/*
 * Keeps an action's result and running flag, and lets threads block until the work is over. Both
 * values are written under a lock but read as plain atomics, so polling them takes no lock. The
 * waitable kind changes its flag under a mutex to which its condition is bound; disposal and
 * abandonment broadcast under that same mutex to wake the threads that wait.
 */
#include "active/action.h"

#include "bux/status.h"

BUX_IMPLEMENT_CLASS(TUJBActiveAction);
BUX_IMPLEMENT_CLASS(TUJBActiveWaitableAction);

// --- TUJBActiveAction ---

int32_t TUJBActiveAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) { return 0; }

void TUJBActiveAction::onDisposedBy(TUJCActiveScheduler*) {}

void TUJBActiveAction::onPreparedBy(TUJCActiveScheduler*) {}

void TUJBActiveAction::setOngoing(bool ongoing) {
    BUXTObjectLockGuard guard(this);
    iOngoing.store(ongoing, std::memory_order_release);
}

void TUJBActiveAction::setOutcome(int32_t outcome) {
    BUXTObjectLockGuard guard(this);
    iOutcome.store(outcome, std::memory_order_release);
}

void TUJBActiveAction::abandonWithOutcome(int32_t outcome) {
    // The outcome goes in before the flag is cleared, so a thread that sees ongoing() turn false
    // already reads the final outcome.
    setOutcome(outcome);
    setOngoing(false);
}

// --- TUJBActiveWaitableAction ---

TUJBActiveWaitableAction* TUJBActiveWaitableAction::init() { return initWithLock(nullptr); }

TUJBActiveWaitableAction* TUJBActiveWaitableAction::initWithLock(BUXCLock* lock) {
    if (!super::init()) return nullptr;
    if (lock) {
        // A lock passed in is retained and a new one is already owned, so iMutex holds one
        // reference either way, which dealloc gives back.
        lock->retain();
    } else {
        lock = BUXCLock::alloc();
        lock = lock ? lock->init() : nullptr;
    }
    iMutex.store(lock, std::memory_order_release);
    BUXCCondition* condition = lock ? BUXCCondition::alloc() : nullptr;
    iCondition = BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(lock) : nullptr);
    // A lock that could not be made ends here too, since no condition is created without one.
    if (!iCondition) {
        release();
        return nullptr;
    }
    return this;
}

void TUJBActiveWaitableAction::dealloc() {
    iCondition = nullptr;
    BUXCLock* lock = iMutex.exchange(nullptr, std::memory_order_acq_rel);
    if (lock) lock->release();
    super::dealloc();
}

void TUJBActiveWaitableAction::setOngoing(bool ongoing) {
    BUXCLock* lock = mutex();
    lock->lock();
    TUJBActiveAction::setOngoing(ongoing);
    lock->unlock();
}

void TUJBActiveWaitableAction::onPreparedBy(TUJCActiveScheduler*) {}

void TUJBActiveWaitableAction::onDisposedBy(TUJCActiveScheduler*) {
    // The flag was cleared under the lock just before, so a waiter either saw it clear or is
    // already waiting and gets this broadcast.
    BUXCLock* lock = mutex();
    lock->lock();
    iCondition->broadcast();
    lock->unlock();
}

void TUJBActiveWaitableAction::abandonWithOutcome(int32_t outcome) {
    // As for a disposal: a waiter that tested the flag before it was cleared gets the broadcast.
    BUXCLock* lock = mutex();
    lock->lock();
    TUJBActiveAction::abandonWithOutcome(outcome);
    iCondition->broadcast();
    lock->unlock();
}

int32_t TUJBActiveWaitableAction::await() {
    // A finished action must skip the wait, because its broadcast has already gone out. On a new
    // action this returns 0 at once.
    if (ongoing()) iCondition->wait();
    return outcome();
}

int32_t TUJBActiveWaitableAction::awaitWithTimeout(uint32_t ms) {
    if (!ongoing()) return outcome();
    if (!iCondition->waitWithTimeout(ms)) return static_cast<int32_t>(kBUXStatusTimedOut);
    return outcome();
}
