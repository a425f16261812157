// Work items: their forms, their reuse across threads, and waiting for the workers to serve them.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "active/scheduler_parts.h"
#include "bux/toolbox.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerHustle);

// --- work items ---

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType(uint32_t type) {
    if (!init()) return nullptr;
    iType = type;
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andAncillary(uint32_t type,
                                                                                BUXCDictionary* ancillary) {
    if (!initWithType(type)) return nullptr;
    iAncillary.reset(ancillary);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_argument_andAncillary(
    uint32_t type, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary) {
    if (!initWithType(type)) return nullptr;
    iCode = code;
    iArgument.reset(argument);
    iAncillary.reset(ancillary);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andSelector_argument(uint32_t type,
                                                                                       BUXTSelector selector,
                                                                                       BUXBObject* argument) {
    if (!initWithType(type)) return nullptr;
    iSelector = selector;
    iArgument.reset(argument);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_function_argument(
    uint32_t type, BUXTCode code, TUJTActiveFunction function, BUXBObject* argument) {
    if (!initWithType(type)) return nullptr;
    iCode = code;
    iFunction = function;
    iArgument.reset(argument);
    return this;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::initWithType_andCode_function_argument_andAncillary(
    uint32_t type, BUXTCode code, TUJTActiveFunction function, BUXBObject* argument, BUXCDictionary* ancillary) {
    if (!initWithType_andCode_function_argument(type, code, function, argument)) return nullptr;
    iAncillary.reset(ancillary);
    return this;
}

// --- reuse of work items ---
//
// Every delivery needs a work item, made on the caller's thread and let go of on a worker. A
// released item is kept for reuse instead of being freed: it goes to a small cache of the
// releasing thread, and a full cache passes a batch of items to a shelf shared by all threads,
// from which a thread whose cache is empty takes a whole batch. The shelf's lock is so taken once
// per batch, and no item crosses threads through the allocator.

namespace {

constexpr uint32_t kHustleBatch = 32;          // items moved between a cache and the shelf at once
constexpr uint32_t kHustleShelfBatches = 256;  // batches the shelf keeps; more are freed

// Frees items linked through iLink.
void freeHustles(TUJCActiveSchedulerHustle* chain) {
    while (chain) {
        TUJCActiveSchedulerHustle* next = chain->iLink;
        chain->destroy();
        chain = next;
    }
}

// Batches of released items; made once and never destroyed, so that threads ending during the
// program's exit still find it.
struct HustleShelf {
    std::mutex mMutex;
    TUJCActiveSchedulerHustle* mBatches[kHustleShelfBatches] = {};
    uint32_t mCount = 0;

    static HustleShelf& shared() {
        static HustleShelf* shelf = new HustleShelf();
        return *shelf;
    }
    // Keeps a chain of kHustleBatch items; false when the shelf is full.
    bool put(TUJCActiveSchedulerHustle* batch) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mCount == kHustleShelfBatches) return false;
        mBatches[mCount++] = batch;
        return true;
    }
    TUJCActiveSchedulerHustle* take() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCount ? mBatches[--mCount] : nullptr;
    }
};

// The calling thread's released items, at most two batches. Plain data, so that it can be
// reached at any point of the thread's end; its closer, made when the cache first holds items,
// frees them when the thread ends, and from then on released items are freed at once.
struct HustleCache {
    TUJCActiveSchedulerHustle* mHead;
    uint32_t mCount;
    bool mOpen;
    bool mClosed;

    void open();
    void give(TUJCActiveSchedulerHustle* hustle);
    TUJCActiveSchedulerHustle* take();
};

thread_local HustleCache tHustleCache = {nullptr, 0, false, false};

struct HustleCacheCloser {
    HustleCacheCloser() { tHustleCache.mOpen = true; }
    ~HustleCacheCloser() {
        freeHustles(tHustleCache.mHead);
        tHustleCache.mHead = nullptr;
        tHustleCache.mCount = 0;
        tHustleCache.mClosed = true;
    }
};

thread_local HustleCacheCloser tHustleCacheCloser;

void HustleCache::open() {
    // Reaching the closer makes it (its constructor marks the cache open) and has it run when
    // the thread ends.
    if (!mOpen) static_cast<void>(&tHustleCacheCloser);
}

void HustleCache::give(TUJCActiveSchedulerHustle* hustle) {
    if (mClosed) {
        hustle->destroy();
        return;
    }
    open();
    if (mCount == 2 * kHustleBatch) {
        // Pass the older half on as one batch.
        TUJCActiveSchedulerHustle* last = mHead;
        for (uint32_t i = 1; i < kHustleBatch; i++) last = last->iLink;
        TUJCActiveSchedulerHustle* batch = last->iLink;
        last->iLink = nullptr;
        mCount = kHustleBatch;
        if (!HustleShelf::shared().put(batch)) freeHustles(batch);
    }
    hustle->iLink = mHead;
    mHead = hustle;
    mCount++;
}

TUJCActiveSchedulerHustle* HustleCache::take() {
    if (!mHead) {
        if (mClosed) return nullptr;
        open();
        mHead = HustleShelf::shared().take();
        if (!mHead) return nullptr;
        mCount = kHustleBatch;
    }
    TUJCActiveSchedulerHustle* hustle = mHead;
    mHead = hustle->iLink;
    mCount--;
    hustle->iLink = nullptr;
    // The next one was most likely let go of on another thread: have it on its way here.
    if (mHead) __builtin_prefetch(mHead, 1);
    return hustle;
}

}  // namespace

namespace {

// Under AddressSanitizer a kept item is poisoned but for its link, so that any use of an item
// after its last release is reported as it would be after a free. The class pointer at its start
// stays readable: the undefined-behaviour checks read it whenever a field (the link) is reached.
void restInCache(TUJCActiveSchedulerHustle* hustle) {
#if defined(__SANITIZE_ADDRESS__)
    char* begin = reinterpret_cast<char*>(hustle) + sizeof(void*);
    char* link = reinterpret_cast<char*>(&hustle->iLink);
    char* end = begin + sizeof(TUJCActiveSchedulerHustle);
    ASAN_POISON_MEMORY_REGION(begin, static_cast<size_t>(link - begin));
    ASAN_POISON_MEMORY_REGION(link + sizeof(hustle->iLink), static_cast<size_t>(end - link) - sizeof(hustle->iLink));
#else
    static_cast<void>(hustle);
#endif
}

void wakeFromCache(TUJCActiveSchedulerHustle* hustle) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(hustle, sizeof(TUJCActiveSchedulerHustle));
#else
    static_cast<void>(hustle);
#endif
}

}  // namespace

TUJCActiveSchedulerHustle* TUJCActiveSchedulerHustle::allocReused() {
    TUJCActiveSchedulerHustle* hustle = tHustleCache.take();
    if (hustle) {
        wakeFromCache(hustle);
    } else {
        hustle = alloc();
    }
    if (hustle) hustle->iTally = TUJFCurrentWorkTally();
    return hustle;
}

void TUJCActiveSchedulerHustle::destroy() {
    wakeFromCache(this);
    super::dealloc();
}

void TUJCActiveSchedulerHustle::dealloc() {
    iGroups = nullptr;
    iTargets = nullptr;
    iTarget = nullptr;
    iMident = nullptr;
    iAncillary = nullptr;
    iArgument = nullptr;
    iCondition = nullptr;
    iPresence = nullptr;
    // Back to the state `alloc` gives, and kept for the next `allocReused`.
    iType = 0;
    iCode = BUXTCode{};
    iSelector = nullptr;
    iFunction = nullptr;
    iSequential = false;
    iSingle = false;
    iCounted = false;
    iBundled = false;
    iPaced = false;
    iExecuted.store(0, std::memory_order_relaxed);
    iSeqFrom = 0;
    iSeqNext = 0;
    iNDrain = 0;
    iSerial = 0;
    iExcept = 0;
    iTally = nullptr;
    buxSetRetainCount(1);
    restInCache(this);
    tHustleCache.give(this);
}

bool TUJCActiveSchedulerHustle::makeCondition(BUXCLock* lock) {
    BUXCCondition* condition = BUXCCondition::alloc();
    iCondition = BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(lock) : nullptr);
    return iCondition != nullptr;
}

