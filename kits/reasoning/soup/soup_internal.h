// The soup's private helpers shared by its source files: the header's reserved words, statement
// records, trees found by their chunk and what a statement enters in the indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bux/descriptor.h"
#include "reasoning/knowledge/catalog.h"
#include "reasoning/soup/soup_tree.h"
#include "reasoning/terms/flatten.h"

namespace duv_soup {

enum : uint32_t {
    kStatementRecordSize = 16,
    kSideSlot = 0,  // header reserved word naming the side tree
    kBusySlot = 1,  // header reserved word set while an operation changes the file
    kRuleSlot = 2,  // header reserved word naming the rule the indexes were built by
    kKeyedRule = 1, // keyable terms in value trees, every other term on the side tree
    kWorkSize = 64,
    kWorkStep = 32,
    kLeadChunks = 3,  // the soup header and the statement and index tree records
};

struct StatementRecord {
    float value = 0;
    uint32_t count = 0;
    uint32_t terms = 0;
    uint32_t ancillary = 0;
};

// ---- statements and terms ----

bool readRecord(DUVTSoupPrivate* soup, uint32_t chunk, StatementRecord* record);

// The term-chunk array of a record; false when it cannot be read whole.
bool readTermChunks(DUVTSoupPrivate* soup, const StatementRecord& record, std::vector<uint32_t>* chunks);

// Reads a term chunk's image into the work buffer and sets `view` on exactly that image
// (padding included); false when the chunk holds no whole image.
bool fetchImage(DUVTSoupPrivate* soup, uint32_t chunk, BUXTDescriptor* view, DUVTFlatHeader* header);

// Decodes the stored term of a chunk; nothing when it cannot be read.
DUVBTerm* DUVFSoupFetchTerm(DUVTSoupPrivate* soup, uint32_t chunk);

// The header of a stored term (the first 12 bytes of its chunk).
bool fetchTermHeader(DUVTSoupPrivate* soup, uint32_t chunk, DUVTFlatHeader* header);

// Stores a statement's terms, frame, term-chunk array and record; the record's chunk, or 0 with
// nothing left behind.
uint32_t DUVFSoupStoreStatement(DUVTSoupPrivate* soup, DUVCStatement* statement);

bool DUVFSoupEraseStatement(DUVTSoupPrivate* soup, uint32_t chunk);

// True when the stored statement holds terms equal to the given ones (labels are not stored).
bool storedTermsEqual(DUVTSoupPrivate* soup, uint32_t recordChunk, DUVCList* terms);

// Where a statement's term at an indexed position is entered: the value tree under its hash when
// the term is keyable (the catalogs' rule: it unifies with another keyable term only when both
// hashes are equal), else the side tree under the position. A real within the epsilon of a whole
// number, a range, a frame or a variable may meet a query of another hash: they go on the side.
inline bool isKeyable(DUVBTerm* term) { return DUVFCatalogIsKeyable(term); }

// The same rule for a stored term: symbols and strings by their header alone, anything else by
// its decoded term.
bool storedIsKeyable(DUVTSoupPrivate* soup, uint32_t chunk, const DUVTFlatHeader& h);

// ---- trees by chunk ----

bool readTree(DUVTSoupPrivate* soup, uint32_t chunk, DUVTSoupTree* tree);

// ---- indexes ----

// The index nodes in ascending position.
bool indexNodes(DUVTSoupPrivate* soup, std::vector<DUVTSoupNode>* nodes);

// What one stored statement contributes to the indexes: for each index position below its term
// count, the hash of its term there and whether it is entered on the side tree (under the
// position) rather than in the value tree (under the hash).
struct IndexEntry {
    uint32_t position;
    uint32_t valueTree;  // chunk of the index's value tree
    uint32_t hash;       // the term's hash
    bool side;
};

// Computes the entries of a stored statement from its terms. `placed` false leaves the side flag
// unset: taking a statement out looks in both places (below), so only the hashes are read.
bool storedEntries(DUVTSoupPrivate* soup, const std::vector<DUVTSoupNode>& indexes, uint32_t recordChunk,
                   std::vector<IndexEntry>* entries, bool placed = true);

bool enterEntries(DUVTSoupPrivate* soup, const std::vector<IndexEntry>& entries, uint32_t statementHash,
                  uint32_t recordChunk, size_t* done);

// Takes the statement out of the first `count` entries, from the value tree and the side tree
// both: whether a number is keyable depends on the epsilon, which may have changed since the
// statement was entered.
bool removeEntries(DUVTSoupPrivate* soup, const std::vector<IndexEntry>& entries, size_t count, uint32_t statementHash,
                   uint32_t recordChunk);

}  // namespace duv_soup
