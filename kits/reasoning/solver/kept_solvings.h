// Solvings kept across questions. Within a question, identical sub-queries share one solving
// (DUVTBFSolverShareTable). A solving that completed for a question that settled (every record of
// it complete, nothing pending, nothing given up) leaves the question with its conclusions kept
// here, under its predicate alone (the question's root aside), and a later question's identical
// sub-query takes those conclusions instead of applying the rules again.
//
// Nothing kept is ever answered from once anything it may have been drawn from may have changed.
// The substrate counts the changes (DUVCSubstrate::knowledgeChanges: every knowledge change of a
// fact holder or solver, a provider or observer joining or leaving, an error line of a solver, a
// question given up), and the table drops everything it keeps when the count moved: a first step
// that does not tell which labels a solving read. Nothing is kept or used while an observer or
// /spy hears any label, or while anything attached answers otherwise than from its knowledge
// alone (DUVCSubstrate::keepsAcrossQuestions). What is kept counts against a bound of its own
// (DUVCSubstrate::takeKeptRoom), never against a question's.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bux/object_memory.h"
#include "reasoning/solver/solver_conclusions.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

class DUVCBFSolverQuery;
class DUVCContext;
class DUVCQuery;
class DUVCSubstrate;
class BUXCGuid;
class BUXCString;
struct DUVTBFSolverPrivate;

// On in the program; a test turns it off to compare.
extern bool gDUVBFSolverKeepsAcrossQuestions;

// Whether the built-in of that name answers from its terms alone, the same each time (comparisons,
// arithmetic, lists, strings, ...): a solver whose rules call any other (the clock, chance, the
// knowledge, the console) has the substrate keep nothing.
bool DUVFBFSolverPurePrimitive(BUXCString* name);

// A kept solving's conclusions, in the order they were sent. Kept as the records held them (their
// terms, or their term lists, with the values): most questions' solvings are never asked again,
// so no statement is made when a question ends. The statements are made when a later question
// first takes them all, and kept from then on in their place.
//
// A question over a hierarchy keeps a solving for each node it reached, most of them of one
// conclusion, all made while the question's records still live: a lone conclusion is kept in
// place, and the rest in one block with no vector around it (28 bytes and a block, where two
// vectors and a block of 32 bytes made 80).
class DUVTKeptConclusions {
public:
    DUVTKeptConclusions() = default;
    DUVTKeptConclusions(const DUVTKeptConclusions&) = delete;
    DUVTKeptConclusions& operator=(const DUVTKeptConclusions&) = delete;
    DUVTKeptConclusions(DUVTKeptConclusions&& other) noexcept : DUVTKeptConclusions() { swap(other); }
    DUVTKeptConclusions& operator=(DUVTKeptConclusions&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~DUVTKeptConclusions() { clear(); }

    // Room for `count` (before the first push_back); throws std::bad_alloc.
    void reserve(size_t count);
    size_t capacity() const { return iCapacity != kMade && iCapacity > iCount ? iCapacity : iCount; }
    // Takes over a retained conclusion (room reserved for it first); throws std::bad_alloc where
    // none was (nothing is taken over then).
    void push_back(const DUVTSentConclusion& conclusion);
    size_t size() const { return iCount; }
    // The terms of a conclusion: how many, and one (nothing past them).
    uint64_t termCount(size_t i) const;
    DUVBTerm* termAt(size_t i, uint64_t position) const;
    // The conclusion as a statement (the one made, or one made now, not kept); nothing when memory
    // runs out.
    BUXTRef<DUVCStatement> statementAt(size_t i, BUXCString* label) const;
    // Every conclusion as a statement, made on the first call and kept from then on in place of
    // what was kept; false when memory runs out (nothing changes then).
    bool makeStatements(BUXCString* label);
    // The statements makeStatements made, size() of them (nothing before).
    const BUXTRef<DUVCStatement>* statements() const { return iCapacity == kMade ? made() : nullptr; }
    void clear();

private:
    void swap(DUVTKeptConclusions& other) noexcept {
        unsigned char store[sizeof iStore];
        std::memcpy(store, iStore, sizeof store);
        std::memcpy(iStore, other.iStore, sizeof store);
        std::memcpy(other.iStore, store, sizeof store);
        std::swap(iCount, other.iCount);
        std::swap(iCapacity, other.iCapacity);
    }
    // The conclusions held (retained; a lone one in place). Not once made.
    const DUVTSentConclusion* held() const {
        return iCapacity != 0 ? many() : reinterpret_cast<const DUVTSentConclusion*>(iStore);
    }
    // The block in iStore: iCapacity conclusions held, or once made iCount statements. Kept as
    // bytes, so that the class is aligned as a conclusion is and takes 28 bytes, not 32.
    DUVTSentConclusion* many() const { return static_cast<DUVTSentConclusion*>(block()); }
    BUXTRef<DUVCStatement>* made() const { return static_cast<BUXTRef<DUVCStatement>*>(block()); }
    void* block() const {
        void* at;
        std::memcpy(&at, iStore, sizeof at);
        return at;
    }
    void setBlock(void* at) { std::memcpy(iStore, &at, sizeof at); }
    alignas(DUVTSentConclusion) unsigned char iStore[sizeof(DUVTSentConclusion)] = {};
    static constexpr uint32_t kMade = UINT32_MAX;
    uint32_t iCount = 0;
    uint32_t iCapacity = 0;  // the room of mMany; 0 for one kept in place (or none), kMade once made
};
static_assert(sizeof(void*) != 8 || sizeof(DUVTKeptConclusions) == 28, "a kept solving's conclusions take 28 bytes");

class DUVTBFSolverKept {
public:
    DUVTBFSolverKept() = default;
    DUVTBFSolverKept(const DUVTBFSolverKept&) = delete;
    DUVTBFSolverKept& operator=(const DUVTBFSolverKept&) = delete;

