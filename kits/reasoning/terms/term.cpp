/*
 * Holds the shared number tolerance, the printing of terms to strings and the structural
 * comparison of two terms. Both public comparisons enter equalTerms, which settles simple terms
 * directly and recurses into compound ones, using sameElements for lists and arguments. The
 * optional pairing is passed down the whole walk and carries what has been matched so far, so the
 * left-to-right order of the comparisons matters.
 */
#include "reasoning/terms/term.h"

#include <cmath>
#include <cstring>

#include "bux/string.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVBTerm);
BUX_IMPLEMENT_CLASS(DUVBAtom);


DUVTGlobals DUVKGlobals;

// Sets the epsilon and its derived scale together; a rejected value leaves both as they were. An
// epsilon of 0.01 has a log10 of -2, which gives a scale of 100.
bool DUVFGlobalsSetEpsilon(double epsilon) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(epsilon > 0.0) || !std::isfinite(epsilon)) return false;
    DUVKGlobals.mEpsilon = epsilon;
    DUVKGlobals.mScale = std::pow(10.0, std::fabs(std::log10(epsilon)));
    return true;
}

// Null is accepted and is not a term.
bool DUVFIsTerm(BUXBObject* object) { return object && object->isSubclassOfClass(DUVBTerm::staticClass()); }

// Prints through toStringBuilder into a builder sized by printCapacity. Returns null when the
// builder cannot be made or printing fails, so a half-written text does not reach the caller.
BUXCString* DUVBTerm::toString() {
    BUXCStringBuilder* fresh = BUXCStringBuilder::alloc();
    if (!fresh || !(fresh = fresh->initWithCapacity(printCapacity()))) return nullptr;
    BUXTRef<BUXCStringBuilder> builder = BUXTRef<BUXCStringBuilder>::adopt(fresh);
    if (toStringBuilder(builder.get()) != kBUXStatusOK) return nullptr;
    return builder->toString();
}


namespace {

// Compares byte by byte over the full length, so case counts and a zero byte does not end the
// comparison.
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
    const DUVCNumber* x = a;
    const DUVCNumber* y = b;
    if (x->type() == y->type()) {
        switch (x->type()) {
            case kBUXValueTypeSint: return x->sint() == y->sint();
            case kBUXValueTypeUint: return x->uint() == y->uint();
            case kBUXValueTypeBool: return x->bool_() == y->bool_();
            // Other kinds leave the switch and reach compareTo below, as do numbers of two
            // different kinds.
            default: break;
        }
    }
    return a->compareTo(b) == 0;
}

bool equalTerms(DUVBTerm* a, DUVBTerm* b, DUVTVariablePairing* pairing);

// With a pairing, a term is walked even against itself: the pairing may already have paired its
// variables otherwise.
bool sameElements(DUVCList* a, DUVCList* b, DUVTVariablePairing* pairing) {
    if (a == b && !pairing) return true;
    // A missing list equals only another missing list, not an empty one.
    if (!a || !b) return a == b;
    const uint64_t n = a->count();
    if (n != b->count()) return false;
    for (uint64_t i = 0; i < n; i++) {
        if (!equalTerms(a->fetchAtIndex(i), b->fetchAtIndex(i), pairing)) return false;
    }
    return true;
}

