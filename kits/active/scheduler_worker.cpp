// The scheduler's workers and the objects they work with: records, cliques and work items.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>

#include "active/scheduler_parts.h"
#include "active/teardown.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerRecord);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerClique);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerHustle);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerWorker);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerPresence);
BUX_IMPLEMENT_CLASS(TUJCActiveSchedulerBundle);

// --- presences ---

TUJCActiveSchedulerPresence* TUJCActiveSchedulerPresence::initWithWorkers(uint32_t workers) {
    if (!init()) return nullptr;
    const uint32_t slots = workers ? workers : 1;
    iMembers = new (std::nothrow) std::atomic<uint32_t>[slots]();
    iWaiting = new (std::nothrow) std::atomic<uint32_t>[slots]();
    if (!iMembers || !iWaiting) {
        release();
        return nullptr;
    }
    iWorkers = workers;
    return this;
}

void TUJCActiveSchedulerPresence::dealloc() {
    delete[] iMembers;
    delete[] iWaiting;
    iMembers = iWaiting = nullptr;
    super::dealloc();
}

TUJCActiveSchedulerPresence* TUJFSchedulerPresence(TUJTActiveSchedulerInternals* internals, BUXBObject* group,
                                                   bool make) {
    BUXCObjectMap* presences = internals->mPresences;
    if (!group || !presences) return nullptr;
    auto* presence = static_cast<TUJCActiveSchedulerPresence*>(presences->fetchForKey(group));
    if (presence || !make) return presence;
    TUJCActiveSchedulerPresence* made = TUJCActiveSchedulerPresence::alloc();
    BUXTRef<TUJCActiveSchedulerPresence> fresh = BUXTRef<TUJCActiveSchedulerPresence>::adopt(
        made ? made->initWithWorkers(internals->mSetup.mThreads) : nullptr);
    if (!fresh || presences->store_forKey(fresh, group) != kBUXStatusOK) return nullptr;
    return fresh.get();
}

// --- bundles and the delivery window ---

void TUJCActiveSchedulerBundle::add(BUXBObject* argument, uint64_t serial) {
    if (argument) argument->retain();
    iEntries[iCount++] = Entry{argument, serial};
}

void TUJCActiveSchedulerBundle::clear() {
    for (uint32_t i = 0; i < iCount; i++) {
        if (iEntries[i].mArgument) iEntries[i].mArgument->release();
    }
    iCount = 0;
}

void TUJCActiveSchedulerBundle::dealloc() {
    clear();
    super::dealloc();
}

namespace {
thread_local TUJTDeliveryWindow* tDeliveryWindow = nullptr;
// The worker whose ready queue the calling thread is serving, or null.
thread_local TUJCActiveSchedulerWorker* tServingWorker = nullptr;

// The work item that gives a bundle's arguments to the members of `group`; null when out of
// memory.
BUXTRef<TUJCActiveSchedulerHustle> bundleItem(BUXTRef<TUJCActiveSchedulerBundle> bundle, BUXTRef<BUXBObject> group,
                                              TUJTActiveFunction function, BUXTCode code) {
    TUJCActiveSchedulerHustle* made = TUJCActiveSchedulerHustle::allocReused();
    if (!made || !made->initWithType(kTUJHustleCoalesce)) return nullptr;
    BUXTRef<TUJCActiveSchedulerHustle> hustle = BUXTRef<TUJCActiveSchedulerHustle>::adopt(made);
    hustle->iCode = code;
    hustle->iFunction = function;
    hustle->iArgument.reset(bundle);
    hustle->iMident = std::move(group);
    hustle->iBundled = true;
    hustle->iTally = hustle->iArgument ? static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get())->iTally
                                       : nullptr;
    return hustle;
}

// Posts a bundle of group deliveries as one work item, under the scheduler lock, to the workers
// that may hold members of the group but `except` (nothing: to all of them).
void postBundle(TUJTActiveSchedulerInternals* internals, BUXTRef<TUJCActiveSchedulerBundle> bundle,
                BUXTRef<BUXBObject> group, TUJTActiveFunction function, BUXTCode code, uint8_t priority,
                const TUJCActiveSchedulerWorker* except = nullptr) {
    // The workers to wake are woken once the lock is let go (or, when the thread held it
    // already, as a synchronous delivery wakes them).
    TUJTDeferredWakes wakes;
    internals->lock();
    if (internals->mRunning.load(std::memory_order_acquire)) {
        if (BUXTRef<TUJCActiveSchedulerHustle> hustle =
                bundleItem(std::move(bundle), std::move(group), function, code)) {
            if (except) hustle->iExcept = except->iIndex + 1;
            internals->mOwner->coalesce_sequentially_async_priority(hustle, false, true, priority);
        }
    }
    internals->unlock();
}

}  // namespace

TUJTDeliveryWindow::TUJTDeliveryWindow(TUJTActiveSchedulerInternals* internals)
    : iInternals(internals), iOuter(tDeliveryWindow) {
    tDeliveryWindow = this;
}

TUJTDeliveryWindow::~TUJTDeliveryWindow() {
    runNotices();
    if (iBundle) flush();
    tDeliveryWindow = iOuter;
}

