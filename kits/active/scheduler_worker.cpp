// The scheduler's workers and the objects they work with: records, cliques and work items.
#include <new>

#include "active/scheduler_parts.h"
#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerRecord);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerClique);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerHustle);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerWorker);

// --- records ---

TUJCActiveSchedulerRecord* TUJCActiveSchedulerRecord::initWithObject_andIdentifier(TUJBActiveObject* object,
                                                                                    BUXBObject* identifier) {
    if (!init()) return nullptr;
    iObject.reset(object);
    iMident.reset(identifier);
    BUXCKeyring* groups = BUXCKeyring::alloc();
    iGroups = BUXTRef<BUXCKeyring>::adopt(groups ? groups->initWithCapacity(8) : nullptr);
    if (!iGroups) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerRecord::dealloc() {
    iObject = nullptr;
    iMident = nullptr;
    iIdents = nullptr;
    iGroups = nullptr;
    super::dealloc();
}

// --- cliques ---

TUJCActiveSchedulerClique* TUJCActiveSchedulerClique::init() {
    if (!super::init()) return nullptr;
    BUXCObjectVector* vector = BUXCObjectVector::alloc();
    iVector = BUXTRef<BUXCObjectVector>::adopt(vector ? vector->initWithCapacity(32) : nullptr);
    if (!iVector) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerClique::dealloc() {
    iVector = nullptr;
    super::dealloc();
}

void TUJCActiveSchedulerClique::remove(TUJCActiveSchedulerRecord* record) {
    if (record) iVector->remove(record);
}

bool TUJCActiveSchedulerClique::append(TUJCActiveSchedulerRecord* record) {
    return record && iVector->stash(record) == kBUXStatusOK;
}

void TUJCActiveSchedulerClique::packit() {
    iVector->compact();
    iVector->resize(iVector->count());
    iFIndex = iNIndex = iCIndex = 0;
}

void TUJCActiveSchedulerClique::clear() {
    iVector->clear();
    iFIndex = iNIndex = iCIndex = 0;
}

TUJCActiveSchedulerRecord* TUJCActiveSchedulerClique::rewind() {
    const uint64_t capacity = iVector->capacity();
    if (iVector->count() == 0 || capacity == 0) return nullptr;
    uint64_t slot = iNIndex < capacity ? iNIndex : 0;
    for (uint64_t i = 0; i < capacity; i++) {
        BUXBObject* record = iVector->fetchAtIndex(slot);
        if (record) {
            iFIndex = static_cast<uint32_t>(slot);
            iCIndex = slot + 1 == capacity ? 0 : static_cast<uint32_t>(slot + 1);
            iNIndex = iCIndex;
            return static_cast<TUJCActiveSchedulerRecord*>(record);
        }
        if (++slot == capacity) slot = 0;
    }
    return nullptr;
}

TUJCActiveSchedulerRecord* TUJCActiveSchedulerClique::next() {
    for (;;) {
        // The vector may have grown during the pass; the cursor walks its current slots.
        if (iCIndex >= iVector->capacity()) iCIndex = 0;
        if (iCIndex == iFIndex) return nullptr;
        BUXBObject* record = iVector->fetchAtIndex(iCIndex++);
        if (record) return static_cast<TUJCActiveSchedulerRecord*>(record);
    }
}

// --- work items ---

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType(uint32_t type) {
    if (!init()) return nullptr;
    iType = type;
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andAncillary(uint32_t type,
                                                                                BUXCDictionary* ancillary) {
    if (!initWithType(type)) return nullptr;
    iAncillary.reset(ancillary);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_argument_andAncillary(
    uint32_t type, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary) {
    if (!initWithType(type)) return nullptr;
    iCode = code;
    iArgument.reset(argument);
    iAncillary.reset(ancillary);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andSelector_argument(uint32_t type,
                                                                                       BUXTSelector selector,
                                                                                       BUXBObject* argument) {
    if (!initWithType(type)) return nullptr;
    iSelector = selector;
    iArgument.reset(argument);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_function_argument(
    uint32_t type, BUXTCode code, TUJTActiveFunction function, BUXBObject* argument) {
    if (!initWithType(type)) return nullptr;
    iCode = code;
    iFunction = function;
    iArgument.reset(argument);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_function_argument_andAncillary(
    uint32_t type, BUXTCode code, TUJTActiveFunction function, BUXBObject* argument, BUXCDictionary* ancillary) {
    if (!initWithType_andCode_function_argument(type, code, function, argument)) return nullptr;
    iAncillary.reset(ancillary);
    return this;
}

void TUJCActiveSchedulerHustle::dealloc() {
    iGroups = nullptr;
    iTargets = nullptr;
    iTarget = nullptr;
    iMident = nullptr;
    iAncillary = nullptr;
    iArgument = nullptr;
    iCondition = nullptr;
    super::dealloc();
}

bool TUJCActiveSchedulerHustle::makeCondition(BUXCLock* lock) {
    BUXCCondition* condition = BUXCCondition::alloc();
    iCondition = BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(lock) : nullptr);
    return iCondition != nullptr;
}

void TUJFHustleComplete(TUJCActiveSchedulerHustle* hustle, bool set, uint32_t count) {
    BUXCCondition* condition = hustle->iCondition;
    if (!condition) return;
    if (set) {
        hustle->iExecuted.store(count, std::memory_order_release);
    } else {
        hustle->iExecuted.fetch_add(1, std::memory_order_acq_rel);
    }
    BUXCLock* lock = condition->lock();
    lock->lock();
    condition->signal();
    lock->unlock();
}

void TUJFHustleWait(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerHustle* hustle, uint32_t expected) {
    BUXCCondition* condition = hustle->iCondition;
    if (!condition) return;
    while (hustle->executed() < expected && internals->mRunning.load(std::memory_order_acquire)) {
        condition->waitWithTimeout(kTUJWaitSliceMS);
    }
}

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
    iGroups = nullptr;
    iRQueue = nullptr;
    iSQueue = nullptr;
    iClique = nullptr;
    super::dealloc();
}

bool TUJCActiveSchedulerWorker::push_withPriority(TUJCActiveSchedulerHustle* hustle, uint8_t priority,
                                                  bool suspension) {
    // A worker whose thread never started serves nothing; work is never left with it.
    if (!iInternals->started(iIndex)) return false;
    BUXCObjectPriorityQueue* queue = suspension ? iSQueue.get() : iRQueue.get();
    uint64_t count;
    {
        BUXTObjectLockGuard guard(queue);
        if (queue->push_withPriority(hustle, priority) != kBUXStatusOK) return false;
        count = queue->count();
    }
    // A queue that held nothing was served to the end: wake the worker. While a floor holds
    // items back the queue is never empty, so every push wakes it then.
    if (count == 1 || iInternals->mFloor.load(std::memory_order_relaxed) != 0) flash(kTUJWorkerServe);
    return true;
}

void TUJCActiveSchedulerWorker::setState(uint32_t state) {
    iInternals->lock();
    iInternals->mSlots[iIndex].mState = state;
    iInternals->mCondition->broadcast();
    iInternals->unlock();
}

void TUJCActiveSchedulerWorker::onStarting() {
    BUXFThreadKeyStore(gActiveSchedulerKey, this);
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mEnterCB) setup.mEnterCB(setup.mContext);
    setSpinning(setup.mSpins);
    setState(kTUJWorkerRunning);
}

void TUJCActiveSchedulerWorker::onStopping() {
    flush();
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mLeaveCB) setup.mLeaveCB(setup.mContext);
    BUXFThreadKeyStore(gActiveSchedulerKey, nullptr);
    setState(kTUJWorkerStopped);
}

void TUJCActiveSchedulerWorker::flush() {
    const uint32_t threads = iInternals->mSetup.mThreads;
    BUXCObjectPriorityQueue* queues[2] = {iSQueue, iRQueue};
    for (BUXCObjectPriorityQueue* queue : queues) {
        for (;;) {
            BUXTRef<TUJCActiveSchedulerHustle> hustle;
            {
                BUXTObjectLockGuard guard(queue);
                hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(queue->pop()));
            }
            if (!hustle) break;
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
            BUXTObjectLockGuard guard(iSQueue);
            hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop()));
        }
        if (!hustle) break;
        TUJFHustleComplete(hustle, false, 1);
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

void TUJCActiveSchedulerWorker::onFlashed_at(uint32_t value, int64_t) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc();
    pool = pool ? pool->init() : nullptr;
    checkSuspension();
    if (value == kTUJWorkerServe) {
        if (iInternals->mSuspended.load(std::memory_order_acquire)) {
            serveSuspended();
        } else {
            serveReady();
        }
    } else if (value == kTUJWorkerDetachAll) {
        const uint64_t slots = iClique->size();
        for (uint64_t i = 0; i < slots; i++) {
            auto* record = static_cast<TUJCActiveSchedulerRecord*>(iClique->iVector->fetchAtIndex(i));
            if (record) detach_withAncillary(record, nullptr);
        }
        iClique->clear();
    }
    checkSuspension();
    if (pool) pool->release();
}

void TUJCActiveSchedulerWorker::drainFlashPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

void TUJCActiveSchedulerWorker::serveSuspended() {
    uint32_t served = 0;
    while (iInternals->mSuspended.load(std::memory_order_acquire) && !shouldStop()) {
        TUJCActiveSchedulerHustle* hustle;
        {
            BUXTObjectLockGuard guard(iSQueue);
            hustle = static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop());
        }
        if (!hustle) break;
        for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
            execute_withHustle(record, hustle);
        }
        TUJFHustleComplete(hustle, false, 1);
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
}

