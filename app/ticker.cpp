/*
 * Keeps a running count and announces it, with the current time, as a statement under the object's
 * label. Attaching restores the count from the properties and starts a substrate timer when the
 * period is not zero. Timer ticks, or pulses when the period is zero, end in runCycle, which
 * raises the count, stores it back and publishes. iPeriod doubles as the sign that a timer is
 * running, so the old timer is aborted before the period changes.
 */
#include "app/ticker.h"

#include <cmath>

#include "active/runtime.h"
#include "active/timer.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"

BUX_IMPLEMENT_CLASS(QORCTicker, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCTicker);

namespace {

// A number property, as a real; false when absent or not a number.
bool realProperty(DUVCFrame* properties, const char* name, double* value) {
    // On false, *value keeps what the caller put there, so it is read only after a true result.
    if (!properties) return false;
    DUVBTerm* term = properties->fetchForString(BUXCString::stringWithChars(name));
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    *value = number->value()->real();
    return true;
}

uint32_t periodOf(double seconds) {
    double ms = std::floor(seconds * 1000.0);
    // Written as a negation so that NaN also gives 0. A "tick" of 0.0004 makes 0.4 ms, floored to
    // 0, which means no timer; 1.5 makes 1500.
    if (!(ms > 0.0)) return 0;
    // Clamped because converting a double beyond the range of uint32_t is undefined.
    return ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

uint32_t QORFTickerGetTSize(DUVCFrame* properties) {
    double seconds = 0.0;
    return realProperty(properties, "tick", &seconds) ? periodOf(seconds) : 0;
}

uint64_t QORFTickerGetCycle(DUVCFrame* properties) {
    uint64_t cycle = 0;
    return properties && properties->fetchUint_forString(&cycle, BUXCString::stringWithChars("cycle")) ? cycle : 0;
}

uint64_t QORFTickerGetMod(DUVCFrame* properties) {
    // Compared as a real first: a negative count would otherwise wrap to a huge unsigned one.
    double mod = 0.0;
    // The fallback of 1 lets each pulse run a cycle and keeps a zero "mod" out of the remainder
    // taken in onPulsated.
    if (!realProperty(properties, "mod", &mod) || !(mod >= 1.0)) return 1;
    // No null checks are needed here: realProperty has just found a number under the same name.
    return properties->fetchForString(BUXCString::stringWithChars("mod"))->asNumber()->value()->uint();
}

bool QORFTickerSetCycle(DUVCFrame* properties, DUVCSymbol* symbol, DUVBTerm* cycle) {
    return properties && symbol && cycle && properties->store_forLabel(cycle, symbol) == kBUXStatusOK;
}

void QORCTicker::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, QORCTicker, onFirstTick); }

QORCTicker* QORCTicker::tickerWithManifesto(DUVCManifesto* manifesto) {
    QORCTicker* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCTicker* QORCTicker::tickerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                 BUXCString* alias, DUVCFrame* properties) {
    QORCTicker* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(guid, label, alias, properties) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool QORCTicker::setUpState() {
    iCycleSymbol = BUXTRef<DUVCSymbol>::retain(DUVCSymbol::symbolWithChars("cycle"));
    if (!iCycleSymbol) {
        // The object gives itself up here, so an initializer that gets false must return nothing
        // and not touch it again.
        release();
        return false;
    }
    return true;
}

QORCTicker* QORCTicker::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                               DUVCFrame* properties) {
    if (!initWithGuid_label_alias_properties_andStatement(guid, label, alias, properties, nullptr)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCTicker* QORCTicker::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCTicker* QORCTicker::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return setUpState() ? this : nullptr;
}

namespace {

// label(cycle, now), truth 1; nothing when a part cannot be made.
DUVCStatement* cycleStatement(BUXCString* label, uint64_t cycle, DUVCNumber** cycleTerm) {
    DUVCNumber* count = DUVCNumber::numberWithUint(cycle);
    DUVCNumber* now = DUVCNumber::numberWithReal(BUXFNowInS());
    // *cycleTerm is written only past this check, so a caller may use it only when a statement
    // came back.
    if (!count || !now || !label) return nullptr;
    *cycleTerm = count;
    return DUVFMakeStatementWith2Terms(label, count, now, 1.0f);
}

}  // namespace

void QORCTicker::onAttached() {
    super::onAttached();
    DUVCFrame* properties = existingProperties();
    // Read again at each attachment; as runCycle stores its count there, a reattached ticker
    // carries on from it.
    iCycle = QORFTickerGetCycle(properties);
    iPeriod = QORFTickerGetTSize(properties);
    DUVCSubstrate* substrate = this->substrate();
    if (iPeriod != 0 && substrate) substrate->startTimer_target_every(kTimer, guid(), iPeriod);
    DUVCNumber* count = nullptr;
    if (DUVCStatement* statement = cycleStatement(label(), iCycle, &count)) setStatement(statement);
    bool onAttach = false;
    // The early cycle matters only when the timer is slower: with "tick" 5 it is asked for after
    // 100 ms instead of 5000, while "tick" 0.1 gives a period of 100 and schedules nothing extra.
    if (properties && properties->fetchBool_forString(&onAttach, BUXCString::stringWithChars("tick.on.attach")) &&
        onAttach && iPeriod > 100 && substrate) {
        substrate->runtime()->timer()->schedule_withSelector_argument_andPriority_after(
            guid(), BUX_SEL(onFirstTick), nullptr, 128, 100);
    }
}

void QORCTicker::onDetached() {
    DUVCSubstrate* substrate = this->substrate();
    if (iPeriod != 0 && substrate) substrate->abortTimer_target(kTimer, guid());
    super::onDetached();
}

void QORCTicker::runCycle() {
    // A stored count of 4 is set as 4 on attaching, and the first cycle publishes 5.
    ++iCycle;
    DUVCNumber* count = nullptr;
    DUVCStatement* statement = cycleStatement(label(), iCycle, &count);
    // The count stays raised, so the published numbers skip one after such a failure.
    if (!statement) return;
    QORFTickerSetCycle(properties(), iCycleSymbol.get(), count);
    setStatement(statement);
    publish();
}

void QORCTicker::onTicked(uint32_t) { runCycle(); }

void QORCTicker::onFirstTick() { onTicked(kTimer); }

void QORCTicker::onPulsated() {
    if (iPeriod != 0) return;
    // Read at each pulse, so a changed "mod" counts from the next one.
    uint64_t mod = QORFTickerGetMod(existingProperties());
    ++iPulses;
    // With "mod" 3, pulses 1 and 2 stop here and the third runs a cycle; the reset below then
    // starts the count afresh.
    if (iPulses % mod != 0) return;
    runCycle();
    iPulses = 0;
}

DUVBTerm* QORCTicker::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    if (!name || name->compareToChars("tick") != 0) {
        return super::onProperty_pokedWithValue(name, value);
    }
    DUVCNumber* number = value ? value->asNumber() : nullptr;
    if (!number) {
        BUXCString* label = this->label();
        BUXFConsoleRefuse("%s : expecting a number as value to the 'tick' property", label ? label->chars() : "");
        return nullptr;
    }
    DUVCSubstrate* substrate = this->substrate();
    // This must come before iPeriod changes: a new period of 0 would hide that a timer is running.
    if (iPeriod != 0 && substrate) substrate->abortTimer_target(kTimer, guid());
    // A "tick" of 0 or less gives 0 here, which starts no timer and hands the ticker over to
    // pulses.
    iPeriod = periodOf(number->value()->real());
    if (iPeriod != 0 && substrate) substrate->startTimer_target_every(kTimer, guid(), iPeriod);
    return value;
}
