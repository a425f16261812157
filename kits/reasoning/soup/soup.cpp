// DUVCSoup: statements, indexes, queries and repair over soup trees in a chunk store.
#include "reasoning/soup/soup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "bux/deque.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/knowledge/catalog.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/flatten.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"
#include "reasoning/unify/unify.h"

BUX_IMPLEMENT_CLASS(DUVCSoup);

namespace {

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

const char kMagic[4] = {'S', 'k', 'B', 'P'};

inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct StatementRecord {
    float value = 0;
    uint32_t count = 0;
    uint32_t terms = 0;
    uint32_t ancillary = 0;
};

// ---- statements and terms ----

bool readRecord(DUVTSoupPrivate* soup, uint32_t chunk, StatementRecord* record) {
    uint8_t b[kStatementRecordSize];
    if (!DUVFSoupFetch(soup, chunk, b, sizeof b)) return false;
    memcpy(&record->value, b, 4);  // an IEEE single in the file's (little-endian) order
    record->count = getU32(b + 4);
    record->terms = getU32(b + 8);
    record->ancillary = getU32(b + 12);
    return true;
}

// The term-chunk array of a record; false when it cannot be read whole.
bool readTermChunks(DUVTSoupPrivate* soup, const StatementRecord& record, std::vector<uint32_t>* chunks) {
    chunks->clear();
    if (record.count == 0) return soup->mStore->query_forTag(record.terms, nullptr);
    uint32_t length = 0;
    // The count must be backed by the chunk's bytes before anything is allocated for it.
    if (!soup->mStore->query_forLength_andCapacity(record.terms, &length, nullptr) ||
        uint64_t{record.count} * 4 > length)
        return false;
    std::vector<uint8_t> bytes(size_t{record.count} * 4);
    if (!DUVFSoupFetch(soup, record.terms, bytes.data(), record.count * 4)) return false;
    chunks->resize(record.count);
    for (uint32_t i = 0; i < record.count; ++i) (*chunks)[i] = getU32(bytes.data() + 4 * i);
    return true;
}

// Reads a term chunk's image into the work buffer and sets `view` on exactly that image
// (padding included); false when the chunk holds no whole image.
bool fetchImage(DUVTSoupPrivate* soup, uint32_t chunk, BUXTDescriptor* view, DUVTFlatHeader* header) {
    BUXTDescriptor* work = &soup->mWork;
    if (!chunk || !work->mBuffer) return false;
    uint32_t got = 0;
    // A one-block image comes straight from the file's mapping.
    const uint8_t* mapped = soup->mStore->peek(chunk, &got);
    const bool direct = mapped && got <= work->mLength;
    if (direct) {
        memcpy(work->mBuffer, mapped, got);
    } else {
        got = soup->mStore->fetch_bytes_length(chunk, work->mBuffer, work->mLength);
    }
    if (!direct && got == work->mLength) {
        uint32_t length = 0;
        if (!soup->mStore->query_forLength_andCapacity(chunk, &length, nullptr)) return false;
        if (length > work->mLength) {
            const uint32_t size = (length + 3u) & ~3u;
            if (size < length || !BUXFDescriptorResize(work, size)) return false;
            got = soup->mStore->fetch_bytes_length(chunk, work->mBuffer, length);
            if (got != length) return false;
        }
    }
    if (got < kDUVFlatHeaderSize) return false;
    DUVTFlatHeader h;
    DUVFFlatHeaderDecode(work->mBuffer, &h);
    const uint64_t need = uint64_t{kDUVFlatHeaderSize} + h.mLength;
    const uint64_t size = DUVFFlatImageSize(h.mLength);
    if (need > got) return false;
    if (size > got) {
        // The padding was not stored: supply it.
        if (size > work->mLength && !BUXFDescriptorResize(work, static_cast<uint32_t>(size))) return false;
        memset(work->mBuffer + got, 0, static_cast<size_t>(size - got));
    }
    if (header) *header = h;
    *view = BUXTDescriptor{};
    return BUXFDescriptorInit(view, work->mBuffer, static_cast<uint32_t>(size));
}

// Decodes the stored term of a chunk; nothing when it cannot be read.
DUVBTerm* DUVFSoupFetchTerm(DUVTSoupPrivate* soup, uint32_t chunk) {
    BUXTDescriptor view;
    if (!fetchImage(soup, chunk, &view, nullptr)) return nullptr;
    DUVBTerm* term = nullptr;
    return DUVFFlattenInflate(&view, &term) ? term : nullptr;
}

// The header of a stored term (the first 12 bytes of its chunk).
bool fetchTermHeader(DUVTSoupPrivate* soup, uint32_t chunk, DUVTFlatHeader* header) {
    uint8_t b[kDUVFlatHeaderSize];
    if (!DUVFSoupFetch(soup, chunk, b, sizeof b)) return false;
    DUVFFlatHeaderDecode(b, header);
    return true;
}

// Writes a term's image into a new chunk; the chunk or 0.
uint32_t DUVFSoupStoreTerm(DUVTSoupPrivate* soup, DUVBTerm* term) {
    BUXFDescriptorRewind(&soup->mWork);
    const uint32_t size = DUVFFlattenDeflate(&soup->mWork, term);
    return size ? DUVFSoupAllotAndStore(soup, soup->mWork.mBuffer, size) : 0;
}

// Stores a statement's terms, frame, term-chunk array and record; the record's chunk, or 0 with
// nothing left behind.
uint32_t DUVFSoupStoreStatement(DUVTSoupPrivate* soup, DUVCStatement* statement) {
    DUVCList* terms = statement->terms();
    const uint64_t n = terms ? terms->count() : 0;
    if (n > (kBUXChunkMaxLength / 4)) return 0;
    std::vector<uint32_t> stored;
    stored.reserve(static_cast<size_t>(n) + 3);
    auto undo = [&]() {
        for (uint32_t chunk : stored) DUVFSoupErase(soup, chunk);
        return 0u;
    };
    std::vector<uint8_t> array(static_cast<size_t>(n) * 4);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t chunk = DUVFSoupStoreTerm(soup, terms->fetchAtIndex(i));
        if (!chunk) return undo();
        stored.push_back(chunk);
        putU32(array.data() + 4 * i, chunk);
    }
    uint32_t ancillary = 0;
    if (statement->hasAncillary()) {
        ancillary = DUVFSoupStoreTerm(soup, statement->ancillary());
        if (!ancillary) return undo();
        stored.push_back(ancillary);
    }
    const uint32_t arrayChunk = DUVFSoupAllotAndStore(soup, array.data(), static_cast<uint32_t>(n * 4));
    if (!arrayChunk) return undo();
    stored.push_back(arrayChunk);
    uint8_t record[kStatementRecordSize];
    const float value = statement->value();
    memcpy(record, &value, 4);
    putU32(record + 4, static_cast<uint32_t>(n));
    putU32(record + 8, arrayChunk);
    putU32(record + 12, ancillary);
    const uint32_t chunk = DUVFSoupAllotAndStore(soup, record, sizeof record);
    if (!chunk) return undo();
    return chunk;
}

