// BUXCOffloader: runs plain functions on a pool of worker threads so that their callers never
// block. A caller submits function(code, context, argument); the offloader queues the call at
// one of two levels (any non-zero priority runs ahead of every priority-0 call not yet started,
// first in first out within a level) and wakes its workers.
//
// The pool starts with its minimum of workers and adds one per submit while fewer workers
// exist than calls are queued (up to the maximum); a worker above the minimum that has been
// idle for the set time stops. Callers can ask whether a like call is queued or running, wait
// for one to have run, or withdraw the queued ones. Two calls are alike when they have the same
// function, the same code (all 12 bytes), the same context pointer and the very same argument
// object.
//
// One mutex guards the queue, the workers and the waits: a lock the offloader makes, or one the
// creator hands in to share with other structures, optionally taken through a callback. The
// functions run without it. Releasing the offloader stops and joins every worker; calls still
// queued are released without being run, and waiting callers return false.
#pragma once

#include "bux/array.h"
#include "bux/channel.h"
#include "bux/code.h"
#include "bux/lock.h"
#include "bux/loop.h"
#include "bux/priority_queue.h"

class BUXCOffloader;

struct BUXTOffloaderSetup {
    uint32_t mPoolMin;  // workers started at once and never let go; 0 counts as 1
    uint32_t mPoolMax;  // most workers at a time; 0 counts as 1; swapped with mPoolMin when below it
    uint32_t mTimeout;  // ms a worker above the minimum stays idle before it stops; 0 = never
};

// The work: function(code, context, argument); its result is ignored.
typedef bool (*BUXTOffloaderFunction)(BUXTCode code, void* context, BUXBObject* argument);

// What a call carries from the thread that submits it to the thread that runs it (the piece of
// work it belongs to, so that everything it sets going counts on that work). `take` runs on the
// submitting thread and gives an object (autoreleased) or null for nothing; the call then runs
// through `run` with that object, which it keeps until it has run (or, unrun, is let go of).
struct BUXTOffloaderCarry {
    BUXBObject* (*take)(BUXTOffloaderFunction function);
    void (*run)(BUXBObject* carried, BUXTOffloaderFunction function, BUXTCode code, void* context,
                BUXBObject* argument);
};

// Takes (lock true) or gives back (false) the offloader's mutex for callers and workers. Workers
// pass a null offloader.
typedef void (*BUXTOffloaderLockCallback)(BUXCOffloader* offloader, BUXCLock* mutex, void* context, bool lock);

// One queued call.
class BUXCOffloaderAction : public BUXBObject {
    BUX_CLASS(BUXCOffloaderAction, BUXBObject)

public:
    BUXCOffloaderAction* initWithFunction_code_context_argument(BUXTOffloaderFunction function, BUXTCode code,
                                                                void* context, BUXBObject* argument);
    bool isAlike(BUXTOffloaderFunction function, const BUXTCode& code, void* context, BUXBObject* argument) const {
        return iFunction == function && iCode == code && iContext == context && iArgument.get() == argument;
    }

    // The fields below are guarded by the offloader's mutex once the action is queued.
    // Callers waiting for this action; the action is awaited while any is.
    uint32_t iAwaited = 0;
    // Withdrawn from the queue while callers waited for it.
    bool iCancelled = false;
    BUXTOffloaderFunction iFunction = nullptr;
    BUXTCode iCode{};
    void* iContext = nullptr;
    BUXTRef<BUXBObject> iArgument;
    // What the submitter's carry took, and how the call runs with it; empty when nothing was.
    BUXTRef<BUXBObject> iCarried;
    decltype(BUXTOffloaderCarry::run) iCarriedRun = nullptr;
};

struct BUXTOffloaderInternals;

// A worker: a listener loop that polls the offloader's wake-up event and runs queued calls.
class BUXCOffloaderWorker : public BUXBListener {
    BUX_CLASS(BUXCOffloaderWorker, BUXBListener)

public:
    BUXCOffloaderWorker* initWithInternals(BUXTOffloaderInternals* internals);
    void onStarting() override;
    void onSignaledAt(int64_t at) override;
    void onTimedOutAt(int64_t at) override;
    void onStopping() override;

    // The call being run, guarded by the offloader's mutex; null when idle.
    BUXCOffloaderAction* current() const { return iCurrent.get(); }

private:
    BUXTOffloaderInternals* iInternals = nullptr;
    BUXTRef<BUXCOffloaderAction> iCurrent;
    bool iLeaving = false;  // stopping by the idle rule; guarded by the offloader's mutex
};

class BUXCOffloader : public BUXBObject {
    BUX_CLASS(BUXCOffloader, BUXBObject)

public:
    // Waits at most ms for a like call queued or running now to have run: true once it has.
    // False at once when none is, when ms is 0 or the offloader is being destroyed; false when
    // the time runs out, the call is withdrawn or the offloader is destroyed meanwhile.
    bool await_withCode_context_argument_andTimeout(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                    BUXBObject* argument, uint32_t ms);
    bool await_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                         BUXBObject* argument);
    // True while a like call is queued or being run.
    bool check_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                         BUXBObject* argument);
    // The calls queued or being run.
    uint64_t busyCount();
    // Withdraws every like call still queued (one being run is left alone); true when any was.
    bool cancel_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                          BUXBObject* argument);
    // Queues a call: priority 0 at level 0, any other priority at level 1. The argument is
    // retained until the call has run.
    bool submit_withCode_context_argument_andPriority(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                      BUXBObject* argument, uint8_t priority);
    bool submit_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                          BUXBObject* argument);
    void dealloc() override;
    // Starts mPoolMin workers. The mutex (retained) replaces the offloader's own lock; with a
    // callback, callers and workers lock through it, while creation and destruction lock the
    // mutex directly.
    BUXCOffloader* initWithSetup_andMutex_callback_context(const BUXTOffloaderSetup* setup, BUXCLock* mutex,
                                                           BUXTOffloaderLockCallback callback, void* context);
    BUXCOffloader* initWithSetup(const BUXTOffloaderSetup* setup);

    static BUXCOffloader* offloaderWithSetup_andMutex_callback_context(const BUXTOffloaderSetup* setup,
                                                                       BUXCLock* mutex,
                                                                       BUXTOffloaderLockCallback callback,
                                                                       void* context);
    static BUXCOffloader* offloaderWithSetup(const BUXTOffloaderSetup* setup);

    // The corrected setup, the number of live workers and that of callers waiting in `await`
    // (for tests and statistics).
    BUXTOffloaderSetup setup() const;
    uint64_t workerCount();
    uint64_t waiterCount();

    // Every call submitted from now on takes what `carry` (not copied; null: none) gives.
    void setCarry(const BUXTOffloaderCarry* carry);

private:
    BUXTOffloaderInternals* iInternals = nullptr;
};