bool TUJTDeliveryWindow::keepNotice(TUJTItemEndNotice notice, BUXBObject* object) {
    if (iFewCount < kFewNotices && iNotices.empty()) {
        iFewNotices[iFewCount++] = Notice{notice, BUXTRef<BUXBObject>::retain(object)};
        return true;
    }
    try {
        iNotices.push_back(Notice{notice, BUXTRef<BUXBObject>::retain(object)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void TUJTDeliveryWindow::runNotices() {
    // By index: a notice may ask for another, which runs in this same walk.
    for (size_t i = 0; i < iFewCount + iNotices.size(); ++i) {
        Notice& at = i < iFewCount ? iFewNotices[i] : iNotices[i - iFewCount];
        TUJTItemEndNotice notice = at.mNotice;
        BUXTRef<BUXBObject> object = std::move(at.mObject);
        notice(object.get());
    }
    iFewCount = 0;
    iNotices.clear();
}

bool TUJFNoticeAtItemEnd(TUJTItemEndNotice notice, BUXBObject* object) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    return window && notice && window->keepNotice(notice, object);
}

bool TUJTDeliveryWindow::gather(TUJTActiveSchedulerInternals* internals, BUXBObject* group,
                                TUJTActiveFunction function, BUXTCode code, BUXBObject* argument, uint8_t priority) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (!window || window->iInternals != internals || !group || !function) return false;
    if (!internals->mRunning.load(std::memory_order_acquire)) return false;
    TUJCWorkTally* tally = TUJFCurrentWorkTally();
    if (window->iBundle && (window->iGroup.get() != group || window->iFunction != function ||
                            !(window->iCode == code) || window->iPriority != priority ||
                            window->iBundle->iTally != tally)) {
        window->flush();
    }
    if (!window->iBundle) {
        TUJCActiveSchedulerBundle* made = TUJCActiveSchedulerBundle::alloc();
        if (!made || !made->init()) return false;
        window->iBundle = BUXTRef<TUJCActiveSchedulerBundle>::adopt(made);
        window->iBundle->iTally = tally;
        window->iGroup.reset(group);
        window->iFunction = function;
        window->iCode = code;
        window->iPriority = priority;
    }
    // Numbered as a post would be, so that a member joining from here on does not get it: a
    // join takes the next number, which this one then equals. A plain read: no locked
    // instruction on a line every worker shares, and arguments may share a number.
    window->iBundle->add(argument, internals->mGroupSerial.load(std::memory_order_seq_cst) + 1);
    if (window->iBundle->full()) window->flush();
    return true;
}

void TUJTDeliveryWindow::flush() {
    // Taken out first: the lock below would otherwise post it again.
    BUXTRef<TUJCActiveSchedulerBundle> bundle = std::move(iBundle);
    BUXTRef<BUXBObject> group = std::move(iGroup);
    if (!bundle || bundle->iCount == 0) return;
    // Members on the serving worker, nothing queued there ahead of it: served there after the
    // item, where it would have been popped (and posted to the other workers with members); with
    // items queued there and members there alone, pushed onto its intake as the post would.
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (worker && worker->iInternals == iInternals && worker->handOn(bundle, group, iFunction, iCode, iPriority))
        return;
    postBundle(iInternals, std::move(bundle), std::move(group), iFunction, iCode, iPriority);
}

void TUJFDeliveryWindowFlush(TUJTActiveSchedulerInternals* internals) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (window && window->pending() && internals == window->internals()) window->flush();
    // After the window: what it handed on may have joined the other workers' part kept.
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (worker && worker->iInternals == internals && worker->deferring()) worker->postDeferred();
}

void TUJFHandOffNow() {
    TUJCActiveSchedulerWorker* worker = tServingWorker;
    if (!worker) return;
    BUXBSpinner::watchNextWake();
    TUJFDeliveryWindowFlush(worker->iInternals);
    worker->payLetWokenRun();
}

bool TUJFDeliveryWindowPending(const TUJTActiveSchedulerInternals* internals) {
    TUJTDeliveryWindow* window = tDeliveryWindow;
    if (window && window->pending() && window->internals() == internals) return true;
    const TUJCActiveSchedulerWorker* worker = tServingWorker;
    return worker && worker->iInternals == internals && worker->deferring();
}

// --- records ---

TUJCActiveSchedulerRecord* TUJCActiveSchedulerRecord::initWithObject_andIdentifier(TUJBActiveObject* object,
                                                                                    BUXBObject* identifier) {
    if (!init()) return nullptr;
    iObject.reset(object);
    iMident.reset(identifier);
    BUXCKeyring* groups = BUXCKeyring::alloc();
    iGroups = BUXTRef<BUXCKeyring>::adopt(groups ? groups->initWithCapacity(8) : nullptr);
    if (!iGroups) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerRecord::dealloc() {
    iObject = nullptr;
    iMident = nullptr;
    iIdents = nullptr;
    iGroups = nullptr;
    super::dealloc();
}

// --- cliques ---

TUJCActiveSchedulerClique* TUJCActiveSchedulerClique::init() {
    if (!super::init()) return nullptr;
    BUXCObjectVector* vector = BUXCObjectVector::alloc();
    iVector = BUXTRef<BUXCObjectVector>::adopt(vector ? vector->initWithCapacity(32) : nullptr);
    if (!iVector) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerClique::dealloc() {
    iVector = nullptr;
    iPresence = nullptr;
    super::dealloc();
}

void TUJCActiveSchedulerClique::remove(TUJCActiveSchedulerRecord* record) {
    if (!record) return;
    // Looked for downwards from the slot of the last removal (from the top at first, and round
    // to the top again): members leaving newest first, as a whole teardown takes them, are each
    // found at once instead of behind a growing run of holes.
    const uint64_t capacity = iVector->capacity();
    const uint64_t start = iRHint < capacity ? iRHint : capacity;
    uint64_t slot = UINT64_MAX;
    for (uint64_t i = start; i-- > 0;) {
        if (iVector->fetchAtIndex(i) == record) {
            slot = i;
            break;
        }
    }
    for (uint64_t i = capacity; slot == UINT64_MAX && i-- > start;) {
        if (iVector->fetchAtIndex(i) == record) slot = i;
    }
    if (slot == UINT64_MAX) return;
    iVector->removeAtIndex(slot);
    iRHint = slot;
    if (slot < iHoleHint) iHoleHint = slot;
    if (slot < iJoined.size()) iJoined[slot] = 0;
}

bool TUJCActiveSchedulerClique::append(TUJCActiveSchedulerRecord* record, uint64_t serial) {
    if (!record) return false;
    // Into the lowest hole, as the vector's stash would put it, but looked for from the lowest
    // slot that can be one (every slot below the hint is taken), so that a long run of joins
    // stays linear.
    const uint64_t capacity = iVector->capacity();
    uint64_t slot = iHoleHint < capacity ? iHoleHint : capacity;
    while (slot < capacity && iVector->fetchAtIndex(slot)) slot++;
    if (slot < capacity) {
        if (!iVector->store_atIndex(record, slot)) return false;
    } else {
        // Full: the vector grows and the first new slot takes the member.
        if (iVector->stash(record) != kBUXStatusOK) return false;
        if (iVector->fetchAtIndex(slot) != record && !iVector->contains_atIndex(record, &slot)) return true;
    }
    iHoleHint = slot + 1;
    if (slot + 1 > iTop) iTop = slot + 1;
    if (serial == 0 && iJoined.empty()) return true;
    try {
        if (slot >= iJoined.size()) iJoined.resize(static_cast<size_t>(iVector->capacity()), 0);
    } catch (const std::bad_alloc&) {
        iVector->removeAtIndex(slot);
        iHoleHint = slot;
        return false;
    }
    iJoined[slot] = serial;
    if (serial > iNewest) iNewest = serial;
    return true;
}

void TUJCActiveSchedulerClique::packit() {
    // The join numbers move down with their members.
    size_t kept = 0;
    for (uint64_t slot = 0; slot < iVector->capacity() && slot < iJoined.size(); slot++) {
        if (iVector->fetchAtIndex(slot)) iJoined[kept++] = iJoined[slot];
    }
    if (kept < iJoined.size()) iJoined.resize(kept);
    iVector->compact();
    iVector->resize(iVector->count());
    iFIndex = iNIndex = iCIndex = iLIndex = 0;
    iRHint = UINT64_MAX;
    iHoleHint = 0;
    iTop = iVector->count();
}

void TUJCActiveSchedulerClique::clear() {
    iVector->clear();
    iJoined.clear();
    iFIndex = iNIndex = iCIndex = iLIndex = 0;
    iRHint = UINT64_MAX;
    iHoleHint = 0;
    iTop = 0;
}

TUJCActiveSchedulerRecord* TUJCActiveSchedulerClique::rewind() {
    const uint64_t capacity = walked();
    if (iVector->count() == 0 || capacity == 0) return nullptr;
    uint64_t slot = iNIndex < capacity ? iNIndex : 0;
    for (uint64_t i = 0; i < capacity; i++) {
        BUXBObject* record = iVector->fetchAtIndex(slot);
        if (record) {
            iFIndex = iLIndex = static_cast<uint32_t>(slot);
            iCIndex = slot + 1 == capacity ? 0 : static_cast<uint32_t>(slot + 1);
            iNIndex = iCIndex;
            return static_cast<TUJCActiveSchedulerRecord*>(record);
        }
        if (++slot == capacity) slot = 0;
    }
    return nullptr;
}

TUJCActiveSchedulerRecord* TUJCActiveSchedulerClique::next() {
    for (;;) {
        // The vector may have grown during the pass; the cursor walks its current slots.
        if (iCIndex >= walked()) iCIndex = 0;
        if (iCIndex == iFIndex) return nullptr;
        iLIndex = iCIndex;
        BUXBObject* record = iVector->fetchAtIndex(iCIndex++);
        if (record) return static_cast<TUJCActiveSchedulerRecord*>(record);
    }
}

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

namespace {

// The stamp of the item a worker serves: uses left (0: read the clock) and the time read.
struct TurnStamp {
    uint32_t mUses = 0;
    double mNow = 0.0;
};
thread_local TurnStamp tTurnStamp;
// Whether a TUJTTurnClock lives on this thread.
thread_local bool tTurnClock = false;

thread_local TUJTDeferredWakes* tDeferredWakes = nullptr;

}  // namespace

double TUJFTurnNowInS() {
    TurnStamp& stamp = tTurnStamp;
    if (stamp.mUses == 0) {
        stamp.mNow = BUXFNowInS();
        // Only a worker serving an item keeps it; the item's end forgets it.
        if (!tServingWorker && !tTurnClock) return stamp.mNow;
        stamp.mUses = kTUJTurnStampUses;
    }
    stamp.mUses--;
    return stamp.mNow;
}

TUJTTurnClock::TUJTTurnClock() : iOuter(tTurnClock) {
    tTurnClock = true;
    tTurnStamp.mUses = 0;
}

TUJTTurnClock::~TUJTTurnClock() {
    tTurnClock = iOuter;
    tTurnStamp.mUses = 0;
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

TUJCActiveSchedulerWorker* TUJFCurrentWorker() {
    return static_cast<TUJCActiveSchedulerWorker*>(BUXFThreadKeyFetch(gActiveSchedulerKey));
}

// --- workers ---

TUJCActiveSchedulerWorker* TUJCActiveSchedulerWorker::initWithSetup_internals_andAffinity(
    const TUJTActiveSchedulerSetup*, TUJTActiveSchedulerInternals* internals, uint32_t affinity) {
    // The thread's initializer runs the spinner's `init`, which makes the command pipe.
    if (!initWithAffinity(affinity)) return nullptr;
    iInternals = internals;
    BUXCObjectPriorityQueue* ready = BUXCObjectPriorityQueue::alloc();
    iRQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(ready ? ready->initWithCapacity(64) : nullptr);
    BUXCObjectPriorityQueue* suspension = iRQueue ? BUXCObjectPriorityQueue::alloc() : nullptr;
    iSQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(suspension ? suspension->initWithCapacity(16) : nullptr);
    BUXCObjectMap* groups = iSQueue ? BUXCObjectMap::alloc() : nullptr;
    iGroups = BUXTRef<BUXCObjectMap>::adopt(groups ? groups->initWithCapacity(8) : nullptr);
    TUJCActiveSchedulerClique* clique = iGroups ? TUJCActiveSchedulerClique::alloc() : nullptr;
    iClique = BUXTRef<TUJCActiveSchedulerClique>::adopt(clique ? clique->init() : nullptr);
    if (!iClique) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveSchedulerWorker::dealloc() {
    // The loop must have ended before its queues go.
    if (isExecutingButNotTheCaller()) stopAndJoin();
    // Whatever reached the intake after the loop ended (only a worker made whole has queues to
    // flush).
    if (iClique) flush();
    for (const HandedOn& kept : iHandedOn)
        if (kept.mBundle && kept.mBundle->iTally) kept.mBundle->iTally->uncount();
    iHandedOn.clear();
    if (iDeferred.mBundle && iDeferred.mBundle->iTally) iDeferred.mBundle->iTally->uncount();
    iDeferred.mBundle = nullptr;
    iGroups = nullptr;
    iRQueue = nullptr;
    iSQueue = nullptr;
    iClique = nullptr;
    super::dealloc();
}

bool TUJCActiveSchedulerWorker::push_withPriority(TUJCActiveSchedulerHustle* hustle, uint8_t priority,
                                                  bool suspension) {
    // A worker whose thread never started serves nothing; work is never left with it.
    if (!iInternals->started(iIndex)) return false;
    // A queue that held nothing was served to the end: wake the worker. While a floor holds
    // items back the queue is never empty, so every push wakes it then. A worker that is awake
    // takes the wake from memory; only a sleeping one costs a write into its pipe. A worker
    // that pushes onto its own ready queue while it serves it needs no wake: it serves the
    // queue until it is empty.
    // Counted before any worker can see it: its serving ends the count.
    TUJCWorkTally* tally = hustle->iTally;
    if (tally) tally->count();
    bool held;
    if (!suspension && (hustle->iTarget || hustle->iSequential || hustle->iSingle)) {
        hustle->retain();
        hustle->iIntakePriority = priority;
        TUJCActiveSchedulerHustle* head = iIntake.load(std::memory_order_relaxed);
        do {
            hustle->iLink = head;
        } while (!iIntake.compare_exchange_weak(head, hustle, std::memory_order_seq_cst, std::memory_order_relaxed));
        // An intake that held items has a wake pending for them, or is being served.
        held = head != nullptr;
    } else {
        BUXCObjectPriorityQueue* queue = suspension ? iSQueue.get() : iRQueue.get();
        TUJCActiveSchedulerHustle* dropped = nullptr;
        bool pushed;
        {
            TUJTQueueLockGuard guard(queue);
            if (!suspension) dropped = takeIntake();
            pushed = queue->push_withPriority(hustle, priority) == kBUXStatusOK;
            held = queue->count() != 1;
        }
        completeDropped(dropped);
        if (!pushed) {
            if (tally) tally->uncount();
            return false;
        }
    }
    if (!suspension && tServingWorker == this) return true;
    if (!held || iInternals->mFloor.load(std::memory_order_relaxed) != 0) {
        if (!TUJTDeferredWakes::defer(this)) wake(kTUJWorkerServe);
    }
    return true;
}

TUJTDeferredWakes::TUJTDeferredWakes() : iOuter(tDeferredWakes) { tDeferredWakes = this; }

TUJTDeferredWakes::~TUJTDeferredWakes() {
    tDeferredWakes = iOuter;
    for (uint32_t i = 0; i < iCount; i++) iWorkers[i]->wake(kTUJWorkerServe);
}

bool TUJTDeferredWakes::defer(TUJCActiveSchedulerWorker* worker) {
    TUJTDeferredWakes* wakes = tDeferredWakes;
    if (!wakes) return false;
    for (uint32_t i = 0; i < wakes->iCount; i++) {
        if (wakes->iWorkers[i] == worker) return true;
    }
    if (wakes->iCount == kSlots) return false;
    wakes->iWorkers[wakes->iCount++] = worker;
    return true;
}

TUJCActiveSchedulerHustle* TUJCActiveSchedulerWorker::takeIntake() {
    // Sequentially consistent, as the pushes and the wake are: a push that found a wake pending
    // (and so woke nobody) comes before the pending wake is taken, and this look comes after.
    TUJCActiveSchedulerHustle* chain =
        iIntake.load(std::memory_order_seq_cst) ? iIntake.exchange(nullptr, std::memory_order_seq_cst) : nullptr;
    // Newest first: turn it round so that items of one priority keep their push order.
    TUJCActiveSchedulerHustle* oldest = nullptr;
    while (chain) {
        TUJCActiveSchedulerHustle* next = chain->iLink;
        chain->iLink = oldest;
        oldest = chain;
        chain = next;
    }
    TUJCActiveSchedulerHustle* dropped = nullptr;
    while (oldest) {
        TUJCActiveSchedulerHustle* hustle = oldest;
        oldest = hustle->iLink;
        hustle->iLink = nullptr;
        if (iRQueue->push_withPriority(hustle, hustle->iIntakePriority) != kBUXStatusOK) {
            // No room for it: handed back, still holding the intake's reference.
            hustle->iLink = dropped;
            dropped = hustle;
            continue;
        }
        hustle->release();  // the intake's reference; the queue holds its own
    }
    return dropped;
}

void TUJCActiveSchedulerWorker::completeDropped(TUJCActiveSchedulerHustle* dropped) {
    while (dropped) {
        TUJCActiveSchedulerHustle* hustle = dropped;
        dropped = hustle->iLink;
        hustle->iLink = nullptr;
        // Dropped as at the end, and its caller released.
        BUXFLog("0x%p TUJCActiveSchedulerWorker dropped a work item: no memory", static_cast<void*>(this));
        TUJFHustleComplete(hustle, hustle->iTarget != nullptr,
                           hustle->iTarget || hustle->iSingle ? 1 : iInternals->mSetup.mThreads);
        if (hustle->iTally) hustle->iTally->uncount();
        hustle->release();  // the intake's reference
    }
}

void TUJCActiveSchedulerWorker::setState(uint32_t state) {
    iInternals->lock();
    iInternals->mSlots[iIndex].mState = state;
    iInternals->mCondition->broadcast();
    iInternals->unlock();
}

void TUJCActiveSchedulerWorker::onStarting() {
    TUJFMarkRuntimeThread();
    BUXFThreadKeyStore(gActiveSchedulerKey, this);
    // The pool of every flash, made once on this thread and set aside until a flash uses it.
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::localPool();
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::alloc();
    iFlashPool = pool ? pool->init() : nullptr;
    if (iFlashPool) BUXCAutoreleasePool::swapWith(outer);
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mEnterCB) setup.mEnterCB(setup.mContext);
    setSpinning(setup.mSpins);
    // Workers hand work to one another: a worker that spins beside one it has just woken (which
    // the system tends to start on the same processor) holds back the very worker it waits for.
    setGivesWay(true);
    setState(kTUJWorkerRunning);
}

void TUJCActiveSchedulerWorker::onStopping() {
    flush();
    if (iFlashPool) {
        // On top again for its end, which hands the thread back its own pool.
        BUXCAutoreleasePool::swapWith(iFlashPool);
        iFlashPool->release();
        iFlashPool = nullptr;
    }
    const TUJTActiveSchedulerSetup& setup = iInternals->mSetup;
    if (setup.mLeaveCB) setup.mLeaveCB(setup.mContext);
    BUXFThreadKeyStore(gActiveSchedulerKey, nullptr);
    setState(kTUJWorkerStopped);
}

void TUJCActiveSchedulerWorker::flush() {
    const uint32_t threads = iInternals->mSetup.mThreads;
    TUJCActiveSchedulerHustle* dropped;
    {
        TUJTQueueLockGuard guard(iRQueue);
        dropped = takeIntake();
    }
    completeDropped(dropped);
    BUXCObjectPriorityQueue* queues[2] = {iSQueue, iRQueue};
    for (BUXCObjectPriorityQueue* queue : queues) {
        for (;;) {
            BUXTRef<TUJCActiveSchedulerHustle> hustle;
            {
                TUJTQueueLockGuard guard(queue);
                hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(queue->pop()));
            }
            if (!hustle) break;
            if (hustle->iTally) hustle->iTally->uncount();
            if (hustle->iTarget) {
                TUJFHustleComplete(hustle, true, 1);
            } else if (hustle->iMident && hustle->iSequential) {
                TUJFHustleComplete(hustle, true, threads);
            } else {
                TUJFHustleComplete(hustle, false, 1);
            }
        }
    }
}

void TUJCActiveSchedulerWorker::onSuspended() { setState(kTUJWorkerSuspended); }

void TUJCActiveSchedulerWorker::onRestarted() {
    // Items left in the suspension queue are dropped; their callers are released.
    for (;;) {
        BUXTRef<TUJCActiveSchedulerHustle> hustle;
        {
            TUJTQueueLockGuard guard(iSQueue);
            hustle.reset(static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop()));
        }
        if (!hustle) break;
        TUJFHustleComplete(hustle, false, 1);
        if (hustle->iTally) hustle->iTally->uncount();
    }
    setState(kTUJWorkerRunning);
}

void TUJCActiveSchedulerWorker::checkSuspension() {
    const bool suspended = iInternals->mSuspended.load(std::memory_order_acquire);
    if (suspended && !iSuspended) {
        iSuspended = true;
        onSuspended();
    } else if (!suspended && iSuspended) {
        iSuspended = false;
        onRestarted();
    }
}

void TUJCActiveSchedulerWorker::onFlashed_at(uint32_t value, int64_t) {
    // Awake before it looks at its queues, so that an item is never taken unseen by an idle look.
    iTurns.fetch_add(1, std::memory_order_seq_cst);
    iAwake.store(true, std::memory_order_seq_cst);
    iInternals->mBusy.fetch_add(1, std::memory_order_seq_cst);
    struct Asleep {
        std::atomic<bool>& mAwake;
        TUJTActiveSchedulerInternals* mInternals;
        ~Asleep() {
            mAwake.store(false, std::memory_order_seq_cst);
            if (mInternals->mBusy.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
            TUJTIdleNotice notice = mInternals->mIdleNotice.load(std::memory_order_seq_cst);
            if (notice) notice(mInternals->mIdleContext.load(std::memory_order_seq_cst));
        }
    } asleep{iAwake, iInternals};
    // A release pool for this flash: the worker's own, put on top for the flash and sunk at its
    // end, or a new one when the worker could not make its own.
    BUXCAutoreleasePool* outer = nullptr;
    BUXCAutoreleasePool* pool = nullptr;
    if (iFlashPool) {
        outer = BUXCAutoreleasePool::swapWith(iFlashPool);
    } else {
        pool = BUXCAutoreleasePool::alloc();
        pool = pool ? pool->init() : nullptr;
    }
    checkSuspension();
    if (value == kTUJWorkerServe) {
        if (iInternals->mSuspended.load(std::memory_order_acquire)) {
            serveSuspended();
        } else {
            iServedPaced = iServedOther = false;
            serveReady();
            if (iServedPaced && !iServedOther) skipSpin();
        }
    } else if (value == kTUJWorkerDetachAll) {
        detachEach(nullptr);
        iClique->clear();
    }
    checkSuspension();
    if (iFlashPool) {
        iFlashPool->sink();
        BUXCAutoreleasePool::swapWith(outer);
    } else if (pool) {
        pool->release();
    }
}

void TUJCActiveSchedulerWorker::drainFlashPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

void TUJCActiveSchedulerWorker::serveSuspended() {
    uint32_t served = 0;
    while (iInternals->mSuspended.load(std::memory_order_acquire) && !shouldStop()) {
        TUJCActiveSchedulerHustle* hustle;
        {
            TUJTQueueLockGuard guard(iSQueue);
            hustle = static_cast<TUJCActiveSchedulerHustle*>(iSQueue->pop());
        }
        if (!hustle) break;
        TUJCWorkTally* tally = hustle->iTally;
        {
            TUJTWorkScope scope(tally);
            for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
                execute_withHustle(record, hustle);
            }
        }
        TUJFHustleComplete(hustle, false, 1);
        if (tally) tally->uncount();
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
}

void TUJCActiveSchedulerWorker::serveReady() {
    // Marks the thread as serving this worker's ready queue until the queue is empty (or the
    // serving stops for a suspension or the end, after which a restart wakes every worker).
    struct Serving {
        explicit Serving(TUJCActiveSchedulerWorker* worker) : iOuter(tServingWorker) { tServingWorker = worker; }
        ~Serving() {
            tServingWorker = iOuter;
            tTurnStamp.mUses = 0;
        }
        TUJCActiveSchedulerWorker* iOuter;
    } serving(this);
    uint32_t served = 0;
    for (;;) {
        // Bundles handed on by the item before come first: nothing was queued ahead of them.
        // They are served within that item's turn, so they keep its stamp (still read anew after
        // kTUJTurnStampUses uses).
        if (!iHandedOn.empty()) {
            if (deferring() && ++iDeferred.mServes % kTUJDeferredLookEvery == 0 &&
                std::chrono::steady_clock::now() - iDeferred.mSince > std::chrono::microseconds(kTUJDeferredMaxUS)) {
                postDeferred();
            }
            serveHandedOn();
            if (iInternals->mSuspended.load(std::memory_order_acquire) || shouldStop()) break;
            if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
            continue;
        }
        // Nothing handed on is left: the other workers' part kept goes before the next pop.
        if (deferring()) postDeferred();
        TUJCActiveSchedulerHustle* hustle;
        uint8_t priority = 0;
        TUJCActiveSchedulerHustle* dropped;
        {
            TUJTQueueLockGuard guard(iRQueue);
            dropped = takeIntake();
            hustle = static_cast<TUJCActiveSchedulerHustle*>(
                iRQueue->popWithin_and_andGivePriority(iInternals->mFloor.load(std::memory_order_relaxed), 255,
                                                       &priority));
        }
        completeDropped(dropped);
        if (!hustle) break;
        tTurnStamp.mUses = 0;
        // The item's work, and all it makes, counts on its tally until its window has posted
        // what it gathered and run its notices.
        TUJCWorkTally* tally = hustle->iTally;
        {
            TUJTWorkScope scope(tally);
            if (hustle->iCondition || hustle->iSequential) {
                serveItem(hustle, priority);
            } else {
                // Nobody waits for this item: what it sends to groups goes out in bundles.
                TUJTDeliveryWindow window(iInternals);
                serveItem(hustle, priority);
            }
        }
        if (tally) tally->uncount();
        if (iInternals->mSuspended.load(std::memory_order_acquire) || shouldStop()) break;
        // A long burst lets go of its served items a chunk at a time, so that memory stays
        // bounded and warm however long the queue keeps filling.
        if (++served % kTUJItemsPerDrain == 0) drainFlashPool();
    }
    // The serving stopped (a suspension, the end) before what was handed on: it waits in the
    // ready queue as if it had been posted, after the other workers' part kept.
    if (deferring()) postDeferred();
    postHandedOn();
}

bool TUJCActiveSchedulerWorker::handOn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                       TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    TUJTActiveSchedulerInternals* internals = iInternals;
    if (tServingWorker != this || iHandedOn.size() >= kTUJHandedOnMax ||
        !internals->mRunning.load(std::memory_order_acquire) ||
        internals->mSuspended.load(std::memory_order_acquire) ||
        internals->mFloor.load(std::memory_order_relaxed) > priority || shouldStop()) {
        return false;
    }
    auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group.get()));
    const TUJCActiveSchedulerPresence* presence = clique ? clique->iPresence.get() : nullptr;
    if (!presence || clique->count() == 0) return false;
    // Other workers that may hold members (joins asked of them count) get it as a post.
    bool others = false;
    for (uint32_t w = 0; w < internals->mSetup.mThreads && !others; w++) others = w != iIndex && presence->holds(w);
    // Nothing queued ahead of it here: an item that arrives from here on comes after it, as it
    // would after the post.
    bool queued;
    {
        TUJTQueueLockGuard guard(iRQueue);
        queued = iRQueue->count() != 0 || iIntake.load(std::memory_order_seq_cst) != nullptr;
    }
    if (queued) return !others && queueOwn(bundle, group, function, code, priority);
    // The other workers' part joins the one kept from the bundles handed on before it, when it
    // fits there; this worker then serves the bundle itself.
    const Deferred& deferred = iDeferred;
    const bool joins = others && deferring() && deferred.mGroup.get() == group.get() &&
                       deferred.mFunction == function && deferred.mCode == code && deferred.mPriority == priority &&
                       deferred.mBundle->iTally == bundle->iTally &&
                       deferred.mBundle->iCount + bundle->iCount <= TUJCActiveSchedulerBundle::kCapacity;
    const bool copies = others && !joins;
    HandedOn kept{{nullptr, nullptr, function, code, priority}, internals->mDrainCounter.load(std::memory_order_acquire)};
    if (copies) {
        // The other workers' part keeps the bundle: this one serves a copy.
        TUJCActiveSchedulerBundle* copy = TUJCActiveSchedulerBundle::alloc();
        if (!copy || !copy->init()) return false;
        kept.mBundle = BUXTRef<TUJCActiveSchedulerBundle>::adopt(copy);
        copy->iTally = bundle->iTally;
        for (uint32_t i = 0; i < bundle->iCount; i++) copy->add(bundle->iEntries[i].mArgument, bundle->iEntries[i].mSerial);
        kept.mGroup = group;
    } else {
        kept.mBundle = std::move(bundle);
        kept.mGroup = std::move(group);
    }
    // Kept here, it counts on its tally until served (or posted after all).
    TUJCWorkTally* tally = kept.mBundle->iTally;
    if (tally) tally->count();
    try {
        iHandedOn.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
        if (tally) tally->uncount();
        // Posted as usual after all.
        if (!copies) {
            bundle = std::move(kept.mBundle);
            group = std::move(kept.mGroup);
        }
        return false;
    }
    if (joins) {
        const TUJCActiveSchedulerBundle* served = iHandedOn.back().mBundle.get();
        for (uint32_t i = 0; i < served->iCount; i++)
            iDeferred.mBundle->add(served->iEntries[i].mArgument, served->iEntries[i].mSerial);
        if (iDeferred.mBundle->full()) postDeferred();
    } else if (copies) {
        deferOthers(bundle, group, function, code, priority);
    }
    return true;
}

