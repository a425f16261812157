/*
 * Tests the recursive lock, the condition bound to it and the time arithmetic behind their
 * timeouts. The arithmetic is checked with fixed tables, without waiting, and the blocking
 * behaviour with real threads. In the condition tests that use threads, a waiter sets its flag or
 * counter under the lock and gives the lock up only by waiting, so a thread that sees the change
 * under the same lock knows the wait has begun. The waker then changes the awaited flag under the
 * lock before it signals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bux/lock.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts off partial milliseconds: 59.9 ms gives 59.
int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The order of the members matters: the condition is built from the lock, so the lock has to be
// initialised first.
struct LockAndCondition {
    BUXTRef<BUXCLock> lock = BUXTRef<BUXCLock>::retain(BUXCLock::staticLock());
    BUXTRef<BUXCCondition> condition = BUXTRef<BUXCCondition>::retain(BUXCCondition::conditionWithLock(lock));
};

TEST(Lock, IsRecursiveAndTimedAcquisitionFailsOnlyAgainstAnotherHolder) {
    BUXTRef<BUXCLock> lock = BUXTRef<BUXCLock>::retain(BUXCLock::staticLock());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->lockWithTimeout(0));  // free
    EXPECT_TRUE(lock->lockWithTimeout(0));  // held by the caller: one level more
    EXPECT_TRUE(lock->tryLock());

    // The value -1 means the thread has not stored a result yet, which tells a missing answer from
    // a refusal, 0.
    std::atomic<int> tried{-1}, timed{-1};
    int64_t waited = -1;
    std::thread other([&] {
        // This has to run on another thread, because the holder itself would just gain one more
        // level.
        tried = lock->tryLock();
        auto start = Clock::now();
        timed = lock->lockWithTimeout(0);
        waited = msSince(start);
    });
    other.join();
    EXPECT_EQ(tried, 0);
    EXPECT_EQ(timed, 0);
    EXPECT_LT(waited, 1000);

    // Three levels taken, three given back: then the other thread gets it.
    lock->unlock();
    lock->unlock();
    lock->unlock();
    std::thread after([&] {
        // The timeout is an upper bound, so a lock with a level still held fails the test instead
        // of hanging it. The thread that gets the lock also gives it back.
        timed = lock->lockWithTimeout(2000);
        if (timed) lock->unlock();
    });
    after.join();
    EXPECT_EQ(timed, 1);
}

TEST(Lock, TimedAcquisitionWaitsForTheHolder) {
    BUXTRef<BUXCLock> lock = BUXTRef<BUXCLock>::retain(BUXCLock::staticLock());
    lock->lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got = lock->lockWithTimeout(10000);
        if (got) lock->unlock();
    });
    // Gives the waiter time to block. A slow start cannot fail the next check, since the lock is
    // held here until after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    lock->unlock();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(Lock, DeadlineCarriesNanosecondsIntoSeconds) {
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t wantSec;
        long wantNsec;
    } cases[] = {
        {5, 0, 0, 5, 0},
        {5, 0, 2500, 7, 500000000},
        {5, 500000000, 500, 6, 0},  // exactly one second of nanoseconds
        {5, 999999999, 1, 6, 999999},
        {5, 999000000, 4294967295u, 5 + 4294968, 294000000},
    };
    // In the last case 4294967295 ms is 4294967 s and 295 ms. The nanoseconds add up to
    // 1294000000, so one second is carried and 294000000 remain. The carry must also happen at
    // exactly 1000000000, as the third case shows.
    for (const Case& c : cases) {
        struct timespec from = {c.sec, c.nsec};
        struct timespec deadline = BUXFDeadlineAfterMS(from, c.ms);
        EXPECT_EQ(deadline.tv_sec, c.wantSec) << c.ms;
        EXPECT_EQ(deadline.tv_nsec, c.wantNsec) << c.ms;
    }
}

TEST(Lock, RemainingMillisecondsBorrowAndClamp) {
    struct Case {
        struct timespec start, last;
        uint32_t ms;
        uint32_t want;
    } cases[] = {
        {{10, 900000000}, {11, 100000000}, 500, 300},  // borrow across the second
        {{10, 0}, {10, 1999999}, 10, 9},              // partial milliseconds are truncated
        {{10, 0}, {10, 10000000}, 10, 0},             // exactly ms
        {{10, 0}, {12, 0}, 10, 0},                    // more than ms
        {{10, 500000000}, {10, 400000000}, 80, 80},   // the clock was set back
        {{10, 0}, {9, 999999999}, 80, 80},
    };
    // In the first case 1 s minus 800000000 ns is 200 ms used, which leaves 300 of 500. A last
    // time before the start counts as no time used, so the full amount comes back instead of a
    // wrapped number.
    for (const Case& c : cases) {
        EXPECT_EQ(BUXFRemainingMS(c.start, c.last, c.ms), c.want)
            << c.start.tv_sec << "." << c.start.tv_nsec << " -> " << c.last.tv_sec << "." << c.last.tv_nsec;
    }
}

TEST(Condition, NeedsALock) {
    EXPECT_EQ(BUXCCondition::conditionWithLock(nullptr), nullptr);
    BUXCCondition* bare = BUXCCondition::alloc();
    ASSERT_NE(bare, nullptr);
    // After this call the pointer must not be used again.
    EXPECT_EQ(bare->init(), nullptr);  // destroys itself

    BUXCLock* lock = BUXCLock::staticLock();
    // The count is compared with its earlier value, so the test does not depend on who else holds
    // the lock. The condition takes one reference and gives it back when it is destroyed.
    uint32_t before = lock->retainCount();
    BUXCCondition* condition = BUXCCondition::alloc()->initWithLock(lock);
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(condition->lock(), lock);
    EXPECT_EQ(lock->retainCount(), before + 1);
    condition->release();
    EXPECT_EQ(lock->retainCount(), before);
}

TEST(Condition, ZeroTimeoutDoesNotBlock) {
    // Nothing signals the condition: a wait that blocked would hold the test until its watchdog
    // ends it.
    LockAndCondition lc;
    lc.lock->lock();
    EXPECT_FALSE(lc.condition->waitWithTimeout(0));
    // Starts at a value the wait cannot leave behind by chance, so the 0 checked below must have
    // been written by the call.
    uint32_t remaining = 99;
    EXPECT_FALSE(lc.condition->waitWithTimeout_reminder(0, &remaining));
    EXPECT_EQ(remaining, 0u);
    lc.lock->unlock();
}

TEST(Condition, ReminderRunsOutAtTheDeadline) {
    LockAndCondition lc;
    lc.lock->lock();
    auto start = Clock::now();
    uint32_t remaining = 99;
    EXPECT_FALSE(lc.condition->waitWithTimeout_reminder(60, &remaining));
    int64_t waited = msSince(start);
    lc.lock->unlock();
    EXPECT_EQ(remaining, 0u);
    // One millisecond less than the timeout, because msSince truncates and may use another clock
    // than the wait.
    EXPECT_GE(waited, 59);
}

TEST(Condition, ReminderWokenEarlyReportsTheTimeLeft) {
    LockAndCondition lc;
    // Plain variables are enough: while both threads run they are touched only under the lock, and
    // the last read comes after the join.
    bool waiting = false, ready = false;
    std::thread signaller([&] {
        // The waiter holds the lock until its wait gives it up: seeing `waiting` under the lock
        // means the wait has begun.
        for (bool begun = false; !begun; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            lc.lock->lock();
            begun = waiting;
            lc.lock->unlock();
        }
        // Sleeps without the lock, so these 100 ms come out of the waiter's 20 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lc.lock->lock();
        // Set before the signal and under the lock, so the waiter finds it true when it wakes and
        // leaves its loop.
        ready = true;
        lc.condition->signal();
        lc.lock->unlock();
    });
    lc.lock->lock();
    waiting = true;
    uint32_t remaining = 0;
    bool woken = true;
    auto start = Clock::now();
    while (!ready && woken) woken = lc.condition->waitWithTimeout_reminder(20000, &remaining);
    int64_t waited = msSince(start);
    lc.lock->unlock();
    signaller.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(ready);
    // At least 100 ms were used of 20 s; the two clocks agree within a few milliseconds.
    EXPECT_LE(remaining, 20000u - 99u);
    // The measured time also covers work around the wait, so it gives a lower bound for what is
    // left: with 103 ms measured, at least 19892 must remain, 5 ms of slack included.
    EXPECT_GE(remaining, 20000u - static_cast<uint32_t>(waited) - 5u);
}

TEST(Condition, BroadcastWakesEveryWaiter) {
    LockAndCondition lc;
    int waiting = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&] {
            lc.lock->lock();
            waiting++;
            while (!go) lc.condition->wait();
            lc.lock->unlock();
            // Atomic because it is raised after the lock has been given back.
            woken++;
        });
    }
    // Polls for up to about 10 s. If the waiters are still not all there, the test goes on, and a
    // late thread finds the flag set and skips its wait.
    for (int i = 0; i < 2000; i++) {
        lc.lock->lock();
        bool all = waiting == 3;
        lc.lock->unlock();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lc.lock->lock();
    // The flag changes under the lock, so a waiter either sees it before waiting or is already
    // waiting when the broadcast comes; none can miss both.
    go = true;
    lc.condition->broadcast();
    lc.lock->unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
}

}  // namespace
