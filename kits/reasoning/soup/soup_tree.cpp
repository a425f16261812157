// Soup trees: records in chunks, search, insertion, removal, emptying, traversal and balancing.
#include "reasoning/soup/soup_tree.h"

#include <cstring>
#include <iterator>
#include <new>
#include <vector>

namespace {

// Byte i gets bits 8*i to 8*i+7, so the lowest byte comes first whatever the machine's own order:
// 0x01020304 is written as 04 03 02 01.
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to 32 bits unsigned before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Raises the highest block number known to be in use, which DUVFSoupWalkBound hands to the walks.
// The bound only grows here; erasing a chunk does not lower it.
void noteChunk(DUVTSoupPrivate* soup, uint32_t chunk, uint32_t length) {
    // A chunk of `length` bytes takes this many blocks from its head on, at most.
    const uint64_t blocks = length / kDUVSoupBlockPayload + 1;
    // The sum is taken in 64 bits so that a chunk number near the top cannot wrap to a small
    // bound; the result is then held at UINT32_MAX. A chunk at 7 shorter than one block's payload
    // gives 7 + 1 = 8.
    const uint64_t reach = uint64_t{chunk} + blocks;
    if (reach > soup->mChunkBound) soup->mChunkBound = reach > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(reach);
}

// Makes the cache on first use. A failed allocation is remembered in mCacheTried and not tried
// again, and the soup then works without a cache, so callers must accept a null line.
DUVTSoupCacheLine* cacheLine(DUVTSoupPrivate* soup, uint32_t chunk) {
    if (!soup->mCache) {
        if (soup->mCacheTried) return nullptr;
        soup->mCacheTried = true;
        soup->mCache.reset(new (std::nothrow) DUVTSoupCacheLine[kDUVSoupCacheLines]);
        if (!soup->mCache) return nullptr;
    }
    // The low bits of the chunk number choose the one line it can occupy, so two chunks with the
    // same low bits push each other out. The mask is a valid index only while kDUVSoupCacheLines
    // is a power of two.
    return &soup->mCache[chunk & (kDUVSoupCacheLines - 1)];
}

void cacheDrop(DUVTSoupPrivate* soup, uint32_t chunk) {
    if (!soup->mCache) return;
    DUVTSoupCacheLine* line = &soup->mCache[chunk & (kDUVSoupCacheLines - 1)];
    // The line may hold another chunk with the same low bits, and that entry is left alone. Zero
    // marks a line as empty, since chunk 0 is refused by the fetch, store and erase helpers.
    if (line->mChunk == chunk) line->mChunk = 0;
}

void cacheFill(DUVTSoupPrivate* soup, uint32_t chunk, const void* bytes, uint32_t length) {
    if (length > sizeof(DUVTSoupCacheLine::mBytes)) return;
    DUVTSoupCacheLine* line = cacheLine(soup, chunk);
    if (!line) return;
    line->mChunk = chunk;
    line->mLength = length;
    if (length) memcpy(line->mBytes, bytes, length);
}

}  // namespace

// Zeroing the chunk numbers is enough to empty the cache: a hit needs a line with the wanted,
// nonzero number, so the old bytes can no longer be matched. The memory is kept for reuse.
void DUVFSoupCacheClear(DUVTSoupPrivate* soup) {
    if (soup->mCache)
        for (uint32_t i = 0; i < kDUVSoupCacheLines; ++i) soup->mCache[i].mChunk = 0;
}

// ---- encodings ----

