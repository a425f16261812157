// Catalogs: the index of one knowledge's statements on one term position.
//
// A catalog files each statement by the 32-bit hash of its term at the catalog's position, in a
// bucket per hash (its statements in filing order), so that a goal with a term there is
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
#include "reasoning/terms/statement.h"

// A bucket: the statements of one key, in filing order, each with its filing number so that a
// bucket and the loose list can be walked together in filing order. The statements are retained.
// A bucket takes 16 bytes: one statement whose filing number fits 32 bits is held in place; more
// (or a larger number) lie in an array. Read it through `count`, `fetchAtIndex` and
// `ordinalAtIndex`; only its table or catalog changes it.
class DUVTCatalogBucket {
public:
    uint64_t count() const { return (mHeld & kMany) ? mWord : (mHeld ? 1 : 0); }
    DUVCStatement* fetchAtIndex(uint64_t index) const {
        return (mHeld & kMany) ? items()[index].mStatement : reinterpret_cast<DUVCStatement*>(mHeld);
    }
    // The filing number of the statement at a position (positions below `count`).
    uint64_t ordinalAtIndex(uint64_t index) const { return (mHeld & kMany) ? items()[index].mOrdinal : mWord; }

    // Appends the statement (retained) with its filing number; false when out of memory.
    bool appendStatement_ordinal(DUVCStatement* statement, uint64_t ordinal);
    // Removes that very statement object (its first place) and releases it; false when it is not
    // held.
    bool removeStatement(DUVCStatement* statement);
    // Whether it holds that very statement object.
    bool containsStatement(DUVCStatement* statement) const;
    // Releases every statement and the array.
    void clear();

private:
    friend class DUVTStatementTable;
    struct Item {
        DUVCStatement* mStatement;
        uint64_t mOrdinal;
    };
    // The array: its room, then the items.
    struct Array {
        uint64_t mRoom;
    };
    static constexpr uintptr_t kMany = 1;  // mHeld is an Array (objects and arrays are aligned)

    static size_t arrayBytes(uint64_t room) { return sizeof(Array) + size_t(room) * sizeof(Item); }
    bool used() const { return mHeld != 0; }
    Array* array() const { return reinterpret_cast<Array*>(mHeld & ~kMany); }
    Item* items() const { return reinterpret_cast<Item*>(array() + 1); }

    uint32_t mKey = 0;
    // The filing number of the statement held in place, or the number of items in the array.
    uint32_t mWord = 0;
    // Nothing (an empty bucket: a free slot of a table), the statement held in place, or the
    // array with kMany set.
    uintptr_t mHeld = 0;
};

// Buckets by a 32-bit key (a term's or a statement's hash), held in place in one open-addressing
// array (linear probing, backward-shift removal): a key costs one 16-byte slot and, only when it
// has several statements, an array. A bucket is dropped when its last statement leaves. The
// array is sized to its keys (any multiple of 16 slots, at most three in four used), not to a
// power of two: a million keys take 21 MB of slots instead of 32.
class DUVTStatementTable {
public:
    DUVTStatementTable() = default;
    ~DUVTStatementTable() { clear(); }
    DUVTStatementTable(const DUVTStatementTable&) = delete;
    DUVTStatementTable& operator=(const DUVTStatementTable&) = delete;

    // The number of buckets (distinct keys).
    uint32_t count() const { return iCount; }
    // The bucket of the key, or nothing; valid until the table changes.
    const DUVTCatalogBucket* find(uint32_t key) const;
    // Appends the statement to its key's bucket, making the bucket when needed; false when out of
    // memory (nothing changed).
    bool add(uint32_t key, DUVCStatement* statement, uint64_t ordinal);
    // Takes that very statement out of its key's bucket, dropping a bucket left empty; false
    // when it is not there.
    bool remove(uint32_t key, DUVCStatement* statement);
    // Calls fn for each statement, bucket by bucket (in no particular order).
    void forEach(void (*fn)(DUVCStatement* statement, void* context), void* context) const;
    // Releases every statement; the table keeps its room when `keepRoom`.
    void clear(bool keepRoom = false);
    // Room for n keys without growing.
    bool reserve(uint64_t n);
    // Asks the processor to fetch the key's home slot ahead of a coming `add` or `find`.
    void prefetch(uint32_t key) const;
    // Gives back room when the table holds far fewer keys than it has room for.
    void fit();

private:
    uint32_t slotOf(uint32_t key) const;
    uint32_t next(uint32_t i) const { return i + 1 == iSlotCount ? 0 : i + 1; }
    // How many slots on from `from` the slot `to` lies, going round the end.
    uint32_t distance(uint32_t from, uint32_t to) const { return to >= from ? to - from : to + iSlotCount - from; }
    bool grow(uint64_t slots);

    DUVTCatalogBucket* iSlots = nullptr;
    uint32_t iSlotCount = 0;  // any number (a multiple of 16); 0 with no slots
    uint32_t iCount = 0;
};

class DUVCCatalog : public BUXBObject {
    BUX_CLASS(DUVCCatalog, BUXBObject)

public:
    // An empty catalog for the term position.
    static DUVCCatalog* catalogWithIndex(uint32_t index);
    DUVCCatalog* initWithIndex(uint32_t index);

    uint32_t index() const { return iIndex; }
    // The number of buckets (distinct keyed hashes).
    uint32_t count();
    // The number of statements held, in buckets and on the loose list.
    uint64_t countStatements() const { return iHeld; }
    // The statements that could not be keyed, in filing order (read only).
    const DUVTCatalogBucket* loose() const { return &iLoose; }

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
    // statement here). The catalog's own bucket: read only, valid until the catalog changes.
    const DUVTCatalogBucket* locateWithValue(DUVBTerm* term);
    // Asks the processor to fetch where `locateWithValue` of a keyable term begins to look.
    void prefetchWithValue(DUVBTerm* term) const { iTable.prefetch(term->hashCode()); }
    // Appends to the deque, in filing order, every statement that could answer a goal holding
    // the term at this position: the term's bucket merged with the loose list. False when the
    // term is not keyable (the catalog cannot narrow the search), when nothing qualifies, or when
    // the deque has no room.
    bool locate_withValue(BUXCObjectDeque* deque, DUVBTerm* term);

    void dealloc() override;

private:
    // Files the statement under its key (`keyable`) or on the loose list.
    bool file(DUVCStatement* statement, bool keyable, uint32_t key);

    DUVTStatementTable iTable;
    DUVTCatalogBucket iLoose;
    uint32_t iIndex = 0;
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
bool DUVFCatalogWalk(const DUVTCatalogBucket* bucket, const DUVTCatalogBucket* loose, DUVTCatalogWalkFunction fn,
                     void* context);
