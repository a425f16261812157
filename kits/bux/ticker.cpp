#include "bux/ticker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(BUXCTicker);

// A tick on the tickers' thread, for a ticker retained for it.
struct BUXCTickerNotice {
    static void run(BUXCTicker* ticker) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        ticker->tick();
        ticker->release();
        if (pool) pool->release();
    }
};

namespace {

using TickClock = std::chrono::steady_clock;

// The live tickers by serial number, and the one thread that delivers all their ticks. The
// thread finds a ticker by its serial under the mutex and retains it there, so a tick due while
// its ticker is being destroyed (or after) finds nothing.
struct LiveTickers {
    struct Entry {
        BUXCTicker* ticker = nullptr;
        bool armed = false;
        TickClock::time_point due{};
        TickClock::duration period{};
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<uint32_t, Entry> tickers;
    uint32_t lastSerial = 0;
    bool threadStarted = false;

    // Delivers the ticks as they fall due, for ever. Ticks missed while one was delivered (or
    // while the machine was busy) are merged into one, as an interval timer's overruns are.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            TickClock::time_point now = TickClock::now();
            TickClock::time_point next = TickClock::time_point::max();
            uint32_t dueSerial = 0;
            for (auto& [serial, entry] : tickers) {
                if (!entry.armed) continue;
                if (entry.due <= now) {
                    dueSerial = serial;
                    break;
                }
                next = std::min(next, entry.due);
            }
            if (dueSerial == 0) {
                if (next == TickClock::time_point::max())
                    changed.wait(lock);
                else
                    changed.wait_until(lock, next);
                continue;
            }
            Entry& entry = tickers[dueSerial];
            entry.due += entry.period;
            if (entry.due <= now) entry.due += ((now - entry.due) / entry.period + 1) * entry.period;
            // A ticker whose count has dropped to 0 is being destroyed: retain gives nothing.
            auto* ticker = static_cast<BUXCTicker*>(entry.ticker->retain());
            if (!ticker) continue;
            lock.unlock();
            BUXCTickerNotice::run(ticker);
            lock.lock();
        }
    }

    // Arms (a period above 0) or disarms the ticker's entry; starts the thread at the first arming.
    void arm(uint32_t serial, uint32_t ms) {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = tickers.find(serial);
        if (found == tickers.end()) return;
        found->second.armed = ms > 0;
        found->second.period = std::chrono::milliseconds(ms);
        found->second.due = TickClock::now() + found->second.period;
        if (ms > 0 && !threadStarted) {
            // Kept past exit with the table: a tick may still fall due while the program ends.
            std::thread([this] { serve(); }).detach();
            threadStarted = true;
        }
        changed.notify_one();
    }
};

LiveTickers& liveTickers() {
    static LiveTickers* live = new LiveTickers();  // kept past exit with its thread
    return *live;
}

}  // namespace

BUXCTicker* BUXCTicker::init() {
    if (!BUXBObject::init()) return nullptr;
    // The tickers' thread finds the ticker in the table of live tickers, holding no reference to it.
    buxMarkCustomCount();
    LiveTickers& live = liveTickers();
    std::lock_guard<std::mutex> guard(live.mutex);
    uint32_t serial;
    do {
        serial = ++live.lastSerial;
    } while (serial == 0 || live.tickers.count(serial));
    live.tickers[serial].ticker = this;
    iSerial = serial;
    return this;
}

BUXCTicker* BUXCTicker::initWithData_andPipe(BUXCData* data, BUXCPipe* pipe) {
    if (!data || !pipe) {
        release();
        return nullptr;
    }
    if (!init()) return nullptr;
    iData.reset(data);
    iPipe.reset(pipe);
    return this;
}

BUXCTicker* BUXCTicker::initWithUid(uint32_t uid) {
    if (!init()) return nullptr;
    iUid = uid;
    return this;
}

BUXCTicker* BUXCTicker::initWithUid_andPipe(uint32_t uid, BUXCPipe* pipe) {
    if (!pipe) {
        release();
        return nullptr;
    }
    if (!init()) return nullptr;
    iUid = uid;
    iPipe.reset(pipe);
    return this;
}

BUXCTicker* BUXCTicker::initWithTarget_selector_object(BUXBObject* target, BUXTSelector selector,
                                                       BUXBObject* object) {
    if (!init()) return nullptr;
    iTarget.reset(target);
    iSelector = selector;
    iObject.reset(object);
    return this;
}

BUXCTicker* BUXCTicker::tickerWithUid(uint32_t uid) {
    BUXCTicker* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithUid(uid)) : nullptr;
}

BUXCTicker* BUXCTicker::tickerWithData_andPipe(BUXCData* data, BUXCPipe* pipe) {
    BUXCTicker* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithData_andPipe(data, pipe)) : nullptr;
}

BUXCTicker* BUXCTicker::tickerWithUid_andPipe(uint32_t uid, BUXCPipe* pipe) {
    BUXCTicker* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithUid_andPipe(uid, pipe)) : nullptr;
}

BUXCTicker* BUXCTicker::tickerWithTarget_selector_object(BUXBObject* target, BUXTSelector selector,
                                                         BUXBObject* object) {
    BUXCTicker* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithTarget_selector_object(target, selector, object)) : nullptr;
}

void BUXCTicker::dealloc() {
    if (iSerial != 0) {
        {
            LiveTickers& live = liveTickers();
            std::lock_guard<std::mutex> guard(live.mutex);
            live.tickers.erase(iSerial);
        }
        iSerial = 0;
    }
    iData = nullptr;
    iPipe = nullptr;
    iTarget = nullptr;
    iObject = nullptr;
    super::dealloc();
}

BUXCPipe* BUXCTicker::getPipe() {
    BUXTObjectLockGuard guard(this);
    return iPipe.get();
}

void BUXCTicker::setPipe(BUXCPipe* pipe) {
    BUXTObjectLockGuard guard(this);
    if (!iTarget) iPipe.reset(pipe);
}

bool BUXCTicker::isEnabled() {
    BUXTObjectLockGuard guard(this);
    return iEnabled;
}

void BUXCTicker::enable(uint32_t ms) {
    BUXTObjectLockGuard guard(this);
    if (iSerial == 0 || (!iPipe && !iTarget)) return;
    liveTickers().arm(iSerial, ms);
    iEnabled = true;
}

void BUXCTicker::cancel() {
    BUXTObjectLockGuard guard(this);
    if (iSerial == 0 || (!iPipe && !iTarget) || !iEnabled) return;
    liveTickers().arm(iSerial, 0);
    iEnabled = false;
}

void BUXCTicker::tick() {
    BUXTObjectLockGuard guard(this);
    if (!iEnabled) return;
    if (iPipe) {
        // A full pipe refuses the write: that tick is lost.
        if (iData) {
            iPipe->send_bytesFrom(iData->length(), iData->bytes());
        } else {
            uint32_t uid = iUid;
            iPipe->send_bytesFrom(sizeof(uid), &uid);
        }
    } else if (iTarget) {
        iTarget->performSelector_withObject(iSelector, iObject.get());
    }
}
