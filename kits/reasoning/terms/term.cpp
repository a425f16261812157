#include "reasoning/terms/term.h"

#include <cmath>
#include <cstring>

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


namespace {

bool sameText(BUXCString* a, BUXCString* b) {
    if (a == b) return true;
    const uint64_t n = a->length();
    if (n != b->length()) return false;
    const char* x = a->chars();
    const char* y = b->chars();
    for (uint64_t i = 0; i < n; i++)
        if (x[i] != y[i]) return false;
    return true;
}

// Numbers of one integer kind compare by value directly; everything else as numbers compare.
bool sameNumber(DUVCNumber* a, DUVCNumber* b) {
    BUXCNumber* x = a->value();
    BUXCNumber* y = b->value();
    if (x->type() == y->type()) {
        switch (x->type()) {
            case kBUXValueTypeSint: return x->sint() == y->sint();
            case kBUXValueTypeUint: return x->uint() == y->uint();
            case kBUXValueTypeBool: return x->bool_() == y->bool_();
            default: break;
        }
    }
    return a->compareTo(b) == 0;
}

bool sameElements(DUVCList* a, DUVCList* b) {
    const uint64_t n = a->count();
    if (n != b->count()) return false;
    for (uint64_t i = 0; i < n; i++) {
        DUVBTerm* x = a->fetchAtIndex(i);
        DUVBTerm* y = b->fetchAtIndex(i);
        if (x != y && (!x || !y || !DUVFTermEquals(x, y))) return false;
    }
    return true;
}

}  // namespace

bool DUVFTermEquals(DUVBTerm* a, DUVBTerm* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const uint32_t type = a->ttid();
    if (type != b->ttid()) return false;
    switch (type) {
        case kDUVTtidSymbol:
            return sameText(static_cast<DUVCSymbol*>(a)->value(), static_cast<DUVCSymbol*>(b)->value());
        case kDUVTtidString:
            return sameText(static_cast<DUVCString*>(a)->value(), static_cast<DUVCString*>(b)->value());
        case kDUVTtidVolatile:
            return sameText(static_cast<DUVCVolatile*>(a)->label(), static_cast<DUVCVolatile*>(b)->label());
        case kDUVTtidConstant:
            return sameText(static_cast<DUVCConstant*>(a)->label(), static_cast<DUVCConstant*>(b)->label());
        case kDUVTtidNumber:
            return sameNumber(static_cast<DUVCNumber*>(a), static_cast<DUVCNumber*>(b));
        case kDUVTtidBinary:
        case kDUVTtidGuid:
        case kDUVTtidRange:
            return a->compareTo(b) == 0;
        default:
            break;
    }
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return false;
    switch (type) {
        case kDUVTtidList:
            return sameElements(static_cast<DUVCList*>(a), static_cast<DUVCList*>(b));
        case kDUVTtidFunc: {
            DUVCFunc* x = static_cast<DUVCFunc*>(a);
            DUVCFunc* y = static_cast<DUVCFunc*>(b);
            return sameText(x->label()->value(), y->label()->value()) && sameElements(x->terms(), y->terms());
        }
        case kDUVTtidSplitList: {
            DUVCSplitList* x = static_cast<DUVCSplitList*>(a);
            DUVCSplitList* y = static_cast<DUVCSplitList*>(b);
            return sameElements(x->head(), y->head()) && DUVFTermEquals(x->tail(), y->tail());
        }
        case kDUVTtidFrame: {
            DUVCFrame* x = static_cast<DUVCFrame*>(a);
            DUVCFrame* y = static_cast<DUVCFrame*>(b);
            const uint64_t n = x->count();
            if (n != y->count()) return false;
            for (uint64_t i = 0; i < n; i++) {
                DUVCSymbol* lx = nullptr;
                DUVCSymbol* ly = nullptr;
                DUVBTerm* vx = x->fetchAtIndex_label(i, &lx);
                DUVBTerm* vy = y->fetchAtIndex_label(i, &ly);
                if (!sameText(lx->value(), ly->value()) || !DUVFTermEquals(vx, vy)) return false;
            }
            return true;
        }
        case kDUVTtidVariable: {
            DUVCVariable* x = static_cast<DUVCVariable*>(a);
            DUVCVariable* y = static_cast<DUVCVariable*>(b);
            if (x->isWildcard() != y->isWildcard() || x->pinning() != y->pinning()) return false;
            if (!sameText(x->label(), y->label())) return false;
            if (!x->constraint() || !y->constraint()) return x->constraint() == y->constraint();
            return DUVFTermEquals(x->constraint(), y->constraint());
        }
        case kDUVTtidEscaper:
            return DUVFTermEquals(static_cast<DUVCEscaper*>(a)->term(), static_cast<DUVCEscaper*>(b)->term());
        default:
            return false;
    }
}
