// Memory for objects and small records. Blocks of up to kBUXSmallBlockMax (1 KiB) bytes come
// from per-thread free lists of 16-byte size classes, carved from spans that grow from 64 KiB to
// 2 MiB per thread (pages made present a step ahead of the carving; a busy thread's later spans
// on huge pages, whole). A thread's list that grows long goes whole, in one step, to its class's
// shared stack of lists, where a thread whose list ran empty takes a whole list back in one step;
// a thread that ends hands back all of its lists (and the rest of its span). So a block may be
// freed on any thread and is reused either way, and blocks made on one thread and freed on
// another flow back in long chains rather than one by one. Freed blocks are always reused before
// a new span is taken. Spans stay mapped for the whole run, but BUXFSmallBlockGiveBack hands the
// system the pages of the 2 MiB spans that only free blocks fill (after a large piece of work was
// dropped), and they are carved anew when needed. Larger blocks go to the C library.
//
// The caller passes the size again when it frees a block (objects do it through their sized
// `operator delete`). In the sanitizer builds (BUX_SMALL_BLOCKS_DIRECT, set by the build when
// QUOR_SANITIZE is given) every block goes straight to malloc and free, so that the sanitizers
// see each allocation and each use after free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

constexpr size_t kBUXSmallBlockMax = 1024;

// The sanitizer builds define BUX_SMALL_BLOCKS_DIRECT themselves; a sanitizer turned on by other
// means is recognised here.
#ifndef BUX_SMALL_BLOCKS_DIRECT
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BUX_SMALL_BLOCKS_DIRECT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BUX_SMALL_BLOCKS_DIRECT 1
#endif
#endif
#endif

#if BUX_SMALL_BLOCKS_DIRECT

// A block of at least `size` bytes, aligned for any scalar type, or nothing when memory runs out.
void* BUXFSmallBlockAlloc(size_t size) noexcept;
void BUXFSmallBlockFree(void* block, size_t size) noexcept;

#else

// A thread's free lists, one per 16-byte size class, and the part of its span not carved yet.
// Zero-initialised, so reaching it needs no per-thread set-up call; `mState` is 1 once the thread
// is enrolled (its end will hand its blocks back). Only this header's fast paths and
// object_memory.cpp touch it.
//
// A list knows its last block, so that it moves between a thread and the shared lists as one
// chain in one step. The fast paths below work on lists that hold between 1 and mLimit - 1
// blocks (freeing) or any block (allocating); a thread not enrolled or ended keeps every list
// empty, so those checks alone send it to the slow paths.
struct BUXTSmallBlockCache {
    struct Block {
        Block* mNext;
    };
    struct List {
        Block* mHead;
        Block* mTail;  // the last block while mHead is set
        uint32_t mCount;
        uint32_t mLimit;  // blocks the list holds before it goes to the shared stack whole
    };
    static constexpr size_t kGrain = 16;
    static constexpr uint8_t kLive = 1;

    List mLists[kBUXSmallBlockMax / kGrain];
    char* mCursor;
    char* mEnd;
    char* mPresent;  // the pages of the span up to here are present
    uint32_t mSpans;  // spans this thread has taken, which sets the size of the next one
    uint8_t mState;
};
extern constinit thread_local BUXTSmallBlockCache tBUXSmallBlocks;

// The paths of the two functions below that leave the thread's lists.
void* BUXFSmallBlockAllocSlow(size_t size) noexcept;
void BUXFSmallBlockFreeSlow(void* block, size_t size) noexcept;

// A block of at least `size` bytes, aligned for any scalar type (alignof(std::max_align_t): 16
// on 64-bit x86, 8 on 32-bit Arm; small blocks are aligned to 16 everywhere outside the
// sanitizer builds), or nothing when memory runs out. Its content is undefined.
inline void* BUXFSmallBlockAlloc(size_t size) noexcept {
    if (size - 1 < kBUXSmallBlockMax) {  // 1 to 1,024 bytes
        BUXTSmallBlockCache::List& l = tBUXSmallBlocks.mLists[(size - 1) / BUXTSmallBlockCache::kGrain];
        if (BUXTSmallBlockCache::Block* block = l.mHead) {
            BUXTSmallBlockCache::Block* next = block->mNext;
            l.mHead = next;
            --l.mCount;
            // Freed blocks come back in any order, so the next one is often out of the cache:
            // its line is fetched while the caller fills this one.
            __builtin_prefetch(next, 1);
            return block;
        }
    }
    return BUXFSmallBlockAllocSlow(size);
}

// Gives back a block made by BUXFSmallBlockAlloc(size) with the same size; nothing is ignored.
inline void BUXFSmallBlockFree(void* block, size_t size) noexcept {
    if (block && size - 1 < kBUXSmallBlockMax) {
        BUXTSmallBlockCache::List& l = tBUXSmallBlocks.mLists[(size - 1) / BUXTSmallBlockCache::kGrain];
        if (l.mCount - 1u < l.mLimit - 1u) {  // 1 to mLimit - 1 blocks
            BUXTSmallBlockCache::Block* freed = static_cast<BUXTSmallBlockCache::Block*>(block);
            freed->mNext = l.mHead;
            l.mHead = freed;
            ++l.mCount;
            return;
        }
    }
    BUXFSmallBlockFreeSlow(block, size);
}

#endif

// Hands the pages of the 2 MiB spans that hold nothing but free blocks on the shared stacks (and
// rests of spans not carved yet) back to the system, and keeps them to be carved anew; returns
// the bytes of those pages (pages handed back before and not carved since count again). Blocks
// in threads' own lists stay where they are. It takes every free block off the shared stacks at
// once and walks them with no lock held, on up to four threads of its own (a second or more
// after a gigabyte was freed), so the other threads go on meanwhile, taking new spans if they
// need blocks; it is meant for a program at rest all the same. 0 in the sanitizer builds, whose blocks are the C library's.
size_t BUXFSmallBlockGiveBack() noexcept;

// Changes a block's size as realloc does (the content up to the smaller size stays); nothing
// when memory runs out, the old block then being left as it was.
void* BUXFSmallBlockRealloc(void* block, size_t oldSize, size_t newSize) noexcept;

// An allocator for standard containers whose blocks are mostly small and short-lived (a record's
// few rules and children, a hash table's nodes, a queue's blocks): they come from the small-block
// lists, and larger ones (a large table's buckets) from the C library, as BUXFSmallBlockAlloc
// hands them out.
template <class T>
struct BUXTSmallBlockAllocator {
    using value_type = T;
    static_assert(alignof(T) <= 16, "small blocks are aligned to 16 bytes");

    BUXTSmallBlockAllocator() noexcept = default;
    template <class U>
    BUXTSmallBlockAllocator(const BUXTSmallBlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        void* block = BUXFSmallBlockAlloc(n * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t n) noexcept { BUXFSmallBlockFree(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const BUXTSmallBlockAllocator<U>&) const noexcept {
        return true;
    }
};

// Gives a plain structure made and freed with new and delete (a record's climb, answers kept for
// a moment) its blocks from the small-block lists: `struct T : BUXTSmallBlockNew { ... }`.
struct BUXTSmallBlockNew {
    static void* operator new(size_t size) {
        void* block = BUXFSmallBlockAlloc(size);
        if (!block) throw std::bad_alloc();
        return block;
    }
    static void* operator new(size_t size, const std::nothrow_t&) noexcept { return BUXFSmallBlockAlloc(size); }
    static void operator delete(void* block, size_t size) noexcept { BUXFSmallBlockFree(block, size); }
};
