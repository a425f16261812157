// The count-down shared by the timer, the pacer and the offloader's time-out watcher. Each of
// them runs one loop thread that makes a pass over its pending count-downs on every nudge and
// every loop time-out; `elapsed` is the loop time since the previous pass that left something
// to wait for.
//
// A count-down that was just made (or restarted) is fresh: the pass that first sees it starts
// it without subtracting anything, so its delay counts from that pass. Freshness is a flag of
// its own, so a delay of 0 (a period of 0, or a repeating delivery late by its whole period) is
// simply due at the next pass. The loop never waits less than 1 ms, so such count-downs fire at
// most once a millisecond instead of spinning, and never waits longer than the least remaining
// delay.
#pragma once

#include <cstdint>

struct TUJTActiveCountdown {
    int64_t mLeast = kNone;

    static constexpr int64_t kNone = UINT32_MAX;

    // One step of a count-down: true when it is due (its overshoot, elapsed − delay, goes to
    // `overshoot`); otherwise its remaining delay is updated and counted.
    bool step(int64_t* delay, bool* fresh, int64_t elapsed, int64_t* overshoot) {
        if (*fresh) {
            *fresh = false;
            count(*delay);
            return false;
        }
        if (*delay > elapsed) {
            *delay -= elapsed;
            count(*delay);
            return false;
        }
        *overshoot = elapsed - *delay;
        return true;
    }

    // The next delay of a repeating count-down that was due: the period less the overshoot, so
    // that deliveries keep the rhythm set at scheduling; 0 (the next pass) when it is late by a
    // whole period or more. Counted.
    int64_t rearm(int64_t period, int64_t overshoot) {
        int64_t next = period - overshoot;
        if (next < 0) next = 0;
        count(next);
        return next;
    }

    void count(int64_t remaining) {
        if (remaining < mLeast) mLeast = remaining;
    }

    bool any() const { return mLeast != kNone; }

    // The loop time-out for the least remaining delay: 0 (wait until nudged) when nothing is
    // pending, else at least 1 ms.
    uint32_t loopTimeout() const {
        if (!any()) return 0;
        if (mLeast < 1) return 1;
        if (mLeast >= static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX - 1;
        return static_cast<uint32_t>(mLeast);
    }
};

// The elapsed loop time since the stamp of the previous pass (negative: nothing was pending).
inline int64_t TUJFActiveElapsedSince(int64_t stamp, int64_t now) {
    if (stamp < 0 || now < stamp) return 0;
    return now - stamp;
}
