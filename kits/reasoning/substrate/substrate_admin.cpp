// The substrate's administration: attach and detach, lists, locate, peek and poke, timers,
// statistics and shutdown.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "bux/pointer.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/substrate/substrate_parts.h"
#include "reasoning/terms/term.h"

namespace {

// Lists and statistics overtake ordinary messages; the scheduler caps callers at 127.
constexpr uint8_t kAdministrationPriority = 255;

// A new tuple of the given capacity, held for the caller.
BUXTRef<BUXCObjectTuple> makeTuple(uint64_t capacity) {
    // A failed allocation or a failed init ends as an empty reference, so callers test the result
    // once before storing into it. Adopting takes over the count that alloc gave, and the tuple
    // goes when the last reference does.
    BUXCObjectTuple* tuple = BUXCObjectTuple::alloc();
    return BUXTRef<BUXCObjectTuple>::adopt(tuple ? tuple->initWithCapacity(capacity) : nullptr);
}

// Appends the list row of an elemental to the deque under the deque's lock.
void appendRow(DUVBElemental* elemental, BUXCObjectDeque* rows) {
    // Row layout: GUID at 0, class name at 1, label at 2, alias at 3. DUVFSubstrateSortList reads
    // the label at index 2, so the two must change together.
    BUXTRef<BUXCObjectTuple> row = makeTuple(4);
    BUXCString* name = BUXCString::alloc();
    BUXTRef<BUXCString> className = BUXTRef<BUXCString>::adopt(name ? name->initWithChars(elemental->className()) : nullptr);
    // When memory runs out the elemental is simply left out of the list; the caller gets no sign
    // of it.
    if (!row || !className) return;
    row->store_atIndex(elemental->guid(), 0);
    row->store_atIndex(className, 1);
    row->store_atIndex(elemental->label(), 2);
    row->store_atIndex(elemental->alias(), 3);
    // One deque serves the whole pass, and gather asks for a pass that is not sequential, so two
    // elementals may append at once. The row is finished before the lock is taken, which keeps the
    // locked part to the append alone.
    BUXTObjectLockGuard guard(rows);
    rows->append(row);
}

}  // namespace

bool DUVFSubstrateFillList(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                           BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    // An elemental that is not encodable is passed over here, whereas DUVFSubstrateFillListAll
    // takes it too. The function returns true either way.
    if (elemental && argument && elemental->encodable()) appendRow(elemental, static_cast<BUXCObjectDeque*>(argument));
    return true;
}

bool DUVFSubstrateFillListAll(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                              BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    if (elemental && argument) appendRow(elemental, static_cast<BUXCObjectDeque*>(argument));
    return true;
}

bool DUVFSubstrateLocate(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                         BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!elemental || !tuple) return true;
    // The tuple comes from locate_output: the group string at 0 and the caller's container at 1.
    auto* group = static_cast<BUXCString*>(tuple->fetchAtIndex(0));
    auto* container = static_cast<BUXCObjectDeque*>(tuple->fetchAtIndex(1));
    BUXCString* label = elemental->label();
    // The group string is derived from a label and a kind, so it is tested for starting with the
    // elemental's label, not for being equal to it. An elemental without a label is not reported.
    if (group && container && label && group->startWith(label)) {
        BUXTObjectLockGuard guard(container);
        container->append(elemental->guid());
    }
    return true;
}

bool DUVFSubstrateQueryStats(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                             BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* pointer = static_cast<BUXCPointer*>(argument);
    if (!elemental || !pointer) return true;
    // The elemental fills its own local figures before the lock is taken, so a slow answer does
    // not hold up the others. If one elemental reports 3 knowledges and another 5, the sums grow
    // by 8 whichever is served first.
    DUVTKnowledgeStats local{0, 0, 0};
    elemental->onQueryingStatistics(&local);
    // The pointer leads to a variable on the stack of queryStats, which is valid only while that
    // call waits for the pass to end.
    auto* sums = static_cast<DUVTKnowledgeStats*>(pointer->value());
    BUXTObjectLockGuard guard(pointer);
    sums->mKnowledges += local.mKnowledges;
    sums->mStatements += local.mStatements;
    sums->mPrototypes += local.mPrototypes;
    return true;
}

// Orders rows by label. Rows without a label come first: a label against none gives 1, none
// against a label gives -1, and two without are equal, which keeps the order consistent for the
// sort.
int32_t DUVFSubstrateSortList(BUXBObject* a, BUXBObject* b, void*) {
    BUXBObject* left = static_cast<BUXCObjectTuple*>(a)->fetchAtIndex(2);
    BUXBObject* right = static_cast<BUXCObjectTuple*>(b)->fetchAtIndex(2);
    if (!left || !right) return left ? 1 : (right ? -1 : 0);
    return left->compareTo(right);
}