void TUJCActiveSchedulerWorker::deferOthers(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                            TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    // Another group, function, code or priority, or no room: what is kept goes first.
    if (deferring()) postDeferred();
    // Kept here, it counts on its tally until posted.
    if (bundle->iTally) bundle->iTally->count();
    iDeferred.mBundle = std::move(bundle);
    iDeferred.mGroup = std::move(group);
    iDeferred.mFunction = function;
    iDeferred.mCode = code;
    iDeferred.mPriority = priority;
    iDeferred.mSince = std::chrono::steady_clock::now();
    iDeferred.mServes = 0;
    if (iDeferred.mBundle->full()) postDeferred();
}

void TUJCActiveSchedulerWorker::postDeferred() {
    // Taken out first: the scheduler lock the post takes would otherwise post it again.
    Deferred kept = std::move(iDeferred);
    iDeferred.mBundle = nullptr;
    iDeferred.mGroup = nullptr;
    TUJCWorkTally* tally = kept.mBundle ? kept.mBundle->iTally : nullptr;
    if (kept.mBundle && kept.mBundle->iCount != 0)
        postBundle(iInternals, std::move(kept.mBundle), std::move(kept.mGroup), kept.mFunction, kept.mCode,
                   kept.mPriority, this);
    // Posted: its items count now.
    if (tally) tally->uncount();
}

