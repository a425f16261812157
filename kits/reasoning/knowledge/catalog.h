// Catalogs: the index of one knowledge's statements on one term position.
//
// A catalog files each statement by the 32-bit hash of its term at the catalog's position, in a
// bucket per hash (a deque of statements, in filing order), so that a goal with a term there is
// answered from one bucket instead of from every statement. The hash only says where to look:
// different terms of one hash share a bucket and unification weeds them out.
//
// Only terms whose hash decides unification are keyed (`DUVFCatalogIsKeyable`): symbols, strings,
// GUIDs, whole numbers, and lists and functors made of such terms. Any other statement (a variable,
// a range, a frame, a fraction at the position, or fewer terms than the position needs) goes on
// the catalog's loose list, which every look-up walks as well. So a catalog never hides a statement
// that could answer: a look-up gives its bucket and the loose statements merged back into filing
// order, and building or dropping a catalog never changes what a goal finds.
//
// Every statement given to `append` is held once (in a bucket or on the loose list), so
// `countStatements` equals the number of statements filed and not removed: the knowledge base
// compares it with the knowledge's own count to notice statements it did not file.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_table.h"
#include "reasoning/terms/statement.h"

// A bucket: a deque of statements that also remembers the order in which each was filed, so that
// a bucket and the loose list can be walked together in filing order. Read it as a deque; only
// its catalog changes it.
class DUVCCatalogBucket : public BUXCObjectDeque {
    BUX_CLASS(DUVCCatalogBucket, BUXCObjectDeque)

public:
    // The filing number of the statement at a position (positions below `count`).
    uint64_t ordinalAtIndex(uint64_t index) const { return iOrdinals[index]; }

    // Appends the statement with its filing number; a status.
    uint32_t appendStatement_ordinal(DUVCStatement* statement, uint64_t ordinal);
    // Removes that very statement object (its first place); false when it is not held.
    bool removeStatement(DUVCStatement* statement);

    void dealloc() override;

private:
    uint64_t* iOrdinals = nullptr;
    uint64_t iRoom = 0;
};

class DUVCCatalog : public BUXBObject {
    BUX_CLASS(DUVCCatalog, BUXBObject)

public:
    // An empty catalog for the term position; its table starts with 16 pooled nodes.
    static DUVCCatalog* catalogWithIndex(uint32_t index);
    DUVCCatalog* initWithIndex(uint32_t index);

    uint32_t index() const { return iIndex; }
    // The number of buckets (distinct keyed hashes).
    uint32_t count();
    // The number of statements held, in buckets and on the loose list.
    uint64_t countStatements() const { return iHeld; }
    // The statements that could not be keyed, in filing order (never nothing; read only).
    DUVCCatalogBucket* loose() const { return iLoose.get(); }

    // Files one statement: in the bucket of its term's hash when that term is keyable, else on
    // the loose list. False only without a statement or when it could not be stored.
    bool append(DUVCStatement* statement);
    // Files each statement of the deque; false when one could not be stored.
    bool appendAll(BUXCObjectDeque* statements);
    // Takes that very statement object out of its bucket (dropping a bucket left empty) or off
    // the loose list; false when it is not held.
    bool remove(DUVCStatement* statement);
    // Removes each statement of the deque; false when one was not held.
    bool removeAll(BUXCObjectDeque* statements);

    // The bucket of the term's hash, or nothing (a keyable term without bucket has no keyed
    // statement here). The catalog's own deque: read only.
    DUVCCatalogBucket* locateWithValue(DUVBTerm* term);
    // Appends to the deque, in filing order, every statement that could answer a goal holding
    // the term at this position: the term's bucket merged with the loose list. False when the
    // term is not keyable (the catalog cannot narrow the search), when nothing qualifies, or when
    // the deque has no room.
    bool locate_withValue(BUXCObjectDeque* deque, DUVBTerm* term);

private:
    BUXTRef<BUXCObjectTable> iTable;
    uint32_t iIndex = 0;
    BUXTRef<DUVCCatalogBucket> iLoose;
    uint64_t iNextOrdinal = 0;
    uint64_t iHeld = 0;
};

// Whether unification of the term with another keyable term implies equal hashes, so that the
// term may key a bucket: symbols, strings and GUIDs; numbers with no fraction within ±2^53 (while
// the number epsilon is below 1/2, so that two whole numbers never compare equal unless their
// hashes are equal); lists and functors whose elements are all keyable. Variables, volatiles,
// constants, escapers, ranges, frames, split lists, binaries, fractions and NaN are not.
bool DUVFCatalogIsKeyable(DUVBTerm* term);

// Calls fn for each statement of a bucket (or nothing) and of a loose list (or nothing), merged
// in filing order; stops early when fn answers false, and then answers false.
typedef bool (*DUVTCatalogWalkFunction)(DUVCStatement* statement, void* context);
bool DUVFCatalogWalk(DUVCCatalogBucket* bucket, DUVCCatalogBucket* loose, DUVTCatalogWalkFunction fn, void* context);
