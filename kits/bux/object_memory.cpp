#include "bux/object_memory.h"

#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if BUX_SMALL_BLOCKS_DIRECT

void* BUXFSmallBlockAlloc(size_t size) noexcept { return std::malloc(size ? size : 1); }

void BUXFSmallBlockFree(void* block, size_t) noexcept { std::free(block); }

void* BUXFSmallBlockRealloc(void* block, size_t, size_t newSize) noexcept {
    return std::realloc(block, newSize ? newSize : 1);
}

size_t BUXFSmallBlockGiveBack() noexcept { return 0; }

#else

namespace {

constexpr size_t kGrain = BUXTSmallBlockCache::kGrain;
constexpr unsigned kClasses = kBUXSmallBlockMax / kGrain;
// A thread's first span: each new span of a thread doubles the last one up to 512 KiB, and the
// spans after those are 2 MiB, so a thread that makes few blocks takes little memory and a busy
// one takes new memory rarely.
constexpr size_t kSpanFirst = 64 * 1024;
constexpr unsigned kSpanDoublings = 4;
constexpr size_t kHugeSpan = 2 * 1024 * 1024;
// A thread's 2 MiB spans on small pages: its next ones lie on huge pages (`mapSpan`), once it has
// carved some 3 MiB and shown itself busy.
constexpr unsigned kSmallPagedSpans = 1;
constexpr size_t kPage = 4096;
// Bytes of a thread's first span made present at once (see makePresent).
constexpr size_t kPresentFirst = 16 * 1024;
// Blocks a thread's list holds before it goes to the shared stack: 1,024, or 64 KiB of blocks
// for the larger classes.
constexpr uint32_t kLocalMax = 1024;
constexpr size_t kLocalBytes = 64 * 1024;
uint32_t limitOf(unsigned c) {
    size_t size = (c + 1) * kGrain;
    return kLocalBytes / size < kLocalMax ? uint32_t(kLocalBytes / size) : kLocalMax;
}
// Bytes carved from the span into a list at once (at least kCarveMin blocks).
constexpr size_t kCarveBytes = 4096;
constexpr uint32_t kCarveMin = 16;
// Lists a class's shared stack holds apart in its own room; beyond that the stack moves to pages
// of its own, twice as large each time, up to kSharedSlotsMax lists, past which a list joins the
// bottom one. Lists kept apart are walked side by side when free pages are handed back.
constexpr uint32_t kSharedSlots = 64;
constexpr uint32_t kSharedSlotsMax = 1u << 20;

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
    uint32_t limit = kLocalMax;
    uint32_t capacity = kSharedSlots;
    Chain* grown = nullptr;  // the stack's pages once it outgrew its own room
    Chain own[kSharedSlots];