// The one structural walk. Without a pairing, variables are equal when they are the same
// identifier; with one, the pairing decides for named variables, and terms of which either is
// final (no variable inside) compare exactly.
bool equalTerms(DUVBTerm* a, DUVBTerm* b, DUVTVariablePairing* pairing) {
    if (a == b && !pairing) return true;
    if (!a || !b) return a == b;
    if (pairing) {
        const bool finalA = a->isFinal(), finalB = b->isFinal();
        // Once both are final the pairing has nothing to decide, so it is dropped, and the
        // identity shortcut above applies again further down. A final term never equals one that
        // is not final.
        if (finalA || finalB) return finalA && finalB && equalTerms(a, b, nullptr);
    }
    const uint32_t type = a->ttid();
    if (type != b->ttid()) return false;
    switch (type) {
        case kDUVTtidSymbol:
            return sameText(static_cast<DUVCSymbol*>(a)->value(), static_cast<DUVCSymbol*>(b)->value());
        case kDUVTtidString:
            return static_cast<DUVCString*>(a)->hasSameText(static_cast<DUVCString*>(b));
        case kDUVTtidVolatile:
            return sameText(static_cast<DUVCVolatile*>(a)->label(), static_cast<DUVCVolatile*>(b)->label());
        case kDUVTtidConstant:
            return sameText(static_cast<DUVCConstant*>(a)->label(), static_cast<DUVCConstant*>(b)->label());
        case kDUVTtidNumber:
            return sameNumber(static_cast<DUVCNumber*>(a), static_cast<DUVCNumber*>(b));
        case kDUVTtidBinary:
        case kDUVTtidGuid:
            return a->compareTo(b) == 0;
        case kDUVTtidRange:
            // Under a pairing the bounds may hold variables, so the range is taken apart below
            // instead of being compared as a whole.
            if (!pairing) return a->compareTo(b) == 0;
            break;
        default:
            break;
    }
    // Simple terms have returned by now, so only terms that can nest take up a level. When the
    // guard refuses, the terms count as unequal, even if a deeper walk would have found them the
    // same.
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return false;
    switch (type) {
        case kDUVTtidList:
            return sameElements(static_cast<DUVCList*>(a), static_cast<DUVCList*>(b), pairing);
        case kDUVTtidFunc: {
            DUVCFunc* x = static_cast<DUVCFunc*>(a);
            DUVCFunc* y = static_cast<DUVCFunc*>(b);
            return sameText(x->label()->value(), y->label()->value()) && sameElements(x->terms(), y->terms(), pairing);
        }
        case kDUVTtidSplitList: {
            DUVCSplitList* x = static_cast<DUVCSplitList*>(a);
            DUVCSplitList* y = static_cast<DUVCSplitList*>(b);
            return sameElements(x->head(), y->head(), pairing) && equalTerms(x->tail(), y->tail(), pairing);
        }
        case kDUVTtidFrame: {
            DUVCFrame* x = static_cast<DUVCFrame*>(a);
            DUVCFrame* y = static_cast<DUVCFrame*>(b);
            const uint64_t n = x->count();
            if (n != y->count()) return false;
            // Entries are matched by index, so equal label and value pairs at different indexes
            // make the frames unequal.
            for (uint64_t i = 0; i < n; i++) {
                DUVCSymbol* lx = nullptr;
                DUVCSymbol* ly = nullptr;
                DUVBTerm* vx = x->fetchAtIndex_label(i, &lx);
                DUVBTerm* vy = y->fetchAtIndex_label(i, &ly);
                if (!lx || !ly || !sameText(lx->value(), ly->value()) || !equalTerms(vx, vy, pairing)) return false;
            }
            return true;
        }
        case kDUVTtidRange: {
            DUVCRange* x = static_cast<DUVCRange*>(a);
            DUVCRange* y = static_cast<DUVCRange*>(b);
            return equalTerms(x->min(), y->min(), pairing) && equalTerms(x->max(), y->max(), pairing);
        }
        case kDUVTtidVariable: {
            DUVCVariable* x = static_cast<DUVCVariable*>(a);
            DUVCVariable* y = static_cast<DUVCVariable*>(b);
            if (x->isWildcard() != y->isWildcard()) return false;
            if (pairing) {
                // Names are not compared under a pairing. For p(X, X) against p(Y, Z) the walk
                // asks for pair(X, Y) and then pair(X, Z), and one refusal ends it. Wildcards are
                // not paired, so one wildcard may stand against several others.
                if (!x->isWildcard() && !pairing->pair(x, y)) return false;
            } else if (x->pinning() != y->pinning() || !sameText(x->label(), y->label())) {
                return false;
            }
            // With a constraint missing on either side, the pointers are equal only if both are
            // missing.
            if (!x->constraint() || !y->constraint()) return x->constraint() == y->constraint();
            return equalTerms(x->constraint(), y->constraint(), pairing);
        }
        case kDUVTtidEscaper:
            return equalTerms(static_cast<DUVCEscaper*>(a)->term(), static_cast<DUVCEscaper*>(b)->term(), pairing);
        // A type without a case here is equal only to the very same object, and only without a
        // pairing. A new compound term needs its own case.
        default:
            return false;
    }
}

}  // namespace

bool DUVFTermEquals(DUVBTerm* a, DUVBTerm* b) { return equalTerms(a, b, nullptr); }

// Pass one pairing through several calls to have terms compared under common variable matches. The
// walk takes nothing back from the pairing when it ends in a mismatch.
bool DUVFTermEqualsUnder(DUVBTerm* a, DUVBTerm* b, DUVTVariablePairing* pairing) {
    return equalTerms(a, b, pairing);
}
