// The randomizer: a reporter that, on every "mod"-th pulse, publishes label(term) with truth 1,
// the term picked at random from the list property "values" or, without it, a whole number drawn
// between "min" and "max". The properties are read at each pulse, so pokes take effect at the
// next one.
#pragma once

#include <cstdint>

#include "reasoning/elementals/reporter.h"

class DUVCFrame;
class DUVCSymbol;

class QORCRandomizer : public DUVBReporter {
    BUX_CLASS(QORCRandomizer, DUVBReporter)

public:
    static QORCRandomizer* randomizerWithManifesto(DUVCManifesto* manifesto);
    static QORCRandomizer* randomizerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                        BUXCString* alias, DUVCFrame* properties);
    QORCRandomizer* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                           DUVCFrame* properties);
    QORCRandomizer* initWithManifesto(DUVCManifesto* manifesto) override;
    QORCRandomizer* initWithCoder(BUXBDecoder* coder) override;

    void onPulsated() override;

private:
    bool setUpState();

    BUXTRef<DUVCSymbol> iMod, iValues, iMin, iMax;
    uint64_t iPulses = 0;
};

// The modulus: "mod" as unsigned, 1 when absent, not a number or below 1.
uint64_t QORFRandomizerGetMod(DUVCFrame* properties, DUVCSymbol* mod);
// A real drawn between "min" and "max" (swapped when min > max; [min, FLT_MAX], [0, max] or
// [0, 1] when one or both are absent or not numbers).
double QORFRandomizerGetNumber(DUVCFrame* properties, DUVCSymbol* min, DUVCSymbol* max);
// The term to publish: an element of "values" picked uniformly, or ceil of a drawn number when
// there is no "values"; nothing for a "values" that is not a list or is empty.
DUVBTerm* QORFRandomizerGetTerm(DUVCFrame* properties, DUVCSymbol* values, DUVCSymbol* min, DUVCSymbol* max);