bool DUVFSoupEraseStatement(DUVTSoupPrivate* soup, uint32_t chunk) {
    StatementRecord record;
    if (!readRecord(soup, chunk, &record)) return false;
    DUVFSoupErase(soup, chunk);
    if (record.ancillary) DUVFSoupErase(soup, record.ancillary);
    std::vector<uint32_t> terms;
    if (readTermChunks(soup, record, &terms))
        for (uint32_t term : terms)
            if (term) DUVFSoupErase(soup, term);
    if (record.terms) DUVFSoupErase(soup, record.terms);
    return true;
}

// True when the stored statement holds terms equal to the given ones (labels are not stored).
bool storedTermsEqual(DUVTSoupPrivate* soup, uint32_t recordChunk, DUVCList* terms) {
    StatementRecord record;
    std::vector<uint32_t> chunks;
    const uint64_t n = terms ? terms->count() : 0;
    if (!readRecord(soup, recordChunk, &record) || record.count != n || !readTermChunks(soup, record, &chunks))
        return false;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    bool same = true;
    for (uint32_t i = 0; same && i < n; ++i) {
        DUVBTerm* term = DUVFSoupFetchTerm(soup, chunks[i]);
        same = term && DUVFTermEquals(term, terms->fetchAtIndex(i));
    }
    if (pool) pool->release();
    return same;
}

// Where a statement's term at an indexed position is entered: the value tree under its hash when
// the term is keyable (the catalogs' rule: it unifies with another keyable term only when both
// hashes are equal), else the side tree under the position. A real within the epsilon of a whole
// number, a range, a frame or a variable may meet a query of another hash: they go on the side.
inline bool isKeyable(DUVBTerm* term) { return DUVFCatalogIsKeyable(term); }

// The same rule for a stored term: symbols and strings by their header alone, anything else by
// its decoded term.
bool storedIsKeyable(DUVTSoupPrivate* soup, uint32_t chunk, const DUVTFlatHeader& h) {
    if (h.mType == kDUVFlatSymbol || h.mType == kDUVFlatString) return true;
    if (!(h.mFinal & 1) || h.mType == kDUVFlatRange || h.mType == kDUVFlatFrame || h.mType == kDUVFlatBinary)
        return false;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVBTerm* term = DUVFSoupFetchTerm(soup, chunk);
    const bool keyable = term && DUVFCatalogIsKeyable(term);
    if (pool) pool->release();
    return keyable;
}

// The query term that unification compares: an escaper stands for the term it holds.
DUVBTerm* unescaped(DUVBTerm* term) {
    for (uint32_t depth = 0; term && term->ttid() == kDUVTtidEscaper && depth < 64; ++depth)
        term = static_cast<DUVCEscaper*>(term)->term();
    return term;
}

// ---- trees by chunk ----

bool readTree(DUVTSoupPrivate* soup, uint32_t chunk, DUVTSoupTree* tree) {
    if (!chunk) return false;
    tree->mSelf = chunk;
    return DUVFSoupFetchTree(soup, tree);
}

// Finds the node of `tree` with that key and that data (equal keys are side by side).
bool findEntry(DUVTSoupPrivate* soup, DUVTSoupTree* tree, uint32_t key, uint32_t data, DUVTSoupNode* found,
               DUVTSoupNode* last) {
    DUVTSoupNode node;
    node.key = key;
    if (!DUVFSoupAnyTreeSearch(soup, tree, &node, last)) return false;
    DUVFSoupAnyTreeFirstOfKey(soup, &node);
    const uint32_t bound = DUVFSoupWalkBound(soup);
    for (uint32_t steps = 0; steps <= bound; ++steps) {
        if (node.data == data) {
            *found = node;
            return true;
        }
        if (!node.next || !DUVFSoupReadNode(soup, node.next, &node) || node.key != key) return false;
    }
    return false;
}

// ---- indexes ----

// Enters (statement hash -> record) in the per-value tree under `valueKey` of `valueTree`.
bool DUVFSoupIndxAssert(DUVTSoupPrivate* soup, DUVTSoupTree* valueTree, uint32_t valueKey, uint32_t statementHash,
                        uint32_t recordChunk) {
    DUVTSoupNode value, last;
    value.key = valueKey;
    if (!DUVFSoupAnyTreeSearch(soup, valueTree, &value, &last)) {
        // A new value: its per-value tree is written whole with its first node, then the value
        // node that names it goes into the value tree.
        DUVTSoupTree perValue;
        DUVTSoupNode first, node;
        first.key = statementHash;
        first.data = recordChunk;
        perValue.mSelf = DUVFSoupAllotChunk(soup, kDUVSoupTreeSize);
        first.self = perValue.mSelf ? DUVFSoupAllotChunk(soup, kDUVSoupNodeSize) : 0;
        node.key = valueKey;
        node.data = perValue.mSelf;
        node.self = first.self ? DUVFSoupAllotChunk(soup, kDUVSoupNodeSize) : 0;
        perValue.mHead = perValue.mTail = perValue.mRoot = first.self;
        perValue.mSize = 1;
        if (!node.self || !DUVFSoupStoreNode(soup, &first) || !DUVFSoupStoreTree(soup, &perValue) ||
            !DUVFSoupAnyTreeAppend(soup, valueTree, last.self ? &last : nullptr, &node)) {
            DUVFSoupErase(soup, node.self);
            DUVFSoupErase(soup, first.self);
            DUVFSoupErase(soup, perValue.mSelf);
            return false;
        }
        return true;
    }
    DUVTSoupTree perValue;
    if (!readTree(soup, value.data, &perValue)) return false;
    DUVTSoupNode found, at;
    if (findEntry(soup, &perValue, statementHash, recordChunk, &found, &at)) return true;
    DUVTSoupNode node;
    node.key = statementHash;
    node.data = recordChunk;
    node.self = DUVFSoupAllotChunk(soup, kDUVSoupNodeSize);
    if (!node.self) return false;
    // A key already there (another statement of the same hash) means the node goes after it.
    DUVTSoupNode probe;
    probe.key = statementHash;
    const bool repeat = DUVFSoupAnyTreeSearch(soup, &perValue, &probe, nullptr);
    if (!DUVFSoupAnyTreeAppend(soup, &perValue, repeat || !at.self ? nullptr : &at, &node, repeat)) {
        DUVFSoupErase(soup, node.self);
        return false;
    }
    return true;
}

