// Fixed-size block allocator. A chunk is one zero-filled allocation: a small header, then its
// blocks, each a link (one pointer, used while the block is free) followed by the block's bytes.
// Links are read and written with memcpy: with a block size that is a multiple of 4 they are not
// always aligned for a pointer.
#include <cstdlib>
#include <cstring>

#include "bux/toolbox.h"

struct BUXTMemoryChunk {
    BUXTMemoryChunk* mNext;  // the next younger chunk of the zone
    uint32_t mBlockSize;
    uint32_t mBlockCount;
    // blocks follow
};

struct BUXTMemoryZone {
    uint32_t mBlockSize;
    uint32_t mBlocksPerChunk;
    BUXTMemoryChunk* mFirst;  // the oldest chunk
    BUXTMemoryChunk* mLast;   // the newest chunk
    uint8_t* mFree;           // the link of the first free block, or nothing
};

namespace {

constexpr size_t kLinkSize = sizeof(void*);

size_t blockStride(uint32_t blockSize) { return kLinkSize + blockSize; }

uint8_t* firstBlock(BUXTMemoryChunk* chunk) {
    return reinterpret_cast<uint8_t*>(chunk) + ((sizeof(BUXTMemoryChunk) + 7) & ~size_t(7));
}

uint8_t* readLink(const uint8_t* link) {
    uint8_t* next;
    memcpy(&next, link, kLinkSize);
    return next;
}

void writeLink(uint8_t* link, uint8_t* next) { memcpy(link, &next, kLinkSize); }

// Makes every block of the chunk free, in address order, each in front of the previous one.
void linkBlocks(BUXTMemoryZone* zone, BUXTMemoryChunk* chunk) {
    uint8_t* block = firstBlock(chunk);
    size_t stride = blockStride(chunk->mBlockSize);
    for (uint32_t i = 0; i < chunk->mBlockCount; i++, block += stride) {
        writeLink(block, zone->mFree);
        zone->mFree = block;
    }
}

}  // namespace

BUXTMemoryChunk* BUXFMemoryZoneChunkAlloc(BUXTMemoryZone* zone) {
    if (!zone) return nullptr;
    size_t header = (sizeof(BUXTMemoryChunk) + 7) & ~size_t(7);
    size_t stride = blockStride(zone->mBlockSize);
    if (zone->mBlocksPerChunk > (SIZE_MAX - header) / stride) return nullptr;
    void* memory = calloc(1, header + stride * zone->mBlocksPerChunk);
    if (!memory) return nullptr;
    BUXTMemoryChunk* chunk = static_cast<BUXTMemoryChunk*>(memory);
    chunk->mBlockSize = zone->mBlockSize;
    chunk->mBlockCount = zone->mBlocksPerChunk;
    return chunk;
}

void BUXFMemoryZoneChunkFree(BUXTMemoryChunk* chunk) { free(chunk); }

void BUXFMemoryZoneChunksFree(BUXTMemoryChunk* first) {
    while (first) {
        BUXTMemoryChunk* next = first->mNext;
        BUXFMemoryZoneChunkFree(first);
        first = next;
    }
}

void BUXFMemoryZoneAddChunkToPool(BUXTMemoryZone* zone, BUXTMemoryChunk* chunk) {
    if (!zone || !chunk) return;
    chunk->mNext = nullptr;
    if (zone->mLast) zone->mLast->mNext = chunk;
    else zone->mFirst = chunk;
    zone->mLast = chunk;
    linkBlocks(zone, chunk);
}

BUXTMemoryZone* BUXFMemoryZoneCreate(uint32_t blockSize, uint32_t blocksPerChunk, uint32_t initialBlocks) {
    if (blockSize % 4 != 0 || blocksPerChunk == 0) return nullptr;
    BUXTMemoryZone* zone = static_cast<BUXTMemoryZone*>(calloc(1, sizeof(BUXTMemoryZone)));
    if (!zone) return nullptr;
    zone->mBlockSize = blockSize;
    zone->mBlocksPerChunk = blocksPerChunk;
    uint32_t chunks = initialBlocks / blocksPerChunk + (initialBlocks % blocksPerChunk ? 1 : 0);
    for (uint32_t i = 0; i < chunks; i++) {
        BUXTMemoryChunk* chunk = BUXFMemoryZoneChunkAlloc(zone);
        if (!chunk) {
            BUXFMemoryZoneDelete(zone);
            return nullptr;
        }
        BUXFMemoryZoneAddChunkToPool(zone, chunk);
    }
    return zone;
}

void* BUXFMemoryZoneBorrow(BUXTMemoryZone* zone) {
    if (!zone) return nullptr;
    if (!zone->mFree) {
        BUXTMemoryChunk* chunk = BUXFMemoryZoneChunkAlloc(zone);
        if (!chunk) return nullptr;
        BUXFMemoryZoneAddChunkToPool(zone, chunk);
    }
    uint8_t* link = zone->mFree;
    zone->mFree = readLink(link);
    return link + kLinkSize;
}

void BUXFMemoryZoneReturn(BUXTMemoryZone* zone, void* block) {
    if (!zone || !block) return;
    uint8_t* link = static_cast<uint8_t*>(block) - kLinkSize;
    writeLink(link, zone->mFree);
    zone->mFree = link;
}

void BUXFMemoryZoneRevert(BUXTMemoryZone* zone) {
    if (!zone) return;
    zone->mFree = nullptr;
    for (BUXTMemoryChunk* chunk = zone->mFirst; chunk; chunk = chunk->mNext) linkBlocks(zone, chunk);
}

void BUXFMemoryZoneDelete(BUXTMemoryZone* zone) {
    if (!zone) return;
    BUXFMemoryZoneChunksFree(zone->mFirst);
    free(zone);
}
