/*
 * Runs an object's main on a POSIX thread that can be started, asked to stop, waited for and
 * started again, and wraps thread-specific keys. startThread creates the thread and marks it
 * executing; the thread body runs main inside an autorelease pool, then clears the mark and wakes
 * the waiters; finish waits for that and reaps the handle. Changes to iExecuting, iJoinable and
 * iHandle are made under iLock, and iCondition announces the end of a run. Stopping is a request:
 * the run ends when main returns.
 */
#include "bux/thread.h"

#include <unistd.h>

#include <cstdlib>

#include "bux/log.h"
#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(BUXBThread);

int32_t gPriorityMin = 0;
int32_t gPriorityMax = 0;

void initBUXCThread() {
    gPriorityMin = sched_get_priority_min(SCHED_OTHER);
    gPriorityMax = sched_get_priority_max(SCHED_OTHER);
}

namespace {

// After the foundation's start-up hooks (102): the thread priority bounds.
__attribute__((constructor(103))) void buxThreadStartup() { initBUXCThread(); }

}  // namespace

// Levels 1 to 5 take a share of the range, cut to a whole number; 0 gives min and 6 or more gives
// max. With bounds 1 and 99, level 3 is 1 + int(99 * 0.5) = 50. On Linux both SCHED_OTHER bounds
// are 0, so every level gives 0.
int32_t BUXFThreadPriorityOfLevel(uint32_t level, int32_t min, int32_t max) {
    static const double kShares[] = {0.0, 0.1, 0.3, 0.5, 0.7, 0.9};
    if (level == 0) return min;
    if (level >= 6) return max;
    float range = static_cast<float>(max - min + 1);
    return min + static_cast<int32_t>(static_cast<double>(range) * kShares[level]);
}

// Bit n of the mask stands for CPU n, so CPUs from 32 up cannot be named. With CPUs 0 and 1
// allowed, mask 0xA gives a set of CPU 1 alone. The set stays empty for a zero mask or when the
// allowed CPUs cannot be read.
void BUXFThreadAffinitySet(uint32_t mask, cpu_set_t* set) {
    CPU_ZERO(set);
    if (mask == 0) return;
    // Only CPUs the process may use: a set naming any other CPU makes thread creation fail.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    for (int cpu = 0; cpu < 32; cpu++) {
        if ((mask >> cpu) & 1u && CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, set);
    }
}

// --- the thread body ---

struct BUXBThreadBody {
    static void* run(void* argument) {
        BUXBThread* self = static_cast<BUXBThread*>(argument);
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        self->lock();
        self->iExecuting.store(true, std::memory_order_release);
        self->unlock();

        self->main();

        // The object may be destroyed by a joiner as soon as the lock is given back: touch
        // nothing of it afterwards.
        BUXCLock* lock = self->iLock.get();
        lock->lock();
        // Cleared under the lock, so that a waiter in finish cannot miss the broadcast between its
        // check of iExecuting and its wait.
        self->iExecuting.store(false, std::memory_order_release);
        self->iCondition->broadcast();
        lock->unlock();
        // The pool is a local and does not need the thread object, so it can go last; what main
        // autoreleased lives until here.
        if (pool) pool->release();
        return nullptr;
    }
};

// --- BUXBThread ---

BUXBThread* BUXBThread::init() {
    if (!BUXBObject::init()) return nullptr;
    BUXCLock* lock = BUXCLock::alloc();
    lock = lock ? lock->init() : nullptr;
    iLock = BUXTRef<BUXCLock>::adopt(lock);
    BUXCCondition* condition = lock ? BUXCCondition::alloc() : nullptr;
    // The condition shares iLock, so a wait in finish gives back the very lock the ending thread
    // needs to clear iExecuting.
    condition = condition ? condition->initWithLock(lock) : nullptr;
    iCondition = BUXTRef<BUXCCondition>::adopt(condition);
    if (!iLock || !iCondition) {
        release();
        return nullptr;
    }
    iAffinity = 0;
    return this;
}

BUXBThread* BUXBThread::initWithAffinity(uint32_t affinity) {
    if (!init()) return nullptr;
    iAffinity = affinity;
    return this;
}