// Removes (statement hash -> record) from the per-value tree under `valueKey`; true when it is
// not there (anymore).
bool DUVFSoupIndxRemove(DUVTSoupPrivate* soup, DUVTSoupTree* valueTree, uint32_t valueKey, uint32_t statementHash,
                        uint32_t recordChunk) {
    DUVTSoupNode value;
    value.key = valueKey;
    if (!DUVFSoupAnyTreeSearch(soup, valueTree, &value, nullptr)) return true;
    DUVTSoupTree perValue;
    if (!readTree(soup, value.data, &perValue)) return false;
    DUVTSoupNode found;
    if (!findEntry(soup, &perValue, statementHash, recordChunk, &found, nullptr)) return true;
    if (!DUVFSoupAnyTreeRemove(soup, &perValue, &found)) return false;
    DUVFSoupEraseNode(soup, &found);
    return true;
}

// The index nodes in ascending position.
bool indexNodes(DUVTSoupPrivate* soup, std::vector<DUVTSoupNode>* nodes) {
    nodes->clear();
    const uint32_t bound = DUVFSoupWalkBound(soup);
    uint32_t at = soup->mITree.mHead;
    for (uint32_t steps = 0; at; ++steps) {
        DUVTSoupNode n;
        if (steps > bound || !DUVFSoupReadNode(soup, at, &n)) return false;
        nodes->push_back(n);
        at = n.next;
    }
    return true;
}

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
                   std::vector<IndexEntry>* entries, bool placed = true) {
    entries->clear();
    StatementRecord record;
    std::vector<uint32_t> chunks;
    if (!readRecord(soup, recordChunk, &record) || !readTermChunks(soup, record, &chunks)) return false;
    for (const DUVTSoupNode& index : indexes) {
        if (index.key >= record.count || !chunks[index.key]) continue;
        DUVTFlatHeader h;
        if (!fetchTermHeader(soup, chunks[index.key], &h)) return false;
        const bool side = placed && !storedIsKeyable(soup, chunks[index.key], h);
        entries->push_back(IndexEntry{index.key, index.data, h.mHash, side});
    }
    return true;
}

bool enterEntries(DUVTSoupPrivate* soup, const std::vector<IndexEntry>& entries, uint32_t statementHash,
                  uint32_t recordChunk, size_t* done) {
    *done = 0;
    for (const IndexEntry& e : entries) {
        DUVTSoupTree tree;
        if (!readTree(soup, e.side ? soup->mHeader._Reserved[kSideSlot] : e.valueTree, &tree)) return false;
        if (!DUVFSoupIndxAssert(soup, &tree, e.side ? e.position : e.hash, statementHash, recordChunk)) return false;
        ++*done;
    }
    return true;
}

// Takes the statement out of the first `count` entries, from the value tree and the side tree
// both: whether a number is keyable depends on the epsilon, which may have changed since the
// statement was entered.
bool removeEntries(DUVTSoupPrivate* soup, const std::vector<IndexEntry>& entries, size_t count, uint32_t statementHash,
                   uint32_t recordChunk) {
    bool ok = true;
    for (size_t i = 0; i < count && i < entries.size(); ++i) {
        const IndexEntry& e = entries[i];
        for (bool side : {e.side, !e.side}) {
            DUVTSoupTree tree;
            const uint32_t chunk = side ? soup->mHeader._Reserved[kSideSlot] : e.valueTree;
            if (side && !chunk) continue;
            if (!readTree(soup, chunk, &tree) ||
                !DUVFSoupIndxRemove(soup, &tree, side ? e.position : e.hash, statementHash, recordChunk))
                ok = false;
        }
    }
    return ok;
}

// A query's terms with what the header tests need of each, worked out once per query.
struct QueryTerms {
    std::vector<DUVBTerm*> terms;
    std::vector<char> keyable;        // the term is keyable (catalog.h)
    std::vector<DUVBTerm*> filtered;  // the final term the type pre-filter tests, or nothing

    // False when the predicate has a missing term (it matches nothing).
    bool prepare(DUVCList* list, uint32_t n) {
        terms.resize(n);
        keyable.resize(n);
        filtered.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            DUVBTerm* q = list->fetchAtIndex(i);
            if (!q) return false;
            terms[i] = q;
            keyable[i] = isKeyable(q);
            DUVBTerm* inner = q->isFinal() ? unescaped(q) : nullptr;
            filtered[i] = inner && inner->ttid() != kDUVTtidEscaper ? inner : nullptr;
        }
        return true;
    }
};

// ---- walking candidates ----

// A cursor along a tree's list.
struct ListCursor {
    uint32_t at = 0;
    uint32_t steps = 0;
    DUVTSoupNode node;
    bool ok = false;  // node holds the current entry

    void start(DUVTSoupPrivate* soup, uint32_t head) {
        at = head;
        advance(soup);
    }
    void advance(DUVTSoupPrivate* soup) {
        ok = false;
        if (!at || steps++ > DUVFSoupWalkBound(soup)) return;
        if (!DUVFSoupReadNode(soup, at, &node)) return;
        at = node.next;
        ok = true;
    }
};

// The lists a query walks: the statement tree, or a per-value tree and the side list of one
// indexed position, merged in ascending statement hash.
struct Candidates {
    uint32_t heads[2] = {0, 0};
};

// Picks what to walk for the query terms (the smallest indexed choice, else everything).
Candidates DUVFSoupIndxSelect(DUVTSoupPrivate* soup, const QueryTerms& query, uint32_t n) {
    Candidates whole;
    whole.heads[0] = soup->mSTree.mHead;
    if (!soup->mITree.mSize || !soup->mSideTrusted) return whole;
    DUVTSoupTree sideTree;
    const bool haveSide = readTree(soup, soup->mHeader._Reserved[kSideSlot], &sideTree);
    if (!haveSide) return whole;
    std::vector<DUVTSoupNode> indexes;
    if (!indexNodes(soup, &indexes)) return whole;
    bool taken = false;
    uint64_t best = 0;
    Candidates chosen;
    for (const DUVTSoupNode& index : indexes) {
        // Only a keyable query term is met by nothing but its own hash in the value tree (and by
        // anything on the side list).
        if (index.key >= n || !query.keyable[index.key]) continue;
        DUVTSoupTree valueTree;
        if (!readTree(soup, index.data, &valueTree)) continue;
        Candidates c;
        uint64_t size = 0;
        DUVTSoupNode value;
        value.key = query.terms[index.key]->hashCode();
        if (DUVFSoupAnyTreeSearch(soup, &valueTree, &value, nullptr)) {
            DUVTSoupTree perValue;
            if (!readTree(soup, value.data, &perValue)) continue;
            c.heads[0] = perValue.mHead;
            size += perValue.mSize;
        }
        DUVTSoupNode side;
        side.key = index.key;
        if (DUVFSoupAnyTreeSearch(soup, &sideTree, &side, nullptr)) {
            DUVTSoupTree sideList;
            if (!readTree(soup, side.data, &sideList)) continue;
            c.heads[1] = sideList.mHead;
            size += sideList.mSize;
        }
        if (!taken || size < best) {
            taken = true;
            best = size;
            chosen = c;
        }
    }
    return taken ? chosen : whole;
}

