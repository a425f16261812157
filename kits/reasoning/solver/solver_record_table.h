// The solver's tables of query records by their askers' contexts and by shared solvings (the
// records themselves: solver_records.h).
#pragma once

#include <cstdint>

#include "reasoning/solver/flat_index.h"
#include "reasoning/solver/solver_records.h"

// Query records by their askers' contexts (a record's own, and each of its followers'), compared as
// the contexts compare. A question over a recursive rule keeps a record per level and branch,
// tens of thousands of them, which come and go one at a time; records are visited in no
// particular order.
//
// A flat index (flat_index.h) of 12-byte slots: the key's hash and an entry. Mostly the key is the
// record's own context, which the record holds: the entry is the record alone (retained), and the
// key is read from it. Any other key (a follower's context) takes a small entry of its own that
// holds both, marked in the entry's lowest bit.
class DUVTBFSolverRecordTable {
public:
    DUVTBFSolverRecordTable() = default;
    ~DUVTBFSolverRecordTable() { clear(); }
    DUVTBFSolverRecordTable(const DUVTBFSolverRecordTable&) = delete;
    DUVTBFSolverRecordTable& operator=(const DUVTBFSolverRecordTable&) = delete;
    // The last key looked up or filed is answered again without a look-up: a query handled in
    // place is looked for before its record is made and by each rule applied to it.
    DUVCBFSolverQuery* fetch(BUXBObject* key) const {
        if (!key || iIndex.empty()) return nullptr;
        if (iLastKey.get() == key) return iLastRecord;
        uint32_t at = find(key);
        DUVCBFSolverQuery* record = at == iIndex.kNone ? nullptr : recordOf(iIndex.valueAt(at));
        noteLast(key, record);
        return record;
    }
    // Replaces the record of an equal key; false when memory runs out.
    bool store(DUVCBFSolverQuery* record, BUXBObject* key);
    void remove(BUXBObject* key);
    uint64_t count() const { return iIndex.count(); }
    // Every record (held meanwhile), in no particular order; `function` must not change the table.
    template <class F>
    void forEach(F function) const {
        iIndex.forEach([&](uintptr_t entry) { function(recordOf(entry)); });
    }
    template <class F>
    void removeIf(F match) {
        forgetLast();
        iIndex.removeIf([&](uintptr_t entry) { return match(recordOf(entry)); }, letGo);
    }
    // Empties the table at once into `into` (empty), its entries as they stand, to be let go of
    // by letGoTaken.
    void takeAll(DUVTFlatIndex<uintptr_t>& into) {
        forgetLast();
        iIndex.swap(into);
    }
    // Lets go of an entry taken out by takeAll; with `live`, the table it was taken from, an entry
    // of a record not discarded is filed there again first.
    static void letGoTaken(uintptr_t entry, DUVTBFSolverRecordTable* live);
    void clear() {
        forgetLast();
        iIndex.drain(letGo);
    }
    // Empties the table, handing each record to `function` just before letting go of it: one walk
    // over records that are mostly out of the cache (a solver detached with a forward closure's
    // records), each freed while it is at hand.
    template <class F>
    void drain(F function) {
        forgetLast();
        iIndex.drain(
            [&](uintptr_t entry) {
                function(recordOf(entry));
                letGo(entry);
            },
            [](uintptr_t next) { __builtin_prefetch(reinterpret_cast<void*>(next & ~uintptr_t(1))); });
    }

private:
    // A key other than its record's own context.
    struct Other : BUXTSmallBlockNew {
        BUXTRef<BUXBObject> mKey;
        BUXTRef<DUVCBFSolverQuery> mRecord;
    };
    static bool isOther(uintptr_t entry) { return entry & 1; }
    static Other* otherOf(uintptr_t entry) { return reinterpret_cast<Other*>(entry & ~uintptr_t(1)); }
    static DUVCBFSolverQuery* recordOf(uintptr_t entry) {
        return isOther(entry) ? otherOf(entry)->mRecord.get() : reinterpret_cast<DUVCBFSolverQuery*>(entry);
    }
    static BUXBObject* keyOf(uintptr_t entry) {
        return isOther(entry) ? otherOf(entry)->mKey.get() : reinterpret_cast<DUVCBFSolverQuery*>(entry)->context();
    }
    // The entry for the record under the key, holding what it names; nothing when memory runs out.
    static uintptr_t entryFor(DUVCBFSolverQuery* record, BUXBObject* key);
    // Lets go of what the entry holds.
    static void letGo(uintptr_t entry);
    uint32_t find(BUXBObject* key) const {
        return iIndex.find(key->hashCode(), [key](uintptr_t entry) {
            BUXBObject* held = keyOf(entry);
            return held == key || held->compareTo(key) == 0;
        });
    }
    // The key held, so that no other object takes its place while it is remembered; every change
    // of the table forgets it.
    void noteLast(BUXBObject* key, DUVCBFSolverQuery* record) const {
        iLastKey.reset(key);
        iLastRecord = record;
    }
    void forgetLast() {
        iLastKey.reset();
        iLastRecord = nullptr;
    }
    DUVTFlatIndex<uintptr_t> iIndex;
    mutable BUXTRef<BUXBObject> iLastKey;
    mutable DUVCBFSolverQuery* iLastRecord = nullptr;
};

