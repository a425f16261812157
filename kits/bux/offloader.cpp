#include "bux/offloader.h"

#include <atomic>
#include <vector>

#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(BUXCOffloaderAction);
BUX_IMPLEMENT_CLASS(BUXCOffloaderWorker);
BUX_IMPLEMENT_CLASS(BUXCOffloader);

// What the offloader shares with its workers. Everything below the callback fields is guarded
// by the mutex.
struct BUXTOffloaderInternals {
    BUXCOffloader* mOwner = nullptr;
    BUXTOffloaderSetup mSetup{};
    BUXTRef<BUXCLock> mMutex;
    BUXTRef<BUXCCondition> mFinishedCondition;  // an awaited action has run; destruction began
    BUXTRef<BUXCCondition> mStoppedCondition;   // a worker has stopped
    BUXTRef<BUXCEvent> mEvent;                  // readable while the queue may hold actions
    BUXTOffloaderLockCallback mCallback = nullptr;
    void* mCallbackContext = nullptr;
    std::atomic<const BUXTOffloaderCarry*> mCarry{nullptr};

    bool mRunning = false;
    BUXTRef<BUXCObjectPriorityQueue> mQueue;
    BUXTRef<BUXCObjectArray> mWorkers;   // live workers
    BUXTRef<BUXCObjectArray> mStopped;   // workers whose loop has ended, waiting to be released
    BUXTRef<BUXCObjectArray> mFinished;  // awaited actions that have run
    uint32_t mLeaving = 0;               // live workers that stop because they were idle
    uint32_t mWaiting = 0;               // callers inside a wait; destruction lets them leave first
    bool mSignaled = false;              // the wake-up event is readable (it is set and reset here only)

    // Callers pass the offloader, workers nothing.
    void lock(BUXCOffloader* offloader) {
        if (mCallback) {
            mCallback(offloader, mMutex, mCallbackContext, true);
        } else {
            mMutex->lock();
        }
    }
    void unlock(BUXCOffloader* offloader) {
        if (mCallback) {
            mCallback(offloader, mMutex, mCallbackContext, false);
        } else {
            mMutex->unlock();
        }
    }
};

namespace {

constexpr uint64_t kQueueCapacity = 32;
constexpr uint32_t kStopWaitMS = 500;

struct AlikeQuery {
    BUXTOffloaderFunction function;
    BUXTCode code;
    void* context;
    BUXBObject* argument;
    BUXCOffloaderAction* found;
    // Actions withdrawn by a filter, released once the mutex is given back.
    std::vector<BUXTRef<BUXCOffloaderAction>>* withdrawn;

    bool matches(BUXBObject* object) const {
        return static_cast<BUXCOffloaderAction*>(object)->isAlike(function, code, context, argument);
    }
};

bool BUXFObjectPriorityQueueMatchingCB(BUXBObject* object, void* context) {
    return static_cast<AlikeQuery*>(context)->matches(object);
}

bool BUXFOffloaderWorkerActionCB(BUXBObject* object, void* context) {
    auto* query = static_cast<AlikeQuery*>(context);
    BUXCOffloaderAction* current = static_cast<BUXCOffloaderWorker*>(object)->current();
    if (!current || !query->matches(current)) return false;
    query->found = current;
    return true;
}

bool BUXFObjectPriorityQueueFilterCB(BUXBObject* object, uint8_t, void* context) {
    auto* query = static_cast<AlikeQuery*>(context);
    if (!query->matches(object)) return false;
    auto* action = static_cast<BUXCOffloaderAction*>(object);
    query->withdrawn->push_back(BUXTRef<BUXCOffloaderAction>::retain(action));
    return true;
}

// A like action queued (in the queue's order) or being run; under the mutex.
BUXCOffloaderAction* BUXFOffloaderFindAction(BUXTOffloaderInternals* internals, AlikeQuery* query) {
    BUXBObject* queued = internals->mQueue->iterateUntilMatchWithFunction_andContext(
        &BUXFObjectPriorityQueueMatchingCB, query);
    if (queued) return static_cast<BUXCOffloaderAction*>(queued);
    query->found = nullptr;
    internals->mWorkers->iterateUntilMatchWithFunction_andContext(&BUXFOffloaderWorkerActionCB, query);
    return query->found;
}

// Starts n workers, under the mutex; stops at the first that cannot be made or started.
void BUXFOffloaderSpawn(BUXTOffloaderInternals* internals, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        BUXCOffloaderWorker* fresh = BUXCOffloaderWorker::alloc();
        BUXTRef<BUXCOffloaderWorker> worker =
            BUXTRef<BUXCOffloaderWorker>::adopt(fresh ? fresh->initWithInternals(internals) : nullptr);
        if (!worker || internals->mWorkers->append(worker) != kBUXStatusOK) return;
        if (!worker->start()) {
            internals->mWorkers->remove(worker);
            return;
        }
    }
}

