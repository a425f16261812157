// DUVCSoup: a persistent, indexed store of statements inside one chunk-store file (block payload
// 32 bytes). See docs/soup-format.md for the file layout.
//
// Each statement is kept as a 16-byte record {f32 truth, u32 term count, chunk of the term-chunk
// array, chunk of the ancillary frame's image} with every term as a flat image (flatten.h) in a
// chunk of its own. The statement tree finds records by statement hash; an index on a term
// position keeps a value tree (term hash -> a per-value tree of statement hash -> record).
// Labels are not stored: a soup holds the statements of one label, and everything a query
// returns carries the querying predicate's label.
//
// Soundness beyond the bare layout:
// - Different statements with the same 32-bit hash are both kept (equal keys side by side in the
//   trees); asserting and repealing compare the terms themselves.
// - A statement holding a term that has no image (a GUID) is refused whole; nothing is stored.
// - A query answers exactly what unification finds. The header's hash refuses a stored term, and
//   an index is used, only for a query term that is keyable (the knowledge base catalogs' rule,
//   `DUVFCatalogIsKeyable`): it unifies with another keyable term only when both hashes are
//   equal. A range, or a real within the epsilon, finds stored numbers of other hashes.
// - A statement whose term at an indexed position is not keyable (a variable, a range, a frame, a
//   real with a fraction: it may unify with values of other hashes) goes on the side tree under
//   that position instead of the value tree, and every indexed look-up walks the side list too,
//   so indexes never change which statements a query finds. A file whose indexes were made by an
//   earlier rule (the header's rule word unset) has them rebuilt when opened.
// - An assert whose index upkeep fails is undone and answers false.
// - An existing file that is not a soup is never written: opening it gives nothing.
// - Every operation that changes the file marks the header busy first and clears the mark when
//   it has finished. Opening a file whose mark is set (the program was stopped mid-operation)
//   repairs it: the statement tree is rebuilt from everything reachable, every index is rebuilt
//   from the statements, and chunks nothing reaches are erased. Every finished operation stays.
// - Nothing read from the file is trusted: lengths, counts, links and images are checked, every
//   walk is bounded, and a damaged statement is passed over.
//
// No locks: all calls on one soup come from one thread at a time.
#pragma once

#include <cstdint>

#include "bux/object.h"
#include "reasoning/soup/soup_tree.h"

class BUXCString;
class BUXCObjectDeque;
class DUVCPredicate;
class DUVCStatement;
class DUVTTermSources;

struct DUVTSoupStats {
    uint32_t mStatements = 0;
    uint32_t mIndexes = 0;
    uint32_t mBlocks = 0;
    float mUsage = 0;
    float mContiguity = 0;
};

// Receives the predicate of a collect, one matching statement (autoreleased) and the context;
// false ends the walk.
typedef bool (*DUVTSoupCollectFunction)(DUVCPredicate* predicate, DUVCStatement* statement, void* context);

class DUVCSoup : public BUXBObject {
    BUX_CLASS(DUVCSoup, BUXBObject)

public:
    // Writes the indexed positions in ascending order (room for countIndexes entries); how many.
    uint32_t listIndexes(uint32_t* positions);
    uint32_t countIndexes();
    bool isIndexedWith(uint32_t position);
    // True also when there was no such index.
    bool deleteIndexWith(uint32_t position);
    // Creates the index and enters every stored statement; true also when it existed.
    bool createIndexWith(uint32_t position);
    // Removes every stored statement whose terms unify with the predicate's.
    bool wipeout_withSubstrate(DUVCPredicate* predicate, DUVTTermSources* substrate);
    // Hands each stored statement that unifies with the predicate to the callback (ascending
    // statement hash). False only when the soup is invalid or no binding table can be made.
    bool collect_withSubstrate_callback_andContext(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                   DUVTSoupCollectFunction function, void* context);
    // The same, appending each statement to the deque.
    bool collect_withSubstrate_into(DUVCPredicate* predicate, DUVTTermSources* substrate, BUXCObjectDeque* collection);
    // Removes the stored statement with the same terms (and hash); false when none is stored.
    bool repeal(DUVCStatement* statement);
    // Stores the statement unless the same one is stored (the stored truth value stays).
    bool assert_(DUVCStatement* statement);
    // Empties the file and starts a fresh soup in it.
    void wipeout();
    // Checks the tree records; the outcome becomes the valid flag.
    bool validate();
    void compact();
    // Rebalances every tree.
    void optimize();
    uint32_t count();
    void getStats(DUVTSoupStats* stats);
    bool isValid();

    void dealloc() override;
    // Opens or creates the soup; nothing when the file cannot be had or is not a soup.
    DUVCSoup* initWithPath(BUXCString* path);
    static DUVCSoup* soupWithPath(BUXCString* path);

    // For tests and tools: the private record (header and tree records as mirrored).
    const DUVTSoupPrivate* record() const { return &iSoup; }
    // True when opening found the busy mark and repaired the file.
    bool wasRepaired() const { return iRepaired; }

private:
    bool openOrCreate(BUXCString* path);
    bool create();
    bool writeHeader();
    bool markBusy();
    void markIdle();
    // Sends the operation's held writes to the file, then clears the busy mark when `idle` says
    // the operation left the file whole; false (and the soup invalid) when a write failed.
    bool settle(bool idle);
    bool repair();

    DUVTSoupPrivate iSoup;
    BUXTRef<BUXCChunkStore> iStore;
    bool iRepaired = false;
};
