// The scheduler: runs active objects (active/object.h) on a fixed set of worker threads.
//
// An attached object belongs to one worker for as long as it stays attached, and everything
// that happens to it (attachment, deliveries, group changes, detachment) runs on that worker,
// one work item at a time. Work reaches a worker as an item in its priority queue; the worker is
// a spinner loop that is flashed when its queue goes from empty to one item and then serves the
// queue until it is empty.
//
// Deliveries carry a code (to the object's `whenScheduledBy` entry points), a selector
// (performed on the object) or a function (called with the scheduler and the object), and go to
// one object (schedule), every object (scheduleAll), every member of a group (coalesce) or one
// member of a group (sprinkle). Every operation may be called from any thread; a synchronous one
// waits until its work has been served, which never happens when a worker waits for work of its
// own: code running on a worker passes async true.
//
// Priorities are 8-bit, higher first. The scheduler's own attach and detach work uses 255 and
// 254, the substrate's deliveries 128; priorities given by callers are capped at 127, and so is
// the floor below which workers hold deliveries back.
#pragma once

#include "bux/code.h"
#include "bux/object.h"
#include "bux/thread.h"

class BUXCDictionary;
class BUXCObjectDeque;
class TUJBActiveObject;
class TUJCActiveScheduler;
class TUJCActiveSchedulerHustle;
struct TUJTActiveSchedulerInternals;

// How a scheduler is made; copied at creation.
struct TUJTActiveSchedulerSetup {
    uint32_t mThreads;  // number of worker threads
    uint32_t mCPUMask;  // bit i pins workers to CPU i, one CPU each in rising order; 0 no pinning
    uint32_t mSpins;    // spin window of every worker, in microseconds
    void (*mEnterCB)(void* context);  // on each worker thread when it starts, or null
    void (*mLeaveCB)(void* context);  // on each worker thread when it stops, or null
    void* mContext;                   // the argument of both callbacks
};

// Called on a worker when its wake ends and no other worker is serving one: the program may have
// gone idle. Items already queued for a worker that has not woken yet are not seen by it, so the
// notice is a hint to look (idleWithTurns), never proof.
using TUJTIdleNotice = void (*)(void* context);

// Filled by `TUJCActiveScheduler::stats`.
struct TUJTActiveSchedulerStats {
    uint32_t mIdentifiers;  // attached identifiers
    uint32_t mCounter0;     // reserved statistics counters, always 0
    uint32_t mCounter1;
};

// A delivery function: called on the object's worker with the scheduler, the object, its
// identifier, the code, the argument, the ancillary and the group (null for a delivery to one
// object or to every object). For a sequential coalesce false stops the relay; otherwise the
// result is ignored. A relay that visited every worker calls it once more with a null object
// and identifier.
typedef bool (*TUJTActiveFunction)(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                                   BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary,
                                   BUXBObject* group);

// The all-zero code carried by function deliveries without a code.
extern const BUXTCode kNullActiveCode;

// The worker a thread serves for, or null on any other thread.
extern BUXTThreadKey gActiveSchedulerKey;
// Start-up and exit hooks of the key (run before main and after it returns).
void BUXFActiveSchedulerInit();
void BUXFActiveSchedulerExit();

// The clock in seconds (BUXFNowInS) for stamping what the current turn makes. On a worker it is
// read at the first use within a served item and taken again for the next uses, up to
// kTUJTurnStampUses of them, so that a turn making a burst of messages reads the clock once;
// elsewhere it is the clock itself.
double TUJFTurnNowInS();
constexpr uint32_t kTUJTurnStampUses = 64;

// For benchmarks and tests that drive a turn's work by hand on a thread that is no worker:
// while one lives, TUJFTurnNowInS on this thread stamps as a worker serving one item does (the
// clock read once per kTUJTurnStampUses uses), and the time read is forgotten at its end, as at
// an item's end. Workers never make one.
class TUJTTurnClock {
public:
    TUJTTurnClock();
    ~TUJTTurnClock();
    TUJTTurnClock(const TUJTTurnClock&) = delete;
    TUJTTurnClock& operator=(const TUJTTurnClock&) = delete;

private:
    bool iOuter;
};

// Asks for `notice(object)` once the item the calling thread serves ends, where nobody waits for
// that item (an asynchronous delivery on a worker): an object handed the arguments of a bundle
// one by one may so answer them together. The object is retained until then. The notices run
// in the order asked, before the deliveries gathered during the item are posted (what a notice
// sends joins them); a notice may ask for another. False, keeping nothing, when the thread
// serves no such item.
using TUJTItemEndNotice = void (*)(BUXBObject* object);
bool TUJFNoticeAtItemEnd(TUJTItemEndNotice notice, BUXBObject* object);

