// The ticker: a reporter that counts cycles and publishes label(cycle, now) at each one, driven
// by a substrate timer every "tick" seconds or, without a timer, by every "mod"-th pulse. The
// last cycle is written back into the property "cycle", so that saving and freezing keep it.
#pragma once

#include <cstdint>

#include "reasoning/elementals/reporter.h"

class DUVCFrame;
class DUVCSymbol;

class QORCTicker : public DUVBReporter {
    BUX_CLASS(QORCTicker, DUVBReporter)

public:
    static constexpr uint32_t kTimer = 170;  // the substrate timer number of every ticker

    static QORCTicker* tickerWithManifesto(DUVCManifesto* manifesto);
    static QORCTicker* tickerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                                DUVCFrame* properties);
    QORCTicker* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                       DUVCFrame* properties);
    QORCTicker* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCTicker* initWithCoder(BUXBDecoder* coder) override;

    // Reads "cycle" and "tick", starts the timer, sets (without publishing) the first statement
    // and, with "tick.on.attach" and a period above 100 ms, asks for one cycle 100 ms later.
    void onAttached() override;
    void onDetached() override;
    // Ignored while a timer runs; otherwise a cycle on every "mod"-th pulse.
    void onPulsated() override;
    // One cycle, whatever the timer.
    void onTicked(uint32_t timer) override;
    void onFirstTick();
    // "tick" takes a number only (restarting the timer with the new period); other names pass.
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;

    uint64_t cycle() const { return iCycle; }
    uint32_t period() const { return iPeriod; }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    bool setUpState();
    void runCycle();

    uint32_t iPeriod = 0;  // ms; 0: no timer, pulses drive the ticker
    uint64_t iCycle = 0;
    uint32_t iPulses = 0;
    BUXTRef<DUVCSymbol> iCycleSymbol;
};

// The timer period in whole milliseconds: floor("tick" * 1000), 0 when absent or not a number.
uint32_t QORFTickerGetTSize(DUVCFrame* properties);
// The stored "cycle", 0 when absent or not a number.
uint64_t QORFTickerGetCycle(DUVCFrame* properties);
// The pulse modulus: "mod", 1 when absent, not a number or below 1.
uint64_t QORFTickerGetMod(DUVCFrame* properties);
// Stores the cycle number term under the symbol; true when stored.
bool QORFTickerSetCycle(DUVCFrame* properties, DUVCSymbol* symbol, DUVBTerm* cycle);
