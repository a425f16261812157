// A periodic timer. One thread of the program's own, started at the first arming, waits on the
// monotonic clock for the next tick of any ticker; each tick becomes one delivery: a data record
// written into a pipe, the ticker's 4-byte uid written into a pipe, or a selector performed on a
// target. Ticks, `enable`, `cancel` and the pipe accessors all hold the ticker's own object
// lock, so no tick is delivered after `cancel` has returned.
//
// Each tick runs inside a release pool of its own on the tickers' thread, and a tick that falls
// due while its ticker is being destroyed finds nothing and does nothing. A tick that blocks
// delays the ticks of every other ticker.
#pragma once

#include "bux/channel.h"
#include "bux/data.h"

class BUXCTicker : public BUXBObject {
    BUX_CLASS(BUXCTicker, BUXBObject)

public:
    BUXCPipe* getPipe();
    // Replaces the pipe (retained; null clears it); does nothing on a ticker with a target.
    void setPipe(BUXCPipe* pipe);
    bool isEnabled();
    // Disarms the timer.
    void cancel();
    // Arms the timer with ms as first expiry and period, from now; a second call restarts the
    // count. Does nothing while there is neither a pipe nor a target. With 0 the timer stays
    // disarmed, though the ticker counts as enabled.
    void enable(uint32_t ms);
    void dealloc() override;
    // Writes the data's bytes into the pipe on each tick; nothing when either is null.
    BUXCTicker* initWithData_andPipe(BUXCData* data, BUXCPipe* pipe);
    // Writes the uid on each tick once a pipe is set.
    BUXCTicker* initWithUid(uint32_t uid);
    BUXCTicker* initWithUid_andPipe(uint32_t uid, BUXCPipe* pipe);
    // The target performs the selector with the object on each tick.
    BUXCTicker* initWithTarget_selector_object(BUXBObject* target, BUXTSelector selector, BUXBObject* object);
    BUXCTicker* init() override;

    static BUXCTicker* tickerWithUid(uint32_t uid);
    static BUXCTicker* tickerWithData_andPipe(BUXCData* data, BUXCPipe* pipe);
    static BUXCTicker* tickerWithUid_andPipe(uint32_t uid, BUXCPipe* pipe);
    static BUXCTicker* tickerWithTarget_selector_object(BUXBObject* target, BUXTSelector selector, BUXBObject* object);

private:
    friend struct BUXCTickerNotice;
    void tick();

    uint32_t iSerial = 0;  // the ticker's entry among the live tickers; 0 before the timer exists
    bool iEnabled = false;
    BUXTRef<BUXCPipe> iPipe;
    BUXTRef<BUXCData> iData;
    uint32_t iUid = 0;
    BUXTRef<BUXBObject> iTarget;
    BUXTSelector iSelector = nullptr;
    BUXTRef<BUXBObject> iObject;
};