// Queues an action and wakes the workers, under the mutex.
bool BUXFOffloaderSubmit(BUXTOffloaderInternals* internals, BUXCOffloaderAction* action, uint8_t level) {
    if (internals->mQueue->push_withPriority(action, level) != kBUXStatusOK) return false;
    uint64_t workers = internals->mWorkers->count();
    if (workers < internals->mSetup.mPoolMax && workers < internals->mQueue->count()) {
        BUXFOffloaderSpawn(internals, 1);
    }
    // The event is level-triggered: once readable it stays so until a worker finds the queue
    // empty, so a second write would only cost a system call.
    if (!internals->mSignaled) internals->mSignaled = internals->mEvent->signal();
    return true;
}

// Stops every worker and joins them; the mutex is held (directly) by the caller.
void BUXFOffloaderCancelAll(BUXTOffloaderInternals* internals) {
    BUXCObjectArray* workers = internals->mWorkers;
    for (uint64_t i = 0; i < workers->count(); i++) {
        static_cast<BUXCOffloaderWorker*>(workers->fetchAtIndex(i))->stop();
    }
    // Each worker moves itself to the stopped array as its loop ends, under the mutex that
    // the wait gives up meanwhile.
    while (workers->count() > 0) internals->mStoppedCondition->waitWithTimeout(kStopWaitMS);
    BUXCObjectArray* stopped = internals->mStopped;
    for (uint64_t i = 0; i < stopped->count(); i++) {
        static_cast<BUXCOffloaderWorker*>(stopped->fetchAtIndex(i))->stopAndJoin();
    }
    stopped->clear();
}

}  // namespace

// --- BUXCOffloaderAction ---

BUXCOffloaderAction* BUXCOffloaderAction::initWithFunction_code_context_argument(BUXTOffloaderFunction function,
                                                                                 BUXTCode code, void* context,
                                                                                 BUXBObject* argument) {
    if (!BUXBObject::init()) return nullptr;
    iFunction = function;
    iCode = code;
    iContext = context;
    iArgument.reset(argument);
    return this;
}

// --- BUXCOffloaderWorker ---

BUXCOffloaderWorker* BUXCOffloaderWorker::initWithInternals(BUXTOffloaderInternals* internals) {
    if (!BUXBListener::init()) return nullptr;
    iInternals = internals;
    return this;
}

void BUXCOffloaderWorker::onStarting() {
    setTimeout(iInternals->mSetup.mTimeout);
    attachSignal(iInternals->mEvent);
}

void BUXCOffloaderWorker::onSignaledAt(int64_t) {
    BUXTOffloaderInternals* internals = iInternals;
    if (getTimeout() != internals->mSetup.mTimeout) setTimeout(internals->mSetup.mTimeout);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    if (!pool) return;  // the event stays readable: the next poll tries again
    BUXTRef<BUXCOffloaderAction> done;  // released outside the mutex
    // What the call carried ends with its run (once it no longer counts as busy), not when the
    // action goes; outside the mutex too.
    BUXTRef<BUXBObject> carried;
    internals->lock(nullptr);
    while (!shouldStop()) {
        // The queue's reference goes to this pool.
        auto* action = static_cast<BUXCOffloaderAction*>(internals->mQueue->pop());
        if (!action) break;
        iCurrent = BUXTRef<BUXCOffloaderAction>::retain(action);
        internals->unlock(nullptr);
        done = nullptr;
        carried = nullptr;
        if (action->iCarriedRun) {
            action->iCarriedRun(action->iCarried, action->iFunction, action->iCode, action->iContext,
                                action->iArgument.get());
        } else {
            action->iFunction(action->iCode, action->iContext, action->iArgument.get());
        }
        pool->sink();
        internals->lock(nullptr);
        if (action->iAwaited) {
            internals->mFinished->append(action);
            internals->mFinishedCondition->broadcast();
        }
        carried = std::move(action->iCarried);
        done = std::move(iCurrent);
    }
    if (internals->mQueue->count() == 0) {
        internals->mEvent->reset();
        internals->mSignaled = false;
    }
    internals->unlock(nullptr);
    carried = nullptr;
    done = nullptr;
    pool->release();
}

