// BUXBService: the loop thread of services that serve requests from other threads.
//
// Other threads hand it work in three ways:
// - posted messages (fire and forget), optionally with an invocation that runs after the
//   message was delivered;
// - sent messages: the sender blocks until the loop has delivered the message;
// - routines: submitted, handed to `onRoutineSubmitted`, resolved later by the service with a
//   status (which runs the routine's invocation and wakes whoever awaits it), or cancelled.
// Besides its command pipe the loop polls up to 32 attached signal channels and a tick pipe
// into which up to 16 attached tickers write their uids.
//
// Commands are 16-byte records (BUXTLoopCommand), one write each. Posts and sends write their
// command only when their list or works go from empty to one entry, and the loop then drains
// the list or works completely, so one command serves every entry that arrives before the
// drain ends; deciding to write and adding the entry happen under one lock, so two concurrent
// callers can never both skip the command. A cancel record carries the routine's address: the
// routine is retained while the record is in the pipe and released once it was served (or
// dropped).
//
// Posts, nudges and flashes write their commands under the service's own object lock; routine
// submissions and cancels under the routine works' lock, and sends under the send works' lock,
// so that an invocation running inside a resolution (which holds the routine works' lock) may
// post, submit or cancel on the same service from any thread without a lock-order inversion.
//
// Hooks are optional virtuals; the loop asks once, when it starts, which ones the class
// implements, except `onRoutineSubmitted`, `onRoutineCancelled` and, for sent messages,
// `onMessageReceived`, which are called unasked: a service that takes routines or sent
// messages implements them. All hooks run on the loop thread, one at a time, and the thread's
// release pool is drained after every wake-up.
//
// Channel and ticker attachment takes no lock: call it before `start` or on the loop thread
// (from `onStarting`, `onStopping` or another hook). A service is stopped and joined before its
// last release (releasing a service whose loop still runs stops and joins it first).
#pragma once

#include <atomic>

#include "bux/loop_parts.h"
#include "bux/thread.h"

enum : uint32_t {
    kBUXServiceCommandCancel = 1,
    kBUXServiceCommandNudge = 10,
    kBUXServiceCommandFlash = 11,
    kBUXServiceCommandPost = 13,
    kBUXServiceCommandSend = 14,
    kBUXServiceCommandSubmit = 15,
};

enum : uint32_t {
    kBUXServiceChannelSlots = 32,
    kBUXServiceTickerSlots = 16,
};

