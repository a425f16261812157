/*
 * Runs a thread that sleeps in poll on one command pipe and turns the records it reads into hook
 * calls. Nudges and flashes travel whole in their record, while posted and sent messages wait in
 * iPosts and iSendWorks and their record only tells the loop to empty that queue. Tickers write a
 * prepared record into the same pipe, so beats and ticks are served on the loop thread like the
 * rest. main opens iSendWorks when it starts and closes it when it ends, which bounds the time in
 * which a send can succeed.
 */
#include "bux/conductor.h"

#include "bux/data.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXBConductor);

namespace {

// Bits of iImplemented, set once in main and tested before a hook is called.
enum : uint32_t {
    kHookNudged = 1u << 0,
    kHookFlashed = 1u << 1,
    kHookBeated = 1u << 2,
    kHookTicked = 1u << 3,
    kHookMessaged = 1u << 4,
};

constexpr uint32_t kPostListCapacity = 16;
constexpr uint32_t kSendWorksCapacity = 8;
constexpr uint32_t kTickerTableCapacity = 4;

// The record a ticker writes into the command pipe.
BUXCData* commandData(uint32_t command, uint64_t argument) {
    // Zeroed first because the record is copied as raw bytes, including any a field does not
    // cover. For ticker uid 7 it carries command 15 and argument 7.
    BUXTLoopCommand record = {};
    record.mCommand = command;
    record.mArgument = argument;
    return BUXCData::dataWithBytes_length(&record, sizeof(record));
}

}  // namespace

// --- life cycle ---

BUXBConductor* BUXBConductor::init() {
    if (!BUXBThread::init()) return nullptr;
    BUXCPipe* pipe = BUXCPipe::alloc();
    iCommandPipe = BUXTRef<BUXCPipe>::adopt(pipe ? pipe->init() : nullptr);
    BUXCObjectList* list = BUXCObjectList::alloc();
    iPosts = BUXTRef<BUXCObjectList>::adopt(list ? list->initWithCapacity(kPostListCapacity) : nullptr);
    BUXCObjectWorks* works = BUXCObjectWorks::alloc();
    iSendWorks = BUXTRef<BUXCObjectWorks>::adopt(works ? works->initWithCapacity(kSendWorksCapacity) : nullptr);
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    iTickers = BUXTRef<BUXCObjectTable>::adopt(table ? table->initWithCapacity(kTickerTableCapacity) : nullptr);
    if (iCommandPipe) {
        BUXCTicker* ticker = BUXCTicker::alloc();
        iBeatTicker = BUXTRef<BUXCTicker>::adopt(
            ticker ? ticker->initWithData_andPipe(commandData(kBUXConductorCommandBeat, 0), iCommandPipe) : nullptr);
    }
    // All parts are checked together here, so later methods use them without null tests. dealloc
    // does test them, since it can meet a half-made object.
    if (!iCommandPipe || !iPosts || !iSendWorks || !iTickers || !iBeatTicker) {
        release();
        return nullptr;
    }
    return this;
}

void BUXBConductor::dealloc() {
    // The loop uses the members dropped below, so it must end first. A thread cannot join itself,
    // hence the test for the caller; the pipe is needed because the stop wakes the loop through
    // it.
    if (iCommandPipe && isExecutingButNotTheCaller()) stopAndJoin();
    if (iBeatTicker) iBeatTicker->cancel();
    if (iTickers) {
        for (uint64_t i = 0; i < iTickers->count(); i++) static_cast<BUXCTicker*>(iTickers->fetchAtIndex(i))->cancel();
    }
    if (iSendWorks) iSendWorks->enable(false);
    iBeatTicker = nullptr;
    iTickers = nullptr;
    iCommandPipe = nullptr;
    iPosts = nullptr;
    iSendWorks = nullptr;
    super::dealloc();
}

// --- the loop ---

void BUXBConductor::main() {
    const uint64_t start = BUXFNowInMS();
    iSendWorks->enable(true);
    iImplemented = 0;
    if (respondsToSelector(BUX_SEL(onNudgedAt))) iImplemented |= kHookNudged;
    if (respondsToSelector(BUX_SEL(onFlashed_at))) iImplemented |= kHookFlashed;
    if (respondsToSelector(BUX_SEL(onBeatedAt))) iImplemented |= kHookBeated;
    if (respondsToSelector(BUX_SEL(onMessaged_at))) iImplemented |= kHookMessaged;
    if (respondsToSelector(BUX_SEL(onTicker_tickedAt))) iImplemented |= kHookTicked;
    if (respondsToSelector(BUX_SEL(onStarting))) onStarting();
    struct pollfd entry = {iCommandPipe->recvFD(), kBUXLoopReadable, 0};
    while (!shouldStop()) {
        entry.revents = 0;
        // Waits without a time limit, so only a record ends an idle wait; a stop therefore has to
        // write one. A failed poll, such as one interrupted by a signal, just goes round and tests
        // the stop flag again.
        if (poll(&entry, 1, -1) > 0 && (entry.revents & kBUXLoopReadable)) serveCommands(start);
        BUXFLoopDrainPool();
    }
    // Every sender still waiting returns false; records left in the pipe are not served.
    iSendWorks->enable(false);
    if (respondsToSelector(BUX_SEL(onStopping))) onStopping();
    BUXFLoopDrainPool();
}