void BUXCOffloaderWorker::onTimedOutAt(int64_t) {
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(nullptr);
    // Workers already on their way out no longer count, so that idle workers timing out
    // together never take the pool below its minimum.
    if (!shouldStop() && internals->mWorkers->count() - internals->mLeaving > internals->mSetup.mPoolMin) {
        internals->mLeaving++;
        iLeaving = true;
        stop();
    } else if (!iLeaving) {
        // A worker the pool keeps waits for work without looking at the clock, so that an idle
        // program sleeps; the next signal gives it its idle time again (workers started above
        // the minimum then have theirs and end by it).
        setTimeout(0);
    }
    internals->unlock(nullptr);
}

void BUXCOffloaderWorker::onStopping() {
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(nullptr);
    if (iLeaving) {
        iLeaving = false;
        internals->mLeaving--;
    }
    // Parked until a submit or the destruction releases it: a worker cannot be destroyed on its
    // own thread. Without memory to park it, it is kept alive and left unjoined instead.
    if (internals->mStopped->append(this) != kBUXStatusOK) retain();
    internals->mWorkers->remove(this);
    internals->mStoppedCondition->signal();
    internals->unlock(nullptr);
    detachSignal();
}

// --- BUXCOffloader ---

BUXCOffloader* BUXCOffloader::initWithSetup_andMutex_callback_context(const BUXTOffloaderSetup* setup,
                                                                      BUXCLock* mutex,
                                                                      BUXTOffloaderLockCallback callback,
                                                                      void* context) {
    if (!BUXBObject::init()) return nullptr;
    auto* internals = new (std::nothrow) BUXTOffloaderInternals();
    if (!internals || !setup) {
        delete internals;
        release();
        return nullptr;
    }
    iInternals = internals;
    internals->mOwner = this;
    BUXTOffloaderSetup corrected = *setup;
    if (corrected.mPoolMin == 0) corrected.mPoolMin = 1;
    if (corrected.mPoolMax == 0) corrected.mPoolMax = 1;
    if (corrected.mPoolMax < corrected.mPoolMin) std::swap(corrected.mPoolMin, corrected.mPoolMax);
    internals->mSetup = corrected;
    internals->mCallback = callback;
    internals->mCallbackContext = context;
    if (mutex) {
        internals->mMutex.reset(mutex);
    } else {
        BUXCLock* lock = BUXCLock::alloc();
        internals->mMutex = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
    }
    BUXCEvent* event = BUXCEvent::alloc();
    internals->mEvent = BUXTRef<BUXCEvent>::adopt(event ? event->init() : nullptr);
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::alloc();
    internals->mQueue = BUXTRef<BUXCObjectPriorityQueue>::adopt(queue ? queue->initWithCapacity(kQueueCapacity) : nullptr);
    BUXTRef<BUXCObjectArray>* arrays[] = {&internals->mWorkers, &internals->mStopped, &internals->mFinished};
    for (BUXTRef<BUXCObjectArray>* array : arrays) {
        BUXCObjectArray* fresh = BUXCObjectArray::alloc();
        *array = BUXTRef<BUXCObjectArray>::adopt(fresh ? fresh->initWithCapacity(setup->mPoolMax) : nullptr);
    }
    if (internals->mMutex) {
        BUXCCondition* condition = BUXCCondition::alloc();
        internals->mFinishedCondition =
            BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(internals->mMutex) : nullptr);
        condition = BUXCCondition::alloc();
        internals->mStoppedCondition =
            BUXTRef<BUXCCondition>::adopt(condition ? condition->initWithLock(internals->mMutex) : nullptr);
    }
    if (!internals->mMutex || !internals->mEvent || !internals->mQueue || !internals->mWorkers ||
        !internals->mStopped || !internals->mFinished || !internals->mFinishedCondition ||
        !internals->mStoppedCondition) {
        release();
        return nullptr;
    }
    internals->mMutex->lock();
    BUXFOffloaderSpawn(internals, corrected.mPoolMin);
    internals->mRunning = true;
    internals->mMutex->unlock();
    return this;
}

