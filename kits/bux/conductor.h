// BUXBConductor: a loop thread that keeps time. Besides nudges, flashes, posted and sent
// messages it has a beat, a ticker of its own that writes a beat command into the command pipe
// at a settable period, and named tickers, each writing a tick command carrying its uid. Every
// command is a 16-byte record in the one command pipe, and every hook receives `at`, the
// milliseconds since the loop began (taken again for each delivered message).
//
// Hooks are optional virtuals, probed once when the loop starts, except `onMessaged_at` for
// sent messages, which is called unasked. Named tickers are created and cancelled under the
// conductor's own lock, so any thread may do so. A conductor is stopped and joined before its
// last release.
#pragma once

#include <atomic>

#include "bux/loop_parts.h"
#include "bux/object_table.h"
#include "bux/thread.h"

enum : uint32_t {
    kBUXConductorCommandNudge = 10,
    kBUXConductorCommandFlash = 11,
    kBUXConductorCommandBeat = 12,
    kBUXConductorCommandPost = 13,
    kBUXConductorCommandSend = 14,
    kBUXConductorCommandTick = 15,
};

class BUXBConductor : public BUXBThread {
    BUX_CLASS(BUXBConductor, BUXBThread)

public:
    // --- hooks, called on the loop thread ---
    virtual void onStarting() {}
    virtual void onNudgedAt(int64_t) {}
    virtual void onFlashed_at(uint32_t, int64_t) {}
    virtual void onBeatedAt(int64_t) {}
    virtual void onTicker_tickedAt(uint32_t, int64_t) {}
    // A posted message, or a sent message.
    virtual void onMessaged_at(BUXCMessage*, int64_t) {}
    virtual void onStopping() {}

    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, BUXBConductor, onStarting);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onNudgedAt);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onFlashed_at);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onBeatedAt);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onTicker_tickedAt);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onMessaged_at);
        BUX_ADD_HOOK(cls, D, BUXBConductor, onStopping);
    }

    // --- operations ---
    void main() override;
    // Cancels and releases the named ticker; nothing when the uid names none.
    void cancelTicker(uint32_t uid);
    // A named ticker ticking every ms; false when the uid is taken or the ticker cannot be made.
    bool createTicker_withInterval(uint32_t uid, uint32_t ms);
    uint32_t getBeat() const { return iBeat.load(std::memory_order_relaxed); }
    // Enables the beat with the period, or cancels it with 0.
    void setBeat(uint32_t ms);
    // The at of the command served last (0 before any).
    int64_t stamp() const { return iStamp.load(std::memory_order_relaxed); }
    // Blocks until the loop has delivered the message (true), at most ms; false for null, when
    // the loop is not executing or is the caller, or when it ends or the time runs out first.
    bool send_withTimeout(BUXCMessage* message, uint32_t ms) { return sendMessage(message, true, ms); }
    bool send(BUXCMessage* message) { return sendMessage(message, false, 0); }
    // Queues the message; false for null or when not executing.
    bool post(BUXCMessage* message);
    // Commands without a result: a full pipe drops them.
    void flash(uint32_t value);
    void nudge();
    void dealloc() override;
    BUXBConductor* init() override;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    bool write(uint32_t command, uint64_t argument) { return BUXFLoopWriteCommand(iCommandPipe, command, argument); }
    bool sendMessage(BUXCMessage* message, bool timed, uint32_t ms);
    void serveCommands(uint64_t start);
    int64_t stampNow(uint64_t start);

    std::atomic<uint32_t> iBeat{0};
    std::atomic<int64_t> iStamp{0};
    uint32_t iImplemented = 0;
    BUXTRef<BUXCPipe> iCommandPipe;
    BUXTRef<BUXCTicker> iBeatTicker;
    BUXTRef<BUXCObjectList> iPosts;
    BUXTRef<BUXCObjectWorks> iSendWorks;
    BUXTRef<BUXCObjectTable> iTickers;
};