// Posts what the item the calling worker serves has gathered so far (as anything else it asked
// of the scheduler would), and when that woke a worker that slept, or reached one awake on this
// worker's processor, lets that worker run first (one yield): the system tends to start a woken
// worker where its waker runs, and a busy waker would hold it back for the rest of its time
// slice. For a hand-off whose wait is seen (a question's first answers), never for every one:
// workers that hand work back and forth would lose their rate. Nothing on a thread that serves
// no worker.
void TUJFHandOffNow();

// Whether anything else waits for the worker serving the calling thread's item (queued for it,
// or handed on to be served after the item); false on a thread that serves no worker. For work
// that may run long in one item: it then goes on in a later item, so that what waits is served.
bool TUJFWorkWaiting();

// Bounds the synchronous deliveries the calling thread waits for while it lives: a wait that
// outlasts the bound returns with its item still under way (the item goes on), and `expired`
// says so. Bounds do not nest; the innermost one holds.
class TUJTWaitBound {
public:
    explicit TUJTWaitBound(uint32_t ms);
    ~TUJTWaitBound();
    TUJTWaitBound(const TUJTWaitBound&) = delete;
    TUJTWaitBound& operator=(const TUJTWaitBound&) = delete;
    bool expired() const { return iExpired; }

    double iDeadline;  // BUXFNowInS
    bool iExpired = false;

private:
    TUJTWaitBound* iOuter;
};

