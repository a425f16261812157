// The explicit lock and condition objects: a recursive POSIX mutex with blocking, non-blocking
// and timed acquisition, and a condition variable bound for life to one such lock.
//
// Durations are milliseconds, turned into absolute deadlines on the realtime clock (the clock a
// condition variable with default attributes measures against). The per-object lock of
// BUXBObject is a separate mechanism and is not built from these classes.
#pragma once

#include <pthread.h>
#include <time.h>

#include "bux/object.h"

class BUXCLock : public BUXBObject {
    BUX_CLASS(BUXCLock, BUXBObject)

public:
    // The system mutex; conditions bind to it.
    pthread_mutex_t* mutex() { return iReady ? &iMutex : nullptr; }
    // Releases one level of the recursive mutex.
    void unlock();
    // Takes the mutex without blocking; true when taken (also when the caller already holds it).
    bool tryLock();
    // Blocks until the mutex is taken or now + ms has passed; true only when taken.
    bool lockWithTimeout(uint32_t ms);
    // Blocks until the mutex is taken.
    void lock();
    void dealloc() override;
    BUXCLock* init() override;

    // A new lock handed to the current release pool. (The class form of `lock`.)
    static BUXCLock* staticLock();

private:
    pthread_mutex_t iMutex{};
    bool iReady = false;
};

class BUXCCondition : public BUXBObject {
    BUX_CLASS(BUXCCondition, BUXBObject)

public:
    // Wakes every waiter.
    void broadcast();
    // Wakes one waiter.
    void signal();
    // Waits until woken or until the deadline now + ms has truly passed: a time-out that the
    // system reports while the clock still reads earlier than the deadline waits again. True
    // when woken. The milliseconds left go to `remaining` (ms when the clock was set back).
    bool waitWithTimeout_reminder(uint32_t ms, uint32_t* remaining);
    // One wait until now + ms; false only when the wait reports a time-out.
    bool waitWithTimeout(uint32_t ms);
    // Waits without limit.
    void wait();
    // The bound lock.
    BUXCLock* lock() { return iLock.get(); }
    void dealloc() override;
    // Refused: a condition needs a lock. The instance destroys itself and nothing is returned.
    BUXCCondition* init() override;
    // Binds the condition to the lock (retained); nothing for a null lock.
    BUXCCondition* initWithLock(BUXCLock* lock);

    static BUXCCondition* conditionWithLock(BUXCLock* lock);

private:
    BUXTRef<BUXCLock> iLock;
    pthread_mutex_t* iMutex = nullptr;
    pthread_cond_t iCond{};
    bool iReady = false;
};

// The realtime deadline `ms` milliseconds after `from`, nanoseconds carried into the seconds.
struct timespec BUXFDeadlineAfterMS(const struct timespec& from, uint32_t ms);
// Milliseconds of `ms` left after the time from `start` to `last`: ms when `last` lies before
// `start` (the clock was set back), 0 when more than ms have passed.
uint32_t BUXFRemainingMS(const struct timespec& start, const struct timespec& last, uint32_t ms);
