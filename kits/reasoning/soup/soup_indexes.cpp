// The soup's indexes: value trees and side lists per term position, what a statement enters in
// them, and creating, listing and deleting an index.
#include "reasoning/soup/soup.h"

#include <vector>

#include "bux/log.h"
#include "reasoning/soup/soup_internal.h"

using namespace duv_soup;

namespace {

// Finds the node of `tree` with that key and that data (equal keys are side by side).
bool findEntry(DUVTSoupPrivate* soup, DUVTSoupTree* tree, uint32_t key, uint32_t data, DUVTSoupNode* found,
               DUVTSoupNode* last) {
    DUVTSoupNode node;
    node.key = key;
    // On a miss the search leaves in `last` the node it stopped at, which callers hand to the
    // append as the place to attach a new key.
    if (!DUVFSoupAnyTreeSearch(soup, tree, &node, last)) return false;
    // The search may land on any node of a run of equal keys, so the walk first goes back to the
    // start of the run; otherwise an entry before the landing point would be missed.
    DUVFSoupAnyTreeFirstOfKey(soup, &node);
    const uint32_t bound = DUVFSoupWalkBound(soup);
    // The bound ends the walk even if damaged links form a loop.
    for (uint32_t steps = 0; steps <= bound; ++steps) {
        if (node.data == data) {
            *found = node;
            return true;
        }
        // The read overwrites `node`, so the key test looks at the following node: once the key
        // changes, the run is over and the pair is not there.
        if (!node.next || !DUVFSoupReadNode(soup, node.next, &node) || node.key != key) return false;
    }
    return false;
}

// Enters (statement hash -> record) in the per-value tree under `valueKey` of `valueTree`.
bool DUVFSoupIndxAssert(DUVTSoupPrivate* soup, DUVTSoupTree* valueTree, uint32_t valueKey, uint32_t statementHash,
                        uint32_t recordChunk) {
    // The same two levels serve both kinds of tree. In a value tree the key is a term's hash, in
    // the side tree it is a position; either way the node's data is the chunk of a per-value tree
    // that maps statement hashes to records.
    DUVTSoupNode value, last;
    value.key = valueKey;
    if (!DUVFSoupAnyTreeSearch(soup, valueTree, &value, &last)) {
        // A new value: its per-value tree is written whole with its first node, then the value
        // node that names it goes into the value tree.
        DUVTSoupTree perValue;
        DUVTSoupNode first, node;
        first.key = statementHash;
        first.data = recordChunk;
        // Each allotment is tried only if the one before it succeeded, so a nonzero `node.self`
        // further down proves that all three chunks exist.
        perValue.mSelf = DUVFSoupAllotChunk(soup, kDUVSoupTreeSize);
        first.self = perValue.mSelf ? DUVFSoupAllotChunk(soup, kDUVSoupNodeSize) : 0;
        node.key = valueKey;
        node.data = perValue.mSelf;
        node.self = first.self ? DUVFSoupAllotChunk(soup, kDUVSoupNodeSize) : 0;
        // With a single node, head, tail and root are the same chunk and the size is 1, so this
        // tree needs no append of its own.
        perValue.mHead = perValue.mTail = perValue.mRoot = first.self;
        perValue.mSize = 1;
        // The order matters: the first node and the per-value tree are stored before the append
        // links the value node, so the value tree does not come to name a tree that is still
        // unwritten.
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
    // A pair already present counts as success, so entering the same statement twice leaves one
    // node.
    if (findEntry(soup, &perValue, statementHash, recordChunk, &found, &at)) return true;
    DUVTSoupNode node;
    node.key = statementHash;
    node.data = recordChunk;
    node.self = DUVFSoupAllotChunk(soup, kDUVSoupNodeSize);
    if (!node.self) return false;
    // A key already there (another statement of the same hash) means the node goes after it.
    DUVTSoupNode probe;
    probe.key = statementHash;
    // `at` is an attach point only when the hash was absent. For a repeated hash the append gets
    // no attach point and is told by its last argument to accept the equal key.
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
    // A missing value or a missing pair is success, which lets callers try places where the
    // statement may not have been entered. False is kept for a tree that cannot be read or a
    // removal that fails.
    if (!DUVFSoupAnyTreeSearch(soup, valueTree, &value, nullptr)) return true;
    DUVTSoupTree perValue;
    if (!readTree(soup, value.data, &perValue)) return false;
    DUVTSoupNode found;
    if (!findEntry(soup, &perValue, statementHash, recordChunk, &found, nullptr)) return true;
    if (!DUVFSoupAnyTreeRemove(soup, &perValue, &found)) return false;
    // The node's chunk is erased only after it is unlinked. A per-value tree that becomes empty
    // stays under its value node, and a later statement with the same value is entered in it
    // again.
    DUVFSoupEraseNode(soup, &found);
    return true;
}

}  // namespace

namespace duv_soup {

bool indexNodes(DUVTSoupPrivate* soup, std::vector<DUVTSoupNode>* nodes) {
    nodes->clear();
    const uint32_t bound = DUVFSoupWalkBound(soup);
    uint32_t at = soup->mITree.mHead;
    for (uint32_t steps = 0; at; ++steps) {
        DUVTSoupNode n;
        // A failure leaves the nodes read so far in the vector, so a caller that ignores the
        // result works with the leading part of the list.
        if (steps > bound || !DUVFSoupReadNode(soup, at, &n)) return false;
        nodes->push_back(n);
        at = n.next;
    }
    return true;
}

bool storedEntries(DUVTSoupPrivate* soup, const std::vector<DUVTSoupNode>& indexes, uint32_t recordChunk,
                   std::vector<IndexEntry>* entries, bool placed) {
    entries->clear();
    StatementRecord record;
    std::vector<uint32_t> chunks;
    if (!readRecord(soup, recordChunk, &record) || !readTermChunks(soup, record, &chunks)) return false;
    for (const DUVTSoupNode& index : indexes) {
        // An index past the statement's last term gets nothing from it: with indexes at 0, 1 and
        // 3, a statement of two terms yields entries for 0 and 1 only.
        if (index.key >= record.count || !chunks[index.key]) continue;
        DUVTFlatHeader h;
        if (!fetchTermHeader(soup, chunks[index.key], &h)) return false;
        // The hash comes from the stored header alone, but telling whether a term is keyable may
        // mean decoding it, so that is skipped when the caller does not need the side flag.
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
        // The tree is read anew for each entry because several side entries of one statement share
        // the side tree, and a copy from before an append could be out of date.
        if (!readTree(soup, e.side ? soup->mHeader._Reserved[kSideSlot] : e.valueTree, &tree)) return false;
        // For a term at position 2 with hash 0x51, a keyable one goes into the value tree under
        // 0x51, any other into the side tree under 2.
        if (!DUVFSoupIndxAssert(soup, &tree, e.side ? e.position : e.hash, statementHash, recordChunk)) return false;
        // Counts completed entries, so after a failure the number can be passed to removeEntries
        // as `count` to take back just those.
        ++*done;
    }
    return true;
}

bool removeEntries(DUVTSoupPrivate* soup, const std::vector<IndexEntry>& entries, size_t count, uint32_t statementHash,
                   uint32_t recordChunk) {
    bool ok = true;
    for (size_t i = 0; i < count && i < entries.size(); ++i) {
        const IndexEntry& e = entries[i];
        // Looks first where the flag points, then in the other place; for entries computed with
        // `placed` false that means the value tree first.
        for (bool side : {e.side, !e.side}) {
            DUVTSoupTree tree;
            const uint32_t chunk = side ? soup->mHeader._Reserved[kSideSlot] : e.valueTree;
            // Without a side tree there is nothing to take out there, so this is no failure.
            if (side && !chunk) continue;
            // A failure is noted but the loop goes on, so the statement is still taken out of the
            // remaining trees.
            if (!readTree(soup, chunk, &tree) ||
                !DUVFSoupIndxRemove(soup, &tree, side ? e.position : e.hash, statementHash, recordChunk))
                ok = false;
        }
    }
    return ok;
}

}  // namespace duv_soup

uint32_t DUVCSoup::countIndexes() { return iSoup.mITree.mSize; }

uint32_t DUVCSoup::listIndexes(uint32_t* positions) {
    if (!iSoup.mValid || !positions) return 0;
    std::vector<DUVTSoupNode> nodes;
    indexNodes(&iSoup, &nodes);
    uint32_t n = 0;
    for (const DUVTSoupNode& node : nodes) {
        // The caller sizes `positions` by countIndexes(), so no more than that many are written
        // even if the list runs longer.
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
    // An existing index is success and returns before the file is marked busy. On a miss, `last`
    // is kept for the append below.
    if (DUVFSoupAnyTreeSearch(&iSoup, &iSoup.mITree, &node, &last)) return true;
    if (!markBusy()) return false;
    // The first index names the rule every index is built by.
    if (!iSoup.mITree.mSize && iSoup.mHeader._Reserved[kRuleSlot] != kKeyedRule) {
        iSoup.mHeader._Reserved[kRuleSlot] = kKeyedRule;
        if (!writeHeader()) {
            // The word in memory is taken back as well, so the next attempt sees the rule as unset
            // and writes the header again.
            iSoup.mHeader._Reserved[kRuleSlot] = 0;
            markIdle();
            return false;
        }
    }
    // The side tree comes with the first index.
    DUVTSoupTree side;
    if (!readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side)) {
        // Older indexes may have had side entries that a new, empty side tree would lack. Trust is
        // withdrawn instead, and queries then walk the whole statement tree.
        if (iSoup.mITree.mSize) {
            iSoup.mSideTrusted = false;
        } else {
            // The failed read may have left values in `side`, so it starts again from defaults.
            side = DUVTSoupTree{};
            if (!DUVFSoupAllocTree(&iSoup, &side)) {
                markIdle();
                return false;
            }
            // The tree is allocated before the header names it; if the header cannot be written,
            // the slot is cleared and the tree erased.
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
    // `last` still fits here because nothing since the search has changed the index tree. The
    // value tree was made first, so the new index node names one that exists.
    if (!DUVFSoupAnyTreeAppend(&iSoup, &iSoup.mITree, last.self ? &last : nullptr, &index)) {
        DUVFSoupEraseNode(&iSoup, &index);
        DUVFSoupEraseTree(&iSoup, &valueTree);
        markIdle();
        return false;
    }
    // Enter every stored statement.
    std::vector<DUVTSoupNode> one{index};
    bool whole = true;
    // The callback captures nothing, so what it needs travels through the context pointer. `one`
    // holds just the new index, which keeps the statements from being entered again in the older
    // ones.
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
            // In the statement tree a node's key is the statement's hash and its data the record's
            // chunk. A failure clears `whole`, but the traversal continues so that the other
            // statements are entered.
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
    // The index is unlinked before its trees are taken apart, so a lookup by position no longer
    // reaches them. A failure here returns with the busy mark still set.
    if (!DUVFSoupAnyTreeRemove(&iSoup, &iSoup.mITree, &index)) return false;
    // Used both as the callback for each node of the value tree and directly for the side entry.
    // It drops the per-value tree a node names, not the node itself.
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
        // `this` serves only as a non-null flag that turns the log line on; the side entry below
        // passes null and is not logged.
        DUVFSoupAnyTreeEmpty(&iSoup, &valueTree, dropPerValue, this);
        DUVFSoupEraseTree(&iSoup, &valueTree);
    }
    // The side list of the position goes too.
    DUVTSoupTree side;
    if (readTree(&iSoup, iSoup.mHeader._Reserved[kSideSlot], &side)) {
        DUVTSoupNode entry;
        entry.key = position;
        // Only this position's entry leaves the side tree. The tree itself stays, with the lists
        // of other positions, and is found again through its header slot.
        if (DUVFSoupAnyTreeSearch(&iSoup, &side, &entry, nullptr) && DUVFSoupAnyTreeRemove(&iSoup, &side, &entry)) {
            dropPerValue(&iSoup, &side, &entry, nullptr);
            DUVFSoupEraseNode(&iSoup, &entry);
        }
    }
    DUVFSoupEraseNode(&iSoup, &index);
    // With no index left there are no side entries that could be missing, so trust returns.
    if (iSoup.mITree.mSize == 0) iSoup.mSideTrusted = true;
    markIdle();
    return true;
}