// --- attach and detach ---

namespace {

// The GUID of the elemental to attach this one near: the latest elemental of its neighbour
// label, else the latest one that has its label as neighbour label; nothing when there is none.
// Notes the elemental in both tables for those attached after it.
BUXTRef<BUXCGuid> nearGuid(DUVTSubstratePrivate* p, DUVBElemental* elemental) {
    BUXCString* wanted = elemental->neighbourLabel();
    BUXCString* label = elemental->label();
    BUXCGuid* guid = elemental->guid();
    BUXTRef<BUXCGuid> near;
    try {
        // Looking up and noting happen under one hold of the lock. Otherwise two neighbours
        // attached at the same moment could each look before the other is noted, and both would
        // find nothing.
        std::lock_guard<std::mutex> guard(p->mNearLock);
        if (wanted) {
            auto found = p->mHomes.find(wanted->chars());
            if (found != p->mHomes.end()) near = found->second;
        }
        // This covers the reverse order of arrival. If A wants label "b" and is attached first, it
        // finds nothing but is noted in mSeekers under "b"; when B with label "b" follows, it
        // finds A here.
        if (!near && label) {
            auto found = p->mSeekers.find(label->chars());
            if (found != p->mSeekers.end()) near = found->second;
        }
        // Noting comes after both lookups, so an elemental whose neighbour label is its own label
        // does not find itself. Assigning replaces the earlier entry, which is what makes the
        // latest one win.
        if (label) p->mHomes[label->chars()] = BUXTRef<BUXCGuid>::retain(guid);
        if (wanted) p->mSeekers[wanted->chars()] = BUXTRef<BUXCGuid>::retain(guid);
    } catch (const std::bad_alloc&) {
    }
    // Running out of memory costs only the placement, not the attach: a neighbour found before the
    // failure is still returned, otherwise the result is empty.
    return near;
}

}  // namespace

bool DUVCSubstrate::attach_async(DUVBElemental* elemental, bool async) {
    if (!elemental || !elemental->guid()) return false;
    DUVTSubstratePrivate* p = iPrivate;
    BUXCGuid* guid = elemental->guid();
    BUXTRef<BUXCGuid> near = nearGuid(p, elemental);
    if (!p->mScheduler->attach_as_near_withAncillary_async(elemental, guid, near.get(), p->mAncillary, async))
        return false;
    // Groups are joined by GUID, so this follows the successful attach. The broadcast group is the
    // one that list, listAll, queryStats and the last passes of shutdown go through; an elemental
    // outside it would be missed by them all.
    p->mScheduler->join_into(guid, p->mPulseGroup);
    p->mScheduler->join_into(guid, p->mBroadcastGroup);
    p->mElementals.fetch_add(1, std::memory_order_relaxed);
    // Raised with release order after the joins: a thread that reads the new value with acquire
    // also sees what was done here before it. The elemental count above is a plain tally and needs
    // no such order.
    p->mAttaches.fetch_add(1, std::memory_order_release);
    p->mDirty.store(true, std::memory_order_release);
    return true;
}

bool DUVCSubstrate::attachAll(BUXCObjectDeque* elementals) {
    // Nothing to attach counts as success.
    if (!elementals || elementals->count() == 0) return true;
    DUVTSubstratePrivate* p = iPrivate;
    BUXCObjectDeque* made = BUXCObjectDeque::alloc();
    // The scheduler gets three parallel deques: index i in elementals, guids and nears speaks of
    // the same elemental, so each round of the loop must append exactly one entry to both new
    // ones.
    BUXTRef<BUXCObjectDeque> guids =
        BUXTRef<BUXCObjectDeque>::adopt(made ? made->initWithCapacity(elementals->count()) : nullptr);
    BUXCObjectDeque* madeNears = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> nears =
        BUXTRef<BUXCObjectDeque>::adopt(madeNears ? madeNears->initWithCapacity(elementals->count()) : nullptr);
    if (!guids || !nears) return false;
    // Each entry must be an elemental with a GUID, since nearGuid uses it untested. As nearGuid
    // also notes each one, a later entry can be placed near an earlier one of the same batch.
    for (uint64_t i = 0; i < elementals->count(); i++) {
        auto* elemental = static_cast<DUVBElemental*>(elementals->atIndex(i));
        // No neighbour: its own GUID, which names nothing attached yet.
        BUXTRef<BUXCGuid> near = nearGuid(p, elemental);
        if (guids->append(elemental->guid()) != kBUXStatusOK ||
            nears->append(near ? near.get() : elemental->guid()) != kBUXStatusOK)
            return false;
    }
    if (!p->mScheduler->attachAll_as_near_withAncillary_async(elementals, guids, nears, p->mAncillary, false))
        return false;
    bool any = false;
    for (uint64_t i = 0; i < guids->count(); i++) {
        BUXBObject* guid = guids->atIndex(i);
        // The batch may be taken in part, so only the GUIDs the scheduler knows are joined and
        // counted. With three of four known, the count rises by 3 and the result is true; false
        // means that none was attached.
        if (!p->mScheduler->knows(guid)) continue;
        p->mScheduler->join_into(guid, p->mPulseGroup);
        p->mScheduler->join_into(guid, p->mBroadcastGroup);
        p->mElementals.fetch_add(1, std::memory_order_relaxed);
        p->mAttaches.fetch_add(1, std::memory_order_release);
        any = true;
    }
    if (any) p->mDirty.store(true, std::memory_order_release);
    return any;
}