class BUXBService : public BUXBThread {
    BUX_CLASS(BUXBService, BUXBThread)

public:
    // --- hooks, called on the loop thread ---
    // Once, before the first poll.
    virtual void onStarting() {}
    virtual void onNudged() {}
    virtual void onFlashed(uint32_t) {}
    // An attached channel is readable; the uid it was attached with.
    virtual void onSignaled(uint32_t) {}
    // One tick of an attached ticker; its uid.
    virtual void onTicked(uint32_t) {}
    // End of a wake-up in which at least one channel was readable.
    virtual void onLooped() {}
    // A poll returned without a ready descriptor (its time-out ran out, or it failed).
    virtual void onTimedOut() {}
    // A posted or sent message.
    virtual void onMessageReceived(BUXCMessage*) {}
    // A submitted routine handed over; the service resolves it (now or later) or requeues it.
    virtual void onRoutineSubmitted(BUXCRoutine*) {}
    // A submitter asked for the routine to be cancelled; it stays registered until resolved.
    virtual void onRoutineCancelled(BUXCRoutine*) {}
    // Once, after the loop has ended: resolve or drop what the service still holds.
    virtual void onStopping() {}

    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, BUXBService, onStarting);
        BUX_ADD_HOOK(cls, D, BUXBService, onNudged);
        BUX_ADD_HOOK(cls, D, BUXBService, onFlashed);
        BUX_ADD_HOOK(cls, D, BUXBService, onSignaled);
        BUX_ADD_HOOK(cls, D, BUXBService, onTicked);
        BUX_ADD_HOOK(cls, D, BUXBService, onLooped);
        BUX_ADD_HOOK(cls, D, BUXBService, onTimedOut);
        BUX_ADD_HOOK(cls, D, BUXBService, onMessageReceived);
        BUX_ADD_HOOK(cls, D, BUXBService, onRoutineSubmitted);
        BUX_ADD_HOOK(cls, D, BUXBService, onRoutineCancelled);
        BUX_ADD_HOOK(cls, D, BUXBService, onStopping);
    }

    // --- operations ---
    void main() override;
    // Sets the status, then resolves.
    void resolve_withStatus(BUXCRoutine* routine, int32_t status);
    // Marks the routine done, runs its invocation (with the routine as its object unless it has
    // one of its own) and wakes whoever awaits it. Any thread may resolve.
    void resolve(BUXCRoutine* routine);
    // Puts a handed-over routine back into the queue. It is handed over again while the loop
    // serves a later submit command, not in the wake-up that requeued it; the service may
    // also take it itself with `dequeue`.
    bool requeue(BUXCRoutine* routine);
    // The next submitted routine (its state becomes running), or nothing.
    BUXCRoutine* dequeue();
    void detachAllTickers();
    bool detachTicker(BUXCTicker* ticker);
    // Points the ticker at the tick pipe; true also when it is attached already. False for null
    // and when 16 tickers are attached.
    bool attachTicker(BUXCTicker* ticker);
    void detachAllSignals();
    // Empties the first slot holding the channel.
    bool detachSignal(BUXTSignaling* channel);
    // Takes the first free of 32 slots; the same channel may take two.
    bool attachSignal_withUid(BUXTSignaling* channel, uint32_t uid);
    uint32_t getTimeout() const { return iTimeout.load(std::memory_order_relaxed); }
    // 0 waits without limit; a new value counts from the next poll.
    void setTimeout(uint32_t ms) { iTimeout.store(ms, std::memory_order_relaxed); }
    // Waits until the routine is resolved (true); false for null, when the loop is not
    // executing, when the routine is not registered, or when ms run out first.
    bool awaits_withTimeout(BUXCRoutine* routine, uint32_t ms);
    bool awaits(BUXCRoutine* routine);
    // Writes a cancel command when the routine is registered; the loop then calls
    // `onRoutineCancelled`. False for null, when the loop is not executing, when the routine is
    // not registered and when the command cannot be written.
    bool cancel(BUXCRoutine* routine);
    // Registers the routine with the invocation that resolving runs and writes a submit
    // command. False (and nothing registered) for null, when the loop is not executing, when
    // the routine is submitted already, or when the command cannot be written.
    bool submit_withInvocation(BUXCRoutine* routine, BUXCInvocation* invocation);
    bool submit(BUXCRoutine* routine) { return submit_withInvocation(routine, nullptr); }
    // Blocks until the loop has delivered the message (true), at most ms. False for null, when
    // the loop is not executing or is the caller, when the message is being sent already, when
    // the loop ends first or the time runs out; the message is then withdrawn and not
    // delivered later.
    bool send_withTimeout(BUXCMessage* message, uint32_t ms) { return sendMessage(message, true, ms); }
    bool send(BUXCMessage* message) { return sendMessage(message, false, 0); }
    // Queues the message, and the invocation to run after its delivery. False for null, when
    // the loop is not executing, or when the entry cannot be made or announced.
    bool post_withInvocation(BUXCMessage* message, BUXCInvocation* invocation);
    bool post(BUXCMessage* message) { return post_withInvocation(message, nullptr); }
    // Commands without a result: a full pipe drops them.
    void flash(uint32_t value);
    void nudge();
    void dealloc() override;
    BUXBService* init() override;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    // One write of a whole record; true when it went in.
    bool write(uint32_t command, uint64_t argument) { return BUXFLoopWriteCommand(iCommandPipe, command, argument); }
    bool executing() { return isExecuting(); }
    bool sendMessage(BUXCMessage* message, bool timed, uint32_t ms);
    void serveCommands();
    void serveTicks();
    void deliverPosts();
    void deliverSends();
    void handOverRoutines();
    // Reads the command pipe empty without serving it, releasing the routines of cancel records.
    void dropCommands();

    std::atomic<uint32_t> iTimeout{0};
    BUXTRef<BUXCPipe> iCommandPipe;
    BUXTRef<BUXCPipe> iTickPipe;
    BUXTLoopChannels<kBUXServiceChannelSlots> iChannels;
    BUXTLoopTickers<kBUXServiceTickerSlots> iTickers;
    uint32_t iImplemented = 0;
    BUXTRef<BUXCObjectList> iPosts;
    BUXTRef<BUXCObjectWorks> iSendWorks;
    BUXTRef<BUXCObjectWorks> iRoutineWorks;
    // The routines requeued since the loop last served commands, by address, guarded by the
    // routine works' lock: the loop does not hand them over again in the same wake-up.
    BUXTRef<BUXCObjectTable> iRequeued;
};
