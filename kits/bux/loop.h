// The light loop threads: listener, operative and spinner. Each is a thread whose main blocks in
// poll on its own command pipe, wakes when another thread writes a command record into it, and
// turns each record into a call of a hook that its subclass implements:
//
// - BUXBListener also polls one attached signal channel (an event, a socket) and calls
//   `onSignaledAt` when it is ready;
// - BUXBOperative polls its command pipe only;
// - BUXBSpinner polls its command pipe only and, once woken, keeps serving the pipe without
//   blocking for a spin window (microseconds) before it polls again, so that bursts are served
//   without the cost of waking a blocked thread. While it spins it watches a count of the
//   commands written rather than calling read on an empty pipe; records that other writers put
//   into the pipe (ticks) are served when the spin ends. Its `wake` is a flash that reaches an
//   awake loop (serving or spinning) through memory, without writing the pipe. A spinner that
//   gives way ends its spin early when it has just woken another loop that slept, which would
//   likely start on the same processor.
//
// Every loop has a ticker that writes the tick command into its pipe at a chosen period and a
// poll time-out that calls `onTimedOutAt`. Hooks are optional: a loop asks once, when it starts,
// which ones its class implements (respondsToSelector) and calls only those; every hook called
// for one wake-up receives the same time stamp, and the thread's release pool is drained after
// every wake-up. Commands are single writes of one record into a non-blocking pipe, so records
// of several writers never interleave; a full pipe or an ended loop makes a command fail.
#pragma once

#include <unistd.h>

#include <atomic>

#include "bux/channel.h"
#include "bux/code.h"
#include "bux/thread.h"
#include "bux/ticker.h"

// A command record as it travels through a loop's pipe, in the machine's byte order. A cable
// record is followed by the 12 bytes of its code, written together with it.
struct BUXTListenerCommand {
    uint32_t mCommand;
    uint32_t mArgument;
};
static_assert(sizeof(BUXTListenerCommand) == 8, "a command record is 8 bytes");

enum : uint32_t {
    kBUXLoopCommandNudge = 10,
    kBUXLoopCommandFlash = 11,
    kBUXLoopCommandCable = 12,
    kBUXLoopCommandTick = 13,
};

// The optional hooks of the loops, called on the loop thread. `at` is the milliseconds since the
// loop's main began; a cable still in the pipe when the loop has ended arrives with at = -1.
class BUXTLoopHooks {
public:
    // Once, before the first poll.
    virtual void onStarting() {}
    virtual void onNudgedAt(int64_t) {}
    virtual void onFlashed_at(uint32_t, int64_t) {}
    virtual void onCabled_at(BUXTCode, int64_t) {}
    virtual void onTickedAt(int64_t) {}
    // A poll returned without a readable descriptor (its time-out ran out, or it failed).
    virtual void onTimedOutAt(int64_t) {}
    // Once, after the loop has ended.
    virtual void onStopping() {}

    // Records which of these hooks the class D implements; each loop class calls it from its
    // own `buxRegisterHooks`.
    template <class D>
    static void buxRegisterLoopHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onStarting);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onNudgedAt);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onFlashed_at);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onCabled_at);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onTickedAt);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onTimedOutAt);
        BUX_ADD_HOOK(cls, D, BUXTLoopHooks, onStopping);
    }

protected:
    ~BUXTLoopHooks() = default;
};

// What the three loops share: the command pipe, the ticker, the settings, and the serving of
// commands. Embedded in each loop.
struct BUXTLoopCore {
    BUXBThread* mOwner = nullptr;
    BUXTLoopHooks* mHooks = nullptr;
    std::atomic<bool> mAccepting{false};
    std::atomic<uint32_t> mTimeout{0};
    std::atomic<uint32_t> mTick{0};
    // Counts the records written by `send`: a spinning loop reads the pipe only when it moved.
    std::atomic<uint32_t> mWrites{0};
    BUXTRef<BUXCPipe> mPipe;
    BUXTRef<BUXCTicker> mTicker;
    int mRecvFD = -1;
    int mSendFD = -1;
    uint32_t mImplemented = 0;  // hooks found when the loop started
    uint64_t mStartMS = 0;

