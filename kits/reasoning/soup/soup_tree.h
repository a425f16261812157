// Soup trees: binary search trees of u32 keys kept record by record in the chunks of a chunk store,
// their nodes threaded at the same time into a doubly linked list in key order, so that a tree is
// walked in order without recursion and rebuilt into a balanced shape from its list.
//
// Records (u32 fields, little-endian, chunk 0 meaning none):
//   tree record, 24 bytes: self | ctxt (a value tree's term position, else 0) | head | tail | root | size
//   node, 32 bytes:        self | key | data | parent | left | right | prev | next
//
// Keys may repeat where the caller allows it (the statement trees, where different statements
// share a 32-bit hash): equal keys then sit side by side in the list, and the shape keeps every
// left subtree at or below its node and every right subtree at or above it, so a search still
// lands on one of them and the list gives the others. Trees are not balanced as they grow;
// `DUVFSoupAnyTreeBalance` rebuilds a tree's shape from its list on request.
//
// Nothing here trusts a link read from the file: a record is used only when its chunk gave back
// the whole record and its first field names that chunk, and every walk is bounded by the number
// of chunks the store can hold. No locks: the soup serialises every call.
#pragma once

#include <cstdint>
#include <memory>

#include "bux/chunk_store.h"
#include "bux/descriptor.h"

enum : uint32_t {
    kDUVSoupTreeSize = 24,
    kDUVSoupNodeSize = 32,
    kDUVSoupHeaderSize = 28,
    kDUVSoupSpanSize = 20,
    kDUVSoupBlockPayload = 32,
};

struct DUVTSoupTree {
    uint32_t mSelf = 0;
    uint32_t mCtxt = 0;
    uint32_t mHead = 0;
    uint32_t mTail = 0;
    uint32_t mRoot = 0;
    uint32_t mSize = 0;
};

struct DUVTSoupNode {
    uint32_t self = 0;
    uint32_t key = 0;
    uint32_t data = 0;
    uint32_t parent = 0;
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
};

// A balancing work item: positions in the tree's list (0-based), the node at mid, the node that
// becomes its parent (0 for the root) and the side it hangs on (0 left, 1 right).
struct DUVTSoupSpan {
    uint32_t lo = 0;
    uint32_t mid = 0;
    uint32_t hi = 0;
    uint32_t node = 0;
    uint32_t parent = 0;
    uint32_t side = 0;
};

// The soup header, chunk 1 of a soup file (28 bytes): version | extra | statement tree |
// index tree | reserved[3]. reserved[0] names the side tree (statements whose term at an indexed
// position is not keyable, by position; see soup.h) once an index exists; reserved[1] is set
// while an operation changes the file and cleared when it has finished, so that opening a file
// an operation was cut short in knows to repair it; reserved[2] is 1 once indexes are made by the
// keyable rule.
struct DUVTSoupHeader {
    uint32_t mVersion = 0;
    uint32_t mExtra = 0;
    uint32_t mSTCid = 0;
    uint32_t mITCid = 0;
    uint32_t _Reserved[3] = {0, 0, 0};
};

// A record of up to 32 bytes as last written to or read from its chunk (the cache of small
// records: nodes, tree records, statement records, short term-chunk arrays).
struct DUVTSoupCacheLine {
    uint32_t mChunk = 0;  // 0: empty
    uint32_t mLength = 0;
    uint8_t mBytes[32] = {};
};

// The soup's private record: everything the functions of the soup share.
struct DUVTSoupPrivate {
    void* mOwner = nullptr;               // the DUVCSoup
    BUXCChunkStore* mStore = nullptr;     // owned by the soup
    BUXTDescriptor mWork;                 // the image buffer: 64 bytes, growing by 32
    DUVTSoupHeader mHeader;
    DUVTSoupTree mSTree;                  // the statement tree record, mirrored
    DUVTSoupTree mITree;                  // the index tree record, mirrored
    bool mValid = false;
    uint32_t mChunkBound = 0;             // no chunk number reaches this: bounds every walk
    bool mSideTrusted = true;             // the side tree lists every statement it should
    // Small records by chunk number (direct-mapped), read through and written through: the file
    // stays the truth, this only spares reading back what was just written or read. Every erase
    // drops the chunk's line; none when it could not be allocated.
    std::unique_ptr<DUVTSoupCacheLine[]> mCache;
    bool mCacheTried = false;
};

enum : uint32_t { kDUVSoupCacheLines = 1u << 16 };
// Forgets every cached record (after the store was emptied).
void DUVFSoupCacheClear(DUVTSoupPrivate* soup);

// Calls made for each node by emptying and traversal; traversal goes on while they answer true.
typedef bool (*DUVTSoupNodeFunction)(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node, void* context);