void TUJCActiveSchedulerWorker::serveReady() {
    uint32_t served = 0;
    for (;;) {
        TUJCActiveSchedulerHustle* hustle;
        uint8_t priority = 0;
        {
            BUXTObjectLockGuard guard(iRQueue);
            hustle = static_cast<TUJCActiveSchedulerHustle*>(
                iRQueue->popWithin_and_andGivePriority(iInternals->mFloor.load(std::memory_order_relaxed), 255,
                                                       &priority));
        }
        if (!hustle) break;
        if (hustle->iTarget) {
            execute_withHustle(hustle->iTarget, hustle);
            TUJFHustleComplete(hustle, true, 1);
        } else if (hustle->iTargets) {
            BUXCObjectArray* targets = hustle->iTargets;
            const uint64_t count = targets->count();
            for (uint64_t i = 0; i < count; i++) {
                auto* record = static_cast<TUJCActiveSchedulerRecord*>(targets->fetchAtIndex(i));
                if (record && record->iWorker == this) execute_withHustle(record, hustle);
            }
            TUJFHustleComplete(hustle, false, 1);
        } else if (hustle->iMident && hustle->iSequential) {
            relay(hustle, priority);
        } else if (hustle->iMident) {
            BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
                static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(hustle->iMident)));
            if (clique) {
                for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
                    execute_withHustle(record, hustle);
                }
            }
            TUJFHustleComplete(hustle, false, 1);
        } else if (hustle->iGroups) {
            BUXCKeyring* names = hustle->iGroups;
            const uint64_t count = iGroups->count();
            {
                // Let go of the keyring before completing: the caller holds the scheduler lock
                // when it reads the names.
                BUXTObjectLockGuard guard(names);
                for (uint64_t i = 0; i < count; i++) names->store(iGroups->keyAtIndex(i));
            }
            TUJFHustleComplete(hustle, false, 1);
        } else {
            for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
                execute_withHustle(record, hustle);
            }
            TUJFHustleComplete(hustle, false, 1);
        }
        if (iInternals->mSuspended.load(std::memory_order_acquire) || shouldStop()) break;
        // A long burst lets go of its served items a chunk at a time, so that memory stays
        // bounded and warm however long the queue keeps filling.
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
}

