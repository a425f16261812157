// The active offloader: runs actions (active/action.h) on an elastic pool of listener threads,
// away from the scheduler's workers, so that an active object never blocks its worker on slow
// work. When an action has run, the offloader asks the scheduler to deliver a completion notice
// to a target object, asynchronously, with the action as argument; optionally a time-out notice
// comes first when the action has not finished within a given time (it does not stop the
// action, and an action that ends first is no longer watched).
//
// The form of the notices follows the submission: a selector (performed on the target with the
// action) or a code (delivered with the action and the submission's ancillary). The target is
// the identifier or alias of an attached object; a submission without target gets no notice.
//
// Priorities come in two levels: 0 stays 0, anything else is 1; level 1 is taken first, and
// within a level entries are taken in submission order. The pool starts `mPoolMin` workers,
// adds one while more entries wait than workers live (up to `mPoolMax`), and lets a worker above
// the minimum end after `mTimeout` idle milliseconds (0: never).
//
// Locking: the offloader's lock guards the queue, the worker lists, the running flag and the
// watch list; it is never held while an action's hooks run. Time-out notices are handed to the
// scheduler with it held, and a worker stops the watch under it before it sends the completion
// notice, so a time-out notice never follows its completion notice (the offloader's lock comes
// before the scheduler lock).
#pragma once

#include "active/action.h"
#include "active/work_tally.h"
#include "bux/code.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/loop.h"

class TUJCActiveScheduler;
struct TUJTActiveOffloaderInternals;

// How an offloader is made; copied at creation.
struct TUJTActiveOffloaderSetup {
    uint32_t mPoolMin;  // workers started at once and kept while idle; 0 is read as 1
    uint32_t mPoolMax;  // most workers at a time; 0 is read as 1 (exchanged with mPoolMin when smaller)
    uint32_t mTimeout;  // idle ms after which a worker above the minimum ends; 0 never
    uint32_t mCPUMask;  // affinity of the workers and the watcher (bit i = CPU i; 0 no pinning)
};

// One queued submission.
class TUJCActiveOffloaderAction : public BUXBObject {
    BUX_CLASS(TUJCActiveOffloaderAction, BUXBObject)

public:
    TUJCActiveOffloaderAction* initWithAction_target_selector(TUJBActiveAction* action, BUXBObject* target,
                                                              BUXTSelector selector);
    TUJCActiveOffloaderAction* initWithAction_target_code_ancillary(TUJBActiveAction* action, BUXBObject* target,
                                                                    BUXTCode code, BUXCDictionary* ancillary);

    BUXTRef<TUJBActiveAction> iAction;
    BUXTRef<BUXBObject> iTarget;  // null: no notice
    BUXTCode iCode{};
    BUXTSelector iSelector = nullptr;  // set: both notices are selector notices
    BUXTCode iTCode{};
    BUXTSelector iTSelector = nullptr;
    BUXTRef<BUXCDictionary> iAncillary;
    int64_t iDelay = 0;    // ms left before the time-out notice
    bool iFresh = false;   // the watch started and no watcher pass has seen it yet
    // The tally of the submitter's work (work_tally.h): the action runs under it, and counts on
    // it until its completion notice has been handed on.
    TUJTWorkHold iHold;
};

// One pool thread.
class TUJCActiveOffloaderWorker : public BUXBListener {
    BUX_CLASS(TUJCActiveOffloaderWorker, BUXBListener)

public:
    // Idle for the pool's time-out: ends this worker while more than the minimum live.
    void onTimedOutAt(int64_t now) override;
    // Takes entries (highest level first) and runs them until the queue is empty.
    void onSignaledAt(int64_t now) override;
    void onStopping() override;
    void onStarting() override;
    TUJCActiveOffloaderWorker* initWithInternals_andAffinity(TUJTActiveOffloaderInternals* internals,
                                                             uint32_t affinity);

    TUJTActiveOffloaderInternals* iInternals = nullptr;
    bool iRetiring = false;  // decided to end; no longer counted as available (under the lock)
};

// The time-out watcher.
class TUJCActiveOffloaderTicker : public BUXBListener {
    BUX_CLASS(TUJCActiveOffloaderTicker, BUXBListener)

public:
    void onTimedOutAt(int64_t now) override;
    void onNudgedAt(int64_t now) override;
    // One pass: sends the time-out notices that are due and sets the loop's next time-out.
    void onNudgedOrTimedoutAt(int64_t now);
    // The caller holds the offloader's lock. True when the entry was watched.
    bool remove(TUJCActiveOffloaderAction* entry);
    // The caller holds the offloader's lock. Watches the entry for ms; true when recorded.
    bool timeout_after(TUJCActiveOffloaderAction* entry, uint32_t ms);
    TUJCActiveOffloaderTicker* initWithInternals_andAffinity(TUJTActiveOffloaderInternals* internals,
                                                             uint32_t affinity);

