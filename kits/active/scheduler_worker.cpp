// A worker's serving: pushing onto its queues, the wake that serves them, turn stamps, the
// delivery window and the bundles handed on to the members it serves itself.
#include <chrono>
#include <new>

#include "active/scheduler_parts.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerWorker);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerBundle);

// --- bundles and the delivery window ---

void TUJCActiveSchedulerBundle::add(BUXBObject* argument, uint64_t serial) {
    if (argument) argument->retain();
    iEntries[iCount++] = Entry{argument, serial};
}

void TUJCActiveSchedulerBundle::clear() {
    for (uint32_t i = 0; i < iCount; i++) {
        if (iEntries[i].mArgument) iEntries[i].mArgument->release();
    }
    iCount = 0;
}

void TUJCActiveSchedulerBundle::dealloc() {
    clear();
    super::dealloc();
}

namespace {
thread_local TUJTDeliveryWindow* tDeliveryWindow = nullptr;
// The worker whose ready queue the calling thread is serving, or null.
thread_local TUJCActiveSchedulerWorker* tServingWorker = nullptr;

// The work item that gives a bundle's arguments to the members of `group`; null when out of
// memory.
BUXTRef<TUJCActiveSchedulerHustle> bundleItem(BUXTRef<TUJCActiveSchedulerBundle> bundle, BUXTRef<BUXBObject> group,
                                              TUJTActiveFunction function, BUXTCode code) {
    TUJCActiveSchedulerHustle* made = TUJCActiveSchedulerHustle::allocReused();
    if (!made || !made->initWithType(kTUJHustleCoalesce)) return nullptr;
    BUXTRef<TUJCActiveSchedulerHustle> hustle = BUXTRef<TUJCActiveSchedulerHustle>::adopt(made);
    hustle->iCode = code;
    hustle->iFunction = function;
    hustle->iArgument.reset(bundle);
    hustle->iMident = std::move(group);
    hustle->iBundled = true;
    hustle->iTally = hustle->iArgument ? static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get())->iTally
                                       : nullptr;
    return hustle;
}

// Posts a bundle of group deliveries as one work item, under the scheduler lock, to the workers
// that may hold members of the group but `except` (nothing: to all of them).
void postBundle(TUJTActiveSchedulerInternals* internals, BUXTRef<TUJCActiveSchedulerBundle> bundle,
                BUXTRef<BUXBObject> group, TUJTActiveFunction function, BUXTCode code, uint8_t priority,
                const TUJCActiveSchedulerWorker* except = nullptr) {
    // The workers to wake are woken once the lock is let go (or, when the thread held it
    // already, as a synchronous delivery wakes them).
    TUJTDeferredWakes wakes;
    internals->lock();
    if (internals->mRunning.load(std::memory_order_acquire)) {
        if (BUXTRef<TUJCActiveSchedulerHustle> hustle =
                bundleItem(std::move(bundle), std::move(group), function, code)) {
            if (except) hustle->iExcept = except->iIndex + 1;
            internals->mOwner->coalesce_sequentially_async_priority(hustle, false, true, priority);
        }
    }
    internals->unlock();
}

}  // namespace

TUJTDeliveryWindow::TUJTDeliveryWindow(TUJTActiveSchedulerInternals* internals)
    : iInternals(internals), iOuter(tDeliveryWindow) {
    tDeliveryWindow = this;
}

TUJTDeliveryWindow::~TUJTDeliveryWindow() {
    runNotices();
    if (iBundle) flush();
    tDeliveryWindow = iOuter;
}

