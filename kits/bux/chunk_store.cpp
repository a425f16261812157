#include "bux/chunk_store.h"
#include "bux/chunk_store_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bux/stream.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCChunkStore);

using namespace bux_chunk_format;

namespace {

void encodeStoreHeader(const BUXTChunkStoreHeader& h, uint8_t out[kBUXChunkStoreHeaderSize]) {
    memset(out, 0, kBUXChunkStoreHeaderSize);
    memcpy(out, h.mMagic, 4);
    put32(out + 4, h.mFreeHead);
    put32(out + 8, h.mBlockSize);
}

void decodeStoreHeader(const uint8_t in[kBUXChunkStoreHeaderSize], BUXTChunkStoreHeader* h) {
    memcpy(h->mMagic, in, 4);
    h->mFreeHead = get32(in + 4);
    h->mBlockSize = get32(in + 8);
}

// Counts blocks in a bit set made with calloc.
struct BitSet {
    uint8_t* bits = nullptr;
    explicit BitSet(uint32_t n) : bits(static_cast<uint8_t*>(calloc(n / 8 + 1, 1))) {}
    ~BitSet() { free(bits); }
    BitSet(const BitSet&) = delete;
    BitSet& operator=(const BitSet&) = delete;
    bool test(uint32_t i) const { return bits[i / 8] & (1u << (i % 8)); }
    void set(uint32_t i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
};

}  // namespace

// --- blocks and headers ---

void BUXCChunkStore::refresh() {
    const uint64_t length = std::min<uint64_t>(iLength, kMaxFileEnd);
    if (length < kBUXChunkStoreHeaderSize) {
        iBlocks = 0;
        iTailBytes = 0;
        return;
    }
    const uint64_t body = length - kBUXChunkStoreHeaderSize;
    iBlocks = static_cast<uint32_t>(body / iBlockSize);
    iTailBytes = static_cast<uint32_t>(body % iBlockSize);
}

bool BUXCChunkStore::isBlock(uint32_t offset) const {
    if (offset < kBUXChunkStoreHeaderSize) return false;
    const uint32_t body = offset - kBUXChunkStoreHeaderSize;
    return body % iBlockSize == 0 && body / iBlockSize < iBlocks;
}

uint32_t BUXCChunkStore::offsetOfId(uint32_t id) const {
    if (id == 0 || id > iBlocks) return 0;
    return kBUXChunkStoreHeaderSize + (id - 1) * iBlockSize;
}

uint64_t BUXCChunkStore::put(uint64_t offset, const void* bytes, uint64_t count) {
    ++iWrites;
    uint64_t done = count;
    if (iHolding && count) hold(offset, bytes, count);
    else if (!putMapped(offset, bytes, count)) done = iStream->store_bytesFrom_atOffset(count, bytes, offset);
    if (done && offset + done > iLength) iLength = offset + done;
    if (!iHolding) iFileLength = iLength;
    followWrite(offset, bytes, count, done);
    if (iCache && count && offset + count > kBUXChunkStoreHeaderSize) {
        // The blocks whose headers the write reached: those it holds whole are cached as
        // written, the others are dropped.
        const uint64_t from = offset > kBUXChunkStoreHeaderSize ? (offset - kBUXChunkStoreHeaderSize) / iBlockSize : 0;
        const uint64_t to = (offset + count - 1 - kBUXChunkStoreHeaderSize) / iBlockSize;
        for (uint64_t n = from; n <= to && n <= UINT32_MAX; ++n) {
            const uint64_t at = kBUXChunkStoreHeaderSize + n * iBlockSize;
            if (at + kBUXChunkBlockHeaderSize <= offset || at >= offset + count || at > UINT32_MAX) continue;
            CachedHeader& entry = iCache[n % kCacheEntries];
            if (at >= offset && at + kBUXChunkBlockHeaderSize <= offset + done) {
                entry.mOffset = static_cast<uint32_t>(at);
                memcpy(entry.mBytes, static_cast<const uint8_t*>(bytes) + (at - offset), kBUXChunkBlockHeaderSize);
            } else if (entry.mOffset == at) {
                entry.mOffset = 0;
            }
        }
    }
    return done;
}

bool BUXCChunkStore::cut(uint64_t length) {
    // What is held goes out first: the file is cut as it stands after it.
    if (iHolding) {
        sendHeld();
        iHolding = true;
    }
    ++iWrites;
    if (iCache) {
        for (uint32_t i = 0; i < kCacheEntries; ++i) iCache[i].mOffset = 0;
    }
    dropPages();
    const bool done = iStream->setLength(length);
    // A failed change may have changed the file all the same: ask it.
    iLength = done ? length : iStream->getLength();
    iFileLength = iLength;
    return done;
}

// Pieces an operation writes one after another, sent to the file together where they join up
// into one stretch of it. Once the run is written the file holds the bytes the pieces written one
// by one would have left. Should a joined write come up short, the pieces are written again one
// by one in their order, so that a failure stops where it did when each went out alone.
class BUXCChunkStore::WriteRun {
public:
    explicit WriteRun(BUXCChunkStore* store) : iStore(store) {}
    WriteRun(const WriteRun&) = delete;
    WriteRun& operator=(const WriteRun&) = delete;

