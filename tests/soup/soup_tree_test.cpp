// Soup trees on a chunk store: insertion, search, removal, the threaded list, emptying,
// traversal, balancing, repeated keys, and records that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/release_pool.h"
#include "reasoning/soup/soup_tree.h"
#include "soup/soup_support.h"

using namespace souptest;

namespace {

class SoupTree : public testing::Test {
protected:
    void SetUp() override {
        store = BUXTRef<BUXCChunkStore>::retain(
            BUXCChunkStore::storeWithPath_andBlockSize(str(folder / "tree.bin"), kDUVSoupBlockPayload));
        ASSERT_TRUE(store);
        soup.mStore = store.get();
        ASSERT_TRUE(DUVFSoupAllocTree(&soup, &tree));
    }

    // Inserts keys as a soup does: search, then append under the last node visited.
    bool insert(uint32_t key, bool repeat = false, uint32_t data = 0) {
        DUVTSoupNode probe, last;
        probe.key = key;
        const bool found = DUVFSoupAnyTreeSearch(&soup, &tree, &probe, &last);
        if (found && !repeat) return false;
        DUVTSoupNode node;
        node.key = key;
        node.data = data ? data : key * 10;
        if (!DUVFSoupAllocNode(&soup, &node)) return false;
        if (!DUVFSoupAnyTreeAppend(&soup, &tree, found || !last.self ? nullptr : &last, &node, repeat)) {
            DUVFSoupEraseNode(&soup, &node);
            return false;
        }
        return true;
    }
    DUVTSoupNode find(uint32_t key) {
        DUVTSoupNode node;
        node.key = key;
        EXPECT_TRUE(DUVFSoupAnyTreeSearch(&soup, &tree, &node, nullptr)) << key;
        return node;
    }
    bool remove(uint32_t key) {
        DUVTSoupNode node;
        node.key = key;
        if (!DUVFSoupAnyTreeSearch(&soup, &tree, &node, nullptr) || !DUVFSoupAnyTreeRemove(&soup, &tree, &node))
            return false;
        return DUVFSoupEraseNode(&soup, &node);
    }
    // The keys along the list, forwards; checks the backward links and the record's ends too.
    std::vector<uint32_t> listKeys() {
        std::vector<uint32_t> keys;
        uint32_t previous = 0;
        for (uint32_t at = tree.mHead; at;) {
            DUVTSoupNode n;
            EXPECT_TRUE(DUVFSoupReadNode(&soup, at, &n));
            EXPECT_EQ(n.prev, previous);
            keys.push_back(n.key);
            previous = at;
            at = n.next;
            if (keys.size() > 10000) break;
        }
        EXPECT_EQ(previous, tree.mTail);
        EXPECT_EQ(keys.size(), tree.mSize);
        // The record on disk mirrors the one in memory.
        DUVTSoupTree disk;
        disk.mSelf = tree.mSelf;
        EXPECT_TRUE(DUVFSoupFetchTree(&soup, &disk));
        EXPECT_EQ(disk.mHead, tree.mHead);
        EXPECT_EQ(disk.mRoot, tree.mRoot);
        EXPECT_EQ(disk.mSize, tree.mSize);
        return keys;
    }
    // Checks the shape (parent links, order bounds) and gives the in-order keys and the height.
    std::vector<uint32_t> shapeKeys(uint32_t* height = nullptr) {
        std::vector<uint32_t> keys;
        uint32_t tallest = 0;
        walk(tree.mRoot, 0, 0, UINT32_MAX, 1, &keys, &tallest);
        if (height) *height = tallest;
        return keys;
    }
    void walk(uint32_t at, uint32_t parent, uint32_t lo, uint32_t hi, uint32_t depth, std::vector<uint32_t>* keys,
              uint32_t* tallest) {
        if (!at || keys->size() > 10000) return;
        DUVTSoupNode n;
        ASSERT_TRUE(DUVFSoupReadNode(&soup, at, &n));
        EXPECT_EQ(n.parent, parent);
        EXPECT_GE(n.key, lo);
        EXPECT_LE(n.key, hi);
        *tallest = std::max(*tallest, depth);
        walk(n.left, at, lo, n.key, depth + 1, keys, tallest);
        keys->push_back(n.key);
        walk(n.right, at, n.key, hi, depth + 1, keys, tallest);
    }
    uint32_t keyOf(uint32_t chunk) {
        DUVTSoupNode n;
        return DUVFSoupReadNode(&soup, chunk, &n) ? n.key : 0;
    }

