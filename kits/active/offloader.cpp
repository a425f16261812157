/*
 * Runs actions on a pool of worker threads that grows with the queue and shrinks when idle, and
 * tells a target when an action ends or overruns its time. A submission wraps the action in an
 * entry, which `queue` pushes under the offloader's lock before the event is signalled; a worker
 * pops it, runs the action with the lock released and schedules the completion notice. A ticker
 * thread counts down the timed entries and sends the time-out notices. One lock guards the queue,
 * the worker lists, the counters and the watch list. Teardown ends the workers first, then the
 * ticker, then fails the entries left over.
 */
#include "active/offloader.h"

#include <atomic>
#include <new>

#include "active/countdown.h"
#include "active/scheduler.h"
#include "active/teardown.h"
#include "bux/channel.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/lock.h"
#include "bux/priority_queue.h"
#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(TUJCActiveOffloaderAction);
BUX_IMPLEMENT_CLASS(TUJCActiveOffloaderWorker);
BUX_IMPLEMENT_CLASS(TUJCActiveOffloaderTicker);
BUX_IMPLEMENT_CLASS(TUJCActiveOffloader);

// The offloader's private record, shared with its workers and its watcher.
struct TUJTActiveOffloaderInternals {
    TUJCActiveOffloader* mOwner = nullptr;
    // A normalised copy of the caller's setup: once the offloader is initialised both pool bounds
    // are at least 1 and the minimum does not exceed the maximum.
    TUJTActiveOffloaderSetup mSetup{};
    BUXTRef<TUJCActiveScheduler> mScheduler;
    // Read and written under the lock; while it is false `queue` refuses every entry.
    bool mRunning = false;
    BUXTRef<BUXCLock> mLock;
    BUXTRef<BUXCCondition> mCondition;  // a worker left the live list
    BUXTRef<BUXCEvent> mEvent;          // wakes the workers; reset by the one that finds the queue empty
    BUXTRef<BUXCObjectPriorityQueue> mQueue;
    BUXTRef<BUXCObjectList> mLive;      // the only references of the running workers
    BUXTRef<BUXCObjectList> mFinished;  // workers whose loop has ended, until released
    BUXTRef<TUJCActiveOffloaderTicker> mWatcher;
    uint32_t mRetiring = 0;  // live workers that decided to end
    uint32_t mStranded = 0;  // ended workers left in the live list (the finished list refused them)
    // Entries taken from the queue whose completion notice has not gone yet (changed under the lock).
    std::atomic<uint32_t> mRunningEntries{0};
    // Set when the offloader goes: the running actions stop taking work that only answers.
    std::atomic<bool> mClosing{false};

    // Workers that take entries.
    uint32_t available() const { return static_cast<uint32_t>(mLive->count()) - mRetiring - mStranded; }
};

namespace {

// The offloader of the action the thread runs, while it runs one.
thread_local TUJTActiveOffloaderInternals* tRunningFor = nullptr;

// Holds the offloader's lock for a scope. It keeps a plain pointer to the lock, so the scope must
// end before the record drops its reference; `dealloc` closes its guarded block before it clears
// `mLock`.
class OffloaderGuard {
public:
    explicit OffloaderGuard(TUJTActiveOffloaderInternals* internals) : iLock(internals->mLock.get()) {
        iLock->lock();
    }
    ~OffloaderGuard() { iLock->unlock(); }
    OffloaderGuard(const OffloaderGuard&) = delete;
    OffloaderGuard& operator=(const OffloaderGuard&) = delete;

private:
    BUXCLock* iLock;
};

// Carries the action to look for into the queue filter and the result back out, since the filter
// has no other way to report a match to `cancel`.
struct CancelRecord {
    TUJBActiveAction* mAction;
    TUJTActiveOffloaderInternals* mInternals;
    bool mMatched;
};

// The completion notice (timeout false) or the time-out notice of an entry with a target.
void notify(TUJCActiveScheduler* scheduler, TUJCActiveOffloaderAction* entry, bool timeout) {
    // An entry without a target runs silently; the plain `submit` calls rely on this, as they pass
    // a null target and an empty code.
    if (!entry->iTarget) return;
    if (entry->iSelector) {
        BUXTSelector selector = timeout ? entry->iTSelector : entry->iSelector;
        // A selector entry may come without a time-out selector; its time-out then passes
        // unannounced.
        if (selector) scheduler->schedule_withSelector_argument_async(entry->iTarget, selector, entry->iAction, true);
    } else {
        scheduler->schedule_withCode_argument_andAncillary_async(entry->iTarget, timeout ? entry->iTCode : entry->iCode,
                                                                 entry->iAction, entry->iAncillary, true);
    }
}

// Ends the action of an entry that will never run.
void abandonEntry(BUXBObject* object, void*) {
    static_cast<TUJCActiveOffloaderAction*>(object)->iAction->abandonWithOutcome(
        static_cast<int32_t>(kBUXStatusFailure));
}

}  // namespace

