// A premise's terms substituted on a goal's bindings, term by term, as DUVFSubstitutePredicate
// would substitute them, without making a predicate. The goal solving uses it for the next
// premise a goal asks (lastBoundTerms) and for a sub-query's terms (premiseListOnBindings).
// Both are on the answer paths, so the routines are always inlined.
#pragma once

#include <cstdint>

#include "bux/object.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/substitute_parts.h"
#include "reasoning/unify/unify.h"

namespace duv_solving {

// A variable's value in the table, as DUVFFetchVariableValue finds it; a variable of the table's
// own (or one not pinned) is looked up directly, without the call.
[[gnu::always_inline]] inline DUVBTerm* boundValue(DUVCVariable* variable, DUVCVariables* table) {
    uint64_t pinning = variable->pinning();
    if (table && (!pinning || pinning == table->pinning())) return table->fetchForLabel(variable->label());
    return DUVFFetchVariableValue(variable, table);
}

// The most terms a premise may have to be substituted here; longer ones go through
// DUVFSubstitutePredicate.
constexpr uint64_t kPremiseTermsMax = 8;

// Terms substituted in full while a list is made of them (a compound with variables, a variable
// bound to one): held until the list holds them. Most lists need none, so nothing is set up for
// them but a mask.
struct PremiseTermsHeld {
    DUVBTerm* mTerms[kPremiseTermsMax];
    uint32_t mMask = 0;
    PremiseTermsHeld() = default;
    PremiseTermsHeld(const PremiseTermsHeld&) = delete;
    PremiseTermsHeld& operator=(const PremiseTermsHeld&) = delete;
    ~PremiseTermsHeld() {
        if (mMask) [[unlikely]]
            letGo();
    }
    [[gnu::noinline]] void letGo() {
        for (uint32_t i = 0; i < kPremiseTermsMax; ++i)
            if (mMask & (1u << i)) mTerms[i]->release();
    }
};

// The term `term` (not final) substituted in full into `held` at `i`; nothing where it cannot be.
[[gnu::noinline]] inline DUVBTerm* premiseTermSubstituted(DUVTTermSources* sources, DUVCVariables* bindings,
                                                        DUVBTerm* term, PremiseTermsHeld& held, uint64_t i) {
    BUXTRef<DUVBTerm> made;
    if (!DUVFSubstituteTermInto(sources, term, bindings, made) || !made) return nullptr;
    held.mTerms[i] = made.detach();
    held.mMask |= 1u << i;
    return held.mTerms[i];
}

// The terms of `pattern` (a premise's list, not final) into `terms`, each as substitution gives
// it: a final term as it is; a variable bound to a final value, that value; a free variable pinned
// already, itself; another free variable, the fresh variable the bindings keep for its name;
// anything else substituted in full (held by `held`). Their count, or 0 when the list is empty or
// longer than kPremiseTermsMax, or a term cannot be substituted. `changed` tells whether any term
// differs from the pattern's. A term's kind is told by one call, and a variable answered without
// a call where the bindings hold its value or keep its fresh variable.
[[gnu::always_inline]] inline uint64_t substitutedTerms(DUVTTermSources* sources, DUVCVariables* bindings,
                                                      DUVCList* pattern, DUVBTerm** terms, PremiseTermsHeld& held,
                                                      bool* changed) {
    uint64_t count = pattern->count();
    if (count == 0 || count > kPremiseTermsMax) return 0;
    bool differs = false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return 0;
        DUVBTerm* given = nullptr;
        if (term->ttid() == kDUVTtidVariable) {
            auto* variable = static_cast<DUVCVariable*>(term);
            if (!variable->constraint()) {
                if (DUVBTerm* value = boundValue(variable, bindings)) {
                    if (value->isFinal()) given = value;
                } else if (variable->pinning()) {
                    given = variable;
                } else if (!variable->isWildcard()) {
                    given = bindings->freshVariableForLabel(variable->label());
                }
            }
        } else if (term->isFinal()) {
            given = term;
        }
        if (!given) {
            given = premiseTermSubstituted(sources, bindings, term, held, i);
            if (!given) return 0;
        }
        differs |= given != term;
        terms[i] = given;
    }
    *changed = differs;
    return count;
}

// The same terms as a new list, held for the caller; nothing where substitutedTerms gives none.
[[gnu::always_inline]] inline BUXTRef<DUVCList> termsOnBindings(DUVTTermSources* sources, DUVCVariables* bindings,
                                                               DUVCList* pattern, bool* changed) {
    PremiseTermsHeld held;
    DUVBTerm* terms[kPremiseTermsMax];
    uint64_t count = substitutedTerms(sources, bindings, pattern, terms, held, changed);
    if (count == 0) return nullptr;
    DUVCList* made = DUVCList::alloc();
    if (made) made = made->initWithTerms_length(terms, count);
    return BUXTRef<DUVCList>::adopt(made);
}

}  // namespace duv_solving
