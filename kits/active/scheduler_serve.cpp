// Serving one work item: its target or group, a relay round the workers, a bundle, and the
// members joining, leaving and detaching.
#include "active/scheduler_parts.h"

void TUJCActiveSchedulerWorker::serveItem(TUJCActiveSchedulerHustle* hustle, uint8_t priority) {
    if (hustle->iPaced) {
        iServedPaced = true;
    } else {
        iServedOther = true;
    }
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
        if (hustle->iBundled) {
            if (clique) {
                serveBundle(clique, static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get()), hustle->iFunction,
                            hustle->iCode, hustle->iNDrain, hustle->iMident);
            }
            // Served by this worker alone: its arguments go now, while they are warm, instead of
            // with the item a few dozen items later.
            if (hustle->iSingle) static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get())->clear();
        } else if (clique) {
            for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
                if (clique->joinedBefore(hustle->iSerial)) execute_withHustle(record, hustle);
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
    } else if (hustle->iType == kTUJHustleDetach) {
        detachEach(hustle);
        TUJFHustleComplete(hustle, false, 1);
    } else {
        for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
            execute_withHustle(record, hustle);
        }
        TUJFHustleComplete(hustle, false, 1);
    }
}

void TUJCActiveSchedulerWorker::detachEach(TUJCActiveSchedulerHustle* hustle) {
    // Newest first: the members leave the groups, the worker's clique and the tables that the
    // detach hooks keep (a substrate's channels) in the reverse order of their arrival, so each
    // leaves at or near the end of each and the whole teardown stays linear in the members.
    for (uint64_t slot = iClique->size(); slot-- > 0;) {
        auto* record = static_cast<TUJCActiveSchedulerRecord*>(iClique->iVector->fetchAtIndex(slot));
        if (!record) continue;
        if (hustle) {
            execute_withHustle(record, hustle);
        } else {
            detach_withAncillary(record, nullptr);
        }
    }
}

void TUJCActiveSchedulerWorker::serveBundle(TUJCActiveSchedulerClique* clique, TUJCActiveSchedulerBundle* bundle,
                                            TUJTActiveFunction function, BUXTCode code, uint32_t drain,
                                            BUXBObject* group) {
    // As the items of the arguments would have been served one after the other: each argument
    // to the members of this worker, in a pass of its own.
    TUJCActiveScheduler* scheduler = iInternals->mOwner;
    for (uint32_t i = 0; i < bundle->iCount; i++) {
        const TUJCActiveSchedulerBundle::Entry& entry = bundle->iEntries[i];
        for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
            if (!clique->joinedBefore(entry.mSerial) || record->skips(drain)) continue;
            TUJBActiveObject* object = record->iObject;
            if (!object) continue;
            function(scheduler, object, record->iMident, code, entry.mArgument, nullptr, group);
        }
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
        // A worker with no member of the group has nothing to do with the item.
        if (hustle->iPresence && !hustle->iPresence->holds(w)) continue;
        if (!iInternals->mSlots[w].mWorker->push_withPriority(hustle, priority)) {
            TUJFHustleComplete(hustle, true, threads);
        }
        return;
    }
}

namespace {

// An item that names a selector: the object performs it, with the item's argument where it has one.
void performSelectorOf(TUJBActiveObject* object, const TUJCActiveSchedulerHustle* hustle) {
    if (hustle->iArgument) {
        object->performSelector_withObject(hustle->iSelector, hustle->iArgument);
    } else {
        object->performSelector(hustle->iSelector);
    }
}

}  // namespace

bool TUJCActiveSchedulerWorker::execute_withHustle(TUJCActiveSchedulerRecord* record,
                                                   TUJCActiveSchedulerHustle* hustle) {
    if (hustle->iType == kTUJHustleJoin && hustle->iCounted && hustle->iPresence) {
        // Counted as waiting when it was asked; a member from now on if it joins. The member is
        // counted before the waiting join goes.
        const bool joined = record->iObject && join_into(record, hustle->iMident, hustle->iSerial);
        (void)joined;
        if (record->iWorker == this) hustle->iPresence->joinServed(iIndex);
        return false;
    }
    TUJBActiveObject* object = record->iObject;
    if (!object) return false;
    TUJCActiveScheduler* scheduler = iInternals->mOwner;
    switch (hustle->iType) {
        case kTUJHustleJoin:
            join_into(record, hustle->iMident, hustle->iSerial);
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
                performSelectorOf(object, hustle);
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
                performSelectorOf(object, hustle);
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

bool TUJCActiveSchedulerWorker::join_into(TUJCActiveSchedulerRecord* record, BUXBObject* group, uint64_t serial) {
    if (!group) return false;
    BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
        static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group)));
    BUXTRef<TUJCActiveSchedulerPresence> presence;
    if (!clique) {
        // The group's presence, which the new clique tells of its members (the scheduler lock
        // comes before the record's).
        iInternals->lock();
        presence.reset(TUJFSchedulerPresence(iInternals, group, true));
        iInternals->unlock();
        if (!presence) return false;
    }
    {
        BUXTObjectLockGuard guard(record);
        if (record->iGroups->contains(group)) return false;
        if (record->iGroups->store(group) != kBUXStatusOK) return false;
    }
    bool fresh = false;
    if (!clique) {
        TUJCActiveSchedulerClique* made = TUJCActiveSchedulerClique::alloc();
        clique = BUXTRef<TUJCActiveSchedulerClique>::adopt(made ? made->init() : nullptr);
        fresh = true;
        if (clique) clique->iPresence = presence;
        if (clique && iGroups->store_forKey(clique, group) != kBUXStatusOK) clique = nullptr;
    }
    if (clique && clique->append(record, serial)) {
        if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
        return true;
    }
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
    if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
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
            if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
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
                if (aliases->fetchForKey(alias) == record) {
                    iInternals->lookupsChanged();
                    aliases->removeForKey(alias);
                }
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