// Walks the candidates in ascending statement hash; the function answers false to stop.
template <class F>
void walkCandidates(DUVTSoupPrivate* soup, const Candidates& c, F visit) {
    ListCursor a, b;
    a.start(soup, c.heads[0]);
    b.start(soup, c.heads[1]);
    while (a.ok || b.ok) {
        ListCursor* next = !b.ok || (a.ok && a.node.key <= b.node.key) ? &a : &b;
        const DUVTSoupNode node = next->node;
        next->advance(soup);
        if (!visit(node)) return;
    }
}

// Tests one stored statement against the query terms; on a match the stored terms are in `out`.
bool matchStatement(DUVTSoupPrivate* soup, uint32_t recordChunk, const QueryTerms& query, DUVTTermSources* substrate,
                    DUVCVariables* table, std::vector<DUVBTerm*>* out, float* value) {
    StatementRecord record;
    std::vector<uint32_t> chunks;
    const uint32_t n = static_cast<uint32_t>(query.terms.size());
    if (!readRecord(soup, recordChunk, &record) || record.count != n || !readTermChunks(soup, record, &chunks))
        return false;
    out->clear();
    const std::vector<char>& keyable = query.keyable;
    const std::vector<DUVBTerm*>& filtered = query.filtered;
    for (uint32_t i = 0; i < n; ++i) {
        DUVBTerm* q = query.terms[i];
        BUXTDescriptor view;
        DUVTFlatHeader h;
        if (!fetchImage(soup, chunks[i], &view, &h)) return false;
        // Cheap refusals from the header before the term is decoded: a stored kind that the query
        // term can never unify with, and a stored symbol or string of another hash than a keyable
        // query term (both keyable: only equal hashes unify). Everything else is unification's.
        if (keyable[i] && (h.mType == kDUVFlatSymbol || h.mType == kDUVFlatString) && h.mHash != q->hashCode())
            return false;
        if (filtered[i] && !DUVFFlattenCanUnifyFromType(h.mType, filtered[i])) return false;
        DUVBTerm* stored = nullptr;
        if (!DUVFFlattenInflate(&view, &stored) || !DUVFUnifyTerms(substrate, q, stored, table)) return false;
        out->push_back(stored);
    }
    *value = record.value;
    return true;
}

// ---- repair ----

// True when a stored statement reads whole: its record, its term-chunk array, every term image
// and its ancillary frame. A repeal cut short can leave the record linked while some of the
// chunks it erased already stand free in the file (the erasures and the unlinking go out in one
// group, in any order): such a statement is one the operation was taking away.
bool statementReads(DUVTSoupPrivate* soup, uint32_t recordChunk) {
    StatementRecord record;
    std::vector<uint32_t> chunks;
    if (!readRecord(soup, recordChunk, &record) || !readTermChunks(soup, record, &chunks)) return false;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    bool whole = true;
    for (size_t i = 0; whole && i < chunks.size(); ++i) whole = DUVFSoupFetchTerm(soup, chunks[i]) != nullptr;
    if (whole && record.ancillary) whole = DUVFSoupFetchTerm(soup, record.ancillary) != nullptr;
    if (pool) pool->release();
    return whole;
}

// Gathers every node reachable in a tree (from its root, along its list both ways), checked.
void gatherNodes(DUVTSoupPrivate* soup, const DUVTSoupTree& tree, std::vector<DUVTSoupNode>* nodes) {
    std::unordered_set<uint32_t> seen;
    const uint32_t bound = DUVFSoupWalkBound(soup);
    auto take = [&](uint32_t chunk, DUVTSoupNode* n) {
        if (!chunk || seen.count(chunk) || seen.size() > bound) return false;
        if (!DUVFSoupReadNode(soup, chunk, n)) return false;
        seen.insert(chunk);
        nodes->push_back(*n);
        return true;
    };
    DUVTSoupNode n;
    for (uint32_t at = tree.mHead; take(at, &n);) at = n.next;
    for (uint32_t at = tree.mTail; take(at, &n);) at = n.prev;
    std::vector<uint32_t> stack;
    if (tree.mRoot) stack.push_back(tree.mRoot);
    std::unordered_set<uint32_t> shaped;
    while (!stack.empty() && shaped.size() <= bound) {
        const uint32_t at = stack.back();
        stack.pop_back();
        if (!shaped.insert(at).second) continue;
        DUVTSoupNode m;
        if (seen.count(at)) {
            if (!DUVFSoupReadNode(soup, at, &m)) continue;
        } else if (!take(at, &m)) {
            continue;
        }
        if (m.left) stack.push_back(m.left);
        if (m.right) stack.push_back(m.right);
    }
}

// Relinks the nodes (sorted by key) into a list and a balanced shape; the record follows.
bool relinkTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree, std::vector<DUVTSoupNode>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const DUVTSoupNode& a, const DUVTSoupNode& b) { return a.key < b.key; });
    for (size_t i = 0; i < nodes.size(); ++i) {
        DUVTSoupNode& n = nodes[i];
        n.prev = i ? nodes[i - 1].self : 0;
        n.next = i + 1 < nodes.size() ? nodes[i + 1].self : 0;
        n.parent = n.left = n.right = 0;
        if (!DUVFSoupStoreNode(soup, &n)) return false;
    }
    tree->mHead = nodes.empty() ? 0 : nodes.front().self;
    tree->mTail = nodes.empty() ? 0 : nodes.back().self;
    tree->mSize = static_cast<uint32_t>(nodes.size());
    tree->mRoot = tree->mHead;
    if (!DUVFSoupStoreTree(soup, tree)) return false;
    // A list with every left and right link cleared is made a shape by balancing.
    if (nodes.size() == 1) return true;
    return DUVFSoupAnyTreeBalance(soup, tree);
}

}  // namespace

// ---- the soup ----

DUVCSoup* DUVCSoup::soupWithPath(BUXCString* path) {
    DUVCSoup* soup = alloc();
    return soup ? BUXFAutorelease(soup->initWithPath(path)) : nullptr;
}

DUVCSoup* DUVCSoup::initWithPath(BUXCString* path) {
    if (!path || !openOrCreate(path)) {
        release();
        return nullptr;
    }
    return this;
}

void DUVCSoup::dealloc() {
    iSoup.mStore = nullptr;
    iStore = nullptr;
    BUXFDescriptorFree(&iSoup.mWork);
    super::dealloc();
}

