// Checking, rebalancing and repairing a soup: the trees rebuilt from what a cut operation left.
#include "reasoning/soup/soup.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "bux/release_pool.h"
#include "reasoning/soup/soup_internal.h"

using namespace duv_soup;

namespace {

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
