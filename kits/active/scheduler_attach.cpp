// Which objects live on the scheduler and under which names: attachment and detachment, aliases,
// groups and the queries over them. Everything that touches an object is handed to its worker
// as a work item, so that it happens there in order with the object's deliveries.
#include <new>

#include "active/scheduler_parts.h"
#include "bux/deque.h"
#include "bux/list.h"

namespace {

// A sequence of objects read by position: a deque, a list or an array.
class ObjectSequence {
public:
    // Keeps a plain pointer to the container and takes no reference, so the container must outlive
    // the sequence. A null object or one of another class leaves the three pointers null, which
    // valid() reports.
    explicit ObjectSequence(BUXBObject* object) {
        if (!object) return;
        const BUXTClass* cls = object->class_();
        if (cls->isSubclassOfClass(BUXCObjectDeque::staticClass())) {
            iDeque = static_cast<BUXCObjectDeque*>(object);
        } else if (cls->isSubclassOfClass(BUXCObjectList::staticClass())) {
            iList = static_cast<BUXCObjectList*>(object);
        } else if (cls->isSubclassOfClass(BUXCObjectArray::staticClass())) {
            iArray = static_cast<BUXCObjectArray*>(object);
        }
    }
    bool valid() const { return iDeque || iList || iArray; }
    // An invalid sequence counts as empty, so a caller that must tell a wrong class from an empty
    // container asks valid() first.
    uint64_t count() const {
        if (iDeque) return iDeque->count();
        if (iList) return iList->count();
        return iArray ? iArray->count() : 0;
    }
    BUXBObject* atIndex(uint64_t index) const {
        if (iDeque) return iDeque->fetchAtIndex(index);
        if (iList) return iList->atIndex(index);
        return iArray ? iArray->fetchAtIndex(index) : nullptr;
    }

private:
    BUXCObjectDeque* iDeque = nullptr;
    BUXCObjectList* iList = nullptr;
    BUXCObjectArray* iArray = nullptr;
};

// Holds the scheduler lock for a scope.
class SchedulerLock {
public:
    // Taken before the lock of a map or a record in the methods below. A check and the change that
    // depends on it stay in one scope of this lock, so that two calls cannot both pass the check.
    explicit SchedulerLock(TUJTActiveSchedulerInternals* internals) : iInternals(internals) { internals->lock(); }
    ~SchedulerLock() { iInternals->unlock(); }
    SchedulerLock(const SchedulerLock&) = delete;
    SchedulerLock& operator=(const SchedulerLock&) = delete;

private:
    TUJTActiveSchedulerInternals* iInternals;
};

bool running(const TUJTActiveSchedulerInternals* internals) {
    return internals->mRunning.load(std::memory_order_acquire);
}

// Searches mRecords alone, so an alias is not resolved here. The reference is taken while the map
// is still locked, so the record stays alive for the caller even if its entry is removed
// afterwards.
BUXTRef<TUJCActiveSchedulerRecord> recordForIdentifier(TUJTActiveSchedulerInternals* internals,
                                                       BUXBObject* identifier) {
    if (!identifier) return nullptr;
    BUXTObjectLockGuard guard(internals->mRecords);
    return BUXTRef<TUJCActiveSchedulerRecord>::retain(
        static_cast<TUJCActiveSchedulerRecord*>(internals->mRecords->fetchForKey(identifier)));
}

bool identifierInUse(TUJTActiveSchedulerInternals* internals, BUXBObject* identifier) {
    BUXTObjectLockGuard guard(internals->mRecords);
    return internals->mRecords->containsKey(identifier);
}

bool storeRecord(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerRecord* record,
                 BUXBObject* identifier) {
    BUXTObjectLockGuard guard(internals->mRecords);
    // Changes to mRecords and mAliases in these methods are announced through lookupsChanged()
    // first, under the same map lock as the change. A new change to either map has to do likewise.
    internals->lookupsChanged();
    return internals->mRecords->store_forKey(record, identifier) == kBUXStatusOK;
}

void removeIdentifier(TUJTActiveSchedulerInternals* internals, BUXBObject* identifier) {
    BUXTObjectLockGuard guard(internals->mRecords);
    internals->lookupsChanged();
    internals->mRecords->removeForKey(identifier);
}

// The started worker with the fewest objects, counting `tally` (one per slot, or null) as
// already theirs; the lowest slot among equals.
TUJCActiveSchedulerWorker* leastLoadedWorker(TUJTActiveSchedulerInternals* internals, const uint32_t* tally,
                                             uint32_t* slot) {
    // Stays null when no worker is started; `slot` is then left untouched, so callers test the
    // result before using it.
    TUJCActiveSchedulerWorker* best = nullptr;
    uint64_t bestLoad = 0;
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        if (!internals->started(i)) continue;
        TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
        // A relaxed read is enough because the count only steers the balance; a slightly old value
        // gives a less even spread, not a wrong attachment.
        uint64_t load = worker->iVCount.load(std::memory_order_relaxed) + (tally ? tally[i] : 0);
        // The strict comparison keeps the earlier slot on a tie: with loads 3, 1 and 1 the result
        // is slot 1. If slot 1 is not started it is skipped above and slot 2 wins.
        if (!best || load < bestLoad) {
            best = worker;
            bestLoad = load;
            *slot = i;
        }
    }
    return best;
}

