// The inside of the scheduler: its private record, the workers, the records of attached
// objects, the cliques that workers visit in rotation and the work items. Only the scheduler's
// own sources and its tests include this header.
//
// Locking: the scheduler lock (recursive) guards the maps, the flags, the floor, the rotating
// starts and the drain counter; the public operations hold it for their whole duration. Each
// priority queue is guarded by its own object lock, each record by its own lock for its
// keyrings and each item's completion count is atomic. Lock order: scheduler lock, then a
// queue, record or item lock. A worker takes the scheduler lock only to report a completion or
// a state change and to clean the group and alias tables when it detaches an object.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "active/object.h"
#include "active/scheduler.h"
#include "active/work_tally.h"
#include "bux/array.h"
#include "bux/dictionary.h"
#include "bux/keyring.h"
#include "bux/lock.h"
#include "bux/loop.h"
#include "bux/object_map.h"
#include "bux/priority_queue.h"
#include "bux/release_pool.h"
#include "bux/vector.h"

class TUJCActiveSchedulerRecord;
class TUJCActiveSchedulerWorker;
class TUJCActiveSchedulerPresence;
struct TUJTActiveSchedulerInternals;

// Posts the group deliveries gathered by the calling thread's open window, if any (see
// TUJTDeliveryWindow below).
void TUJFDeliveryWindowFlush(TUJTActiveSchedulerInternals* internals);
// Whether the calling thread has gathered deliveries of this scheduler not posted yet.
bool TUJFDeliveryWindowPending(const TUJTActiveSchedulerInternals* internals);

// Work item types.
enum : uint32_t {
    kTUJHustleJoin = 1,
    kTUJHustleDrop = 2,
    kTUJHustleAttach = 10,
    kTUJHustleDetach = 11,
    kTUJHustleSchedule = 12,
    kTUJHustleCoalesce = 13,
    kTUJHustleSprinkle = 14,
    kTUJHustleGroups = 15,
};

// Flash values of a worker.
enum : uint32_t {
    kTUJWorkerServe = 10,
    kTUJWorkerDetachAll = 12,
};

// Worker slot states.
enum : uint32_t {
    kTUJWorkerStopped = 0,
    kTUJWorkerRunning = 1,
    kTUJWorkerSuspended = 2,
};

// Served items a worker lets go of at once during a long burst (one release-pool chunk).
constexpr uint32_t kTUJItemsPerDrain = 64;

// Bundles a worker keeps handed on to itself at most; more are posted as usual.
constexpr size_t kTUJHandedOnMax = 64;

// How long the other workers' part of bundles handed on may wait to be posted, in microseconds,
// and after how many bundles handed on it looks at the clock.
constexpr int64_t kTUJDeferredMaxUS = 100;
constexpr uint32_t kTUJDeferredLookEvery = 4;

// How long a synchronous caller waits on its item's condition before it looks again.
constexpr uint32_t kTUJWaitSliceMS = 250;

// One slot of the worker table.
struct TUJTActiveSchedulerSlot {
    TUJCActiveSchedulerWorker* mWorker = nullptr;  // owned
    uint64_t mUid = 0;                              // 0 until the worker's thread started
    uint32_t mState = kTUJWorkerStopped;            // changed by the worker under the scheduler lock
};

// One remembered lookup of an identifier: the record it named and its hash code, valid while the
// scheduler's lookup epoch is the one it was made in.
struct TUJTActiveSchedulerLookup {
    TUJCActiveSchedulerRecord* mRecord = nullptr;  // not retained: the records map holds it
    uint32_t mHash = 0;
    uint32_t mEpoch = 0;  // 0: empty
};