    // Adds a piece; `credit` counts as written once the piece is. A new stretch begins at
    // `anchor` (at most the offset), so that a header added after its payload still joins it.
    // False once a piece failed: nothing more is written.
    bool add(uint64_t offset, const void* bytes, uint32_t count, uint32_t credit, uint64_t anchor) {
        if (iFailed) return false;
        if (count > kBytes) {
            // Too big to gather: written at once, after what is pending.
            if (!flush()) return false;
            iFlushed = true;
            if (iStore->put(offset, bytes, count) != count) return !(iFailed = true);
            iCredited += credit;
            return true;
        }
        const bool fits = iCount > 0 && iCount < kPieces && offset >= iStart && offset + count <= iStart + kBytes;
        if (!fits) {
            if (!flush()) return false;
            iStart = anchor <= offset && offset + count <= anchor + kBytes ? anchor : offset;
            iEnd = iStart;
        }
        memcpy(iBytes + kBUXChunkBlockHeaderSize + (offset - iStart), bytes, count);
        iPieces[iCount++] = Piece{static_cast<uint32_t>(offset), count, credit};
        iEnd = std::max(iEnd, offset + count);
        iCovered += count;
        return true;
    }

    // Writes the pending pieces; false when one failed.
    bool flush() {
        if (iFailed || iCount == 0) return !iFailed;
        const uint64_t span = iEnd - iStart;
        bool done = iCovered == span && iStore->put(iStart, iBytes + kBUXChunkBlockHeaderSize, span) == span;
        if (done) {
            for (uint32_t i = 0; i < iCount; ++i) iCredited += iPieces[i].credit;
        } else {
            for (uint32_t i = 0; i < iCount && !iFailed; ++i) {
                const Piece& piece = iPieces[i];
                if (iStore->put(piece.offset, iBytes + kBUXChunkBlockHeaderSize + (piece.offset - iStart), piece.count) ==
                    piece.count) {
                    iCredited += piece.credit;
                } else {
                    iFailed = true;
                }
            }
        }
        iCount = 0;
        iCovered = 0;
        iFlushed = true;
        return !iFailed;
    }

    // Writes the block header that ends right where the run's first and only stretch begins
    // together with that stretch, as the last piece; true when it all went out in that one
    // write. Otherwise nothing was credited and the pieces are still pending.
    bool lead(uint32_t offset, const BUXTChunkBlockHeader& header) {
        if (iFailed || iFlushed || iCount == 0 || iCovered != iEnd - iStart ||
            offset + uint64_t{kBUXChunkBlockHeaderSize} != iStart || !iStore->isBlock(offset))
            return false;
        encodeBlockHeader(header, iBytes);
        const uint64_t span = iEnd - offset;
        if (iStore->put(offset, iBytes, span) != span) return false;
        for (uint32_t i = 0; i < iCount; ++i) iCredited += iPieces[i].credit;
        iCount = 0;
        iCovered = 0;
        iFlushed = true;
        return true;
    }

    uint64_t credited() const { return iCredited; }

private:
    static constexpr uint32_t kBytes = 4096, kPieces = 512;
    struct Piece {
        uint32_t offset;  // blocks lie below 4 GiB
        uint32_t count;
        uint32_t credit;
    };