// The worker of the object attached under `near` when it is attached, not leaving and its
// worker started (its slot in `slot`); otherwise nothing.
TUJCActiveSchedulerWorker* workerNear(TUJTActiveSchedulerInternals* internals, BUXBObject* near, uint32_t* slot) {
    if (!near) return nullptr;
    BUXTRef<TUJCActiveSchedulerRecord> record = recordForIdentifier(internals, near);
    // A record that is leaving gives no placement, nor does one without a worker. Callers then
    // fall back to the least loaded worker, so `near` is a wish and does not make the attachment
    // fail.
    TUJCActiveSchedulerWorker* worker = record && !record->detaching() ? record->iWorker : nullptr;
    if (!worker || !internals->started(worker->iIndex)) return nullptr;
    *slot = worker->iIndex;
    return worker;
}

// A per-worker tally, zeroed.
class Tally {
public:
    // Allocates at least one element even for zero threads. A failed allocation leaves a null
    // pointer instead of throwing, and indexing does not check for it, so users test get() first.
    explicit Tally(uint32_t threads) : iCounts(new (std::nothrow) uint32_t[threads ? threads : 1]()) {}
    ~Tally() { delete[] iCounts; }
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;
    uint32_t* get() const { return iCounts; }
    uint32_t& operator[](uint32_t i) { return iCounts[i]; }

private:
    uint32_t* iCounts;
};

// Returns an owned reference, or null when allocation or initialisation fails; callers adopt the
// result into a BUXTRef straight away.
TUJCActiveSchedulerHustle* newHustle(uint32_t type, BUXCDictionary* ancillary) {
    TUJCActiveSchedulerHustle* hustle = TUJCActiveSchedulerHustle::allocReused();
    return hustle ? hustle->initWithType_andAncillary(type, ancillary) : nullptr;
}

// Hands a join or a drop of `group` to the record's worker, ahead of ordinary deliveries.
bool scheduleGroupChange(TUJCActiveScheduler* scheduler, uint32_t type,
                         const BUXTRef<TUJCActiveSchedulerRecord>& record, BUXBObject* group, uint64_t serial) {
    BUXTRef<TUJCActiveSchedulerHustle> hustle = BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(type, nullptr));
    // Without a worker there is no queue that could carry the change, and the index read below
    // would have no source.
    if (!hustle || !record->iWorker) return false;
    hustle->iTarget = record;
    hustle->iMident.reset(group);
    hustle->iSerial = serial;
    const uint32_t w = record->iWorker->iIndex;
    if (type == kTUJHustleJoin) {
        // Deliveries to the group visit the worker from now on: the join is served before them.
        hustle->iPresence.reset(TUJFSchedulerPresence(record->iWorker->iInternals, group, true));
        if (!hustle->iPresence) return false;
        // Set only once the presence exists, so the failure path at the end knows whether there is
        // a count to take back.
        hustle->iCounted = true;
        // Counted before the item is scheduled. The other way round, the worker could serve the
        // join before it had been counted as asked.
        hustle->iPresence->joinAsked(w);
    }
    if (scheduler->schedule_async_priority(hustle, true, 255)) return true;
    // The item was not accepted, so no worker will serve this join; the count is balanced here, or
    // the group would keep a waiting join on this worker.
    if (hustle->iCounted) hustle->iPresence->joinServed(w);
    return false;
}