    TempFolder folder;
    BUXTRef<BUXCChunkStore> store;
    DUVTSoupPrivate soup;
    DUVTSoupTree tree;
};

}  // namespace

TEST_F(SoupTree, RecordsAreTheirDocumentedBytes) {
    DUVTSoupNode node{0, 0x11223344, 7, 1, 2, 3, 4, 5};
    ASSERT_TRUE(DUVFSoupAllocNode(&soup, &node));
    uint8_t bytes[32];
    ASSERT_EQ(store->fetch_bytes_length(node.self, bytes, 32), 32u);
    const uint32_t expected[8] = {node.self, 0x11223344, 7, 1, 2, 3, 4, 5};
    EXPECT_EQ(memcmp(bytes, expected, 32), 0);  // little-endian u32 fields in order
    uint8_t treeBytes[24];
    ASSERT_EQ(store->fetch_bytes_length(tree.mSelf, treeBytes, 24), 24u);
    const uint32_t empty[6] = {tree.mSelf, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(treeBytes, empty, 24), 0);
    // A record whose first field names another chunk does not read.
    DUVTSoupNode other = node;
    other.self = tree.mSelf;
    EXPECT_FALSE(DUVFSoupFetchNode(&soup, &other));
    DUVTSoupNode zero;
    EXPECT_FALSE(DUVFSoupStoreNode(&soup, &zero));
    EXPECT_FALSE(DUVFSoupEraseNode(&soup, &zero));
}

TEST_F(SoupTree, FirstInsertAndRefusedDuplicate) {
    ASSERT_TRUE(insert(5));
    EXPECT_EQ(tree.mSize, 1u);
    EXPECT_EQ(tree.mHead, tree.mRoot);
    EXPECT_EQ(tree.mTail, tree.mRoot);
    EXPECT_FALSE(insert(5));
    DUVTSoupNode again;
    again.key = 5;
    ASSERT_TRUE(DUVFSoupAllocNode(&soup, &again));
    EXPECT_FALSE(DUVFSoupAnyTreeAppend(&soup, &tree, nullptr, &again));
    EXPECT_EQ(listKeys(), std::vector<uint32_t>{5});
}

TEST_F(SoupTree, ListAndShapeStayInOrderThroughInsertsAndRemovals) {
    std::mt19937 random(7);
    std::vector<uint32_t> keys(200);
    for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = i * 3 + 1;
    std::shuffle(keys.begin(), keys.end(), random);
    for (uint32_t key : keys) ASSERT_TRUE(insert(key));
    std::vector<uint32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listKeys(), sorted);
    EXPECT_EQ(shapeKeys(), sorted);
    // Remove half, in another order: leaves, inner nodes with one and two children, the root.
    std::shuffle(keys.begin(), keys.end(), random);
    for (size_t i = 0; i < keys.size() / 2; ++i) {
        ASSERT_TRUE(remove(keys[i])) << keys[i];
        sorted.erase(std::find(sorted.begin(), sorted.end(), keys[i]));
    }
    EXPECT_EQ(listKeys(), sorted);
    EXPECT_EQ(shapeKeys(), sorted);
    for (uint32_t key : sorted) EXPECT_EQ(find(key).data, key * 10);
    EXPECT_FALSE(remove(keys[0]));
}

TEST_F(SoupTree, RemovingTheOnlyNodeEmptiesTheRecord) {
    ASSERT_TRUE(insert(9));
    ASSERT_TRUE(remove(9));
    EXPECT_EQ(tree.mHead, 0u);
    EXPECT_EQ(tree.mTail, 0u);
    EXPECT_EQ(tree.mRoot, 0u);
    EXPECT_EQ(tree.mSize, 0u);
    ASSERT_TRUE(insert(3));  // and it takes nodes again
    EXPECT_EQ(listKeys(), std::vector<uint32_t>{3});
}

