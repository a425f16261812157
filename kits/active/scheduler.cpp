// The scheduler's core: creation and teardown, the dispatchers, suspension, the floor, drain
// stamps, statistics and the thread key.
#include "active/scheduler.h"

#include <sched.h>

#include <new>

#include "active/scheduler_parts.h"
#include "active/teardown.h"
#include "bux/log.h"

BUX_IMPLEMENT_CLASS(TUJCActiveScheduler);

const BUXTCode kNullActiveCode = {};

BUXTThreadKey gActiveSchedulerKey = nullptr;

void BUXFActiveSchedulerInit() { gActiveSchedulerKey = BUXFThreadKeyCreate(nullptr); }

void BUXFActiveSchedulerExit() {
    BUXFThreadKeyDelete(gActiveSchedulerKey);
    gActiveSchedulerKey = nullptr;
}

namespace {

// The key comes before every other start-up hook, so that anything made before main may
// already ask which scheduler it runs on.
__attribute__((constructor(101))) void tujSchedulerStartup() { BUXFActiveSchedulerInit(); }
__attribute__((destructor(101))) void tujSchedulerExit() { BUXFActiveSchedulerExit(); }

// The CPUs among 0 to 31 that the process may use, as a mask.
uint32_t allowedCPUMask() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0xffffffffu;
    uint32_t mask = 0;
    for (int cpu = 0; cpu < 32; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) mask |= 1u << cpu;
    }
    return mask;
}

// The affinity of each worker: none without a mask (the worker keeps the CPUs of the thread that
// made the scheduler, all that the process may use on any machine size); with one, one CPU each,
// taken from the set bits in rising order and reused from the lowest when workers outnumber them.
// Only CPUs the process may use are taken; a mask that names none of them pins nothing.
void workerAffinities(uint32_t mask, uint32_t threads, uint32_t* affinities) {
    uint32_t usable = mask & allowedCPUMask();
    uint32_t bit = 0;
    for (uint32_t i = 0; i < threads; i++) {
        if (usable == 0) {
            affinities[i] = 0;
            continue;
        }
        while (!((usable >> bit) & 1u)) bit = (bit + 1) & 31u;
        affinities[i] = 1u << bit;
        bit = (bit + 1) & 31u;
    }
}

bool isWorkerThread() { return BUXFThreadKeyFetch(gActiveSchedulerKey) != nullptr; }

// True when every worker whose thread started reports the state.
bool allStartedIn(const TUJTActiveSchedulerInternals* internals, uint32_t state) {
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        const TUJTActiveSchedulerSlot& slot = internals->mSlots[i];
        if (slot.mUid != 0 && slot.mState != state) return false;
    }
    return true;
}

void flashAll(TUJTActiveSchedulerInternals* internals, uint32_t value) {
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        if (internals->mSlots[i].mWorker) internals->mSlots[i].mWorker->flash(value);
    }
}

}  // namespace

// --- creation and teardown ---

TUJCActiveScheduler* TUJCActiveScheduler::schedulerWithSetup(const TUJTActiveSchedulerSetup* setup) {
    TUJCActiveScheduler* scheduler = alloc();
    return BUXFAutorelease(scheduler ? scheduler->initWithSetup(setup) : nullptr);
}