namespace {

// Each record is its u32 fields in this order, the first naming the record's own chunk.
template <typename R>
struct RecordFields;
template <>
struct RecordFields<DUVTSoupTree> {
    static constexpr uint32_t DUVTSoupTree::*kList[] = {&DUVTSoupTree::mSelf, &DUVTSoupTree::mCtxt, &DUVTSoupTree::mHead,
                                                        &DUVTSoupTree::mTail, &DUVTSoupTree::mRoot, &DUVTSoupTree::mSize};
    static constexpr uint32_t kSize = kDUVSoupTreeSize;
};
template <>
struct RecordFields<DUVTSoupNode> {
    static constexpr uint32_t DUVTSoupNode::*kList[] = {
        &DUVTSoupNode::self,  &DUVTSoupNode::key,   &DUVTSoupNode::data, &DUVTSoupNode::parent,
        &DUVTSoupNode::left,  &DUVTSoupNode::right, &DUVTSoupNode::prev, &DUVTSoupNode::next};
    static constexpr uint32_t kSize = kDUVSoupNodeSize;
};
// A field added to a list without changing the size constant stops the build here. Otherwise
// encodeRecord would run past the caller's buffer, which has exactly that size. The lists give 6 *
// 4 = 24 bytes for a tree and 8 * 4 = 32 for a node.
static_assert(std::size(RecordFields<DUVTSoupTree>::kList) * 4 == kDUVSoupTreeSize);
static_assert(std::size(RecordFields<DUVTSoupNode>::kList) * 4 == kDUVSoupNodeSize);

// Fields lie back to back, so list entry i starts at byte 4 * i: a node's key is at 4 and its next
// link at 28. Reordering a list changes the layout of stored records.
template <typename R>
void encodeRecord(const R* r, uint8_t* b) {
    for (auto field : RecordFields<R>::kList) {
        putU32(b, r->*field);
        b += 4;
    }
}

template <typename R>
void decodeRecord(const uint8_t* b, R* r) {
    for (auto field : RecordFields<R>::kList) {
        r->*field = getU32(b);
        b += 4;
    }
}

// Relies on the record's own chunk number being first in its list; the store, fetch and erase
// templates below all find the record's place through it.
template <typename R>
uint32_t& selfOf(R* r) {
    return r->*RecordFields<R>::kList[0];
}

}  // namespace

void DUVFSoupEncodeTree(const DUVTSoupTree* t, uint8_t b[kDUVSoupTreeSize]) { encodeRecord(t, b); }

void DUVFSoupDecodeTree(const uint8_t b[kDUVSoupTreeSize], DUVTSoupTree* t) { decodeRecord(b, t); }

void DUVFSoupEncodeNode(const DUVTSoupNode* n, uint8_t b[kDUVSoupNodeSize]) { encodeRecord(n, b); }

void DUVFSoupDecodeNode(const uint8_t b[kDUVSoupNodeSize], DUVTSoupNode* n) { decodeRecord(b, n); }

// The four named fields take bytes 0 to 15 and the reserved slots start at 16, 20 and 24.
// DUVFSoupDecodeHeader must keep the same offsets.
void DUVFSoupEncodeHeader(const DUVTSoupHeader* h, uint8_t b[kDUVSoupHeaderSize]) {
    putU32(b, h->mVersion);
    putU32(b + 4, h->mExtra);
    putU32(b + 8, h->mSTCid);
    putU32(b + 12, h->mITCid);
    for (int i = 0; i < 3; ++i) putU32(b + 16 + 4 * i, h->_Reserved[i]);
}

void DUVFSoupDecodeHeader(const uint8_t b[kDUVSoupHeaderSize], DUVTSoupHeader* h) {
    h->mVersion = getU32(b);
    h->mExtra = getU32(b + 4);
    h->mSTCid = getU32(b + 8);
    h->mITCid = getU32(b + 12);
    for (int i = 0; i < 3; ++i) h->_Reserved[i] = getU32(b + 16 + 4 * i);
}

// Limits every walk that follows links read from the file, so that links forming a loop end the
// walk instead of holding it for ever. It is at least 1 even before a chunk has been noted.
uint32_t DUVFSoupWalkBound(DUVTSoupPrivate* soup) { return soup->mChunkBound ? soup->mChunkBound : 1; }

// ---- chunk helpers ----

uint32_t DUVFSoupAllotAndStore(DUVTSoupPrivate* soup, const void* bytes, uint32_t length) {
    const uint32_t chunk = soup->mStore->allotWithBytes_length(bytes, length);
    if (!chunk) return 0;
    noteChunk(soup, chunk, length);
    // The store may give out a number that was used before. cacheFill skips content too long for a
    // line, so without this drop the former chunk's bytes could still be found under that number.
    cacheDrop(soup, chunk);
    cacheFill(soup, chunk, bytes, length);
    return chunk;
}