bool TUJCActiveSchedulerWorker::queueOwn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                                         TUJTActiveFunction function, BUXTCode code, uint8_t priority) {
    // What the post would push onto this worker alone, pushed here at the same point: the
    // scheduler lock orders nothing else for it. The bundle's arguments carry their own group
    // numbers, and an item left in the intake when the serving ends is flushed with the queues.
    BUXTRef<TUJCActiveSchedulerHustle> hustle = bundleItem(bundle, group, function, code);
    if (!hustle) return false;
    hustle->iNDrain = iInternals->mDrainCounter.load(std::memory_order_acquire);
    hustle->iSingle = true;
    if (!push_withPriority(hustle, priority)) return false;
    bundle = nullptr;
    group = nullptr;
    return true;
}

void TUJCActiveSchedulerWorker::serveHandedOn() {
    iServedOther = true;
    HandedOn next = std::move(iHandedOn.front());
    iHandedOn.pop_front();
    TUJCWorkTally* tally = next.mBundle->iTally;
    {
        TUJTWorkScope scope(tally);
        // What it posts in turn is gathered as an item's posts are.
        TUJTDeliveryWindow window(iInternals);
        BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
            static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(next.mGroup.get())));
        if (clique)
            serveBundle(clique, next.mBundle.get(), next.mFunction, next.mCode, next.mDrain, next.mGroup.get());
        next.mBundle->clear();
    }
    if (tally) tally->uncount();
}