bool DUVCSoup::openOrCreate(BUXCString* path) {
    iSoup.mOwner = this;
    // A file that holds something other than a chunk store is never touched; one shorter than
    // the magic does not start with it either, even when its bytes begin the magic.
    struct stat st;
    if (stat(path->chars(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        if (st.st_size > 0) {
            const int fd = open(path->chars(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            char head[4] = {};
            const ssize_t got = pread(fd, head, sizeof head, 0);
            close(fd);
            if (got != static_cast<ssize_t>(sizeof head) || memcmp(head, kMagic, sizeof head) != 0) return false;
        }
    }
    BUXCChunkStore* store = BUXCChunkStore::alloc();
    store = store ? store->initWithPath_andBlockSize(path, kDUVSoupBlockPayload) : nullptr;
    if (!store) return false;
    iStore = BUXTRef<BUXCChunkStore>::adopt(store);
    iSoup.mStore = iStore.get();
    if (stat(path->chars(), &st) == 0 && st.st_size > 0) {
        const uint64_t blocks = static_cast<uint64_t>(st.st_size) / iStore->blockSize() + 2;
        iSoup.mChunkBound = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
    }
    if (!BUXFDescriptorMake(&iSoup.mWork, kWorkSize, kWorkStep)) return false;

    uint8_t b[kDUVSoupHeaderSize];
    if (iStore->fetch_bytes_length(1, b, sizeof b) == sizeof b) {
        DUVFSoupDecodeHeader(b, &iSoup.mHeader);
        if (!readTree(&iSoup, iSoup.mHeader.mSTCid, &iSoup.mSTree) ||
            !readTree(&iSoup, iSoup.mHeader.mITCid, &iSoup.mITree)) {
            BUXFLog("failed to retreive the trees %u %u", iSoup.mHeader.mSTCid, iSoup.mHeader.mITCid);
            return false;
        }
        iSoup.mValid = true;
        DUVTSoupTree side;
        iSoup.mSideTrusted = iSoup.mITree.mSize == 0 || readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side);
        if (iSoup.mHeader._Reserved[kBusySlot]) {
            iRepaired = true;
            if (!repair()) iSoup.mValid = false;
        } else if (iSoup.mITree.mSize && iSoup.mHeader._Reserved[kRuleSlot] != kKeyedRule) {
            // Indexes built by an earlier rule may hold a term a query of another hash unifies
            // with (a real within the epsilon of a whole number): rebuild them from the
            // statements, as a repair does.
            if (!markBusy() || !repair()) iSoup.mValid = false;
        }
        return true;
    }
    // No soup header: only an empty store (or one whose own creation was cut short, holding no
    // more than the header and the two tree records) becomes a soup.
    uint32_t chunks = 0;
    iStore->iterateAllWithFunction_context(
        [](BUXCChunkStore*, const BUXTChunkInfo*, void* context) {
            return ++*static_cast<uint32_t*>(context) <= 3;
        },
        &chunks);
    uint32_t length = 0;
    if (chunks > 3 || (chunks && (!iStore->query_forLength_andCapacity(1, &length, nullptr) || length != 0)))
        return false;
    if (chunks) {
        iStore->wipeout();
        DUVFSoupCacheClear(&iSoup);
    }
    return create();
}

bool DUVCSoup::writeHeader() {
    uint8_t b[kDUVSoupHeaderSize];
    DUVFSoupEncodeHeader(&iSoup.mHeader, b);
    return DUVFSoupStore(&iSoup, 1, b, sizeof b);
}

bool DUVCSoup::create() {
    const uint32_t header = iStore->allotWithCapacity(kDUVSoupHeaderSize);
    if (header != 1) {
        if (header) iStore->erase(header);
        return false;
    }
    iSoup.mChunkBound = std::max<uint32_t>(iSoup.mChunkBound, 2);
    iSoup.mHeader = DUVTSoupHeader{};
    iSoup.mHeader.mVersion = 1;
    iSoup.mSTree = DUVTSoupTree{};
    iSoup.mITree = DUVTSoupTree{};
    iSoup.mSideTrusted = true;
    if (!DUVFSoupAllocTree(&iSoup, &iSoup.mSTree) || !DUVFSoupAllocTree(&iSoup, &iSoup.mITree)) {
        iSoup.mValid = false;
        return true;
    }
    iSoup.mHeader.mSTCid = iSoup.mSTree.mSelf;
    iSoup.mHeader.mITCid = iSoup.mITree.mSelf;
    if (!writeHeader()) {
        DUVFSoupEraseTree(&iSoup, &iSoup.mSTree);
        DUVFSoupEraseTree(&iSoup, &iSoup.mITree);
        return false;
    }
    iSoup.mValid = true;
    return true;
}

bool DUVCSoup::markBusy() {
    if (iSoup.mHeader._Reserved[kBusySlot]) return true;
    iSoup.mHeader._Reserved[kBusySlot] = 1;
    if (writeHeader()) return true;
    iSoup.mHeader._Reserved[kBusySlot] = 0;
    return false;
}

bool DUVCSoup::settle(bool idle) {
    if (!iStore->writeHeld()) {
        // The file missed some of the operation's writes and the busy mark stays: what this soup
        // remembers cannot be trusted any more, and the next opening repairs the file.
        DUVFSoupCacheClear(&iSoup);
        iSoup.mValid = false;
        return false;
    }
    if (idle) markIdle();
    return true;
}

void DUVCSoup::markIdle() {
    if (!iSoup.mHeader._Reserved[kBusySlot]) return;
    iSoup.mHeader._Reserved[kBusySlot] = 0;
    // A header that cannot be written stays busy on disk: the next opening repairs.
    writeHeader();
}

bool DUVCSoup::isValid() { return iSoup.mValid; }
uint32_t DUVCSoup::count() { return iSoup.mSTree.mSize; }
uint32_t DUVCSoup::countIndexes() { return iSoup.mITree.mSize; }

uint32_t DUVCSoup::listIndexes(uint32_t* positions) {
    if (!iSoup.mValid || !positions) return 0;
    std::vector<DUVTSoupNode> nodes;
    indexNodes(&iSoup, &nodes);
    uint32_t n = 0;
    for (const DUVTSoupNode& node : nodes) {
        if (n >= iSoup.mITree.mSize) break;
        positions[n++] = node.key;
    }
    return n;
}

bool DUVCSoup::isIndexedWith(uint32_t position) {
    if (!iSoup.mValid) return false;
    DUVTSoupNode node;
    node.key = position;
    return DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mITree, &node, nullptr);
}

bool DUVCSoup::createIndexWith(uint32_t position) {
    if (!iSoup.mValid) return false;
    DUVTSoupNode node, last;
    node.key = position;
    if (DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mITree, &node, &last)) return true;
    if (!markBusy()) return false;
    // The first index names the rule every index is built by.
    if (!iSoup.mITree.mSize && iSoup.mHeader._Reserved[kRuleSlot] != kKeyedRule) {
        iSoup.mHeader._Reserved[kRuleSlot] = kKeyedRule;
        if (!writeHeader()) {
            iSoup.mHeader._Reserved[kRuleSlot] = 0;
            markIdle();
            return false;
        }
    }
    // The side tree comes with the first index.
    DUVTSoupTree side;
    if (!readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side)) {
        if (iSoup.mITree.mSize) {
            iSoup.mSideTrusted = false;
        } else {
            side = DUVTSoupTree{};
            if (!DUVFSoupAllocTree(&iSoup, &side)) {
                markIdle();
                return false;
            }
            iSoup.mHeader._Reserved[kSideSlot] = side.mSelf;
            if (!writeHeader()) {
                iSoup.mHeader._Reserved[kSideSlot] = 0;
                DUVFSoupEraseTree(&iSoup, &side);
                markIdle();
                return false;
            }
            iSoup.mSideTrusted = true;
        }
    }
    DUVTSoupTree valueTree;
    valueTree.mCtxt = position;
    if (!DUVFSoupAllocTree(&iSoup, &valueTree)) {
        markIdle();
        return false;
    }
    DUVTSoupNode index;
    index.key = position;
    index.data = valueTree.mSelf;
    if (!DUVFSoupAllocNode(&iSoup, &index)) {
        DUVFSoupEraseTree(&iSoup, &valueTree);
        markIdle();
        return false;
    }
    if (!DUVFSoupAnyTreeAppend(&iSoup, &iSoup.mITree, last.self ? &last : nullptr, &index)) {
        DUVFSoupEraseNode(&iSoup, &index);
        DUVFSoupEraseTree(&iSoup, &valueTree);
        markIdle();
        return false;
    }
    // Enter every stored statement.
    std::vector<DUVTSoupNode> one{index};
    bool whole = true;
    struct Walk {
        DUVTSoupPrivate* soup;
        std::vector<DUVTSoupNode>* one;
        bool* whole;
    } walk{&iSoup, &one, &whole};
    DUVFSoupAnyTreeTraverse(
        &iSoup, &iSoup.mSTree, 0,
        [](DUVTSoupPrivate* soup, DUVTSoupTree*, DUVTSoupNode* node, void* context) {
            Walk* w = static_cast<Walk*>(context);
            std::vector<IndexEntry> entries;
            size_t done = 0;
            if (!storedEntries(soup, *w->one, node->data, &entries) ||
                !enterEntries(soup, entries, node->key, node->data, &done))
                *w->whole = false;
            return true;
        },
        &walk);
    // An index that misses a statement would change answers: leave the file marked for repair
    // rather than pretend.
    if (whole) markIdle();
    return true;
}