BUXCOffloader* BUXCOffloader::initWithSetup(const BUXTOffloaderSetup* setup) {
    return initWithSetup_andMutex_callback_context(setup, nullptr, nullptr, nullptr);
}

BUXCOffloader* BUXCOffloader::offloaderWithSetup_andMutex_callback_context(const BUXTOffloaderSetup* setup,
                                                                           BUXCLock* mutex,
                                                                           BUXTOffloaderLockCallback callback,
                                                                           void* context) {
    BUXCOffloader* offloader = alloc();
    return offloader ? BUXFAutorelease(offloader->initWithSetup_andMutex_callback_context(setup, mutex, callback, context))
                     : nullptr;
}

BUXCOffloader* BUXCOffloader::offloaderWithSetup(const BUXTOffloaderSetup* setup) {
    return offloaderWithSetup_andMutex_callback_context(setup, nullptr, nullptr, nullptr);
}

void BUXCOffloader::dealloc() {
    if (BUXTOffloaderInternals* internals = iInternals) {
        if (internals->mMutex && internals->mFinishedCondition && internals->mStoppedCondition) {
            internals->mMutex->lock();
            internals->mRunning = false;
            internals->mFinishedCondition->broadcast();
            // The workers are told to stop before the mutex is first given up, so none takes
            // another queued action.
            if (internals->mWorkers) BUXFOffloaderCancelAll(internals);
            // Waiting callers wake, see that the offloader stops and leave before anything
            // they use goes away.
            while (internals->mWaiting > 0) internals->mFinishedCondition->waitWithTimeout(kStopWaitMS);
            internals->mMutex->unlock();
        }
        // Actions still queued go with the queue, unrun.
        delete internals;
        iInternals = nullptr;
    }
    super::dealloc();
}

bool BUXCOffloader::submit_withCode_context_argument_andPriority(BUXTOffloaderFunction function, BUXTCode code,
                                                                 void* context, BUXBObject* argument,
                                                                 uint8_t priority) {
    if (!function) return false;
    BUXCOffloaderAction* fresh = BUXCOffloaderAction::alloc();
    BUXTRef<BUXCOffloaderAction> action = BUXTRef<BUXCOffloaderAction>::adopt(
        fresh ? fresh->initWithFunction_code_context_argument(function, code, context, argument) : nullptr);
    if (!action) return false;
    BUXTOffloaderInternals* internals = iInternals;
    if (const BUXTOffloaderCarry* carry = internals->mCarry.load(std::memory_order_acquire)) {
        if (BUXBObject* carried = carry->take(function)) {
            action->iCarried.reset(carried);
            action->iCarriedRun = carry->run;
        }
    }
    std::vector<BUXTRef<BUXBObject>> stopped;  // released, and so joined, outside the mutex
    internals->lock(this);
    bool queued = internals->mRunning && BUXFOffloaderSubmit(internals, action, priority ? 1 : 0);
    for (uint64_t i = 0; i < internals->mStopped->count(); i++) {
        stopped.push_back(BUXTRef<BUXBObject>::retain(internals->mStopped->fetchAtIndex(i)));
    }
    internals->mStopped->clear();
    internals->unlock(this);
    return queued;
}

bool BUXCOffloader::submit_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                     BUXBObject* argument) {
    return submit_withCode_context_argument_andPriority(function, code, context, argument, 0);
}