void TUJCActiveSchedulerWorker::postHandedOn() {
    // Posted to this worker alone: the other workers with members had theirs when it was kept.
    while (!iHandedOn.empty()) {
        HandedOn next = std::move(iHandedOn.front());
        iHandedOn.pop_front();
        // Its item counts once pushed; the count it held as kept here ends after.
        struct Unheld {
            TUJCWorkTally* mTally;
            ~Unheld() {
                if (mTally) mTally->uncount();
            }
        } unheld{next.mBundle->iTally};
        TUJTActiveSchedulerInternals* internals = iInternals;
        internals->lock();
        if (internals->mRunning.load(std::memory_order_acquire)) {
            if (BUXTRef<TUJCActiveSchedulerHustle> hustle =
                    bundleItem(std::move(next.mBundle), std::move(next.mGroup), next.mFunction, next.mCode)) {
                hustle->iNDrain = next.mDrain;
                hustle->iSingle = true;
                push_withPriority(hustle, next.mPriority);
            }
        }
        internals->unlock();
    }
}

void TUJCActiveSchedulerWorker::serveItem(TUJCActiveSchedulerHustle* hustle, uint8_t priority) {
    if (hustle->iPaced) {
        iServedPaced = true;
    } else {
        iServedOther = true;
    }
    if (hustle->iTarget) {
        execute_withHustle(hustle->iTarget, hustle);
        TUJFHustleComplete(hustle, true, 1);
    } else if (hustle->iTargets) {
        BUXCObjectArray* targets = hustle->iTargets;
        const uint64_t count = targets->count();
        for (uint64_t i = 0; i < count; i++) {
            auto* record = static_cast<TUJCActiveSchedulerRecord*>(targets->fetchAtIndex(i));
            if (record && record->iWorker == this) execute_withHustle(record, hustle);
        }
        TUJFHustleComplete(hustle, false, 1);
    } else if (hustle->iMident && hustle->iSequential) {
        relay(hustle, priority);
    } else if (hustle->iMident) {
        BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
            static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(hustle->iMident)));
        if (hustle->iBundled) {
            if (clique) {
                serveBundle(clique, static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get()), hustle->iFunction,
                            hustle->iCode, hustle->iNDrain, hustle->iMident);
            }
            // Served by this worker alone: its arguments go now, while they are warm, instead of
            // with the item a few dozen items later.
            if (hustle->iSingle) static_cast<TUJCActiveSchedulerBundle*>(hustle->iArgument.get())->clear();
        } else if (clique) {
            for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
                if (clique->joinedBefore(hustle->iSerial)) execute_withHustle(record, hustle);
            }
        }
        TUJFHustleComplete(hustle, false, 1);
    } else if (hustle->iGroups) {
        BUXCKeyring* names = hustle->iGroups;
        const uint64_t count = iGroups->count();
        {
            // Let go of the keyring before completing: the caller holds the scheduler lock
            // when it reads the names.
            BUXTObjectLockGuard guard(names);
            for (uint64_t i = 0; i < count; i++) names->store(iGroups->keyAtIndex(i));
        }
        TUJFHustleComplete(hustle, false, 1);
    } else if (hustle->iType == kTUJHustleDetach) {
        detachEach(hustle);
        TUJFHustleComplete(hustle, false, 1);
    } else {
        for (TUJCActiveSchedulerRecord* record = iClique->rewind(); record; record = iClique->next()) {
            execute_withHustle(record, hustle);
        }
        TUJFHustleComplete(hustle, false, 1);
    }
}