bool DUVCSubstrate::detach_async(DUVBElemental* elemental, bool async) {
    if (!elemental || !elemental->guid()) return false;
    DUVTSubstratePrivate* p = iPrivate;
    // The GUID must still lead to this very object; another elemental attached under the same GUID
    // is left alone.
    if (p->mScheduler->locate(elemental->guid()) != elemental) return false;
    return detachWithGuid_async(elemental->guid(), async);
}

bool DUVCSubstrate::detachWithGuid_async(BUXCGuid* guid, bool async) {
    if (!guid) return false;
    DUVTSubstratePrivate* p = iPrivate;
    if (!p->mScheduler->locate(guid)) return false;
    if (!p->mScheduler->detach_withAncillary_async(guid, p->mAncillary, async)) return false;
    // The count drops only after the scheduler has accepted the detach, so an unknown GUID or a
    // refusal leaves it as it was.
    p->mElementals.fetch_sub(1, std::memory_order_relaxed);
    p->mDirty.store(true, std::memory_order_release);
    return true;
}

// --- lists and locate ---

BUXCObjectDeque* DUVCSubstrate::gather(BUXBObject* group, TUJTActiveFunction function, bool sorted) {
    DUVTSubstratePrivate* p = iPrivate;
    BUXCObjectDeque* made = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> rows = BUXTRef<BUXCObjectDeque>::adopt(
        made ? made->initWithCapacity(p->mElementals.load(std::memory_order_relaxed)) : nullptr);
    if (!rows) return nullptr;
    // The call is not async, so the rows are complete when it returns, and the sort below needs no
    // lock.
    bool served = p->mScheduler->coalesce_withFunction_argument_sequentially_async_priority(
        group, function, rows, false, false, kAdministrationPriority);
    if (served && sorted) rows->sortWithFunction_andContext(DUVFSubstrateSortList, nullptr);
    // A pass that was not served still yields the deque, unsorted and possibly empty; null means
    // only that the deque could not be made. The local reference is given up to the autorelease,
    // so the caller does not release the result.
    return BUXFAutorelease(rows.detach());
}

BUXCObjectDeque* DUVCSubstrate::list() { return gather(iPrivate->mBroadcastGroup, DUVFSubstrateFillList, true); }

BUXCObjectDeque* DUVCSubstrate::listAll() { return gather(iPrivate->mBroadcastGroup, DUVFSubstrateFillListAll, true); }

BUXCObjectDeque* DUVCSubstrate::listWithLabel(BUXCString* label) {
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    // A label that gives no group yields an empty deque rather than null.
    if (!group) return BUXCObjectDeque::dequeWithCapacity(1);
    return gather(group, DUVFSubstrateFillList, false);
}

bool DUVCSubstrate::locate_output(BUXCString* label, BUXCObjectDeque* container) {
    if (!container) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return false;
    BUXTRef<BUXCObjectTuple> argument = makeTuple(2);
    if (!argument) return false;
    argument->store_atIndex(group, 0);
    argument->store_atIndex(container, 1);
    iPrivate->mScheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFSubstrateLocate, argument, false,
                                                                         false);
    BUXTObjectLockGuard guard(container);
    // The answer is about the whole container, not just what this call added, so pass an empty one
    // to learn whether the label was found.
    return container->count() != 0;
}

// --- peek and poke ---

