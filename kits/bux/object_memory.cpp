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
// A thread's first span, and the largest: each new span of a thread doubles the last one, so a
// thread that makes few blocks takes little memory and a busy one takes new memory rarely.
constexpr size_t kSpanFirst = 64 * 1024;
constexpr unsigned kSpanDoublings = 4;  // up to 1 MiB
constexpr uint32_t kLocalMax = BUXTSmallBlockCache::kLocalMax;
// Bytes carved from the span into a list at once (at least kCarveMin blocks).
constexpr size_t kCarveBytes = 4096;
constexpr uint32_t kCarveMin = 16;
// Lists a class's shared stack holds apart; beyond that a list joins the bottom one.
constexpr uint32_t kSharedSlots = 64;

typedef BUXTSmallBlockCache::Block FreeBlock;
typedef BUXTSmallBlockCache::List LocalList;

enum : uint8_t { kNew = 0, kLive = BUXTSmallBlockCache::kLive, kEnded = 2 };

unsigned classOf(size_t size) { return unsigned((size - 1) / kGrain); }
size_t blockSize(unsigned c) { return (c + 1) * kGrain; }

// A chain of free blocks of one class: `count` blocks from `head` to `tail`.
struct Chain {
    FreeBlock* head;
    FreeBlock* tail;
    uint32_t count;
};

// The shared lists of one class: a stack of whole chains, each handed over (and taken back) in
// one step under the class's own lock.
struct alignas(64) SharedClass {
    std::mutex lock;
    uint32_t depth = 0;
    Chain chains[kSharedSlots];

    void push(const Chain& chain) {
        std::lock_guard<std::mutex> guard(lock);
        if (depth < kSharedSlots) {
            chains[depth++] = chain;
            return;
        }
        Chain& bottom = chains[0];
        chain.tail->mNext = bottom.head;
        bottom.head = chain.head;
        bottom.count += chain.count;
    }
    bool take(Chain* chain) {
        std::lock_guard<std::mutex> guard(lock);
        if (!depth) return false;
        *chain = chains[--depth];
        return true;
    }
    // One block, for threads that have no lists of their own (ended).
    void pushOne(FreeBlock* block) {
        std::lock_guard<std::mutex> guard(lock);
        if (depth && chains[depth - 1].count < kLocalMax) {
            Chain& top = chains[depth - 1];
            block->mNext = top.head;
            top.head = block;
            ++top.count;
            return;
        }
        block->mNext = nullptr;
        Chain one{block, block, 1};
        if (depth < kSharedSlots) {
            chains[depth++] = one;
            return;
        }
        block->mNext = chains[0].head;
        chains[0].head = block;
        ++chains[0].count;
    }
    FreeBlock* takeOne() {
        std::lock_guard<std::mutex> guard(lock);
        if (!depth) return nullptr;
        Chain& top = chains[depth - 1];
        FreeBlock* block = top.head;
        top.head = block->mNext;
        if (--top.count == 0) --depth;
        return block;
    }
};
SharedClass gShared[kClasses];

// Rests of spans not carved yet, left by threads that ended or moved to a new span; the next
// thread that needs a span takes one of these first. The record lives at the start of the rest.
struct SpanRest {
    SpanRest* next;
    char* end;
};
std::mutex gRestLock;
SpanRest* gRests = nullptr;  // under gRestLock
constexpr size_t kRestMin = 4 * kBUXSmallBlockMax;

// Hands back the rest of a span: a long rest for another thread to carve, a short one as
// blocks of the largest classes that fit.
void giveBackTail(char* cursor, char* end) {
    if (end - cursor >= ptrdiff_t(kRestMin)) {
        SpanRest* rest = reinterpret_cast<SpanRest*>(cursor);
        rest->end = end;
        std::lock_guard<std::mutex> guard(gRestLock);
        rest->next = gRests;
        gRests = rest;
        return;
    }
    while (end - cursor >= ptrdiff_t(kGrain)) {
        size_t size = size_t(end - cursor) < kBUXSmallBlockMax ? size_t(end - cursor) / kGrain * kGrain
                                                                  : kBUXSmallBlockMax;
        gShared[classOf(size)].pushOne(reinterpret_cast<FreeBlock*>(cursor));
        cursor += size;
    }
}