// The scheduler's private record, shared by reference with every worker.
struct TUJTActiveSchedulerInternals {
    TUJCActiveScheduler* mOwner = nullptr;
    TUJTActiveSchedulerSetup mSetup{};
    TUJTActiveSchedulerSlot* mSlots = nullptr;
    BUXTRef<BUXCDictionary> mProperties;
    BUXTRef<BUXCLock> mLock;
    BUXTRef<BUXCObjectMap> mRecords;  // identifier to record
    BUXTRef<BUXCObjectMap> mAliases;  // alias to record
    uint32_t mCounter0 = 0;
    uint32_t mCounter1 = 0;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mSuspended{false};
    BUXTRef<BUXCCondition> mCondition;  // bound to mLock; workers report state changes on it
    std::atomic<uint8_t> mFloor{0};
    // Workers serving a wake at this moment, and the notice called by the one whose wake ends
    // when none is left (with its context; the context is set before the notice).
    std::atomic<uint32_t> mBusy{0};
    std::atomic<TUJTIdleNotice> mIdleNotice{nullptr};
    std::atomic<void*> mIdleContext{nullptr};
    uint32_t mCoalesceStart = 0;
    uint32_t mSprinkleStart = 0;
    // Written under the scheduler lock; a worker handing a bundle on to itself reads it without.
    std::atomic<uint32_t> mDrainCounter{0};
    // Orders group deliveries against joins: each post of a group delivery and each join takes
    // the next number, under the scheduler lock, and a delivery reaches only the members whose
    // join has a lower number. So a member that joins after a delivery was posted never gets
    // it, even when its join is served first (joins come at a higher priority).
    // Atomic: a delivery gathered in a worker's window is numbered when it is asked for,
    // without the lock (joins still take their number under it).
    std::atomic<uint64_t> mGroupSerial{0};

    // Identifier lookups remembered per hash code, under the scheduler lock. Every change of
    // the records or aliases map moves the epoch on, which forgets them all.
    TUJTActiveSchedulerLookup* mLookups = nullptr;
    uint32_t mLookupSlots = 0;  // a power of 2, or 0
    uint32_t mLookupEpoch = 1;

    // Group to presence (which workers hold members), under the scheduler lock. An entry stays
    // once made: an item that holds a presence reads it after the group has emptied and filled
    // again, so it must stay the group's.
    BUXTRef<BUXCObjectMap> mPresences;

    ~TUJTActiveSchedulerInternals() { delete[] mLookups; }
    bool started(uint32_t slot) const { return mSlots[slot].mUid != 0; }
    // Deliveries the calling thread gathered are posted first, so that whatever it asks of the
    // scheduler next comes after them.
    void lock() {
        mLock->lock();
        if (TUJFDeliveryWindowPending(this)) TUJFDeliveryWindowFlush(this);
    }
    void unlock() { mLock->unlock(); }
    // Called, under the scheduler lock, after every change of the records or aliases map.
    void lookupsChanged() {
        if (++mLookupEpoch != 0) return;
        // The epoch went round: a slot made 2^32 changes ago would look valid again.
        for (uint32_t i = 0; i < mLookupSlots; i++) mLookups[i].mEpoch = 0;
        mLookupEpoch = 1;
    }
};

// Which workers hold members of one group: per worker, the members of its clique (written by
// that worker alone) and the joins asked of it from other threads that it has not served yet
// (raised under the scheduler lock by the asker, lowered by the worker when it serves the join).
// A group delivery visits only the workers where either is above zero, so a worker whose join
// is on its way still gets the deliveries sent after the join was asked, as it did when every
// worker was visited. Waiting joins that are never served (their object went first) leave the
// worker visited for nothing, never skipped wrongly.
class TUJCActiveSchedulerPresence : public BUXBObject {
    BUX_CLASS(TUJCActiveSchedulerPresence, BUXBObject)

public:
    TUJCActiveSchedulerPresence* initWithWorkers(uint32_t workers);
    void dealloc() override;

    // Whether worker `w` may hold members. The waiting joins are read before the members: a
    // worker serving a join counts the member before it lowers the waiting joins.
    bool holds(uint32_t w) const {
        return w < iWorkers && (iWaiting[w].load(std::memory_order_seq_cst) != 0 ||
                                iMembers[w].load(std::memory_order_seq_cst) != 0);
    }
    // Called by worker `w` after every change of its clique of the group.
    void setMembers(uint32_t w, uint64_t count) {
        if (w < iWorkers) iMembers[w].store(count > UINT32_MAX ? UINT32_MAX : uint32_t(count), std::memory_order_seq_cst);
    }
    void joinAsked(uint32_t w) {
        if (w < iWorkers) iWaiting[w].fetch_add(1, std::memory_order_seq_cst);
    }
    void joinServed(uint32_t w) {
        if (w < iWorkers) iWaiting[w].fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    std::atomic<uint32_t>* iMembers = nullptr;
    std::atomic<uint32_t>* iWaiting = nullptr;
    uint32_t iWorkers = 0;
};

// The presence of a group, made when `make` is set and there is none; call with the scheduler
// lock held.
TUJCActiveSchedulerPresence* TUJFSchedulerPresence(TUJTActiveSchedulerInternals* internals, BUXBObject* group,
                                                   bool make);

// One attached object.
class TUJCActiveSchedulerRecord : public BUXBObject {
    BUX_CLASS(TUJCActiveSchedulerRecord, BUXBObject)

public:
    void dealloc() override;
    TUJCActiveSchedulerRecord* initWithObject_andIdentifier(TUJBActiveObject* object, BUXBObject* identifier);