// With start at 5000 and the clock at 5250, this stores and returns 250. Relaxed order is enough
// because the number guards no other data.
int64_t BUXBConductor::stampNow(uint64_t start) {
    int64_t at = static_cast<int64_t>(BUXFNowInMS() - start);
    iStamp.store(at, std::memory_order_relaxed);
    return at;
}

void BUXBConductor::serveCommands(uint64_t start) {
    BUXFLoopReadRecords<sizeof(BUXTLoopCommand)>(iCommandPipe->recvFD(), [this, start](const uint8_t* bytes) {
        // Once a stop is raised, the remaining records are read but ignored, so the nudge that
        // wakes the loop for it does not reach onNudgedAt.
        if (shouldStop()) return;
        BUXTLoopCommand record;
        memcpy(&record, bytes, sizeof(record));
        int64_t at = stampNow(start);
        // Loses nothing: flash values and ticker uids were 32 bits wide before they were put in
        // the argument.
        uint32_t low = static_cast<uint32_t>(record.mArgument);
        switch (record.mCommand) {
            case kBUXConductorCommandNudge:
                if (iImplemented & kHookNudged) onNudgedAt(at);
                break;
            case kBUXConductorCommandFlash:
                if (iImplemented & kHookFlashed) onFlashed_at(low, at);
                break;
            case kBUXConductorCommandBeat:
                if (iImplemented & kHookBeated) onBeatedAt(at);
                break;
            case kBUXConductorCommandTick:
                if (iImplemented & kHookTicked) onTicker_tickedAt(low, at);
                break;
            case kBUXConductorCommandPost:
                // One record empties the whole list. If three posts are queued before the first
                // record is served, all three are delivered then and the other two records find
                // nothing. Without the hook, messages are still taken out and dropped.
                while (BUXTRef<BUXBObject> message = BUXFLoopTakePost(this, iPosts)) {
                    if (iImplemented & kHookMessaged) onMessaged_at(static_cast<BUXCMessage*>(message.get()), stampNow(start));
                }
                break;
            case kBUXConductorCommandSend:
                // The stop flag is tested between messages. Each is resolved only after its hook
                // returns, which keeps the sender waiting until delivery is done; a class without
                // the hook runs the empty base and still resolves.
                while (!shouldStop()) {
                    BUXBObject* message = BUXFLoopNextWorksItem(iSendWorks);
                    if (!message) break;
                    onMessaged_at(static_cast<BUXCMessage*>(message), stampNow(start));
                    iSendWorks->resolve(message);
                }
                break;
            default:
                break;  // unknown commands are read and skipped
        }
    });
}

// --- beat and named tickers ---

void BUXBConductor::setBeat(uint32_t ms) {
    // Keeps the stored period and the ticker in step when two threads set the beat at once.
    BUXTObjectLockGuard guard(this);
    iBeat.store(ms, std::memory_order_relaxed);
    if (ms == 0) {
        iBeatTicker->cancel();
    } else {
        iBeatTicker->enable(ms);
    }
}

bool BUXBConductor::createTicker_withInterval(uint32_t uid, uint32_t ms) {
    BUXTObjectLockGuard guard(this);
    if (iTickers->fetchForKey(uid)) return false;
    BUXCTicker* fresh = BUXCTicker::alloc();
    BUXTRef<BUXCTicker> ticker = BUXTRef<BUXCTicker>::adopt(
        fresh ? fresh->initWithData_andPipe(commandData(kBUXConductorCommandTick, uid), iCommandPipe) : nullptr);
    // Stored before it is enabled, so a ticker the table refuses never ticks.
    if (!ticker || iTickers->store_forKey(ticker, uid) != kBUXStatusOK) return false;
    ticker->enable(ms);
    return true;
}

void BUXBConductor::cancelTicker(uint32_t uid) {
    BUXTObjectLockGuard guard(this);
    auto* ticker = static_cast<BUXCTicker*>(iTickers->fetchForKey(uid));
    if (!ticker) return;
    // The pointer is borrowed from the table, so it is used before the entry goes. A tick already
    // in the pipe can still reach the hook afterwards.
    ticker->cancel();
    iTickers->removeForKey(uid);
}

// --- messages ---

bool BUXBConductor::sendMessage(BUXCMessage* message, bool timed, uint32_t ms) {
    // A send from the loop thread would wait for itself forever. post has no such test because it
    // does not wait for delivery, so a hook may post to its own loop.
    if (!message || !isExecuting() || isCaller()) return false;
    return BUXFLoopSendMessage(iSendWorks, iCommandPipe, kBUXConductorCommandSend, message, timed, ms);
}

bool BUXBConductor::post(BUXCMessage* message) {
    if (!message || !isExecuting()) return false;
    return BUXFLoopPost(this, iPosts, iCommandPipe, kBUXConductorCommandPost, message);
}

void BUXBConductor::flash(uint32_t value) {
    BUXTObjectLockGuard guard(this);
    write(kBUXConductorCommandFlash, value);
}

// Also wakes the loop for a stop. A nudge dropped by a full pipe does no harm there, since a full
// pipe already makes poll return.
void BUXBConductor::nudge() {
    BUXTObjectLockGuard guard(this);
    write(kBUXConductorCommandNudge, 0);
}