    // Makes the pipe and the ticker that writes the tick record into it.
    bool setUp(BUXBThread* owner, BUXTLoopHooks* hooks, const BUXTListenerCommand* tickRecord);
    void tearDown();
    // One write of a whole record while the loop accepts commands.
    bool send(const void* record, size_t length) {
        if (!mAccepting.load(std::memory_order_acquire)) return false;
        ssize_t written = write(mSendFD, record, length);
        if (written != static_cast<ssize_t>(length)) return false;
        mWrites.fetch_add(1, std::memory_order_release);
        return true;
    }
    void setTick(uint32_t ms);
    // Start of main: the time origin, the probes of the hooks, then onStarting.
    void begin();
    // Milliseconds since the loop began.
    int64_t now() const;
    // Reads the pipe until a read returns nothing, serving each record with `at`; true when
    // anything was read. With `once`, a read that leaves the pipe empty ends it (the spinner's
    // next pass reads again anyway). At the end of a loop (`cablesOnly`) every record but a
    // cable is dropped.
    bool serve(int64_t at, bool once = false, bool cablesOnly = false);
    // The poll time-out in poll's terms.
    int pollTimeout() const;
    // The hook for a poll that found nothing.
    void timedOut();
    // End of main: stop accepting, onStopping, pending cables with at = -1.
    void end();
};

class BUXBListener : public BUXBThread, public BUXTLoopHooks {
    BUX_CLASS(BUXBListener, BUXBThread)

public:
    // The attached signal channel is ready. Not probed: a listener that attaches a channel must
    // implement it.
    virtual void onSignaledAt(int64_t) {}

    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUXTLoopHooks::buxRegisterLoopHooks<D>(cls);
        BUX_ADD_HOOK(cls, D, BUXBListener, onSignaledAt);
    }

    void main() override;
    // Detaching and attaching take no lock: call them on the loop thread (from onStarting and
    // onStopping) or before the loop starts.
    bool detachSignal();
    // Refuses null and a second channel.
    bool attachSignal(BUXTSignaling* channel);
    uint32_t getTick() const { return iCore.mTick.load(std::memory_order_relaxed); }
    // A period other than 0 enables the ticker with it; 0 cancels it.
    void setTick(uint32_t ms) { iCore.setTick(ms); }
    uint32_t getTimeout() const { return iCore.mTimeout.load(std::memory_order_relaxed); }
    // 0 waits without limit; a new value counts from the next poll.
    void setTimeout(uint32_t ms) { iCore.mTimeout.store(ms, std::memory_order_relaxed); }
    bool cable(BUXTCode code);
    bool flash(uint32_t value);
    bool nudge();
    void dealloc() override;
    BUXBListener* init() override;

    // The record this loop's ticker writes.
    static const BUXTListenerCommand kCmdTicker;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    BUXTLoopCore iCore;
    BUXTRef<BUXBObject> iSignal;
    int iSignalFD = -1;
    int16_t iSignalEvents = 0;
    bool iSignalChanged = false;
};

class BUXBOperative : public BUXBThread, public BUXTLoopHooks {
    BUX_CLASS(BUXBOperative, BUXBThread)

public:
    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUXTLoopHooks::buxRegisterLoopHooks<D>(cls);
    }

    void main() override;
    uint32_t getTick() const { return iCore.mTick.load(std::memory_order_relaxed); }
    void setTick(uint32_t ms) { iCore.setTick(ms); }
    uint32_t getTimeout() const { return iCore.mTimeout.load(std::memory_order_relaxed); }
    void setTimeout(uint32_t ms) { iCore.mTimeout.store(ms, std::memory_order_relaxed); }
    bool cable(BUXTCode code);
    bool flash(uint32_t value);
    bool nudge();
    void dealloc() override;
    BUXBOperative* init() override;

    static const BUXTListenerCommand kCmdTicker;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    BUXTLoopCore iCore;
};