bool TUJTDeliveryWindow::keepNotice(TUJTItemEndNotice notice, BUXBObject* object) {
    if (iFewCount < kFewNotices && iNotices.empty()) {
        iFewNotices[iFewCount++] = Notice{notice, BUXTRef<BUXBObject>::retain(object)};
        return true;
    }
    try {
        iNotices.push_back(Notice{notice, BUXTRef<BUXBObject>::retain(object)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void TUJTDeliveryWindow::runNotices() {
    // By index: a notice may ask for another, which runs in this same walk.
    for (size_t i = 0; i < iFewCount + iNotices.size(); ++i) {
        Notice& at = i < iFewCount ? iFewNotices[i] : iNotices[i - iFewCount];
        TUJTItemEndNotice notice = at.mNotice;
        BUXTRef<BUXBObject> object = std::move(at.mObject);
        notice(object.get());
    }
    iFewCount = 0;
    iNotices.clear();
}

bool TUJFNoticeAtItemEnd(TUJTItemEndNotice notice, BUXBObject* object) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    return window && notice && window->keepNotice(notice, object);
}

bool TUJTDeliveryWindow::gather(TUJTActiveSchedulerInternals* internals, BUXBObject* group,
                                TUJTActiveFunction function, BUXTCode code, BUXBObject* argument, uint8_t priority) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (!window || window->iInternals != internals || !group || !function) return false;
    if (!internals->mRunning.load(std::memory_order_acquire)) return false;
    TUJCWorkTally* tally = TUJFCurrentWorkTally();
    if (window->iBundle && (window->iGroup.get() != group || window->iFunction != function ||
                            !(window->iCode == code) || window->iPriority != priority ||
                            window->iBundle->iTally != tally)) {
        window->flush();
    }
    if (!window->iBundle) {
        TUJCActiveSchedulerBundle* made = TUJCActiveSchedulerBundle::alloc();
        if (!made || !made->init()) return false;
        window->iBundle = BUXTRef<TUJCActiveSchedulerBundle>::adopt(made);
        window->iBundle->iTally = tally;
        window->iGroup.reset(group);
        window->iFunction = function;
        window->iCode = code;
        window->iPriority = priority;
    }
    // Numbered as a post would be, so that a member joining from here on does not get it: a
    // join takes the next number, which this one then equals. A plain read: no locked
    // instruction on a line every worker shares, and arguments may share a number.
    window->iBundle->add(argument, internals->mGroupSerial.load(std::memory_order_seq_cst) + 1);
    if (window->iBundle->full()) window->flush();
    return true;
}

void TUJTDeliveryWindow::flush() {
    // Taken out first: the lock below would otherwise post it again.
    BUXTRef<TUJCActiveSchedulerBundle> bundle = std::move(iBundle);
    BUXTRef<BUXBObject> group = std::move(iGroup);
    if (!bundle || bundle->iCount == 0) return;
    // Members on the serving worker, nothing queued there ahead of it: served there after the
    // item, where it would have been popped (and posted to the other workers with members); with
    // items queued there and members there alone, pushed onto its intake as the post would.
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (worker && worker->iInternals == iInternals && worker->handOn(bundle, group, iFunction, iCode, iPriority))
        return;
    postBundle(iInternals, std::move(bundle), std::move(group), iFunction, iCode, iPriority);
}

void TUJFDeliveryWindowFlush(TUJTActiveSchedulerInternals* internals) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (window && window->pending() && internals == window->internals()) window->flush();
    // After the window: what it handed on may have joined the other workers' part kept.
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (worker && worker->iInternals == internals && worker->deferring()) worker->postDeferred();
}

void TUJFHandOffNow() {
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (!worker) return;
    BUXBSpinner::watchNextWake();
    TUJFDeliveryWindowFlush(worker->iInternals);
    worker->payLetWokenRun();
}

bool TUJFWorkWaiting() {
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (!worker) return false;
    if (worker->handingOn() || worker->iIntake.load(std::memory_order_seq_cst) != nullptr) return true;
    TUJTQueueLockGuard guard(worker->iRQueue);
    return worker->iRQueue->count() != 0;
}

bool TUJFDeliveryWindowPending(const TUJTActiveSchedulerInternals* internals) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (window && window->pending() && window->internals() == internals) return true;
    const TUJCActiveSchedulerWorker* worker = tServingWorker;
    return worker && worker->iInternals == internals && worker->deferring();
}

namespace {

// --- turn stamps ---

// The stamp of the item a worker serves: uses left (0: read the clock) and the time read.
struct TurnStamp {
    uint32_t mUses = 0;
    double mNow = 0.0;
};
thread_local TurnStamp tTurnStamp;
// Whether a TUJTTurnClock lives on this thread.
thread_local bool tTurnClock = false;

thread_local TUJTDeferredWakes* tDeferredWakes = nullptr;

}  // namespace

double TUJFTurnNowInS() {
    TurnStamp& stamp = tTurnStamp;
    if (stamp.mUses == 0) {
        stamp.mNow = BUXFNowInS();
        // Only a worker serving an item keeps it; the item's end forgets it.
        if (!tServingWorker && !tTurnClock) return stamp.mNow;
        stamp.mUses = kTUJTurnStampUses;
    }
    stamp.mUses--;
    return stamp.mNow;
}

TUJTTurnClock::TUJTTurnClock() : iOuter(tTurnClock) {
    tTurnClock = true;
    tTurnStamp.mUses = 0;
}

