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

void DUVTBFSolverRecordTable::letGoTaken(uintptr_t entry, DUVTBFSolverRecordTable* live) {
    DUVCBFSolverQuery* record = recordOf(entry);
    if (live && !record->discarded()) live->store(record, keyOf(entry));
    letGo(entry);
}

// --- tables taken whole at a question's end ---

bool DUVTBFSolverTakenTables::letGoSome(DUVTBFSolverPrivate* record, uint64_t slots) {
    // The three tables' slots are counted one after another: the records by GUID (which unfile
    // as they go, letting go of their askers and the records below them), the shared solvings,
    // the contexts.
    const uint64_t queries = mQueries.capacity();
    const uint64_t shared = mShared.capacity();
    const uint64_t contexts = mContexts.capacity();
    const uint64_t total = queries + shared + contexts;
    const uint64_t end = mNext + slots < total ? mNext + slots : total;
    auto prefetch = [](DUVCBFSolverQuery* held) { __builtin_prefetch(held); };
    // Each part of [mNext, end) that falls in one table, as that table's slots.
    auto span = [&](uint64_t first, uint64_t size, auto visit) {
        uint64_t from = mNext > first ? mNext - first : 0;
        uint64_t to = end - first < size ? end - first : size;
        if (end > first && from < size && from < to) visit(uint32_t(from), uint32_t(to));
    };
    span(0, queries, [&](uint32_t from, uint32_t to) {
        mQueries.forEachIn(from, to,
                           [](DUVCBFSolverQuery* held) {
                               held->unfile();
                               held->release();
                           },
                           prefetch);
    });
    span(queries, shared, [&](uint32_t from, uint32_t to) {
        mShared.forEachIn(from, to, DUVTBFSolverShareTable::letGoTaken, prefetch);
    });
    DUVTBFSolverRecordTable* live = record ? &record->contexts : nullptr;
    span(queries + shared, contexts, [&](uint32_t from, uint32_t to) {
        mContexts.forEachIn(from, to, [live](uintptr_t entry) { DUVTBFSolverRecordTable::letGoTaken(entry, live); },
                            [](uintptr_t entry) { __builtin_prefetch(reinterpret_cast<void*>(entry & ~uintptr_t(1))); });
    });
    mNext = end;
    if (mNext < total) return false;
    // Their blocks go now; what they held went slot by slot.
    DUVTFlatIndex<DUVCBFSolverQuery*>().swap(mQueries);
    DUVTFlatIndex<DUVCBFSolverQuery*>().swap(mShared);
    DUVTFlatIndex<uintptr_t>().swap(mContexts);
    mNext = 0;
    return true;
}

DUVTBFSolverTakenTables::~DUVTBFSolverTakenTables() {
    letGoSome(nullptr, UINT64_MAX / 2);
}