// Whether two sub-queries ask the same thing: the same label, flags and limit, no frame, and terms
// that are the same ground terms or free variables at the same places (their names and binding
// tables aside). `shareable`: both are known to have a shareable shape already (the share table
// files no other), which is then not walked again.
bool DUVFBFSolverSameQuestion(DUVCPredicate* a, DUVCPredicate* b, bool shareable = false);

// Shared solvings: one question's identical sub-queries share one solving. The first one's record
// is filed here under the question's root GUID (the same object for every record of the question,
// in this solver and, through the substrate, in the others it reaches) and its predicate. A later
// identical sub-query of the same question joins it as a follower (it receives the conclusions
// sent so far and those to come) instead of applying the rules again. So a recursive rule that
// reaches the same sub-goal by many paths solves it once, and one that reaches its own sub-goal
// again (left recursion, a cycle in the facts) ends when no new conclusion comes, instead of
// asking deeper until its time runs out.
//
// A flat index (flat_index.h) of 12-byte slots: the key's hash and the record (retained), whose
// root and predicate are the key.
class DUVTBFSolverShareTable {
public:
    DUVTBFSolverShareTable() = default;
    ~DUVTBFSolverShareTable() { clear(); }
    DUVTBFSolverShareTable(const DUVTBFSolverShareTable&) = delete;
    DUVTBFSolverShareTable& operator=(const DUVTBFSolverShareTable&) = delete;
    DUVCBFSolverQuery* fetch(BUXCGuid* root, DUVCPredicate* predicate) const;
    // Files the record under its root and predicate; false when one is filed there already or
    // memory runs out.
    bool store(DUVCBFSolverQuery* record);
    void remove(DUVCBFSolverQuery* record);
    template <class F>
    void removeIf(F match) {
        iIndex.removeIf(
            [&](DUVCBFSolverQuery* record) {
                bool gone = match(record);
                if (gone) {
                    record->iShared = false;
                    ++iChanges;
                }
                return gone;
            },
            [](DUVCBFSolverQuery* record) { record->release(); });
    }
    void clear();
    uint64_t count() const { return iIndex.count(); }
    // Empties the table at once into `into` (empty), each record still held and still marked
    // shared (a question's end keeps what they solved first), to be let go of by letGoTaken.
    void takeAll(DUVTFlatIndex<DUVCBFSolverQuery*>& into) {
        iChanges += iIndex.count();
        iIndex.swap(into);
    }
    static void letGoTaken(DUVCBFSolverQuery* record) {
        record->iShared = false;
        record->release();
    }
    // How many records left the table so far.
    uint64_t changes() const { return iChanges; }

private:
    // The record filed under that root and predicate (whose key hashes to `hash`), or kNone.
    uint32_t find(BUXCGuid* root, DUVCPredicate* predicate, uint32_t hash) const;
    // A key's hash as the index keeps it.
    static uint32_t folded(size_t hash) { return static_cast<uint32_t>(hash ^ (uint64_t(hash) >> 32)); }
    // Whether a root and predicate may be shared, and their key's hash (`iLastHash`) when they
    // may. A look-up that finds nothing is mostly followed by filing a record of that very
    // predicate: both are kept for it (the objects held, so that they are the same ones when they
    // are met again).
    bool lastShareable(BUXCGuid* root, DUVCPredicate* predicate) const;
    mutable BUXTRef<BUXCGuid> iLastRoot;
    mutable BUXTRef<DUVCPredicate> iLastPredicate;
    mutable uint32_t iLastHash = 0;
    mutable bool iLastShareable = false;
    DUVTFlatIndex<DUVCBFSolverQuery*> iIndex;
    uint64_t iChanges = 0;
};
