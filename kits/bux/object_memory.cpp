#include "bux/object_memory.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if BUX_SMALL_BLOCKS_DIRECT

void* BUXFSmallBlockAlloc(size_t size) noexcept { return std::malloc(size ? size : 1); }

void BUXFSmallBlockFree(void* block, size_t) noexcept { std::free(block); }

void* BUXFSmallBlockRealloc(void* block, size_t, size_t newSize) noexcept {
    return std::realloc(block, newSize ? newSize : 1);
}

#else

namespace {

constexpr size_t kGrain = BUXTSmallBlockCache::kGrain;
constexpr unsigned kClasses = kBUXSmallBlockMax / kGrain;
constexpr size_t kSpanBytes = 64 * 1024;
// Blocks a thread keeps per class before it hands half of them to the shared list, and blocks
// moved from the shared list (or carved) at once.
constexpr uint32_t kLocalMax = BUXTSmallBlockCache::kLocalMax;
constexpr uint32_t kBatch = 32;

typedef BUXTSmallBlockCache::Block FreeBlock;

enum : uint8_t { kNew = 0, kLive = BUXTSmallBlockCache::kLive, kEnded = 2 };

struct SharedList {
    FreeBlock* head;
    uint64_t count;
};
// One lock for every shared list: blocks move in batches, so it is taken rarely.
std::mutex gSharedLock;
SharedList gShared[kClasses];

unsigned classOf(size_t size) { return unsigned((size - 1) / kGrain); }
size_t blockSize(unsigned c) { return (c + 1) * kGrain; }

void sharedPush(unsigned c, FreeBlock* first, FreeBlock* last, uint32_t n) {
    std::lock_guard<std::mutex> guard(gSharedLock);
    last->mNext = gShared[c].head;
    gShared[c].head = first;
    gShared[c].count += n;
}

// Rests of spans not carved yet, left by threads that ended or moved to a new span; the next
// thread that needs a span takes one of these first. The record lives at the start of the rest.
struct SpanRest {
    SpanRest* next;
    char* end;
};
SpanRest* gRests = nullptr;  // under gSharedLock
constexpr size_t kRestMin = 4 * kBUXSmallBlockMax;

// Hands back the rest of a span: a long rest for another thread to carve, a short one as
// blocks of the largest classes that fit.
void giveBackTail(char* cursor, char* end) {
    if (end - cursor >= ptrdiff_t(kRestMin)) {
        SpanRest* rest = reinterpret_cast<SpanRest*>(cursor);
        rest->end = end;
        std::lock_guard<std::mutex> guard(gSharedLock);
        rest->next = gRests;
        gRests = rest;
        return;
    }
    while (end - cursor >= ptrdiff_t(kGrain)) {
        size_t size = size_t(end - cursor) < kBUXSmallBlockMax ? size_t(end - cursor) / kGrain * kGrain
                                                                  : kBUXSmallBlockMax;
        FreeBlock* block = reinterpret_cast<FreeBlock*>(cursor);
        sharedPush(classOf(size), block, block, 1);
        cursor += size;
    }
}

// A rest left by another thread, or a new span; false when memory runs out.
bool takeSpan(char** cursor, char** end) {
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        if (SpanRest* rest = gRests) {
            gRests = rest->next;
            *cursor = reinterpret_cast<char*>(rest);
            *end = rest->end;
            return true;
        }
    }
    void* span = nullptr;
    if (posix_memalign(&span, kGrain, kSpanBytes) != 0) return false;
    *cursor = static_cast<char*>(span);
    *end = *cursor + kSpanBytes;
    return true;
}

// At the thread's end its blocks go to the shared lists; later calls on the thread use those.
void releaseThreadCache() {
    BUXTSmallBlockCache& t = tBUXSmallBlocks;
    for (unsigned c = 0; c < kClasses; ++c) {
        BUXTSmallBlockCache::List& l = t.mLists[c];
        if (!l.mHead) continue;
        FreeBlock* last = l.mHead;
        while (last->mNext) last = last->mNext;
        sharedPush(c, l.mHead, last, l.mCount);
        l.mHead = nullptr;
        l.mCount = 0;
    }
    giveBackTail(t.mCursor, t.mEnd);
    t.mCursor = t.mEnd = nullptr;
    t.mState = kEnded;
}

// The thread's end is heard through a thread-specific key rather than a thread_local
// destructor: key destructors run after every thread_local destructor (whose frees then still
// reach the thread's lists), and a key set while other key destructors run is still honoured.
pthread_key_t gExitKey;
bool gExitKeyMade = false;

void onThreadExit(void*) { releaseThreadCache(); }

// A fork made while another thread moves blocks must not leave the child with the lock held.
void lockForFork() { gSharedLock.lock(); }
void unlockAfterFork() { gSharedLock.unlock(); }