void TUJCActiveSchedulerWorker::detachEach(TUJCActiveSchedulerHustle* hustle) {
    // Newest first: the members leave the groups, the worker's clique and the tables that the
    // detach hooks keep (a substrate's channels) in the reverse order of their arrival, so each
    // leaves at or near the end of each and the whole teardown stays linear in the members.
    for (uint64_t slot = iClique->size(); slot-- > 0;) {
        auto* record = static_cast<TUJCActiveSchedulerRecord*>(iClique->iVector->fetchAtIndex(slot));
        if (!record) continue;
        if (hustle) {
            execute_withHustle(record, hustle);
        } else {
            detach_withAncillary(record, nullptr);
        }
    }
}

void TUJCActiveSchedulerWorker::serveBundle(TUJCActiveSchedulerClique* clique, TUJCActiveSchedulerBundle* bundle,
                                            TUJTActiveFunction function, BUXTCode code, uint32_t drain,
                                            BUXBObject* group) {
    // As the items of the arguments would have been served one after the other: each argument
    // to the members of this worker, in a pass of its own.
    TUJCActiveScheduler* scheduler = iInternals->mOwner;
    for (uint32_t i = 0; i < bundle->iCount; i++) {
        const TUJCActiveSchedulerBundle::Entry& entry = bundle->iEntries[i];
        for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
            if (!clique->joinedBefore(entry.mSerial) || record->skips(drain)) continue;
            TUJBActiveObject* object = record->iObject;
            if (!object) continue;
            function(scheduler, object, record->iMident, code, entry.mArgument, nullptr, group);
        }
    }
}

