// The chunk store's access to its file: reads through the mapping or the page cache, writes held
// and sent together, and the block headers read and written through the header cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/chunk_store_format.h"
#include "bux/stream.h"

using namespace bux_chunk_format;

BUXCChunkStore::Mapping::~Mapping() {
    if (mBase) munmap(const_cast<uint8_t*>(mBase), static_cast<size_t>(mSize));
}

bool BUXCChunkStore::heldWithin(uint64_t offset, uint64_t count) const {
    if (iHeld.empty() || offset >= iHeldHigh || offset + count <= iHeldLow) return false;
    for (const Held& h : iHeld) {
        if (h.mOffset < offset + count && offset < h.mOffset + h.mCount) return true;
    }
    return false;
}

uint64_t BUXCChunkStore::readFile(uint64_t offset, uint64_t count, void* into) {
    uint8_t* out = static_cast<uint8_t*>(into);
    // The file's own bytes: those it holds are read from the mapping when there is one.
    const uint64_t stored = offset < iFileLength ? std::min(count, iFileLength - offset) : 0;
    uint64_t got;
    if (iMap.mBase && offset + stored <= iMap.mSize) {
        if (stored) memcpy(out, iMap.mBase + offset, static_cast<size_t>(stored));
        got = stored;
    } else {
        got = iStream->fetch_bytesInto_atOffset(iHolding ? stored : count, out, offset);
    }
    if (!iHolding || iHeld.empty()) return got;
    // Bytes the held writes put beyond the file's end (the gap before them reads as zeros, as it
    // will once they are written), then every held write over them, in the order made.
    const uint64_t logical = offset < iLength ? std::min(count, iLength - offset) : 0;
    if (got < stored) return got;  // the file would not give its bytes
    if (logical > got) memset(out + got, 0, static_cast<size_t>(logical - got));
    for (const Held& h : iHeld) {
        const uint64_t from = std::max(offset, h.mOffset), to = std::min(offset + logical, h.mOffset + h.mCount);
        if (from < to)
            memcpy(out + (from - offset), iHeldBytes.data() + h.mAt + (from - h.mOffset), static_cast<size_t>(to - from));
    }
    return logical;
}