BUXBThread* BUXBThread::initWithTarget_selector_object_andAffinity(BUXBObject* target, BUXTSelector selector,
                                                                   BUXBObject* object, uint32_t affinity) {
    if (!init()) return nullptr;
    iAffinity = affinity;
    iTarget.reset(target);
    iSelector = selector;
    iObject.reset(object);
    return this;
}

BUXBThread* BUXBThread::initWithTarget_selector_object(BUXBObject* target, BUXTSelector selector,
                                                       BUXBObject* object) {
    return initWithTarget_selector_object_andAffinity(target, selector, object, 0);
}

void BUXBThread::dealloc() {
    // Without a lock, as after a failed init, there is no run to end and finish could not lock.
    // Otherwise this waits with no time limit; it sets iStop but does not call wakeForStop.
    if (iLock) finish(true, false, 0);
    iTarget = nullptr;
    iObject = nullptr;
    iCondition = nullptr;
    iLock = nullptr;
    super::dealloc();
}

void BUXBThread::main() {
    if (iTarget) iTarget->performSelector_withObject(iSelector, iObject.get());
}

void BUXBThread::lock() { iLock->lock(); }
void BUXBThread::unlock() { iLock->unlock(); }

void BUXBThread::raiseStop() {
    lock();
    iStop.store(true, std::memory_order_release);
    unlock();
    wakeForStop();
}

void BUXBThread::stop() { raiseStop(); }

// Read without the lock, so the answer may be out of date at once. It is true from a successful
// start, even before main begins, and turns false before the system thread itself has ended.
bool BUXBThread::isExecuting() { return iExecuting.load(std::memory_order_acquire); }

bool BUXBThread::isCaller() {
    lock();
    // The handle counts only while a run is on: the system may give the same pthread_t to another
    // thread once this one is joined.
    bool caller = iExecuting.load(std::memory_order_relaxed) && pthread_equal(iHandle, pthread_self());
    unlock();
    return caller;
}

bool BUXBThread::isExecutingButNotTheCaller() {
    lock();
    bool other = iExecuting.load(std::memory_order_relaxed) && !pthread_equal(iHandle, pthread_self());
    unlock();
    return other;
}

uint64_t BUXBThread::getUid() {
    lock();
    uint64_t uid = iExecuting.load(std::memory_order_relaxed) ? static_cast<uint64_t>(iHandle) : 0;
    unlock();
    return uid;
}

// Returns true when no run is on, also for a thread never started; false when the time ran out or
// the thread calls this on itself.
bool BUXBThread::finish(bool raiseStop, bool timed, uint32_t ms) {
    lock();
    if (raiseStop) iStop.store(true, std::memory_order_release);
    bool executing = iExecuting.load(std::memory_order_relaxed);
    // The thread cannot wait for its own end; it only learns of the request.
    if (executing && !pthread_equal(iHandle, pthread_self())) {
        if (timed) {
            // Each wait updates what is left and the next one starts from it, so repeated wake-ups
            // share one allowance of ms.
            uint32_t left = ms;
            while (iExecuting.load(std::memory_order_relaxed)) {
                if (!iCondition->waitWithTimeout_reminder(left, &left)) break;
            }
        } else {
            while (iExecuting.load(std::memory_order_relaxed)) iCondition->wait();
        }
        executing = iExecuting.load(std::memory_order_relaxed);
    }
    // A thread whose main has returned is joined once, whoever notices it first, so that no
    // handle is left behind (also when main returned on its own).
    bool claim = !executing && iJoinable;
    pthread_t handle = iHandle;
    // Clearing the flag under the lock makes the claim exclusive, as a handle may be joined only
    // once. Of two callers woken together, the first joins and the second returns without waiting
    // for that join.
    if (claim) iJoinable = false;
    unlock();
    if (claim) {
        // Reached when the thread calls in after clearing iExecuting, as from an object its pool
        // releases. It cannot join itself, so it detaches.
        if (pthread_equal(handle, pthread_self())) {
            pthread_detach(handle);
        } else {
            pthread_join(handle, nullptr);
        }
    }
    return !executing;
}

bool BUXBThread::stopAndJoinWithTimeout(uint32_t ms) {
    raiseStop();
    return finish(true, true, ms);
}