    bool detaching() const { return iDetach.load(std::memory_order_acquire); }
    void markDetaching() { iDetach.store(true, std::memory_order_release); }
    // Delivery to the record is skipped: detaching, or drained after the item was dispatched.
    bool skips(uint32_t itemDrain) const {
        return detaching() || iNDrain.load(std::memory_order_acquire) > itemDrain;
    }

    // Written only by the owning worker (under the record's lock when it is cleared); other
    // threads read it under the record's lock.
    BUXTRef<TUJBActiveObject> iObject;
    BUXTRef<BUXBObject> iMident;
    BUXTRef<BUXCKeyring> iIdents;  // aliases, under the record's lock
    BUXTRef<BUXCKeyring> iGroups;  // groups joined, under the record's lock
    std::atomic<bool> iDetach{false};
    TUJCActiveSchedulerWorker* iWorker = nullptr;
    std::atomic<uint32_t> iNDrain{0};
};

// A set of records visited in rotation: each pass begins one member later than the last.
// Positions are stable: a removed record leaves a hole, a new one takes the first hole.
class TUJCActiveSchedulerClique : public BUXBObject {
    BUX_CLASS(TUJCActiveSchedulerClique, BUXBObject)

public:
    void remove(TUJCActiveSchedulerRecord* record);
    // `serial`: the number of the join (0: a member for every delivery).
    bool append(TUJCActiveSchedulerRecord* record, uint64_t serial = 0);
    // Whether the member that `rewind` or `next` gave last had joined before the group
    // delivery numbered `serial` was posted.
    bool joinedBefore(uint64_t serial) const {
        if (serial == 0 || serial > iNewest) return true;
        return iLIndex >= iJoined.size() || iJoined[iLIndex] < serial;
    }
    // Closes the holes and shrinks the vector to its count.
    void packit();
    void clear();
    // The next member of the current pass, or null when the pass is over.
    TUJCActiveSchedulerRecord* next();
    // Begins a pass: its first member, or null when the clique is empty.
    TUJCActiveSchedulerRecord* rewind();
    uint64_t count() const { return iVector->count(); }
    uint64_t size() const { return iVector->capacity(); }
    void dealloc() override;
    TUJCActiveSchedulerClique* init() override;

    BUXTRef<BUXCObjectVector> iVector;
    BUXTRef<TUJCActiveSchedulerPresence> iPresence;  // the group's, told of every change
    uint32_t iFIndex = 0;
    uint32_t iNIndex = 0;
    uint32_t iCIndex = 0;
    uint32_t iLIndex = 0;           // the slot of the member given last
    std::vector<uint64_t> iJoined;  // join number per slot, as far as any was numbered
    uint64_t iNewest = 0;           // the highest join number ever held
    uint64_t iRHint = UINT64_MAX;   // the slot of the last removal (none: the top)
    uint64_t iHoleHint = 0;         // every slot below it holds a member
    // Every slot from it up is empty: a pass walks the slots below it only, not the whole room
    // (a group's clique has room for 32 and most hold a member or two).
    uint64_t iTop = 0;
    uint64_t walked() const { return iTop < iVector->capacity() ? iTop : iVector->capacity(); }
};

// One work item.
class TUJCActiveSchedulerHustle : public BUXBObject {
    BUX_CLASS(TUJCActiveSchedulerHustle, BUXBObject)

public:
    void dealloc() override;
    TUJCActiveSchedulerHustle* initWithType_andCode_function_argument_andAncillary(uint32_t type, BUXTCode code,
                                                                                   TUJTActiveFunction function,
                                                                                   BUXBObject* argument,
                                                                                   BUXCDictionary* ancillary);
    TUJCActiveSchedulerHustle* initWithType_andCode_function_argument(uint32_t type, BUXTCode code,
                                                                      TUJTActiveFunction function,
                                                                      BUXBObject* argument);
    TUJCActiveSchedulerHustle* initWithType_andSelector_argument(uint32_t type, BUXTSelector selector,
                                                                 BUXBObject* argument);
    TUJCActiveSchedulerHustle* initWithType_andCode_argument_andAncillary(uint32_t type, BUXTCode code,
                                                                          BUXBObject* argument,
                                                                          BUXCDictionary* ancillary);
    TUJCActiveSchedulerHustle* initWithType_andAncillary(uint32_t type, BUXCDictionary* ancillary);
    TUJCActiveSchedulerHustle* initWithType(uint32_t type);