bool DUVCSubstrate::peek_target_value(BUXCString* name, BUXCGuid* guid, DUVBTerm** value) {
    // Cleared first, so that every false return leaves the caller with null.
    if (value) *value = nullptr;
    if (!name || !guid) return false;
    BUXTRef<BUXCObjectTuple> argument = makeTuple(2);
    if (!argument) return false;
    // Only the name is stored; slot 1 stays free and is read back after the call, which works
    // because the call is not async.
    argument->store_atIndex(name, 0);
    if (!iPrivate->mScheduler->schedule_withCode_function_argument_async(guid, kNullActiveCode, DUVFElementalOnPeek,
                                                                        argument, false)) {
        return false;
    }
    if (value) {
        BUXBObject* peeked = argument->fetchAtIndex(1);
        // The tuple drops its hold on the value when this method ends. The extra retain keeps the
        // value alive beyond that, and the autorelease balances it.
        if (peeked) peeked->retain();
        *value = static_cast<DUVBTerm*>(BUXFAutorelease(peeked));
    }
    return true;
}

bool DUVCSubstrate::poke_target_value(BUXCString* name, BUXCGuid* guid, DUVBTerm* value) {
    if (!name || !guid) return false;
    BUXTRef<BUXCObjectTuple> argument = makeTuple(2);
    if (!argument) return false;
    argument->store_atIndex(name, 0);
    // Slot 1 carries the new value in, where a peek of one target leaves it empty.
    argument->store_atIndex(value, 1);
    return iPrivate->mScheduler->schedule_withCode_function_argument_async(guid, kNullActiveCode, DUVFElementalOnPoke,
                                                                          argument, false);
}

bool DUVCSubstrate::peek_targets_values(BUXCString* name, BUXCString* label, BUXCObjectDeque* container) {
    if (!name || !container) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return false;
    BUXTRef<BUXCObjectTuple> argument = makeTuple(2);
    if (!argument) return false;
    argument->store_atIndex(name, 0);
    // Here slot 1 holds the container from the start, unlike in peek_target_value. Both forms go
    // to DUVFElementalOnPeek, so a change to the tuple's layout has to suit both.
    argument->store_atIndex(container, 1);
    return iPrivate->mScheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFElementalOnPeek, argument,
                                                                                false, false);
}

bool DUVCSubstrate::poke_targets_value(BUXCString* name, BUXCString* label, DUVBTerm* value) {
    if (!name) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return false;
    BUXTRef<BUXCObjectTuple> argument = makeTuple(2);
    if (!argument) return false;
    argument->store_atIndex(name, 0);
    // One value object is handed to the whole group; no copy is made for each target here.
    argument->store_atIndex(value, 1);
    return iPrivate->mScheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFElementalOnPoke, argument,
                                                                                false, false);
}

// --- timers ---

bool DUVCSubstrate::startTimer_target_every(uint32_t timer, BUXCGuid* guid, uint32_t ms) {
    if (!guid) return false;
    // The timer number is part of the code, so timers 1 and 2 of the same GUID are told apart and
    // can be stopped singly.
    return iPrivate->mRuntime->timer()->schedule_withCode_function_argument_andPriority_every(
        guid, BUXTCode::make(kDUVElementalCodeUid, kDUVElementalTagTimer, timer), DUVFElementalOnTick, nullptr, 0, ms);
}

bool DUVCSubstrate::abortTimer_target(uint32_t timer, BUXCGuid* guid) {
    if (!guid) return false;
    // The code must be built from the same three parts as in startTimer_target_every, or the
    // running timer is not matched.
    return iPrivate->mRuntime->timer()->unschedule_withCode(
        guid, BUXTCode::make(kDUVElementalCodeUid, kDUVElementalTagTimer, timer));
}

// --- statistics and shutdown ---

