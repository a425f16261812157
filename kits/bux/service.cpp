#include "bux/service.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "bux/release_pool.h"
#include "bux/tuple.h"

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

constexpr short kReadable = POLLIN | POLLPRI;
constexpr uint32_t kPostListCapacity = 16;
constexpr uint32_t kWorksCapacity = 8;

void drainPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

uint64_t addressOf(BUXBObject* object) { return reinterpret_cast<uintptr_t>(object); }

template <class T>
T* fromAddress(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// Reads whole records of `size` bytes from a non-blocking descriptor until a read returns
// nothing, calling serve(record) for each. Writers put whole records in with one write each,
// so a read that ends inside a record leaves its rest for the next read.
template <size_t size, class F>
void readRecords(int fd, F serve) {
    uint8_t buffer[64 * size];
    size_t held = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + held, sizeof(buffer) - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        size_t used = 0;
        for (; held - used >= size; used += size) serve(buffer + used);
        held -= used;
        if (held) memmove(buffer, buffer + used, held);
    }
}


// The next object of a works, passing over the entries that `dequeue` drops (queued twice, or
// resolved or withdrawn while queued), so that one of them never ends a drain early.
BUXBObject* nextOf(BUXCObjectWorks* works) {
    for (;;) {
        if (BUXBObject* object = works->dequeue()) return object;
        if (works->pending() == 0 || !works->isEnabled()) return nullptr;
    }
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

void BUXBService::stop() {
    BUXBThread::stop();
    nudge();
}

void BUXBService::stopAndJoin() {
    BUXBThread::stop();
    nudge();
    BUXBThread::stopAndJoin();
}

bool BUXBService::stopAndJoinWithTimeout(uint32_t ms) {
    BUXBThread::stop();
    nudge();
    return BUXBThread::stopAndJoinWithTimeout(ms);
}

// --- the loop ---

void BUXBService::main() {
    iSendWorks->enable(true);
    iRoutineWorks->enable(true);
    iImplemented = 0;
    if (respondsToSelector(BUX_SEL(onNudged))) iImplemented |= kHookNudged;
    if (respondsToSelector(BUX_SEL(onFlashed))) iImplemented |= kHookFlashed;
    if (respondsToSelector(BUX_SEL(onSignaled))) iImplemented |= kHookSignaled;
    if (respondsToSelector(BUX_SEL(onTicked))) iImplemented |= kHookTicked;
    if (respondsToSelector(BUX_SEL(onLooped))) iImplemented |= kHookLooped;
    if (respondsToSelector(BUX_SEL(onTimedOut))) iImplemented |= kHookTimedOut;
    if (respondsToSelector(BUX_SEL(onMessageReceived))) iImplemented |= kHookMessage;
    if (respondsToSelector(BUX_SEL(onStarting))) onStarting();

    struct pollfd entries[2 + kBUXServiceChannelSlots];
    uint32_t uids[kBUXServiceChannelSlots];
    entries[0] = {iCommandPipe->recvFD(), kReadable, 0};
    entries[1] = {iTickPipe->recvFD(), kReadable, 0};
    nfds_t count = 2;
    iChannelsChanged = true;
    while (!shouldStop()) {
        if (iChannelsChanged) {
            count = 2;
            for (const ChannelSlot& slot : iChannels) {
                if (!slot.mChannel) continue;
                uids[count - 2] = slot.mUid;
                entries[count++] = {slot.mFD, slot.mEvents, 0};
            }
            iChannelsChanged = false;
        }
        for (nfds_t i = 0; i < count; i++) entries[i].revents = 0;
        uint32_t ms = getTimeout();
        int timeout = ms == 0 ? -1 : (ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
        if (poll(entries, count, timeout) > 0) {
            bool fired = false;
            for (nfds_t i = 2; i < count; i++) {
                if (!(entries[i].revents & kReadable)) continue;
                fired = true;
                if (iImplemented & kHookSignaled) onSignaled(uids[i - 2]);
            }
            if (entries[0].revents & kReadable) serveCommands();
            if (entries[1].revents & kReadable) serveTicks();
            if (fired && (iImplemented & kHookLooped)) onLooped();
        } else if (iImplemented & kHookTimedOut) {
            onTimedOut();
        }
        drainPool();
    }
    // Every sender still waiting returns false.
    iSendWorks->enable(false);
    if (respondsToSelector(BUX_SEL(onStopping))) onStopping();
    // Nothing can resolve what is still registered now: its waiters return false rather than
    // wait for ever, and late submissions are refused.
    iRoutineWorks->enable(false);
    dropCommands();
    drainPool();
}

void BUXBService::serveCommands() {
    readRecords<sizeof(BUXTLoopCommand)>(iCommandPipe->recvFD(), [this](const uint8_t* bytes) {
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
    BUXTObjectLockGuard guard(iRoutineWorks);
    iRequeued->clear();
}

void BUXBService::dropCommands() {
    readRecords<sizeof(BUXTLoopCommand)>(iCommandPipe->recvFD(), [](const uint8_t* bytes) {
        BUXTLoopCommand record;
        memcpy(&record, bytes, sizeof(record));
        if (record.mCommand == kBUXServiceCommandCancel && record.mArgument) {
            fromAddress<BUXCRoutine>(record.mArgument)->release();
        }
    });
}

void BUXBService::serveTicks() {
    readRecords<sizeof(uint32_t)>(iTickPipe->recvFD(), [this](const uint8_t* bytes) {
        uint32_t uid;
        memcpy(&uid, bytes, sizeof(uid));
        if (iImplemented & kHookTicked) onTicked(uid);
    });
}

void BUXBService::deliverPosts() {
    for (;;) {
        BUXTRef<BUXCObjectTuple> entry;
        {
            BUXTObjectLockGuard guard(this);
            entry = BUXTRef<BUXCObjectTuple>::retain(static_cast<BUXCObjectTuple*>(iPosts->head()));
            if (!entry) return;
            iPosts->removeHead();
        }
        if (!(iImplemented & kHookMessage)) continue;
        auto* message = static_cast<BUXCMessage*>(entry->fetchAtIndex(0));
        BUXBObject* second = entry->fetchAtIndex(1);
        BUXCInvocation* invocation =
            second && second->isSubclassOfClass(BUXCInvocation::staticClass()) ? static_cast<BUXCInvocation*>(second)
                                                                              : nullptr;
        if (invocation && !invocation->hasObject()) {
            BUXBObject* payload = message->payload();
            invocation->setObject(payload ? payload : message);
        }
        onMessageReceived(message);
        if (invocation) invocation->invoke();
    }
}

void BUXBService::deliverSends() {
    while (BUXBObject* message = nextOf(iSendWorks)) {
        onMessageReceived(static_cast<BUXCMessage*>(message));
        iSendWorks->resolve(message);
    }
}

void BUXBService::handOverRoutines() {
    // Routines requeued in this wake-up are taken out of the queue while the drain goes on and
    // put back when it ends: a routine submitted behind one of them (or, by priority, below
    // it) is still handed over for its own submit command, which would otherwise be used up
    // without that routine ever being offered.
    std::vector<BUXTRef<BUXCRoutine>> held;  // retained: another thread may resolve one meanwhile
    for (;;) {
        BUXCRoutine* routine;
        {
            BUXTObjectLockGuard guard(iRoutineWorks);
            routine = static_cast<BUXCRoutine*>(nextOf(iRoutineWorks));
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
    for (const BUXTRef<BUXCRoutine>& routine : held) iRoutineWorks->requeue(routine.get());
}

// --- routines ---

void BUXBService::resolve_withStatus(BUXCRoutine* routine, int32_t status) {
    if (!routine) return;
    routine->setStatus(status);
    resolve(routine);
}

void BUXBService::resolve(BUXCRoutine* routine) {
    if (!routine) return;
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (iRequeued->count()) iRequeued->removeForKey(addressOf(routine));
    iRoutineWorks->resolve(routine);
}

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
    BUXTRef<BUXCObjectWorks> works = iRoutineWorks;  // held while waiting
    return works->await_withTimeout(routine, ms);
}

bool BUXBService::awaits(BUXCRoutine* routine) {
    if (!routine || !executing()) return false;
    BUXTRef<BUXCObjectWorks> works = iRoutineWorks;
    return works->await(routine);
}

bool BUXBService::cancel(BUXCRoutine* routine) {
    if (!routine || !executing()) return false;
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (!iRoutineWorks->submitted(routine)) return false;
    // The address travels through the pipe: hold the routine until the loop has served it.
    routine->retain();
    if (write(kBUXServiceCommandCancel, addressOf(routine))) return true;
    routine->release();
    return false;
}

bool BUXBService::submit_withInvocation(BUXCRoutine* routine, BUXCInvocation* invocation) {
    if (!routine || !executing()) return false;
    BUXTObjectLockGuard guard(iRoutineWorks);
    if (!iRoutineWorks->submit(routine)) return false;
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
    BUXTRef<BUXCObjectWorks> works = iSendWorks;  // held while waiting
    {
        // Registering the message and deciding whether to announce it form one step, so that
        // of two concurrent senders exactly the first writes the command. A command that
        // cannot be written is undone, so that the next sender writes it.
        BUXTObjectLockGuard guard(works);
        if (!works->submit(message)) return false;
        if (works->count() == 1 && !write(kBUXServiceCommandSend, 0)) {
            works->cancel(message);
            return false;
        }
    }
    if (timed ? works->await_withTimeout(message, ms) : works->await(message)) return true;
    BUXTObjectLockGuard guard(works);
    // Resolved between the end of the wait and now: it was delivered.
    if (!works->submitted(message)) return true;
    // Withdrawn while still queued; one already taken is delivered all the same.
    works->cancel(message);
    return false;
}

bool BUXBService::post_withInvocation(BUXCMessage* message, BUXCInvocation* invocation) {
    if (!message || !executing()) return false;
    BUXCObjectTuple* fresh = BUXCObjectTuple::alloc();
    BUXTRef<BUXCObjectTuple> entry = BUXTRef<BUXCObjectTuple>::adopt(
        fresh ? fresh->initWithObjects(message, static_cast<BUXBObject*>(invocation), nullptr) : nullptr);
    if (!entry) return false;
    BUXTObjectLockGuard guard(this);
    if (iPosts->append(entry) != kBUXStatusOK) return false;
    if (iPosts->count() == 1 && !write(kBUXServiceCommandPost, 0)) {
        // Unannounced, the entry would wait for a command no later poster writes.
        iPosts->removeTail();
        return false;
    }
    return true;
}

void BUXBService::flash(uint32_t value) {
    BUXTObjectLockGuard guard(this);
    write(kBUXServiceCommandFlash, value);
}

void BUXBService::nudge() {
    BUXTObjectLockGuard guard(this);
    write(kBUXServiceCommandNudge, 0);
}

bool BUXBService::write(uint32_t command, uint64_t argument) {
    BUXTLoopCommand record;
    memset(&record, 0, sizeof(record));
    record.mCommand = command;
    record.mArgument = argument;
    return iCommandPipe && iCommandPipe->send_bytesFrom(sizeof(record), &record) == sizeof(record);
}

// --- channels and tickers ---

bool BUXBService::attachSignal_withUid(BUXTSignaling* channel, uint32_t uid) {
    if (!channel) return false;
    for (ChannelSlot& slot : iChannels) {
        if (slot.mChannel) continue;
        slot.mChannel.reset(channel->signalingObject());
        slot.mSignaling = channel;
        slot.mUid = uid;
        slot.mFD = channel->recvFD();
        int32_t flags = channel->recvFlags();
        slot.mEvents = static_cast<int16_t>(flags ? flags : POLLIN);
        iChannelsChanged = true;
        return true;
    }
    return false;
}

bool BUXBService::detachSignal(BUXTSignaling* channel) {
    if (!channel) return false;
    BUXBObject* object = channel->signalingObject();
    for (ChannelSlot& slot : iChannels) {
        if (slot.mChannel.get() != object) continue;
        slot = ChannelSlot();
        iChannelsChanged = true;
        return true;
    }
    return false;
}

void BUXBService::detachAllSignals() {
    for (ChannelSlot& slot : iChannels) slot = ChannelSlot();
    iChannelsChanged = true;
}

bool BUXBService::attachTicker(BUXCTicker* ticker) {
    if (!ticker) return false;
    BUXTRef<BUXCTicker>* free = nullptr;
    for (BUXTRef<BUXCTicker>& slot : iTickers) {
        if (slot.get() == ticker) return true;
        if (!slot && !free) free = &slot;
    }
    if (!free) return false;
    free->reset(ticker);
    ticker->setPipe(iTickPipe);
    return true;
}

bool BUXBService::detachTicker(BUXCTicker* ticker) {
    if (!ticker) return false;
    for (BUXTRef<BUXCTicker>& slot : iTickers) {
        if (slot.get() != ticker) continue;
        ticker->setPipe(nullptr);
        slot = nullptr;
        return true;
    }
    return false;
}

void BUXBService::detachAllTickers() {
    for (BUXTRef<BUXCTicker>& slot : iTickers) {
        if (!slot) continue;
        slot->setPipe(nullptr);
        slot = nullptr;
    }
}
