// BUXCChunkStore: numbered chunks of bytes in one file of fixed-size blocks.
//
// The file ("SkBP"; every integer little-endian):
//
//   header, 28 bytes at offset 0:   magic "SkBP" | free-list head u32 | block size u32 | 16 zeros
//   block n (n = 1, 2, ...) at 28 + (n - 1) * block size:
//     kind u8 | length u24 | tag u32 | previous u32 | next u32 | payload (block size - 16 bytes)
//
// A chunk is a chain of blocks: a head (kind 1: the chunk's tag and recorded length) followed by
// continuations (kind 2: the bytes each holds, linked forwards and backwards by file offset).
// Free blocks (kind 0) are linked through `next` from the header's free-list head; a chunk's id
// is the number of its head block and stays valid until the chunk is erased. Freed blocks are
// reused, last freed first, before the file grows.
//
// Damaged files are expected: the store never trusts an offset read from the file. A link is
// followed only when it names a whole block inside the file that is a continuation pointing back
// at the block it was reached from, so no walk can leave the file, loop or stray into another
// chain, and every walk is bounded by the number of blocks. A free-list head that names no free
// block is dropped (compact gathers the free blocks again). An incomplete block at the end of the
// file (a torn extension: a kill can stop any write short, a page copy at a time) is not a block:
// opening the file cuts it off, and while open nothing reads it and the next block appended, or
// a compact, replaces it. `check` walks the whole file and reports what is out of order.
//
// Limits: a chunk holds at most 16,777,215 bytes (the 24-bit length) and the file stays below
// 4 GiB (32-bit offsets); stores, allotments and capacity changes beyond them are refused.
// Every write goes straight to the file's descriptor (the stream buffers nothing). No locks: the owner
// serialises every call.
//
// Speed: every write still goes to the file before the operation returns, but the store keeps
// the file's length (read once at opening, then followed as it writes), a small cache of block
// headers and a cache of whole pages of the file (up to 16 MiB, a page made when first read),
// both read through and written through: the file stays the truth, and reading what was read or
// written before costs no system call. A read that crosses a page boundary fills a span of the
// file that any write makes stale. Writes an operation makes next to each other in the file
// (a block's header and payload, the blocks of a chain laid out one after another) go out in one
// write; the file's bytes when the operation returns are the ones the separate writes made.
// The store must therefore be the only writer of its file while it is open. Where the address
// space allows it (64-bit processes), the file is also mapped, shared: a read costs no system
// call, and neither does a write within the file's length (a copy into the mapping, in the
// file's system cache at once, as a pwrite's bytes are); only growing the file takes a write.
// The cached pages then serve only what the mapping cannot.
//
// Held writes: between `holdWrites` and `writeHeld` nothing goes to the file; every write lands
// in memory (reads see it) and `writeHeld` sends the net result out in as few writes as the
// layout allows: first the bytes held in the leading blocks the caller names, then those of the
// blocks got while holding (new chunks, which nothing in the file names yet), then everything
// else, each group lowest offset first; the file header goes before the new blocks when blocks
// were only taken off the free list, last when blocks were freed. A
// process killed during that leaves at most some of those writes in the file: blocks got but not
// linked, links to blocks still free (no reader follows them), a free list that names a block in
// use (dropped when met) or free blocks no longer listed (compact lists them again). A caller
// that needs more (a set of changes that is whole or absent) marks its file around the held
// writes, as the soup does with its busy mark.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bux/object.h"
#include "bux/stream.h"

class BUXCString;

enum : uint32_t {
    kBUXChunkStoreHeaderSize = 28,
    kBUXChunkBlockHeaderSize = 16,
    kBUXChunkMaxLength = 0xFFFFFF,    // the largest recorded length (24 bits)
    kBUXChunkDefaultPayload = 8,
};

enum : uint8_t {
    kBUXChunkKindFree = 0,
    kBUXChunkKindHead = 1,
    kBUXChunkKindContinuation = 2,
};

// The file header as read or written (encoded field by field, never copied as a whole).
struct BUXTChunkStoreHeader {
    char mMagic[4];
    uint32_t mFreeHead;
    uint32_t mBlockSize;
};

// The first 16 bytes of every block, decoded.
struct BUXTChunkBlockHeader {
    uint8_t mKind = 0;
    uint32_t mLength = 0;  // 24 bits
    uint32_t mTag = 0;
    uint32_t mPrevious = 0;
    uint32_t mNext = 0;
};