TUJCActiveScheduler* TUJCActiveScheduler::initWithSetup(const TUJTActiveSchedulerSetup* setup) {
    if (!init()) return nullptr;
    if (!setup || !gActiveSchedulerKey) {
        release();
        return nullptr;
    }
    TUJTActiveSchedulerInternals* internals = new (std::nothrow) TUJTActiveSchedulerInternals();
    iInternals = internals;
    if (!internals) {
        release();
        return nullptr;
    }
    internals->mOwner = this;
    internals->mSetup = *setup;
    BUXCDictionary* properties = BUXCDictionary::alloc();
    internals->mProperties = BUXTRef<BUXCDictionary>::adopt(properties ? properties->initWithCapacity(8) : nullptr);
    BUXCLock* lock = BUXCLock::alloc();
    internals->mLock = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
    BUXCObjectMap* records = BUXCObjectMap::alloc();
    internals->mRecords = BUXTRef<BUXCObjectMap>::adopt(records ? records->initWithCapacity(32) : nullptr);
    BUXCObjectMap* aliases = BUXCObjectMap::alloc();
    internals->mAliases = BUXTRef<BUXCObjectMap>::adopt(aliases ? aliases->initWithCapacity(32) : nullptr);
    BUXCObjectMap* presences = BUXCObjectMap::alloc();
    internals->mPresences = BUXTRef<BUXCObjectMap>::adopt(presences ? presences->initWithCapacity(32) : nullptr);
    BUXCCondition* condition = internals->mLock ? BUXCCondition::alloc() : nullptr;
    internals->mCondition =
        BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(internals->mLock) : nullptr);
    if (!internals->mProperties || !internals->mLock || !internals->mRecords || !internals->mAliases ||
        !internals->mPresences || !internals->mCondition) {
        release();
        return nullptr;
    }

    const uint32_t threads = setup->mThreads;
    internals->mSlots = new (std::nothrow) TUJTActiveSchedulerSlot[threads ? threads : 1]();
    uint32_t* affinities = new (std::nothrow) uint32_t[threads ? threads : 1];
    if (!internals->mSlots || !affinities) {
        delete[] affinities;
        release();
        return nullptr;
    }
    workerAffinities(setup->mCPUMask, threads, affinities);
    for (uint32_t i = 0; i < threads; i++) {
        TUJCActiveSchedulerWorker* worker = TUJCActiveSchedulerWorker::alloc();
        worker = worker ? worker->initWithSetup_internals_andAffinity(setup, internals, affinities[i]) : nullptr;
        if (!worker) {
            delete[] affinities;
            release();
            return nullptr;
        }
        worker->iIndex = i;
        internals->mSlots[i].mWorker = worker;
    }
    delete[] affinities;

    internals->lock();
    uint32_t started = 0;
    for (uint32_t i = 0; i < threads; i++) {
        TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
        if (worker->start()) {
            internals->mSlots[i].mUid = worker->getUid();
            if (internals->mSlots[i].mUid != 0) started++;
        }
    }
    internals->mRunning.store(true, std::memory_order_release);
    while (!allStartedIn(internals, kTUJWorkerRunning)) internals->mCondition->waitWithTimeout(kTUJWaitSliceMS);
    internals->unlock();
    if (started == 0) {
        // A scheduler that no worker serves would take objects and never run them.
        BUXFLog("0x%p TUJCActiveScheduler has no worker thread", static_cast<void*>(this));
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveScheduler::dealloc() {
    // On one of its own workers it would stop and free the worker it runs on.
    if (TUJFDeallocElsewhere(this)) return;
    TUJTActiveSchedulerInternals* internals = iInternals;
    if (internals) {
        if (internals->mLock) {
            internals->lock();
            internals->mRunning.store(false, std::memory_order_release);
            internals->unlock();
            if (internals->mSlots) suspend();
        }
        if (internals->mSlots) {
            // Every thread ends before any worker goes: a worker still serving its last item may
            // push onto, or wake, another worker.
            for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
                TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
                if (!worker) continue;
                worker->flash(kTUJWorkerDetachAll);
                worker->stopAndJoin();
            }
            for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
                TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
                if (!worker) continue;
                worker->release();
                internals->mSlots[i].mWorker = nullptr;
            }
            delete[] internals->mSlots;
        }
        delete internals;
        iInternals = nullptr;
    }
    super::dealloc();
}

TUJCActiveScheduler* TUJCActiveScheduler::current() {
    TUJCActiveSchedulerWorker* worker = TUJFCurrentWorker();
    return worker ? worker->iInternals->mOwner : nullptr;
}

uint32_t TUJCActiveScheduler::workerCount() const { return iInternals->mSetup.mThreads; }

bool TUJCActiveScheduler::idleWithTurns(uint64_t* turns) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    uint64_t total = 0;
    bool idle = true;
    for (uint32_t i = 0; internals->mSlots && i < internals->mSetup.mThreads; i++) {
        TUJCActiveSchedulerWorker* worker = internals->mSlots[i].mWorker;
        if (!worker || !internals->started(i)) continue;
        total += worker->iTurns.load(std::memory_order_seq_cst);
        if (!idle) continue;
        if (worker->iAwake.load(std::memory_order_seq_cst) || worker->iIntake.load(std::memory_order_seq_cst)) {
            idle = false;
            continue;
        }
        {
            TUJTQueueLockGuard guard(worker->iRQueue);
            if (worker->iRQueue->count() != 0) idle = false;
        }
        TUJTQueueLockGuard guard(worker->iSQueue);
        if (worker->iSQueue->count() != 0) idle = false;
    }
    if (turns) *turns = total;
    return idle;
}

