/*
 * Wraps a POSIX mutex and a condition variable in retained objects whose ready flag is set only
 * once the system object exists, so later calls and dealloc skip one that was never made. A
 * condition borrows the mutex inside its lock and retains that lock to keep the pointer valid.
 * Timed calls turn a duration into one absolute deadline, and the reminder form also works out
 * what is left of it.
 */
#include "bux/lock.h"

#include <cerrno>

BUX_IMPLEMENT_CLASS(BUXCLock);
BUX_IMPLEMENT_CLASS(BUXCCondition);

namespace {

constexpr long kNanosPerSecond = 1000000000L;

struct timespec realtimeNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Strict: equal times are not earlier, so a clock that reads exactly the deadline ends the wait.
bool earlierThan(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

// From 10 s 900000000 ns, 1250 ms gives 11 s 1150000000 ns, which the carry turns into 12 s
// 150000000 ns. The system calls reject a nanosecond field of a full second or more.
struct timespec BUXFDeadlineAfterMS(const struct timespec& from, uint32_t ms) {
    struct timespec deadline = from;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    while (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_nsec -= kNanosPerSecond;
        deadline.tv_sec += 1;
    }
    return deadline;
}

uint32_t BUXFRemainingMS(const struct timespec& start, const struct timespec& last, uint32_t ms) {
    int64_t seconds = static_cast<int64_t>(last.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t nanos = static_cast<int64_t>(last.tv_nsec) - static_cast<int64_t>(start.tv_nsec);
    // Borrows a second to keep nanos non-negative: from 10.9 s to 12.1 s is first 2 s and
    // -800000000 ns, then 1 s and 200000000 ns. Of 1250 ms, 50 remain.
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        seconds -= 1;
    }
    int64_t elapsed = seconds * kNanosPerSecond + nanos;
    if (elapsed < 0) return ms;
    uint64_t elapsedMS = static_cast<uint64_t>(elapsed) / 1000000u;
    // The comparison is made in 64 bits, before narrowing, so a very long wait cannot wrap round
    // and appear short.
    return elapsedMS > ms ? 0 : ms - static_cast<uint32_t>(elapsedMS);
}

// --- BUXCLock ---

BUXCLock* BUXCLock::init() {
    if (!BUXBObject::init()) return nullptr;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        release();
        return nullptr;
    }
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&iMutex, &attributes);
    // The mutex keeps no tie to the attributes, so they go whether or not its creation succeeded.
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) {
        release();
        return nullptr;
    }
    iReady = true;
    return this;
}

BUXCLock* BUXCLock::staticLock() {
    BUXCLock* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->init()) : nullptr;
}

void BUXCLock::dealloc() {
    if (iReady) {
        pthread_mutex_destroy(&iMutex);
        iReady = false;
    }
    super::dealloc();
}

void BUXCLock::lock() {
    if (iReady) pthread_mutex_lock(&iMutex);
}

void BUXCLock::unlock() {
    if (iReady) pthread_mutex_unlock(&iMutex);
}

bool BUXCLock::tryLock() {
    return iReady && pthread_mutex_trylock(&iMutex) == 0;
}

bool BUXCLock::lockWithTimeout(uint32_t ms) {
    if (!iReady) return false;
    // With ms 0 the deadline is already reached, yet a free mutex is still taken.
    struct timespec deadline = BUXFDeadlineAfterMS(realtimeNow(), ms);
    return pthread_mutex_timedlock(&iMutex, &deadline) == 0;
}

// --- BUXCCondition ---

BUXCCondition* BUXCCondition::init() {
    release();
    return nullptr;
}

BUXCCondition* BUXCCondition::initWithLock(BUXCLock* lock) {
    // A lock whose own init failed yields no mutex and is refused like a null one.
    pthread_mutex_t* mutex = lock ? lock->mutex() : nullptr;
    if (!mutex || !BUXBObject::init()) {
        release();
        return nullptr;
    }
    if (pthread_cond_init(&iCond, nullptr) != 0) {
        release();
        return nullptr;
    }
    iReady = true;
    iLock.reset(lock);
    iMutex = mutex;
    return this;
}

BUXCCondition* BUXCCondition::conditionWithLock(BUXCLock* lock) {
    BUXCCondition* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithLock(lock)) : nullptr;
}

void BUXCCondition::dealloc() {
    if (iReady) {
        // The condition variable goes before the lock is let go, as that may free the mutex it was
        // used with.
        pthread_cond_destroy(&iCond);
        iReady = false;
    }
    iMutex = nullptr;
    iLock = nullptr;
    super::dealloc();
}

void BUXCCondition::broadcast() {
    if (iReady) pthread_cond_broadcast(&iCond);
}

void BUXCCondition::signal() {
    if (iReady) pthread_cond_signal(&iCond);
}

void BUXCCondition::wait() {
    // The caller must hold the lock, and only once: the wait may give up just one level of a
    // recursive mutex. Wake-ups can be spurious, so the caller checks its own state again
    // afterwards.
    if (iReady) pthread_cond_wait(&iCond, iMutex);
}

bool BUXCCondition::waitWithTimeout(uint32_t ms) {
    if (!iReady) return false;
    struct timespec deadline = BUXFDeadlineAfterMS(realtimeNow(), ms);
    return pthread_cond_timedwait(&iCond, iMutex, &deadline) != ETIMEDOUT;
}

bool BUXCCondition::waitWithTimeout_reminder(uint32_t ms, uint32_t* remaining) {
    if (!iReady) {
        if (remaining) *remaining = 0;
        return false;
    }
    struct timespec start = realtimeNow();
    struct timespec deadline = BUXFDeadlineAfterMS(start, ms);
    struct timespec last;
    bool woken;
    for (;;) {
        // Each round reuses the same deadline, so repeated waits never lengthen the total.
        int rc = pthread_cond_timedwait(&iCond, iMutex, &deadline);
        last = realtimeNow();
        if (rc != ETIMEDOUT) {
            woken = true;
            break;
        }
        // Some systems report a time-out a little early: only a clock that has reached the
        // deadline ends the wait.
        if (!earlierThan(last, deadline)) {
            woken = false;
            break;
        }
    }
    // After a time-out this gives 0, since the loop ends that way only with the clock at or past
    // the deadline.
    if (remaining) *remaining = BUXFRemainingMS(start, last, ms);
    return woken;
}