class TUJCActiveScheduler : public BUXBObject {
    BUX_CLASS(TUJCActiveScheduler, BUXBObject)

public:
    // --- deliveries; each returns whether the work was queued (and, unless async, served) ---
    // One member of the group: the first member met on the first worker that has one, starting
    // at a rotating worker; with no member anywhere the function is called once with a null
    // object. A sprinkle is always relayed; `sequentially` is ignored.
    bool sprinkle_withFunction_argument_andAncillary_sequentially_async(BUXBObject* group, TUJTActiveFunction function,
                                                                        BUXBObject* argument,
                                                                        BUXCDictionary* ancillary,
                                                                        bool sequentially, bool async);
    bool sprinkle_withFunction_argument_async_priority(BUXBObject* group, TUJTActiveFunction function,
                                                       BUXBObject* argument, bool async, uint8_t priority);
    bool sprinkle_withFunction_argument_async(BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument,
                                              bool async);
    // Every member of the group. Sequentially, the delivery goes from worker to worker and a
    // function returning false ends it.
    bool coalesce_withFunction_argument_andAncillary_sequentially_async(BUXBObject* group, TUJTActiveFunction function,
                                                                        BUXBObject* argument,
                                                                        BUXCDictionary* ancillary,
                                                                        bool sequentially, bool async);
    // No longer supported: logs and returns false.
    bool coalesce_withFunction_argument_sequentially_async_priority_after(BUXBObject* group,
                                                                          TUJTActiveFunction function,
                                                                          BUXBObject* argument, bool sequentially,
                                                                          bool async, uint8_t priority, uint32_t ms);
    bool coalesce_withFunction_argument_sequentially_async_priority(BUXBObject* group, TUJTActiveFunction function,
                                                                    BUXBObject* argument, bool sequentially,
                                                                    bool async, uint8_t priority);
    bool coalesce_withFunction_argument_sequentially_async(BUXBObject* group, TUJTActiveFunction function,
                                                           BUXBObject* argument, bool sequentially, bool async);
    // No longer supported: logs and returns false.
    bool coalesce_withSelector_argument_sequentially_async_priority_after(BUXBObject* group, BUXTSelector selector,
                                                                          BUXBObject* argument, bool sequentially,
                                                                          bool async, uint8_t priority, uint32_t ms);
    bool coalesce_withSelector_argument_sequentially_async_priority(BUXBObject* group, BUXTSelector selector,
                                                                    BUXBObject* argument, bool sequentially,
                                                                    bool async, uint8_t priority);
    bool coalesce_withSelector_argument_sequentially_async(BUXBObject* group, BUXTSelector selector,
                                                           BUXBObject* argument, bool sequentially, bool async);
    // No longer supported: logs and returns false.
    bool coalesce_withCode_argument_andAncillary_sequentially_async_priority_after(
        BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, bool sequentially,
        bool async, uint8_t priority, uint32_t ms);
    bool coalesce_withCode_argument_andAncillary_sequentially_async_priority(BUXBObject* group, BUXTCode code,
                                                                             BUXBObject* argument,
                                                                             BUXCDictionary* ancillary,
                                                                             bool sequentially, bool async,
                                                                             uint8_t priority);
    bool coalesce_withCode_argument_andAncillary_sequentially_async(BUXBObject* group, BUXTCode code,
                                                                    BUXBObject* argument, BUXCDictionary* ancillary,
                                                                    bool sequentially, bool async);
    // Every attached object.
    bool scheduleAllWithCode_function_argument_async_priority(BUXTCode code, TUJTActiveFunction function,
                                                              BUXBObject* argument, bool async, uint8_t priority);
    bool scheduleAllWithCode_function_argument_async(BUXTCode code, TUJTActiveFunction function,
                                                     BUXBObject* argument, bool async);
    // One object, named by its identifier or an alias.
    // No longer supported: logs and returns false.
    bool schedule_withCode_function_argument_async_priority_after(BUXBObject* target, BUXTCode code,
                                                                  TUJTActiveFunction function, BUXBObject* argument,
                                                                  bool async, uint8_t priority, uint32_t ms);
    bool schedule_withCode_function_argument_async_priority(BUXBObject* target, BUXTCode code,
                                                            TUJTActiveFunction function, BUXBObject* argument,
                                                            bool async, uint8_t priority);
    bool schedule_withCode_function_argument_async(BUXBObject* target, BUXTCode code, TUJTActiveFunction function,
                                                   BUXBObject* argument, bool async);
    bool scheduleAllWithSelector_argument_async_priority(BUXTSelector selector, BUXBObject* argument, bool async,
                                                         uint8_t priority);
    bool scheduleAllWithSelector_argument_async(BUXTSelector selector, BUXBObject* argument, bool async);
    bool scheduleAllWithCode_argument_andAncillary_async_priority(BUXTCode code, BUXBObject* argument,
                                                                  BUXCDictionary* ancillary, bool async,
                                                                  uint8_t priority);
    bool scheduleAllWithCode_argument_andAncillary_async(BUXTCode code, BUXBObject* argument,
                                                         BUXCDictionary* ancillary, bool async);
    // No longer supported: logs and returns false.
    bool schedule_withSelector_argument_async_priority_after(BUXBObject* target, BUXTSelector selector,
                                                             BUXBObject* argument, bool async, uint8_t priority,
                                                             uint32_t ms);
    bool schedule_withSelector_argument_async_priority(BUXBObject* target, BUXTSelector selector,
                                                       BUXBObject* argument, bool async, uint8_t priority);
    bool schedule_withSelector_argument_async(BUXBObject* target, BUXTSelector selector, BUXBObject* argument,
                                              bool async);
    // No longer supported: logs and returns false.
    bool schedule_withCode_argument_andAncillary_async_priority_after(BUXBObject* target, BUXTCode code,
                                                                      BUXBObject* argument,
                                                                      BUXCDictionary* ancillary, bool async,
                                                                      uint8_t priority, uint32_t ms);
    bool schedule_withCode_argument_andAncillary_async_priority(BUXBObject* target, BUXTCode code,
                                                                BUXBObject* argument, BUXCDictionary* ancillary,
                                                                bool async, uint8_t priority);
    bool schedule_withCode_argument_andAncillary_async(BUXBObject* target, BUXTCode code, BUXBObject* argument,
                                                       BUXCDictionary* ancillary, bool async);

    // --- suspension and the floor ---
    // Ends a suspension and waits until every worker runs again. Does nothing on a worker.
    void restart();
    // As `suspend`, but gives up (undoing the suspension, false) after ms.
    bool suspendWithTimeout(uint32_t ms);
    // Holds every worker after its current item; while suspended only scheduleAll deliveries
    // are served. False on a worker thread.
    bool suspend();
    // Workers hold back deliveries below this priority (128 and above become 127).
    void restrictSchedulingPriority(uint8_t priority);

    // --- dispatchers; called with the scheduler lock held ---
    bool schedule_async_priority(TUJCActiveSchedulerHustle* hustle, bool async, uint8_t priority);
    bool scheduleAll_async_priority(TUJCActiveSchedulerHustle* hustle, bool async, uint8_t priority);
    bool sprinkle_async_priority(TUJCActiveSchedulerHustle* hustle, bool async, uint8_t priority);
    bool coalesce_sequentially_async_priority(TUJCActiveSchedulerHustle* hustle, bool sequentially, bool async,
                                              uint8_t priority);

