/*
 * Runs a thread that waits in one poll on a command pipe, a tick pipe and the attached channels,
 * and turns what arrives into hook calls. Flashes and nudges fit inside a 16-byte record; a serve
 * record is followed in the same pipe by its payload, so the reader must take off exactly the
 * announced bytes to find the next record. Posts, invocations and sends leave an object in a
 * container, and a record makes the loop drain it. init builds the pipes and containers that main
 * uses, and dealloc stops the thread before giving them up.
 */
#include "bux/looper.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <climits>
#include <cstdlib>

#include "bux/invocation.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXBLooper, &BUXPInvocable);

namespace {

// Bits of iImplemented, which main fills once before it loops, so that serving a record tests a
// bit instead of asking the class again.
enum : uint32_t {
    kLooperHookNudged = 1u << 0,
    kLooperHookFlashed = 1u << 1,
    kLooperHookSignaled = 1u << 2,
    kLooperHookTicked = 1u << 3,
    kLooperHookLooped = 1u << 4,
    kLooperHookTimedOut = 1u << 5,
    kLooperHookServed = 1u << 6,
    kLooperHookMessaged = 1u << 7,
};

constexpr uint32_t kServeBufferStart = 64;
constexpr uint32_t kPostListCapacity = 16;
constexpr uint32_t kInvocationQueueCapacity = 8;
constexpr uint32_t kSendWorksCapacity = 8;
// How long either end of the pipe waits for the other while a payload crosses it.
constexpr int kPayloadWaitMS = 5000;

// Bytes the pipe can still take, or -1 when it cannot tell.
int64_t roomIn(BUXCPipe* pipe) {
    // Capacity less unread bytes: a pipe of 65536 bytes holding 160 has 65376 left.
    int size = fcntl(pipe->sendFD(), F_GETPIPE_SZ);
    int queued = 0;
    if (size < 0 || ioctl(pipe->recvFD(), FIONREAD, &queued) != 0) return -1;
    return static_cast<int64_t>(size) - queued;
}

// Writes all n bytes into a non-blocking descriptor, waiting while it is full; the bytes written.
uint64_t writeAll(int fd, const uint8_t* bytes, uint64_t n) {
    uint64_t done = 0;
    // A pipe takes what fits: of 100000 bytes for an empty 65536-byte pipe, at most 65536 go in at
    // first, and the rest follows as the loop reads. The wait limit starts anew with each poll, so
    // it bounds a stall and not the whole transfer. The count returned is short when a wait runs
    // out or a call fails.
    while (done < n) {
        ssize_t w = ::write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<uint64_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        struct pollfd entry = {fd, POLLOUT, 0};
        if (poll(&entry, 1, kPayloadWaitMS) <= 0) break;
    }
    return done;
}

// Reads exactly n bytes from a non-blocking descriptor, waiting for them; the bytes read.
uint64_t readAll(int fd, uint8_t* bytes, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, bytes + done, n - done);
        if (r > 0) {
            done += static_cast<uint64_t>(r);
            continue;
        }
        // A read of 0 means that the write end is closed, so waiting would bring nothing more.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
        struct pollfd entry = {fd, kBUXLoopReadable, 0};
        if (poll(&entry, 1, kPayloadWaitMS) <= 0) break;
    }
    return done;
}

}  // namespace

// --- life cycle ---