uint32_t DUVFSoupAllotChunk(DUVTSoupPrivate* soup, uint32_t capacity) {
    const uint32_t chunk = soup->mStore->allotWithCapacity(capacity);
    if (!chunk) return 0;
    noteChunk(soup, chunk, capacity);
    // Nothing has been written yet, so there is nothing to cache; only what an earlier chunk of
    // the same number left behind must go.
    cacheDrop(soup, chunk);
    return chunk;
}

// Tries the file's mapping first, then the cache, then a full read through the store. It succeeds
// only when all `length` bytes are there; a longer chunk is allowed and gives its first bytes.
bool DUVFSoupFetch(DUVTSoupPrivate* soup, uint32_t chunk, void* buffer, uint32_t length) {
    if (!chunk) return false;
    // With no bytes wanted, the buffer is left untouched and the answer is simply the store's
    // query on the chunk.
    if (!length) return soup->mStore->query_forTag(chunk, nullptr);
    // A one-block chunk is copied from where it lies in the file's mapping.
    uint32_t recorded = 0;
    if (const uint8_t* bytes = soup->mStore->peek(chunk, &recorded)) {
        if (recorded < length) return false;
        memcpy(buffer, bytes, length);
        return true;
    }
    if (soup->mCache) {
        const DUVTSoupCacheLine& line = soup->mCache[chunk & (kDUVSoupCacheLines - 1)];
        // The length must match exactly: a line holds a whole chunk, and a request for a different
        // length is left to the store to judge.
        if (line.mChunk == chunk && line.mLength == length) {
            memcpy(buffer, line.mBytes, length);
            return true;
        }
    }
    if (soup->mStore->fetch_bytes_length(chunk, buffer, length) != length) return false;
    // Only a whole chunk is cached (a read of its first bytes says nothing of the rest).
    if (length <= sizeof(DUVTSoupCacheLine::mBytes) &&
        soup->mStore->query_forLength_andCapacity(chunk, &recorded, nullptr) && recorded == length)
        cacheFill(soup, chunk, buffer, length);
    return true;
}

bool DUVFSoupStore(DUVTSoupPrivate* soup, uint32_t chunk, const void* bytes, uint32_t length) {
    if (!chunk || !length) return false;
    if (soup->mStore->store_bytes_length(chunk, bytes, length) != length) {
        // After a failed or short write the chunk's content is uncertain, so the cached copy is
        // given up and the next fetch goes back to the store.
        cacheDrop(soup, chunk);
        return false;
    }
    cacheFill(soup, chunk, bytes, length);
    return true;
}

bool DUVFSoupErase(DUVTSoupPrivate* soup, uint32_t chunk) {
    if (!chunk) return false;
    // Dropped before the erase, so no cached copy outlives the call whether or not the store
    // succeeds.
    cacheDrop(soup, chunk);
    return soup->mStore->erase(chunk);
}

// ---- record helpers ----

namespace {

// Writes the record to the chunk named in its own first field, so that field must be set
// beforehand; a record with 0 there is refused.
template <typename R>
bool storeRecord(DUVTSoupPrivate* soup, R* record) {
    uint8_t b[RecordFields<R>::kSize];
    encodeRecord(record, b);
    return selfOf(record) && DUVFSoupStore(soup, selfOf(record), b, sizeof b);
}

// The chunk number goes into the record before it is stored, because fetchRecord later rejects a
// record that does not name its own chunk. If the store fails, the chunk is given back and the
// number reset to 0, so the caller holds no reference to it.
template <typename R>
bool allocRecord(DUVTSoupPrivate* soup, R* record) {
    const uint32_t chunk = soup->mStore->allotWithCapacity(RecordFields<R>::kSize);
    if (!chunk) return false;
    noteChunk(soup, chunk, RecordFields<R>::kSize);
    selfOf(record) = chunk;
    if (!storeRecord(soup, record)) {
        DUVFSoupErase(soup, chunk);
        selfOf(record) = 0;
        return false;
    }
    return true;
}

// The caller sets only the record's own chunk number, and the rest is filled in. Decoding goes to
// a separate record first, so a failure leaves the caller's one unchanged.
template <typename R>
bool fetchRecord(DUVTSoupPrivate* soup, R* record) {
    uint8_t b[RecordFields<R>::kSize];
    const uint32_t chunk = selfOf(record);
    if (!DUVFSoupFetch(soup, chunk, b, sizeof b)) return false;
    R read;
    decodeRecord(b, &read);
    // A chunk that holds other data, or was reused, will hardly carry its own number in the first
    // field. This check keeps a stray link from being followed as if it led to a record.
    if (selfOf(&read) != chunk) return false;
    *record = read;
    return true;
}

// The number is cleared even when the erase fails, so the same record cannot be erased or stored
// through this struct again.
template <typename R>
bool eraseRecord(DUVTSoupPrivate* soup, R* record) {
    if (!selfOf(record)) return false;
    const bool erased = DUVFSoupErase(soup, selfOf(record));
    selfOf(record) = 0;
    return erased;
}

}  // namespace