// Returns an owned array for adoption, or null. The capacity is the number of identifiers given,
// which is the most that can qualify.
BUXCObjectArray* newTargets(uint64_t capacity) {
    BUXCObjectArray* targets = BUXCObjectArray::alloc();
    return targets ? targets->initWithCapacity(capacity) : nullptr;
}

// Pushes a bulk item onto every worker with a share of its targets; the number of pushes that
// succeeded.
uint32_t pushToTallied(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerHustle* hustle, Tally& tally,
                       uint8_t priority) {
    uint32_t pushed = 0;
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        if (tally[i] != 0 && internals->mSlots[i].mWorker->push_withPriority(hustle, priority)) pushed++;
    }
    return pushed;
}

}  // namespace

// --- attachment ---

bool TUJCActiveScheduler::attach_as_withAncillary(TUJBActiveObject* object, BUXBObject* identifier,
                                                  BUXCDictionary* ancillary) {
    // The short forms pass down to the one with `near` and `async`; this one waits for the worker.
    return attach_as_withAncillary_async(object, identifier, ancillary, false);
}

bool TUJCActiveScheduler::attach_as_withAncillary_async(TUJBActiveObject* object, BUXBObject* identifier,
                                                        BUXCDictionary* ancillary, bool async) {
    return attach_as_near_withAncillary_async(object, identifier, nullptr, ancillary, async);
}

// Reserves the identifier in mRecords first and then hands the record to a worker, undoing the
// reservation if the push fails. For an asynchronous call true means queued; the outcome on the
// worker is not reported in either case.
bool TUJCActiveScheduler::attach_as_near_withAncillary_async(TUJBActiveObject* object, BUXBObject* identifier,
                                                             BUXBObject* near, BUXCDictionary* ancillary,
                                                             bool async) {
    if (!object || !identifier) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    // The scheduler lock is held from this check until the record is stored, so a second
    // attachment under the same identifier cannot slip in between.
    if (!running(internals) || identifierInUse(internals, identifier)) return false;
    TUJCActiveSchedulerRecord* made = TUJCActiveSchedulerRecord::alloc();
    BUXTRef<TUJCActiveSchedulerRecord> record =
        BUXTRef<TUJCActiveSchedulerRecord>::adopt(made ? made->initWithObject_andIdentifier(object, identifier) : nullptr);
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleAttach, ancillary));
    if (!record || !hustle) return false;
    // Made before the push, because the worker may take the item at once and the condition must
    // exist by then. It is tied to the scheduler lock, which this call already holds.
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    if (!storeRecord(internals, record, identifier)) return false;
    hustle->iTarget = record;
    uint32_t slot = 0;
    TUJCActiveSchedulerWorker* worker = workerNear(internals, near, &slot);
    if (!worker) worker = leastLoadedWorker(internals, nullptr, &slot);
    // Set before the push, so the record already names its worker when that worker receives the
    // item. It may be null here; the next test catches that.
    record->iWorker = worker;
    if (!worker || !worker->push_withPriority(hustle, 255)) {
        // Nothing will serve this record, so its identifier is freed again; otherwise later
        // attachments under it would be refused.
        removeIdentifier(internals, identifier);
        return false;
    }
    if (!async) TUJFHustleWait(internals, hustle, 1);
    return true;
}

bool TUJCActiveScheduler::attachAll_as_withAncillary_async(BUXBObject* objects, BUXBObject* identifiers,
                                                           BUXCDictionary* ancillary, bool async) {
    return attachAll_as_near_withAncillary_async(objects, identifiers, nullptr, ancillary, async);
}