    BUXCChunkStore* iStore;
    uint8_t iBytes[kBUXChunkBlockHeaderSize + kBytes];  // room for a leading header, then the stretch
    Piece iPieces[kPieces];
    uint32_t iCount = 0;
    uint64_t iStart = 0, iEnd = 0, iCovered = 0;
    uint64_t iCredited = 0;
    bool iFailed = false;
    bool iFlushed = false;  // something was written already: no header can lead any more
};

uint32_t BUXCChunkStore::walkChain(uint32_t head, const BUXTChunkBlockHeader& headHeader, uint32_t* last) {
    uint32_t count = 1;
    uint32_t at = head;
    BUXTChunkBlockHeader current = headHeader, next;
    while (count < iBlocks) {
        const uint32_t after = nextInChain(at, current, &next, kSpanBytes);
        if (!after) break;
        at = after;
        current = next;
        ++count;
    }
    if (last) *last = at;
    return count;
}

uint32_t BUXCChunkStore::getBlock(bool* atLimit) {
    const BUXTChunkBlockHeader fresh{kBUXChunkKindHead, 0, 0, 0, 0};
    if (iFreeHead != 0) {
        BUXTChunkBlockHeader header;
        const uint32_t taken = iFreeHead;
        if (readHeader(taken, &header) && header.mKind == kBUXChunkKindFree) {
            // A next that names no other block ends the list here.
            const uint32_t next = isBlock(header.mNext) && header.mNext != taken ? header.mNext : 0;
            if (writeFreeHead(next) && writeHeader(taken, fresh)) {
                noteFresh(taken, 1);
                return taken;
            }
        } else {
            // The head names no free block: the list cannot be trusted beyond this point. Drop
            // it; compact lists every free block again.
            writeFreeHead(0);
        }
    }
    const uint64_t maxBlocks = (kMaxFileEnd - kBUXChunkStoreHeaderSize) / iBlockSize;
    if (iBlocks >= maxBlocks) {
        *atLimit = true;
        return 0;
    }
    // Appended at the end of the whole blocks (an incomplete block after them is overwritten):
    // the block's last byte extends the file in one write.
    const uint32_t offset = kBUXChunkStoreHeaderSize + iBlocks * iBlockSize;
    static const uint8_t zero = 0;
    if (put(static_cast<uint64_t>(offset) + iBlockSize - 1, &zero, 1) != 1) {
        refresh();
        return 0;
    }
    ++iBlocks;
    iTailBytes = 0;
    noteFresh(offset, 1);
    return writeHeader(offset, fresh) ? offset : 0;
}

bool BUXCChunkStore::linkAfter(uint32_t last, BUXTChunkBlockHeader* lastHeader, uint32_t block) {
    lastHeader->mNext = block;
    if (!writeHeader(last, *lastHeader)) return false;
    // The new block was just got with a fresh header: it becomes a continuation of `last`.
    const BUXTChunkBlockHeader linked{kBUXChunkKindContinuation, 0, 0, last, 0};
    if (!writeHeader(block, linked)) return false;
    *lastHeader = linked;
    return true;
}

bool BUXCChunkStore::freeBlock(uint32_t offset) {
    iFreedHolding = iFreedHolding || iHolding;
    BUXTChunkBlockHeader header;
    if (!readHeader(offset, &header)) return false;
    header.mKind = kBUXChunkKindFree;
    header.mTag = 0;
    header.mNext = iFreeHead;
    return writeHeader(offset, header) && writeFreeHead(offset);
}

void BUXCChunkStore::freeChain(uint32_t head) {
    iFreedHolding = iFreedHolding || iHolding;
    BUXTChunkBlockHeader header;
    if (!readHeader(head, &header)) return;
    uint32_t at = 0;
    const uint32_t count = walkChain(head, header, &at);
    // Back from the tail along the previous links the walk has just checked. Each block freed
    // links to the one freed before it; the header's free-list head moves once, at the end, to
    // the last block freed, as it would have block by block.
    uint32_t listed = iFreeHead;
    for (uint32_t i = 0; i < count; ++i) {
        if (!readHeader(at, &header)) break;
        const uint32_t previous = header.mPrevious;
        header.mKind = kBUXChunkKindFree;
        header.mTag = 0;
        header.mNext = listed;
        if (writeHeader(at, header)) listed = at;
        at = previous;
    }
    if (listed != iFreeHead) writeFreeHead(listed);
}

// --- chunks ---

uint32_t BUXCChunkStore::appendChain(uint32_t count, const uint8_t* contents, uint32_t contentLength) {
    const uint64_t maxBlocks = (kMaxFileEnd - kBUXChunkStoreHeaderSize) / iBlockSize;
    if (iFreeHead != 0 || iTailBytes != 0 || count == 0 || iBlocks + uint64_t{count} > maxBlocks) return 0;
    // Contents go only into a chain that goes out in one write: a chunk is never seen half stored.
    if (contents && (kSpanBytes / iBlockSize < 2 || count > kSpanBytes / iBlockSize)) return 0;
    const uint64_t formerLength = iLength;
    const uint32_t first = kBUXChunkStoreHeaderSize + iBlocks * iBlockSize;
    const uint64_t end = first + uint64_t{count} * iBlockSize;
    const uint32_t perWrite = kSpanBytes / iBlockSize;
    // The file grows by the whole chain in one write of its last byte, as it grew block by block
    // before: a cut-short run never leaves an incomplete block, only zeroed (free) ones. A chain
    // of small blocks within one page of the file needs no such write: its single write grows
    // the file too. A kill can still stop that write short and leave an incomplete last block;
    // opening the file again cuts it off.
    const bool onePage = perWrite >= 2 && perWrite >= count && first / kPageBytes == (end - 1) / kPageBytes;
    static const uint8_t zero = 0;
    if (!onePage && put(end - 1, &zero, 1) != 1) return 0;
    const uint32_t formerBlocks = iBlocks;
    iBlocks += count;
    noteFresh(first, count);
    // Then the headers, head first, linked as getting and linking each block would leave them;
    // small blocks go out whole (their payloads are the zeros of the extension), several at a time.
    // With contents, each block carries its part of them and the lengths that storing them leaves.
    uint8_t bytes[kSpanBytes];
    bool done = true;
    for (uint32_t i = 0; i < count && done;) {
        const uint32_t n = perWrite >= 2 ? std::min(perWrite, count - i) : 1;
        const uint32_t length = perWrite >= 2 ? n * iBlockSize : kBUXChunkBlockHeaderSize;
        if (perWrite >= 2) memset(bytes, 0, length);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t at = first + (i + k) * iBlockSize;
            const uint64_t from = uint64_t{i + k} * iPayload;
            const uint32_t part = contents && from < contentLength
                                      ? static_cast<uint32_t>(std::min<uint64_t>(iPayload, contentLength - from))
                                      : 0;
            const BUXTChunkBlockHeader header{i + k == 0 ? kBUXChunkKindHead : kBUXChunkKindContinuation,
                                              i + k == 0 ? (contents ? contentLength : 0) : part, 0,
                                              i + k == 0 ? 0 : at - iBlockSize, i + k + 1 < count ? at + iBlockSize : 0};
            encodeBlockHeader(header, bytes + k * iBlockSize);
            if (part) memcpy(bytes + k * iBlockSize + kBUXChunkBlockHeaderSize, contents + from, part);
        }
        done = put(first + i * iBlockSize, bytes, length) == length;
        i += n;
    }
    if (done) return first;
    // A write came up short: the file goes back to what it was, and the caller gets the blocks
    // one by one.
    iBlocks = formerBlocks;
    cut(formerLength);
    refresh();
    return 0;
}