// --- the pool ---

bool TUJFActiveOffloaderSpawn(TUJTActiveOffloaderInternals* internals, uint32_t n) {
    // The caller holds the lock, because both worker lists are changed here. On a failure the
    // workers already started stay in the pool, so a false result can still mean that some of the
    // `n` were added.
    for (uint32_t i = 0; i < n; i++) {
        TUJCActiveOffloaderWorker* worker = TUJCActiveOffloaderWorker::alloc();
        worker = worker ? worker->initWithInternals_andAffinity(internals, internals->mSetup.mCPUMask) : nullptr;
        if (!worker) return false;
        bool appended = internals->mLive->append(worker) == kBUXStatusOK;
        worker->release();  // the live list holds the only reference
        if (!appended) return false;
        // Room in the finished list for every worker, so that a worker that ends never needs
        // memory to get there.
        uint64_t room = internals->mLive->count() + internals->mFinished->count();
        // The sum covers the case in which every live worker ends before the finished list is next
        // cleared: with 3 live and 2 finished workers it needs room for 5. Should the list still
        // refuse a worker, `onStopping` counts it as stranded.
        if (internals->mFinished->capacity() < room) internals->mFinished->resize(room);
        if (!worker->start()) {
            // A worker whose thread never started would not reach `onStopping`, so nothing else
            // would take it off the live list; it would count as available, and
            // `TUJFActiveOffloaderCancelAll` would wait for it forever.
            internals->mLive->remove(worker);
            return false;
        }
    }
    return true;
}

// Called with the lock held and with `mRunning` already false. It returns when every worker has
// been joined and both lists are empty. An action in progress is not interrupted, so the call
// lasts at least as long as the longest one.
void TUJFActiveOffloaderCancelAll(TUJTActiveOffloaderInternals* internals) {
    BUXCObjectList* live = internals->mLive;
    for (uint64_t i = 0, n = live->count(); i < n; i++) {
        static_cast<TUJCActiveOffloaderWorker*>(live->atIndex(i))->stop();
    }
    // A stopping worker moves itself to the finished list under the lock, which the wait gives
    // up while it waits.
    while (live->count() > internals->mStranded) internals->mCondition->waitWithTimeout(500);
    // A worker gets into this list in the last block of `onStopping` that needs the lock, so
    // joining it while the caller still holds the lock does not block that bookkeeping.
    BUXCObjectList* finished = internals->mFinished;
    for (uint64_t i = 0, n = finished->count(); i < n; i++) {
        static_cast<TUJCActiveOffloaderWorker*>(finished->atIndex(i))->stopAndJoin();
    }
    finished->clear();
    // After the wait the live list holds just the stranded workers. They have been through
    // `onStopping` too, so they are joined in the same way.
    for (uint64_t i = 0, n = live->count(); i < n; i++) {
        static_cast<TUJCActiveOffloaderWorker*>(live->atIndex(i))->stopAndJoin();
    }
    live->clear();
    internals->mStranded = 0;
    internals->mRetiring = 0;
}

