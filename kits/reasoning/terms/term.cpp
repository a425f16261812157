#include "reasoning/terms/term.h"

#include <cmath>

#include "bux/string.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVBTerm);
BUX_IMPLEMENT_CLASS(DUVBAtom);


DUVTGlobals DUVKGlobals;

bool DUVFGlobalsSetEpsilon(double epsilon) {
    if (!(epsilon > 0.0) || !std::isfinite(epsilon)) return false;
    DUVKGlobals.mEpsilon = epsilon;
    DUVKGlobals.mScale = std::pow(10.0, std::fabs(std::log10(epsilon)));
    return true;
}

bool DUVFIsTerm(BUXBObject* object) { return object && object->isSubclassOfClass(DUVBTerm::staticClass()); }

BUXCString* DUVBTerm::toString() {
    BUXCStringBuilder* fresh = BUXCStringBuilder::alloc();
    if (!fresh || !(fresh = fresh->initWithCapacity(printCapacity()))) return nullptr;
    BUXTRef<BUXCStringBuilder> builder = BUXTRef<BUXCStringBuilder>::adopt(fresh);
    if (toStringBuilder(builder.get()) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

DUVBAtom* DUVBTerm::asAtom() { return isAtom() ? static_cast<DUVBAtom*>(this) : nullptr; }
DUVCNumber* DUVBTerm::asNumber() { return isNumber() ? static_cast<DUVCNumber*>(this) : nullptr; }
DUVCSymbol* DUVBTerm::asSymbol() { return isSymbol() ? static_cast<DUVCSymbol*>(this) : nullptr; }
DUVCString* DUVBTerm::asString() { return isString() ? static_cast<DUVCString*>(this) : nullptr; }
DUVCBinary* DUVBTerm::asBinary() { return isBinary() ? static_cast<DUVCBinary*>(this) : nullptr; }
DUVCGuid* DUVBTerm::asGuid() { return isGuid() ? static_cast<DUVCGuid*>(this) : nullptr; }
DUVCList* DUVBTerm::asList() { return isList() ? static_cast<DUVCList*>(this) : nullptr; }
DUVCSplitList* DUVBTerm::asSplitList() { return isSplitList() ? static_cast<DUVCSplitList*>(this) : nullptr; }
DUVCFunc* DUVBTerm::asFunc() { return isFunc() ? static_cast<DUVCFunc*>(this) : nullptr; }
DUVCFrame* DUVBTerm::asFrame() { return isFrame() ? static_cast<DUVCFrame*>(this) : nullptr; }
DUVCRange* DUVBTerm::asRange() { return isRange() ? static_cast<DUVCRange*>(this) : nullptr; }
DUVCVariable* DUVBTerm::asVariable() { return isVariable() ? static_cast<DUVCVariable*>(this) : nullptr; }
DUVCVolatile* DUVBTerm::asVolatile() { return isVolatile() ? static_cast<DUVCVolatile*>(this) : nullptr; }
DUVCConstant* DUVBTerm::asConstant() { return isConstant() ? static_cast<DUVCConstant*>(this) : nullptr; }
DUVCEscaper* DUVBTerm::asEscaper() { return isEscaper() ? static_cast<DUVCEscaper*>(this) : nullptr; }