void TUJCActiveScheduler::setIdleNotice(TUJTIdleNotice notice, void* context) {
    iInternals->mIdleNotice.store(nullptr, std::memory_order_seq_cst);
    iInternals->mIdleContext.store(context, std::memory_order_seq_cst);
    iInternals->mIdleNotice.store(notice, std::memory_order_seq_cst);
}

// --- dispatchers ---

bool TUJCActiveScheduler::schedule_async_priority(TUJCActiveSchedulerHustle* hustle, bool async, uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    hustle->iNDrain = internals->mDrainCounter;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    if (hustle->iTarget) {
        if (!hustle->iTarget->iWorker || !hustle->iTarget->iWorker->push_withPriority(hustle, priority)) return false;
        if (!async) TUJFHustleWait(internals, hustle, 1);
        return true;
    }
    uint32_t pushed = 0;
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        if (internals->mSlots[i].mWorker->push_withPriority(hustle, priority)) pushed++;
    }
    if (!async) TUJFHustleWait(internals, hustle, pushed);
    return true;
}

bool TUJCActiveScheduler::scheduleAll_async_priority(TUJCActiveSchedulerHustle* hustle, bool async,
                                                     uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    hustle->iNDrain = internals->mDrainCounter;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    const bool suspended = internals->mSuspended.load(std::memory_order_acquire);
    uint32_t pushed = 0;
    for (uint32_t i = 0; i < internals->mSetup.mThreads; i++) {
        if (internals->mSlots[i].mWorker->push_withPriority(hustle, priority, suspended)) pushed++;
    }
    if (!async) TUJFHustleWait(internals, hustle, pushed);
    return true;
}

namespace {

// Starts a relay at the rotating start (advanced past it) on the first worker that serves and
// may hold members of the group (on the first that serves when none may: the relay's final call
// is made there). The relay then visits only the workers that may hold members.
bool startRelay(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerHustle* hustle, uint32_t* start,
                uint8_t priority) {
    const uint32_t threads = internals->mSetup.mThreads;
    if (threads == 0) return false;
    hustle->iPresence.reset(TUJFSchedulerPresence(internals, hustle->iMident, false));
    const TUJCActiveSchedulerPresence* presence = hustle->iPresence.get();
    uint32_t w = *start < threads ? *start : 0;
    uint32_t tries = 0;
    for (; tries < threads && !(internals->started(w) && (!presence || presence->holds(w))); tries++) {
        w = w + 1 == threads ? 0 : w + 1;
    }
    if (tries == threads) {
        for (tries = 0; tries < threads && !internals->started(w); tries++) w = w + 1 == threads ? 0 : w + 1;
    }
    const uint32_t following = w + 1 == threads ? 0 : w + 1;
    hustle->iSeqFrom = w;
    hustle->iSequential = true;
    hustle->iSeqNext = following;
    *start = following;
    return internals->mSlots[w].mWorker->push_withPriority(hustle, priority);
}

}  // namespace

bool TUJCActiveScheduler::coalesce_sequentially_async_priority(TUJCActiveSchedulerHustle* hustle, bool sequentially,
                                                               bool async, uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    const uint32_t threads = internals->mSetup.mThreads;
    hustle->iNDrain = internals->mDrainCounter;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    if (sequentially) {
        if (startRelay(internals, hustle, &internals->mCoalesceStart, priority) && !async) {
            TUJFHustleWait(internals, hustle, threads);
        }
        return true;
    }
    hustle->iSerial = ++internals->mGroupSerial;
    uint32_t pushed = 0;
    if (threads > 0) {
        // Only the workers that may hold members of the group; an item for one worker goes
        // through its intake.
        const TUJCActiveSchedulerPresence* presence = TUJFSchedulerPresence(internals, hustle->iMident, false);
        uint32_t holders = 0;
        uint32_t only = 0;
        for (uint32_t i = 0; presence && i < threads && holders < 2; i++) {
            if (i + 1 != hustle->iExcept && presence->holds(i)) {
                holders++;
                only = i;
            }
        }
        if (presence && holders == 1) {
            // Pushed onto this one worker whatever the counts say by now: an item on the intake
            // must never be pushed twice.
            hustle->iSingle = true;
            if (internals->mSlots[only].mWorker->push_withPriority(hustle, priority)) pushed++;
        } else if (!presence || holders > 1) {
            uint32_t w = internals->mCoalesceStart < threads ? internals->mCoalesceStart : 0;
            for (uint32_t i = 0; i < threads; i++) {
                if ((!presence || presence->holds(w)) && w + 1 != hustle->iExcept &&
                    internals->mSlots[w].mWorker->push_withPriority(hustle, priority)) {
                    pushed++;
                }
                w = w + 1 == threads ? 0 : w + 1;
            }
        }
        internals->mCoalesceStart = internals->mCoalesceStart + 1 >= threads ? 0 : internals->mCoalesceStart + 1;
    }
    if (!async) TUJFHustleWait(internals, hustle, pushed);
    return true;
}

