/*
 * Runs a thread whose loop waits on two pipes and the attached signal channels and turns what
 * arrives into hook calls. Callers leave a routine, message or post in its queue and write a small
 * command record; serveCommands reads the records and drains the matching queue, while ticks come
 * as uids through a pipe of their own. init builds the pipes and queues; main enables both works
 * at its start and disables them at its end, which frees waiters. The lock on iRoutineWorks also
 * guards iRequeued, which remembers routines put back until serveCommands ends.
 */
#include "bux/service.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(BUXBService);

namespace {

// Hooks found by the probes when the loop starts.
enum : uint32_t {
    kHookNudged = 1u << 0,
    kHookFlashed = 1u << 1,
    kHookSignaled = 1u << 2,
    kHookTicked = 1u << 3,
    kHookLooped = 1u << 4,
    kHookTimedOut = 1u << 5,
    kHookMessage = 1u << 6,
};

constexpr uint32_t kPostListCapacity = 16;
constexpr uint32_t kWorksCapacity = 8;

// Addresses serve both as command arguments and as keys of iRequeued. The trip back through
// fromAddress holds only while the BUXBObject part sits at the start of T.
uint64_t addressOf(BUXBObject* object) { return reinterpret_cast<uintptr_t>(object); }

template <class T>
T* fromAddress(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

}  // namespace

// --- life cycle ---

BUXBService* BUXBService::init() {
    if (!BUXBThread::init()) return nullptr;
    BUXCPipe* pipe = BUXCPipe::alloc();
    iCommandPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    pipe = BUXCPipe::alloc();
    iTickPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    BUXCObjectList* list = BUXCObjectList::alloc();
    iPosts = BUXTRef<BUXCObjectList>::adopt(list ? list->initWithCapacity(kPostListCapacity) : nullptr);
    BUXCObjectWorks* works = BUXCObjectWorks::alloc();
    iSendWorks = BUXTRef<BUXCObjectWorks>::adopt(works ? works->initWithCapacity(kWorksCapacity) : nullptr);
    works = BUXCObjectWorks::alloc();
    iRoutineWorks = BUXTRef<BUXCObjectWorks>::adopt(works ? works->initWithCapacity(kWorksCapacity) : nullptr);
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    iRequeued = BUXTRef<BUXCObjectTable>::adopt(table ? table->initWithCapacity(kWorksCapacity) : nullptr);
    // A failed alloc and a failed init both leave an empty reference, so one test covers all six
    // members. dealloc checks them for null because a half-built service can reach it.
    if (!iCommandPipe || !iTickPipe || !iPosts || !iSendWorks || !iRoutineWorks || !iRequeued) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBService::dealloc() {
    // A loop still running would poll closed pipes: stop it first.
    if (iCommandPipe && isExecutingButNotTheCaller()) stopAndJoin();
    detachAllSignals();
    detachAllTickers();
    // Must come before the pipe is let go: unread cancel records each hold a retain on a routine.
    if (iCommandPipe) dropCommands();
    // Anyone still waiting returns now rather than on a works that is going away.
    if (iSendWorks) iSendWorks->enable(false);
    if (iRoutineWorks) iRoutineWorks->enable(false);
    iCommandPipe = nullptr;
    iTickPipe = nullptr;
    iPosts = nullptr;
    iSendWorks = nullptr;
    iRoutineWorks = nullptr;
    iRequeued = nullptr;
    super::dealloc();
}

// --- the loop ---

void BUXBService::main() {
    iSendWorks->enable(true);
    iRoutineWorks->enable(true);
    // The probes run once per start of the loop, so later passes test a bit instead of searching
    // the class's methods; the reset keeps a second run from inheriting old bits.
    iImplemented = 0;
    if (respondsToSelector(BUX_SEL(onNudged))) iImplemented |= kHookNudged;
    if (respondsToSelector(BUX_SEL(onFlashed))) iImplemented |= kHookFlashed;
    if (respondsToSelector(BUX_SEL(onSignaled))) iImplemented |= kHookSignaled;
    if (respondsToSelector(BUX_SEL(onTicked))) iImplemented |= kHookTicked;
    if (respondsToSelector(BUX_SEL(onLooped))) iImplemented |= kHookLooped;
    if (respondsToSelector(BUX_SEL(onTimedOut))) iImplemented |= kHookTimedOut;
    if (respondsToSelector(BUX_SEL(onMessageReceived))) iImplemented |= kHookMessage;
    if (respondsToSelector(BUX_SEL(onStarting))) onStarting();

    BUXTLoopPoll<kBUXServiceChannelSlots> pollSet;
    pollSet.begin(iCommandPipe->recvFD(), iTickPipe->recvFD(), &iChannels);
    while (!shouldStop()) {
        if (pollSet.wait(&iChannels, getTimeout())) {
            // Channels are served before commands, and commands before ticks, within one wake-up.
            // Only a ready channel sets fired, so a pass that brought just commands or ticks does
            // not call onLooped.
            bool fired = pollSet.forReadyChannels([&](uint32_t uid) {
                if (iImplemented & kHookSignaled) onSignaled(uid);
            });
            if (pollSet.commandsReady()) serveCommands();
            if (pollSet.ticksReady()) serveTicks();
            if (fired && (iImplemented & kHookLooped)) onLooped();
        } else if (iImplemented & kHookTimedOut) {
            onTimedOut();
        }
        BUXFLoopDrainPool();
    }
    // Every sender still waiting returns false.
    iSendWorks->enable(false);
    // The routine works is still enabled here, so onStopping can resolve routines and let their
    // waiters succeed; sends have already been refused.
    if (respondsToSelector(BUX_SEL(onStopping))) onStopping();
    // Nothing can resolve what is still registered now: its waiters return false rather than
    // wait for ever, and late submissions are refused.
    iRoutineWorks->enable(false);
    dropCommands();
    BUXFLoopDrainPool();
}

// Each record is copied out with memcpy because the raw bytes carry no promise of alignment. A
// queue may be drained by the first of several commands, so the later ones must cope with finding
// it empty.
void BUXBService::serveCommands() {
    BUXFLoopReadRecords<sizeof(BUXTLoopCommand)>(iCommandPipe->recvFD(), [this](const uint8_t* bytes) {
        BUXTLoopCommand record;
        memcpy(&record, bytes, sizeof(record));
        switch (record.mCommand) {
            case kBUXServiceCommandCancel: {
                // The writer retained the routine for its trip through the pipe.
                BUXTRef<BUXCRoutine> routine = BUXTRef<BUXCRoutine>::adopt(fromAddress<BUXCRoutine>(record.mArgument));
                if (routine) onRoutineCancelled(routine);
                break;
            }
            case kBUXServiceCommandNudge:
                if (iImplemented & kHookNudged) onNudged();
                break;
            case kBUXServiceCommandFlash:
                if (iImplemented & kHookFlashed) onFlashed(static_cast<uint32_t>(record.mArgument));
                break;
            case kBUXServiceCommandPost:
                deliverPosts();
                break;
            case kBUXServiceCommandSend:
                deliverSends();
                break;
            case kBUXServiceCommandSubmit:
                handOverRoutines();
                break;
            default:
                break;  // unknown commands are read and skipped
        }
    });
    // Forgetting the requeued routines only after the whole batch of commands means that one put
    // back by a hook is not offered again in the same wake-up, which could otherwise spin without
    // end.
    BUXTObjectLockGuard guard(iRoutineWorks);
    iRequeued->clear();
}

// Reads commands without acting on them. Only cancel records own a retain; a submit record may
// also carry a routine's address, but without one, so releasing it here would drop a count that
// belongs to someone else.
void BUXBService::dropCommands() {
    BUXFLoopReadRecords<sizeof(BUXTLoopCommand)>(iCommandPipe->recvFD(), [](const uint8_t* bytes) {
        BUXTLoopCommand record;
        memcpy(&record, bytes, sizeof(record));
        if (record.mCommand == kBUXServiceCommandCancel && record.mArgument) {
            fromAddress<BUXCRoutine>(record.mArgument)->release();
        }
    });
}

// Ticks are read even when onTicked is not implemented; left in the pipe, they would keep waking
// the loop.
void BUXBService::serveTicks() {
    BUXFLoopReadRecords<sizeof(uint32_t)>(iTickPipe->recvFD(), [this](const uint8_t* bytes) {
        uint32_t uid;
        memcpy(&uid, bytes, sizeof(uid));
        if (iImplemented & kHookTicked) onTicked(uid);
    });
}

void BUXBService::deliverPosts() {
    while (BUXTRef<BUXBObject> entry = BUXFLoopTakePost(this, iPosts)) {
        // The entry is already off the list, so without a message hook posts are discarded rather
        // than left to pile up.
        if (!(iImplemented & kHookMessage)) continue;
        BUXFLoopDeliverPostEntry(entry, [this](BUXCMessage* message, BUXBObject*) { onMessageReceived(message); });
    }
}

// Resolving comes after the hook returns, so a sender stays blocked for as long as
// onMessageReceived runs. No hook bit is tested here, so each message taken is resolved.
void BUXBService::deliverSends() {
    while (BUXBObject* message = BUXFLoopNextWorksItem(iSendWorks)) {
        onMessageReceived(static_cast<BUXCMessage*>(message));
        iSendWorks->resolve(message);
    }
}

// Suppose A and B are queued and the hook requeues A. If the next pass takes A again, it finds it
// in iRequeued and holds it; B is then offered, the queue runs empty, and A goes back in.
void BUXBService::handOverRoutines() {
    // Routines requeued in this wake-up are taken out of the queue while the drain goes on and
    // put back when it ends: a routine submitted behind one of them (or, by priority, below
    // it) is still handed over for its own submit command, which would otherwise be used up
    // without that routine ever being offered.
    std::vector<BUXTRef<BUXCRoutine>> held;  // retained: another thread may resolve one meanwhile
    for (;;) {
        BUXCRoutine* routine;
        {
            // The lock spans the take and the iRequeued check, so requeue on another thread cannot
            // fall between them. It is dropped before onRoutineSubmitted, leaving other threads
            // free to submit or resolve while the hook runs.
            BUXTObjectLockGuard guard(iRoutineWorks);
            routine = static_cast<BUXCRoutine*>(BUXFLoopNextWorksItem(iRoutineWorks));
            if (!routine) break;
            if (iRequeued->containsKey(addressOf(routine))) {
                // It waits for a later submit command.
                held.push_back(BUXTRef<BUXCRoutine>::retain(routine));
                continue;
            }
        }
        onRoutineSubmitted(routine);
    }
    BUXTObjectLockGuard guard(iRoutineWorks);
    // Calls the works directly, as these routines are already in iRequeued.
    for (const BUXTRef<BUXCRoutine>& routine : held) iRoutineWorks->requeue(routine.get());
}

// --- routines ---

void BUXBService::resolve_withStatus(BUXCRoutine* routine, int32_t status) {
    if (!routine) return;
    // The status is set first, since a waiter may read it as soon as the routine is resolved.
    routine->setStatus(status);
    resolve(routine);
}

void BUXBService::resolve(BUXCRoutine* routine) {
    if (!routine) return;
    BUXTObjectLockGuard guard(iRoutineWorks);
    // Without this, a routine submitted again in the same wake-up would be held back as if it were
    // still requeued.
    if (iRequeued->count()) iRequeued->removeForKey(addressOf(routine));
    iRoutineWorks->resolve(routine);
}

// Puts a routine back and marks it under one lock, so the loop cannot take it unmarked. No command
// is written, so the routine waits until a later submit command drains the queue.
bool BUXBService::requeue(BUXCRoutine* routine) {
    if (!routine) return false;
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (!iRoutineWorks->requeue(routine)) return false;
    iRequeued->store_forKey(routine, addressOf(routine));
    return true;
}

BUXCRoutine* BUXBService::dequeue() { return static_cast<BUXCRoutine*>(iRoutineWorks->dequeue()); }

bool BUXBService::awaits_withTimeout(BUXCRoutine* routine, uint32_t ms) {
    if (!routine || !executing()) return false;
    // dealloc disables the works and then clears the member, so a waiter needs its own reference
    // to finish its call. No lock is taken here.
    BUXTRef<BUXCObjectWorks> works = iRoutineWorks;  // held while waiting
    return works->await_withTimeout(routine, ms);
}

bool BUXBService::awaits(BUXCRoutine* routine) {
    if (!routine || !executing()) return false;
    BUXTRef<BUXCObjectWorks> works = iRoutineWorks;
    return works->await(routine);
}

// True means that the request reached the pipe, not that the routine has ended: onRoutineCancelled
// runs later on the loop and the routine stays in the works until then.
bool BUXBService::cancel(BUXCRoutine* routine) {
    if (!routine || !executing()) return false;
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (!iRoutineWorks->submitted(routine)) return false;
    // The address travels through the pipe: hold the routine until the loop has served it.
    routine->retain();
    // The retain precedes the write because the loop may serve the record, and drop that count,
    // before write returns. When the write fails no record exists to drop it, so it is undone
    // here.
    if (write(kBUXServiceCommandCancel, addressOf(routine))) return true;
    routine->release();
    return false;
}

bool BUXBService::submit_withInvocation(BUXCRoutine* routine, BUXCInvocation* invocation) {
    if (!routine || !executing()) return false;
    // Held until the command is written, so the loop cannot hand the routine over before its
    // invocation is attached.
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (!iRoutineWorks->submit(routine)) return false;
    // A failed attachment skips the write, and either failure withdraws the routine. The argument
    // is not used when the command is served, since handOverRoutines drains the whole queue.
    if ((invocation && !iRoutineWorks->async_invocation(routine, invocation)) ||
        !write(kBUXServiceCommandSubmit, invocation ? addressOf(routine) : 0)) {
        iRoutineWorks->cancel(routine);
        return false;
    }
    return true;
}

// --- messages ---

bool BUXBService::sendMessage(BUXCMessage* message, bool timed, uint32_t ms) {
    // The loop cannot wait for itself.
    if (!message || !executing() || isCaller()) return false;
    return BUXFLoopSendMessage(iSendWorks, iCommandPipe, kBUXServiceCommandSend, message, timed, ms);
}

// Does not wait for delivery, so unlike sendMessage it may be called from the loop's own thread.
bool BUXBService::post_withInvocation(BUXCMessage* message, BUXCInvocation* invocation) {
    if (!message || !executing()) return false;
    return BUXFLoopPost(this, iPosts, iCommandPipe, kBUXServiceCommandPost, BUXFLoopPostEntry(message, invocation));
}

// The value is widened to the record's argument and narrowed back to 32 bits in serveCommands. The
// result of the write is not reported to the caller.
void BUXBService::flash(uint32_t value) {
    BUXTObjectLockGuard guard(this);
    write(kBUXServiceCommandFlash, value);
}

void BUXBService::nudge() {
    BUXTObjectLockGuard guard(this);
    write(kBUXServiceCommandNudge, 0);
}

// --- channels and tickers ---

bool BUXBService::attachSignal_withUid(BUXTSignaling* channel, uint32_t uid) { return iChannels.attach(channel, uid); }

bool BUXBService::detachSignal(BUXTSignaling* channel) { return iChannels.detach(channel); }

void BUXBService::detachAllSignals() { iChannels.detachAll(); }

// The ticker is given the tick pipe, the one serveTicks reads uids from, so onTicked runs on the
// loop's thread.
bool BUXBService::attachTicker(BUXCTicker* ticker) { return iTickers.attach(ticker, iTickPipe); }

bool BUXBService::detachTicker(BUXCTicker* ticker) { return iTickers.detach(ticker); }

void BUXBService::detachAllTickers() { iTickers.detachAll(); }