    // `alloc`, or an item released earlier and kept for reuse (in the state `alloc` gives).
    // Releasing an item keeps it for reuse; `destroy` frees one for good.
    static TUJCActiveSchedulerHustle* allocReused();
    void destroy();
    // Gives the item a condition bound to the lock, for a synchronous caller.
    bool makeCondition(BUXCLock* lock);
    uint32_t executed() const { return iExecuted.load(std::memory_order_acquire); }

    uint32_t iType = 0;
    BUXTCode iCode{};
    BUXTRef<BUXBObject> iMident;  // the group of a group item
    BUXTSelector iSelector = nullptr;
    TUJTActiveFunction iFunction = nullptr;
    BUXTRef<BUXBObject> iArgument;
    BUXTRef<BUXCDictionary> iAncillary;
    BUXTRef<BUXCKeyring> iGroups;  // group names collected (type 15)
    BUXTRef<TUJCActiveSchedulerRecord> iTarget;
    BUXTRef<BUXCObjectArray> iTargets;
    bool iSequential = false;
    // A group item pushed onto one worker only: it goes through the intake like a relay step.
    bool iSingle = false;
    // A join asked from another thread, counted as waiting in iPresence until served.
    bool iCounted = false;
    // A group delivery whose argument is a TUJCActiveSchedulerBundle: one call per gathered
    // argument, each reaching the members that joined before it was numbered.
    bool iBundled = false;
    // Delivered by the pacer (a periodic delivery such as the elementals' pulse).
    bool iPaced = false;
    // The group's presence: the workers a relay visits, and the count a counted join lowers.
    BUXTRef<TUJCActiveSchedulerPresence> iPresence;
    BUXTRef<BUXCCondition> iCondition;
    std::atomic<uint32_t> iExecuted{0};
    uint32_t iSeqFrom = 0;
    uint32_t iSeqNext = 0;
    uint32_t iNDrain = 0;
    uint64_t iSerial = 0;  // the group number of a group delivery or a join (mGroupSerial)
    // A group delivery's worker that has it served already (its index + 1; 0: none), and is
    // not pushed it.
    uint32_t iExcept = 0;
    // Links the item into a worker's intake (while it waits there) or into a cache of released
    // items; the priority it waits in the intake with.
    TUJCActiveSchedulerHustle* iLink = nullptr;
    uint8_t iIntakePriority = 0;
    // The tally the item's work is counted on (work_tally.h): the one its maker worked under, a
    // bundle's own. Each push counts on it until that push has been served or dropped.
    TUJCWorkTally* iTally = nullptr;
};

// The arguments of group deliveries that one served item asked for, one after the other, of the
// same group, function, code and priority: posted as one work item, so that a burst of routed
// messages (a solver's sub-queries of one reply, a holder's replies to a bundle of queries)
// costs one item, one push and one wake instead of one each. Each argument keeps the group
// number it was given when asked for.
class TUJCActiveSchedulerBundle : public BUXBObject {
    BUX_CLASS(TUJCActiveSchedulerBundle, BUXBObject)

public:
    static constexpr uint32_t kCapacity = 32;
    struct Entry {
        BUXBObject* mArgument;  // retained
        uint64_t mSerial;
    };
    void dealloc() override;
    bool full() const { return iCount == kCapacity; }
    // Takes a reference to the argument.
    void add(BUXBObject* argument, uint64_t serial);
    // Lets go of every argument.
    void clear();