// Lets an action ask, from its own worker thread, whether its offloader is going away. On a thread
// that is not running an action for an offloader the answer is false. The acquire load pairs with
// the release store in `dealloc`, which is made without waiting for the lock.
bool TUJFActiveOffloaderClosing() {
    return tRunningFor && tRunningFor->mClosing.load(std::memory_order_acquire);
}

bool TUJFActiveOffloaderSubmit(TUJTActiveOffloaderInternals* internals, TUJCActiveOffloaderAction* entry,
                               uint8_t priority) {
    // Priorities collapse to two levels: 0 stays 0, and anything else, 7 for instance, becomes 1.
    if (internals->mQueue->push_withPriority(entry, priority == 0 ? 0 : 1) != kBUXStatusOK) return false;
    uint32_t workers = internals->available();
    // Set after the push but still under the caller's lock, so no worker can pop the entry and
    // clear the flag before it is set here.
    entry->iAction->setOngoing(true);
    // Busy workers count as available, while the queue holds just the entries nobody has taken.
    // With 2 workers and a maximum of 4, a push that makes the queue 2 long starts nothing (2 < 2
    // is false); the push that makes it 3 starts one more. A failed start is no failure of the
    // submission, since the entry is already queued.
    if (workers < internals->mSetup.mPoolMax && workers < internals->mQueue->count()) {
        TUJFActiveOffloaderSpawn(internals, 1);
    }
    internals->mEvent->signal();
    return true;
}

// Called for the queued entries while `cancel` holds the lock. It matches by action, not by entry,
// because the caller knows nothing of entries, and it ends the watch at the same moment, so a
// withdrawn action sends no time-out notice later.
bool TUJFObjectPriorityQueueFilterCB(BUXBObject* object, uint8_t, void* context) {
    auto* record = static_cast<CancelRecord*>(context);
    auto* entry = static_cast<TUJCActiveOffloaderAction*>(object);
    if (entry->iAction.get() != record->mAction) return false;
    record->mInternals->mWatcher->remove(entry);
    record->mMatched = true;
    return true;
}

// --- TUJCActiveOffloaderAction ---

TUJCActiveOffloaderAction* TUJCActiveOffloaderAction::initWithAction_target_selector(TUJBActiveAction* action,
                                                                                     BUXBObject* target,
                                                                                     BUXTSelector selector) {
    if (!super::init()) return nullptr;
    iAction.reset(action);
    iTarget.reset(target);
    iSelector = selector;
    // Taken here because the entry is built on the submitting thread; by the time a worker runs
    // the action, the current hold would be that of another thread.
    iHold = TUJTWorkHold::current();
    return this;
}

TUJCActiveOffloaderAction* TUJCActiveOffloaderAction::initWithAction_target_code_ancillary(
    TUJBActiveAction* action, BUXBObject* target, BUXTCode code, BUXCDictionary* ancillary) {
    if (!super::init()) return nullptr;
    iAction.reset(action);
    iTarget.reset(target);
    iCode = code;
    iAncillary.reset(ancillary);
    iHold = TUJTWorkHold::current();
    return this;
}

// --- TUJCActiveOffloaderWorker ---

TUJCActiveOffloaderWorker* TUJCActiveOffloaderWorker::initWithInternals_andAffinity(
    TUJTActiveOffloaderInternals* internals, uint32_t affinity) {
    if (!initWithAffinity(affinity)) return nullptr;
    // Not owned. The record outlives the worker's loop because `dealloc` joins the workers before
    // it deletes the record.
    iInternals = internals;
    return this;
}

void TUJCActiveOffloaderWorker::onStarting() {
    TUJFMarkRuntimeThread();
    setTimeout(iInternals->mSetup.mTimeout);
    attachSignal(iInternals->mEvent);
}

