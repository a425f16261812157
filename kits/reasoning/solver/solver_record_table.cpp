// The table of records by their askers' contexts (DUVTBFSolverRecordTable): a record filed under
// its own context holds the slot itself; a follower's context takes an entry of its own.

#include "reasoning/solver/goal_solving.h"

#include <new>

uintptr_t DUVTBFSolverRecordTable::entryFor(DUVCBFSolverQuery* record, BUXBObject* key) {
    if (record->context() == key) {
        record->retain();
        return reinterpret_cast<uintptr_t>(record);
    }
    auto* other = new (std::nothrow) Other;
    if (!other) return 0;
    other->mKey.reset(key);
    other->mRecord.reset(record);
    static_assert(alignof(Other) >= 2, "an entry's lowest bit marks a key of its own");
    return reinterpret_cast<uintptr_t>(other) | 1;
}

void DUVTBFSolverRecordTable::letGo(uintptr_t entry) {
    if (isOther(entry)) {
        delete otherOf(entry);
    } else {
        reinterpret_cast<DUVCBFSolverQuery*>(entry)->release();
    }
}

bool DUVTBFSolverRecordTable::store(DUVCBFSolverQuery* record, BUXBObject* key) {
    if (!record || !key) return false;
    forgetLast();
    uintptr_t entry = entryFor(record, key);
    if (!entry) return false;
    uint32_t hash = key->hashCode();
    uint32_t at = iIndex.find(hash, [key](uintptr_t held) {
        BUXBObject* other = keyOf(held);
        return other == key || other->compareTo(key) == 0;
    });
    if (at != iIndex.kNone) {
        uintptr_t old = iIndex.valueAt(at);
        iIndex.valueAt(at) = entry;
        letGo(old);
    } else if (!iIndex.insert(hash, entry)) {
        letGo(entry);
        return false;
    }
    noteLast(key, record);
    return true;
}

void DUVTBFSolverRecordTable::remove(BUXBObject* key) {
    if (!key) return;
    forgetLast();
    if (iIndex.empty()) return;
    uint32_t at = find(key);
    if (at == iIndex.kNone) return;
    // The record may be the last hold on its key: both leave together, after the table is
    // consistent again.
    uintptr_t entry = iIndex.valueAt(at);
    iIndex.eraseAt(at);
    letGo(entry);
}