void TUJCActiveSchedulerWorker::relay(TUJCActiveSchedulerHustle* hustle, uint8_t priority) {
    const uint32_t threads = iInternals->mSetup.mThreads;
    BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
        static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(hustle->iMident)));
    if (clique) {
        for (TUJCActiveSchedulerRecord* record = clique->rewind(); record; record = clique->next()) {
            if (execute_withHustle(record, hustle)) {
                TUJFHustleComplete(hustle, true, threads);
                return;
            }
        }
    }
    // On to the next worker that serves; one whose thread never started holds no member.
    for (;;) {
        if (hustle->iSeqNext == hustle->iSeqFrom) {
            // Every worker has been visited.
            if (hustle->iFunction) {
                hustle->iFunction(iInternals->mOwner, nullptr, nullptr, hustle->iCode, hustle->iArgument,
                                  hustle->iAncillary, hustle->iMident);
            }
            TUJFHustleComplete(hustle, true, threads);
            return;
        }
        const uint32_t w = hustle->iSeqNext;
        hustle->iSeqNext = w + 1 == threads ? 0 : w + 1;
        if (!iInternals->started(w)) continue;
        // A worker with no member of the group has nothing to do with the item.
        if (hustle->iPresence && !hustle->iPresence->holds(w)) continue;
        if (!iInternals->mSlots[w].mWorker->push_withPriority(hustle, priority)) {
            TUJFHustleComplete(hustle, true, threads);
        }
        return;
    }
}

