#include "bux/release_pool.h"

#include <pthread.h>
#include <cstdlib>

#include "bux/log.h"

BUX_IMPLEMENT_CLASS(BUXCAutoreleasePool);

namespace {

// The thread slot of the pools. A thread_local pointer does the work of the thread-specific
// key; the creation status is kept so that a failed start-up refuses new pools.
thread_local BUXCAutoreleasePool* tCurrentPool = nullptr;
bool gSlotReady = false;

}  // namespace

struct BUXCAutoreleasePool::Chunk {
    BUXBObject* slots[64];
    uint32_t count;
    Chunk* older;
};

namespace {

// Freed chunks wait in a short per-thread list for the next pushes: a pool drained once per
// document or per loop pass then allocates nothing. The list is plain thread storage (no
// destructor of its own, so it can be reached at any point of the thread's end); a separate
// owner frees it when the thread ends, and from then on chunks go straight to the C library.
constexpr uint32_t kSpareChunksMax = 16;

struct SpareChunks {
    BUXCAutoreleasePool::Chunk* head;
    uint32_t count;
    bool enrolled;
    bool ended;
};
thread_local SpareChunks tSpareChunks;

struct SpareChunksOwner {
    bool armed = false;
    ~SpareChunksOwner() {
        SpareChunks& spare = tSpareChunks;
        while (BUXCAutoreleasePool::Chunk* chunk = spare.head) {
            spare.head = chunk->older;
            free(chunk);
        }
        spare.count = 0;
        spare.ended = true;
    }
};
thread_local SpareChunksOwner tSpareChunksOwner;

BUXCAutoreleasePool::Chunk* takeChunk() {
    SpareChunks& spare = tSpareChunks;
    if (BUXCAutoreleasePool::Chunk* chunk = spare.head) {
        spare.head = chunk->older;
        --spare.count;
        return chunk;
    }
    return static_cast<BUXCAutoreleasePool::Chunk*>(malloc(sizeof(BUXCAutoreleasePool::Chunk)));
}

void giveBackChunk(BUXCAutoreleasePool::Chunk* chunk) {
    SpareChunks& spare = tSpareChunks;
    if (!spare.ended && spare.count < kSpareChunksMax) {
        if (!spare.enrolled) {
            tSpareChunksOwner.armed = true;  // the owner's destructor now runs when the thread ends
            spare.enrolled = true;
        }
        chunk->older = spare.head;
        spare.head = chunk;
        ++spare.count;
        return;
    }
    free(chunk);
}

}  // namespace

void BUXCAutoreleasePool::startupHook() { gSlotReady = true; }
void BUXCAutoreleasePool::exitHook() { gSlotReady = false; }

BUXCAutoreleasePool* BUXCAutoreleasePool::init() {
    if (!gSlotReady) {
        BUXFLog("0x%p BUXCAutoreleasePool cannot be created!", static_cast<void*>(this));
        BUXBObject::dealloc();
        return nullptr;
    }
    buxMarkCustomCount();
    iHead = nullptr;
    iPrevious = tCurrentPool;
    tCurrentPool = this;
    return this;
}

BUXBObject* BUXCAutoreleasePool::push(BUXBObject* object) {
    Chunk* head = iHead;
    if (!head || head->count == 64) {
        Chunk* fresh = takeChunk();
        if (!fresh) {
            BUXFLog("0x%p BUXCAutoreleasePool couldn't allocate, object leak!", static_cast<void*>(this));
            return nullptr;
        }
        fresh->count = 0;
        fresh->older = head;
        iHead = head = fresh;
    }
    head->slots[head->count++] = object;
    return object;
}

void BUXCAutoreleasePool::sink() {
    while (Chunk* chunk = iHead) {
        iHead = chunk->older;  // detach first: releases may push onto this pool again
        for (uint32_t i = 0; i < chunk->count; i++) chunk->slots[i]->release();
        giveBackChunk(chunk);
    }
}

uint64_t BUXCAutoreleasePool::pendingCount() const {
    uint64_t n = 0;
    for (const Chunk* c = iHead; c; c = c->older) n += c->count;
    return n;
}

BUXBObject* BUXCAutoreleasePool::autorelease() {
    BUXFLog("0x%p BUXCAutoreleasePool cannot be autoretained!", static_cast<void*>(this));
    return this;
}

BUXBObject* BUXCAutoreleasePool::customRetain() {
    BUXFLog("0x%p BUXCAutoreleasePool cannot be retained!", static_cast<void*>(this));
    return this;
}

void BUXCAutoreleasePool::customRelease() { dealloc(); }

void BUXCAutoreleasePool::dealloc() {
    sink();
    if (tCurrentPool == this) {
        tCurrentPool = iPrevious;
    } else {
        BUXFLog("0x%p BUXCAutoreleasePool deallocated without being the top!", static_cast<void*>(this));
        // Keep the thread's stack sound: a newer pool that named this one as its previous
        // pool now names this pool's previous one.
        for (BUXCAutoreleasePool* p = tCurrentPool; p; p = p->iPrevious) {
            if (p->iPrevious == this) {
                p->iPrevious = iPrevious;
                break;
            }
        }
    }
    BUXBObject::dealloc();
}

BUXCAutoreleasePool* BUXCAutoreleasePool::swapWith(BUXCAutoreleasePool* pool) {
    BUXCAutoreleasePool* old = tCurrentPool;
    tCurrentPool = pool;
    return old;
}

BUXBObject* BUXCAutoreleasePool::staticPush(BUXBObject* object) {
    BUXCAutoreleasePool* pool = tCurrentPool;
    if (!pool) {
        BUXFLog("0x%p No BUXCAutoreleasePool!", static_cast<void*>(staticClass()));
        return nullptr;
    }
    return pool->push(object);
}

BUXCAutoreleasePool* BUXCAutoreleasePool::localPool() { return tCurrentPool; }