// Places the objects one by one but sends them in one shared item. Entries that cannot be attached
// are skipped, and the result is still true, even when none was left; false means that the call as
// a whole was refused.
bool TUJCActiveScheduler::attachAll_as_near_withAncillary_async(BUXBObject* objects, BUXBObject* identifiers,
                                                                BUXBObject* nears, BUXCDictionary* ancillary,
                                                                bool async) {
    ObjectSequence objectList(objects);
    ObjectSequence identifierList(identifiers);
    ObjectSequence nearList(nears);
    // The lists are matched by position, so a difference in length refuses the call before
    // anything is stored.
    if (!objectList.valid() || !identifierList.valid() || objectList.count() != identifierList.count()) return false;
    if (nears && (!nearList.valid() || nearList.count() != objectList.count())) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    const uint64_t count = objectList.count();
    // An empty list is refused here, whereas detaching an empty list succeeds.
    if (!running(internals) || count == 0) return false;
    BUXTRef<BUXCObjectArray> targets = BUXTRef<BUXCObjectArray>::adopt(newTargets(count));
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleAttach, ancillary));
    Tally tally(internals->mSetup.mThreads);
    if (!targets || !hustle || !tally.get()) return false;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    for (uint64_t i = 0; i < count; i++) {
        auto* object = static_cast<TUJBActiveObject*>(objectList.atIndex(i));
        BUXBObject* identifier = identifierList.atIndex(i);
        // Records are stored as the loop goes, so a repeated identifier is caught as well: for A,
        // B, A the third entry is skipped and the first object keeps the name.
        if (!object || !identifier || identifierInUse(internals, identifier)) continue;
        TUJCActiveSchedulerRecord* made = TUJCActiveSchedulerRecord::alloc();
        BUXTRef<TUJCActiveSchedulerRecord> record = BUXTRef<TUJCActiveSchedulerRecord>::adopt(
            made ? made->initWithObject_andIdentifier(object, identifier) : nullptr);
        if (!record) continue;
        uint32_t slot = 0;
        // An object placed before it in this same call counts as attached here.
        TUJCActiveSchedulerWorker* worker = nears ? workerNear(internals, nearList.atIndex(i), &slot) : nullptr;
        // The tally stands in for objects placed in this call but not yet on their worker. With
        // loads 3 and 1, four objects without a usable neighbour go to slots 1, 1, 0 and 1, which
        // gives 4 and 4; without it all four would go to slot 1.
        if (!worker) worker = leastLoadedWorker(internals, tally.get(), &slot);
        if (!worker) continue;
        // Appended before it is stored, so a failure here leaves no identifier behind that has no
        // target to go with it.
        if (targets->append(record) != kBUXStatusOK) continue;
        if (!storeRecord(internals, record, identifier)) {
            // Takes the record out of the list again, so that the list and mRecords hold the same
            // new records.
            targets->remove(record);
            continue;
        }
        // Counted only after both steps have succeeded. The tally also decides which workers
        // receive the item, so a skipped entry must not show up in it.
        tally[slot]++;
        // The list is shared between workers, and this field tells whose share a record is. The
        // pushes start after the loop, when it is set for each target.
        record->iWorker = worker;
    }
    if (targets->count() > 0) {
        hustle->iTargets = targets;
        uint32_t pushed = pushToTallied(internals, hustle, tally, 255);
        if (!async) TUJFHustleWait(internals, hustle, pushed);
    }
    return true;
}

// --- detachment ---

bool TUJCActiveScheduler::detach_withAncillary(BUXBObject* identifier, BUXCDictionary* ancillary) {
    return detach_withAncillary_async(identifier, ancillary, false);
}

// Returns false for an unknown identifier and for a record that is already leaving, so a second
// detachment does not queue a second item while the first is still waiting.
bool TUJCActiveScheduler::detach_withAncillary_async(BUXBObject* identifier, BUXCDictionary* ancillary, bool async) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<TUJCActiveSchedulerRecord> record = recordForIdentifier(internals, identifier);
    if (!record || record->detaching()) return false;
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleDetach, ancillary));
    if (!hustle) return false;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    hustle->iTarget = record;
    // Pushed before the record is marked: if the push is refused, the record stays attached and
    // usable.
    if (!record->iWorker || !record->iWorker->push_withPriority(hustle, 254)) return false;
    {
        BUXTObjectLockGuard guard(record);
        // From here on alias_to, join_into, residentTicket and placement by `near` turn this
        // record down, although the worker may not have run the detachment yet.
        record->markDetaching();
    }
    // A synchronous call keeps the identifier in the map until the wait is over, so a new
    // attachment under it is refused for that long.
    if (!async) TUJFHustleWait(internals, hustle, 1);
    // At once for an asynchronous call, so that the identifier can be attached again before
    // the worker has run the detachment.
    removeIdentifier(internals, identifier);
    return true;
}

