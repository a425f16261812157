/*
 * Publishes a randomly drawn term as a statement on the object's own label, once every so many
 * pulses. Each pulse reads the properties afresh, so a changed period, list or range counts from
 * the next pulse on. The free functions turn the properties into a period and a term, with
 * defaults for what is missing, and the pulse handler joins them. Every initializer ends in the
 * same set-up step, which makes the symbols the properties are looked up by.
 */
#include "app/randomizer.h"

#include <cfloat>
#include <cmath>

#include "bux/toolbox.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/compounds.h"

BUX_IMPLEMENT_CLASS(QORCRandomizer, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(QORCRandomizer);

namespace {

DUVBTerm* fetch(DUVCFrame* properties, DUVCSymbol* name) {
    return properties && name ? properties->fetchForLabel(name) : nullptr;
}

// On false the caller's value is left untouched, so a default put there beforehand stands.
bool numberOf(DUVCFrame* properties, DUVCSymbol* name, double* value) {
    DUVBTerm* term = fetch(properties, name);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    if (!number) return false;
    *value = number->value()->real();
    return true;
}

}  // namespace

// The pulse handler takes a remainder by this result, so a missing or zero property has to become
// 1, which means every pulse.
uint64_t QORFRandomizerGetMod(DUVCFrame* properties, DUVCSymbol* mod) {
    DUVBTerm* term = fetch(properties, mod);
    DUVCNumber* number = term ? term->asNumber() : nullptr;
    // Below 1 (0, negative, not a number at all) counts as 1; compared as a real first, since a
    // negative count would wrap to a huge unsigned one.
    if (!number || !(number->value()->real() >= 1.0)) return 1;
    return number->value()->uint();
}

double QORFRandomizerGetNumber(DUVCFrame* properties, DUVCSymbol* min, DUVCSymbol* max) {
    double low = 0.0, high = 1.0;
    bool hasMin = numberOf(properties, min, &low);
    bool hasMax = numberOf(properties, max, &high);
    // With only a minimum the range is open upwards: min 5 draws from 5 to FLT_MAX.
    if (hasMin && !hasMax) high = static_cast<double>(FLT_MAX);
    if (!hasMin && hasMax) low = 0.0;
    if (!hasMin && !hasMax) {
        low = 0.0;
        high = 1.0;
    }
    // Bounds may come in either order. A lone max of -5 meets the default low of 0 and becomes the
    // range -5 to 0.
    if (low > high) std::swap(low, high);
    return BUXFRandomDrawWithRange(low, high);
}

// A values property takes precedence over min and max: when it is not a list, or is empty, there
// is no term at all, not a number instead.
DUVBTerm* QORFRandomizerGetTerm(DUVCFrame* properties, DUVCSymbol* values, DUVCSymbol* min, DUVCSymbol* max) {
    if (properties && values && properties->containsLabel(values)) {
        DUVBTerm* term = properties->fetchForLabel(values);
        DUVCList* list = term ? term->asList() : nullptr;
        if (!list || list->count() == 0) return nullptr;
        uint64_t index = BUXFRandomDrawWithRangeUint(0, list->count());  // low + draw mod count: 0 to count - 1
        return list->fetchAtIndex(index < list->count() ? index : list->count() - 1);
    }
    // Rounding up makes the number whole: in a range of 0 to 6, a draw of 2.1 gives 3, and 0 comes
    // only from a draw of exactly 0 or so.
    return DUVCNumber::numberWithReal(std::ceil(QORFRandomizerGetNumber(properties, min, max)));
}

QORCRandomizer* QORCRandomizer::randomizerWithManifesto(DUVCManifesto* manifesto) {
    QORCRandomizer* made = alloc();
    made = made ? made->initWithManifesto(manifesto) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

QORCRandomizer* QORCRandomizer::randomizerWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                             BUXCString* alias,
                                                                             DUVCFrame* properties) {
    QORCRandomizer* made = alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(guid, label, alias, properties) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

// On failure the object has already released itself, so the initializers just return null and must
// not touch it again.
bool QORCRandomizer::setUpState() {
    iMod = BUXTRef<DUVCSymbol>::retain(DUVCSymbol::symbolWithChars("mod"));
    iValues = BUXTRef<DUVCSymbol>::retain(DUVCSymbol::symbolWithChars("values"));
    iMin = BUXTRef<DUVCSymbol>::retain(DUVCSymbol::symbolWithChars("min"));
    iMax = BUXTRef<DUVCSymbol>::retain(DUVCSymbol::symbolWithChars("max"));
    if (!iMod || !iValues || !iMin || !iMax) {
        release();
        return false;
    }
    return true;
}

QORCRandomizer* QORCRandomizer::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                       BUXCString* alias, DUVCFrame* properties) {
    if (!initWithGuid_label_alias_properties_andStatement(guid, label, alias, properties, nullptr)) return nullptr;
    return setUpState() ? this : nullptr;
}

QORCRandomizer* QORCRandomizer::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    return setUpState() ? this : nullptr;
}

// The symbols are made anew here, not read from the coder.
QORCRandomizer* QORCRandomizer::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    return setUpState() ? this : nullptr;
}

void QORCRandomizer::onPulsated() {
    DUVCFrame* properties = existingProperties();
    uint64_t mod = QORFRandomizerGetMod(properties, iMod.get());
    ++iPulses;
    // With a mod of 3, counts 1 and 2 return here and the third pulse goes on.
    if (iPulses % mod != 0) return;
    // Reset before the draw, so a pulse that yields no term still waits a full period for the next
    // try.
    iPulses = 0;
    DUVBTerm* term = QORFRandomizerGetTerm(properties, iValues.get(), iMin.get(), iMax.get());
    DUVCStatement* statement = term ? DUVFMakeStatementWithTerm(label(), term, 1.0f) : nullptr;
    if (!statement) return;
    setStatement(statement);
    publish();
}