uint32_t BUXCChunkStore::takeChain(uint32_t count) {
    if (iFreeHead == 0 || count == 0 || count > kTakeBlocks) return 0;
    // The first blocks of the free list, when they are whole free blocks, each met once.
    uint32_t blocks[kTakeBlocks];
    uint32_t at = iFreeHead;
    BUXTChunkBlockHeader header;
    for (uint32_t i = 0; i < count; ++i) {
        if (at == 0 || !readHeader(at, &header) || header.mKind != kBUXChunkKindFree) return 0;
        for (uint32_t j = 0; j < i; ++j) {
            if (blocks[j] == at) return 0;
        }
        blocks[i] = at;
        // A next that names no other block ends the list here.
        at = isBlock(header.mNext) && header.mNext != at ? header.mNext : 0;
    }
    // Off the list first, so that no block is ever both listed and in use; then each block's
    // header as getting and linking it would leave it.
    if (!writeFreeHead(at)) return 0;
    for (uint32_t i = 0; i < count; ++i) noteFresh(blocks[i], 1);
    for (uint32_t i = 0; i < count; ++i) {
        const BUXTChunkBlockHeader linked{i == 0 ? kBUXChunkKindHead : kBUXChunkKindContinuation, 0, 0,
                                          i == 0 ? 0 : blocks[i - 1], i + 1 < count ? blocks[i + 1] : 0};
        if (!writeHeader(blocks[i], linked)) {
            // The blocks linked so far go back to the list through their chain; the others stay
            // free but unlisted (compact lists them again), as no block may be listed twice.
            if (i > 0) freeChain(blocks[0]);
            return 0;
        }
    }
    return blocks[0];
}

uint32_t BUXCChunkStore::allotWithCapacity(uint32_t capacity) {
    refresh();
    if (capacity > kBUXChunkMaxLength) return 0;
    const uint32_t needed = capacity <= iPayload ? 1 : (capacity + iPayload - 1) / iPayload;
    if (const uint32_t appended = appendChain(needed)) {
        return idOfOffset(appended);
    }
    if (const uint32_t taken = takeChain(needed)) {
        return idOfOffset(taken);
    }
    bool atLimit = false;
    const uint32_t head = getBlock(&atLimit);
    if (!head) {
        return 0;
    }
    // The head got a fresh header (length 0, tag 0); the headers of the chain's last block are
    // carried along rather than read back.
    uint32_t last = head;
    BUXTChunkBlockHeader lastHeader{kBUXChunkKindHead, 0, 0, 0, 0};
    for (uint32_t i = 1; i < needed; ++i) {
        const uint32_t block = getBlock(&atLimit);
        if (!block) break;
        if (!linkAfter(last, &lastHeader, block)) {
            freeBlock(block);
            break;
        }
        last = block;
    }
    const bool done = !atLimit;
    if (!done) freeChain(head);
    return done ? idOfOffset(head) : 0;
}

uint32_t BUXCChunkStore::allot() { return allotWithCapacity(iPayload); }

