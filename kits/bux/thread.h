// Threads: one BUXBThread object owns one POSIX thread, made on demand with an optional CPU
// affinity mask and, for a privileged process, an explicit scheduling policy and priority level.
// The thread runs the object's `main` inside a release pool of its own; a lock and a condition
// owned by the object carry the stop request and the end-of-run notice.
//
// Also here: thread-specific keys and the priority bounds read once at start-up.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "bux/lock.h"

class BUXBThread : public BUXBObject {
    BUX_CLASS(BUXBThread, BUXBObject)

public:
    // The thread's work. By default the target (when set) performs the selector with the
    // object; subclasses replace it with their loop.
    virtual void main();
    // The object's thread lock (recursive); it guards executing, stop and the handle.
    void unlock();
    void lock();
    // Sets stop, waits at most ms for main to return and joins the thread when it did. True
    // when the thread has ended (at once when it was not executing); false leaves it running.
    virtual bool stopAndJoinWithTimeout(uint32_t ms);
    // Sets stop, waits for main to return and joins the thread.
    virtual void stopAndJoin();
    // The same without setting stop.
    bool joinWithTimeout(uint32_t ms);
    void join();
    bool shouldStop() const { return iStop.load(std::memory_order_acquire); }
    bool isExecutingButNotTheCaller();
    bool isExecuting();
    bool isCaller();
    // The thread's handle while executing, else 0.
    uint64_t getUid();
    // Raises the stop flag, whether or not the thread runs; the flag is never cleared.
    virtual void stop();
    // As `start`, then (root only) sets the priority of the level, 0 lowest to 6 highest;
    // levels above 6 count as 6. A refused affinity or priority is not logged.
    bool startWithPriority(uint32_t level);
    // Makes the thread. False when it is already executing or cannot be made.
    bool start();
    void dealloc() override;
    BUXBThread* init() override;
    BUXBThread* initWithTarget_selector_object_andAffinity(BUXBObject* target, BUXTSelector selector,
                                                           BUXBObject* object, uint32_t affinity);
    BUXBThread* initWithTarget_selector_object(BUXBObject* target, BUXTSelector selector, BUXBObject* object);
    BUXBThread* initWithAffinity(uint32_t affinity);

    // The CPU mask given at initialisation (bit i names CPU i; 0 = no affinity).
    uint32_t affinity() const { return iAffinity; }

protected:
    // Called by `stop`, `stopAndJoin` and `stopAndJoinWithTimeout` once the stop flag is raised:
    // a loop thread nudges its loop there, so that a blocked poll wakes and sees the flag.
    // Nothing for a plain thread.
    virtual void wakeForStop() {}

private:
    // Raises the stop flag, then wakes the thread.
    void raiseStop();
    friend struct BUXBThreadBody;
    bool startThread(bool withPriority, uint32_t level);
    // Waits for main to return (optionally raising stop first, optionally with a limit) and
    // joins an ended thread once. True when the thread is not executing afterwards.
    bool finish(bool raiseStop, bool timed, uint32_t ms);

    pthread_t iHandle{};
    uint32_t iAffinity = 0;
    std::atomic<bool> iExecuting{false};
    std::atomic<bool> iStop{false};
    // A handle that was made and is not yet joined or detached.
    bool iJoinable = false;
    BUXTRef<BUXCLock> iLock;
    BUXTRef<BUXCCondition> iCondition;
    BUXTRef<BUXBObject> iTarget;
    BUXTSelector iSelector = nullptr;
    BUXTRef<BUXBObject> iObject;
};

// Priority bounds of SCHED_OTHER, read by `initBUXCThread` before main runs.
extern int32_t gPriorityMin;
extern int32_t gPriorityMax;
void initBUXCThread();

// The priority of a level (0 to 6; higher levels count as 6) between the bounds min and max.
int32_t BUXFThreadPriorityOfLevel(uint32_t level, int32_t min, int32_t max);

// The CPU set a thread with the given mask runs on: CPU i for every set bit i (i below 32) that
// the process may use. Empty when the mask is 0 or names no allowed CPU.
void BUXFThreadAffinitySet(uint32_t mask, cpu_set_t* set);

// Thread-specific keys: an opaque handle to storage holding one system key.
struct BUXTThreadKeyRecord;
typedef BUXTThreadKeyRecord* BUXTThreadKey;

// A new key whose values are handed to the destructor (may be null) when a thread ends; null
// when the storage or the key cannot be made.
BUXTThreadKey BUXFThreadKeyCreate(void (*destructor)(void*));
void BUXFThreadKeyDelete(BUXTThreadKey key);
// The calling thread's value; null for a null key or a thread that never stored one.
void* BUXFThreadKeyFetch(BUXTThreadKey key);
void BUXFThreadKeyStore(BUXTThreadKey key, void* value);