class BUXBSpinner : public BUXBThread, public BUXTLoopHooks {
    BUX_CLASS(BUXBSpinner, BUXBThread)

public:
    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUXTLoopHooks::buxRegisterLoopHooks<D>(cls);
    }

    void main() override;
    // The spin window in microseconds; 0 serves one read-out of the pipe per wake-up.
    uint32_t spinning() const { return iSpinning.load(std::memory_order_relaxed); }
    void setSpinning(uint32_t us) { iSpinning.store(us, std::memory_order_relaxed); }
    // Whether the spin gives way: it ends (the loop sleeps) after the loop woke another that
    // slept, which the system would likely start on the same processor. For loops that serve one
    // another (a pool of workers) on processors other programs may keep busy. Off by default.
    bool givesWay() const { return iGivesWay.load(std::memory_order_relaxed); }
    void setGivesWay(bool on) { iGivesWay.store(on, std::memory_order_relaxed); }
    uint32_t getTick() const { return iCore.mTick.load(std::memory_order_relaxed); }
    void setTick(uint32_t ms) { iCore.setTick(ms); }
    uint32_t getTimeout() const { return iCore.mTimeout.load(std::memory_order_relaxed); }
    void setTimeout(uint32_t ms) { iCore.mTimeout.store(ms, std::memory_order_relaxed); }
    // The spinner's commands take no lock: they are single writes into the pipe.
    bool cable(BUXTCode code);
    bool flash(uint32_t value) {
        const BUXTListenerCommand record = {kBUXLoopCommandFlash, value};
        return iCore.send(&record, sizeof(record));
    }
    bool nudge() {
        const BUXTListenerCommand record = {kBUXLoopCommandNudge, 0};
        return iCore.send(&record, sizeof(record));
    }
    // A flash of `value` (not 0) that costs no system call while the loop is awake: it is left
    // in memory, and the loop serves it (`onFlashed_at`) before it next polls. Only a loop that
    // is blocked in poll, or about to be, gets it as a flash record through the pipe. Wakes of
    // one value that are still pending merge into one `onFlashed_at`, so a wake suits hooks that
    // serve "whatever is there now" (a queue read to its end); a wake is not ordered with the
    // commands written into the pipe. False when the loop has ended, or when a wake of another
    // value is pending and the pipe refuses the flash.
    bool wake(uint32_t value);
    // A hand-off worth the processor: the next wake this thread gives (to any spinner) is
    // watched, and when it woke a loop that slept or reached one awake on this thread's
    // processor, the thread owes that loop a yield, paid by `payLetWokenRun`. The system tends
    // to start a woken thread where its waker runs, and a busy waker would hold it back for a
    // whole time slice (milliseconds). For the few hand-offs where that wait shows (a question's
    // first answers), never for every one: loops that hand work back and forth lose their rate.
    static void watchNextWake();
    // Called on the loop's own thread once the watched wake has been given (TUJFHandOffNow):
    // for a loop that gives way, yields once when that wake left a yield owed; forgets the watch
    // either way. True when it yielded.
    bool payLetWokenRun();
    // On the loop's own thread, from a hook serving a wake-up: what it served calls for no spin
    // (nothing is likely to follow it soon), so the loop sleeps as soon as that serving ends
    // instead of spinning for its window.
    void skipSpin() { iSkipSpin = true; }
    void dealloc() override;
    BUXBSpinner* init() override;

    static const BUXTListenerCommand kCmdTicker;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    // Serves a pending wake with `at`; true when there was one.
    bool serveWake(int64_t at);

    BUXTLoopCore iCore;
    std::atomic<uint32_t> iSpinning{0};
    std::atomic<bool> iGivesWay{false};
    bool iSkipSpin = false;  // only the loop's thread touches it
    // The value of the pending wake, 0 when none. Set by `wake`, taken by the loop thread (or
    // taken back by a `wake` that found the loop asleep and writes a flash instead).
    std::atomic<uint32_t> iWake{0};
    // False while the loop thread is in poll or deciding to enter it. With iWake it makes a
    // two-flag handshake, all accesses sequentially consistent: `wake` stores iWake and then
    // reads iAwake; the loop clears iAwake and then reads iWake. One of them always sees the
    // other's store, so a wake is never left pending while the loop sleeps.
    std::atomic<bool> iAwake{false};
    // The processor the loop's thread was last seen on while awake (after a sleep, after each
    // yield of its spin), -1 before; read by a watched `wake` to tell a loop that shares the
    // waker's.
    std::atomic<int> iProcessor{-1};
};