BUXBLooper* BUXBLooper::init() {
    if (!BUXBThread::init()) return nullptr;
    BUXCPipe* pipe = BUXCPipe::alloc();
    iCommandPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    pipe = BUXCPipe::alloc();
    iTickPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    iServeBuffer = static_cast<uint8_t*>(malloc(kServeBufferStart));
    iServeLength = iServeBuffer ? kServeBufferStart : 0;
    BUXCObjectList* list = BUXCObjectList::alloc();
    iPosts = BUXTRef<BUXCObjectList>::adopt(list ? list->initWithCapacity(kPostListCapacity) : nullptr);
    BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
    iInvocations = BUXTRef<BUXCObjectQueue>::adopt(queue ? queue->initWithCapacity(kInvocationQueueCapacity) : nullptr);
    BUXCObjectWorks* works = BUXCObjectWorks::alloc();
    iSendWorks = BUXTRef<BUXCObjectWorks>::adopt(works ? works->initWithCapacity(kSendWorksCapacity) : nullptr);
    // Checked together once everything has been tried; release() may then meet missing parts,
    // which is why dealloc tests the command pipe and the works for null.
    if (!iCommandPipe || !iTickPipe || !iServeBuffer || !iPosts || !iInvocations || !iSendWorks) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBLooper::dealloc() {
    // The loop polls and reads the pipes given up below, so its thread must have ended first. A
    // thread cannot join itself, hence the test for the caller.
    if (iCommandPipe && isExecutingButNotTheCaller()) stopAndJoin();
    detachAllSignals();
    // Takes the tick pipe away from tickers that may outlive the looper, before that pipe is
    // released.
    detachAllTickers();
    if (iSendWorks) iSendWorks->enable(false);
    free(iServeBuffer);
    iServeBuffer = nullptr;
    iCommandPipe = nullptr;
    iTickPipe = nullptr;
    iPosts = nullptr;
    iInvocations = nullptr;
    iSendWorks = nullptr;
    super::dealloc();
}

// --- the loop ---

void BUXBLooper::main() {
    const uint64_t start = BUXFNowInMS();
    iSendWorks->enable(true);
    iImplemented = 0;
    if (respondsToSelector(BUX_SEL(onNudgedAt))) iImplemented |= kLooperHookNudged;
    if (respondsToSelector(BUX_SEL(onFlashed_at))) iImplemented |= kLooperHookFlashed;
    if (respondsToSelector(BUX_SEL(onSignaled_at))) iImplemented |= kLooperHookSignaled;
    if (respondsToSelector(BUX_SEL(onTicked_at))) iImplemented |= kLooperHookTicked;
    if (respondsToSelector(BUX_SEL(onLoopedAt))) iImplemented |= kLooperHookLooped;
    if (respondsToSelector(BUX_SEL(onTimedOutAt))) iImplemented |= kLooperHookTimedOut;
    if (respondsToSelector(BUX_SEL(onServed_bytes_at))) iImplemented |= kLooperHookServed;
    if (respondsToSelector(BUX_SEL(onMessaged_sender_at))) iImplemented |= kLooperHookMessaged;
    // Runs before the poll set is built, so channels attached in this hook are part of the first
    // poll.
    if (respondsToSelector(BUX_SEL(onStarting))) onStarting();

    BUXTLoopPoll<kBUXLooperChannelSlots> pollSet;
    pollSet.begin(iCommandPipe->recvFD(), iTickPipe->recvFD(), &iChannels);
    // The stop flag is read only between polls; with a time-out of 0 it takes a record, a tick or
    // a signal to bring a blocked poll back here.
    while (!shouldStop()) {
        if (pollSet.wait(&iChannels, getTimeout())) {
            int64_t at = static_cast<int64_t>(BUXFNowInMS() - start);
            // Goes through the entries as they were polled: a ready channel that an earlier hook
            // detaches is still reported in this pass, and new attachments count from the next
            // wait.
            bool fired = pollSet.forReadyChannels([&](uint32_t uid) {
                if (iImplemented & kLooperHookSignaled) onSignaled_at(uid, at);
            });
            if (pollSet.commandsReady()) serveCommands(at);
            if (pollSet.ticksReady()) serveTicks(at);
            // Comes once per wake-up, after commands and ticks, and only when a channel was ready;
            // records alone do not bring it.
            if (fired && (iImplemented & kLooperHookLooped)) onLoopedAt(at);
        } else if (iImplemented & kLooperHookTimedOut) {
            // A failed poll lands here too, so the hook cannot take the call as proof that the
            // full time-out has passed.
            onTimedOutAt(static_cast<int64_t>(BUXFNowInMS() - start));
        }
        BUXFLoopDrainPool();
    }
    iSendWorks->enable(false);
    if (respondsToSelector(BUX_SEL(onStopping))) onStopping();
    BUXFLoopDrainPool();
}

void BUXBLooper::serveCommands(int64_t at) {
    const int fd = iCommandPipe->recvFD();
    uint8_t buffer[64 * sizeof(BUXTLoopCommand)];
    size_t held = 0;
    for (;;) {
        // Less than one record is held at this point, so the read has room; a read of size 0 would
        // return 0 and end the loop. If a read stops 10 bytes into a record, those 10 wait at the
        // front and the next read supplies the other 6.
        ssize_t n = ::read(fd, buffer + held, sizeof(buffer) - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        size_t used = 0;
        while (held - used >= sizeof(BUXTLoopCommand)) {
            BUXTLoopCommand record;
            // Copied out because the buffered bytes need not be aligned for the record's 64-bit
            // argument.
            memcpy(&record, buffer + used, sizeof(record));
            used += sizeof(record);
            switch (record.mCommand) {
                case kBUXLooperCommandNudge:
                    if (iImplemented & kLooperHookNudged) onNudgedAt(at);
                    break;
                case kBUXLooperCommandFlash:
                    if (iImplemented & kLooperHookFlashed) onFlashed_at(static_cast<uint32_t>(record.mArgument), at);
                    break;
                case kBUXLooperCommandServe: {
                    // The payload follows its record; part of it may already be in the buffer.
                    size_t rest = held - used;
                    // servePayload expects the unread bytes at the front and lowers held to what
                    // follows the payload. With used back at 0, the inner loop resumes at the next
                    // record and never parses payload bytes as commands.
                    memmove(buffer, buffer + used, rest);
                    held = rest;
                    used = 0;
                    servePayload(record.mArgument, buffer, &held, at);
                    break;
                }
                case kBUXLooperCommandPost:
                    deliverPosts(at);
                    break;
                case kBUXLooperCommandInvoke:
                    performInvocations();
                    break;
                case kBUXLooperCommandSend:
                    deliverSends(at);
                    break;
                default:
                    break;  // unknown commands are read and skipped
            }
        }
        held -= used;
        if (held) memmove(buffer, buffer + used, held);
    }
}

void BUXBLooper::servePayload(uint64_t length, uint8_t* buffered, size_t* held, int64_t at) {
    // The payload's first bytes may sit at the front of the buffered bytes: take them from there,
    // read the rest from the pipe, and keep what follows the payload in the buffer.
    uint64_t fromBuffer = length < *held ? length : *held;
    // The buffer only grows and is kept for later payloads. When realloc fails the old block stays
    // valid, so the result goes through a separate pointer and iServeBuffer is left as it was.
    if (length > iServeLength) {
        auto* grown = static_cast<uint8_t*>(length <= SIZE_MAX ? realloc(iServeBuffer, static_cast<size_t>(length)) : nullptr);
        if (!grown) {
            // Skipped; its bytes are still read off the pipe so that the next record is found.
            memmove(buffered, buffered + fromBuffer, *held - fromBuffer);
            *held -= static_cast<size_t>(fromBuffer);
            uint8_t sink[4096];
            for (uint64_t left = length - fromBuffer; left > 0;) {
                uint64_t chunk = left < sizeof(sink) ? left : sizeof(sink);
                uint64_t got = readAll(iCommandPipe->recvFD(), sink, chunk);
                if (got == 0) break;
                left -= got;
            }
            return;
        }
        iServeBuffer = grown;
        iServeLength = length;
    }
    // With 52 bytes buffered and a length of 20, 20 are copied and the other 32 stay as two
    // records. With 30 buffered and a length of 100, all 30 are copied and 70 are read from the
    // pipe.
    memcpy(iServeBuffer, buffered, static_cast<size_t>(fromBuffer));
    memmove(buffered, buffered + fromBuffer, *held - fromBuffer);
    *held -= static_cast<size_t>(fromBuffer);
    uint64_t got = fromBuffer;
    if (got < length) got += readAll(iCommandPipe->recvFD(), iServeBuffer + got, length - got);
    // got falls below the announced length when the rest did not arrive within the wait, and an
    // empty payload brings no call. The next payload overwrites this buffer, so a hook must copy
    // what it wants to keep.
    if (got > 0 && (iImplemented & kLooperHookServed)) onServed_bytes_at(got, iServeBuffer, at);
}

void BUXBLooper::serveTicks(int64_t at) {
    // Read even without the hook: ticks left in the pipe would keep it readable, and each poll
    // would return at once.
    BUXFLoopReadRecords<sizeof(uint32_t)>(iTickPipe->recvFD(), [this, at](const uint8_t* bytes) {
        uint32_t uid;
        memcpy(&uid, bytes, sizeof(uid));
        if (iImplemented & kLooperHookTicked) onTicked_at(uid, at);
    });
}

void BUXBLooper::deliverPosts(int64_t at) {
    while (BUXTRef<BUXBObject> entry = BUXFLoopTakePost(this, iPosts)) {
        // The entry is already off the list here, and that matters even without the hook: entries
        // left behind would keep the count above one, and no later post would write its command.
        // An invocation in a skipped entry is not run either.
        if (!(iImplemented & kLooperHookMessaged)) continue;
        BUXFLoopDeliverPostEntry(entry, [this, at](BUXCMessage* message, BUXBObject* sender) {
            onMessaged_sender_at(message, sender, at);
        });
    }
}

void BUXBLooper::performInvocations() {
    for (;;) {
        BUXTRef<BUXCInvocation> invocation;
        {
            // Held for the pop alone, so the performed method runs outside this guard and may
            // queue more, which the same drain picks up.
            BUXTObjectLockGuard guard(this);
            invocation = BUXTRef<BUXCInvocation>::retain(static_cast<BUXCInvocation*>(iInvocations->pop()));
        }
        if (!invocation) return;
        // Performed through its selector: an invocable target (this looper among them) would
        // only queue it again.
        BUXBObject* receiver = invocation->target() ? invocation->target() : this;
        if (invocation->hasObject()) {
            receiver->performSelector_withObject(invocation->selector(), invocation->object());
        } else {
            receiver->performSelector(invocation->selector());
        }
    }
}

void BUXBLooper::deliverSends(int64_t at) {
    while (BUXBObject* message = BUXFLoopNextWorksItem(iSendWorks)) {
        // Called without testing the hook bit, unlike posts. The message is resolved after the
        // hook returns, so a waiting sender resumes when the work is done, not when it is
        // received.
        onMessaged_sender_at(static_cast<BUXCMessage*>(message), nullptr, at);
        iSendWorks->resolve(message);
    }
}

// --- messages, payloads and invocations ---

bool BUXBLooper::sendMessage(BUXCMessage* message, bool timed, uint32_t ms) {
    // The loop thread is refused because it would wait for a message that it must deliver itself;
    // without a running loop nothing would resolve the message.
    if (!message || !isExecuting() || isCaller()) return false;
    return BUXFLoopSendMessage(iSendWorks, iCommandPipe, kBUXLooperCommandSend, message, timed, ms);
}

bool BUXBLooper::post_with(BUXCMessage* message, BUXBObject* object) {
    // Allowed on the loop thread, unlike a send, because a post does not wait for its delivery.
    if (!message || !isExecuting()) return false;
    return BUXFLoopPost(this, iPosts, iCommandPipe, kBUXLooperCommandPost, BUXFLoopPostEntry(message, object));
}

uint64_t BUXBLooper::serve_bytesFrom(uint64_t count, const void* bytes) {
    // Null is accepted with a count of 0. That writes a record without payload and returns 0, the
    // same value as a refusal.
    if (!bytes && count) return 0;
    BUXTObjectLockGuard guard(this);
    // The loop thread cannot wait for itself to make room: it serves only what fits now.
    if (isCaller()) {
        int64_t room = roomIn(iCommandPipe);
        // The record counts too: 100 payload bytes need 116 free. A pipe that cannot tell its room
        // is treated as full.
        if (room < 0 || static_cast<uint64_t>(room) < sizeof(BUXTLoopCommand) + count) return 0;
    }
    // The record goes first because the loop learns from its argument how many of the bytes behind
    // it are payload.
    if (!write(kBUXLooperCommandServe, count)) return 0;
    return writeAll(iCommandPipe->sendFD(), static_cast<const uint8_t*>(bytes), count);
}

bool BUXBLooper::invokeInvocation(BUXCInvocation* invocation) {
    if (!invocation) return false;
    BUXTObjectLockGuard guard(this);
    if (iInvocations->push(invocation) != kBUXStatusOK) return false;
    return iInvocations->count() == 1 && write(kBUXLooperCommandInvoke, 0);
}

bool BUXBLooper::invokeSelector_withObject(BUXTSelector selector, BUXBObject* object) {
    BUXCInvocation* fresh = BUXCInvocation::alloc();
    BUXTRef<BUXCInvocation> invocation =
        BUXTRef<BUXCInvocation>::adopt(fresh ? fresh->initWithSelector_andObject(selector, object) : nullptr);
    return invocation && invokeInvocation(invocation);
}

bool BUXBLooper::invokeSelector(BUXTSelector selector) {
    BUXCInvocation* fresh = BUXCInvocation::alloc();
    BUXTRef<BUXCInvocation> invocation = BUXTRef<BUXCInvocation>::adopt(fresh ? fresh->initWithSelector(selector) : nullptr);
    return invocation && invokeInvocation(invocation);
}

void BUXBLooper::flash(uint32_t value) {
    BUXTObjectLockGuard guard(this);
    write(kBUXLooperCommandFlash, value);
}

// Useful even to a class without onNudgedAt: the record ends a blocked poll, so main looks at the
// stop flag again.
void BUXBLooper::nudge() {
    BUXTObjectLockGuard guard(this);
    write(kBUXLooperCommandNudge, 0);
}

// --- channels and tickers ---

bool BUXBLooper::attachSignal_withUid(BUXTSignaling* channel, uint32_t uid) { return iChannels.attach(channel, uid); }

// Attaching and detaching change the slots without the looper's lock, while main reads them before
// each poll, so they belong on the loop thread or before it starts.
bool BUXBLooper::detachSignal(BUXTSignaling* channel) { return iChannels.detach(channel); }

void BUXBLooper::detachAllSignals() { iChannels.detachAll(); }

// Tickers get a pipe of their own because they write 4-byte uids, which would break up the 16-byte
// records of the command pipe.
bool BUXBLooper::attachTicker(BUXCTicker* ticker) { return iTickers.attach(ticker, iTickPipe); }

bool BUXBLooper::detachTicker(BUXCTicker* ticker) { return iTickers.detach(ticker); }

void BUXBLooper::detachAllTickers() { iTickers.detachAll(); }
