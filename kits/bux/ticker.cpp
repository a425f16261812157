#include "bux/ticker.h"

#include <signal.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(BUXCTicker);

namespace {

// The live tickers by serial number. A notification carries the serial, never the address, so
// one that fires while its ticker is being destroyed (or after) finds nothing.
struct LiveTickers {
    std::mutex mutex;
    std::unordered_map<uint32_t, BUXCTicker*> tickers;
    uint32_t lastSerial = 0;
};

LiveTickers& liveTickers() {
    static LiveTickers* live = new LiveTickers();  // kept past exit: notifications may still fire
    return *live;
}

struct itimerspec periodOf(uint32_t ms) {
    struct itimerspec setting;
    setting.it_interval.tv_sec = ms / 1000;
    setting.it_interval.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    setting.it_value = setting.it_interval;
    return setting;
}

}  // namespace

// The function the system calls on its notification thread at each expiry.
struct BUXCTickerNotice {
    static void run(union sigval value) {
        uint32_t serial = static_cast<uint32_t>(value.sival_int);
        BUXCTicker* ticker = nullptr;
        {
            LiveTickers& live = liveTickers();
            std::lock_guard<std::mutex> guard(live.mutex);
            auto found = live.tickers.find(serial);
            // A ticker whose count has dropped to 0 is being destroyed: retain gives nothing.
            if (found != live.tickers.end()) ticker = static_cast<BUXCTicker*>(found->second->retain());
        }
        if (!ticker) return;
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        ticker->tick();
        ticker->release();
        if (pool) pool->release();
    }
};

BUXCTicker* BUXCTicker::init() {
    if (!BUXBObject::init()) return nullptr;
    // Notifications find the ticker in the table of live tickers, holding no reference to it.
    buxMarkCustomCount();
    LiveTickers& live = liveTickers();
    uint32_t serial;
    {
        std::lock_guard<std::mutex> guard(live.mutex);
        do {
            serial = ++live.lastSerial;
        } while (serial == 0 || live.tickers.count(serial));
    }
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = &BUXCTickerNotice::run;
    event.sigev_value.sival_int = static_cast<int>(serial);
    if (timer_create(CLOCK_REALTIME, &event, &iTimer) != 0) {
        release();
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(live.mutex);
        live.tickers[serial] = this;
    }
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
        cancel();
        timer_delete(iTimer);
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
    struct itimerspec setting = periodOf(ms);
    iEnabled = timer_settime(iTimer, 0, &setting, nullptr) == 0;
}

void BUXCTicker::cancel() {
    BUXTObjectLockGuard guard(this);
    if (iSerial == 0 || (!iPipe && !iTarget) || !iEnabled) return;
    struct itimerspec setting = periodOf(0);
    timer_settime(iTimer, 0, &setting, nullptr);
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