bool TUJCActiveScheduler::sprinkle_async_priority(TUJCActiveSchedulerHustle* hustle, bool async, uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    hustle->iNDrain = internals->mDrainCounter;
    if (!async && !hustle->makeCondition(internals->mLock)) return false;
    if (startRelay(internals, hustle, &internals->mSprinkleStart, priority) && !async) {
        TUJFHustleWait(internals, hustle, internals->mSetup.mThreads);
    }
    return true;
}

// --- suspension and the floor ---

bool TUJCActiveScheduler::suspend() {
    if (isWorkerThread()) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    if (!internals->mSuspended.load(std::memory_order_acquire)) {
        internals->mSuspended.store(true, std::memory_order_release);
        flashAll(internals, kTUJWorkerServe);
        while (internals->mRunning.load(std::memory_order_acquire) &&
               !allStartedIn(internals, kTUJWorkerSuspended)) {
            internals->mCondition->waitWithTimeout(kTUJWaitSliceMS);
        }
    }
    internals->unlock();
    return true;
}

bool TUJCActiveScheduler::suspendWithTimeout(uint32_t ms) {
    if (isWorkerThread()) return false;
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    bool result = true;
    if (!internals->mSuspended.load(std::memory_order_acquire)) {
        internals->mSuspended.store(true, std::memory_order_release);
        flashAll(internals, kTUJWorkerServe);
        uint32_t left = ms;
        while (internals->mRunning.load(std::memory_order_acquire) &&
               !allStartedIn(internals, kTUJWorkerSuspended)) {
            if (left == 0 || !internals->mCondition->waitWithTimeout_reminder(left, &left)) {
                if (allStartedIn(internals, kTUJWorkerSuspended)) break;
                // Out of time: undo the suspension.
                internals->mSuspended.store(false, std::memory_order_release);
                flashAll(internals, kTUJWorkerServe);
                result = false;
                break;
            }
        }
    }
    internals->unlock();
    return result;
}

void TUJCActiveScheduler::restart() {
    if (isWorkerThread()) return;
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    if (internals->mSuspended.load(std::memory_order_acquire)) {
        internals->mSuspended.store(false, std::memory_order_release);
        flashAll(internals, kTUJWorkerServe);
        while (internals->mRunning.load(std::memory_order_acquire) && !allStartedIn(internals, kTUJWorkerRunning)) {
            internals->mCondition->waitWithTimeout(kTUJWaitSliceMS);
        }
    }
    internals->unlock();
}

void TUJCActiveScheduler::restrictSchedulingPriority(uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    const uint8_t floor = priority > 127 ? 127 : priority;
    const uint8_t old = internals->mFloor.exchange(floor, std::memory_order_relaxed);
    // Items held back by a higher floor would wait for a wake-up that their queue's next push
    // no longer gives (the queue is not empty): wake every worker when the floor goes down.
    if (floor < old) flashAll(internals, kTUJWorkerServe);
    internals->unlock();
}

// --- drain stamps, statistics, properties ---

