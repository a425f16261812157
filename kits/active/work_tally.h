// Work tallies: what one piece of work (a question, a console command) still has under way
// anywhere in the runtime, counted as it spreads.
//
// A thread works under at most one tally at a time (none by default). The scheduler's items and
// the offloader's actions made by a thread take the tally it works under, and a worker serving
// such an item (or the offloader running such an action) works under the item's tally for that
// time, so everything the work causes, directly or through the work that follows from it, counts
// on the same tally: each item counts from its push to the end of its serving (its end-of-item
// notices and the deliveries it gathered included), each action from its submission to the
// completion notice it hands on, and anything an elemental keeps aside for later (a record
// waiting for its idle time-out, a walk between turns) counts while it holds the tally
// (`TUJTWorkHold`). Whatever a piece of work makes is counted before that work stops counting,
// so the count never falls to 0 while any of it is under way: a tally at 0 is done, exactly.
//
// Work that starts elsewhere (a timer's tick, the pulse, another thread's loop) works under no
// tally and is counted on none: background work never holds up a tally that is not its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/object.h"

// Called on the thread whose work brought the tally to 0.
using TUJTWorkDoneNotice = void (*)(void* context);

class TUJCWorkTally : public BUXBObject {
    BUX_CLASS(TUJCWorkTally, BUXBObject)

public:
    // A tally with nothing counted; pooled.
    static TUJCWorkTally* tally();

    // Whether nothing counted on the tally is under way at this moment.
    bool done() const { return iOutstanding.load(std::memory_order_seq_cst) == 0; }
    uint64_t outstanding() const { return iOutstanding.load(std::memory_order_seq_cst); }
    // Called each time the count falls to 0; set before any work is counted.
    void setDoneNotice(TUJTWorkDoneNotice notice, void* context) {
        iNotice = notice;
        iContext = context;
    }

    // One more piece of work under way. The caller holds a reference to the tally or works
    // under it (its own work is counted): while anything is counted, the count itself keeps
    // the tally alive.
    void count() {
        if (iOutstanding.fetch_add(1, std::memory_order_seq_cst) == 0) retain();
    }
    // One piece of work ended; the last one calls the notice.
    void uncount() {
        if (iOutstanding.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
        if (iNotice) iNotice(iContext);
        release();
    }

private:
    std::atomic<uint64_t> iOutstanding{0};
    TUJTWorkDoneNotice iNotice = nullptr;
    void* iContext = nullptr;
};

// The tally the calling thread works under, or null.
TUJCWorkTally* TUJFCurrentWorkTally();

// Makes the calling thread work under a tally (none: under no tally) for its lifetime.
class TUJTWorkScope {
public:
    explicit TUJTWorkScope(TUJCWorkTally* tally);
    ~TUJTWorkScope();
    TUJTWorkScope(const TUJTWorkScope&) = delete;
    TUJTWorkScope& operator=(const TUJTWorkScope&) = delete;

private:
    TUJCWorkTally* iOuter;
};

// Counts one piece of work on a tally for as long as it lives (or until `reset`): what an
// object keeps aside for later under the tally that made it. Empty when made under no tally.
class TUJTWorkHold {
public:
    TUJTWorkHold() = default;
    explicit TUJTWorkHold(TUJCWorkTally* tally) : iTally(tally) {
        if (iTally) iTally->count();
    }
    // A hold on the tally the calling thread works under.
    static TUJTWorkHold current() { return TUJTWorkHold(TUJFCurrentWorkTally()); }
    ~TUJTWorkHold() { reset(); }
    TUJTWorkHold(TUJTWorkHold&& other) noexcept : iTally(other.iTally) { other.iTally = nullptr; }
    TUJTWorkHold& operator=(TUJTWorkHold&& other) noexcept {
        if (this != &other) {
            reset();
            iTally = other.iTally;
            other.iTally = nullptr;
        }
        return *this;
    }
    TUJTWorkHold(const TUJTWorkHold&) = delete;
    TUJTWorkHold& operator=(const TUJTWorkHold&) = delete;

    // The tally held (valid while held), or null.
    TUJCWorkTally* tally() const { return iTally; }
    void reset() {
        TUJCWorkTally* tally = iTally;
        iTally = nullptr;
        if (tally) tally->uncount();
    }

private:
    TUJCWorkTally* iTally = nullptr;
};