bool TUJCActiveSchedulerWorker::execute_withHustle(TUJCActiveSchedulerRecord* record,
                                                   TUJCActiveSchedulerHustle* hustle) {
    if (hustle->iType == kTUJHustleJoin && hustle->iCounted && hustle->iPresence) {
        // Counted as waiting when it was asked; a member from now on if it joins. The member is
        // counted before the waiting join goes.
        const bool joined = record->iObject && join_into(record, hustle->iMident, hustle->iSerial);
        (void)joined;
        if (record->iWorker == this) hustle->iPresence->joinServed(iIndex);
        return false;
    }
    TUJBActiveObject* object = record->iObject;
    if (!object) return false;
    TUJCActiveScheduler* scheduler = iInternals->mOwner;
    switch (hustle->iType) {
        case kTUJHustleJoin:
            join_into(record, hustle->iMident, hustle->iSerial);
            return false;
        case kTUJHustleDrop:
            drop_from(record, hustle->iMident);
            return false;
        case kTUJHustleAttach:
            if (!iClique->append(record)) {
                record->markDetaching();
                return false;
            }
            iVCount.fetch_add(1, std::memory_order_relaxed);
            object->whenAttachedTo_as_withAncillary(scheduler, record->iMident, hustle->iAncillary);
            return false;
        case kTUJHustleDetach:
            detach_withAncillary(record, hustle->iAncillary);
            return false;
        case kTUJHustleSchedule:
            if (record->skips(hustle->iNDrain)) return false;
            if (hustle->iFunction) {
                hustle->iFunction(scheduler, object, record->iMident, hustle->iCode, hustle->iArgument,
                                  hustle->iAncillary, nullptr);
            } else if (hustle->iSelector) {
                if (hustle->iArgument) {
                    object->performSelector_withObject(hustle->iSelector, hustle->iArgument);
                } else {
                    object->performSelector(hustle->iSelector);
                }
            } else {
                object->whenScheduledBy_as_withCode_argument_andAncillary(scheduler, record->iMident, hustle->iCode,
                                                                          hustle->iArgument, hustle->iAncillary);
            }
            return false;
        case kTUJHustleCoalesce:
        case kTUJHustleSprinkle: {
            const bool sprinkle = hustle->iType == kTUJHustleSprinkle;
            if (record->skips(hustle->iNDrain)) return sprinkle;
            bool result = sprinkle;
            if (hustle->iFunction) {
                bool accepted = hustle->iFunction(scheduler, object, record->iMident, hustle->iCode, hustle->iArgument,
                                                  hustle->iAncillary, hustle->iMident);
                if (!sprinkle) result = !accepted;
            } else if (hustle->iSelector) {
                if (hustle->iArgument) {
                    object->performSelector_withObject(hustle->iSelector, hustle->iArgument);
                } else {
                    object->performSelector(hustle->iSelector);
                }
            } else {
                object->whenScheduledBy_as_withCode_argument_andAncillary_in(
                    scheduler, record->iMident, hustle->iCode, hustle->iArgument, hustle->iAncillary, hustle->iMident);
            }
            return result;
        }
        default:
            return false;
    }
}

bool TUJCActiveSchedulerWorker::join_into(TUJCActiveSchedulerRecord* record, BUXBObject* group, uint64_t serial) {
    if (!group) return false;
    BUXTRef<TUJCActiveSchedulerClique> clique = BUXTRef<TUJCActiveSchedulerClique>::retain(
        static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group)));
    BUXTRef<TUJCActiveSchedulerPresence> presence;
    if (!clique) {
        // The group's presence, which the new clique tells of its members (the scheduler lock
        // comes before the record's).
        iInternals->lock();
        presence.reset(TUJFSchedulerPresence(iInternals, group, true));
        iInternals->unlock();
        if (!presence) return false;
    }
    {
        BUXTObjectLockGuard guard(record);
        if (record->iGroups->contains(group)) return false;
        if (record->iGroups->store(group) != kBUXStatusOK) return false;
    }
    bool fresh = false;
    if (!clique) {
        TUJCActiveSchedulerClique* made = TUJCActiveSchedulerClique::alloc();
        clique = BUXTRef<TUJCActiveSchedulerClique>::adopt(made ? made->init() : nullptr);
        fresh = true;
        if (clique) clique->iPresence = presence;
        if (clique && iGroups->store_forKey(clique, group) != kBUXStatusOK) clique = nullptr;
    }
    if (clique && clique->append(record, serial)) {
        if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
        return true;
    }
    // Undo what this call added.
    if (clique && fresh && clique->count() == 0) iGroups->removeForKey(group);
    BUXTObjectLockGuard guard(record);
    record->iGroups->remove(group);
    return false;
}

bool TUJCActiveSchedulerWorker::drop_from(TUJCActiveSchedulerRecord* record, BUXBObject* group) {
    if (!group) return false;
    auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group));
    if (!clique) return false;
    clique->remove(record);
    if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
    if (clique->count() == 0) iGroups->removeForKey(group);
    BUXTObjectLockGuard guard(record);
    record->iGroups->remove(group);
    return true;
}

void TUJCActiveSchedulerWorker::detach_withAncillary(TUJCActiveSchedulerRecord* record, BUXCDictionary* ancillary) {
    // Keep the record while it leaves the cliques that hold it.
    BUXTRef<TUJCActiveSchedulerRecord> held = BUXTRef<TUJCActiveSchedulerRecord>::retain(record);
    BUXTRef<TUJBActiveObject> object = record->iObject;
    if (!object) return;
    object->whenDetachedOf_as_withAncillary(iInternals->mOwner, record->iMident, ancillary);
    {
        BUXTObjectLockGuard guard(record);
        record->iObject = nullptr;
    }
    object = nullptr;
    iInternals->lock();
    {
        BUXTObjectLockGuard guard(record);
        const uint64_t groups = record->iGroups->count();
        for (uint64_t i = 0; i < groups; i++) {
            BUXBObject* group = record->iGroups->fetchAtIndex(i);
            auto* clique = static_cast<TUJCActiveSchedulerClique*>(iGroups->fetchForKey(group));
            if (!clique) continue;
            clique->remove(record);
            if (clique->iPresence) clique->iPresence->setMembers(iIndex, clique->count());
            if (clique->count() == 0) iGroups->removeForKey(group);
        }
        if (record->iIdents) {
            BUXCObjectMap* aliases = iInternals->mAliases;
            BUXTObjectLockGuard aliasGuard(aliases);
            const uint64_t idents = record->iIdents->count();
            for (uint64_t i = 0; i < idents; i++) {
                BUXBObject* alias = record->iIdents->fetchAtIndex(i);
                // Only an alias that still names this record: it may have been given to
                // another object since.
                if (aliases->fetchForKey(alias) == record) {
                    iInternals->lookupsChanged();
                    aliases->removeForKey(alias);
                }
            }
        }
    }
    iInternals->unlock();
    {
        BUXTObjectLockGuard guard(record);
        record->iGroups->clear();
        record->iIdents = nullptr;
    }
    iClique->remove(record);
    iVCount.fetch_sub(1, std::memory_order_relaxed);
}