// ---- chunk helpers ----
// A new chunk of that capacity, nothing written in it yet (a record goes in with its first store);
// 0 when it cannot be had.
uint32_t DUVFSoupAllotChunk(DUVTSoupPrivate* soup, uint32_t capacity);
// A new chunk holding the bytes; 0 when it cannot be had whole (nothing is left behind).
uint32_t DUVFSoupAllotAndStore(DUVTSoupPrivate* soup, const void* bytes, uint32_t length);
// True only when exactly length bytes moved.
bool DUVFSoupFetch(DUVTSoupPrivate* soup, uint32_t chunk, void* buffer, uint32_t length);
bool DUVFSoupStore(DUVTSoupPrivate* soup, uint32_t chunk, const void* bytes, uint32_t length);
bool DUVFSoupErase(DUVTSoupPrivate* soup, uint32_t chunk);

// ---- record helpers ----
// Alloc: allots a chunk, writes its number into the first field and stores the record.
// Fetch: reads the chunk named by the first field; true when the whole record came back and its
// first field still names that chunk. Store and erase refuse a first field of 0; erase clears it.
bool DUVFSoupAllocTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree);
bool DUVFSoupFetchTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree);
bool DUVFSoupStoreTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree);
bool DUVFSoupEraseTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree);
bool DUVFSoupAllocNode(DUVTSoupPrivate* soup, DUVTSoupNode* node);
bool DUVFSoupFetchNode(DUVTSoupPrivate* soup, DUVTSoupNode* node);
bool DUVFSoupStoreNode(DUVTSoupPrivate* soup, DUVTSoupNode* node);
bool DUVFSoupEraseNode(DUVTSoupPrivate* soup, DUVTSoupNode* node);
// Reads the node of that chunk (0 gives false).
bool DUVFSoupReadNode(DUVTSoupPrivate* soup, uint32_t chunk, DUVTSoupNode* node);
// A new node with the key and data of the given one and no links.
bool DUVFSoupCloneNode(DUVTSoupPrivate* soup, const DUVTSoupNode* node, DUVTSoupNode* clone);

// Record encodings (little-endian fields).
void DUVFSoupEncodeTree(const DUVTSoupTree* tree, uint8_t bytes[kDUVSoupTreeSize]);
void DUVFSoupDecodeTree(const uint8_t bytes[kDUVSoupTreeSize], DUVTSoupTree* tree);
void DUVFSoupEncodeNode(const DUVTSoupNode* node, uint8_t bytes[kDUVSoupNodeSize]);
void DUVFSoupDecodeNode(const uint8_t bytes[kDUVSoupNodeSize], DUVTSoupNode* node);
void DUVFSoupEncodeHeader(const DUVTSoupHeader* header, uint8_t bytes[kDUVSoupHeaderSize]);
void DUVFSoupDecodeHeader(const uint8_t bytes[kDUVSoupHeaderSize], DUVTSoupHeader* header);

// The longest walk any tree of this store can need (its chunk count).
uint32_t DUVFSoupWalkBound(DUVTSoupPrivate* soup);

// ---- tree operations ----
// Finds a node with node->key (filled in on success). `last` gets the last node visited, where a
// node with this key belongs when none is there; pass nothing when not wanted.
bool DUVFSoupAnyTreeSearch(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node, DUVTSoupNode* last);
// Moves a found node to the first node in list order with the same key.
bool DUVFSoupAnyTreeFirstOfKey(DUVTSoupPrivate* soup, DUVTSoupNode* node);
// Inserts an allotted node (key and data set, no links). `parent` is the search's last visited
// node, or nothing to descend from the root. An equal key is refused unless `repeat` allows it,
// in which case the node goes after every node with that key. Hanging and threading are done in
// one pass: the node, its list neighbour, its parent and the tree record are each written once,
// the node first.
bool DUVFSoupAnyTreeAppend(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node,
                           bool repeat = false);
// The two halves of insertion: hanging the node in the shape, then threading it into the list.
bool DUVFSoupAnyTreeInsert(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node,
                           bool repeat = false);
bool DUVFSoupAnyTreeLinkup(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node);
// Takes a node (as read) out of the tree: shape, then list; the caller erases its chunk.
bool DUVFSoupAnyTreeRemove(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node);
bool DUVFSoupAnyTreeIncise(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node);
// Erases every node (calling the function on each first when given); the record ends empty.
bool DUVFSoupAnyTreeEmpty(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNodeFunction function, void* context);
// Calls the function on each node along the list from `first` (0: the head) until it answers false.
bool DUVFSoupAnyTreeTraverse(DUVTSoupPrivate* soup, DUVTSoupTree* tree, uint32_t first, DUVTSoupNodeFunction function,
                             void* context);
// Moves a node cursor n steps along next (n > 0) or -n along prev.
bool DUVFSoupAnyListHustle(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* cursor, int64_t steps);
// Rebuilds the shape into a perfectly balanced tree from the list, without recursion.
bool DUVFSoupAnyTreeBalance(DUVTSoupPrivate* soup, DUVTSoupTree* tree);