void TUJCActiveOffloaderWorker::onStopping() {
    TUJTActiveOffloaderInternals* internals = iInternals;
    {
        OffloaderGuard guard(internals);
        // A retirement is settled under the same guard that takes the worker off the live list, so
        // `available()` does not jump. With 3 live and 1 retiring it gives 2; afterwards 2 live
        // and 0 retiring still give 2. For a stranded worker the count moves from `mRetiring` to
        // `mStranded`, with the same result.
        if (iRetiring) {
            iRetiring = false;
            internals->mRetiring--;
        }
        // Into the finished list first: the live list may hold the only reference.
        if (internals->mFinished->append(this) == kBUXStatusOK) {
            internals->mLive->remove(this);
        } else {
            internals->mStranded++;
        }
        // Wakes `TUJFActiveOffloaderCancelAll`, which then compares the live list with the
        // stranded count again.
        internals->mCondition->broadcast();
    }
    detachSignal();
}

void TUJCActiveOffloaderWorker::onTimedOutAt(int64_t) {
    TUJTActiveOffloaderInternals* internals = iInternals;
    OffloaderGuard guard(internals);
    // Counting the retirement at once keeps workers that time out together from all leaving. With
    // a minimum of 2 and 3 available, the first one retires and brings the count to 2; the next
    // finds 2 > 2 false and stays, although the first may still be in the live list.
    if (!iRetiring && internals->available() > internals->mSetup.mPoolMin) {
        iRetiring = true;
        internals->mRetiring++;
        stop();
    } else if (!iRetiring) {
        // A worker the pool keeps waits for work without looking at the clock, so that an idle
        // program sleeps; the next signal gives it its idle time again (workers started above
        // the minimum then have theirs and end by it).
        setTimeout(0);
    }
}

void TUJCActiveOffloaderWorker::onSignaledAt(int64_t) {
    TUJTActiveOffloaderInternals* internals = iInternals;
    // Undoes the zero that `onTimedOutAt` gave a kept worker, so that it can retire again after
    // this burst of work.
    if (getTimeout() != internals->mSetup.mTimeout) setTimeout(internals->mSetup.mTimeout);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    if (!pool) return;
    internals->mLock->lock();
    // The lock is held whenever this condition is tested and on both ways out of the loop; it is
    // given up only while an entry is being run. A worker told to stop therefore finishes its
    // current entry but takes no further one.
    while (!shouldStop()) {
        auto* entry = static_cast<TUJCActiveOffloaderAction*>(internals->mQueue->pop());  // into `pool`
        if (!entry) break;
        // Raised under the same hold of the lock as the pop, so `idle` cannot look between the two
        // and miss an entry that is neither queued nor counted.
        internals->mRunningEntries.fetch_add(1, std::memory_order_seq_cst);
        internals->mLock->unlock();

        TUJBActiveAction* action = entry->iAction;
        TUJCActiveScheduler* scheduler = internals->mScheduler;
        tRunningFor = internals;
        {
            // The action's work, and its completion notice, count on the submitter's tally.
            TUJTWorkScope scope(entry->iHold.tally());
            // The hooks run without the lock, so an action can itself submit to this offloader or
            // cancel another action, and other workers go on taking entries meanwhile.
            action->onPreparedBy(scheduler);
            // The outcome is stored before the ongoing flag falls, so it is already in place when
            // the action stops being ongoing.
            action->setOutcome(action->onExecutedBy_withAncillary(scheduler, entry->iAncillary));
            action->setOngoing(false);
            action->onDisposedBy(scheduler);

            // The watch ends before the completion notice goes, so a time-out notice (sent under
            // the lock) either went before it or never goes.
            internals->mLock->lock();
            internals->mWatcher->remove(entry);
            internals->mLock->unlock();
            notify(scheduler, entry, false);
        }
        tRunningFor = nullptr;
        // What the action and its entry left in the pool goes before the next entry; the
        // entry's count on the tally ends with it.
        pool->sink();
        internals->mLock->lock();
        internals->mRunningEntries.fetch_sub(1, std::memory_order_seq_cst);
    }
    // The event stays set when a stopping worker leaves entries behind, so that other workers
    // still wake for them. Submissions signal under this same lock, so the reset cannot wipe out
    // the signal of an entry pushed after the count was read.
    if (internals->mQueue->count() == 0) internals->mEvent->reset();
    internals->mLock->unlock();
    pool->release();
}