bool TUJCActiveScheduler::detachAll_withAncillary_async(BUXBObject* identifiers, BUXCDictionary* ancillary,
                                                        bool async) {
    ObjectSequence identifierList(identifiers);
    if (!identifierList.valid()) return false;
    const uint64_t count = identifierList.count();
    // Nothing to do counts as success, and this is decided before the scheduler is asked whether
    // it runs.
    if (count == 0) return true;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<BUXCObjectArray> targets = BUXTRef<BUXCObjectArray>::adopt(newTargets(count));
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleDetach, ancillary));
    Tally tally(internals->mSetup.mThreads);
    if (!targets || !hustle || !tally.get()) return false;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    for (uint64_t i = 0; i < count; i++) {
        BUXTRef<TUJCActiveSchedulerRecord> record = recordForIdentifier(internals, identifierList.atIndex(i));
        if (!record || !record->iWorker) continue;
        BUXTObjectLockGuard guard(record);
        // Covers repeated identifiers too: for A, A the first pass marks the record and the second
        // skips it, so it is listed and tallied once.
        if (record->detaching()) continue;
        // Marked only once it is in the list. A record marked without being listed would refuse
        // further detachments and have no item to carry this one out.
        if (targets->append(record) != kBUXStatusOK) continue;
        record->markDetaching();
        tally[record->iWorker->iIndex]++;
    }
    if (targets->count() > 0) {
        hustle->iTargets = targets;
        uint32_t pushed = pushToTallied(internals, hustle, tally, 255);
        if (!async) TUJFHustleWait(internals, hustle, pushed);
        // The list holds the records themselves, so the clean-up goes by what was really detached
        // and not by the identifiers passed in, some of which may have been skipped.
        const uint64_t detached = targets->count();
        for (uint64_t i = 0; i < detached; i++) {
            auto* record = static_cast<TUJCActiveSchedulerRecord*>(targets->fetchAtIndex(i));
            BUXTObjectLockGuard guard(internals->mRecords);
            // Only while the identifier still names this record.
            if (internals->mRecords->fetchForKey(record->iMident) == record) {
                internals->lookupsChanged();
                internals->mRecords->removeForKey(record->iMident);
            }
        }
    }
    return true;
}

void TUJCActiveScheduler::detachAll() { detachAllWithAncillary(nullptr); }

// Always waits and reports no result. It does not ask whether the scheduler is running.
void TUJCActiveScheduler::detachAllWithAncillary(BUXCDictionary* ancillary) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    {
        BUXTObjectLockGuard guard(internals->mRecords);
        if (internals->mRecords->count() == 0) return;
    }
    // The item names no target; one and the same item goes to each worker slot, whatever that
    // worker holds.
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleDetach, ancillary));
    if (!hustle || !hustle->makeCondition(internals->mLock)) return;
    uint32_t pushed = 0;
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
        if (worker->push_withPriority(hustle, 254)) {
            pushed++;
        } else {
            // A worker that did not take the item is told by a flag instead. It is left out of
            // `pushed`, so the wait below does not count on an answer from it.
            worker->flash(kTUJWorkerDetachAll);
        }
    }
    TUJFHustleWait(internals, hustle, pushed);
    BUXTObjectLockGuard guard(internals->mRecords);
    internals->lookupsChanged();
    // Emptied after the wait, so the identifiers stay taken while the workers detach their
    // objects.
    internals->mRecords->clear();
}

// --- aliases ---