    Entry iEntries[kCapacity];
    uint32_t iCount = 0;
    // The tally every argument was gathered under (work_tally.h): one bundle, one tally. Not
    // counted by the bundle itself but by the item that posts it, or the worker that keeps it.
    TUJCWorkTally* iTally = nullptr;
};

// Open on a worker while it serves an asynchronous item that is not a relay: asynchronous group
// deliveries of a function (what the substrate routes) are gathered into a bundle instead of
// being posted one by one. A delivery of another group, function, code or priority, a full
// bundle, anything else the thread asks of the scheduler (it takes the scheduler lock) and the
// end of the item post the bundle, so every delivery keeps its place among everything the
// thread asked for. Nobody waits for such an item, so posting at its end delays nothing anyone
// can observe.
class TUJTDeliveryWindow {
public:
    explicit TUJTDeliveryWindow(TUJTActiveSchedulerInternals* internals);
    // Posts what is gathered.
    ~TUJTDeliveryWindow();
    TUJTDeliveryWindow(const TUJTDeliveryWindow&) = delete;
    TUJTDeliveryWindow& operator=(const TUJTDeliveryWindow&) = delete;

    // Gathers the delivery when a window of this scheduler is open on the thread; false when
    // it must be posted as it is.
    static bool gather(TUJTActiveSchedulerInternals* internals, BUXBObject* group, TUJTActiveFunction function,
                       BUXTCode code, BUXBObject* argument, uint8_t priority);
    bool pending() const { return iBundle != nullptr; }
    const TUJTActiveSchedulerInternals* internals() const { return iInternals; }
    void flush();
    // Keeps a notice for the end of the item (TUJFNoticeAtItemEnd); false when out of memory.
    bool keepNotice(TUJTItemEndNotice notice, BUXBObject* object);

private:
    struct Notice {
        TUJTItemEndNotice mNotice = nullptr;
        BUXTRef<BUXBObject> mObject;
    };
    void runNotices();

    TUJTActiveSchedulerInternals* iInternals;
    TUJTDeliveryWindow* iOuter;
    // The notices in the order asked: the first few in place (an item asks one or two, and a
    // window is opened per item), the rest after them.
    static constexpr size_t kFewNotices = 2;
    Notice iFewNotices[kFewNotices];
    size_t iFewCount = 0;
    std::vector<Notice> iNotices;
    BUXTRef<TUJCActiveSchedulerBundle> iBundle;
    BUXTRef<BUXBObject> iGroup;
    TUJTActiveFunction iFunction = nullptr;
    BUXTCode iCode{};
    uint8_t iPriority = 0;
};

// A worker thread: a spinner loop with a ready queue, a suspension queue, the clique of the
// records it owns and its cliques per group.
class TUJCActiveSchedulerWorker : public BUXBSpinner {
    BUX_CLASS(TUJCActiveSchedulerWorker, BUXBSpinner)

public:
    void onFlashed_at(uint32_t value, int64_t at) override;
    // Performs the item for one record; the result matters for coalesce and sprinkle only.
    bool execute_withHustle(TUJCActiveSchedulerRecord* record, TUJCActiveSchedulerHustle* hustle);
    bool drop_from(TUJCActiveSchedulerRecord* record, BUXBObject* group);
    bool join_into(TUJCActiveSchedulerRecord* record, BUXBObject* group, uint64_t serial);
    void detach_withAncillary(TUJCActiveSchedulerRecord* record, BUXCDictionary* ancillary);
    // Detaches every member, newest first; with a work item through it, else directly.
    void detachEach(TUJCActiveSchedulerHustle* hustle);
    void onRestarted();
    void onSuspended();
    void onStopping() override;
    void onStarting() override;
    // Drops every queued item, releasing its synchronous caller.
    void flush();
    void dealloc() override;
    TUJCActiveSchedulerWorker* initWithSetup_internals_andAffinity(const TUJTActiveSchedulerSetup* setup,
                                                                   TUJTActiveSchedulerInternals* internals,
                                                                   uint32_t affinity);

    // Queues the item (on the suspension queue with `suspension`), flashing the worker when the
    // queue held nothing before. False when the push failed or the worker never started.
    //
    // An item that is in one ready queue at a time (one target, or a relay) goes through the
    // intake, a lock-free stack that the worker moves into its ready queue, in push order,
    // before each pop: a caller then touches no more than the stack's head. Items pushed onto
    // several workers go into the ready queues directly, under their locks, after the intake
    // has been moved in, so every item keeps its place among those pushed before it.
    bool push_withPriority(TUJCActiveSchedulerHustle* hustle, uint8_t priority, bool suspension = false);

