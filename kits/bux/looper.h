// BUXBLooper: a general-purpose loop thread. Like the service it polls a command pipe of 16-byte
// records, a tick pipe fed by up to 16 attached tickers and up to 16 attached signal channels,
// and takes posted and sent messages; instead of routines it takes raw byte payloads (served to
// `onServed_bytes_at`) and invocations that it performs on its own thread. Every hook receives
// `at`, the milliseconds since the loop began; all hooks of one wake-up share it.
//
// A serve command is a record announcing the payload's length, followed by the payload in a
// second write; both are written under the looper's lock, and only when the pipe has room for
// both, so that the loop always finds a payload whole behind its record and the records after
// it stay aligned.
//
// Hooks are optional virtuals, probed once when the loop starts, except `onMessaged_sender_at`
// for sent messages, which is called unasked (a looper that takes sent messages implements it).
// Channel and ticker attachment takes no lock: call it before `start` or on the loop thread. A
// looper is stopped and joined before its last release.
#pragma once

#include <atomic>

#include "bux/loop_parts.h"
#include "bux/stack_queue.h"
#include "bux/thread.h"

enum : uint32_t {
    kBUXLooperCommandNudge = 10,
    kBUXLooperCommandFlash = 11,
    kBUXLooperCommandServe = 12,
    kBUXLooperCommandPost = 13,
    kBUXLooperCommandInvoke = 14,
    kBUXLooperCommandSend = 15,
};

enum : uint32_t {
    kBUXLooperChannelSlots = 16,
    kBUXLooperTickerSlots = 16,
};

class BUXBLooper : public BUXBThread {
    BUX_CLASS(BUXBLooper, BUXBThread)

public:
    // --- hooks, called on the loop thread ---
    virtual void onStarting() {}
    virtual void onNudgedAt(int64_t) {}
    virtual void onFlashed_at(uint32_t, int64_t) {}
    // An attached channel is readable; the uid it was attached with.
    virtual void onSignaled_at(uint32_t, int64_t) {}
    // One tick of an attached ticker; its uid.
    virtual void onTicked_at(uint32_t, int64_t) {}
    // End of a wake-up in which at least one channel was readable.
    virtual void onLoopedAt(int64_t) {}
    // A poll returned without a ready descriptor; at is taken at that moment.
    virtual void onTimedOutAt(int64_t) {}
    // A served payload; the bytes are valid only during the call.
    virtual void onServed_bytes_at(uint64_t, const void*, int64_t) {}
    // A posted message with its sender (or null), or a sent message (null sender).
    virtual void onMessaged_sender_at(BUXCMessage*, BUXBObject*, int64_t) {}
    virtual void onStopping() {}

    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, BUXBLooper, onStarting);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onNudgedAt);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onFlashed_at);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onSignaled_at);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onTicked_at);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onLoopedAt);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onTimedOutAt);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onServed_bytes_at);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onMessaged_sender_at);
        BUX_ADD_HOOK(cls, D, BUXBLooper, onStopping);
    }

    // --- operations ---
    void main() override;
    void detachAllTickers();
    bool detachTicker(BUXCTicker* ticker);
    bool attachTicker(BUXCTicker* ticker);
    void detachAllSignals();
    bool detachSignal(BUXTSignaling* channel);
    // Takes the first free of 16 slots.
    bool attachSignal_withUid(BUXTSignaling* channel, uint32_t uid);
    uint32_t getTimeout() const { return iTimeout.load(std::memory_order_relaxed); }
    // 0 waits without limit.
    void setTimeout(uint32_t ms) { iTimeout.store(ms, std::memory_order_relaxed); }
    // Blocks until the loop has delivered the message (true), at most ms; false for null, when
    // the loop is not executing or is the caller, or when it ends or the time runs out first.
    bool send_withTimeout(BUXCMessage* message, uint32_t ms) { return sendMessage(message, true, ms); }
    bool send(BUXCMessage* message) { return sendMessage(message, false, 0); }
    // Queues the message with an object: an invocation runs after the message's delivery, any
    // other object is delivered as its sender. False for null or when not executing.
    bool post_with(BUXCMessage* message, BUXBObject* object);
    bool post_from(BUXCMessage* message, BUXBObject* sender) { return post_with(message, sender); }
    bool post(BUXCMessage* message) { return post_with(message, nullptr); }
    // Writes the serve record and then the payload; returns the payload bytes written, 0 when
    // the record could not go in whole (then nothing was written).
    uint64_t serve_bytesFrom(uint64_t count, const void* bytes);
    // Queues the invocation, performed on the loop thread; true only when this call wrote the
    // invoke command (the queue was empty). An invocation joining a waiting queue is performed
    // all the same.
    bool invokeInvocation(BUXCInvocation* invocation) override;
    bool invokeSelector_withObject(BUXTSelector selector, BUXBObject* object) override;
    bool invokeSelector(BUXTSelector selector) override;
    // Commands without a result: a full pipe drops them.
    void flash(uint32_t value);
    void nudge();
    void dealloc() override;
    BUXBLooper* init() override;

private:
    // Raising the stop flag nudges the loop, so that a blocked poll wakes.
    void wakeForStop() override { nudge(); }

    bool write(uint32_t command, uint64_t argument) { return BUXFLoopWriteCommand(iCommandPipe, command, argument); }
    bool sendMessage(BUXCMessage* message, bool timed, uint32_t ms);
    // Serves the command pipe: whole records, with a serve record's payload read behind it.
    void serveCommands(int64_t at);
    void servePayload(uint64_t length, uint8_t* buffered, size_t* held, int64_t at);
    void serveTicks(int64_t at);
    void deliverPosts(int64_t at);
    void performInvocations();
    void deliverSends(int64_t at);

    std::atomic<uint32_t> iTimeout{0};
    BUXTRef<BUXCPipe> iCommandPipe;
    BUXTRef<BUXCPipe> iTickPipe;
    BUXTLoopChannels<kBUXLooperChannelSlots> iChannels;
    BUXTLoopTickers<kBUXLooperTickerSlots> iTickers;
    uint32_t iImplemented = 0;
    uint8_t* iServeBuffer = nullptr;  // grows to the longest payload, never shrinks
    uint64_t iServeLength = 0;
    BUXTRef<BUXCObjectList> iPosts;
    BUXTRef<BUXCObjectQueue> iInvocations;
    BUXTRef<BUXCObjectWorks> iSendWorks;
};