struct BUXTChunkStoreStats {
    uint32_t mBlocks = 0;      // every block walked
    float mUsage = 0;          // 1 - free / blocks; 0 for a file without blocks
    float mContiguity = 0;     // 1 - contiguous / blocks in use; 0 when none is in use
};

struct BUXTChunkInfo {
    uint32_t mId = 0;
    uint32_t mTag = 0;
    uint32_t mLength = 0;  // the chunk's recorded length
};

// What `check` found. A sound file has every count of damage at 0.
struct BUXTChunkStoreReport {
    uint32_t mBlocks = 0;         // whole blocks in the file
    uint32_t mTailBytes = 0;      // bytes of an incomplete block at the end
    uint32_t mChunks = 0;         // heads
    uint32_t mChainBlocks = 0;    // blocks reached along the chains, heads included
    uint32_t mFreeBlocks = 0;     // blocks of kind 0
    uint32_t mListedBlocks = 0;   // blocks reached along the free list
    // Damage:
    uint32_t mBrokenLinks = 0;    // chain links that lead to no continuation of that chain
    uint32_t mOrphans = 0;        // continuations no chain reaches
    uint32_t mUnlisted = 0;       // free blocks missing from the free list (compact lists them)
    uint32_t mBadLengths = 0;     // heads recording more than their chain holds, continuations more than a payload
    uint32_t mBadKinds = 0;       // blocks of no known kind
    bool mFreeListBroken = false; // the list leaves the blocks, meets a block in use, or loops
    bool mUnreadable = false;     // a header could not be read
};

class BUXCChunkStore;
// Called for each chunk during an iteration; returning false stops it.
typedef bool (*BUXTChunkIterateFunction)(BUXCChunkStore* store, const BUXTChunkInfo* info, void* context);

class BUXCChunkStore : public BUXBObject {
    BUX_CLASS(BUXCChunkStore, BUXBObject)

public:
    // Cuts free blocks off the end of the file (block 1 always stays) and rebuilds the free list
    // from every free block, lowest offset first. Blocks in use never move.
    void compact();
    // Empties the store: the file is cut to its header and the free list emptied.
    void wipeout();
    void getStats(BUXTChunkStoreStats* stats);
    void eraseAll();
    // Calls the function for each chunk in file order while it returns true.
    void iterateAllWithFunction_context(BUXTChunkIterateFunction function, void* context);
    // True when the id names a chunk head; its tag through the pointer when given.
    bool query_forTag(uint32_t id, uint32_t* tag);
    // True when the id names a chunk head; its recorded length and its capacity (one payload per
    // block of its chain) through the pointers that are given.
    bool query_forLength_andCapacity(uint32_t id, uint32_t* length, uint32_t* capacity);
    // Copies up to min(length, the recorded length) bytes of the chunk; the bytes copied. 0 for
    // an id that names no chunk head.
    uint32_t fetch_bytes_length(uint32_t id, void* buffer, uint32_t length);
    // The bytes of a chunk that fits one block, where they lie in the file's mapping, and its
    // recorded length; null when the id names no such chunk or the mapping cannot show it as it
    // stands (no mapping, held writes over it): fetch it then. Valid until the next call.
    const uint8_t* peek(uint32_t id, uint32_t* length);
    // Writes the bytes along the chain and records the length written; the bytes written, fewer
    // than asked when the chain is too short or a write fails, 0 for an id that names no chunk
    // head or a length beyond kBUXChunkMaxLength.
    uint32_t store_bytes_length(uint32_t id, const void* bytes, uint32_t length);
    bool tweak_tag(uint32_t id, uint32_t tag);
    // Grows the chain by whole blocks, or shrinks it by whole payloads of excess (an excess of at
    // most one payload changes nothing); the recorded length is lowered to a smaller capacity.
    // False when the blocks cannot all be had (those added stay), when the head would have to go,
    // or beyond kBUXChunkMaxLength.
    bool tweak_capacity(uint32_t id, uint32_t capacity);
    bool erase(uint32_t id);
    // A new chunk of at least that capacity (one block for up to one payload), length 0, tag 0;
    // its id, or 0. When the file cannot be extended partway the chunk keeps the blocks it has
    // got; when the capacity passes kBUXChunkMaxLength or the file would pass 4 GiB it is refused.
    uint32_t allotWithCapacity(uint32_t capacity);
    uint32_t allot();
    // A new chunk holding the bytes (tag 0): what allotting and storing them leave, in fewer
    // writes; its id, or 0 with nothing left behind.
    uint32_t allotWithBytes_length(const void* bytes, uint32_t length);
    // Walks every block, chain and the free list; true when nothing is out of order. Reads only.
    bool check(BUXTChunkStoreReport* report);
    // Keeps every write in memory from now on (see above); nothing changes when already holding.
    // What is held in the first `leadBlocks` blocks goes out before anything else, each time
    // held writes go out (a mark saying the file is being changed, with what lies next to it).
    void holdWrites(uint32_t leadBlocks = 0);
    // Sends the held writes to the file and stops holding; true when they all went out (also
    // when nothing was held). When a write fails the caches are dropped and the store goes on
    // with the file as it is: the caller must not trust what it remembers of the held changes.
    bool writeHeld();
    bool isHoldingWrites() const { return iHolding; }

