// The active timer: delivers codes, selectors and functions to attached active objects after a
// delay, once or repeatedly. It runs one listener loop of its own that sleeps until the nearest
// pending tick is due; a due tick becomes an asynchronous delivery of the scheduler
// (active/scheduler.h), which runs it later on the worker that owns the target. The timer never
// calls an active object itself.
//
// Per target there is at most one code-keyed tick per code (a code tick or a function tick) and
// one selector tick per selector. A tick's first delivery comes its delay after the loop's pass
// that first sees it (the one its scheduling triggers); a repeating tick delivered o ms late is
// due again period − o ms later, keeping the rhythm set at scheduling (and at the next pass when
// it was late by a whole period); a period of 0 delivers at every pass, at most once a
// millisecond. A suspended tick keeps its remaining delay; a restarted one starts a full delay.
// A delivery the scheduler refuses (the target is not attached) is not reported, and the tick
// goes on as if delivered.
//
// Every operation takes the timer's lock for its whole run; deliveries are handed to the
// scheduler with it held (the timer's lock comes before the scheduler lock).
#pragma once

#include <new>

#include "active/countdown.h"
#include "active/scheduler.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/lock.h"
#include "bux/loop.h"
#include "bux/object_map.h"

struct TUJTActiveTimerInternals;

// The state the timer and the pacer share with their loop thread: the scheduler they deliver
// to, the loop, the lock every operation takes and the ticks by key. `Internals` is the owner's
// state type, derived from this one, which the worker is made with.
template <class Owner, class Worker, class Internals>
struct TUJTActiveTickLoop {
    Owner* mOwner = nullptr;
    BUXTRef<TUJCActiveScheduler> mScheduler;
    BUXTRef<Worker> mWorker;
    BUXTRef<BUXCLock> mLock;
    BUXTRef<BUXCObjectMap> mTicks;

    // Holds the loop's lock for a scope.
    class Guard {
    public:
        explicit Guard(TUJTActiveTickLoop* loop) : iLock(loop->mLock.get()) { iLock->lock(); }
        ~Guard() { iLock->unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        BUXCLock* iLock;
    };

    // Makes the lock, the tick map and the worker, and starts the worker's loop; false when the
    // scheduler is missing or a step fails (what was made stays for `stop`).
    bool start(Owner* owner, TUJCActiveScheduler* scheduler) {
        if (!scheduler) return false;
        mOwner = owner;
        mScheduler.reset(scheduler);
        BUXCLock* lock = BUXCLock::alloc();
        mLock = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
        BUXCObjectMap* ticks = mLock ? BUXCObjectMap::alloc() : nullptr;
        mTicks = BUXTRef<BUXCObjectMap>::adopt(ticks ? ticks->initWithCapacity(16) : nullptr);
        Worker* worker = mTicks ? Worker::alloc() : nullptr;
        mWorker = BUXTRef<Worker>::adopt(worker ? worker->initWithPrivate(static_cast<Internals*>(this)) : nullptr);
        return mWorker && mWorker->start();
    }

    // One pass of the worker's loop at `now`: `visit(countdown, elapsed)` steps the ticks under
    // the lock; then the loop waits for the least remaining delay, and the pass is remembered
    // as the worker's stamp when it left a tick to wait for (-1 otherwise).
    template <class Visit>
    void pass(Worker* worker, int64_t now, Visit visit) {
        const int64_t elapsed = TUJFActiveElapsedSince(worker->iStamp, now);
        TUJTActiveCountdown countdown;
        {
            Guard guard(this);
            visit(countdown, elapsed);
        }
        worker->setTimeout(countdown.loopTimeout());
        worker->iStamp = countdown.any() ? now : -1;
    }

    // Stops and joins the loop first, then lets the scheduler, the ticks and the lock go.
    void stop() {
        if (mWorker) mWorker->stopAndJoin();
        mWorker = nullptr;
        mScheduler = nullptr;
        mTicks = nullptr;
        mLock = nullptr;
    }