    Chain* chains() { return grown ? grown : own; }
    // Room for twice as many lists, on pages mapped here (the small blocks' locks may be held:
    // nothing of the C library's is called); false when there is none.
    bool grow() {
        if (capacity >= kSharedSlotsMax) return false;
        const size_t bytes = size_t(capacity) * 2 * sizeof(Chain);
        void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED) return false;
        std::memcpy(room, chains(), size_t(depth) * sizeof(Chain));
        if (grown) munmap(grown, size_t(capacity) * sizeof(Chain));
        grown = static_cast<Chain*>(room);
        capacity *= 2;
        return true;
    }
    void push(const Chain& chain) {
        std::lock_guard<std::mutex> guard(lock);
        pushHeld(chain);
    }
    // The same, with the lock held by the caller.
    void pushHeld(const Chain& chain) {
        if (depth < capacity || grow()) {
            chains()[depth++] = chain;
            return;
        }
        Chain& bottom = chains()[0];
        chain.tail->mNext = bottom.head;
        bottom.head = chain.head;
        bottom.count += chain.count;
    }
    bool take(Chain* chain) {
        std::lock_guard<std::mutex> guard(lock);
        if (!depth) return false;
        *chain = chains()[--depth];
        return true;
    }
    // One block, for threads that have no lists of their own (ended).
    void pushOne(FreeBlock* block) {
        std::lock_guard<std::mutex> guard(lock);
        Chain* all = chains();
        if (depth && all[depth - 1].count < limit) {
            Chain& top = all[depth - 1];
            block->mNext = top.head;
            top.head = block;
            ++top.count;
            return;
        }
        block->mNext = nullptr;
        pushHeld(Chain{block, block, 1});
    }
    FreeBlock* takeOne() {
        std::lock_guard<std::mutex> guard(lock);
        if (!depth) return nullptr;
        Chain& top = chains()[depth - 1];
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
// Runs of pages handed back to the system, carved anew (after the rests) when a thread needs a
// span: kept here rather than as rests, whose record would bring a page of each back at once.
struct GivenRun {
    char* from;
    char* to;
};
std::vector<GivenRun> gGivenRuns;  // under gRestLock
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

// The 2 MiB spans, by address, whose free pages may be handed back to the system.
std::mutex gSpanLock;
std::vector<uintptr_t> gHugeSpans;  // under gSpanLock

// A new span of `bytes`, or nothing. Its pages are made present as it is carved (`makePresent`).
// The 2 MiB spans are aligned to their size, so that a block's span is found from its address
// when free pages are handed back. `huge` spans lie on huge pages where the system gives them:
// the whole span is resident from its first touch, but it comes in with one fault instead of
// 512, and a page fault costs tens of microseconds on some virtual machines (more than a
// hundred blocks' work). The others are kept off huge pages, so that only their carved part is
// resident.
void* mapSpan(size_t bytes, bool huge) {
    if (bytes < kHugeSpan) {
        void* span = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return span == MAP_FAILED ? nullptr : span;
    }
    void* raw = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t first = reinterpret_cast<uintptr_t>(raw);
    uintptr_t start = (first + kHugeSpan - 1) & ~uintptr_t(kHugeSpan - 1);
    if (start > first) munmap(raw, start - first);
    if (first + 2 * bytes > start + bytes) munmap(reinterpret_cast<void*>(start + bytes), first + 2 * bytes - start - bytes);
    void* span = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    madvise(span, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)huge;
#endif
    if (bytes == kHugeSpan) {
        // A span not noted is never handed back, which is all that is lost.
        std::lock_guard<std::mutex> guard(gSpanLock);
        try {
            gHugeSpans.push_back(start);
        } catch (const std::bad_alloc&) {
        }
    }
    return span;
}

// Makes the pages of the thread's span present up to a step past the cursor, in one system call:
// page faults are dear (on virtual machines above all), and a thread that loads knowledge carves
// span after span. The step grows with the thread's spans (16 KiB in its first, 128 KiB from its
// fourth on), so a thread that makes few blocks keeps few pages and a busy one makes few calls,
// and a span's part not carved yet stays out of the resident size. Kernels without the call
// fault the pages in as they are touched.
void makePresent(BUXTSmallBlockCache& t) {
    unsigned doublings = t.mSpans == 0 ? 0 : t.mSpans - 1;
    size_t step = kPresentFirst << (doublings < kSpanDoublings ? doublings : kSpanDoublings - 1);
    uintptr_t from = reinterpret_cast<uintptr_t>(t.mPresent) & ~uintptr_t(kPage - 1);
    char* to = t.mEnd - t.mCursor > ptrdiff_t(step) ? t.mCursor + step : t.mEnd;
    t.mPresent = to;
#ifdef MADV_POPULATE_WRITE
    madvise(reinterpret_cast<void*>(from), size_t(to - reinterpret_cast<char*>(from)), MADV_POPULATE_WRITE);
#else
    (void)from;
#endif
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
        if (!gGivenRuns.empty()) {
            *cursor = gGivenRuns.back().from;
            *end = gGivenRuns.back().to;
            gGivenRuns.pop_back();
            return true;
        }
    }
    size_t bytes = t.mSpans < kSpanDoublings ? kSpanFirst << t.mSpans : kHugeSpan;
    void* span = mapSpan(bytes, t.mSpans >= kSpanDoublings + kSmallPagedSpans);
    if (!span) return false;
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
        l = LocalList{};  // a limit of 0: every free takes the slow path, to the shared stack
    }
    giveBackTail(t.mCursor, t.mEnd);
    t.mCursor = t.mEnd = t.mPresent = nullptr;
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
        for (unsigned c = 0; c < kClasses; ++c) gShared[c].limit = limitOf(c);
        gExitKeyMade = pthread_key_create(&gExitKey, onThreadExit) == 0;
        pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
    });
    t.mState = kLive;
    for (unsigned c = 0; c < kClasses; ++c) t.mLists[c].mLimit = limitOf(c);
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
        t.mPresent = cursor;
        t.mEnd = end;
    }
    // The first block is the caller's; the others, in address order, make the list.
    size_t fit = size_t(t.mEnd - t.mCursor) / size;
    size_t want = kCarveBytes / size > kCarveMin ? kCarveBytes / size : kCarveMin;
    uint32_t n = uint32_t(fit < want ? fit : want);
    char* first = t.mCursor;
    t.mCursor += size_t(n) * size;
    if (t.mCursor > t.mPresent) makePresent(t);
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
    if (l.mCount >= l.mLimit) {
        // A full list goes to the shared stack whole; the freed block starts a new one.
        l.mTail->mNext = nullptr;
        gShared[c].push(Chain{l.mHead, l.mTail, l.mCount});
        l.mHead = nullptr;  // the list keeps its limit
        l.mCount = 0;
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


namespace {

constexpr size_t kSpanWords = kHugeSpan / kGrain / 64;  // one bit per 16 bytes
constexpr size_t kSpanPages = kHugeSpan / kPage;
constexpr size_t kPageWords = kPage / kGrain / 64;

// Which bytes of the 2 MiB spans are free, and which of their pages are handed back.
class SpanBook {
public:
    explicit SpanBook(std::vector<uintptr_t> bases)
        : mBases(std::move(bases)),
          mFree(mBases.size() * kSpanWords, 0),
          mStarts(mBases.size() * kSpanWords, 0),
          mOthers(mBases.size() * kSpanWords, 0),
          mGiven(mBases.size() * kSpanPages, 0) {
        std::sort(mBases.begin(), mBases.end());
    }
    // The span holding the address, or -1.
    long spanOf(uintptr_t at) const {
        uintptr_t base = at & ~uintptr_t(kHugeSpan - 1);
        auto found = std::lower_bound(mBases.begin(), mBases.end(), base);
        return found != mBases.end() && *found == base ? long(found - mBases.begin()) : -1;
    }
    size_t spans() const { return mBases.size(); }
    // Notes a rest or run [from, to) free; the range lies inside one span. Its start is noted as
    // that of no block, so that the block before it ends there (eachFreeBlock).
    void markFree(uintptr_t from, uintptr_t to) {
        long s = spanOf(from);
        if (s < 0) return;
        uint64_t* bits = &mFree[size_t(s) * kSpanWords];
        size_t g = (from - mBases[size_t(s)]) / kGrain;
        const size_t end = (to - mBases[size_t(s)]) / kGrain;
        if (g < end) mOthers[size_t(s) * kSpanWords + g / 64] |= uint64_t(1) << (g % 64);
        for (; g < end && g % 64 != 0; ++g) bits[g / 64] |= uint64_t(1) << (g % 64);
        for (; g + 64 <= end; g += 64) bits[g / 64] = ~uint64_t(0);  // long rests and runs
        for (; g < end; ++g) bits[g / 64] |= uint64_t(1) << (g % 64);
    }
    // Notes a free block [from, to) (no more than kBUXSmallBlockMax bytes, inside one span) with
    // its words set atomically: the lists are walked on several threads at once, and blocks of
    // different threads' lists share words.
    // False for a block outside the spans, which is not noted.
    bool markBlock(uintptr_t from, uintptr_t to) {
        long s = spanOf(from);
        if (s < 0) return false;
        uint64_t* bits = &mFree[size_t(s) * kSpanWords];
        size_t g = (from - mBases[size_t(s)]) / kGrain;
        __atomic_fetch_or(&mStarts[size_t(s) * kSpanWords + g / 64], uint64_t(1) << (g % 64), __ATOMIC_RELAXED);
        const size_t end = (to - mBases[size_t(s)]) / kGrain;
        while (g < end) {
            const size_t word = g / 64;
            const size_t stop = std::min(end, (word + 1) * 64);
            const size_t width = stop - g;
            const uint64_t mask = (width == 64 ? ~uint64_t(0) : ((uint64_t(1) << width) - 1)) << (g % 64);
            __atomic_fetch_or(&bits[word], mask, __ATOMIC_RELAXED);
            g = stop;
        }
        return true;
    }
    // Calls visit(from, to) for every free block noted in span `s`, in address order, read from
    // the bitmaps alone: a block runs from its start to the next start of a block, rest or run,
    // or to the first byte not free. One pass over the bitmaps and the blocks in address order,
    // instead of a second walk of the lists, each step of which waits for memory.
    template <class F>
    void eachFreeBlock(size_t s, F visit) const {
        const uint64_t* free = &mFree[s * kSpanWords];
        const uint64_t* starts = &mStarts[s * kSpanWords];
        const uint64_t* others = &mOthers[s * kSpanWords];
        auto bit = [](const uint64_t* bits, size_t g) { return (bits[g / 64] >> (g % 64)) & 1; };
        constexpr size_t kGrains = kSpanWords * 64;
        constexpr size_t kBlockGrains = kBUXSmallBlockMax / kGrain;
        for (size_t w = 0; w < kSpanWords; ++w) {
            for (uint64_t word = starts[w]; word != 0; word &= word - 1) {
                const size_t g = w * 64 + size_t(__builtin_ctzll(word));
                const size_t limit = std::min(kGrains, g + kBlockGrains);
                size_t e = g + 1;
                while (e < limit && bit(free, e) && !bit(starts, e) && !bit(others, e)) ++e;
                // The blocks are written in address order: the lines a little ahead are fetched
                // meanwhile.
                __builtin_prefetch(reinterpret_cast<const void*>(mBases[s] + std::min(kGrains - 1, g + 32) * kGrain), 1);
                visit(mBases[s] + g * kGrain, mBases[s] + e * kGrain);
            }
        }
    }
    // Notes [from, to) (whole pages) handed back before: free, not present, and not to be handed
    // back again.
    void markGivenBefore(uintptr_t from, uintptr_t to) {
        markFree(from, to);
        long s = spanOf(from);
        if (s < 0) return;
        for (uintptr_t at = from; at < to; at += kPage) mGiven[pageOf(size_t(s), at)] |= kBefore;
    }
    // Picks the runs of whole free pages to hand back; returns their bytes.
    size_t pickRuns() {
        size_t bytes = 0;
        for (size_t s = 0; s < mBases.size(); ++s) {
            const uint64_t* bits = &mFree[s * kSpanWords];
            size_t run = 0;
            for (size_t page = 0; page <= kSpanPages; ++page) {
                bool free = page < kSpanPages;
                for (size_t w = 0; free && w < kPageWords; ++w) free = bits[page * kPageWords + w] == ~uint64_t(0);
                if (free) {
                    ++run;
                    continue;
                }
                if (run != 0) {
                    for (size_t p = page - run; p < page; ++p) mGiven[s * kSpanPages + p] |= kPicked;
                    bytes += run * kPage;
                }
                run = 0;
            }
        }
        return bytes;
    }
    bool given(uintptr_t at) const {
        long s = spanOf(at);
        return s >= 0 && (mGiven[pageOf(size_t(s), at)] & kPicked);
    }
    // Leaves [from, to) (whole pages picked) where it is.
    void unpick(uintptr_t from, uintptr_t to) {
        long s = spanOf(from);
        if (s < 0) return;
        for (uintptr_t at = from; at < to; at += kPage) mGiven[pageOf(size_t(s), at)] = 0;
    }
    // Calls keep(from, to) for each part of [from, to) outside the pages handed back.
    template <class F>
    void outsideGiven(uintptr_t from, uintptr_t to, F keep) const {
        uintptr_t start = 0;
        for (uintptr_t at = from; at < to;) {
            uintptr_t next = (at & ~uintptr_t(kPage - 1)) + kPage;
            if (next > to) next = to;
            if (given(at)) {
                if (start) keep(start, at);
                start = 0;
            } else if (!start) {
                start = at;
            }
            at = next;
        }
        if (start) keep(start, to);
    }
    // Calls run(from, to) for each run of pages picked (`fresh`: of those not handed back
    // before).
    template <class F>
    void eachRun(bool fresh, F run) const {
        const uint8_t mask = fresh ? kPicked | kBefore : kPicked;
        for (size_t s = 0; s < mBases.size(); ++s) {
            const uint8_t* given = &mGiven[s * kSpanPages];
            size_t page = 0;
            while (page < kSpanPages) {
                if ((given[page] & mask) != kPicked) {
                    ++page;
                    continue;
                }
                size_t first = page;
                while (page < kSpanPages && (given[page] & mask) == kPicked) ++page;
                uintptr_t from = mBases[s] + first * kPage;
                run(from, from + (page - first) * kPage);
            }
        }
    }

private:
    static constexpr uint8_t kPicked = 1;  // a whole free page, to be handed back
    static constexpr uint8_t kBefore = 2;  // handed back before and not carved since

    size_t pageOf(size_t span, uintptr_t at) const { return span * kSpanPages + (at - mBases[span]) / kPage; }

    std::vector<uintptr_t> mBases;
    // Bits of 16 bytes: free; the start of a free block; the start of a rest or run.
    std::vector<uint64_t> mFree;
    std::vector<uint64_t> mStarts;
    std::vector<uint64_t> mOthers;
    std::vector<uint8_t> mGiven;
};

// Chains rebuilt for the shared stacks (each pushed as it closes, under its class's lock), and
// rests.
struct Rebuild {
    Chain open[kClasses] = {};
    SpanRest* rests = nullptr;

    void keepBlock(unsigned c, FreeBlock* block) {
        Chain& chain = open[c];
        block->mNext = chain.head;
        if (!chain.head) chain.tail = block;
        chain.head = block;
        if (++chain.count >= gShared[c].limit) close(c);
    }
    void close(unsigned c) {
        Chain& chain = open[c];
        if (chain.head) gShared[c].push(chain);
        chain = Chain{};
    }
    // Free bytes that are no block: a rest to carve, or blocks of the largest classes that fit.
    void keepBytes(uintptr_t from, uintptr_t to) {
        char* cursor = reinterpret_cast<char*>(from);
        char* end = reinterpret_cast<char*>(to);
        if (end - cursor >= ptrdiff_t(kRestMin)) {
            SpanRest* rest = reinterpret_cast<SpanRest*>(cursor);
            rest->end = end;
            rest->next = rests;
            rests = rest;
            return;
        }
        while (end - cursor >= ptrdiff_t(kGrain)) {
            size_t size = size_t(end - cursor) < kBUXSmallBlockMax ? size_t(end - cursor) / kGrain * kGrain
                                                                      : kBUXSmallBlockMax;
            keepBlock(classOf(size), reinterpret_cast<FreeBlock*>(cursor));
            cursor += size;
        }
    }
};

// Hands the runs picked that were not handed back before to the system. Each call that drops
// pages waits until every processor running the program has forgotten them, which costs a
// millisecond and more on a busy virtual machine, and a gigabyte freed lies in tens of thousands
// of runs: they go a thousand to a call where the system takes them so (one wait per call),
// else one by one.
void handBack(const SpanBook& book) {
    std::vector<iovec> runs;
#ifdef MADV_NOHUGEPAGE
    // A span whose pages go back leaves huge pages for good: the system would otherwise gather
    // its pages still present into a huge page again, and bring the whole span back.
    uintptr_t marked = 1;
    book.eachRun(true, [&](uintptr_t from, uintptr_t) {
        const uintptr_t span = from & ~uintptr_t(kHugeSpan - 1);
        if (span != marked) madvise(reinterpret_cast<void*>(span), kHugeSpan, MADV_NOHUGEPAGE);
        marked = span;
    });
#endif
    try {
        book.eachRun(true, [&](uintptr_t from, uintptr_t to) {
            runs.push_back(iovec{reinterpret_cast<void*>(from), to - from});
        });
    } catch (const std::bad_alloc&) {
        book.eachRun(true, [](uintptr_t from, uintptr_t to) {
            madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        });
        return;
    }
    size_t at = 0;
#if defined(SYS_process_madvise) && defined(SYS_pidfd_open)
    // A system that refuses the call (older, or barred from it) is not asked again.
    static std::atomic<bool> together{true};
    auto refused = [] { return errno == ENOSYS || errno == EINVAL || errno == EPERM || errno == EBADF; };
    int self = together.load(std::memory_order_relaxed) ? int(syscall(SYS_pidfd_open, getpid(), 0)) : -1;
    if (self < 0 && refused()) together.store(false, std::memory_order_relaxed);
    while (self >= 0 && at < runs.size()) {
        const size_t n = std::min<size_t>(runs.size() - at, IOV_MAX);
        size_t bytes = 0;
        for (size_t i = at; i < at + n; ++i) bytes += runs[i].iov_len;
        const long done = syscall(SYS_process_madvise, self, &runs[at], n, MADV_DONTNEED, 0);
        if (done != long(bytes)) {
            // Cut short: the rest one by one.
            if (done < 0 && refused()) together.store(false, std::memory_order_relaxed);
            break;
        }
        at += n;
    }
    if (self >= 0) close(self);
#endif
    for (; at < runs.size(); ++at) madvise(runs[at].iov_base, runs[at].iov_len, MADV_DONTNEED);
}

// A list taken off a class's shared stack.
struct TakenChain {
    Chain chain;
    unsigned c;
};

// A block of such a list, of class c.
struct TakenBlock {
    FreeBlock* block;
    unsigned c;
};

// Calls visit(block, c) for every block of the lists, of class c, walking kWalkers lists side by
// side: after a large piece of work was dropped, the next block of a list lies anywhere in a
// gigabyte, and each step of one list waits for memory (a microsecond and more on a virtual
// machine), while the steps of separate lists are waited for together: each walker's next block
// is fetched as soon as its address is known, a round of the other walkers before it is read.
// A block's link is read before it is visited, which may change it.
// Only the lists `part`, `part + parts`, `part + 2 * parts` ... are walked: each of `parts`
// threads walks its share.
template <class F>
void eachBlock(const std::vector<TakenChain>& lists, size_t part, size_t parts, F visit) {
    constexpr size_t kWalkers = 32;
    struct Walker {
        FreeBlock* block;
        uint32_t left;
        unsigned c;
    };
    Walker walkers[kWalkers];
    size_t next = part;
    auto start = [&](Walker& walker) {
        while (next < lists.size()) {
            const TakenChain& taken = lists[next];
            next += parts;
            if (taken.chain.head && taken.chain.count) {
                __builtin_prefetch(taken.chain.head);
                walker = Walker{taken.chain.head, taken.chain.count, taken.c};
                return true;
            }
        }
        return false;
    };
    size_t active = 0;
    while (active < kWalkers && start(walkers[active])) ++active;
    while (active != 0) {
        for (size_t i = 0; i < active;) {
            Walker& walker = walkers[i];
            FreeBlock* block = walker.block;
            FreeBlock* after = block->mNext;
            visit(block, walker.c);
            if (--walker.left != 0 && after) {
                __builtin_prefetch(after);
                walker.block = after;
                ++i;
            } else if (start(walker)) {
                ++i;
            } else {
                walker = walkers[--active];
            }
        }
    }
}

// Threads that walk the lists together once there are this many lists (a few megabytes of
// blocks): after a large piece of work was dropped, a single walk takes seconds (each step waits
// for memory) while the program waits for the memory to go back; a small one is not worth a
// thread.
constexpr size_t kWalkThreadsMax = 4;
constexpr size_t kListsPerWalkThread = 256;

size_t walkThreads(size_t lists) {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::max<size_t>(1, std::min({kWalkThreadsMax, cores, lists / kListsPerWalkThread}));
}

// Runs work(part) for each part of `parts`, on helper threads and this one together; a part whose
// thread cannot be made runs here.
template <class F>
void onThreads(size_t parts, F work) {
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(parts);
    } catch (const std::bad_alloc&) {
        parts = 1;
    }
    for (size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back([&work, part] { work(part); });
        } catch (...) {
            work(part);
        }
    }
    work(0);
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace

size_t BUXFSmallBlockGiveBack() noexcept {
    // One at a time: the lists, rests and runs taken are on no list until they are put back.
    static std::mutex givingBack;
    std::lock_guard<std::mutex> one(givingBack);
    std::vector<uintptr_t> bases;
    {
        std::lock_guard<std::mutex> guard(gSpanLock);
        if (gHugeSpans.empty()) return 0;
        try {
            bases = gHugeSpans;
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    std::unique_ptr<SpanBook> book;
    std::vector<TakenChain> taken;
    std::vector<GivenRun> runs;
    try {
        book = std::make_unique<SpanBook>(std::move(bases));
        runs.reserve(64);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // Every free byte of the spans is taken off the shared stacks and the rests at once: the
    // blocks on the stacks, the rests not carved, and the runs handed back before. They are
    // walked with no lock held (seconds, after a gigabyte was freed), so the threads go on
    // meanwhile: they free onto the stacks, and take what they need from them or new spans.
    SpanRest* rests = nullptr;
    lockForFork();
    try {
        size_t lists = 0;
        for (unsigned c = 0; c < kClasses; ++c) lists += gShared[c].depth;
        taken.reserve(lists);
    } catch (const std::bad_alloc&) {
        unlockAfterFork();
        return 0;
    }
    for (unsigned c = 0; c < kClasses; ++c) {
        const Chain* all = gShared[c].chains();
        for (uint32_t i = 0; i < gShared[c].depth; ++i) taken.push_back(TakenChain{all[i], c});
        gShared[c].depth = 0;
    }
    rests = gRests;
    gRests = nullptr;
    runs.swap(gGivenRuns);
    unlockAfterFork();

    // Blocks outside the 2 MiB spans (a thread's first spans) are noted by each thread as it
    // meets them; when one cannot be, the lists are walked again to rebuild them.
    size_t parts = walkThreads(taken.size());
    std::vector<std::vector<TakenBlock>> outside;
    try {
        outside.resize(parts);
    } catch (const std::bad_alloc&) {
        parts = 1;
    }
    std::atomic<bool> unnoted{outside.empty()};
    onThreads(parts, [&](size_t part) {
        eachBlock(taken, part, parts, [&](FreeBlock* block, unsigned c) {
            uintptr_t at = reinterpret_cast<uintptr_t>(block);
            if (book->markBlock(at, at + blockSize(c)) || unnoted.load(std::memory_order_relaxed)) return;
            try {
                outside[part].push_back(TakenBlock{block, c});
            } catch (const std::bad_alloc&) {
                unnoted.store(true, std::memory_order_relaxed);
            }
        });
    });
    for (SpanRest* rest = rests; rest; rest = rest->next)
        book->markFree(reinterpret_cast<uintptr_t>(rest), reinterpret_cast<uintptr_t>(rest->end));
    for (const GivenRun& run : runs)
        book->markGivenBefore(reinterpret_cast<uintptr_t>(run.from), reinterpret_cast<uintptr_t>(run.to));
    size_t given = book->pickRuns();
    Rebuild rebuild;
    if (given == 0) {
        // Nothing to hand back: everything goes back as it was.
        for (const TakenChain& list : taken) gShared[list.c].push(list.chain);
        rebuild.rests = rests;
    } else {
        // The stacks and rests anew, without what lies on the pages handed back; a block that
        // lies partly on one leaves its other part as smaller blocks. Each thread keeps its own
        // chains (pushed under the classes' locks) and rests, joined below: the spans' blocks
        // are read off the bitmaps, a share of the spans to each thread, and the blocks outside
        // them are those noted.
        std::vector<Rebuild> shares;
        try {
            shares.resize(parts - 1);
        } catch (const std::bad_alloc&) {
        }
        const size_t walkers = shares.size() + 1;
        auto keep = [&](Rebuild& own, FreeBlock* block, unsigned c) {
            const size_t size = blockSize(c);
            uintptr_t at = reinterpret_cast<uintptr_t>(block);
            if (!book->given(at) && !book->given(at + size - 1)) {
                own.keepBlock(c, block);
            } else {
                book->outsideGiven(at, at + size, [&](uintptr_t from, uintptr_t to) { own.keepBytes(from, to); });
            }
        };
        const bool walkAgain = unnoted.load();
        onThreads(walkers, [&](size_t part) {
            Rebuild& own = part == 0 ? rebuild : shares[part - 1];
            if (walkAgain) {
                eachBlock(taken, part, walkers, [&](FreeBlock* block, unsigned c) { keep(own, block, c); });
                return;
            }
            for (size_t s = part; s < book->spans(); s += walkers) {
                book->eachFreeBlock(s, [&](uintptr_t from, uintptr_t to) {
                    keep(own, reinterpret_cast<FreeBlock*>(from), classOf(to - from));
                });
            }
            for (size_t p = part; p < outside.size(); p += walkers)
                for (const TakenBlock& noted : outside[p]) keep(own, noted.block, noted.c);
        });
        for (Rebuild& share : shares) {
            for (unsigned c = 0; c < kClasses; ++c) share.close(c);
            for (SpanRest* rest = share.rests; rest;) {
                SpanRest* next = rest->next;
                rest->next = rebuild.rests;
                rebuild.rests = rest;
                rest = next;
            }
        }
        for (SpanRest* rest = rests; rest;) {
            SpanRest* next = rest->next;
            book->outsideGiven(reinterpret_cast<uintptr_t>(rest), reinterpret_cast<uintptr_t>(rest->end),
                               [&](uintptr_t from, uintptr_t to) { rebuild.keepBytes(from, to); });
            rest = next;
        }
        // The runs handed back before are among those picked now (whole free pages), or partly
        // kept as blocks and rests when a page of them is still a rest's.
        std::vector<GivenRun> before;
        before.swap(runs);
        for (const GivenRun& run : before) {
            book->outsideGiven(reinterpret_cast<uintptr_t>(run.from), reinterpret_cast<uintptr_t>(run.to),
                               [&](uintptr_t from, uintptr_t to) { rebuild.keepBytes(from, to); });
        }
        // The pages picked are carved anew when needed, once handed back; a run that cannot be
        // noted stays a rest.
        book->eachRun(false, [&](uintptr_t from, uintptr_t to) {
            try {
                runs.push_back(GivenRun{reinterpret_cast<char*>(from), reinterpret_cast<char*>(to)});
            } catch (const std::bad_alloc&) {
                rebuild.keepBytes(from, to);
                book->unpick(from, to);
            }
        });
    }
    for (unsigned c = 0; c < kClasses; ++c) rebuild.close(c);
    // No list holds the runs picked, so their pages are handed back with no lock held.
    if (given != 0) handBack(*book);
    std::lock_guard<std::mutex> guard(gRestLock);
    if (rebuild.rests) {
        SpanRest* last = rebuild.rests;
        while (last->next) last = last->next;
        last->next = gRests;
        gRests = rebuild.rests;
    }
    try {
        gGivenRuns.insert(gGivenRuns.end(), runs.begin(), runs.end());
    } catch (const std::bad_alloc&) {
        // Kept as rests instead (a page of each comes back with its record): carved anew all the same.
        for (const GivenRun& run : runs) {
            SpanRest* rest = reinterpret_cast<SpanRest*>(run.from);
            rest->end = run.to;
            rest->next = gRests;
            gRests = rest;
        }
    }
    return given;
}

#endif