bool TUJCActiveScheduler::alias_to(BUXBObject* alias, BUXBObject* identifier) {
    if (!alias) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<TUJCActiveSchedulerRecord> record = recordForIdentifier(internals, identifier);
    if (!record) return false;
    // Held to the end, so the keyring and the map change together as far as other holders of the
    // record lock can see. The alias map is locked inside it, and that order has to stay.
    BUXTObjectLockGuard recordGuard(record);
    if (record->detaching()) return false;
    bool madeKeyring = false;
    // The keyring exists only while the record has aliases, so a null iIdents means none.
    if (!record->iIdents) {
        BUXCKeyring* keyring = BUXCKeyring::alloc();
        record->iIdents = BUXTRef<BUXCKeyring>::adopt(keyring ? keyring->initWithCapacity(4) : nullptr);
        if (!record->iIdents) return false;
        madeKeyring = true;
    }
    bool added = false;
    if (!record->iIdents->contains(alias)) {
        if (record->iIdents->store(alias) != kBUXStatusOK) {
            // A keyring made by this call would be empty now, so it is dropped again.
            if (madeKeyring) record->iIdents = nullptr;
            return false;
        }
        added = true;
    }
    bool stored = false;
    {
        BUXTObjectLockGuard guard(internals->mAliases);
        // An alias already in the map is not redirected, not even to the same record. Repeating a
        // call with the same pair returns false and leaves the alias working, because `added` is
        // false as well.
        if (!internals->mAliases->containsKey(alias)) {
            internals->lookupsChanged();
            stored = internals->mAliases->store_forKey(record, alias) == kBUXStatusOK;
        }
    }
    if (!stored) {
        // Take back only what this call added.
        if (added) record->iIdents->remove(alias);
        if (record->iIdents->count() == 0) record->iIdents = nullptr;
    }
    return stored;
}

// Works on a stopped scheduler too, as it needs no worker. It returns false when the alias is
// unknown.
bool TUJCActiveScheduler::unalias(BUXBObject* alias) {
    if (!alias) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    // The map lock is released before the record is locked, because alias_to takes them the other
    // way round and holding both here could deadlock. The scheduler lock bridges the gap between
    // lookup and removal.
    BUXTRef<TUJCActiveSchedulerRecord> record;
    {
        BUXTObjectLockGuard guard(internals->mAliases);
        record.reset(static_cast<TUJCActiveSchedulerRecord*>(internals->mAliases->fetchForKey(alias)));
    }
    if (!record) return false;
    {
        BUXTObjectLockGuard guard(record);
        if (record->iIdents) {
            record->iIdents->remove(alias);
            if (record->iIdents->count() == 0) record->iIdents = nullptr;
        }
    }
    BUXTObjectLockGuard guard(internals->mAliases);
    internals->lookupsChanged();
    internals->mAliases->removeForKey(alias);
    return true;
}

// Answers only for aliases: a key that is just an identifier gives null.
BUXBObject* TUJCActiveScheduler::dealias(BUXBObject* alias) {
    if (!alias) return nullptr;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTObjectLockGuard guard(internals->mAliases);
    auto* record = static_cast<TUJCActiveSchedulerRecord*>(internals->mAliases->fetchForKey(alias));
    if (!record || !record->iMident) return nullptr;
    // The extra reference goes to the autorelease pool, so the returned identifier stays valid
    // after the locks are gone, even if the object is detached meanwhile.
    record->iMident->retain();
    return BUXFAutorelease(record->iMident.get());
}

// --- groups ---

bool TUJCActiveScheduler::join_into(BUXBObject* key, BUXBObject* group) {
    if (!group) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
    if (!record) return false;
    {
        BUXTObjectLockGuard guard(record);
        // Checked under the record lock. For a queued join this is the state at the time of
        // asking; membership may change before the worker serves it.
        if (record->detaching() || record->iGroups->contains(group)) return false;
    }
    // Numbered now, when it is asked for: a group delivery posted before it never reaches the
    // object, even when the join is served first.
    const uint64_t serial = ++internals->mGroupSerial;
    if (record->iWorker && record->iWorker == TUJFCurrentWorker()) {
        return record->iWorker->join_into(record, group, serial);
    }
    return scheduleGroupChange(this, kTUJHustleJoin, record, group, serial);
}