void BUXCChunkStore::hold(uint64_t offset, const void* bytes, uint64_t count) {
    if (iHeldBytes.size() + count > kMaxHeldBytes && !iHeld.empty()) {
        // Too much held: out with it (new blocks first, as ever), and hold on.
        sendHeld();
        iHolding = true;
    }
    const Held h{offset, static_cast<uint32_t>(count), static_cast<uint32_t>(iHeldBytes.size())};
    iHeldBytes.insert(iHeldBytes.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
    iHeld.push_back(h);
    iHeldLow = std::min(iHeldLow, offset);
    iHeldHigh = std::max(iHeldHigh, offset + count);
}

void BUXCChunkStore::noteFresh(uint32_t first, uint32_t count) {
    if (!iHolding || count == 0) return;
    // A block right after the last run noted extends it.
    if (!iFresh.empty() && iFresh[iFresh.size() - 2] + uint64_t{iFresh.back()} * iBlockSize == first) {
        iFresh.back() += count;
        return;
    }
    iFresh.push_back(first);
    iFresh.push_back(count);
}

bool BUXCChunkStore::isFresh(uint64_t offset) const {
    for (size_t i = 0; i + 1 < iFresh.size(); i += 2) {
        if (offset >= iFresh[i] && offset < iFresh[i] + uint64_t{iFresh[i + 1]} * iBlockSize) return true;
    }
    return false;
}

void BUXCChunkStore::holdWrites(uint32_t leadBlocks) {
    if (iHolding) return;
    iHolding = true;
    iLeadBlocks = leadBlocks;
    iFileLength = iLength;
}

bool BUXCChunkStore::writeHeld() {
    const bool sent = !iHolding || sendHeld();
    // A failure on the way (a store that held too much writes some out early) counts too.
    const bool whole = sent && !iHeldFailed;
    iHeldFailed = false;
    return whole;
}

bool BUXCChunkStore::sendHeld() {
    iHolding = false;
    if (iHeld.empty()) {
        iFresh.clear();
        iFreedHolding = false;
        return true;
    }
    // The net result: the held writes merged into stretches of the file (overlapping or
    // touching ones join), each filled by replaying the writes in the order they were made.
    struct Stretch {
        uint64_t start, end;
        size_t at;  // in `bytes`
    };
    std::vector<uint32_t> order(iHeld.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return iHeld[a].mOffset < iHeld[b].mOffset; });
    std::vector<Stretch> stretches;
    size_t total = 0;
    for (uint32_t i : order) {
        const Held& h = iHeld[i];
        if (!stretches.empty() && h.mOffset <= stretches.back().end) {
            stretches.back().end = std::max(stretches.back().end, h.mOffset + h.mCount);
        } else {
            if (!stretches.empty()) total += static_cast<size_t>(stretches.back().end - stretches.back().start);
            stretches.push_back(Stretch{h.mOffset, h.mOffset + h.mCount, 0});
        }
    }
    total += static_cast<size_t>(stretches.back().end - stretches.back().start);
    std::vector<uint8_t> bytes(total);
    size_t at = 0;
    for (Stretch& s : stretches) {
        s.at = at;
        at += static_cast<size_t>(s.end - s.start);
    }
    for (const Held& h : iHeld) {
        auto in = std::upper_bound(stretches.begin(), stretches.end(), h.mOffset,
                                   [](uint64_t offset, const Stretch& s) { return offset < s.start; });
        const Stretch& s = *(in - 1);
        memcpy(bytes.data() + s.at + (h.mOffset - s.start), iHeldBytes.data() + h.mAt, h.mCount);
    }
    // Each stretch cut where it passes from one kind of bytes to another, in the order they go
    // out: the leading blocks; the file header when blocks were only taken off the free list
    // (they stand unlisted until written: never listed and in use); the new blocks; the other
    // blocks; the file header when blocks were freed (their headers say free before the list
    // names them).
    struct Piece {
        uint64_t offset, count;
        size_t at;
    };
    const uint64_t leadEnd = kBUXChunkStoreHeaderSize + uint64_t{iLeadBlocks} * iBlockSize;
    auto kindOf = [&](uint64_t offset) {
        if (offset < kBUXChunkStoreHeaderSize) return iFreedHolding ? 4 : 1;
        return offset < leadEnd ? 0 : isFresh(offset) ? 2 : 3;
    };
    std::vector<Piece> kinds[5];
    for (const Stretch& s : stretches) {
        uint64_t from = s.start;
        while (from < s.end) {
            const int kind = kindOf(from);
            uint64_t to = from;
            while (to < s.end && kindOf(to) == kind) {
                const uint64_t blockEnd =
                    to < kBUXChunkStoreHeaderSize
                        ? uint64_t{kBUXChunkStoreHeaderSize}
                        : kBUXChunkStoreHeaderSize + ((to - kBUXChunkStoreHeaderSize) / iBlockSize + 1) * iBlockSize;
                to = std::min(blockEnd, s.end);
                // Each leading block is a piece of its own: they go out in block order.
                if (kind == 0) break;
            }
            kinds[kind].push_back(Piece{from, to - from, s.at + static_cast<size_t>(from - s.start)});
            from = to;
        }
    }
    // Pieces a little apart go out in one write together with the bytes between them, when those
    // are the file's own (nothing held there, below its end) and the mapping gives them for free.
    bool done = true;
    std::vector<uint8_t> joined;
    for (const std::vector<Piece>& group : kinds) {
        const std::vector<Piece>* pieces = &group;
        for (size_t i = 0; i < pieces->size() && done;) {
            const Piece& p = (*pieces)[i];
            size_t j = i + 1;
            // A copy into the mapping may store its bytes in any order, a write only from its
            // first byte on: leading blocks are joined only into a write.
            const bool lead = &group == &kinds[0];
            for (uint64_t end = p.offset + p.count; j < pieces->size() && !(lead && iMapWritable); ++j) {
                const Piece& q = (*pieces)[j];
                const bool touching = q.offset == end;
                if (!touching && (!iMap.mBase || q.offset - end > kJoinGap || q.offset > iFileLength ||
                                  q.offset > iMap.mSize || heldWithin(end, q.offset - end)))
                    break;
                end = q.offset + q.count;
            }
            if (j == i + 1) {
                done = writeOut(p.offset, bytes.data() + p.at, p.count);
                i = j;
                continue;
            }
            const Piece& last = (*pieces)[j - 1];
            const uint64_t span = last.offset + last.count - p.offset;
            joined.resize(static_cast<size_t>(span));
            for (size_t k = i; k < j && done; ++k) {
                const Piece& q = (*pieces)[k];
                memcpy(joined.data() + (q.offset - p.offset), bytes.data() + q.at, static_cast<size_t>(q.count));
                if (k + 1 < j) {
                    const uint64_t from = q.offset + q.count, gap = (*pieces)[k + 1].offset - from;
                    if (gap) memcpy(joined.data() + (from - p.offset), iMap.mBase + from, static_cast<size_t>(gap));
                }
            }
            done = done && writeOut(p.offset, joined.data(), span);
            i = j;
        }
    }
    iHeld.clear();
    iHeldBytes.clear();
    iHeldLow = UINT64_MAX;
    iHeldHigh = 0;
    iFresh.clear();
    iFreedHolding = false;
    ++iWrites;
    if (done) {
        iFileLength = iLength;
        return true;
    }
    // The file is not what the caches say: forget them and take the file as it is.
    if (iCache) {
        for (uint32_t i = 0; i < kCacheEntries; ++i) iCache[i].mOffset = 0;
    }
    dropPages();
    iLength = iFileLength = iStream->getLength();
    refresh();
    iHeldFailed = true;
    return false;
}