    TUJTActiveOffloaderInternals* iInternals = nullptr;
    int64_t iStamp = 0;  // loop time of the last pass that left entries; -1 after one that left none
    BUXTRef<BUXCObjectList> iAList;  // the watched entries
};

class TUJCActiveOffloader : public BUXBObject {
    BUX_CLASS(TUJCActiveOffloader, BUXBObject)

public:
    // Removes every queued, not yet started entry of the action (and its watch); true when one
    // was removed, and the action then ends with outcome 7 (kBUXStatusFailure) and its waiters
    // wake. A running action is not touched.
    bool cancel(TUJBActiveAction* action);
    // Whether no entry waits in the queue or runs (its completion notice not yet handed to the
    // scheduler) at this moment.
    bool idle();
    // Submissions: true when queued; false when the offloader is being destroyed or the entry
    // cannot be made or queued (the action is then untouched).
    bool submit_withPriority_andNotify_withSelector_timeout_withSelector(TUJBActiveAction* action, uint8_t priority,
                                                                         BUXBObject* target, BUXTSelector selector,
                                                                         uint32_t ms, BUXTSelector tselector);
    bool submit_andNotify_withSelector_timeout_withSelector(TUJBActiveAction* action, BUXBObject* target,
                                                            BUXTSelector selector, uint32_t ms,
                                                            BUXTSelector tselector);
    bool submit_withPriority_andNotify_withSelector(TUJBActiveAction* action, uint8_t priority, BUXBObject* target,
                                                    BUXTSelector selector);
    bool submit_andNotify_withSelector(TUJBActiveAction* action, BUXBObject* target, BUXTSelector selector);
    bool submit_withPriority_andNotify_withCode_andAncillary_timeout_withCode(TUJBActiveAction* action,
                                                                              uint8_t priority, BUXBObject* target,
                                                                              BUXTCode code,
                                                                              BUXCDictionary* ancillary, uint32_t ms,
                                                                              BUXTCode tcode);
    bool submit_andNotify_withCode_andAncillary_timeout_withCode(TUJBActiveAction* action, BUXBObject* target,
                                                                 BUXTCode code, BUXCDictionary* ancillary,
                                                                 uint32_t ms, BUXTCode tcode);
    bool submit_withPriority_andNotify_withCode_andAncillary(TUJBActiveAction* action, uint8_t priority,
                                                             BUXBObject* target, BUXTCode code,
                                                             BUXCDictionary* ancillary);
    bool submit_andNotify_withCode_andAncillary(TUJBActiveAction* action, BUXBObject* target, BUXTCode code,
                                                BUXCDictionary* ancillary);
    bool submit_withPriority(TUJBActiveAction* action, uint8_t priority);
    bool submit(TUJBActiveAction* action);
    // Ends every worker; actions still queued are released without running, hook or notice,
    // each ended with outcome 7 (kBUXStatusFailure) so that their waiters wake.
    void dealloc() override;
    TUJCActiveOffloader* initWithScheduler_andSetup(TUJCActiveScheduler* scheduler,
                                                    const TUJTActiveOffloaderSetup* setup);

    static TUJCActiveOffloader* offloaderWithScheduler_andSetup(TUJCActiveScheduler* scheduler,
                                                                const TUJTActiveOffloaderSetup* setup);

    // Figures for tests and statistics, read under the lock: live workers, entries waiting.
    uint32_t liveWorkers();
    uint32_t waitingEntries();

private:
    bool queue(TUJCActiveOffloaderAction* entry, uint8_t priority, bool timed, uint32_t ms);
    TUJTActiveOffloaderInternals* iInternals = nullptr;
};

// Whether the offloader whose thread runs the caller (an action's work) is closing. An action that
// serves a stream of work piece after piece stops taking the pieces that only answer someone, so
// that closing never waits for a backlog nobody will read. False off an offloader's thread.
bool TUJFActiveOffloaderClosing();

// Starts n workers; false at the first that cannot be made or started. The caller holds the lock.
bool TUJFActiveOffloaderSpawn(TUJTActiveOffloaderInternals* internals, uint32_t n);
// Stops every worker and waits until all have ended. The caller holds the lock.
void TUJFActiveOffloaderCancelAll(TUJTActiveOffloaderInternals* internals);
// Queues one entry at its level, marks its action ongoing, grows the pool when entries wait and
// wakes the workers. The caller holds the lock.
bool TUJFActiveOffloaderSubmit(TUJTActiveOffloaderInternals* internals, TUJCActiveOffloaderAction* entry,
                               uint8_t priority);
// The filter of `cancel`: selects the entries of one action and stops watching them. The
// context is the cancel's record (offloader.cpp).
bool TUJFObjectPriorityQueueFilterCB(BUXBObject* object, uint8_t priority, void* context);
