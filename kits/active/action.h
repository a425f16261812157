// Actions: units of blocking work that an active object hands to the active offloader
// (active/offloader.h), so that they run on an offloader thread instead of on the scheduler
// worker that owns the object.
//
// The offloader drives an action in a fixed order: `setOngoing(true)` when it queues it; then,
// on one of its threads, `onPreparedBy`, `setOutcome(onExecutedBy_withAncillary(...))`,
// `setOngoing(false)` and `onDisposedBy`; then the completion notice, whose argument is the
// action itself. The hooks run on the offloader thread: state of the submitting object belongs
// in the completion notice, which the scheduler delivers on the object's own worker.
//
// A waitable action adds a lock and a condition so that a thread can block until the work has
// been disposed of. The waiter's protocol: lock `mutex()`, call `await` or `awaitWithTimeout`,
// read the result, unlock. The flag is tested with the lock held and cleared under the same
// lock before the broadcast, so a disposal cannot be missed.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/lock.h"
#include "bux/object.h"

class BUXCDictionary;
class TUJCActiveScheduler;

class TUJBActiveAction : public BUXBObject {
    BUX_CLASS(TUJBActiveAction, BUXBObject)

public:
    // What the last run of the work returned; 0 on a new action.
    int32_t outcome() const { return iOutcome.load(std::memory_order_acquire); }
    // True from the moment the offloader accepts the action until its work has run.
    bool ongoing() const { return iOngoing.load(std::memory_order_acquire); }
    // The work itself, on an offloader thread; the base does nothing and returns 0.
    virtual int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary);
    // After the work, once the outcome is stored and the flag cleared.
    virtual void onDisposedBy(TUJCActiveScheduler* scheduler);
    // Just before the work.
    virtual void onPreparedBy(TUJCActiveScheduler* scheduler);
    // Both write under the action's own lock.
    virtual void setOngoing(bool ongoing);
    void setOutcome(int32_t outcome);
    // Ends an action whose work will never run (withdrawn from the queue, or still queued when
    // its offloader goes): the outcome becomes `outcome`, the flag is cleared and every waiter
    // wakes, so nobody waits for a run that never comes. No hook runs.
    virtual void abandonWithOutcome(int32_t outcome);

private:
    std::atomic<int32_t> iOutcome{0};
    std::atomic<bool> iOngoing{false};
};

class TUJBActiveWaitableAction : public TUJBActiveAction {
    BUX_CLASS(TUJBActiveWaitableAction, TUJBActiveAction)

public:
    // The lock a waiter holds around `await` and `awaitWithTimeout`.
    BUXCLock* mutex() const { return iMutex.load(std::memory_order_acquire); }
    // Wakes every waiter.
    void onDisposedBy(TUJCActiveScheduler* scheduler) override;
    void onPreparedBy(TUJCActiveScheduler* scheduler) override;
    // With `mutex` held: the outcome at once when the work is not ongoing; otherwise one timed
    // wait, then 6 when it timed out (the work goes on) or the outcome.
    int32_t awaitWithTimeout(uint32_t ms);
    // With `mutex` held: one untimed wait while the work is ongoing, then the outcome.
    int32_t await();
    // Writes the flag with `mutex` held (not the action's own lock).
    void setOngoing(bool ongoing) override;
    // Outcome and flag written, and the waiters woken, under `mutex`.
    void abandonWithOutcome(int32_t outcome) override;
    void dealloc() override;
    // A new lock and a condition bound to it.
    TUJBActiveWaitableAction* init() override;
    // Shares the given lock (retained), or makes one for null; a condition bound to it.
    TUJBActiveWaitableAction* initWithLock(BUXCLock* lock);

private:
    BUXTRef<BUXCCondition> iCondition;
    std::atomic<BUXCLock*> iMutex{nullptr};  // retained
};