// --- TUJCActiveOffloaderTicker ---

TUJCActiveOffloaderTicker* TUJCActiveOffloaderTicker::initWithInternals_andAffinity(
    TUJTActiveOffloaderInternals* internals, uint32_t affinity) {
    if (!initWithAffinity(affinity)) return nullptr;
    iInternals = internals;
    BUXCObjectList* list = BUXCObjectList::alloc();
    iAList = BUXTRef<BUXCObjectList>::adopt(list ? list->initWithCapacity(16) : nullptr);
    if (!iAList) {
        release();
        return nullptr;
    }
    return this;
}

// False when the entry is not watched, which is normal: it was submitted without a time-out, or
// its time-out notice has already gone. The caller holds the offloader's lock, as for every use of
// the list.
bool TUJCActiveOffloaderTicker::remove(TUJCActiveOffloaderAction* entry) {
    return iAList->remove(entry) == kBUXStatusOK;
}

bool TUJCActiveOffloaderTicker::timeout_after(TUJCActiveOffloaderAction* entry, uint32_t ms) {
    entry->iDelay = ms;
    // Marks an entry no pass has seen yet. The elapsed time of the next pass runs from the
    // previous one and may begin before this entry existed: a delay of 200 set just before a pass
    // that measures 400 must not be charged with all of it.
    entry->iFresh = true;
    if (iAList->append(entry) != kBUXStatusOK) return false;
    nudge();
    return true;
}

void TUJCActiveOffloaderTicker::onTimedOutAt(int64_t now) { onNudgedOrTimedoutAt(now); }

void TUJCActiveOffloaderTicker::onNudgedAt(int64_t now) { onNudgedOrTimedoutAt(now); }

// One pass of the countdown, on the ticker's thread, whether its wait ran out or a new entry
// nudged it. It charges the time since the previous pass to each watched entry and announces those
// that are due.
void TUJCActiveOffloaderTicker::onNudgedOrTimedoutAt(int64_t now) {
    TUJTActiveOffloaderInternals* internals = iInternals;
    const int64_t elapsed = TUJFActiveElapsedSince(iStamp, now);
    TUJTActiveCountdown countdown;
    {
        OffloaderGuard guard(internals);
        uint64_t i = 0;
        while (i < iAList->count()) {
            auto* entry = static_cast<TUJCActiveOffloaderAction*>(iAList->atIndex(i));
            int64_t overshoot = 0;
            if (!countdown.step(&entry->iDelay, &entry->iFresh, elapsed, &overshoot)) {
                i++;
                continue;
            }
            // The time-out ends the watch and nothing else: the entry stays queued or keeps
            // running, and its completion notice still follows. A target can therefore get both
            // notices, the time-out first.
            notify(internals->mScheduler, entry, true);
            // The index stays put after a removal, because the next entry has moved into this
            // place.
            iAList->removeAtIndex(i);
        }
    }
    // The countdown gathered the remaining delays during the pass, so the next wait is set from
    // them. With nothing left to watch the stamp goes to -1, and idle time is not measured from an
    // old pass.
    setTimeout(countdown.loopTimeout());
    iStamp = countdown.any() ? now : -1;
}

// --- TUJCActiveOffloader ---