bool DUVFSoupAllocTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree) { return allocRecord(soup, tree); }
bool DUVFSoupFetchTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree) { return fetchRecord(soup, tree); }
bool DUVFSoupStoreTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree) { return storeRecord(soup, tree); }
bool DUVFSoupEraseTree(DUVTSoupPrivate* soup, DUVTSoupTree* tree) { return eraseRecord(soup, tree); }
bool DUVFSoupAllocNode(DUVTSoupPrivate* soup, DUVTSoupNode* node) { return allocRecord(soup, node); }
bool DUVFSoupFetchNode(DUVTSoupPrivate* soup, DUVTSoupNode* node) { return fetchRecord(soup, node); }
bool DUVFSoupStoreNode(DUVTSoupPrivate* soup, DUVTSoupNode* node) { return storeRecord(soup, node); }
bool DUVFSoupEraseNode(DUVTSoupPrivate* soup, DUVTSoupNode* node) { return eraseRecord(soup, node); }

// The chunk is passed by value and the result is assigned last, so a walk may read a link's target
// into the very node that holds the link, as in reading least.left into least.
bool DUVFSoupReadNode(DUVTSoupPrivate* soup, uint32_t chunk, DUVTSoupNode* node) {
    if (!chunk) return false;
    DUVTSoupNode n;
    n.self = chunk;
    if (!DUVFSoupFetchNode(soup, &n)) return false;
    *node = n;
    return true;
}

// Only key and data are carried over. The clone gets its own chunk and none of the source's links,
// so it belongs to no tree until it is inserted.
bool DUVFSoupCloneNode(DUVTSoupPrivate* soup, const DUVTSoupNode* node, DUVTSoupNode* clone) {
    DUVTSoupNode n;
    n.key = node->key;
    n.data = node->data;
    if (!DUVFSoupAllocNode(soup, &n)) return false;
    *clone = n;
    return true;
}

// ---- search and insertion ----

namespace {

// The node a new node hangs from, read from the file, and the side it takes (true: left). The
// given parent (a search's last visited node) is read again so that its links are the file's;
// without one the walk descends from the root. An equal key is refused unless `repeat` allows it
// (the node then goes right of it), and so is a parent whose child slot on that side is taken.
bool hangingPlace(DUVTSoupPrivate* soup, DUVTSoupTree* tree, const DUVTSoupNode* parent, const DUVTSoupNode* node,
                  bool repeat, DUVTSoupNode* place, bool* left) {
    DUVTSoupNode p;
    if (parent && parent->self) {
        // Ancestors of a given parent are not looked at; only its own key and free slot are
        // checked below. It must therefore be the node where a descent for this key ended, or the
        // order of the tree breaks.
        if (!DUVFSoupReadNode(soup, parent->self, &p)) return false;
    } else {
        const uint32_t bound = DUVFSoupWalkBound(soup);
        uint32_t at = tree->mRoot;
        for (uint32_t steps = 0;; ++steps) {
            // An empty tree also ends here, as there is no node to hang from;
            // DUVFSoupAnyTreeAppend deals with that case before calling.
            if (!at || steps > bound || !DUVFSoupReadNode(soup, at, &p)) return false;
            if (p.key == node->key && !repeat) return false;
            const uint32_t child = node->key < p.key ? p.left : p.right;
            if (!child) break;
            at = child;
        }
    }
    if (p.key == node->key && !repeat) return false;
    *left = node->key < p.key;
    if ((*left ? p.left : p.right) != 0) return false;  // not where the node belongs
    *place = p;
    return true;
}

}  // namespace

