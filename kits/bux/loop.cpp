#include "bux/loop.h"

#include <poll.h>
#include <sched.h>

#include <climits>
#include <cstring>

#include "bux/data.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXBListener);
BUX_IMPLEMENT_CLASS(BUXBOperative);
BUX_IMPLEMENT_CLASS(BUXBSpinner);

const BUXTListenerCommand BUXBListener::kCmdTicker = {kBUXLoopCommandTick, 0};
const BUXTListenerCommand BUXBOperative::kCmdTicker = {kBUXLoopCommandTick, 0};
const BUXTListenerCommand BUXBSpinner::kCmdTicker = {kBUXLoopCommandTick, 0};

namespace {

// Hooks found by the probes when a loop starts.
enum : uint32_t {
    kHookNudged = 1u << 0,
    kHookFlashed = 1u << 1,
    kHookCabled = 1u << 2,
    kHookTicked = 1u << 3,
    kHookTimedOut = 1u << 4,
};

constexpr size_t kCableLength = sizeof(BUXTListenerCommand) + sizeof(BUXTCode);
constexpr short kReadable = POLLIN | POLLPRI;

void drainPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

bool sendCable(BUXTLoopCore& core, const BUXTCode& code) {
    uint8_t record[kCableLength];
    const BUXTListenerCommand command = {kBUXLoopCommandCable, 0};
    memcpy(record, &command, sizeof(command));
    memcpy(record + sizeof(command), &code, sizeof(code));
    return core.send(record, sizeof(record));
}

}  // namespace

// --- the shared core ---

bool BUXTLoopCore::setUp(BUXBThread* owner, BUXTLoopHooks* hooks, const BUXTListenerCommand* tickRecord) {
    mOwner = owner;
    mHooks = hooks;
    BUXCPipe* pipe = BUXCPipe::alloc();
    mPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    if (!mPipe) return false;
    mRecvFD = mPipe->recvFD();
    mSendFD = mPipe->sendFD();
    // The ticker borrows the constant record rather than copying it.
    BUXCData* data = BUXCData::alloc();
    data = data ? data->initWithBytesNoCopy_length(const_cast<BUXTListenerCommand*>(tickRecord),
                                                   sizeof(BUXTListenerCommand))
                : nullptr;
    BUXCTicker* ticker = data ? BUXCTicker::alloc() : nullptr;
    mTicker = BUXTRef<BUXCTicker>::adopt(ticker ? ticker->initWithData_andPipe(data, mPipe) : nullptr);
    if (data) data->release();
    if (!mTicker) return false;
    mAccepting.store(true, std::memory_order_release);
    return true;
}

void BUXTLoopCore::tearDown() {
    mAccepting.store(false, std::memory_order_release);
    mTicker = nullptr;  // cancels its timer before the pipe goes
    mPipe = nullptr;
    mRecvFD = mSendFD = -1;
}

void BUXTLoopCore::setTick(uint32_t ms) {
    mTick.store(ms, std::memory_order_relaxed);
    if (!mTicker) return;
    if (ms != 0) {
        mTicker->enable(ms);
    } else {
        mTicker->cancel();
    }
}

void BUXTLoopCore::begin() {
    mStartMS = BUXFNowInMS();
    mImplemented = 0;
    if (mOwner->respondsToSelector(BUX_SEL(onNudgedAt))) mImplemented |= kHookNudged;
    if (mOwner->respondsToSelector(BUX_SEL(onTimedOutAt))) mImplemented |= kHookTimedOut;
    if (mOwner->respondsToSelector(BUX_SEL(onFlashed_at))) mImplemented |= kHookFlashed;
    if (mOwner->respondsToSelector(BUX_SEL(onCabled_at))) mImplemented |= kHookCabled;
    if (mOwner->respondsToSelector(BUX_SEL(onTickedAt))) mImplemented |= kHookTicked;
    if (mOwner->respondsToSelector(BUX_SEL(onStarting))) mHooks->onStarting();
}

int64_t BUXTLoopCore::now() const { return static_cast<int64_t>(BUXFNowInMS() - mStartMS); }