uint32_t BUXCChunkStore::allotWithBytes_length(const void* bytes, uint32_t length) {
    refresh();
    if (length > kBUXChunkMaxLength || (length && !bytes)) return 0;
    const uint32_t needed = length <= iPayload ? 1 : (length + iPayload - 1) / iPayload;
    // At the end of a file without free blocks the chunk goes out whole, headers and contents
    // together, as one stretch of the file.
    if (const uint32_t appended = appendChain(needed, static_cast<const uint8_t*>(bytes), length)) {
        return idOfOffset(appended);
    }
    const uint32_t id = allotWithCapacity(length);
    if (!id || length == 0) return id;
    if (store_bytes_length(id, bytes, length) == length) return id;
    erase(id);
    return 0;
}

bool BUXCChunkStore::erase(uint32_t id) {
    refresh();
    uint32_t offset;
    BUXTChunkBlockHeader header;
    const bool found = readHead(id, &offset, &header);
    if (found) freeChain(offset);
    return found;
}

uint32_t BUXCChunkStore::store_bytes_length(uint32_t id, const void* bytes, uint32_t length) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    if (length > kBUXChunkMaxLength || (length && !bytes) || !readHead(id, &head, &header)) {
        return 0;
    }
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    uint32_t written = 0;
    // The payloads go out before the head's header records the length: a failed write leaves it
    // recording only what is there. Where they join up in the file they go out together (the
    // head's header with them when the whole chunk is one stretch of the file).
    WriteRun run(this);
    if (length <= iPayload) {
        header.mLength = length;
        if (length == 0) {
            writeHeader(head, header);
        } else {
            run.add(head + kBUXChunkBlockHeaderSize, source, length, length, head + kBUXChunkBlockHeaderSize);
            if (run.lead(head, header) || (run.flush() && writeHeader(head, header))) written = length;
        }
        return written;
    }
    run.add(head + kBUXChunkBlockHeaderSize, source, iPayload, iPayload, head + kBUXChunkBlockHeaderSize);
    uint32_t planned = iPayload;
    uint32_t at = head;
    BUXTChunkBlockHeader current = header, next;
    for (uint32_t steps = 1; planned < length && steps < iBlocks; ++steps) {
        const uint32_t block = nextInChain(at, current, &next);
        if (!block) break;
        const uint32_t n = std::min(length - planned, iPayload);
        if (!run.add(block + kBUXChunkBlockHeaderSize, source + planned, n, 0, block)) break;
        next.mLength = n;
        uint8_t encoded[kBUXChunkBlockHeaderSize];
        encodeBlockHeader(next, encoded);
        if (!run.add(block, encoded, sizeof encoded, n, block)) break;
        planned += n;
        at = block;
        current = next;
    }
    // The head records what the chain holds now; a head that cannot record it reports nothing
    // stored, so that a caller never trusts a length the file does not hold.
    header.mLength = planned;
    bool recorded = run.lead(head, header);
    if (recorded) {
        written = planned;
    } else {
        run.flush();
        written = static_cast<uint32_t>(run.credited());
        header.mLength = written;
        recorded = writeHeader(head, header);
    }
    return recorded ? written : 0;
}

const uint8_t* BUXCChunkStore::peek(uint32_t id, uint32_t* length) {
    refresh();
    const uint32_t offset = offsetOfId(id);
    const uint8_t* block = offset ? mapped(offset, iBlockSize) : nullptr;
    if (!block) return nullptr;
    BUXTChunkBlockHeader header;
    decodeBlockHeader(block, &header);
    if (header.mKind != kBUXChunkKindHead || header.mLength > iPayload) return nullptr;
    *length = header.mLength;
    return block + kBUXChunkBlockHeaderSize;
}

uint32_t BUXCChunkStore::fetch_bytes_length(uint32_t id, void* buffer, uint32_t length) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    // The head is read together with the blocks that follow it, which hold the rest of the chunk
    // when its chain was laid out in one piece.
    const uint64_t asked = std::min(length, uint32_t{kBUXChunkMaxLength});
    if (!buffer || !readHead(id, &head, &header, aheadFor((asked + iPayload - 1) / iPayload))) return 0;
    const uint32_t count = std::min(length, header.mLength);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (count == 0) return 0;
    // Copies n bytes of a block's payload; the bytes copied.
    auto take = [&](uint32_t block, uint32_t n, uint32_t into, uint64_t ahead) -> uint32_t {
        if (const uint8_t* bytes = view(block + kBUXChunkBlockHeaderSize, n, ahead)) {
            memcpy(out + into, bytes, n);
            return n;
        }
        return static_cast<uint32_t>(readFile(block + kBUXChunkBlockHeaderSize, n, out + into));
    };
    const uint64_t blocks = (count + iPayload - 1) / iPayload;
    if (count <= iPayload) return take(head, count, 0, count) == count ? count : 0;
    uint32_t got = take(head, iPayload, 0, aheadFor(blocks) - kBUXChunkBlockHeaderSize);
    if (got < iPayload) return got;
    uint32_t at = head;
    BUXTChunkBlockHeader current = header, next;
    for (uint32_t steps = 1; got < count && steps < iBlocks; ++steps) {
        const uint64_t ahead = aheadFor((count - got + iPayload - 1) / iPayload);
        const uint32_t block = nextInChain(at, current, &next, ahead);
        if (!block) break;
        // A continuation never gives more than its payload, whatever its length field says.
        const uint32_t n = std::min({next.mLength, iPayload, count - got});
        if (n) {
            const uint32_t r = take(block, n, got, ahead - kBUXChunkBlockHeaderSize);
            got += r;
            if (r < n) break;
        }
        at = block;
        current = next;
    }
    return got;
}