    uint32_t blockSize() const { return iBlockSize; }
    uint32_t payload() const { return iPayload; }

    // Opens or creates the file. A file shorter than the header gets a fresh one (payload other
    // than 0); otherwise the header must read "SkBP" and, with a payload, give the same block
    // size (payload made even, plus 16). Payload 0 adopts the file's block size. An incomplete
    // block at the end of a sound header's file is cut off.
    BUXCChunkStore* initWithPath_andBlockSize(BUXCString* path, uint32_t payload);
    BUXCChunkStore* initWithPath(BUXCString* path);

    static BUXCChunkStore* storeWithPath_andBlockSize(BUXCString* path, uint32_t payload);
    static BUXCChunkStore* storeWithPath(BUXCString* path);

private:
    enum : uint32_t {
        kCacheEntries = 4096,  // block headers cached, by block number modulo the count
        kSpanBytes = 4096,     // bytes a read may bring in ahead of the block it was for
        kTakeBlocks = 64,      // blocks a new chain takes from the free list at once
    };
    class WriteRun;
    struct CachedHeader {
        uint32_t mOffset = 0;  // 0: empty
        uint8_t mBytes[kBUXChunkBlockHeaderSize] = {};
    };
    enum : uint32_t {
        kPageSize = 4096,
        kPageSlots = 4096,  // pages cached, by page number modulo the count
    };
    struct CachedPage {
        uint64_t mNumber = UINT64_MAX;  // the page's number in the file; UINT64_MAX: empty
        uint32_t mValid = 0;            // bytes of the page the file holds
        uint8_t mBytes[kPageSize];
    };

    // Recounts the whole blocks from the known file length; every public operation starts with it.
    void refresh();
    bool isBlock(uint32_t offset) const;
    // The head offset of an id inside the file, or 0.
    uint32_t offsetOfId(uint32_t id) const;
    uint32_t idOfOffset(uint32_t offset) const { return (offset - kBUXChunkStoreHeaderSize) / iBlockSize + 1; }

    // Every write of the store goes through here: the bytes written, the known length follows,
    // the cache takes the block headers the write holds whole and drops those it touched partly
    // or did not finish, and the span goes stale.
    uint64_t put(uint64_t offset, const void* bytes, uint64_t count);
    // Sets the file's length (the cache is emptied); true on success.
    bool cut(uint64_t length);
    // The bytes at [offset, offset + count) as the file holds them now, from the span or read into
    // it together with up to `ahead` bytes from the offset; null when they cannot all be read or
    // do not fit the span.
    const uint8_t* view(uint64_t offset, uint32_t count, uint64_t ahead);
    // The cached page of that number, read from the file when it is not cached or holds fewer
    // than `need` bytes of a file that has more; null when no page can be had.
    CachedPage* page(uint64_t number, uint32_t need);
    // Keeps the cached pages as the file is after a write of `count` bytes at the offset of which
    // `done` went out.
    void followWrite(uint64_t offset, const void* bytes, uint64_t count, uint64_t done);
    void dropPages();
    // Bytes a read should bring in for `blocks` blocks from a block's header.
    uint64_t aheadFor(uint64_t blocks) const;

    // Reads from the file as this store sees it: the mapping or the stream, and while writes are
    // held the bytes held over them (zeros where the held writes grew the file); the bytes got.
    uint64_t readFile(uint64_t offset, uint64_t count, void* into);
    // True when a held write touches [offset, offset + count).
    bool heldWithin(uint64_t offset, uint64_t count) const;
    // The bytes at the offset in the mapping when it shows them as they stand; else null.
    const uint8_t* mapped(uint64_t offset, uint64_t count) const;
    // Stores the bytes through the mapping when they lie within the file; false when they do not
    // (or there is no writable mapping): write them then.
    bool putMapped(uint64_t offset, const void* bytes, uint64_t count);
    // One write of the held ones going out: through the mapping or the descriptor.
    bool writeOut(uint64_t offset, const uint8_t* bytes, uint64_t count);
    void hold(uint64_t offset, const void* bytes, uint64_t count);
    // Notes blocks [first, first + count * block size) got while holding.
    void noteFresh(uint32_t first, uint32_t count);
    bool isFresh(uint64_t offset) const;
    // Writes the held bytes out; false when a write failed (the store has resynchronised).
    bool sendHeld();