TUJCActiveOffloader* TUJCActiveOffloader::initWithScheduler_andSetup(TUJCActiveScheduler* scheduler,
                                                                     const TUJTActiveOffloaderSetup* setup) {
    if (!super::init()) return nullptr;
    iInternals = new (std::nothrow) TUJTActiveOffloaderInternals();
    if (!iInternals || !scheduler || !setup) {
        release();
        return nullptr;
    }
    TUJTActiveOffloaderInternals* internals = iInternals;
    internals->mOwner = this;
    internals->mSetup = *setup;
    TUJTActiveOffloaderSetup& normal = internals->mSetup;
    // Zero bounds become 1 and reversed bounds are exchanged. A minimum of 4 with a maximum of 0
    // first gives 4 and 1, then 1 and 4.
    if (normal.mPoolMin == 0) normal.mPoolMin = 1;
    if (normal.mPoolMax == 0) normal.mPoolMax = 1;
    if (normal.mPoolMax < normal.mPoolMin) std::swap(normal.mPoolMin, normal.mPoolMax);
    internals->mScheduler.reset(scheduler);

    // Each object is made only if the one before it exists, so a failure anywhere leaves the
    // watcher null and the single check below covers the whole chain. The release there runs
    // `dealloc`, which copes with a record that is only partly filled.
    BUXCLock* lock = BUXCLock::alloc();
    internals->mLock = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
    BUXCEvent* event = internals->mLock ? BUXCEvent::alloc() : nullptr;
    internals->mEvent = BUXTRef<BUXCEvent>::adopt(event ? event->init() : nullptr);
    BUXCObjectPriorityQueue* queue = internals->mEvent ? BUXCObjectPriorityQueue::alloc() : nullptr;
    internals->mQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(queue ? queue->initWithCapacity(32) : nullptr);
    BUXCObjectList* live = internals->mQueue ? BUXCObjectList::alloc() : nullptr;
    internals->mLive = BUXTRef<BUXCObjectList>::adopt(live ? live->initWithCapacity(setup->mPoolMax) : nullptr);
    BUXCObjectList* finished = internals->mLive ? BUXCObjectList::alloc() : nullptr;
    internals->mFinished =
        BUXTRef<BUXCObjectList>::adopt(finished ? finished->initWithCapacity(setup->mPoolMax) : nullptr);
    BUXCCondition* condition = internals->mFinished ? BUXCCondition::alloc() : nullptr;
    internals->mCondition =
        BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(internals->mLock) : nullptr);
    TUJCActiveOffloaderTicker* watcher = internals->mCondition ? TUJCActiveOffloaderTicker::alloc() : nullptr;
    internals->mWatcher = BUXTRef<TUJCActiveOffloaderTicker>::adopt(
        watcher ? watcher->initWithInternals_andAffinity(internals, normal.mCPUMask) : nullptr);
    if (!internals->mWatcher || !internals->mWatcher->start()) {
        release();
        return nullptr;
    }

    OffloaderGuard guard(internals);
    TUJFActiveOffloaderSpawn(internals, normal.mPoolMin);  // a shortfall is made up by later submissions
    // Set last, still under the guard: from here on `queue` accepts entries.
    internals->mRunning = true;
    return this;
}

TUJCActiveOffloader* TUJCActiveOffloader::offloaderWithScheduler_andSetup(TUJCActiveScheduler* scheduler,
                                                                          const TUJTActiveOffloaderSetup* setup) {
    TUJCActiveOffloader* offloader = alloc();
    return BUXFAutorelease(offloader ? offloader->initWithScheduler_andSetup(scheduler, setup) : nullptr);
}