TUJTTurnClock::~TUJTTurnClock() {
    tTurnClock = iOuter;
    tTurnStamp.mUses = 0;
}

// --- pushing onto the queues ---

bool TUJCActiveSchedulerWorker::push_withPriority(TUJCActiveSchedulerHustle* hustle, uint8_t priority,
                                                  bool suspension) {
    // A worker whose thread never started serves nothing; work is never left with it.
    if (!iInternals->started(iIndex)) return false;
    // A queue that held nothing was served to the end: wake the worker. While a floor holds
    // items back the queue is never empty, so every push wakes it then. A worker that is awake
    // takes the wake from memory; only a sleeping one costs a write into its pipe. A worker
    // that pushes onto its own ready queue while it serves it needs no wake: it serves the
    // queue until it is empty.
    // Counted before any worker can see it: its serving ends the count.
    TUJCWorkTally* tally = hustle->iTally;
    if (tally) tally->count();
    bool held;
    if (!suspension && (hustle->iTarget || hustle->iSequential || hustle->iSingle)) {
        hustle->retain();
        hustle->iIntakePriority = priority;
        TUJCActiveSchedulerHustle* head = iIntake.load(std::memory_order_relaxed);
        do {
            hustle->iLink = head;
        } while (!iIntake.compare_exchange_weak(head, hustle, std::memory_order_seq_cst, std::memory_order_relaxed));
        // An intake that held items has a wake pending for them, or is being served.
        held = head != nullptr;
    } else {
        BUXCObjectPriorityQueue* queue = suspension ? iSQueue.get() : iRQueue.get();
        TUJCActiveSchedulerHustle* dropped = nullptr;
        bool pushed;
        {
            TUJTQueueLockGuard guard(queue);
            if (!suspension) dropped = takeIntake();
            pushed = queue->push_withPriority(hustle, priority) == kBUXStatusOK;
            held = queue->count() != 1;
        }
        completeDropped(dropped);
        if (!pushed) {
            if (tally) tally->uncount();
            return false;
        }
    }
    if (!suspension && tServingWorker == this) return true;
    if (!held || iInternals->mFloor.load(std::memory_order_relaxed) != 0) {
        if (!TUJTDeferredWakes::defer(this)) wake(kTUJWorkerServe);
    }
    return true;
}

TUJTDeferredWakes::TUJTDeferredWakes() : iOuter(tDeferredWakes) { tDeferredWakes = this; }

TUJTDeferredWakes::~TUJTDeferredWakes() {
    tDeferredWakes = iOuter;
    for (uint32_t i = 0; i < iCount; i++) iWorkers[i]->wake(kTUJWorkerServe);
}