    // A position of a solving whose terms were all free: its conclusions' indexes by the hash of
    // their term there (the hash in the high half, the index in the low one, sorted), made on
    // first use; usable while every conclusion holds a symbol or a string there.
    struct Position {
        std::vector<uint64_t> mByHash;
        bool mMade = false;
        bool mUsable = false;
    };
    // Filed by its predicate, the key, which it holds (48 bytes: with the table's link, a node
    // of 64).
    struct Entry {
        BUXTRef<DUVCPredicate> mPredicate;
        // Made statements on the first take (DUVTKeptConclusions::makeStatements).
        mutable DUVTKeptConclusions mConclusions;
        uint32_t mHash = 0;  // hashOf(mPredicate), cut to 32 bits
        // One for each of its terms where they were all free, distinct variables, with no limit
        // (nothing otherwise): a question that binds some of them is answered by the conclusions
        // it matches (fetchCovering).
        mutable std::unique_ptr<Position[]> mPositions;
    };

    bool empty() const { return iMap.empty(); }
    size_t size() const { return iMap.size(); }
    // Keeps the conclusions (ground, in the order they were sent) under the predicate, while the
    // substrate's count of changes is `changes`; false when kept already, out of room or memory.
    bool keep(DUVCSubstrate* substrate, uint64_t changes, DUVCPredicate* predicate, DUVTKeptConclusions&& conclusions);
    // What is kept for an identical predicate while the count is still `changes` (everything kept
    // is dropped when it moved), or nothing.
    const Entry* fetch(DUVCSubstrate* substrate, uint64_t changes, DUVCPredicate* predicate);
    // What is kept for a predicate of the same label whose terms were all free, where that
    // solving answers `predicate` by the conclusions it matches: `predicate`'s terms are distinct
    // plain variables and at least one symbol or string, and every conclusion holds a symbol or a
    // string where `predicate` holds one. `matches` (when given) receives the indexes of the
    // conclusions that match, in their order.
    const Entry* fetchCovering(DUVCSubstrate* substrate, uint64_t changes, DUVCPredicate* predicate,
                               std::vector<uint32_t>* matches);
    // Drops everything kept, its room given back.
    void clear(DUVCSubstrate* substrate);
    // Drops everything kept when the count moved or nothing may be kept now.
    void upkeep(DUVCSubstrate* substrate);