bool DUVCSoup::deleteIndexWith(uint32_t position) {
    if (!iSoup.mValid) return false;
    DUVTSoupNode index;
    index.key = position;
    if (!DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mITree, &index, nullptr)) return true;
    if (!markBusy()) return false;
    if (!DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mITree, &index)) return false;
    auto dropPerValue = [](DUVTSoupPrivate* soup, DUVTSoupTree*, DUVTSoupNode* node, void* log) {
        DUVTSoupTree perValue;
        if (readTree(soup, node->data, &perValue)) {
            DUVFSoupAnyTreeEmpty(soup, &perValue, nullptr, nullptr);
            DUVFSoupEraseTree(soup, &perValue);
        }
        if (log) BUXFLog("deleted tree for %x", node->key);
        return true;
    };
    DUVTSoupTree valueTree;
    if (readTree(&iSoup, index.data, &valueTree)) {
        DUVFSoupAnyTreeEmpty(&iSoup, &valueTree, dropPerValue, this);
        DUVFSoupEraseTree(&iSoup, &valueTree);
    }
    // The side list of the position goes too.
    DUVTSoupTree side;
    if (readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side)) {
        DUVTSoupNode entry;
        entry.key = position;
        if (DUVFSoupAnyTreeSearch(&iSoup, &side, &entry, nullptr) && DUVFSoupAnyTreeRemove(&iSoup, &side, &entry)) {
            dropPerValue(&iSoup, &side, &entry, nullptr);
            DUVFSoupEraseNode(&iSoup, &entry);
        }
    }
    DUVFSoupEraseNode(&iSoup, &index);
    if (iSoup.mITree.mSize == 0) iSoup.mSideTrusted = true;
    markIdle();
    return true;
}

bool DUVCSoup::assert_(DUVCStatement* statement) {
    if (!iSoup.mValid || !statement || !statement->terms()) return false;
    const uint32_t hash = statement->hashCode();
    DUVTSoupNode found, last;
    found.key = hash;
    const bool present = DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mSTree, &found, &last);
    if (present) {
        // Equal hashes say where to look; the terms say whether it is the same statement.
        DUVFSoupAnyTreeFirstOfKey(&iSoup, &found);
        const uint32_t bound = DUVFSoupWalkBound(&iSoup);
        for (uint32_t steps = 0; steps <= bound; ++steps) {
            if (storedTermsEqual(&iSoup, found.data, statement->terms())) return true;
            if (!found.next || !DUVFSoupReadNode(&iSoup, found.next, &found) || found.key != hash) break;
        }
    }
    // The operation's writes are held and go out together at its end, the busy mark first
    // (with the tree records beside it), then the new chunks, then the links to them.
    iStore->holdWrites(kLeadChunks);
    if (!markBusy()) {
        iStore->writeHeld();
        return false;
    }
    const uint32_t record = DUVFSoupStoreStatement(&iSoup, statement);
    if (!record) {
        settle(true);
        return false;
    }
    DUVTSoupNode node;
    node.key = hash;
    node.data = record;
    node.self = DUVFSoupAllotChunk(&iSoup, kDUVSoupNodeSize);
    if (!node.self) {
        DUVFSoupEraseStatement(&iSoup, record);
        settle(true);
        return false;
    }
    if (!DUVFSoupAnyTreeAppend(&iSoup, &iSoup.mSTree, present || !last.self ? nullptr : &last, &node, present)) {
        // The tree may be half written: the busy mark stays, so the next opening repairs it.
        DUVFSoupErase(&iSoup, node.self);
        DUVFSoupEraseStatement(&iSoup, record);
        settle(false);
        return false;
    }
    if (iSoup.mITree.mSize) {
        std::vector<DUVTSoupNode> indexes;
        std::vector<IndexEntry> entries;
        size_t done = 0;
        bool ok = indexNodes(&iSoup, &indexes);
        if (ok) {
            DUVCList* terms = statement->terms();
            for (const DUVTSoupNode& index : indexes) {
                if (index.key >= terms->count()) continue;
                DUVBTerm* term = terms->fetchAtIndex(index.key);
                if (!term) continue;
                entries.push_back(IndexEntry{index.key, index.data, term->hashCode(), !isKeyable(term)});
            }
            ok = enterEntries(&iSoup, entries, hash, record, &done);
        }
        if (!ok) {
            // Undo the whole assert: an index that misses the statement would change answers.
            const bool undone = removeEntries(&iSoup, entries, done, hash, record) &&
                                DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node);
            if (undone) {
                DUVFSoupEraseNode(&iSoup, &node);
                DUVFSoupEraseStatement(&iSoup, record);
            }
            settle(undone);
            return false;
        }
    }
    return settle(true);
}