// The key to look for is passed in `node`, which is overwritten only on a match. On a miss `last`
// is the node a new one would hang from; on a match it is the match's parent, or blank when the
// root matched. False covers both an absent key and an unreadable node.
bool DUVFSoupAnyTreeSearch(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node, DUVTSoupNode* last) {
    if (last) *last = DUVTSoupNode{};
    const uint32_t bound = DUVFSoupWalkBound(soup);
    uint32_t at = tree->mRoot;
    for (uint32_t steps = 0; at && steps <= bound; ++steps) {
        DUVTSoupNode n;
        if (!DUVFSoupReadNode(soup, at, &n)) return false;
        if (n.key == node->key) {
            *node = n;
            return true;
        }
        if (last) *last = n;
        at = node->key < n.key ? n.left : n.right;
    }
    return false;
}

// A search stops at whichever equal key lies nearest the root, so this steps back along the list
// to the first of the run. In 3, 5, 5, 5 a node at the last 5 ends at the first 5. A neighbour
// that does not link back stops the walk, and the node reached so far is kept.
bool DUVFSoupAnyTreeFirstOfKey(DUVTSoupPrivate* soup, DUVTSoupNode* node) {
    const uint32_t bound = DUVFSoupWalkBound(soup);
    for (uint32_t steps = 0; node->prev && steps <= bound; ++steps) {
        DUVTSoupNode p;
        if (!DUVFSoupReadNode(soup, node->prev, &p) || p.key != node->key || p.next != node->self) break;
        *node = p;
    }
    return true;
}

// Hangs the node in the shape only. List links, head, tail and size are left alone;
// DUVFSoupAnyTreeLinkup does the list part and must come after, since it reads from the parent
// which side the node took.
bool DUVFSoupAnyTreeInsert(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node,
                           bool repeat) {
    DUVTSoupNode p;
    bool left = false;
    if (!hangingPlace(soup, tree, parent, node, repeat, &p, &left)) return false;
    if (left) p.left = node->self;
    else p.right = node->self;
    node->parent = p.self;
    node->left = node->right = 0;
    // The node is stored before the parent that points to it, so a failure on the first store
    // leaves no link to an unwritten node.
    if (!DUVFSoupStoreNode(soup, node) || !DUVFSoupStoreNode(soup, &p)) return false;
    if (parent) *parent = p;
    return true;
}

// Puts a node already hung under `parent` into the list. A fresh leaf has nothing below it, so its
// place in key order is directly beside its parent: with list 3, 8 and 5 hung left of 8, the list
// becomes 3, 5, 8. Head and tail change only in the caller's tree record, which is not stored
// here, and the size is not counted.
bool DUVFSoupAnyTreeLinkup(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node) {
    DUVTSoupNode p;
    if (!DUVFSoupReadNode(soup, parent->self, &p)) return false;
    if (p.left == node->self) {
        // Just before the parent.
        node->next = p.self;
        node->prev = p.prev;
        if (p.prev) {
            DUVTSoupNode before;
            if (!DUVFSoupReadNode(soup, p.prev, &before)) return false;
            before.next = node->self;
            if (!DUVFSoupStoreNode(soup, &before)) return false;
        } else {
            tree->mHead = node->self;
        }
        p.prev = node->self;
    } else if (p.right == node->self) {
        // Just after the parent.
        node->prev = p.self;
        node->next = p.next;
        if (p.next) {
            DUVTSoupNode after;
            if (!DUVFSoupReadNode(soup, p.next, &after)) return false;
            after.prev = node->self;
            if (!DUVFSoupStoreNode(soup, &after)) return false;
        } else {
            tree->mTail = node->self;
        }
        p.next = node->self;
    } else {
        return false;
    }
    if (!DUVFSoupStoreNode(soup, node) || !DUVFSoupStoreNode(soup, &p)) return false;
    *parent = p;
    return true;
}