namespace {

constexpr uint32_t kLookupSlotsMin = 64;
constexpr uint32_t kLookupSlotsMax = 1u << 16;
constexpr uint32_t kLookupWays = 4;  // a key is remembered in one of 4 neighbouring slots

// Makes room for about four times as many remembered lookups as there are identifiers (within
// bounds); the slots start empty. False when there are no slots.
bool sizeLookups(TUJTActiveSchedulerInternals* internals, uint64_t identifiers) {
    uint32_t wanted = kLookupSlotsMin;
    while (wanted < kLookupSlotsMax && wanted < 4 * identifiers) wanted <<= 1;
    if (wanted <= internals->mLookupSlots) return internals->mLookups != nullptr;
    auto* slots = new (std::nothrow) TUJTActiveSchedulerLookup[wanted];
    if (!slots) return internals->mLookups != nullptr;
    delete[] internals->mLookups;
    internals->mLookups = slots;
    internals->mLookupSlots = wanted;
    return true;
}

}  // namespace

BUXTRef<TUJCActiveSchedulerRecord> TUJFSchedulerFindRecord(TUJTActiveSchedulerInternals* internals, BUXBObject* key) {
    if (!key) return nullptr;
    // A key that named an identifier since the maps last changed names it still, unless the
    // key itself has changed: its hash code and its comparison with the identifier tell. The
    // records map finds a key the same way (hash code, then compareTo of the stored key).
    const uint32_t hash = key->hashCode();
    const uint32_t epoch = internals->mLookupEpoch;
    TUJTActiveSchedulerLookup* ways =
        internals->mLookups ? &internals->mLookups[hash & (internals->mLookupSlots - kLookupWays)] : nullptr;
    if (ways) {
        for (uint32_t i = 0; i < kLookupWays; i++) {
            const TUJTActiveSchedulerLookup& way = ways[i];
            if (way.mEpoch != epoch || way.mHash != hash) continue;
            BUXBObject* identifier = way.mRecord->iMident;
            if (identifier == key || identifier->compareTo(key) == 0) {
                return BUXTRef<TUJCActiveSchedulerRecord>::retain(way.mRecord);
            }
        }
    }
    {
        BUXTObjectLockGuard guard(internals->mAliases);
        if (internals->mAliases->count() != 0) {
            if (BUXBObject* record = internals->mAliases->fetchForKey(key)) {
                return BUXTRef<TUJCActiveSchedulerRecord>::retain(static_cast<TUJCActiveSchedulerRecord*>(record));
            }
        }
    }
    BUXTObjectLockGuard guard(internals->mRecords);
    auto* record = static_cast<TUJCActiveSchedulerRecord*>(internals->mRecords->fetchForKey(key));
    if (!record || !record->iMident) return nullptr;
    if (sizeLookups(internals, internals->mRecords->count())) {
        // The first way that holds nothing of this epoch, or else the one the hash picks.
        ways = &internals->mLookups[hash & (internals->mLookupSlots - kLookupWays)];
        TUJTActiveSchedulerLookup* way = &ways[(hash >> 16) % kLookupWays];
        for (uint32_t i = 0; i < kLookupWays; i++) {
            if (ways[i].mEpoch != epoch) {
                way = &ways[i];
                break;
            }
        }
        way->mRecord = record;
        way->mHash = hash;
        way->mEpoch = epoch;
    }
    return BUXTRef<TUJCActiveSchedulerRecord>::retain(record);
}

bool TUJCActiveScheduler::drain(BUXBObject* key) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    bool result = false;
    if (internals->mRunning.load(std::memory_order_acquire)) {
        BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
        if (record) {
            BUXTObjectLockGuard guard(record);
            record->iNDrain.store(++internals->mDrainCounter, std::memory_order_release);
            result = true;
        }
    }
    internals->unlock();
    return result;
}

int32_t TUJCActiveScheduler::workerIndexOf(BUXBObject* key) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    BUXTRef<TUJCActiveSchedulerRecord> record = TUJFSchedulerFindRecord(internals, key);
    int32_t index = record && record->iWorker ? static_cast<int32_t>(record->iWorker->iIndex) : -1;
    internals->unlock();
    return index;
}

void TUJCActiveScheduler::stats(TUJTActiveSchedulerStats* stats) {
    if (!stats) return;
    TUJTActiveSchedulerInternals* internals = iInternals;
    internals->lock();
    {
        BUXTObjectLockGuard guard(internals->mRecords);
        stats->mIdentifiers = static_cast<uint32_t>(internals->mRecords->count());
    }
    stats->mCounter0 = internals->mCounter0;
    stats->mCounter1 = internals->mCounter1;
    internals->unlock();
}

BUXCDictionary* TUJCActiveScheduler::properties() { return iInternals->mProperties; }