void DUVCSubstrate::queryStats(DUVTSubstrateStats* stats) {
    if (!stats) return;
    DUVTSubstratePrivate* p = iPrivate;
    DUVTKnowledgeStats sums{0, 0, 0};
    BUXCPointer* made = BUXCPointer::alloc();
    // If the accumulator cannot be made, the three sums stay 0 while the counters below are still
    // reported.
    BUXTRef<BUXCPointer> accumulator = BUXTRef<BUXCPointer>::adopt(made ? made->initWithValue(&sums) : nullptr);
    if (accumulator) {
        // This must not become async: the accumulator points at sums on this stack, and the
        // elementals write there until the pass is over.
        p->mScheduler->coalesce_withFunction_argument_sequentially_async_priority(
            p->mBroadcastGroup, DUVFSubstrateQueryStats, accumulator, false, false, kAdministrationPriority);
    }
    // The flag goes down before the counters are read: a send that lands in between raises it
    // again, so no change is ever reported as none.
    stats->mDirty = p->mDirty.exchange(false, std::memory_order_acq_rel);
    // Each counter is read by itself, so the figures may stem from slightly different moments and
    // need not add up exactly.
    stats->mQueries = p->mQueries.load(std::memory_order_relaxed);
    stats->mReplies = p->mReplies.load(std::memory_order_relaxed);
    stats->mPublished = p->mPublished.load(std::memory_order_relaxed);
    stats->mScrapped = p->mScrapped.load(std::memory_order_relaxed);
    stats->mBleeps = p->mBleeps.load(std::memory_order_relaxed);
    stats->mFlashes = p->mFlashes.load(std::memory_order_relaxed);
    stats->mElementals = p->mElementals.load(std::memory_order_relaxed);
    // This is the lock under which DUVFSubstrateQueryStats adds. Without an accumulator nothing
    // was added, and the substrate itself merely gives the guard an object to hold.
    BUXTObjectLockGuard guard(accumulator ? static_cast<BUXBObject*>(accumulator.get()) : this);
    stats->mKnowledges = sums.mKnowledges;
    stats->mStatements = sums.mStatements;
    stats->mPrototypes = sums.mPrototypes;
    stats->mUptime = BUXFNowInS() - p->mStartTime;
}

namespace {

bool servedFunction(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                    BUXBObject*) {
    // Does nothing on purpose: shutdown needs only that the pass is served, which shows that the
    // work queued ahead of it is done.
    return true;
}

// How long shutdown waits at most for the traffic to end.
constexpr double kShutdownQuiesceSeconds = 2.0;
// How long shutdown waits at most for the burst operative's thread to end.
constexpr uint32_t kShutdownOperativeMS = 10000;

}  // namespace

bool DUVCSubstrate::shuttingDown() const {
    // The flag goes up at the start of shutdown, so true means that shutdown has begun, not that
    // it has finished.
    return iPrivate->mShutDown.load(std::memory_order_acquire);
}

void DUVCSubstrate::noteProgramEnding() {
    // Only sets the flag that programEnding reads; it does not start a shutdown.
    iPrivate->mProgramEnding.store(true, std::memory_order_release);
}

bool DUVCSubstrate::programEnding() const {
    return iPrivate->mProgramEnding.load(std::memory_order_acquire);
}

void DUVCSubstrate::shutdown() {
    DUVTSubstratePrivate* p = iPrivate;
    // Once is enough: afterwards the scheduler serves nothing that could be waited for.
    if (p->mShutDown.exchange(true, std::memory_order_acq_rel)) return;
    // The pacer is silenced before the waiting starts, so that its pulses do not add new work
    // while the traffic is meant to die down.
    if (p->mPacing) {
        p->mPacer->uncoalesce(p->mPulseGroup);
        p->mPacing = false;
    }
    // Nothing already on its way is lost: bundled statements are injected now, and what was sent
    // is delivered before the elementals are detached. A pass over every worker at the lowest
    // priority is served after what was queued before it; passes repeat while the elementals
    // still send (each send raises a counter) or an offer is still going from one provider to
    // the next, within a bounded time.
    // The operative stops first, so that no tick of its own injects a burst while they are
    // flushed or after. The bound is measured on the monotonic clock: the clock that stamps
    // messages may be a test's, which stands still.
    if (!p->mOperative->stopAndJoinWithTimeout(kShutdownOperativeMS))
        fprintf(stderr, "substrate: the burst operative did not stop within %ums\n", kShutdownOperativeMS);
    // Runs even when the operative did not stop in time, so the bundled statements still go out.
    p->mOperative->flushAll();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kShutdownQuiesceSeconds);
    // Read after the flush, so that the first comparison measures only what is sent from here on.
    uint64_t seen = p->traffic();
    for (;;) {
        p->mScheduler->coalesce_withFunction_argument_sequentially_async_priority(p->mBroadcastGroup, servedFunction,
                                                                                  nullptr, false, false, 0);
        uint64_t now = p->traffic();
        // Ends once a whole pass brought no new send and no relay is open. With traffic at 40
        // before a pass and 43 after it, another pass follows; if that one also ends at 43, the
        // loop is done.
        if (now == seen && p->mRelays.load(std::memory_order_acquire) <= 0) break;
        // Tested between passes, so a pass under way is not cut short and the wait can exceed the
        // bound by that pass.
        if (std::chrono::steady_clock::now() > deadline) break;
        seen = now;
    }
    p->mScheduler->detachAll();
    // detachAll does not go through detachWithGuid_async, which lowers the count one by one, so it
    // is set to zero here.
    p->mElementals.store(0, std::memory_order_relaxed);
    p->mScheduler->suspend();
}