    // The owner's side: makes its state and starts the loop; false when memory runs out or a step
    // fails, what was made staying in `internals` for `close`.
    static bool open(Internals*& internals, Owner* owner, TUJCActiveScheduler* scheduler) {
        internals = new (std::nothrow) Internals();
        return internals && internals->start(owner, scheduler);
    }

    // Stops the loop and frees the state, if any was made.
    static void close(Internals*& internals) {
        if (!internals) return;
        internals->stop();
        delete internals;
        internals = nullptr;
    }

    // A full fresh period for the tick, enabled. Also for a tick that was running: the loop may be
    // waiting on its old remaining delay, and the new count-down starts at the pass this nudge
    // brings. The caller holds the lock.
    template <class Tick>
    void restart(Tick* tick) {
        tick->iDelay = tick->iInterval;
        tick->iFresh = true;
        tick->iEnabled = true;
        mWorker->nudge();
    }
};

// One pending delivery.
class TUJCActiveTimerTick : public BUXBObject {
    BUX_CLASS(TUJCActiveTimerTick, BUXBObject)

public:
    // The delay is the period (or the one-shot delay) in ms; the tick starts fresh and enabled.
    // The group forms are never used by the timer.
    TUJCActiveTimerTick* initWithGroup_selector_argument_delay_priority_repeat(BUXBObject* group,
                                                                               BUXTSelector selector,
                                                                               BUXBObject* argument, int64_t delay,
                                                                               uint8_t priority, bool repeat);
    TUJCActiveTimerTick* initWithGroup_code_argument_ancillary_delay_priority_repeat(BUXBObject* group, BUXTCode code,
                                                                                     BUXBObject* argument,
                                                                                     BUXCDictionary* ancillary,
                                                                                     int64_t delay, uint8_t priority,
                                                                                     bool repeat);
    TUJCActiveTimerTick* initWithTarget_selector_argument_delay_priority_repeat(BUXBObject* target,
                                                                                BUXTSelector selector,
                                                                                BUXBObject* argument, int64_t delay,
                                                                                uint8_t priority, bool repeat);
    TUJCActiveTimerTick* initWithTarget_code_function_argument_delay_priority_repeat(BUXBObject* target,
                                                                                     BUXTCode code,
                                                                                     TUJTActiveFunction function,
                                                                                     BUXBObject* argument,
                                                                                     int64_t delay, uint8_t priority,
                                                                                     bool repeat);
    TUJCActiveTimerTick* initWithTarget_code_argument_ancillary_delay_priority_repeat(BUXBObject* target,
                                                                                      BUXTCode code,
                                                                                      BUXBObject* argument,
                                                                                      BUXCDictionary* ancillary,
                                                                                      int64_t delay, uint8_t priority,
                                                                                      bool repeat);

    BUXTRef<BUXBObject> iTarget;  // identifier or alias of the attached object
    BUXTRef<BUXBObject> iGroup;   // never set by the timer
    BUXTCode iCode{};
    BUXTSelector iSelector = nullptr;        // set for a selector tick
    TUJTActiveFunction iFunction = nullptr;  // set for a function tick
    BUXTRef<BUXBObject> iArgument;
    BUXTRef<BUXCDictionary> iAncillary;  // of a code tick
    int64_t iDelay = 0;                  // remaining ms
    int64_t iInterval = 0;               // the period (or one-shot delay) in ms
    uint8_t iPriority = 0;
    bool iRepeat = false;
    bool iEnabled = false;  // false while suspended
    bool iFresh = false;    // not yet seen by a pass since it was made or restarted

private:
    TUJCActiveTimerTick* setUp(BUXBObject* target, BUXBObject* group, BUXBObject* argument, int64_t delay,
                               uint8_t priority, bool repeat);
};

// The timer's loop thread.
class TUJCActiveTimerWorker : public BUXBListener {
    BUX_CLASS(TUJCActiveTimerWorker, BUXBListener)

public:
    void onStarting() override;
    void onTimedOutAt(int64_t now) override;
    void onNudgedAt(int64_t now) override;
    // One pass over every tick: delivers the due ones and sets the loop's next time-out.
    void onNudgedOrTimedoutAt(int64_t now);
    TUJCActiveTimerWorker* initWithPrivate(TUJTActiveTimerInternals* internals);