TEST_F(SoupTree, RemovingANodeWithTwoChildren) {
    for (uint32_t key : {50u, 30u, 70u, 20u, 40u, 60u, 80u, 65u}) ASSERT_TRUE(insert(key));
    ASSERT_TRUE(remove(50));  // the root, two children
    ASSERT_TRUE(remove(70));  // two children again
    const std::vector<uint32_t> left{20, 30, 40, 60, 65, 80};
    EXPECT_EQ(listKeys(), left);
    EXPECT_EQ(shapeKeys(), left);
}

TEST_F(SoupTree, BalancingSevenAndTwoNodes) {
    for (uint32_t key = 1; key <= 7; ++key) ASSERT_TRUE(insert(key));  // a right-leaning chain
    ASSERT_TRUE(DUVFSoupAnyTreeBalance(&soup, &tree));
    DUVTSoupNode root;
    ASSERT_TRUE(DUVFSoupReadNode(&soup, tree.mRoot, &root));
    EXPECT_EQ(root.key, 4u);
    EXPECT_EQ(keyOf(root.left), 2u);
    EXPECT_EQ(keyOf(root.right), 6u);
    DUVTSoupNode two = find(2), six = find(6);
    EXPECT_EQ(keyOf(two.left), 1u);
    EXPECT_EQ(keyOf(two.right), 3u);
    EXPECT_EQ(keyOf(six.left), 5u);
    EXPECT_EQ(keyOf(six.right), 7u);
    uint32_t height = 0;
    EXPECT_EQ(shapeKeys(&height), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(height, 3u);
    EXPECT_EQ(listKeys(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));

    ASSERT_TRUE(remove(1));  // leaves no state behind: a fresh tree of two
    for (uint32_t key : {3u, 4u, 5u, 6u, 7u}) ASSERT_TRUE(remove(key));
    ASSERT_EQ(tree.mSize, 1u);
    ASSERT_TRUE(DUVFSoupAnyTreeBalance(&soup, &tree));  // one node: nothing to do
    ASSERT_TRUE(insert(9));
    ASSERT_TRUE(DUVFSoupAnyTreeBalance(&soup, &tree));
    DUVTSoupNode top;
    ASSERT_TRUE(DUVFSoupReadNode(&soup, tree.mRoot, &top));
    EXPECT_EQ(top.key, 9u);
    EXPECT_EQ(keyOf(top.left), 2u);
    EXPECT_EQ(top.right, 0u);
}

TEST_F(SoupTree, BalancedHeightOfALargeTree) {
    for (uint32_t key = 1; key <= 1000; ++key) ASSERT_TRUE(insert(key));
    ASSERT_TRUE(DUVFSoupAnyTreeBalance(&soup, &tree));
    uint32_t height = 0;
    const std::vector<uint32_t> keys = shapeKeys(&height);
    EXPECT_EQ(keys.size(), 1000u);
    EXPECT_EQ(height, 10u);  // the least a tree of 1000 can have
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ASSERT_TRUE(insert(5000));  // a balanced tree keeps taking nodes
    EXPECT_EQ(find(5000).data, 50000u);
}

TEST_F(SoupTree, RepeatedKeysSitSideBySide) {
    for (uint32_t key : {10u, 5u, 20u}) ASSERT_TRUE(insert(key));
    for (uint32_t data : {101u, 102u, 103u}) ASSERT_TRUE(insert(10, true, data));
    ASSERT_TRUE(insert(5, true, 51));
    EXPECT_EQ(listKeys(), (std::vector<uint32_t>{5, 5, 10, 10, 10, 10, 20}));
    EXPECT_EQ(shapeKeys(), (std::vector<uint32_t>{5, 5, 10, 10, 10, 10, 20}));
    // From any node of a key, the first of that key, then the others along the list.
    DUVTSoupNode node = find(10);
    ASSERT_TRUE(DUVFSoupAnyTreeFirstOfKey(&soup, &node));
    std::vector<uint32_t> data;
    while (node.key == 10) {
        data.push_back(node.data);
        if (!DUVFSoupReadNode(&soup, node.next, &node)) break;
    }
    EXPECT_EQ(data, (std::vector<uint32_t>{100, 101, 102, 103}));
    // Balancing keeps equal keys in their order and every one findable.
    ASSERT_TRUE(DUVFSoupAnyTreeBalance(&soup, &tree));
    EXPECT_EQ(shapeKeys(), (std::vector<uint32_t>{5, 5, 10, 10, 10, 10, 20}));
    ASSERT_TRUE(remove(10));
    ASSERT_TRUE(remove(10));
    EXPECT_EQ(listKeys(), (std::vector<uint32_t>{5, 5, 10, 10, 20}));
    EXPECT_EQ(shapeKeys(), (std::vector<uint32_t>{5, 5, 10, 10, 20}));
}

TEST_F(SoupTree, TraverseHustleAndEmpty) {
    for (uint32_t key : {4u, 2u, 6u, 1u, 3u, 5u}) ASSERT_TRUE(insert(key));
    struct Seen {
        std::vector<uint32_t> keys;
        uint32_t stopAt;
    } seen{{}, 4};
    auto record = [](DUVTSoupPrivate*, DUVTSoupTree*, DUVTSoupNode* node, void* context) {
        Seen* s = static_cast<Seen*>(context);
        s->keys.push_back(node->key);
        return node->key != s->stopAt;
    };
    ASSERT_TRUE(DUVFSoupAnyTreeTraverse(&soup, &tree, 0, record, &seen));
    EXPECT_EQ(seen.keys, (std::vector<uint32_t>{1, 2, 3, 4}));
    seen.keys.clear();
    ASSERT_TRUE(DUVFSoupAnyTreeTraverse(&soup, &tree, find(5).self, record, &seen));
    EXPECT_EQ(seen.keys, (std::vector<uint32_t>{5, 6}));

    DUVTSoupNode cursor = find(1);
    ASSERT_TRUE(DUVFSoupAnyListHustle(&soup, &tree, &cursor, 4));
    EXPECT_EQ(cursor.key, 5u);
    ASSERT_TRUE(DUVFSoupAnyListHustle(&soup, &tree, &cursor, -3));
    EXPECT_EQ(cursor.key, 2u);
    EXPECT_FALSE(DUVFSoupAnyListHustle(&soup, &tree, &cursor, -2));  // past the head

    seen.keys.clear();
    seen.stopAt = 0;
    ASSERT_TRUE(DUVFSoupAnyTreeEmpty(&soup, &tree, record, &seen));
    EXPECT_EQ(seen.keys, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tree.mSize, 0u);
    EXPECT_EQ(tree.mHead, 0u);
    EXPECT_EQ(tree.mRoot, 0u);
    // The nodes' chunks went back to the store: only the tree record is left.
    uint32_t chunks = 0;
    store->iterateAllWithFunction_context(
        [](BUXCChunkStore*, const BUXTChunkInfo*, void* c) { return ++*static_cast<uint32_t*>(c) > 0; }, &chunks);
    EXPECT_EQ(chunks, 1u);
}

TEST_F(SoupTree, UnreadableAndLoopingRecordsEndWalks) {
    for (uint32_t key : {2u, 1u, 3u}) ASSERT_TRUE(insert(key));
    // A root that cannot be read: nothing is found.
    DUVTSoupTree broken = tree;
    broken.mRoot = 999;
    DUVTSoupNode probe;
    probe.key = 2;
    EXPECT_FALSE(DUVFSoupAnyTreeSearch(&soup, &broken, &probe, nullptr));
    // A list that loops back on itself: traversal stops at the bound.
    DUVTSoupNode last = find(3);
    last.next = tree.mHead;
    ASSERT_TRUE(DUVFSoupStoreNode(&soup, &last));
    uint32_t visits = 0;
    DUVFSoupAnyTreeTraverse(
        &soup, &tree, 0, [](DUVTSoupPrivate*, DUVTSoupTree*, DUVTSoupNode*, void* c) { return ++*static_cast<uint32_t*>(c) > 0; },
        &visits);
    EXPECT_LE(visits, DUVFSoupWalkBound(&soup) + 1);
    // A child link that points at its own node: search ends.
    DUVTSoupNode root = find(2);
    root.right = root.self;
    ASSERT_TRUE(DUVFSoupStoreNode(&soup, &root));
    probe.key = 9;
    EXPECT_FALSE(DUVFSoupAnyTreeSearch(&soup, &tree, &probe, nullptr));
}