void TUJCActiveSchedulerWorker::relay(TUJCActiveSchedulerHustle* hustle, uint8_t priority) {
    const uint32_t threads = iInternals->mSetup.mThreads;
    BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
        static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(hustle->iMident)));
    if (clique) {
        for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
            if (execute_withHustle(record, hustle)) {
                TUJFHustleComplete(hustle, true, threads);
                return;
            }
        }
    }
    // On to the next worker that serves; one whose thread never started holds no member.
    for (;;) {
        if (hustle->iSeqNext == hustle->iSeqFrom) {
            // Every worker has been visited.
            if (hustle->iFunction) {
                hustle->iFunction(iInternals->mOwner, nullptr, nullptr, hustle->iCode, hustle->iArgument,
                                  hustle->iAncillary, hustle->iMident);
            }
            TUJFHustleComplete(hustle, true, threads);
            return;
        }
        const uint32_t w = hustle->iSeqNext;
        hustle->iSeqNext = w + 1 == threads ? 0 : w + 1;
        if (!iInternals->started(w)) continue;
        if (!iInternals->mSlots[w].mWorker->push_withPriority(hustle, priority)) {
            TUJFHustleComplete(hustle, true, threads);
        }
        return;
    }
}

bool TUJCActiveSchedulerWorker::execute_withHustle(TUJCActiveSchedulerRecord* record,
                                                   TUJCActiveSchedulerHustle* hustle) {
    TUJBActiveObject* object = record->iObject;
    if (!object) return false;
    TUJCActiveScheduler* scheduler = iInternals->mOwner;
    switch (hustle->iType) {
        case kTUJHustleJoin:
            join_into(record, hustle->iMident);
            return false;
        case kTUJHustleDrop:
            drop_from(record, hustle->iMident);
            return false;
        case kTUJHustleAttach:
            if (!iClique->append(record)) {
                record->markDetaching();
                return false;
            }
            iVCount.fetch_add(1, std::memory_order_relaxed);
            object->whenAttachedTo_as_withAncillary(scheduler, record->iMident, hustle->iAncillary);
            return false;
        case kTUJHustleDetach:
            detach_withAncillary(record, hustle->iAncillary);
            return false;
        case kTUJHustleSchedule:
            if (record->skips(hustle->iNDrain)) return false;
            if (hustle->iFunction) {
                hustle->iFunction(scheduler, object, record->iMident, hustle->iCode, hustle->iArgument,
                                  hustle->iAncillary, nullptr);
            } else if (hustle->iSelector) {
                if (hustle->iArgument) {
                    object->performSelector_withObject(hustle->iSelector, hustle->iArgument);
                } else {
                    object->performSelector(hustle->iSelector);
                }
            } else {
                object->whenScheduledBy_as_withCode_argument_andAncillary(scheduler, record->iMident, hustle->iCode,
                                                                          hustle->iArgument, hustle->iAncillary);
            }
            return false;
        case kTUJHustleCoalesce:
        case kTUJHustleSprinkle: {
            const bool sprinkle = hustle->iType == kTUJHustleSprinkle;
            if (record->skips(hustle->iNDrain)) return sprinkle;
            bool result = sprinkle;
            if (hustle->iFunction) {
                bool accepted = hustle->iFunction(scheduler, object, record->iMident, hustle->iCode, hustle->iArgument,
                                                  hustle->iAncillary, hustle->iMident);
                if (!sprinkle) result = !accepted;
            } else if (hustle->iSelector) {
                if (hustle->iArgument) {
                    object->performSelector_withObject(hustle->iSelector, hustle->iArgument);
                } else {
                    object->performSelector(hustle->iSelector);
                }
            } else {
                object->whenScheduledBy_as_withCode_argument_andAncillary_in(
                    scheduler, record->iMident, hustle->iCode, hustle->iArgument, hustle->iAncillary, hustle->iMident);
            }
            return result;
        }
        default:
            return false;
    }
}