bool BUXCChunkStore::query_forTag(uint32_t id, uint32_t* tag) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    if (!readHead(id, &head, &header)) return false;
    if (tag) *tag = header.mTag;
    return true;
}

bool BUXCChunkStore::query_forLength_andCapacity(uint32_t id, uint32_t* length, uint32_t* capacity) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    if (!readHead(id, &head, &header)) return false;
    if (length) *length = header.mLength;
    if (capacity) *capacity = walkChain(head, header, nullptr) * iPayload;
    return true;
}

bool BUXCChunkStore::tweak_tag(uint32_t id, uint32_t tag) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    bool done = readHead(id, &head, &header);
    if (done) {
        header.mTag = tag;
        done = writeHeader(head, header);
    }
    return done;
}

bool BUXCChunkStore::tweak_capacity(uint32_t id, uint32_t capacity) {
    refresh();
    uint32_t head;
    BUXTChunkBlockHeader header;
    if (!readHead(id, &head, &header)) {
        return false;
    }
    uint32_t last = head;
    const uint64_t current = static_cast<uint64_t>(walkChain(head, header, &last)) * iPayload;
    bool done = true;
    if (capacity > current) {
        if (capacity > kBUXChunkMaxLength) {
            done = false;
        } else {
            const uint64_t adding = (capacity - current + iPayload - 1) / iPayload;
            bool atLimit = false;
            BUXTChunkBlockHeader lastHeader;
            done = readHeader(last, &lastHeader);
            for (uint64_t i = 0; i < adding && done; ++i) {
                const uint32_t block = getBlock(&atLimit);
                if (block && !linkAfter(last, &lastHeader, block)) {
                    freeBlock(block);
                    done = false;
                } else if (!block) {
                    done = false;
                } else {
                    last = block;
                }
            }
        }
    } else if (current - capacity > iPayload) {
        const uint64_t removing = (current - capacity) / iPayload;
        for (uint64_t i = 0; i < removing && done; ++i) {
            BUXTChunkBlockHeader tail, before;
            if (!readHeader(last, &tail) || tail.mPrevious == 0 || !readHeader(tail.mPrevious, &before)) {
                done = false;
                break;
            }
            const uint32_t previous = tail.mPrevious;
            before.mNext = 0;
            tail.mPrevious = 0;
            done = writeHeader(previous, before) && writeHeader(last, tail) && freeBlock(last);
            last = previous;
        }
        if (done && capacity < header.mLength) {
            done = readHeader(head, &header);
            if (done) {
                header.mLength = capacity;
                done = writeHeader(head, header);
            }
        }
    }
    return done;
}

// --- the whole file ---

void BUXCChunkStore::compact() {
    refresh();
    BUXTChunkBlockHeader header;
    // A file of at most one block has nothing to cut; it is left alone unless its free list is
    // damaged, which the rebuild below repairs.
    if (iBlocks == 0 && iTailBytes == 0 && iFreeHead == 0) return;
    if (iBlocks == 1 && iTailBytes == 0 && readHeader(kBUXChunkStoreHeaderSize, &header)) {
        const bool free = header.mKind == kBUXChunkKindFree;
        if (iFreeHead == (free ? uint32_t{kBUXChunkStoreHeaderSize} : 0u) && (!free || header.mNext == 0)) return;
    }
    uint32_t keep = iBlocks;
    while (keep > 1 && readHeader(offsetOfId(keep), &header) && header.mKind == kBUXChunkKindFree) --keep;
    const uint64_t end = kBUXChunkStoreHeaderSize + static_cast<uint64_t>(keep) * iBlockSize;
    if (end < iLength && cut(end)) {
        iBlocks = keep;
        iTailBytes = 0;
    }
    iFreeHead = 0;
    writeFreeHead(0);
    for (uint32_t id = iBlocks; id >= 1; --id) {
        const uint32_t offset = offsetOfId(id);
        if (!readHeader(offset, &header)) break;
        if (header.mKind == kBUXChunkKindFree) freeBlock(offset);
    }
}