// A rest left by another thread, or a new span; false when memory runs out.
bool takeSpan(BUXTSmallBlockCache& t, char** cursor, char** end) {
    {
        std::lock_guard<std::mutex> guard(gRestLock);
        if (SpanRest* rest = gRests) {
            gRests = rest->next;
            *cursor = reinterpret_cast<char*>(rest);
            *end = rest->end;
            return true;
        }
    }
    size_t bytes = kSpanFirst << (t.mSpans < kSpanDoublings ? t.mSpans : kSpanDoublings);
    void* span = nullptr;
    if (posix_memalign(&span, kGrain, bytes) != 0) return false;
    ++t.mSpans;
    *cursor = static_cast<char*>(span);
    *end = *cursor + bytes;
    return true;
}

// At the thread's end its lists go to the shared stacks; later calls on the thread use those.
void releaseThreadCache() {
    BUXTSmallBlockCache& t = tBUXSmallBlocks;
    t.mState = kEnded;
    for (unsigned c = 0; c < kClasses; ++c) {
        LocalList& l = t.mLists[c];
        if (l.mHead) {
            l.mTail->mNext = nullptr;
            gShared[c].push(Chain{l.mHead, l.mTail, l.mCount});
        }
        l = LocalList{};
    }
    giveBackTail(t.mCursor, t.mEnd);
    t.mCursor = t.mEnd = nullptr;
}

// The thread's end is heard through a thread-specific key rather than a thread_local
// destructor: key destructors run after every thread_local destructor (whose frees then still
// reach the thread's lists), and a key set while other key destructors run is still honoured.
pthread_key_t gExitKey;
bool gExitKeyMade = false;

void onThreadExit(void*) { releaseThreadCache(); }

// A fork made while another thread moves blocks must not leave the child with a lock held.
void lockForFork() {
    for (SharedClass& s : gShared) s.lock.lock();
    gRestLock.lock();
}
void unlockAfterFork() {
    gRestLock.unlock();
    for (SharedClass& s : gShared) s.lock.unlock();
}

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
    if (FreeBlock* block = gShared[c].takeOne()) return block;
    void* span = nullptr;
    // A thread that has ended carves no span of its own: the block gets one to itself.
    if (posix_memalign(&span, kGrain, blockSize(c)) != 0) return nullptr;
    return span;
}

// Fills the thread's empty list of a class: a whole list from the shared stack, else blocks
// carved from the span. Gives one block.
void* refill(BUXTSmallBlockCache& t, unsigned c) {
    LocalList& l = t.mLists[c];
    Chain chain;
    if (gShared[c].take(&chain)) {
        l.mHead = chain.head->mNext;
        l.mTail = chain.tail;
        l.mCount = chain.count - 1;
        return chain.head;
    }
    size_t size = blockSize(c);
    if (size_t(t.mEnd - t.mCursor) < size) {
        char* cursor = nullptr;
        char* end = nullptr;
        if (!takeSpan(t, &cursor, &end)) return nullptr;
        giveBackTail(t.mCursor, t.mEnd);
        t.mCursor = cursor;
        t.mEnd = end;
    }
    // The first block is the caller's; the others, in address order, make the list.
    size_t fit = size_t(t.mEnd - t.mCursor) / size;
    size_t want = kCarveBytes / size > kCarveMin ? kCarveBytes / size : kCarveMin;
    uint32_t n = uint32_t(fit < want ? fit : want);
    char* first = t.mCursor;
    t.mCursor += size_t(n) * size;
    if (n > 1) {
        char* p = first + size;
        l.mHead = reinterpret_cast<FreeBlock*>(p);
        for (uint32_t k = 2; k < n; ++k, p += size) reinterpret_cast<FreeBlock*>(p)->mNext = reinterpret_cast<FreeBlock*>(p + size);
        reinterpret_cast<FreeBlock*>(p)->mNext = nullptr;
        l.mTail = reinterpret_cast<FreeBlock*>(p);
        l.mCount = n - 1;
    }
    return first;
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
    LocalList& l = t.mLists[c];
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
            gShared[c].pushOne(freed);
            return;
        }
    }
    LocalList& l = t.mLists[c];
    if (l.mCount >= kLocalMax) {
        // A full list goes to the shared stack whole; the freed block starts a new one.
        l.mTail->mNext = nullptr;
        gShared[c].push(Chain{l.mHead, l.mTail, l.mCount});
        l = LocalList{};
    }
    freed->mNext = l.mHead;
    if (!l.mHead) l.mTail = freed;
    l.mHead = freed;
    ++l.mCount;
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