void TUJCActiveOffloader::dealloc() {
    // What follows joins the pool's threads, and a thread cannot join itself. When this returns
    // true, the call ends here with nothing torn down.
    if (TUJFDeallocElsewhere(this)) return;
    TUJTActiveOffloaderInternals* internals = iInternals;
    if (internals) {
        if (internals->mLock) {
            // Stored before the lock is taken, so actions already running can see it and cut their
            // work short while this thread is still waiting for the lock.
            internals->mClosing.store(true, std::memory_order_release);
            OffloaderGuard guard(internals);
            // Must be false before the workers are cancelled: the wait in there gives up the lock,
            // and a submission that slips in would otherwise queue its entry and perhaps start a
            // new worker.
            internals->mRunning = false;
            if (internals->mLive && internals->mFinished && internals->mCondition) {
                TUJFActiveOffloaderCancelAll(internals);
            }
        }
        // Outside the guard, because a pass of the ticker takes the lock and a join that held it
        // could wait forever. It comes after the workers are gone, since they still use the
        // watcher when they finish an entry.
        if (internals->mWatcher) internals->mWatcher->stopAndJoin();
        // Entries that never ran go without hooks or notice; their actions end with a failure,
        // so that whoever awaits one of them is woken. No worker is left to take one.
        if (internals->mQueue) internals->mQueue->iterateWithFunction_andContext(&abandonEntry, nullptr);
        internals->mWatcher = nullptr;
        internals->mScheduler = nullptr;
        internals->mCondition = nullptr;
        internals->mEvent = nullptr;
        internals->mQueue = nullptr;
        internals->mLive = nullptr;
        internals->mFinished = nullptr;
        internals->mLock = nullptr;
        delete internals;
        iInternals = nullptr;
    }
    super::dealloc();
}

// Takes over the caller's reference to the entry and releases it whether or not the entry was
// accepted. A null entry, which the submit methods pass on when they could not make one, is simply
// refused.
bool TUJCActiveOffloader::queue(TUJCActiveOffloaderAction* entry, uint8_t priority, bool timed, uint32_t ms) {
    if (!entry) return false;
    TUJTActiveOffloaderInternals* internals = iInternals;
    bool queued = false;
    {
        OffloaderGuard guard(internals);
        if (internals->mRunning) {
            queued = TUJFActiveOffloaderSubmit(internals, entry, priority);
            // Watched under the same hold of the lock as the push. Otherwise a quick worker could
            // finish the entry and end a watch that had not begun, and the watch added afterwards
            // would announce a time-out for finished work.
            if (queued && timed) internals->mWatcher->timeout_after(entry, ms);
        }
        internals->mFinished->clear();  // joins the workers that ended since
    }
    entry->release();
    return queued;
}

bool TUJCActiveOffloader::idle() {
    TUJTActiveOffloaderInternals* internals = iInternals;
    if (!internals) return true;
    OffloaderGuard guard(internals);
    // An entry counts as running until its completion notice has been scheduled and the worker's
    // pool emptied, so true means that no accepted work is queued or in a worker's hands at this
    // moment.
    return internals->mQueue->count() == 0 && internals->mRunningEntries.load(std::memory_order_seq_cst) == 0;
}

// Withdraws an action that is still waiting in the queue. Once a worker has taken its entry there
// is nothing to match: the result is false and the action runs to its end.
bool TUJCActiveOffloader::cancel(TUJBActiveAction* action) {
    if (!action) return false;
    CancelRecord record = {action, iInternals, false};
    {
        OffloaderGuard guard(iInternals);
        iInternals->mQueue->removeWithFilter_context(&TUJFObjectPriorityQueueFilterCB, &record);
    }
    // A withdrawn action never runs: whoever awaits it is woken with a failure. Outside the
    // offloader's lock, which a waiter may hold no part in (the action's lock may be anyone's).
    if (record.mMatched) action->abandonWithOutcome(static_cast<int32_t>(kBUXStatusFailure));
    return record.mMatched;
}

bool TUJCActiveOffloader::submit_withPriority_andNotify_withSelector_timeout_withSelector(
    TUJBActiveAction* action, uint8_t priority, BUXBObject* target, BUXTSelector selector, uint32_t ms,
    BUXTSelector tselector) {
    if (!action) return false;
    TUJCActiveOffloaderAction* entry = TUJCActiveOffloaderAction::alloc();
    entry = entry ? entry->initWithAction_target_selector(action, target, selector) : nullptr;
    // The time-out selector goes in before `queue`: from then on the ticker may read the entry,
    // and this method no longer holds a reference to it.
    if (entry) entry->iTSelector = tselector;
    return queue(entry, priority, true, ms);
}