    // --- names and groups ---
    // Every group in use; null when not running.
    BUXCObjectDeque* allGroups();
    BUXCObjectDeque* allAliases();
    BUXCObjectDeque* allObjects();
    BUXCObjectDeque* allIdentifiers();
    // Synchronous; arrays are read by `count` and `atIndex` (a deque or a list).
    bool dropAll_from(BUXBObject* identifiers, BUXBObject* group);
    // The key is an identifier or an alias. On the object's own worker at once, else queued.
    bool drop_from(BUXBObject* key, BUXBObject* group);
    bool joinAll_into(BUXBObject* identifiers, BUXBObject* group);
    bool join_into(BUXBObject* key, BUXBObject* group);
    bool knows(BUXBObject* key);
    // Deliveries dispatched to the object before this call are no longer delivered.
    bool drain(BUXBObject* key);
    BUXBObject* dealias(BUXBObject* alias);
    bool unalias(BUXBObject* alias);
    bool alias_to(BUXBObject* alias, BUXBObject* identifier);
    // Detaches every object; always synchronous.
    void detachAllWithAncillary(BUXCDictionary* ancillary);
    void detachAll();
    bool detachAll_withAncillary_async(BUXBObject* identifiers, BUXCDictionary* ancillary, bool async);
    bool detach_withAncillary_async(BUXBObject* identifier, BUXCDictionary* ancillary, bool async);
    bool detach_withAncillary(BUXBObject* identifier, BUXCDictionary* ancillary);
    bool attachAll_as_withAncillary_async(BUXBObject* objects, BUXBObject* identifiers, BUXCDictionary* ancillary,
                                          bool async);
    bool attach_as_withAncillary_async(TUJBActiveObject* object, BUXBObject* identifier, BUXCDictionary* ancillary,
                                       bool async);
    bool attach_as_withAncillary(TUJBActiveObject* object, BUXBObject* identifier, BUXCDictionary* ancillary);
    // The same, on the worker of the object attached under `near` when there is one (not
    // detaching, its worker started): objects that talk to each other a lot then share a worker
    // and pass their messages without a wake or a cache line moving between cores. Otherwise,
    // as without it, the worker with the fewest objects.
    bool attach_as_near_withAncillary_async(TUJBActiveObject* object, BUXBObject* identifier, BUXBObject* near,
                                            BUXCDictionary* ancillary, bool async);
    // `nears` (a sequence as long as `objects`, or null) names for each object the identifier it
    // is attached near; an object placed before it in the same call counts. An identifier that
    // names no attached object (the object's own, say) leaves the choice to the load.
    bool attachAll_as_near_withAncillary_async(BUXBObject* objects, BUXBObject* identifiers, BUXBObject* nears,
                                               BUXCDictionary* ancillary, bool async);
    // The attached object, handed to the current release pool, or null.
    TUJBActiveObject* locate(BUXBObject* key);
    // Direct calls between objects that share a worker. A ticket for the object attached under
    // the key, held for the caller, when the calling thread is the worker that owns it; null
    // otherwise (another worker's object, none, or a thread that is no worker). An object keeps
    // its worker while it stays attached, so a caller may keep the ticket and ask
    // `residentOfTicket` at each call instead of looking the key up again.
    BUXTRef<BUXBObject> residentTicket(BUXBObject* key);
    // The ticket's object while the calling thread is the worker that owns it and it is neither
    // detached nor being detached: the item this worker serves may call it directly, since
    // nothing else runs on the worker meanwhile and a detachment waits for the item to end.
    // Null otherwise. Its attachment must have been served (it took part in something since).
    static TUJBActiveObject* residentOfTicket(BUXBObject* ticket);

    // --- statistics and properties ---
    void stats(TUJTActiveSchedulerStats* stats);
    // Whether no worker serves or holds an item at this moment; `turns` gets the number of times
    // the workers woke to serve so far. Two looks that both find the workers idle with the same
    // number of turns mean that nothing was served between them.
    bool idleWithTurns(uint64_t* turns);
    // Sets the notice called whenever the last busy worker ends its wake (null for none); the
    // notice runs on that worker, after it has marked itself idle, and must not wait for work.
    void setIdleNotice(TUJTIdleNotice notice, void* context);
    // The scheduler's property dictionary, for its users; the scheduler itself never touches it.
    BUXCDictionary* properties();

    void dealloc() override;
    TUJCActiveScheduler* initWithSetup(const TUJTActiveSchedulerSetup* setup);

    // The scheduler whose worker thread calls, or null.
    static TUJCActiveScheduler* current();
    static TUJCActiveScheduler* schedulerWithSetup(const TUJTActiveSchedulerSetup* setup);

    // The number of worker slots, and the slot of the worker that owns the object under the
    // key (-1 when none); for tests and statistics.
    uint32_t workerCount() const;
    int32_t workerIndexOf(BUXBObject* key);

private:
    TUJTActiveSchedulerInternals* iInternals = nullptr;
};