    // Keeps a bundle that an item of this worker posts to a group whose members all sit on this
    // worker, to be served right after that item instead of through the ready queue, when nothing
    // is queued ahead of it: the bundle is then served exactly where its pop would have come, and
    // pays no scheduler lock, work item, push or pop. With items queued ahead of it, a bundle for
    // this worker alone is pushed onto its intake without the scheduler lock (queueOwn). True when
    // kept or pushed (the references are taken); false when it must be posted as usual. Only on
    // the worker's thread, while it serves.
    bool handOn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group, TUJTActiveFunction function,
                BUXTCode code, uint8_t priority);

    // Whether the other workers' part of bundles handed on waits to be posted (see iDeferred).
    bool deferring() const { return iDeferred.mBundle != nullptr; }
    // Whether bundles wait to be served after the item being served (see handOn).
    bool handingOn() const { return !iHandedOn.empty(); }
    // Posts the other workers' part of the bundles handed on so far, as one item. Only on the
    // worker's thread.
    void postDeferred();

    TUJTActiveSchedulerInternals* iInternals = nullptr;
    bool iSuspended = false;
    uint32_t iIndex = 0;
    BUXTRef<BUXCObjectPriorityQueue> iRQueue;
    BUXTRef<BUXCObjectPriorityQueue> iSQueue;
    BUXTRef<BUXCObjectMap> iGroups;  // group to clique; only the worker's thread touches it
    BUXTRef<TUJCActiveSchedulerClique> iClique;
    std::atomic<uint32_t> iVCount{0};
    BUXCAutoreleasePool* iFlashPool = nullptr;  // the pool of every flash; made and ended on the thread
    std::atomic<TUJCActiveSchedulerHustle*> iIntake{nullptr};  // newest first; each holds a reference
    // Set while the worker is awake on a flash, and the number of flashes it woke for.
    std::atomic<bool> iAwake{false};
    std::atomic<uint64_t> iTurns{0};

private:
    // What the current flash served: items delivered by the pacer, and any other item. A flash
    // that served paced items alone starts nothing that would come back soon, and the worker
    // sleeps without spinning (an idle program's pulse costs no spin window on every worker).
    bool iServedPaced = false;
    bool iServedOther = false;
    // Moves the intake into the ready queue, oldest first; call with the ready queue locked.
    // Gives back the items the queue had no room for (linked through iLink, each still holding
    // the intake's reference), to be completed with `completeDropped` once the lock is let go:
    // completing takes the scheduler lock, which comes before a queue lock.
    TUJCActiveSchedulerHustle* takeIntake();
    void completeDropped(TUJCActiveSchedulerHustle* dropped);
    void checkSuspension();
    void serveSuspended();
    void serveReady();
    // Releases what the flash's pool holds so far.
    void drainFlashPool();
    // Serves one item of the ready queue.
    void serveItem(TUJCActiveSchedulerHustle* hustle, uint8_t priority);
    // Each argument of a bundle to the members of the clique that joined before it and were not
    // drained after `drain`.
    void serveBundle(TUJCActiveSchedulerClique* clique, TUJCActiveSchedulerBundle* bundle, TUJTActiveFunction function,
                     BUXTCode code, uint32_t drain, BUXBObject* group);
    // A bundle and what posting it names: the group, function, code and priority.
    struct BundlePost {
        BUXTRef<TUJCActiveSchedulerBundle> mBundle;
        BUXTRef<BUXBObject> mGroup;
        TUJTActiveFunction mFunction = nullptr;
        BUXTCode mCode{};
        uint8_t mPriority = 0;
    };
    // A bundle handed on (handOn): what posting it would have made of it.
    struct HandedOn : BundlePost {
        uint32_t mDrain = 0;
    };
    // Pushes a bundle for a group whose members all sit on this worker onto its own intake, as
    // the post would, without the scheduler lock: items are queued ahead of it, so it cannot be
    // handed on. True when pushed (the references are taken). Only on the worker's thread.
    bool queueOwn(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group, TUJTActiveFunction function,
                  BUXTCode code, uint8_t priority);
    // Serves the oldest bundle handed on, as its item would be served.
    void serveHandedOn();
    // Posts the bundles still handed on, oldest first, when the serving stops before them.
    void postHandedOn();
    // Bundles handed on, oldest first; at most kTUJHandedOnMax. Only the worker's thread
    // touches it.
    std::deque<HandedOn> iHandedOn;
    // The part of a bundle handed on that goes to the other workers with members is kept here
    // while this worker goes on serving what it handed on, and the parts of the next bundles of
    // the same group, function, code and priority join it: a chain of replies that this worker
    // hands on to itself, one per answer, reaches a consumer on another worker as a few items
    // instead of one post, push and wake per answer. It is posted (postDeferred) when it is full,
    // when it has waited kTUJDeferredMaxUS, before anything else the thread asks of the scheduler
    // (the scheduler lock), and when nothing handed on is left to serve: the other workers get
    // its deliveries in the order they were asked, before anything this worker sends after them.
    struct Deferred : BundlePost {
        std::chrono::steady_clock::time_point mSince{};
        uint32_t mServes = 0;  // bundles handed on served since; the clock is read every few
    };
    Deferred iDeferred;
    // Keeps the other workers' part of a bundle handed on in iDeferred, after posting what was
    // kept there before. Takes the references.
    void deferOthers(BUXTRef<TUJCActiveSchedulerBundle>& bundle, BUXTRef<BUXBObject>& group,
                     TUJTActiveFunction function, BUXTCode code, uint8_t priority);
    void relay(TUJCActiveSchedulerHustle* hustle, uint8_t priority);
    void setState(uint32_t state);
};