bool TUJCActiveScheduler::drop_from(BUXBObject* key, BUXBObject* group) {
    if (!group) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
    if (!record) return false;
    {
        BUXTObjectLockGuard guard(record);
        // Unlike a join, a drop is not refused for a record that is leaving; it only has to be a
        // member.
        if (!record->iGroups->contains(group)) return false;
    }
    if (record->iWorker && record->iWorker == TUJFCurrentWorker()) return record->iWorker->drop_from(record, group);
    // Drops take no number from mGroupSerial and pass 0.
    return scheduleGroupChange(this, kTUJHustleDrop, record, group, 0);
}

namespace {

// joinAll and dropAll: one synchronous item for the records of the identifiers that qualify.
bool changeGroupOfAll(TUJTActiveSchedulerInternals* internals, uint32_t type, BUXBObject* identifiers,
                      BUXBObject* group) {
    ObjectSequence identifierList(identifiers);
    if (!identifierList.valid() || !group) return false;
    const uint64_t count = identifierList.count();
    if (count == 0) return false;
    SchedulerLock lock(internals);
    if (!running(internals)) return false;
    BUXTRef<BUXCObjectArray> targets = BUXTRef<BUXCObjectArray>::adopt(newTargets(count));
    BUXTRef<TUJCActiveSchedulerHustle> hustle = BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(type, nullptr));
    Tally tally(internals->mSetup.mThreads);
    if (!targets || !hustle || !tally.get() || !hustle->makeCondition(internals->mLock)) return false;
    hustle->iMident.reset(group);
    if (type == kTUJHustleJoin) {
        // Each join is counted as waiting on its worker until served (see scheduleGroupChange).
        hustle->iPresence.reset(TUJFSchedulerPresence(internals, group, true));
        if (!hustle->iPresence) return false;
        hustle->iCounted = true;
        // One number serves the whole batch: with the counter at 41, each record in it joins as
        // 42.
        hustle->iSerial = ++internals->mGroupSerial;
    }
    for (uint64_t i = 0; i < count; i++) {
        BUXTRef<TUJCActiveSchedulerRecord> record = recordForIdentifier(internals, identifierList.atIndex(i));
        if (!record || !record->iWorker) continue;
        {
            BUXTObjectLockGuard guard(record);
            if (record->detaching()) continue;
            // Only drops are filtered by membership; a join for a record that is already in the
            // group is still handed to the worker.
            if (type == kTUJHustleDrop && !record->iGroups->contains(group)) continue;
        }
        if (targets->append(record) != kBUXStatusOK) continue;
        tally[record->iWorker->iIndex]++;
        // Counted per target and not per worker, and only after the append succeeded: three
        // records on one worker make three joins waiting there.
        if (hustle->iCounted) hustle->iPresence->joinAsked(record->iWorker->iIndex);
    }
    if (targets->count() == 0) return false;
    hustle->iTargets = targets;
    uint32_t pushed = pushToTallied(internals, hustle, tally, 255);
    TUJFHustleWait(internals, hustle, pushed);
    return true;
}

}  // namespace

bool TUJCActiveScheduler::joinAll_into(BUXBObject* identifiers, BUXBObject* group) {
    return changeGroupOfAll(iInternals, kTUJHustleJoin, identifiers, group);
}

bool TUJCActiveScheduler::dropAll_from(BUXBObject* identifiers, BUXBObject* group) {
    return changeGroupOfAll(iInternals, kTUJHustleDrop, identifiers, group);
}

// --- queries ---

bool TUJCActiveScheduler::knows(BUXBObject* key) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    return TUJFSchedulerFindRecord(internals, key) != nullptr;
}

TUJBActiveObject* TUJCActiveScheduler::locate(BUXBObject* key) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
    if (!record) return nullptr;
    BUXTRef<TUJBActiveObject> object;
    {
        BUXTObjectLockGuard guard(record);
        // The reference is copied under the record lock, so the object cannot go away between this
        // read and the hand-over to the autorelease pool below.
        object = record->iObject;
    }
    return object ? BUXFAutorelease(object.detach()) : nullptr;
}