    TUJTActiveTimerInternals* iInternals = nullptr;
    int64_t iStamp = 0;  // loop time of the last pass that left an enabled tick; -1 after one that left none
};

class TUJCActiveTimer : public BUXBObject {
    BUX_CLASS(TUJCActiveTimer, BUXBObject)

public:
    // Starts a full new delay for the tick (enabling it when suspended); true when found.
    bool restart_withSelector(BUXBObject* target, BUXTSelector selector);
    bool restart_withCode(BUXBObject* target, BUXTCode code);
    // Freezes the tick's remaining delay; true when found.
    bool suspend_withSelector(BUXBObject* target, BUXTSelector selector);
    bool suspend_withCode(BUXBObject* target, BUXTCode code);
    // Removes the tick; true when found.
    bool unschedule_withSelector(BUXBObject* target, BUXTSelector selector);
    bool unschedule_withCode(BUXBObject* target, BUXTCode code);
    // Removes every tick of the target; true when there was one.
    bool unschedule(BUXBObject* target);
    // Scheduling: false for a duplicate (same target and selector, or same target and code) or
    // when the tick cannot be stored. `every` repeats with the period ms; `after` delivers once.
    bool schedule_withSelector_argument_andPriority_every(BUXBObject* target, BUXTSelector selector,
                                                          BUXBObject* argument, uint8_t priority, uint32_t ms);
    bool schedule_withSelector_argument_andPriority_after(BUXBObject* target, BUXTSelector selector,
                                                          BUXBObject* argument, uint8_t priority, uint32_t ms);
    bool schedule_withCode_function_argument_andPriority_every(BUXBObject* target, BUXTCode code,
                                                               TUJTActiveFunction function, BUXBObject* argument,
                                                               uint8_t priority, uint32_t ms);
    bool schedule_withCode_function_argument_andPriority_after(BUXBObject* target, BUXTCode code,
                                                               TUJTActiveFunction function, BUXBObject* argument,
                                                               uint8_t priority, uint32_t ms);
    bool schedule_withCode_argument_ancillary_andPriority_every(BUXBObject* target, BUXTCode code,
                                                                BUXBObject* argument, BUXCDictionary* ancillary,
                                                                uint8_t priority, uint32_t ms);
    bool schedule_withCode_argument_ancillary_andPriority_after(BUXBObject* target, BUXTCode code,
                                                                BUXBObject* argument, BUXCDictionary* ancillary,
                                                                uint8_t priority, uint32_t ms);
    // Stops and joins the loop first; pending ticks go without delivery.
    void dealloc() override;
    TUJCActiveTimer* initWithScheduler(TUJCActiveScheduler* scheduler);

    static TUJCActiveTimer* timerWithScheduler(TUJCActiveScheduler* scheduler);

private:
    bool add(TUJCActiveTimerTick* tick);
    TUJTActiveTimerInternals* iInternals = nullptr;
};

// The code-keyed tick of the target in its list, or null.
TUJCActiveTimerTick* TUJFActiveTimerLocate(BUXCObjectList* list, BUXBObject* target, BUXTCode code);
// The selector tick of the target in its list, or null.
TUJCActiveTimerTick* TUJFActiveTimerLocateWithSelector(BUXCObjectList* list, BUXBObject* target,
                                                       BUXTSelector selector);
// Adds the tick to its target's list (made and stored on first use); false for a duplicate or
// when it cannot be stored. The caller holds the timer's lock.
bool TUJFActiveTimerAppend(TUJTActiveTimerInternals* internals, TUJCActiveTimerTick* tick);