// Does shape, list, size and tree record in one call. The node must already have its chunk; any
// links it carries are discarded.
bool DUVFSoupAnyTreeAppend(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* parent, DUVTSoupNode* node,
                           bool repeat) {
    if (!node->self) return false;
    node->parent = node->left = node->right = node->prev = node->next = 0;
    if (!tree->mRoot) {
        // An empty tree; a tree with a list but no root is damaged and takes nothing.
        if (tree->mHead || tree->mTail) return false;
        if (!DUVFSoupStoreNode(soup, node)) return false;
        tree->mHead = tree->mTail = tree->mRoot = node->self;
        tree->mSize = 1;
        if (!DUVFSoupStoreTree(soup, tree)) {
            // The record goes back to empty so that memory does not claim a node the stored tree
            // lacks.
            tree->mHead = tree->mTail = tree->mRoot = 0;
            tree->mSize = 0;
            return false;
        }
        return true;
    }
    DUVTSoupNode p;
    bool left = false;
    if (!hangingPlace(soup, tree, parent, node, repeat, &p, &left)) return false;
    // A left child goes just before its parent in the list, a right child just after.
    DUVTSoupNode neighbour;
    // The neighbour on the far side is read before anything is changed, so an unreadable one fails
    // the call with the tree as it was. Example: 15 hung left of 20 in the list 10, 20 has 10 as
    // neighbour and ends between the two.
    const uint32_t beside = left ? p.prev : p.next;
    if (beside && !DUVFSoupReadNode(soup, beside, &neighbour)) return false;
    node->parent = p.self;
    if (left) {
        node->prev = p.prev;
        node->next = p.self;
        p.left = node->self;
        p.prev = node->self;
        neighbour.next = node->self;
    } else {
        node->prev = p.self;
        node->next = p.next;
        p.right = node->self;
        p.next = node->self;
        neighbour.prev = node->self;
    }
    // Kept so that a failed store can put the caller's head, tail and size back to their earlier
    // values.
    const DUVTSoupTree before = *tree;
    if (!beside) {
        if (left) tree->mHead = node->self;
        else tree->mTail = node->self;
    }
    ++tree->mSize;
    if (!DUVFSoupStoreNode(soup, node) || (beside && !DUVFSoupStoreNode(soup, &neighbour)) ||
        !DUVFSoupStoreNode(soup, &p) || !DUVFSoupStoreTree(soup, tree)) {
        *tree = before;
        return false;
    }
    if (parent) *parent = p;
    return true;
}

// ---- removal ----

bool DUVFSoupAnyTreeIncise(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node) {
    // The node's links are taken from the caller's copy, so that copy must be up to date. With one
    // child or none, that child or 0 moves up into its place.
    uint32_t replacement = 0;
    if (node->left && node->right) {
        replacement = node->right;
        // The smallest node of the right subtree takes the left subtree.
        DUVTSoupNode least;
        if (!DUVFSoupReadNode(soup, node->right, &least)) return false;
        const uint32_t bound = DUVFSoupWalkBound(soup);
        for (uint32_t steps = 0; least.left; ++steps) {
            if (steps > bound || !DUVFSoupReadNode(soup, least.left, &least)) return false;
        }
        DUVTSoupNode left;
        if (!DUVFSoupReadNode(soup, node->left, &left)) return false;
        // Every key on the left sorts before the right side's smallest node, whose left slot is
        // free, so hanging the left subtree there keeps the order. Removing 5 with children 3 and
        // 8, where 8 has left child 6, puts 3 under 6 and moves 8 up. The tree may grow deeper
        // until it is balanced again.
        least.left = left.self;
        left.parent = least.self;
        if (!DUVFSoupStoreNode(soup, &least) || !DUVFSoupStoreNode(soup, &left)) return false;
    } else {
        replacement = node->left ? node->left : node->right;
    }
    if (node->parent) {
        DUVTSoupNode p;
        if (!DUVFSoupReadNode(soup, node->parent, &p)) return false;
        if (p.left == node->self) p.left = replacement;
        else if (p.right == node->self) p.right = replacement;
        else return false;
        if (!DUVFSoupStoreNode(soup, &p)) return false;
    } else {
        // A node without a parent must be the root; anything else means that the node and the tree
        // do not belong together.
        if (tree->mRoot != node->self) return false;
        tree->mRoot = replacement;
    }
    if (replacement) {
        DUVTSoupNode r;
        // Read afresh because the replacement may be the node just stored above: when the right
        // child has no left child, it is itself the smallest and already carries the new left
        // link.
        if (!DUVFSoupReadNode(soup, replacement, &r)) return false;
        r.parent = node->parent;
        if (!DUVFSoupStoreNode(soup, &r)) return false;
    }
    node->parent = node->left = node->right = 0;
    return DUVFSoupStoreNode(soup, node) && DUVFSoupStoreTree(soup, tree);
}