void BUXCOffloader::setCarry(const BUXTOffloaderCarry* carry) {
    iInternals->mCarry.store(carry, std::memory_order_release);
}

bool BUXCOffloader::check_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                    BUXBObject* argument) {
    AlikeQuery query = {function, code, context, argument, nullptr, nullptr};
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(this);
    bool found = internals->mRunning && BUXFOffloaderFindAction(internals, &query);
    internals->unlock(this);
    return found;
}

namespace {
bool BUXFOffloaderCountBusyCB(BUXBObject* object, void* context) {
    if (static_cast<BUXCOffloaderWorker*>(object)->current()) ++*static_cast<uint64_t*>(context);
    return false;
}
}  // namespace

uint64_t BUXCOffloader::busyCount() {
    BUXTOffloaderInternals* internals = iInternals;
    uint64_t count = 0;
    internals->lock(this);
    if (internals->mRunning) {
        count = internals->mQueue->count();
        internals->mWorkers->iterateUntilMatchWithFunction_andContext(&BUXFOffloaderCountBusyCB, &count);
    }
    internals->unlock(this);
    return count;
}

bool BUXCOffloader::cancel_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                     BUXBObject* argument) {
    std::vector<BUXTRef<BUXCOffloaderAction>> withdrawn;  // released outside the mutex
    AlikeQuery query = {function, code, context, argument, nullptr, &withdrawn};
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(this);
    bool removed = internals->mRunning &&
                   internals->mQueue->removeWithFilter_context(&BUXFObjectPriorityQueueFilterCB, &query);
    bool awaited = false;
    for (BUXTRef<BUXCOffloaderAction>& action : withdrawn) {
        if (!action->iAwaited) continue;
        // Whoever waits for it would otherwise wait for a run that never comes.
        action->iCancelled = true;
        awaited = true;
    }
    if (awaited) internals->mFinishedCondition->broadcast();
    internals->unlock(this);
    return removed;
}

bool BUXCOffloader::await_withCode_context_argument_andTimeout(BUXTOffloaderFunction function, BUXTCode code,
                                                               void* context, BUXBObject* argument, uint32_t ms) {
    if (ms == 0) return false;
    AlikeQuery query = {function, code, context, argument, nullptr, nullptr};
    BUXTOffloaderInternals* internals = iInternals;
    BUXTRef<BUXCOffloaderAction> action;  // released outside the mutex
    internals->lock(this);
    if (internals->mRunning) action = BUXTRef<BUXCOffloaderAction>::retain(BUXFOffloaderFindAction(internals, &query));
    bool finished = false;
    if (action) {
        internals->mWaiting++;
        action->iAwaited++;
        uint32_t left = ms;
        bool timed = ms != UINT32_MAX;
        for (;;) {
            finished = internals->mFinished->contains(action);
            if (finished || !internals->mRunning || action->iCancelled) break;
            if (!timed) {
                internals->mFinishedCondition->wait();
            } else if (!internals->mFinishedCondition->waitWithTimeout_reminder(left, &left)) {
                finished = internals->mFinished->contains(action);
                break;
            }
        }
        // The last caller to stop waiting takes the action off the finished array.
        if (--action->iAwaited == 0 && finished) internals->mFinished->remove(action);
        if (--internals->mWaiting == 0 && !internals->mRunning) internals->mFinishedCondition->broadcast();
    }
    internals->unlock(this);
    return finished;
}

bool BUXCOffloader::await_withCode_context_argument(BUXTOffloaderFunction function, BUXTCode code, void* context,
                                                    BUXBObject* argument) {
    return await_withCode_context_argument_andTimeout(function, code, context, argument, UINT32_MAX);
}

BUXTOffloaderSetup BUXCOffloader::setup() const { return iInternals->mSetup; }

uint64_t BUXCOffloader::workerCount() {
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(this);
    uint64_t count = internals->mWorkers->count();
    internals->unlock(this);
    return count;
}

uint64_t BUXCOffloader::waiterCount() {
    BUXTOffloaderInternals* internals = iInternals;
    internals->lock(this);
    uint64_t count = internals->mWaiting;
    internals->unlock(this);
    return count;
}