    // The record answered from what is kept last: the rest of the rules its query was offered to
    // are not applied to it.
    void noteFilled(DUVCBFSolverQuery* record) { iFilled = record; }
    bool filled(const DUVCBFSolverQuery* record) const { return record && record == iFilled; }
    void forgetFilled() { iFilled = nullptr; }

private:
    // A predicate looked up, with its hash.
    struct Key {
        DUVCPredicate* mPredicate;
        uint32_t mHash;
    };
    struct Hash {
        using is_transparent = void;
        // Cheap and nothrow, so the table's nodes keep no hash of their own: the entry holds it.
        size_t operator()(const Entry& entry) const noexcept { return entry.mHash; }
        size_t operator()(const Key& key) const noexcept { return key.mHash; }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Entry& a, const Entry& b) const { return same(a.mPredicate.get(), b.mPredicate.get()); }
        bool operator()(const Key& a, const Entry& b) const { return same(a.mPredicate, b.mPredicate.get()); }
        bool operator()(const Entry& a, const Key& b) const { return same(a.mPredicate.get(), b.mPredicate); }
        static bool same(DUVCPredicate* a, DUVCPredicate* b);
    };
    static uint32_t hashOf(DUVCPredicate* predicate);
    // The key of iFree: a label's hash and a count of terms.
    static size_t freeKeyOf(DUVCPredicate* predicate);
    // The index of a free entry's position, made on first use; false where it cannot be used.
    bool positionIndex(DUVCSubstrate* substrate, Entry& entry, uint64_t position);
    std::unordered_set<Entry, Hash, Equal, BUXTSmallBlockAllocator<Entry>> iMap;
    // The entries whose terms were all free, by label and count of terms (entries of iMap, whose
    // nodes never move).
    std::unordered_map<size_t, std::vector<Entry*>> iFree;
    uint64_t iChanges = 0;
    uint64_t iBytes = 0;
    // Compared, never followed: a record that went leaves it naming nothing that is filled again.
    const DUVCBFSolverQuery* iFilled = nullptr;
};

// What keepBegin tells of a question that ended, for keepSome to keep its records by.
struct DUVTKeepPass {
    BUXCGuid* mRoot = nullptr;  // the question's root (its records hold it)
    uint64_t mChanges = 0;      // the substrate's count of changes when the question ended
    uint64_t mBudget = 0;
    bool mBoundFromFree = false;
    bool mSpent = false;
};

namespace duv_solving {

// When a question ends: the records of it (`query` and `others`, as dropTree takes them) that
// completed a shared solving are kept, where the question settled with nothing changed since its
// start and nothing listens.
void keepFinished(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const BUXTRef<DUVCBFSolverQuery>* others,
                  size_t count);

// keepFinished in steps, for a question's end that lets go of its records a piece at a time:
// keepBegin tells, when the question ends, whether it may keep anything, and what it may take in
// (`pass`); keepSome keeps what a run of its records completed, on a later turn as well (a large
// question's keeping held its solver's worker for seconds at its end). `ended`: the records were
// marked discarded by their question's end, and nothing else. False once the pass is spent.
bool keepBegin(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const BUXTRef<DUVCBFSolverQuery>* others,
               size_t count, DUVTKeepPass* pass);
bool keepSome(DUVTBFSolverPrivate* record, DUVTKeepPass& pass, const BUXTRef<DUVCBFSolverQuery>* records,
              size_t count, bool ended);

// A record just made for an incoming query: where an identical solving is kept, it concludes the
// kept conclusions, in their order, instead of applying the rules (true); so it does where a
// solving of the same label with every term free is kept and no rule anywhere called a built-in
// on terms not all ground (DUVCSubstrate::answersBoundFromFree), with the conclusions the query
// matches. The rules would derive exactly those: each derivation of the bound query is one of
// the free query's with its terms put in.
bool answerFromKept(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* incoming);

}  // namespace duv_solving

// An error line was printed: a later question asking the same would print it again, so nothing
// kept may answer it.
void DUVFBFSolverKeptNoteErrorLine(DUVTBFSolverPrivate* record);

// The upkeep at a pulse (drops what may no longer be used) and at a detach (drops everything).
void DUVFBFSolverKeptUpkeep(DUVTBFSolverPrivate* record, DUVCSubstrate* substrate, bool all);