void TUJFHustleComplete(TUJCActiveSchedulerHustle* hustle, bool set, uint32_t count) {
    BUXCCondition* condition = hustle->iCondition;
    if (!condition) return;
    if (set) {
        hustle->iExecuted.store(count, std::memory_order_release);
    } else {
        hustle->iExecuted.fetch_add(1, std::memory_order_acq_rel);
    }
    BUXCLock* lock = condition->lock();
    lock->lock();
    condition->signal();
    lock->unlock();
}

namespace {
thread_local TUJTWaitBound* tWaitBound = nullptr;
}  // namespace

TUJTWaitBound::TUJTWaitBound(uint32_t ms) : iDeadline(BUXFNowInS() + ms / 1000.0), iOuter(tWaitBound) {
    tWaitBound = this;
}

TUJTWaitBound::~TUJTWaitBound() { tWaitBound = iOuter; }

// How long a call may wait for the workers before it says so.
constexpr uint32_t kTUJHustleWaitLoudS = 60;

void TUJFHustleWait(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerHustle* hustle, uint32_t expected) {
    BUXCCondition* condition = hustle->iCondition;
    if (!condition) return;
    TUJTWaitBound* bound = tWaitBound;
    // A wait that outlasts its bound goes on, but says so once: a worker that never serves the
    // item is a hang to be found, not waited out in silence.
    const auto loud = std::chrono::steady_clock::now() + std::chrono::seconds(kTUJHustleWaitLoudS);
    bool told = false;
    while (hustle->executed() < expected && internals->mRunning.load(std::memory_order_acquire)) {
        uint32_t slice = kTUJWaitSliceMS;
        if (bound) {
            double left = bound->iDeadline - BUXFNowInS();
            if (left <= 0) {
                bound->iExpired = true;
                return;
            }
            if (left * 1000.0 < slice) slice = static_cast<uint32_t>(left * 1000.0) + 1;
        }
        condition->waitWithTimeout(slice);
        if (!told && std::chrono::steady_clock::now() > loud) {
            fprintf(stderr, "scheduler: a call has waited %us for %u of %u workers to serve it\n", kTUJHustleWaitLoudS,
                    expected - hustle->executed(), expected);
            told = true;
        }
    }
}