void BUXCChunkStore::wipeout() {
    iFreeHead = 0;
    writeFreeHead(0);
    cut(kBUXChunkStoreHeaderSize);
    refresh();
}

void BUXCChunkStore::getStats(BUXTChunkStoreStats* stats) {
    refresh();
    uint32_t blocks = 0, unused = 0, contiguous = 0;
    BUXTChunkBlockHeader header;
    for (uint32_t id = 1; id <= iBlocks; ++id) {
        const uint32_t offset = offsetOfId(id);
        if (!readHeader(offset, &header, kSpanBytes)) break;
        ++blocks;
        if (header.mKind == kBUXChunkKindFree) {
            ++unused;
        } else if (header.mKind == kBUXChunkKindHead) {
            if (header.mNext == 0) ++contiguous;
        } else if (header.mKind == kBUXChunkKindContinuation) {
            if (header.mPrevious == offset - iBlockSize) ++contiguous;
        }
    }
    stats->mBlocks = blocks;
    stats->mUsage = blocks ? static_cast<float>(1.0 - static_cast<double>(unused) / blocks) : 0.0f;
    stats->mContiguity =
        blocks > unused ? static_cast<float>(1.0 - static_cast<double>(contiguous) / (blocks - unused)) : 0.0f;
}

void BUXCChunkStore::eraseAll() {
    refresh();
    BUXTChunkBlockHeader header;
    for (uint32_t id = 1; id <= iBlocks; ++id) {
        const uint32_t offset = offsetOfId(id);
        if (!readHeader(offset, &header, kSpanBytes)) break;
        if (header.mKind == kBUXChunkKindHead) freeChain(offset);
    }
}

void BUXCChunkStore::iterateAllWithFunction_context(BUXTChunkIterateFunction function, void* context) {
    if (!function) return;
    refresh();
    BUXTChunkBlockHeader header;
    // The function may change the store: the count of blocks is looked at afresh every step.
    for (uint32_t id = 1; id <= iBlocks; ++id) {
        if (!readHeader(offsetOfId(id), &header, kSpanBytes)) break;
        if (header.mKind != kBUXChunkKindHead) continue;
        const BUXTChunkInfo info{id, header.mTag, header.mLength};
        if (!function(this, &info, context)) break;
    }
}

bool BUXCChunkStore::check(BUXTChunkStoreReport* report) {
    refresh();
    BUXTChunkStoreReport r;
    r.mBlocks = iBlocks;
    r.mTailBytes = iTailBytes;
    BitSet listed(iBlocks);
    if (!listed.bits) {
        r.mUnreadable = true;
        if (report) *report = r;
        return false;
    }
    uint32_t continuations = 0;
    BUXTChunkBlockHeader header, next;
    for (uint32_t id = 1; id <= iBlocks; ++id) {
        const uint32_t offset = offsetOfId(id);
        if (!readHeader(offset, &header, kSpanBytes)) {
            r.mUnreadable = true;
            break;
        }
        switch (header.mKind) {
        case kBUXChunkKindFree:
            ++r.mFreeBlocks;
            break;
        case kBUXChunkKindContinuation:
            ++continuations;
            if (header.mLength > iPayload) ++r.mBadLengths;
            break;
        case kBUXChunkKindHead: {
            ++r.mChunks;
            uint32_t at = offset, count = 1;
            BUXTChunkBlockHeader current = header;
            while (count < iBlocks) {
                const uint32_t block = nextInChain(at, current, &next);
                if (!block) break;
                at = block;
                current = next;
                ++count;
            }
            if (current.mNext != 0 && count < iBlocks) ++r.mBrokenLinks;
            r.mChainBlocks += count;
            if (header.mLength > static_cast<uint64_t>(count) * iPayload) ++r.mBadLengths;
            break;
        }
        default:
            ++r.mBadKinds;
        }
    }
    // Each continuation a chain reaches is a distinct block of kind 2 (the back links see to it).
    const uint32_t reached = r.mChainBlocks - r.mChunks;
    r.mOrphans = continuations > reached ? continuations - reached : 0;

    uint32_t at = iFreeHead;
    while (at != 0) {
        if (!isBlock(at) || listed.test(idOfOffset(at) - 1) || !readHeader(at, &header) ||
            header.mKind != kBUXChunkKindFree) {
            r.mFreeListBroken = true;
            break;
        }
        listed.set(idOfOffset(at) - 1);
        ++r.mListedBlocks;
        at = header.mNext;
    }
    r.mUnlisted = r.mFreeBlocks > r.mListedBlocks ? r.mFreeBlocks - r.mListedBlocks : 0;
    if (report) *report = r;
    return r.mTailBytes == 0 && r.mBrokenLinks == 0 && r.mOrphans == 0 && r.mUnlisted == 0 && r.mBadLengths == 0 &&
           r.mBadKinds == 0 && !r.mFreeListBroken && !r.mUnreadable;
}