bool DUVCSoup::repeal(DUVCStatement* statement) {
    if (!iSoup.mValid || !statement || !statement->terms()) return false;
    const uint32_t hash = statement->hashCode();
    DUVTSoupNode node;
    node.key = hash;
    if (!DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mSTree, &node, nullptr)) return false;
    DUVFSoupAnyTreeFirstOfKey(&iSoup, &node);
    const uint32_t bound = DUVFSoupWalkBound(&iSoup);
    bool same = false;
    for (uint32_t steps = 0; steps <= bound; ++steps) {
        if ((same = storedTermsEqual(&iSoup, node.data, statement->terms()))) break;
        if (!node.next || !DUVFSoupReadNode(&iSoup, node.next, &node) || node.key != hash) break;
    }
    if (!same) return false;
    // The operation's writes are held and go out together at its end, the busy mark first
    // (with the tree records beside it), then the new chunks, then the links to them.
    iStore->holdWrites(kLeadChunks);
    if (!markBusy()) {
        iStore->writeHeld();
        return false;
    }
    // Index entries first (they name the record), then the statement tree, then the chunks.
    std::vector<DUVTSoupNode> indexes;
    std::vector<IndexEntry> entries;
    bool ok = true;
    if (iSoup.mITree.mSize) {
        ok = indexNodes(&iSoup, &indexes) && storedEntries(&iSoup, indexes, node.data, &entries, false) &&
             removeEntries(&iSoup, entries, entries.size(), hash, node.data);
    }
    if (!DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node)) {
        settle(false);
        return false;
    }
    const uint32_t record = node.data;
    DUVFSoupEraseNode(&iSoup, &node);
    DUVFSoupEraseStatement(&iSoup, record);
    return settle(ok);
}

bool DUVCSoup::collect_withSubstrate_callback_andContext(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                                         DUVTSoupCollectFunction function, void* context) {
    if (!iSoup.mValid || !predicate || !predicate->terms() || !function) return false;
    DUVCList* list = predicate->terms();
    const uint64_t count = list->count();
    if (count > UINT32_MAX) return true;
    const uint32_t n = static_cast<uint32_t>(count);
    QueryTerms query;
    if (!query.prepare(list, n)) return true;
    DUVCVariables* table = DUVCVariables::alloc();
    if (!table || !(table = table->initWithCapacity(8))) return false;
    const Candidates candidates = DUVFSoupIndxSelect(&iSoup, query, n);
    std::vector<DUVBTerm*> stored;
    walkCandidates(&iSoup, candidates, [&](const DUVTSoupNode& node) {
        bool more = true;
        // What a rejected statement made goes with this pool; a match is handed on pooled by the
        // caller's.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        float value = 0;
        DUVCStatement* match = nullptr;
        if (matchStatement(&iSoup, node.data, query, substrate, table, &stored, &value)) {
            DUVCList* terms = DUVCList::listWithTerms_length(stored.data(), n);
            match = terms ? DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), terms, value) : nullptr;
            if (match) match->retain();
        }
        table->clear();
        if (pool) pool->release();
        if (match) {
            BUXFAutorelease(match);
            more = function(predicate, match, context);
        }
        return more;
    });
    table->release();
    return true;
}

bool DUVCSoup::collect_withSubstrate_into(DUVCPredicate* predicate, DUVTTermSources* substrate,
                                          BUXCObjectDeque* collection) {
    if (!collection) return false;
    return collect_withSubstrate_callback_andContext(
        predicate, substrate,
        [](DUVCPredicate*, DUVCStatement* statement, void* context) {
            static_cast<BUXCObjectDeque*>(context)->append(statement);
            return true;
        },
        collection);
}

bool DUVCSoup::wipeout_withSubstrate(DUVCPredicate* predicate, DUVTTermSources* substrate) {
    if (!iSoup.mValid || !predicate || !predicate->terms()) return false;
    DUVCList* list = predicate->terms();
    const uint64_t count = list->count();
    if (count > UINT32_MAX) return true;
    const uint32_t n = static_cast<uint32_t>(count);
    QueryTerms query;
    if (!query.prepare(list, n)) return true;
    DUVCVariables* table = DUVCVariables::alloc();
    if (!table || !(table = table->initWithCapacity(8))) return false;
    std::vector<DUVTSoupNode> indexes;
    if (iSoup.mITree.mSize) indexNodes(&iSoup, &indexes);
    bool clean = true;
    bool busy = false;
    std::vector<DUVBTerm*> stored;
    Candidates whole;
    whole.heads[0] = iSoup.mSTree.mHead;
    walkCandidates(&iSoup, whole, [&](const DUVTSoupNode& found) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        float value = 0;
        const bool matched = matchStatement(&iSoup, found.data, query, substrate, table, &stored, &value);
        table->clear();
        if (pool) pool->release();
        if (!matched) return true;
        if (!busy && !(busy = markBusy())) return false;
        std::vector<IndexEntry> entries;
        if (!indexes.empty() && (!storedEntries(&iSoup, indexes, found.data, &entries, false) ||
                                 !removeEntries(&iSoup, entries, entries.size(), found.key, found.data)))
            clean = false;
        DUVTSoupNode node = found;
        // The node as the file holds it now (removing its neighbours changed its links).
        if (!DUVFSoupReadNode(&iSoup, found.self, &node) || !DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mSTree, &node)) {
            clean = false;
            return true;
        }
        DUVFSoupEraseNode(&iSoup, &node);
        DUVFSoupEraseStatement(&iSoup, found.data);
        return true;
    });
    table->release();
    if (busy && clean) markIdle();
    return true;
}

void DUVCSoup::wipeout() {
    iSoup.mValid = false;
    iStore->wipeout();
    DUVFSoupCacheClear(&iSoup);
    iSoup.mChunkBound = 2;
    create();
}

bool DUVCSoup::validate() {
    if (!iSoup.mValid) return false;
    auto rootless = [](const DUVTSoupTree& t) { return t.mSize && !t.mRoot; };
    bool valid = !rootless(iSoup.mSTree) && !rootless(iSoup.mITree);
    std::vector<DUVTSoupNode> indexes;
    if (valid && iSoup.mITree.mSize) indexNodes(&iSoup, &indexes);
    for (size_t i = 0; valid && i < indexes.size(); ++i) {
        DUVTSoupTree valueTree;
        if (!readTree(&iSoup, indexes[i].data, &valueTree)) continue;
        if (rootless(valueTree)) {
            valid = false;
            break;
        }
        struct Check {
            bool valid = true;
        } check;
        DUVFSoupAnyTreeTraverse(
            &iSoup, &valueTree, 0,
            [](DUVTSoupPrivate* soup, DUVTSoupTree*, DUVTSoupNode* node, void* context) {
                DUVTSoupTree perValue;
                if (readTree(soup, node->data, &perValue) && perValue.mSize && !perValue.mRoot) {
                    static_cast<Check*>(context)->valid = false;
                    return false;
                }
                return true;
            },
            &check);
        valid = check.valid;
    }
    iSoup.mValid = valid;
    return valid;
}

