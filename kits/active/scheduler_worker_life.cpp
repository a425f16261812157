// A worker's life: made, started, suspended and restarted, stopped, and its queues flushed.
#include "active/scheduler_parts.h"
#include "active/teardown.h"
#include "bux/release_pool.h"

TUJCActiveSchedulerWorker* TUJFCurrentWorker() {
    return static_cast<TUJCActiveSchedulerWorker*>(BUXFThreadKeyFetch(gActiveSchedulerKey));
}

// --- workers ---

TUJCActiveSchedulerWorker* TUJCActiveSchedulerWorker::initWithSetup_internals_andAffinity(
    const TUJTActiveSchedulerSetup*, TUJTActiveSchedulerInternals* internals, uint32_t affinity) {
    // The thread's initializer runs the spinner's `init`, which makes the command pipe.
    if (!initWithAffinity(affinity)) return nullptr;
    iInternals = internals;
    BUXCObjectPriorityQueue* ready = BUXCObjectPriorityQueue::alloc();
    iRQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(ready ? ready->initWithCapacity(64) : nullptr);
    BUXCObjectPriorityQueue* suspension = iRQueue ? BUXCObjectPriorityQueue::alloc() : nullptr;
    iSQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(suspension ? suspension->initWithCapacity(16) : nullptr);
    BUXCObjectMap* groups = iSQueue ? BUXCObjectMap::alloc() : nullptr;
    iGroups = BUXTRef<BUXCObjectMap>::adopt(groups ? groups->initWithCapacity(8) : nullptr);
    TUJCActiveSchedulerClique* clique = iGroups ? TUJCActiveSchedulerClique::alloc() : nullptr;
    iClique = BUXTRef<TUJCActiveSchedulerClique>::adopt(clique ? clique->init() : nullptr);
    if (!iClique) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerWorker::dealloc() {
    // The loop must have ended before its queues go.
    if (isExecutingButNotTheCaller()) stopAndJoin();
    // Whatever reached the intake after the loop ended (only a worker made whole has queues to
    // flush).
    if (iClique) flush();
    for (const HandedOn& kept : iHandedOn)
        if (kept.mBundle && kept.mBundle->iTally) kept.mBundle->iTally->uncount();
    iHandedOn.clear();
    if (iDeferred.mBundle && iDeferred.mBundle->iTally) iDeferred.mBundle->iTally->uncount();
    iDeferred.mBundle = nullptr;
    iGroups = nullptr;
    iRQueue = nullptr;
    iSQueue = nullptr;
    iClique = nullptr;
    super::dealloc();
}

void TUJCActiveSchedulerWorker::setState(uint32_t state) {
    iInternals->lock();
    iInternals->mSlots[iIndex].mState = state;
    iInternals->mCondition->broadcast();
    iInternals->unlock();
}

void TUJCActiveSchedulerWorker::onStarting() {
    TUJFMarkRuntimeThread();
    BUXFThreadKeyStore(gActiveSchedulerKey, this);
    // The pool of every flash, made once on this thread and set aside until a flash uses it.
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::localPool();
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc();
    iFlashPool = pool ? pool->init() : nullptr;
    if (iFlashPool) BUXCAutoreleasePool::swapWith(outer);
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mEnterCB) setup.mEnterCB(setup.mContext);
    setSpinning(setup.mSpins);
    // Workers hand work to one another: a worker that spins beside one it has just woken (which
    // the system tends to start on the same processor) holds back the very worker it waits for.
    setGivesWay(true);
    setState(kTUJWorkerRunning);
}

void TUJCActiveSchedulerWorker::onStopping() {
    flush();
    if (iFlashPool) {
        // On top again for its end, which hands the thread back its own pool.
        BUXCAutoreleasePool::swapWith(iFlashPool);
        iFlashPool->release();
        iFlashPool = nullptr;
    }
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mLeaveCB) setup.mLeaveCB(setup.mContext);
    BUXFThreadKeyStore(gActiveSchedulerKey, nullptr);
    setState(kTUJWorkerStopped);
}

void TUJCActiveSchedulerWorker::flush() {
    const uint32_t threads = iInternals->mSetup.mThreads;
    TUJCActiveSchedulerHustle* dropped;
    {
        TUJTQueueLockGuard guard(iRQueue);
        dropped = takeIntake();
    }
    completeDropped(dropped);
    BUXCObjectPriorityQueue* queues[2] = {iSQueue, iRQueue};
    for (BUXCObjectPriorityQueue* queue : queues) {
        for (;;) {
            BUXTRef<TUJCActiveSchedulerHustle> hustle;
            {
                TUJTQueueLockGuard guard(queue);
                hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(queue->pop()));
            }
            if (!hustle) break;
            if (hustle->iTally) hustle->iTally->uncount();
            if (hustle->iTarget) {
                TUJFHustleComplete(hustle, true, 1);
            } else if (hustle->iMident && hustle->iSequential) {
                TUJFHustleComplete(hustle, true, threads);
            } else {
                TUJFHustleComplete(hustle, false, 1);
            }
        }
    }
}

void TUJCActiveSchedulerWorker::onSuspended() { setState(kTUJWorkerSuspended); }

void TUJCActiveSchedulerWorker::onRestarted() {
    // Items left in the suspension queue are dropped; their callers are released.
    for (;;) {
        BUXTRef<TUJCActiveSchedulerHustle> hustle;
        {
            TUJTQueueLockGuard guard(iSQueue);
            hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop()));
        }
        if (!hustle) break;
        TUJFHustleComplete(hustle, false, 1);
        if (hustle->iTally) hustle->iTally->uncount();
    }
    setState(kTUJWorkerRunning);
}

void TUJCActiveSchedulerWorker::checkSuspension() {
    const bool suspended = iInternals->mSuspended.load(std::memory_order_acquire);
    if (suspended && !iSuspended) {
        iSuspended = true;
        onSuspended();
    } else if (!suspended && iSuspended) {
        iSuspended = false;
        onRestarted();
    }
}