// The shape goes first: it clears the node's parent and child links but keeps prev and next, which
// the list step then needs.
bool DUVFSoupAnyTreeRemove(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNode* node) {
    if (!DUVFSoupAnyTreeIncise(soup, tree, node)) return false;
    if (node->prev) {
        DUVTSoupNode p;
        // The neighbours are read only after the shape change, which may have rewritten them;
        // storing an earlier copy would undo those links.
        if (!DUVFSoupReadNode(soup, node->prev, &p)) return false;
        p.next = node->next;
        if (!DUVFSoupStoreNode(soup, &p)) return false;
    } else {
        tree->mHead = node->next;
    }
    if (node->next) {
        DUVTSoupNode n;
        if (!DUVFSoupReadNode(soup, node->next, &n)) return false;
        n.prev = node->prev;
        if (!DUVFSoupStoreNode(soup, &n)) return false;
    } else {
        tree->mTail = node->prev;
    }
    if (tree->mSize) --tree->mSize;
    // With either end gone the list is empty. Removing the last node arrives here with no prev and
    // no next, so head, tail and size all become 0; the root was already cleared with the shape.
    if (!tree->mHead || !tree->mTail) {
        tree->mHead = tree->mTail = 0;
        tree->mSize = 0;
    }
    node->prev = node->next = 0;
    return DUVFSoupStoreTree(soup, tree);
}

// ---- walks ----

bool DUVFSoupAnyTreeEmpty(DUVTSoupPrivate* soup, DUVTSoupTree* tree, DUVTSoupNodeFunction function, void* context) {
    const uint32_t bound = DUVFSoupWalkBound(soup);
    bool whole = true;
    uint32_t at = tree->mHead;
    for (uint32_t steps = 0; at; ++steps) {
        DUVTSoupNode n;
        if (steps > bound || !DUVFSoupReadNode(soup, at, &n)) {
            whole = false;
            break;
        }
        if (function) function(soup, tree, &n, context);
        at = n.next;
        DUVFSoupEraseNode(soup, &n);
        if (tree->mSize) --tree->mSize;
        tree->mHead = at;
    }
    tree->mHead = tree->mTail = tree->mRoot = 0;
    tree->mSize = 0;
    return DUVFSoupStoreTree(soup, tree) && whole;
}

// `first` is the chunk to start from, 0 meaning the head. The function ends the walk by returning
// false, and the call still returns true; false means that a link could not be followed. A caller
// that must tell an early stop from a full walk records it in the context, as DUVCSoup::validate
// does.
bool DUVFSoupAnyTreeTraverse(DUVTSoupPrivate* soup, DUVTSoupTree* tree, uint32_t first, DUVTSoupNodeFunction function,
                             void* context) {
    const uint32_t bound = DUVFSoupWalkBound(soup);
    uint32_t at = first ? first : tree->mHead;
    for (uint32_t steps = 0; at; ++steps) {
        DUVTSoupNode n;
        if (steps > bound || !DUVFSoupReadNode(soup, at, &n)) return false;
        at = n.next;  // taken first: the function may take this node out
        if (!function(soup, tree, &n, context)) break;
    }
    return true;
}