// Wakes that the pushes of one asynchronous delivery leave until the scheduler lock is let go,
// so that no sender waits on the lock while another writes into a sleeping worker's pipe. Set
// on the stack of the delivery; a push made while one is set records its worker there (or wakes
// it at once when the record is full). Never set around a synchronous wait: the wait needs the
// wake it would defer.
class TUJTDeferredWakes {
public:
    TUJTDeferredWakes();
    // Wakes every recorded worker.
    ~TUJTDeferredWakes();
    TUJTDeferredWakes(const TUJTDeferredWakes&) = delete;
    TUJTDeferredWakes& operator=(const TUJTDeferredWakes&) = delete;
    // Records the worker's wake; false when it must be woken now.
    static bool defer(TUJCActiveSchedulerWorker* worker);

private:
    static constexpr uint32_t kSlots = 8;
    TUJCActiveSchedulerWorker* iWorkers[kSlots] = {};
    uint32_t iCount = 0;
    TUJTDeferredWakes* iOuter = nullptr;
};

// Holds a queue's own lock for its lifetime. The lock is tried for a short while before the
// guard blocks on it: a queue is held for a few instructions at a time, and blocking costs the
// waiter and then the holder a system call each.
class TUJTQueueLockGuard {
public:
    explicit TUJTQueueLockGuard(const BUXBObject* queue) : iQueue(queue) {
        for (int tries = 0; tries < 100; tries++) {
            if (queue->objectTryLock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
        }
        queue->objectLock();
    }
    ~TUJTQueueLockGuard() { iQueue->objectUnlock(); }
    TUJTQueueLockGuard(const TUJTQueueLockGuard&) = delete;
    TUJTQueueLockGuard& operator=(const TUJTQueueLockGuard&) = delete;

private:
    const BUXBObject* iQueue;
};

// Completes an item: raises (or sets, with `set`) its count and wakes its synchronous caller.
void TUJFHustleComplete(TUJCActiveSchedulerHustle* hustle, bool set, uint32_t count);
// Waits, the scheduler lock held, until the item's count reaches `expected` or the scheduler
// stops running.
void TUJFHustleWait(TUJTActiveSchedulerInternals* internals, TUJCActiveSchedulerHustle* hustle, uint32_t expected);
// The record under an alias or, failing that, an identifier (each map under its own lock).
BUXTRef<TUJCActiveSchedulerRecord> TUJFSchedulerFindRecord(TUJTActiveSchedulerInternals* internals, BUXBObject* key);
// The worker serving the calling thread, or null.
TUJCActiveSchedulerWorker* TUJFCurrentWorker();
// Marks the items the calling thread delivers from now on as the pacer's (`on`), or not.
void TUJFMarkPacedDeliveries(bool on);