void DUVCSoup::compact() { iStore->compact(); }

void DUVCSoup::optimize() {
    const bool busy = markBusy();
    auto balance = [&](DUVTSoupTree* tree) {
        if (DUVFSoupAnyTreeBalance(&iSoup, tree)) return true;
        iSoup.mValid = false;
        return false;
    };
    if (iSoup.mSTree.mSize > 1 && !balance(&iSoup.mSTree)) return;
    if (!iSoup.mITree.mSize) {
        if (busy) markIdle();
        return;
    }
    if (!balance(&iSoup.mITree)) return;
    std::vector<DUVTSoupNode> indexes;
    indexNodes(&iSoup, &indexes);
    std::vector<uint32_t> trees;
    DUVTSoupTree side;
    if (readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side)) {
        if (!balance(&side)) return;
        trees.push_back(side.mSelf);
    }
    for (const DUVTSoupNode& index : indexes) trees.push_back(index.data);
    for (uint32_t chunk : trees) {
        DUVTSoupTree valueTree;
        if (!readTree(&iSoup, chunk, &valueTree)) continue;
        if (chunk != side.mSelf && !balance(&valueTree)) return;
        std::vector<DUVTSoupNode> values;
        const uint32_t bound = DUVFSoupWalkBound(&iSoup);
        uint32_t at = valueTree.mHead;
        for (uint32_t steps = 0; at && steps <= bound; ++steps) {
            DUVTSoupNode v;
            if (!DUVFSoupReadNode(&iSoup, at, &v)) break;
            DUVTSoupTree perValue;
            if (readTree(&iSoup, v.data, &perValue) && !balance(&perValue)) return;
            at = v.next;
        }
    }
    if (busy) markIdle();
}

void DUVCSoup::getStats(DUVTSoupStats* stats) {
    if (!stats) return;
    BUXTChunkStoreStats s;
    iStore->getStats(&s);
    stats->mStatements = iSoup.mSTree.mSize;
    stats->mIndexes = iSoup.mITree.mSize;
    stats->mBlocks = s.mBlocks;
    stats->mUsage = s.mUsage;
    stats->mContiguity = s.mContiguity;
}

// Rebuilds a file an operation was cut short in: the statement tree from every node reachable,
// the index tree likewise, every index and the side tree from the statements; then erases every
// chunk that nothing reaches (what the cut operation had written).
bool DUVCSoup::repair() {
    DUVTSoupPrivate* soup = &iSoup;
    // Statements: keep the nodes whose statement still reads whole, each record once, so that the
    // count is what a walk finds.
    std::vector<DUVTSoupNode> nodes;
    gatherNodes(soup, soup->mSTree, &nodes);
    std::vector<DUVTSoupNode> kept;
    std::unordered_set<uint32_t> records;
    for (const DUVTSoupNode& n : nodes) {
        if (records.count(n.data) || !statementReads(soup, n.data)) continue;
        records.insert(n.data);
        kept.push_back(n);
    }
    if (!relinkTree(soup, &soup->mSTree, kept)) return false;
    // Indexes: the positions survive, their trees are made anew.
    std::vector<DUVTSoupNode> indexes;
    gatherNodes(soup, soup->mITree, &indexes);
    {
        std::unordered_set<uint32_t> positions;
        std::vector<DUVTSoupNode> unique;
        for (const DUVTSoupNode& n : indexes)
            if (positions.insert(n.key).second) unique.push_back(n);
        indexes.swap(unique);
    }
    for (DUVTSoupNode& index : indexes) {
        DUVTSoupTree fresh;
        fresh.mCtxt = index.key;
        if (!DUVFSoupAllocTree(soup, &fresh)) return false;
        index.data = fresh.mSelf;
    }
    if (!relinkTree(soup, &soup->mITree, indexes)) return false;
    soup->mHeader._Reserved[kSideSlot] = 0;
    if (!indexes.empty()) {
        DUVTSoupTree side;
        if (!DUVFSoupAllocTree(soup, &side)) return false;
        soup->mHeader._Reserved[kSideSlot] = side.mSelf;
    }
    soup->mHeader._Reserved[kRuleSlot] = kKeyedRule;
    if (!writeHeader()) return false;
    soup->mSideTrusted = true;
    std::vector<DUVTSoupNode> current;
    if (!indexNodes(soup, &current)) return false;
    for (const DUVTSoupNode& n : kept) {
        std::vector<IndexEntry> entries;
        size_t done = 0;
        if (storedEntries(soup, current, n.data, &entries)) enterEntries(soup, entries, n.key, n.data, &done);
    }
    // Mark everything reachable, then erase the rest.
    std::unordered_set<uint32_t> live{1, soup->mSTree.mSelf, soup->mITree.mSelf};
    auto markTree = [&](uint32_t chunk, auto&& onNode) {
        DUVTSoupTree t;
        if (!readTree(soup, chunk, &t)) return;
        live.insert(chunk);
        const uint32_t bound = DUVFSoupWalkBound(soup);
        uint32_t at = t.mHead;
        for (uint32_t steps = 0; at && steps <= bound; ++steps) {
            DUVTSoupNode n;
            if (!DUVFSoupReadNode(soup, at, &n)) break;
            live.insert(n.self);
            onNode(n);
            at = n.next;
        }
    };
    auto none = [](const DUVTSoupNode&) {};
    auto perValues = [&](const DUVTSoupNode& v) { markTree(v.data, none); };
    auto valueTrees = [&](const DUVTSoupNode& i) { markTree(i.data, perValues); };
    markTree(soup->mSTree.mSelf, [&](const DUVTSoupNode& n) {
        StatementRecord record;
        std::vector<uint32_t> chunks;
        if (!readRecord(soup, n.data, &record)) return;
        live.insert(n.data);
        if (record.ancillary) live.insert(record.ancillary);
        if (record.terms) live.insert(record.terms);
        if (readTermChunks(soup, record, &chunks))
            for (uint32_t c : chunks)
                if (c) live.insert(c);
    });
    markTree(soup->mITree.mSelf, valueTrees);
    if (soup->mHeader._Reserved[kSideSlot]) markTree(soup->mHeader._Reserved[kSideSlot], perValues);
    struct Sweep {
        std::unordered_set<uint32_t>* live;
        std::vector<uint32_t> dead;
    } sweep{&live, {}};
    soup->mStore->iterateAllWithFunction_context(
        [](BUXCChunkStore*, const BUXTChunkInfo* info, void* context) {
            Sweep* s = static_cast<Sweep*>(context);
            if (!s->live->count(info->mId)) s->dead.push_back(info->mId);
            return true;
        },
        &sweep);
    for (uint32_t chunk : sweep.dead) DUVFSoupErase(soup, chunk);
    soup->mHeader._Reserved[kBusySlot] = 0;
    return writeHeader();
}