// Gives a worker a handle to an object it owns, so that later reads through residentOfTicket skip
// the lookup and the scheduler lock. Off this scheduler's workers, or for an object owned by
// another worker, the result is null.
BUXTRef<BUXBObject> TUJCActiveScheduler::residentTicket(BUXBObject* key) {
    TUJCActiveSchedulerWorker* here = TUJFCurrentWorker();
    if (!here || here->iInternals != iInternals) return nullptr;
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
    if (!record || record->iWorker != here || record->detaching()) return nullptr;
    // The ticket is the record itself, retained for the caller. Holding it keeps the record alive
    // but does not keep the object attached.
    return BUXTRef<BUXBObject>::retain(record.get());
}

TUJBActiveObject* TUJCActiveScheduler::residentOfTicket(BUXBObject* ticket) {
    // The class is checked before the cast, so an object of another kind yields null.
    if (!ticket || !ticket->isOfClass(TUJCActiveSchedulerRecord::staticClass())) return nullptr;
    auto* record = static_cast<TUJCActiveSchedulerRecord*>(ticket);
    // The owning worker alone writes the record's object, so it reads it without the lock.
    if (record->iWorker != TUJFCurrentWorker() || record->detaching()) return nullptr;
    return record->iObject.get();
}

// Lists what the map holds, which includes a record whose synchronous detachment is still being
// waited for.
BUXCObjectDeque* TUJCActiveScheduler::allIdentifiers() {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTObjectLockGuard guard(internals->mRecords);
    return internals->mRecords->allKeys();
}

BUXCObjectDeque* TUJCActiveScheduler::allAliases() {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTObjectLockGuard guard(internals->mAliases);
    return internals->mAliases->allKeys();
}

BUXCObjectDeque* TUJCActiveScheduler::allObjects() {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    BUXTObjectLockGuard guard(internals->mRecords);
    BUXCObjectMap* records = internals->mRecords;
    const uint64_t count = records->count();
    BUXCObjectDeque* objects = BUXCObjectDeque::dequeWithCapacity(count);
    if (!objects) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        auto* record = static_cast<TUJCActiveSchedulerRecord*>(records->fetchAtIndex(i));
        // Leaving objects are passed over, so the result can be shorter than allIdentifiers().
        if (!record || record->detaching()) continue;
        // Locked inside the map lock. The methods here do not lock mRecords while they hold a
        // record, and must not start to, or the two orders could block each other.
        BUXTObjectLockGuard recordGuard(record);
        if (record->iObject) objects->append(record->iObject);
    }
    // Room was reserved for each record: with five records of which two are leaving, three objects
    // sit in space for five.
    objects->compact();
    return objects;
}

// Asks the workers, since group membership is kept with them and not in a scheduler map. Null
// means failure or a stopped scheduler; a scheduler without groups gives an empty deque.
BUXCObjectDeque* TUJCActiveScheduler::allGroups() {
    TUJTActiveSchedulerInternals* internals = iInternals;
    SchedulerLock lock(internals);
    if (!running(internals)) return nullptr;
    BUXTRef<TUJCActiveSchedulerHustle> hustle =
        BUXTRef<TUJCActiveSchedulerHustle>::adopt(newHustle(kTUJHustleGroups, nullptr));
    BUXCKeyring* keyring = hustle ? BUXCKeyring::alloc() : nullptr;
    if (hustle) hustle->iGroups = BUXTRef<BUXCKeyring>::adopt(keyring ? keyring->init() : nullptr);
    if (!hustle || !hustle->iGroups) return nullptr;
    // Scheduled synchronously, so the keyring is read only after this call has returned.
    if (!scheduleAll_async_priority(hustle, false, 254)) return nullptr;
    BUXCKeyring* names = hustle->iGroups;
    // The names are copied out under the keyring's own lock, so the count and the positions read
    // by the loop belong together.
    BUXTObjectLockGuard guard(names);
    const uint64_t count = names->count();
    BUXCObjectDeque* groups = BUXCObjectDeque::dequeWithCapacity(count);
    if (!groups) return nullptr;
    for (uint64_t i = 0; i < count; i++) groups->append(names->fetchAtIndex(i));
    return groups;
}