bool TUJCActiveSchedulerWorker::join_into(TUJCActiveSchedulerRecord* record, BUXBObject* group) {
    if (!group) return false;
    {
        BUXTObjectLockGuard guard(record);
        if (record->iGroups->contains(group)) return false;
        if (record->iGroups->store(group) != kBUXStatusOK) return false;
    }
    BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
        static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group)));
    bool fresh = false;
    if (!clique) {
        TUJCActiveSchedulerClique* made = TUJCActiveSchedulerClique::alloc();
        clique = BUXTRef<TUJCActiveSchedulerClique>::adopt(made ? made->init() : nullptr);
        fresh = true;
        if (clique && iGroups->store_forKey(clique, group) != kBUXStatusOK) clique = nullptr;
    }
    if (clique && clique->append(record)) return true;
    // Undo what this call added.
    if (clique && fresh && clique->count() == 0) iGroups->removeForKey(group);
    BUXTObjectLockGuard guard(record);
    record->iGroups->remove(group);
    return false;
}

bool TUJCActiveSchedulerWorker::drop_from(TUJCActiveSchedulerRecord* record, BUXBObject* group) {
    if (!group) return false;
    auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group));
    if (!clique) return false;
    clique->remove(record);
    if (clique->count() == 0) iGroups->removeForKey(group);
    BUXTObjectLockGuard guard(record);
    record->iGroups->remove(group);
    return true;
}

void TUJCActiveSchedulerWorker::detach_withAncillary(TUJCActiveSchedulerRecord* record, BUXCDictionary* ancillary) {
    // Keep the record while it leaves the cliques that hold it.
    BUXTRef<TUJCActiveSchedulerRecord> held = BUXTRef<TUJCActiveSchedulerRecord>::retain(record);
    BUXTRef<TUJBActiveObject> object = record->iObject;
    if (!object) return;
    object->whenDetachedOf_as_withAncillary(iInternals->mOwner, record->iMident, ancillary);
    {
        BUXTObjectLockGuard guard(record);
        record->iObject = nullptr;
    }
    object = nullptr;
    iInternals->lock();
    {
        BUXTObjectLockGuard guard(record);
        const uint64_t groups = record->iGroups->count();
        for (uint64_t i = 0; i < groups; i++) {
            BUXBObject* group = record->iGroups->fetchAtIndex(i);
            auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group));
            if (!clique) continue;
            clique->remove(record);
            if (clique->count() == 0) iGroups->removeForKey(group);
        }
        if (record->iIdents) {
            BUXCObjectMap* aliases = iInternals->mAliases;
            BUXTObjectLockGuard aliasGuard(aliases);
            const uint64_t idents = record->iIdents->count();
            for (uint64_t i = 0; i < idents; i++) {
                BUXBObject* alias = record->iIdents->fetchAtIndex(i);
                // Only an alias that still names this record: it may have been given to
                // another object since.
                if (aliases->fetchForKey(alias) == record) aliases->removeForKey(alias);
            }
        }
    }
    iInternals->unlock();
    {
        BUXTObjectLockGuard guard(record);
        record->iGroups->clear();
        record->iIdents = nullptr;
    }
    iClique->remove(record);
    iVCount.fetch_sub(1, std::memory_order_relaxed);
}