bool TUJCActiveOffloader::submit_andNotify_withSelector_timeout_withSelector(TUJBActiveAction* action,
                                                                             BUXBObject* target,
                                                                             BUXTSelector selector, uint32_t ms,
                                                                             BUXTSelector tselector) {
    return submit_withPriority_andNotify_withSelector_timeout_withSelector(action, 0, target, selector, ms,
                                                                          tselector);
}

bool TUJCActiveOffloader::submit_withPriority_andNotify_withSelector(TUJBActiveAction* action, uint8_t priority,
                                                                     BUXBObject* target, BUXTSelector selector) {
    if (!action) return false;
    TUJCActiveOffloaderAction* entry = TUJCActiveOffloaderAction::alloc();
    entry = entry ? entry->initWithAction_target_selector(action, target, selector) : nullptr;
    return queue(entry, priority, false, 0);
}

bool TUJCActiveOffloader::submit_andNotify_withSelector(TUJBActiveAction* action, BUXBObject* target,
                                                        BUXTSelector selector) {
    return submit_withPriority_andNotify_withSelector(action, 0, target, selector);
}

bool TUJCActiveOffloader::submit_withPriority_andNotify_withCode_andAncillary_timeout_withCode(
    TUJBActiveAction* action, uint8_t priority, BUXBObject* target, BUXTCode code, BUXCDictionary* ancillary,
    uint32_t ms, BUXTCode tcode) {
    if (!action) return false;
    TUJCActiveOffloaderAction* entry = TUJCActiveOffloaderAction::alloc();
    entry = entry ? entry->initWithAction_target_code_ancillary(action, target, code, ancillary) : nullptr;
    if (entry) entry->iTCode = tcode;
    return queue(entry, priority, true, ms);
}

bool TUJCActiveOffloader::submit_andNotify_withCode_andAncillary_timeout_withCode(TUJBActiveAction* action,
                                                                                  BUXBObject* target, BUXTCode code,
                                                                                  BUXCDictionary* ancillary,
                                                                                  uint32_t ms, BUXTCode tcode) {
    return submit_withPriority_andNotify_withCode_andAncillary_timeout_withCode(action, 0, target, code, ancillary,
                                                                               ms, tcode);
}

bool TUJCActiveOffloader::submit_withPriority_andNotify_withCode_andAncillary(TUJBActiveAction* action,
                                                                              uint8_t priority, BUXBObject* target,
                                                                              BUXTCode code,
                                                                              BUXCDictionary* ancillary) {
    if (!action) return false;
    TUJCActiveOffloaderAction* entry = TUJCActiveOffloaderAction::alloc();
    entry = entry ? entry->initWithAction_target_code_ancillary(action, target, code, ancillary) : nullptr;
    return queue(entry, priority, false, 0);
}

bool TUJCActiveOffloader::submit_andNotify_withCode_andAncillary(TUJBActiveAction* action, BUXBObject* target,
                                                                 BUXTCode code, BUXCDictionary* ancillary) {
    return submit_withPriority_andNotify_withCode_andAncillary(action, 0, target, code, ancillary);
}

bool TUJCActiveOffloader::submit_withPriority(TUJBActiveAction* action, uint8_t priority) {
    return submit_withPriority_andNotify_withCode_andAncillary(action, priority, nullptr, BUXTCode{}, nullptr);
}

bool TUJCActiveOffloader::submit(TUJBActiveAction* action) { return submit_withPriority(action, 0); }

// Counts idle and busy workers alike, but not those that have decided to end, so the number can be
// lower than that of the threads still running.
uint32_t TUJCActiveOffloader::liveWorkers() {
    OffloaderGuard guard(iInternals);
    return iInternals->available();
}

// Covers the entries no worker has taken yet; one that is being run is no longer counted here,
// though `idle` still sees it.
uint32_t TUJCActiveOffloader::waitingEntries() {
    OffloaderGuard guard(iInternals);
    return static_cast<uint32_t>(iInternals->mQueue->count());
}