// --- opening ---

BUXCChunkStore* BUXCChunkStore::initWithPath_andBlockSize(BUXCString* path, uint32_t payload) {
    if (!super::init() || !path || payload > kMaxPayload) {
        release();
        return nullptr;
    }
    iBlockSize = payload + (payload & 1) + kBUXChunkBlockHeaderSize;
    BUXCStreamIO* stream = BUXCStreamIO::alloc();
    iStream = BUXTRef<BUXCStreamIO>::adopt(stream ? stream->initWithPath(path->chars()) : nullptr);
    if (!iStream) {
        release();
        return nullptr;
    }
    uint8_t bytes[kBUXChunkStoreHeaderSize];
    BUXTChunkStoreHeader header;
    bool ok;
    // The length is asked once; from here on the store follows it as it writes.
    iLength = iStream->getLength();
    iCache.reset(new (std::nothrow) CachedHeader[kCacheEntries]);
    iSpan.reset(new (std::nothrow) uint8_t[kSpanBytes]);
    iPages.reset(new (std::nothrow) std::unique_ptr<CachedPage>[kPageSlots]);
    if (iLength < kBUXChunkStoreHeaderSize && payload != 0) {
        memcpy(header.mMagic, kMagic, 4);
        header.mFreeHead = 0;
        header.mBlockSize = iBlockSize;
        encodeStoreHeader(header, bytes);
        // Straight to the descriptor, as every other write: the stream never buffers anything.
        ok = iStream->store_bytesFrom_atOffset(sizeof bytes, bytes, 0) == sizeof bytes;
        if (ok) iLength = kBUXChunkStoreHeaderSize;
    } else {
        ok = iStream->fetch_bytesInto_atOffset(sizeof bytes, bytes, 0) == sizeof bytes;
        if (ok) {
            decodeStoreHeader(bytes, &header);
            ok = memcmp(header.mMagic, kMagic, 4) == 0 && (payload == 0 || header.mBlockSize == iBlockSize) &&
                 header.mBlockSize > kBUXChunkBlockHeaderSize &&
                 header.mBlockSize - kBUXChunkBlockHeaderSize <= kMaxPayload;
        }
    }
    if (!ok) {
        release();
        return nullptr;
    }
    iBlockSize = header.mBlockSize;
    iPayload = iBlockSize - kBUXChunkBlockHeaderSize;
    iFreeHead = header.mFreeHead;
    iFileLength = iLength;
    refresh();
    // Reads, and writes within the file's length, go through a shared mapping of the whole 4 GiB
    // a store can grow to where the address space has room for it; only bytes below the file's
    // known length are ever touched through it. Bytes stored there are in the file (the system's
    // cache of it) at once, as a pwrite's are, and stay when the process dies; only growing the
    // file takes a write.
    if (sizeof(void*) >= 8) {
        int fd = open(path->chars(), O_RDWR | O_CLOEXEC);
        const bool writable = fd >= 0;
        if (!writable) fd = open(path->chars(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const uint64_t size = kMaxFileEnd + 1;
            void* base = mmap(nullptr, static_cast<size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                              MAP_SHARED | MAP_NORESERVE, fd, 0);
            close(fd);
            if (base != MAP_FAILED) {
                iMap.mBase = static_cast<const uint8_t*>(base);
                iMap.mSize = size;
                iMapWritable = writable;
            }
        }
    }
    // An incomplete block at the end is what an operation killed while it extended the file
    // leaves: the kernel copies a write into the file a page at a time (and again after a fault
    // on the caller's buffer), and a fatal signal can land between two copies, so even a write
    // within one page of the file can stop short. Its bytes belong to that operation alone (no
    // finished chunk reaches past the whole blocks), so opening cuts them off: an open store
    // holds whole blocks only. When the file cannot be cut, the tail stays unread as before.
    if (iTailBytes != 0 && cut(kBUXChunkStoreHeaderSize + uint64_t{iBlocks} * iBlockSize)) refresh();
    return this;
}

BUXCChunkStore* BUXCChunkStore::initWithPath(BUXCString* path) {
    return initWithPath_andBlockSize(path, kBUXChunkDefaultPayload);
}

BUXCChunkStore* BUXCChunkStore::storeWithPath_andBlockSize(BUXCString* path, uint32_t payload) {
    BUXCChunkStore* store = alloc();
    return BUXFAutorelease(store ? store->initWithPath_andBlockSize(path, payload) : nullptr);
}

BUXCChunkStore* BUXCChunkStore::storeWithPath(BUXCString* path) {
    return storeWithPath_andBlockSize(path, kBUXChunkDefaultPayload);
}