int BUXTLoopCore::pollTimeout() const {
    uint32_t ms = mTimeout.load(std::memory_order_relaxed);
    if (ms == 0) return -1;
    return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

void BUXTLoopCore::timedOut() {
    if (mImplemented & kHookTimedOut) mHooks->onTimedOutAt(now());
}

bool BUXTLoopCore::serve(int64_t at, bool once, bool cablesOnly) {
    // Records are whole in the pipe (each was one write below PIPE_BUF), so a read that ends
    // inside a record leaves its rest in the pipe for the next read.
    uint8_t buffer[2048];
    size_t held = 0;
    bool any = false;
    for (;;) {
        size_t room = sizeof(buffer) - held;
        ssize_t n = read(mRecvFD, buffer + held, room);
        if (n <= 0) break;  // empty (a piece of a record left over is dropped)
        any = true;
        held += static_cast<size_t>(n);
        size_t used = 0;
        while (held - used >= sizeof(BUXTListenerCommand)) {
            BUXTListenerCommand command;
            memcpy(&command, buffer + used, sizeof(command));
            if (command.mCommand == kBUXLoopCommandCable) {
                if (held - used < kCableLength) break;  // its code is still in the pipe
                if (mImplemented & kHookCabled) {
                    BUXTCode code;
                    memcpy(&code, buffer + used + sizeof(command), sizeof(code));
                    mHooks->onCabled_at(code, at);
                }
                used += kCableLength;
                continue;
            }
            used += sizeof(command);
            if (cablesOnly) continue;
            switch (command.mCommand) {
                case kBUXLoopCommandNudge:
                    if (mImplemented & kHookNudged) mHooks->onNudgedAt(at);
                    break;
                case kBUXLoopCommandFlash:
                    if (mImplemented & kHookFlashed) mHooks->onFlashed_at(command.mArgument, at);
                    break;
                case kBUXLoopCommandTick:
                    // A tick that the timer's thread delivers after the ticks were cancelled (a
                    // busy machine runs those threads late, several at once) is dropped.
                    if ((mImplemented & kHookTicked) && mTick.load(std::memory_order_relaxed) != 0) {
                        mHooks->onTickedAt(at);
                    }
                    break;
                default:
                    break;  // unknown commands are read and skipped
            }
        }
        held -= used;
        if (held) memmove(buffer, buffer + used, held);
        // A short read emptied the pipe, unless a record is split across two reads.
        if (once && static_cast<size_t>(n) < room && held == 0) break;
    }
    return any;
}

void BUXTLoopCore::end() {
    {
        BUXTObjectLockGuard guard(mOwner);
        mAccepting.store(false, std::memory_order_release);
    }
    if (mOwner->respondsToSelector(BUX_SEL(onStopping))) mHooks->onStopping();
    if (mImplemented & kHookCabled) serve(-1, false, true);
}

// --- BUXBListener ---

BUXBListener* BUXBListener::init() {
    if (!BUXBThread::init()) return nullptr;
    if (!iCore.setUp(this, this, &kCmdTicker)) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBListener::dealloc() {
    // A loop still running would poll a closed pipe: stop it first.
    if (iCore.mPipe && isExecutingButNotTheCaller()) stopAndJoin();
    detachSignal();
    iCore.tearDown();
    super::dealloc();
}

bool BUXBListener::nudge() {
    const BUXTListenerCommand record = {kBUXLoopCommandNudge, 0};
    BUXTObjectLockGuard guard(this);
    return iCore.send(&record, sizeof(record));
}

bool BUXBListener::flash(uint32_t value) {
    const BUXTListenerCommand record = {kBUXLoopCommandFlash, value};
    BUXTObjectLockGuard guard(this);
    return iCore.send(&record, sizeof(record));
}

bool BUXBListener::cable(BUXTCode code) {
    BUXTObjectLockGuard guard(this);
    return sendCable(iCore, code);
}

bool BUXBListener::attachSignal(BUXTSignaling* channel) {
    if (!channel || iSignal) return false;
    iSignal.reset(channel->signalingObject());
    iSignalFD = channel->recvFD();
    int32_t flags = channel->recvFlags();
    iSignalEvents = static_cast<int16_t>(flags ? flags : POLLIN);
    iSignalChanged = true;
    return true;
}

bool BUXBListener::detachSignal() {
    if (!iSignal) return false;
    iSignal = nullptr;
    iSignalFD = -1;
    iSignalChanged = true;
    return true;
}

void BUXBListener::main() {
    iCore.begin();
    struct pollfd entries[2] = {{iCore.mRecvFD, kReadable, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    iSignalChanged = true;
    while (!shouldStop()) {
        if (iSignalChanged) {
            count = iSignal ? 2 : 1;
            entries[1] = {iSignalFD, iSignalEvents, 0};
            iSignalChanged = false;
        }
        entries[0].revents = 0;
        entries[1].revents = 0;
        if (poll(entries, count, iCore.pollTimeout()) > 0) {
            int64_t at = iCore.now();
            if (count == 2 && (entries[1].revents & kReadable)) onSignaledAt(at);
            if (entries[0].revents & kReadable) iCore.serve(at);
        } else {
            iCore.timedOut();
        }
        drainPool();
    }
    iCore.end();
}

// --- BUXBOperative ---

BUXBOperative* BUXBOperative::init() {
    if (!BUXBThread::init()) return nullptr;
    if (!iCore.setUp(this, this, &kCmdTicker)) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBOperative::dealloc() {
    if (iCore.mPipe && isExecutingButNotTheCaller()) stopAndJoin();
    iCore.tearDown();
    super::dealloc();
}

bool BUXBOperative::nudge() {
    const BUXTListenerCommand record = {kBUXLoopCommandNudge, 0};
    BUXTObjectLockGuard guard(this);
    return iCore.send(&record, sizeof(record));
}

bool BUXBOperative::flash(uint32_t value) {
    const BUXTListenerCommand record = {kBUXLoopCommandFlash, value};
    BUXTObjectLockGuard guard(this);
    return iCore.send(&record, sizeof(record));
}

bool BUXBOperative::cable(BUXTCode code) {
    BUXTObjectLockGuard guard(this);
    return sendCable(iCore, code);
}

void BUXBOperative::main() {
    iCore.begin();
    struct pollfd entry = {iCore.mRecvFD, kReadable, 0};
    while (!shouldStop()) {
        entry.revents = 0;
        if (poll(&entry, 1, iCore.pollTimeout()) > 0) {
            if (entry.revents & kReadable) iCore.serve(iCore.now());
        } else {
            iCore.timedOut();
        }
        drainPool();
    }
    iCore.end();
}

// --- BUXBSpinner ---

namespace {

// Set when the thread wrote a wake into the pipe of a loop that slept; a spinner reads and clears
// its own.
thread_local bool tWokeSleeper = false;

// The watch of `BUXBSpinner::watchNextWake` on the calling thread.
enum : uint8_t { kSpinnerUnwatched = 0, kSpinnerWatching, kSpinnerYieldOwed };
thread_local uint8_t tSpinnerWatch = kSpinnerUnwatched;

// The processor the calling thread runs on, -1 when the system does not tell.
int spinnerProcessorNow() { return sched_getcpu(); }

}  // namespace

BUXBSpinner* BUXBSpinner::init() {
    if (!BUXBThread::init()) return nullptr;
    if (!iCore.setUp(this, this, &kCmdTicker)) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBSpinner::dealloc() {
    if (iCore.mPipe && isExecutingButNotTheCaller()) stopAndJoin();
    iCore.tearDown();
    super::dealloc();
}

bool BUXBSpinner::cable(BUXTCode code) { return sendCable(iCore, code); }

bool BUXBSpinner::wake(uint32_t value) {
    if (value == 0) return flash(value);  // 0 stands for "none pending": it takes the pipe
    if (!iCore.mAccepting.load(std::memory_order_acquire)) return false;
    uint32_t pending = 0;
    if (!iWake.compare_exchange_strong(pending, value, std::memory_order_seq_cst)) {
        // A wake of this value is pending and will be served after this point; one of
        // another value keeps its place, and this one takes the pipe.
        return pending == value ? true : flash(value);
    }
    if (iAwake.load(std::memory_order_seq_cst)) {
        // Awake on this processor, the loop runs only once this thread lets go of it.
        if (tSpinnerWatch == kSpinnerWatching) {
            const int processor = iProcessor.load(std::memory_order_relaxed);
            tSpinnerWatch = processor >= 0 && processor == spinnerProcessorNow() ? kSpinnerYieldOwed : kSpinnerUnwatched;
        }
        return true;
    }
    // The loop sleeps or is on its way there: take the wake back and write it into the pipe,
    // unless the loop has taken it already.
    pending = value;
    if (iWake.compare_exchange_strong(pending, 0, std::memory_order_seq_cst)) {
        tWokeSleeper = true;
        if (tSpinnerWatch == kSpinnerWatching) tSpinnerWatch = kSpinnerYieldOwed;
        return flash(value);
    }
    return true;
}

void BUXBSpinner::watchNextWake() { tSpinnerWatch = kSpinnerWatching; }

bool BUXBSpinner::payLetWokenRun() {
    if (tSpinnerWatch == kSpinnerUnwatched) return false;
    const bool owed = tSpinnerWatch == kSpinnerYieldOwed;
    tSpinnerWatch = kSpinnerUnwatched;
    if (!owed || !iGivesWay.load(std::memory_order_relaxed)) return false;
    sched_yield();
    iProcessor.store(spinnerProcessorNow(), std::memory_order_relaxed);
    return true;
}

bool BUXBSpinner::serveWake(int64_t at) {
    const uint32_t value = iWake.exchange(0, std::memory_order_seq_cst);
    if (value == 0) return false;
    if (iCore.mImplemented & kHookFlashed) onFlashed_at(value, at);
    return true;
}

void BUXBSpinner::main() {
    iCore.begin();
    struct pollfd entry = {iCore.mRecvFD, kReadable, 0};
    while (!shouldStop()) {
        // On the way to poll: from here on a wake writes the pipe, and one that came earlier is
        // served without polling.
        bool readable = false;
        iAwake.store(false, std::memory_order_seq_cst);
        if (iWake.load(std::memory_order_seq_cst) != 0) {
            iAwake.store(true, std::memory_order_seq_cst);
        } else {
            entry.revents = 0;
            const int ready = poll(&entry, 1, iCore.pollTimeout());
            iProcessor.store(spinnerProcessorNow(), std::memory_order_relaxed);
            iAwake.store(true, std::memory_order_seq_cst);
            if (ready <= 0) {
                iCore.timedOut();
                drainPool();
                continue;
            }
            if (!(entry.revents & kReadable)) {
                drainPool();
                continue;
            }
            readable = true;
        }
        // One time stamp for everything served until the spin ends.
        const int64_t at = iCore.now();
        uint32_t seen = iCore.mWrites.load(std::memory_order_acquire);
        // Without a window this is the one read-out of the wake-up: read until nothing is left.
        iSkipSpin = false;
        if (readable) iCore.serve(at, iSpinning.load(std::memory_order_relaxed) != 0);
        serveWake(at);
        uint64_t spinStart = 0;  // when the current stretch of empty passes began
        for (;;) {
            const uint32_t window = iSpinning.load(std::memory_order_relaxed);
            if (window == 0 || shouldStop() || iSkipSpin) break;
            bool served = iWake.load(std::memory_order_relaxed) != 0 && serveWake(at);
            // Read only when a command was written since the last read: an empty pass costs
            // no read. The count is taken before the read so that no write is missed.
            const uint32_t writes = iCore.mWrites.load(std::memory_order_acquire);
            if (writes != seen) {
                seen = writes;
                if (iCore.serve(at, true)) served = true;
            }
            if (served) {
                spinStart = 0;
                continue;
            }
            // Giving way, nothing to do after waking a loop that slept: the system tends to start
            // that thread on this one's processor when processors are scarce, and a spin would
            // then hold it back (and be held back by it once the answer comes, waiting on that
            // processor instead of being woken, at once, where one is free). The loop sleeps.
            if (tWokeSleeper) {
                tWokeSleeper = false;
                if (iGivesWay.load(std::memory_order_relaxed)) break;
            }
            const uint64_t now = BUXFNowInUS();
            if (spinStart == 0) spinStart = now;
            if (now - spinStart > window) break;
            // Between two looks the loop gives way to any thread waiting for its processor (the
            // thread that will write to it may be one of them): busy-waiting alone would keep a
            // shared processor for a whole time slice. With nothing else to run this returns at
            // once, and the loop still never sleeps within its window.
            sched_yield();
            iProcessor.store(spinnerProcessorNow(), std::memory_order_relaxed);
        }
        drainPool();
    }
    iCore.end();
}