    // Reads a block header, from the cache or the file (with `ahead` bytes read ahead).
    bool readHeader(uint32_t offset, BUXTChunkBlockHeader* header, uint64_t ahead = kBUXChunkBlockHeaderSize);
    bool writeHeader(uint32_t offset, const BUXTChunkBlockHeader& header);
    bool writeFreeHead(uint32_t offset);
    // Reads the head of a chunk: false unless the id names a block of kind 1.
    bool readHead(uint32_t id, uint32_t* offset, BUXTChunkBlockHeader* header, uint64_t ahead = kBUXChunkBlockHeaderSize);
    // The block after `offset` in its chain (its header read into `header`), or 0 at the end.
    uint32_t nextInChain(uint32_t offset, const BUXTChunkBlockHeader& current, BUXTChunkBlockHeader* header,
                         uint64_t ahead = kBUXChunkBlockHeaderSize);
    // Walks a chain from its head: blocks counted and the last one.
    uint32_t walkChain(uint32_t head, const BUXTChunkBlockHeader& headHeader, uint32_t* last);
    // A block taken from the free list or appended, its header zeroed with kind 1; 0 on failure,
    // *atLimit set when the file would pass 4 GiB.
    uint32_t getBlock(bool* atLimit);
    // Links a freshly got block after the chain's last block, whose header is given and becomes
    // the new block's.
    bool linkAfter(uint32_t last, BUXTChunkBlockHeader* lastHeader, uint32_t block);
    // Appends a whole new chain of `count` blocks in two writes when the free list is empty and
    // the file ends on a whole block, holding the contents when they are given (small blocks
    // only); its head, 0 when it did not apply (nothing changed then).
    uint32_t appendChain(uint32_t count, const uint8_t* contents = nullptr, uint32_t contentLength = 0);
    // Takes a whole new chain of `count` blocks from the front of the free list in count + 1
    // writes when they are all whole free blocks; its head, 0 when it did not apply.
    uint32_t takeChain(uint32_t count);
    bool freeBlock(uint32_t offset);
    // Frees the chain from its head, tail first, so that it stands on the free list head first.
    void freeChain(uint32_t head);

    BUXTRef<BUXCStreamIO> iStream;
    uint32_t iBlockSize = 0;
    uint32_t iPayload = 0;
    uint32_t iFreeHead = 0;
    uint32_t iBlocks = 0;     // whole blocks below 4 GiB, as of the last refresh
    uint32_t iTailBytes = 0;  // the incomplete block after them
    uint64_t iLength = 0;     // the file's length
    uint64_t iWrites = 0;     // writes made so far
    std::unique_ptr<CachedHeader[]> iCache;  // none when it could not be allocated
    std::unique_ptr<std::unique_ptr<CachedPage>[]> iPages;  // slots; none when they could not be allocated
    std::unique_ptr<uint8_t[]> iSpan;
    uint64_t iSpanStart = 0;
    uint32_t iSpanSize = 0;
    uint64_t iSpanWrites = 0;  // iWrites when the span was read

    // The read-only mapping of the file (64-bit only; none when it could not be made).
    struct Mapping {
        const uint8_t* mBase = nullptr;
        uint64_t mSize = 0;
        Mapping() = default;
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        ~Mapping();
    } iMap;
    bool iMapWritable = false;  // bytes within the file are stored through the mapping
    uint64_t iFileLength = 0;  // the length of the file itself (below iLength while writes are held)
    struct Held {
        uint64_t mOffset;
        uint32_t mCount;
        uint32_t mAt;  // where its bytes start in iHeldBytes
    };
    bool iHolding = false;
    bool iHeldFailed = false;  // held writes failed to go out since writeHeld last answered
    bool iFreedHolding = false;  // blocks were freed since holding began
    uint32_t iLeadBlocks = 0;
    std::vector<Held> iHeld;                     // in the order they were made
    std::vector<uint8_t> iHeldBytes;
    uint64_t iHeldLow = UINT64_MAX, iHeldHigh = 0;  // the span they cover
    std::vector<uint32_t> iFresh;                // pairs: first block offset, block count
};