// Moves along the list, towards next for positive steps and towards prev for negative ones: -2
// from the fifth node gives the third. Running off an end fails, because link 0 is refused, and
// the cursor then stays where it was.
bool DUVFSoupAnyListHustle(DUVTSoupPrivate* soup, DUVTSoupTree*, DUVTSoupNode* cursor, int64_t steps) {
    DUVTSoupNode n = *cursor;
    for (int64_t i = 0; i < (steps < 0 ? -steps : steps); ++i) {
        const uint32_t at = steps > 0 ? n.next : n.prev;
        if (!DUVFSoupReadNode(soup, at, &n)) return false;
    }
    *cursor = n;
    return true;
}

// ---- balancing ----

bool DUVFSoupAnyTreeBalance(DUVTSoupPrivate* soup, DUVTSoupTree* tree) {
    const uint32_t n = tree->mSize;
    if (n < 2) return true;
    auto fail = [&]() {
        // A root of 0 with a nonzero size marks the shape as unusable; DUVCSoup::validate looks
        // for exactly this.
        tree->mRoot = 0;
        DUVFSoupStoreTree(soup, tree);
        return false;
    };
    // A size no file of this length can hold is damage (and would walk a looping list for ever).
    if (n > DUVFSoupWalkBound(soup)) return fail();
    std::vector<DUVTSoupSpan> stack;
    // Each pass takes one span and adds at most two, so the stack gains at most one entry per
    // level, and halving a 32-bit size gives about 32 levels.
    stack.reserve(32);
    DUVTSoupNode cursor;
    if (!DUVFSoupReadNode(soup, tree->mHead, &cursor) || !DUVFSoupAnyListHustle(soup, tree, &cursor, n / 2))
        return fail();
    // The rootless record is stored before any node is rewritten, so a run that stops halfway
    // leaves a tree that shows its state instead of a mixed shape.
    tree->mRoot = 0;
    if (!DUVFSoupStoreTree(soup, tree)) return fail();
    // A span holds its first, middle and last list positions, the chunk of the middle node, the
    // parent's chunk and the side to hang on, 0 for left and 1 for right.
    stack.push_back(DUVTSoupSpan{0, n / 2, n - 1, cursor.self, 0, 0});
    while (!stack.empty()) {
        const DUVTSoupSpan item = stack.back();
        stack.pop_back();
        DUVTSoupNode x;
        if (!DUVFSoupReadNode(soup, item.node, &x)) return fail();
        // The old shape is wiped here; prev and next stay. A span is pushed only after its parent
        // node has been stored, so children write their links into a parent that is already
        // cleared.
        x.parent = x.left = x.right = 0;
        if (item.parent) {
            DUVTSoupNode p;
            if (!DUVFSoupReadNode(soup, item.parent, &p)) return fail();
            // The side comes from the list positions, so that equal keys keep their order.
            if (item.side == 0) p.left = x.self;
            else p.right = x.self;
            x.parent = p.self;
            if (!DUVFSoupStoreNode(soup, &x) || !DUVFSoupStoreNode(soup, &p)) return fail();
        } else {
            tree->mRoot = x.self;
            if (!DUVFSoupStoreNode(soup, &x) || !DUVFSoupStoreTree(soup, tree)) return fail();
        }
        if (item.lo < item.mid) {
            const uint32_t mid = item.lo + (item.mid - item.lo) / 2;
            DUVTSoupNode c = x;
            // The middle of the left half lies before this node, so the step count is negative;
            // unsigned subtraction would wrap, hence the 64-bit signed values. Walking from x
            // avoids starting again at the head.
            if (!DUVFSoupAnyListHustle(soup, tree, &c, int64_t{mid} - int64_t{item.mid})) return fail();
            stack.push_back(DUVTSoupSpan{item.lo, mid, item.mid - 1, c.self, x.self, 0});
        }
        if (item.mid < item.hi) {
            // Half of the distance is less than the whole distance, so the new middle never passes
            // hi: mid 2 and hi 4 give 3 + 1 = 4, and mid 0 and hi 1 give 1 + 0 = 1.
            const uint32_t mid = item.mid + 1 + (item.hi - item.mid) / 2;
            DUVTSoupNode c = x;
            if (!DUVFSoupAnyListHustle(soup, tree, &c, int64_t{mid} - int64_t{item.mid})) return fail();
            stack.push_back(DUVTSoupSpan{item.mid + 1, mid, item.hi, c.self, x.self, 1});
        }
    }
    return true;
}