BUXCChunkStore::CachedPage* BUXCChunkStore::page(uint64_t number, uint32_t need) {
    if (!iPages) return nullptr;
    std::unique_ptr<CachedPage>& slot = iPages[number % kPageSlots];
    if (!slot) {
        slot.reset(new (std::nothrow) CachedPage);
        if (!slot) return nullptr;
    }
    CachedPage* cached = slot.get();
    const uint64_t start = number * kPageSize;
    // A page that ended with the file is read again once the file has grown past it.
    if (cached->mNumber == number && (cached->mValid >= need || start + cached->mValid >= iLength)) return cached;
    const uint64_t want = start < iLength ? std::min<uint64_t>(kPageSize, iLength - start) : 0;
    cached->mNumber = UINT64_MAX;
    const uint64_t got = want ? readFile(start, want, cached->mBytes) : 0;
    cached->mNumber = number;
    cached->mValid = static_cast<uint32_t>(got);
    return cached;
}

void BUXCChunkStore::followWrite(uint64_t offset, const void* bytes, uint64_t count, uint64_t done) {
    if (!iPages || count == 0) return;
    const uint64_t first = offset / kPageSize, last = (offset + count - 1) / kPageSize;
    for (uint64_t number = first; number <= last; ++number) {
        CachedPage* cached = iPages[number % kPageSlots].get();
        if (!cached || cached->mNumber != number) continue;
        const uint64_t start = number * kPageSize;
        const uint64_t from = std::max(offset, start), to = std::min(offset + count, start + kPageSize);
        // A page keeps up with a write that reached it whole and left no gap in what it holds;
        // otherwise it is read again when next needed.
        if (to > offset + done || from - start > cached->mValid) {
            cached->mNumber = UINT64_MAX;
            continue;
        }
        memcpy(cached->mBytes + (from - start), static_cast<const uint8_t*>(bytes) + (from - offset), to - from);
        cached->mValid = std::max(cached->mValid, static_cast<uint32_t>(to - start));
    }
}

void BUXCChunkStore::dropPages() {
    if (!iPages) return;
    for (uint32_t i = 0; i < kPageSlots; ++i) {
        if (iPages[i]) iPages[i]->mNumber = UINT64_MAX;
    }
}

const uint8_t* BUXCChunkStore::view(uint64_t offset, uint32_t count, uint64_t ahead) {
    // Straight from the mapping when the file holds the bytes and nothing held covers them.
    if (const uint8_t* at = mapped(offset, count)) return at;
    // Within one page: the cached page.
    const uint64_t within = offset % kPageSize;
    if (within + count <= kPageSize) {
        CachedPage* cached = page(offset / kPageSize, static_cast<uint32_t>(within + count));
        if (cached && within + count <= cached->mValid) return cached->mBytes + within;
        if (cached) return nullptr;
    }
    if (!iSpan || count > kSpanBytes) return nullptr;
    if (iSpanWrites == iWrites && offset >= iSpanStart && offset + count <= iSpanStart + iSpanSize)
        return iSpan.get() + (offset - iSpanStart);
    uint64_t want = std::min<uint64_t>(ahead, kSpanBytes);
    want = std::min<uint64_t>(want, offset < iLength ? iLength - offset : 0);
    want = std::max<uint64_t>(want, count);
    iSpanStart = offset;
    iSpanWrites = iWrites;
    iSpanSize = static_cast<uint32_t>(readFile(offset, want, iSpan.get()));
    return iSpanSize >= count ? iSpan.get() : nullptr;
}