bool TUJTDeferredWakes::defer(TUJCActiveSchedulerWorker* worker) {
    TUJTDeferredWakes* wakes = tDeferredWakes;
    if (!wakes) return false;
    for (uint32_t i = 0; i < wakes->iCount; i++) {
        if (wakes->iWorkers[i] == worker) return true;
    }
    if (wakes->iCount == kSlots) return false;
    wakes->iWorkers[wakes->iCount++] = worker;
    return true;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerWorker::takeIntake() {
    // Sequentially consistent, as the pushes and the wake are: a push that found a wake pending
    // (and so woke nobody) comes before the pending wake is taken, and this look comes after.
    TUJCActiveSchedulerHustle* chain =
        iIntake.load(std::memory_order_seq_cst) ? iIntake.exchange(nullptr, std::memory_order_seq_cst) : nullptr;
    // Newest first: turn it round so that items of one priority keep their push order.
    TUJCActiveSchedulerHustle* oldest = nullptr;
    while (chain) {
        TUJCActiveSchedulerHustle* next = chain->iLink;
        chain->iLink = oldest;
        oldest = chain;
        chain = next;
    }
    TUJCActiveSchedulerHustle* dropped = nullptr;
    while (oldest) {
        TUJCActiveSchedulerHustle* hustle = oldest;
        oldest = hustle->iLink;
        hustle->iLink = nullptr;
        if (iRQueue->push_withPriority(hustle, hustle->iIntakePriority) != kBUXStatusOK) {
            // No room for it: handed back, still holding the intake's reference.
            hustle->iLink = dropped;
            dropped = hustle;
            continue;
        }
        hustle->release();  // the intake's reference; the queue holds its own
    }
    return dropped;
}

void TUJCActiveSchedulerWorker::completeDropped(TUJCActiveSchedulerHustle* dropped) {
    while (dropped) {
        TUJCActiveSchedulerHustle* hustle = dropped;
        dropped = hustle->iLink;
        hustle->iLink = nullptr;
        // Dropped as at the end, and its caller released.
        BUXFLog("0x%p TUJCActiveSchedulerWorker dropped a work item: no memory", static_cast<void*>(this));
        TUJFHustleComplete(hustle, hustle->iTarget != nullptr,
                           hustle->iTarget || hustle->iSingle ? 1 : iInternals->mSetup.mThreads);
        if (hustle->iTally) hustle->iTally->uncount();
        hustle->release();  // the intake's reference
    }
}

// --- serving the queues ---

void TUJCActiveSchedulerWorker::onFlashed_at(uint32_t value, int64_t) {
    // Awake before it looks at its queues, so that an item is never taken unseen by an idle look.
    iTurns.fetch_add(1, std::memory_order_seq_cst);
    iAwake.store(true, std::memory_order_seq_cst);
    iInternals->mBusy.fetch_add(1, std::memory_order_seq_cst);
    struct Asleep {
        std::atomic<bool>& mAwake;
        TUJTActiveSchedulerInternals* mInternals;
        ~Asleep() {
            mAwake.store(false, std::memory_order_seq_cst);
            if (mInternals->mBusy.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
            TUJTIdleNotice notice = mInternals->mIdleNotice.load(std::memory_order_seq_cst);
            if (notice) notice(mInternals->mIdleContext.load(std::memory_order_seq_cst));
        }
    } asleep{iAwake, iInternals};
    // A release pool for this flash: the worker's own, put on top for the flash and sunk at its
    // end, or a new one when the worker could not make its own.
    BUXCAutoreleasePool* outer = nullptr;
    BUXCAutoreleasePool* pool = nullptr;
    if (iFlashPool) {
        outer = BUXCAutoreleasePool::swapWith(iFlashPool);
    } else {
        pool = BUXCAutoreleasePool::alloc();
        pool = pool ? pool->init() : nullptr;
    }
    checkSuspension();
    if (value == kTUJWorkerServe) {
        if (iInternals->mSuspended.load(std::memory_order_acquire)) {
            serveSuspended();
        } else {
            iServedPaced = iServedOther = false;
            serveReady();
            if (iServedPaced && !iServedOther) skipSpin();
        }
    } else if (value == kTUJWorkerDetachAll) {
        detachEach(nullptr);
        iClique->clear();
    }
    checkSuspension();
    if (iFlashPool) {
        iFlashPool->sink();
        BUXCAutoreleasePool::swapWith(outer);
    } else if (pool) {
        pool->release();
    }
}

void TUJCActiveSchedulerWorker::drainFlashPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

void TUJCActiveSchedulerWorker::serveSuspended() {
    uint32_t served = 0;
    while (iInternals->mSuspended.load(std::memory_order_acquire) && !shouldStop()) {
        TUJCActiveSchedulerHustle* hustle;
        {
            TUJTQueueLockGuard guard(iSQueue);
            hustle = static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop());
        }
        if (!hustle) break;
        TUJCWorkTally* tally = hustle->iTally;
        {
            TUJTWorkScope scope(tally);
            for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
                execute_withHustle(record, hustle);
            }
        }
        TUJFHustleComplete(hustle, false, 1);
        if (tally) tally->uncount();
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
}

void TUJCActiveSchedulerWorker::serveReady() {
    // Marks the thread as serving this worker's ready queue until the queue is empty (or the
    // serving stops for a suspension or the end, after which a restart wakes every worker).
    struct Serving {
        explicit Serving(TUJCActiveSchedulerWorker* worker) : iOuter(tServingWorker) { tServingWorker = worker; }
        ~Serving() {
            tServingWorker = iOuter;
            tTurnStamp.mUses = 0;
        }
        TUJCActiveSchedulerWorker* iOuter;
    } serving(this);
    uint32_t served = 0;
    for (;;) {
        // Bundles handed on by the item before come first: nothing was queued ahead of them.
        // They are served within that item's turn, so they keep its stamp (still read anew after
        // kTUJTurnStampUses uses).
        if (!iHandedOn.empty()) {
            if (deferring() && ++iDeferred.mServes % kTUJDeferredLookEvery == 0 &&
                std::chrono::steady_clock::now() - iDeferred.mSince > std::chrono::microseconds(kTUJDeferredMaxUS)) {
                postDeferred();
            }
            serveHandedOn();
            if (iInternals->mSuspended.load(std::memory_order_acquire) || shouldStop()) break;
            if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
            continue;
        }
        // Nothing handed on is left: the other workers' part kept goes before the next pop.
        if (deferring()) postDeferred();
        TUJCActiveSchedulerHustle* hustle;
        uint8_t priority = 0;
        TUJCActiveSchedulerHustle* dropped;
        {
            TUJTQueueLockGuard guard(iRQueue);
            dropped = takeIntake();
            hustle = static_cast<TUJCActiveSchedulerHustle*>(
                iRQueue->popWithin_and_andGivePriority(iInternals->mFloor.load(std::memory_order_relaxed), 255,
                                                       &priority));
        }
        completeDropped(dropped);
        if (!hustle) break;
        tTurnStamp.mUses = 0;
        // The item's work, and all it makes, counts on its tally until its window has posted
        // what it gathered and run its notices.
        TUJCWorkTally* tally = hustle->iTally;
        {
            TUJTWorkScope scope(tally);
            if (hustle->iCondition || hustle->iSequential) {
                serveItem(hustle, priority);
            } else {
                // Nobody waits for this item: what it sends to groups goes out in bundles.
                TUJTDeliveryWindow window(iInternals);
                serveItem(hustle, priority);
            }
        }
        if (tally) tally->uncount();
        if (iInternals->mSuspended.load(std::memory_order_acquire) || shouldStop()) break;
        // A long burst lets go of its served items a chunk at a time, so that memory stays
        // bounded and warm however long the queue keeps filling.
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
    // The serving stopped (a suspension, the end) before what was handed on: it waits in the
    // ready queue as if it had been posted, after the other workers' part kept.
    if (deferring()) postDeferred();
    postHandedOn();
}

// --- bundles handed on ---

bool TUJCActiveSchedulerWorker::handOn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                       TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    if (tServingWorker != this || iHandedOn.size() >= kTUJHandedOnMax ||
        !internals->mRunning.load(std::memory_order_acquire) ||
        internals->mSuspended.load(std::memory_order_acquire) ||
        internals->mFloor.load(std::memory_order_relaxed) > priority || shouldStop()) {
        return false;
    }
    auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group.get()));
    const TUJCActiveSchedulerPresence* presence = clique ? clique->iPresence.get() : nullptr;
    if (!presence || clique->count() == 0) return false;
    // Other workers that may hold members (joins asked of them count) get it as a post.
    bool others = false;
    for (uint32_t w = 0; w < internals->mSetup.mThreads && !others; w++) others = w != iIndex && presence->holds(w);
    // Nothing queued ahead of it here: an item that arrives from here on comes after it, as it
    // would after the post.
    bool queued;
    {
        TUJTQueueLockGuard guard(iRQueue);
        queued = iRQueue->count() != 0 || iIntake.load(std::memory_order_seq_cst) != nullptr;
    }
    if (queued) return !others && queueOwn(bundle, group, function, code, priority);
    // The other workers' part joins the one kept from the bundles handed on before it, when it
    // fits there; this worker then serves the bundle itself.
    const Deferred& deferred = iDeferred;
    const bool joins = others && deferring() && deferred.mGroup.get() == group.get() &&
                       deferred.mFunction == function && deferred.mCode == code && deferred.mPriority == priority &&
                       deferred.mBundle->iTally == bundle->iTally &&
                       deferred.mBundle->iCount + bundle->iCount <= TUJCActiveSchedulerBundle::kCapacity;
    const bool copies = others && !joins;
    HandedOn kept{{nullptr, nullptr, function, code, priority}, internals->mDrainCounter.load(std::memory_order_acquire)};
    if (copies) {
        // The other workers' part keeps the bundle: this one serves a copy.
        TUJCActiveSchedulerBundle* copy = TUJCActiveSchedulerBundle::alloc();
        if (!copy || !copy->init()) return false;
        kept.mBundle = BUXTRef<TUJCActiveSchedulerBundle>::adopt(copy);
        copy->iTally = bundle->iTally;
        for (uint32_t i = 0; i < bundle->iCount; i++) copy->add(bundle->iEntries[i].mArgument, bundle->iEntries[i].mSerial);
        kept.mGroup = group;
    } else {
        kept.mBundle = std::move(bundle);
        kept.mGroup = std::move(group);
    }
    // Kept here, it counts on its tally until served (or posted after all).
    TUJCWorkTally* tally = kept.mBundle->iTally;
    if (tally) tally->count();
    try {
        iHandedOn.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
        if (tally) tally->uncount();
        // Posted as usual after all.
        if (!copies) {
            bundle = std::move(kept.mBundle);
            group = std::move(kept.mGroup);
        }
        return false;
    }
    if (joins) {
        const TUJCActiveSchedulerBundle* served = iHandedOn.back().mBundle.get();
        for (uint32_t i = 0; i < served->iCount; i++)
            iDeferred.mBundle->add(served->iEntries[i].mArgument, served->iEntries[i].mSerial);
        if (iDeferred.mBundle->full()) postDeferred();
    } else if (copies) {
        deferOthers(bundle, group, function, code, priority);
    }
    return true;
}