void enroll(BUXTSmallBlockCache& t) {
    static std::once_flag setUp;
    std::call_once(setUp, [] {
        gExitKeyMade = pthread_key_create(&gExitKey, onThreadExit) == 0;
        pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
    });
    t.mState = kLive;
    // Without the key the thread's blocks could not be handed back at its end: it then works
    // straight on the shared lists.
    if (!gExitKeyMade || pthread_setspecific(gExitKey, &t) != 0) t.mState = kEnded;
}

void* sharedAlloc(unsigned c) {
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        if (FreeBlock* block = gShared[c].head) {
            gShared[c].head = block->mNext;
            --gShared[c].count;
            return block;
        }
    }
    void* span = nullptr;
    // A thread that has ended carves no span of its own: the block gets one to itself.
    if (posix_memalign(&span, kGrain, blockSize(c)) != 0) return nullptr;
    return span;
}

// Fills the thread's list of a class, from the shared list or by carving; gives one block.
void* refill(BUXTSmallBlockCache& t, unsigned c) {
    BUXTSmallBlockCache::List& l = t.mLists[c];
    {
        std::lock_guard<std::mutex> guard(gSharedLock);
        SharedList& s = gShared[c];
        for (uint32_t n = 0; n < kBatch && s.head; ++n) {
            FreeBlock* block = s.head;
            s.head = block->mNext;
            --s.count;
            block->mNext = l.mHead;
            l.mHead = block;
            ++l.mCount;
        }
    }
    if (!l.mHead) {
        size_t size = blockSize(c);
        for (uint32_t n = 0; n < kBatch; ++n) {
            if (size_t(t.mEnd - t.mCursor) < size) {
                if (n > 0) break;
                char* cursor = nullptr;
                char* end = nullptr;
                if (!takeSpan(&cursor, &end)) return nullptr;
                giveBackTail(t.mCursor, t.mEnd);
                t.mCursor = cursor;
                t.mEnd = end;
            }
            FreeBlock* block = reinterpret_cast<FreeBlock*>(t.mCursor);
            t.mCursor += size;
            block->mNext = l.mHead;
            l.mHead = block;
            ++l.mCount;
        }
    }
    FreeBlock* block = l.mHead;
    l.mHead = block->mNext;
    --l.mCount;
    return block;
}

// Hands the older half of a long list to the shared list.
void spill(BUXTSmallBlockCache::List& l, unsigned c) {
    FreeBlock* last = l.mHead;
    for (uint32_t n = 1; n < kLocalMax / 2; ++n) last = last->mNext;
    FreeBlock* first = last->mNext;
    last->mNext = nullptr;
    uint32_t moved = l.mCount - kLocalMax / 2;
    l.mCount = kLocalMax / 2;
    FreeBlock* tail = first;
    while (tail->mNext) tail = tail->mNext;
    sharedPush(c, first, tail, moved);
}

}  // namespace

constinit thread_local BUXTSmallBlockCache tBUXSmallBlocks{};

void* BUXFSmallBlockAllocSlow(size_t size) noexcept {
    if (size > kBUXSmallBlockMax) return std::malloc(size);
    unsigned c = classOf(size ? size : 1);
    BUXTSmallBlockCache& t = tBUXSmallBlocks;
    if (t.mState != kLive) {
        if (t.mState == kNew) enroll(t);
        if (t.mState == kEnded) return sharedAlloc(c);
    }
    BUXTSmallBlockCache::List& l = t.mLists[c];
    if (FreeBlock* block = l.mHead) {
        l.mHead = block->mNext;
        --l.mCount;
        return block;
    }
    return refill(t, c);
}

void BUXFSmallBlockFreeSlow(void* block, size_t size) noexcept {
    if (!block) return;
    if (size > kBUXSmallBlockMax) {
        std::free(block);
        return;
    }
    unsigned c = classOf(size ? size : 1);
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    BUXTSmallBlockCache& t = tBUXSmallBlocks;
    if (t.mState != kLive) {
        if (t.mState == kNew) enroll(t);
        if (t.mState == kEnded) {
            sharedPush(c, freed, freed, 1);
            return;
        }
    }
    BUXTSmallBlockCache::List& l = t.mLists[c];
    freed->mNext = l.mHead;
    l.mHead = freed;
    if (++l.mCount > kLocalMax) spill(l, c);
}

void* BUXFSmallBlockRealloc(void* block, size_t oldSize, size_t newSize) noexcept {
    if (!block) return BUXFSmallBlockAlloc(newSize);
    if (oldSize > kBUXSmallBlockMax && newSize > kBUXSmallBlockMax) return std::realloc(block, newSize);
    if (oldSize <= kBUXSmallBlockMax && newSize <= kBUXSmallBlockMax &&
        classOf(oldSize ? oldSize : 1) == classOf(newSize ? newSize : 1)) {
        return block;
    }
    void* moved = BUXFSmallBlockAlloc(newSize);
    if (!moved) return nullptr;
    std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
    BUXFSmallBlockFree(block, oldSize);
    return moved;
}

#endif