uint64_t BUXCChunkStore::aheadFor(uint64_t blocks) const {
    return std::min<uint64_t>(std::max<uint64_t>(blocks, 1), kSpanBytes) * iBlockSize;
}

bool BUXCChunkStore::putMapped(uint64_t offset, const void* bytes, uint64_t count) {
    if (!iMapWritable || count == 0 || offset + count > iFileLength || offset + count > iMap.mSize) return false;
    // The copy's stores come in an order of the library's choosing, but none is moved past the
    // next write: what a kill keeps is every write before it and part of the one it stopped.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(const_cast<uint8_t*>(iMap.mBase) + offset, bytes, static_cast<size_t>(count));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}

bool BUXCChunkStore::writeOut(uint64_t offset, const uint8_t* bytes, uint64_t count) {
    if (putMapped(offset, bytes, count)) return true;
    const uint64_t done = iStream->store_bytesFrom_atOffset(count, bytes, offset);
    if (done && offset + done > iFileLength) iFileLength = offset + done;
    return done == count;
}

const uint8_t* BUXCChunkStore::mapped(uint64_t offset, uint64_t count) const {
    return iMap.mBase && offset + count <= iFileLength && offset + count <= iMap.mSize && !heldWithin(offset, count)
               ? iMap.mBase + offset
               : nullptr;
}

bool BUXCChunkStore::readHeader(uint32_t offset, BUXTChunkBlockHeader* header, uint64_t ahead) {
    if (!isBlock(offset)) return false;
    // The mapping needs no cache: the header is read where it lies.
    if (const uint8_t* at = mapped(offset, kBUXChunkBlockHeaderSize)) {
        decodeBlockHeader(at, header);
        return true;
    }
    CachedHeader* entry = iCache ? &iCache[((offset - kBUXChunkStoreHeaderSize) / iBlockSize) % kCacheEntries] : nullptr;
    if (entry && entry->mOffset == offset) {
        decodeBlockHeader(entry->mBytes, header);
        return true;
    }
    const uint8_t* b = view(offset, kBUXChunkBlockHeaderSize, ahead);
    uint8_t direct[kBUXChunkBlockHeaderSize];
    if (!b) {
        if (readFile(offset, sizeof direct, direct) != sizeof direct) return false;
        b = direct;
    }
    if (entry) {
        entry->mOffset = offset;
        memcpy(entry->mBytes, b, kBUXChunkBlockHeaderSize);
    }
    decodeBlockHeader(b, header);
    return true;
}

bool BUXCChunkStore::writeHeader(uint32_t offset, const BUXTChunkBlockHeader& header) {
    if (!isBlock(offset)) return false;
    uint8_t b[kBUXChunkBlockHeaderSize];
    encodeBlockHeader(header, b);
    return put(offset, b, sizeof b) == sizeof b;
}

bool BUXCChunkStore::writeFreeHead(uint32_t offset) {
    uint8_t b[4];
    put32(b, offset);
    if (put(kFreeHeadOffset, b, sizeof b) != sizeof b) return false;
    iFreeHead = offset;
    return true;
}

bool BUXCChunkStore::readHead(uint32_t id, uint32_t* offset, BUXTChunkBlockHeader* header, uint64_t ahead) {
    *offset = offsetOfId(id);
    return *offset && readHeader(*offset, header, ahead) && header->mKind == kBUXChunkKindHead;
}

uint32_t BUXCChunkStore::nextInChain(uint32_t offset, const BUXTChunkBlockHeader& current, BUXTChunkBlockHeader* header,
                                     uint64_t ahead) {
    const uint32_t next = current.mNext;
    if (next == 0 || !readHeader(next, header, ahead)) return 0;
    // Only a continuation that points back here belongs to this chain: a damaged link can
    // neither loop nor cross into another chain or the free list.
    if (header->mKind != kBUXChunkKindContinuation || header->mPrevious != offset) return 0;
    return next;
}