void TUJCActiveSchedulerWorker::deferOthers(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                            TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    // Another group, function, code or priority, or no room: what is kept goes first.
    if (deferring()) postDeferred();
    // Kept here, it counts on its tally until posted.
    if (bundle->iTally) bundle->iTally->count();
    iDeferred.mBundle = std::move(bundle);
    iDeferred.mGroup = std::move(group);
    iDeferred.mFunction = function;
    iDeferred.mCode = code;
    iDeferred.mPriority = priority;
    iDeferred.mSince = std::chrono::steady_clock::now();
    iDeferred.mServes = 0;
    if (iDeferred.mBundle->full()) postDeferred();
}

void TUJCActiveSchedulerWorker::postDeferred() {
    // Taken out first: the scheduler lock the post takes would otherwise post it again.
    Deferred kept = std::move(iDeferred);
    iDeferred.mBundle = nullptr;
    iDeferred.mGroup = nullptr;
    TUJCWorkTally* tally = kept.mBundle ? kept.mBundle->iTally : nullptr;
    if (kept.mBundle && kept.mBundle->iCount != 0)
        postBundle(iInternals, std::move(kept.mBundle), std::move(kept.mGroup), kept.mFunction, kept.mCode,
                   kept.mPriority, this);
    // Posted: its items count now.
    if (tally) tally->uncount();
}