void BUXBThread::stopAndJoin() {
    raiseStop();
    finish(true, false, 0);
}
bool BUXBThread::joinWithTimeout(uint32_t ms) { return finish(false, true, ms); }
void BUXBThread::join() { finish(false, false, 0); }

bool BUXBThread::start() { return startThread(false, 0); }
bool BUXBThread::startWithPriority(uint32_t level) { return startThread(true, level); }

// Returns false when a run is already on or no thread can be created. A priority level takes
// effect only for root; for others the thread starts without it.
bool BUXBThread::startThread(bool withPriority, uint32_t level) {
    const bool root = geteuid() == 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool tuned = false;
    if (root) {
        // Without this the new thread would inherit its creator's policy and the one set below
        // would be ignored.
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        tuned = true;
    }
    bool affinityRefused = false;
    if (iAffinity != 0) {
        cpu_set_t set;
        BUXFThreadAffinitySet(iAffinity, &set);
        // A mask naming none of the CPUs this process may use (a two-CPU host, a restricted CPU
        // set) leaves the thread unpinned: there is nothing to ask the system for.
        if (CPU_COUNT(&set) != 0) {
            if (pthread_attr_setaffinity_np(&attributes, sizeof(set), &set) != 0) {
                affinityRefused = true;
            } else {
                tuned = true;
            }
        }
    }

    lock();
    bool started = false;
    if (!iExecuting.load(std::memory_order_relaxed)) {
        // The previous run has ended: reap its handle before making a new one.
        if (iJoinable) {
            iJoinable = false;
            // Joining under the lock does not block the old thread's last steps on it: iExecuting
            // was cleared under this lock, which that thread has since given back.
            pthread_join(iHandle, nullptr);
        }
        pthread_t handle;
        int rc = pthread_create(&handle, &attributes, &BUXBThreadBody::run, this);
        if (rc != 0 && tuned) {
            // The system refused the affinity or the policy: neither makes the start fail.
            pthread_attr_t plain;
            if (pthread_attr_init(&plain) == 0) {
                rc = pthread_create(&handle, &plain, &BUXBThreadBody::run, this);
                pthread_attr_destroy(&plain);
                // The error does not tell which attribute was refused, and the plain retry drops
                // them all, so the thread is unpinned in either case.
                if (rc == 0 && iAffinity != 0) affinityRefused = true;
            }
        }
        if (rc == 0) {
            iHandle = handle;
            iJoinable = true;
            // Set here and not left to the new thread, so that a join right after start waits and
            // a second start is refused, even if the thread has not run yet.
            iExecuting.store(true, std::memory_order_release);
            started = true;
            // The new thread waits for this lock before it runs main, so the handle is valid.
            if (withPriority && root) {
                struct sched_param parameters {};
                parameters.sched_priority = BUXFThreadPriorityOfLevel(level, gPriorityMin, gPriorityMax);
                pthread_setschedparam(handle, SCHED_OTHER, &parameters);
            }
        }
    }
    unlock();
    pthread_attr_destroy(&attributes);
    if (started && affinityRefused && !withPriority) BUXFLog("failed to set affinity");
    return started;
}

// --- thread keys ---

struct BUXTThreadKeyRecord {
    pthread_key_t key;
};

// The key lives in a heap record so that null can mean "no key", which the calls below accept. The
// destructor, if given, runs at a thread's exit on its non-null value.
BUXTThreadKey BUXFThreadKeyCreate(void (*destructor)(void*)) {
    auto* record = static_cast<BUXTThreadKeyRecord*>(malloc(sizeof(BUXTThreadKeyRecord)));
    if (!record) return nullptr;
    if (pthread_key_create(&record->key, destructor) != 0) {
        free(record);
        return nullptr;
    }
    return record;
}

void BUXFThreadKeyDelete(BUXTThreadKey key) {
    if (!key) return;
    // Deleting a key runs no destructors: values threads still hold under it are left for the
    // caller to free.
    pthread_key_delete(key->key);
    free(key);
}

void* BUXFThreadKeyFetch(BUXTThreadKey key) { return key ? pthread_getspecific(key->key) : nullptr; }

void BUXFThreadKeyStore(BUXTThreadKey key, void* value) {
    if (key) pthread_setspecific(key->key, value);
}
