// Presences, records and cliques: the members a worker serves and how groups reach them.
#include <atomic>
#include <new>

#include "active/scheduler_parts.h"

BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerRecord);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerClique);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerPresence);

// --- presences ---

TUJCActiveSchedulerPresence* TUJCActiveSchedulerPresence::initWithWorkers(uint32_t workers) {
    if (!init()) return nullptr;
    const uint32_t slots = workers ? workers : 1;
    iMembers = new (std::nothrow) std::atomic<uint32_t>[slots]();
    iWaiting = new (std::nothrow) std::atomic<uint32_t>[slots]();
    if (!iMembers || !iWaiting) {
        release();
        return nullptr;
    }
    iWorkers = workers;
    return this;
}

void TUJCActiveSchedulerPresence::dealloc() {
    delete[] iMembers;
    delete[] iWaiting;
    iMembers = iWaiting = nullptr;
    super::dealloc();
}

TUJCActiveSchedulerPresence* TUJFSchedulerPresence(TUJTActiveSchedulerInternals* internals, BUXBObject* group,
                                                   bool make) {
    BUXCObjectMap* presences = internals->mPresences;
    if (!group || !presences) return nullptr;
    auto* presence = static_cast<TUJCActiveSchedulerPresence*>(presences->fetchForKey(group));
    if (presence || !make) return presence;
    TUJCActiveSchedulerPresence* made = TUJCActiveSchedulerPresence::alloc();
    BUXTRef<TUJCActiveSchedulerPresence> fresh = BUXTRef<TUJCActiveSchedulerPresence>::adopt(
        made ? made->initWithWorkers(internals->mSetup.mThreads) : nullptr);
    if (!fresh || presences->store_forKey(fresh, group) != kBUXStatusOK) return nullptr;
    return fresh.get();
}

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
    iPresence = nullptr;
    super::dealloc();
}

void TUJCActiveSchedulerClique::remove(TUJCActiveSchedulerRecord* record) {
    if (!record) return;
    // Looked for downwards from the slot of the last removal (from the top at first, and round
    // to the top again): members leaving newest first, as a whole teardown takes them, are each
    // found at once instead of behind a growing run of holes.
    const uint64_t capacity = iVector->capacity();
    const uint64_t start = iRHint < capacity ? iRHint : capacity;
    uint64_t slot = UINT64_MAX;
    for (uint64_t i = start; i-- > 0;) {
        if (iVector->fetchAtIndex(i) == record) {
            slot = i;
            break;
        }
    }
    for (uint64_t i = capacity; slot == UINT64_MAX && i-- > start;) {
        if (iVector->fetchAtIndex(i) == record) slot = i;
    }
    if (slot == UINT64_MAX) return;
    iVector->removeAtIndex(slot);
    iRHint = slot;
    if (slot < iHoleHint) iHoleHint = slot;
    if (slot < iJoined.size()) iJoined[slot] = 0;
}

bool TUJCActiveSchedulerClique::append(TUJCActiveSchedulerRecord* record, uint64_t serial) {
    if (!record) return false;
    // Into the lowest hole, as the vector's stash would put it, but looked for from the lowest
    // slot that can be one (every slot below the hint is taken), so that a long run of joins
    // stays linear.
    const uint64_t capacity = iVector->capacity();
    uint64_t slot = iHoleHint < capacity ? iHoleHint : capacity;
    while (slot < capacity && iVector->fetchAtIndex(slot)) slot++;
    if (slot < capacity) {
        if (!iVector->store_atIndex(record, slot)) return false;
    } else {
        // Full: the vector grows and the first new slot takes the member.
        if (iVector->stash(record) != kBUXStatusOK) return false;
        if (iVector->fetchAtIndex(slot) != record && !iVector->contains_atIndex(record, &slot)) return true;
    }
    iHoleHint = slot + 1;
    if (slot + 1 > iTop) iTop = slot + 1;
    if (serial == 0 && iJoined.empty()) return true;
    try {
        if (slot >= iJoined.size()) iJoined.resize(static_cast<size_t>(iVector->capacity()), 0);
    } catch (const std::bad_alloc&) {
        iVector->removeAtIndex(slot);
        iHoleHint = slot;
        return false;
    }
    iJoined[slot] = serial;
    if (serial > iNewest) iNewest = serial;
    return true;
}

void TUJCActiveSchedulerClique::packit() {
    // The join numbers move down with their members.
    size_t kept = 0;
    for (uint64_t slot = 0; slot < iVector->capacity() && slot < iJoined.size(); slot++) {
        if (iVector->fetchAtIndex(slot)) iJoined[kept++] = iJoined[slot];
    }
    if (kept < iJoined.size()) iJoined.resize(kept);
    iVector->compact();
    iVector->resize(iVector->count());
    iFIndex = iNIndex = iCIndex = iLIndex = 0;
    iRHint = UINT64_MAX;
    iHoleHint = 0;
    iTop = iVector->count();
}

void TUJCActiveSchedulerClique::clear() {
    iVector->clear();
    iJoined.clear();
    iFIndex = iNIndex = iCIndex = iLIndex = 0;
    iRHint = UINT64_MAX;
    iHoleHint = 0;
    iTop = 0;
}

TUJCActiveSchedulerRecord* TUJCActiveSchedulerClique::rewind() {
    const uint64_t capacity = walked();
    if (iVector->count() == 0 || capacity == 0) return nullptr;
    uint64_t slot = iNIndex < capacity ? iNIndex : 0;
    for (uint64_t i = 0; i < capacity; i++) {
        BUXBObject* record = iVector->fetchAtIndex(slot);
        if (record) {
            iFIndex = iLIndex = static_cast<uint32_t>(slot);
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
        if (iCIndex >= walked()) iCIndex = 0;
        if (iCIndex == iFIndex) return nullptr;
        iLIndex = iCIndex;
        BUXBObject* record = iVector->fetchAtIndex(iCIndex++);
        if (record) return static_cast<TUJCActiveSchedulerRecord*>(record);
    }
}