bool TUJCActiveSchedulerWorker::queueOwn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                         TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    // What the post would push onto this worker alone, pushed here at the same point: the
    // scheduler lock orders nothing else for it. The bundle's arguments carry their own group
    // numbers, and an item left in the intake when the serving ends is flushed with the queues.
    BUXTRef<TUJCActiveSchedulerHustle> hustle = bundleItem(bundle, group, function, code);
    if (!hustle) return false;
    hustle->iNDrain = iInternals->mDrainCounter.load(std::memory_order_acquire);
    hustle->iSingle = true;
    if (!push_withPriority(hustle, priority)) return false;
    bundle = nullptr;
    group = nullptr;
    return true;
}

void TUJCActiveSchedulerWorker::serveHandedOn() {
    iServedOther = true;
    HandedOn next = std::move(iHandedOn.front());
    iHandedOn.pop_front();
    TUJCWorkTally* tally = next.mBundle->iTally;
    {
        TUJTWorkScope scope(tally);
        // What it posts in turn is gathered as an item's posts are.
        TUJTDeliveryWindow window(iInternals);
        BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
            static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(next.mGroup.get())));
        if (clique)
            serveBundle(clique, next.mBundle.get(), next.mFunction, next.mCode, next.mDrain, next.mGroup.get());
        next.mBundle->clear();
    }
    if (tally) tally->uncount();
}

void TUJCActiveSchedulerWorker::postHandedOn() {
    // Posted to this worker alone: the other workers with members had theirs when it was kept.
    while (!iHandedOn.empty()) {
        HandedOn next = std::move(iHandedOn.front());
        iHandedOn.pop_front();
        // Its item counts once pushed; the count it held as kept here ends after.
        struct Unheld {
            TUJCWorkTally* mTally;
            ~Unheld() {
                if (mTally) mTally->uncount();
            }
        } unheld{next.mBundle->iTally};
        TUJTActiveSchedulerInternals* internals = iInternals;
        internals->lock();
        if (internals->mRunning.load(std::memory_order_acquire)) {
            if (BUXTRef<TUJCActiveSchedulerHustle> hustle =
                    bundleItem(std::move(next.mBundle), std::move(next.mGroup), next.mFunction, next.mCode)) {
                hustle->iNDrain = next.mDrain;
                hustle->iSingle = true;
                push_withPriority(hustle, next.mPriority);
            }
        }
        internals->unlock();
    }
}
