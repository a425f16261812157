// A premise's terms substituted on a goal's bindings, term by term, as DUVFSubstitutePredicate
// would substitute them, without making a predicate. The goal solving uses it for the next
// premise a goal asks (lastBoundTerms) and for a sub-query's terms (premiseListOnBindings).
// Both are on the answer paths, so the routine is always inlined.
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

// The terms of `pattern` (a premise's list, not final) with each term as substitution gives it:
// a final term as it is; a variable bound to a final value, that value; a free variable pinned
// already, itself; another free variable, the fresh variable the bindings keep for its name;
// anything else substituted in full. Returns a new list, held for the caller; nothing when the
// list is empty or longer than kPremiseTermsMax, or a term cannot be substituted. `changed` tells
// whether any term differs from the pattern's.
[[gnu::always_inline]] inline BUXTRef<DUVCList> termsOnBindings(DUVTTermSources* sources, DUVCVariables* bindings,
                                                               DUVCList* pattern, bool* changed) {
    uint64_t count = pattern->count();
    if (count == 0 || count > kPremiseTermsMax) return nullptr;
    BUXTRef<DUVBTerm> held[kPremiseTermsMax];
    DUVBTerm* terms[kPremiseTermsMax];
    bool differs = false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return nullptr;
        DUVBTerm* given = term;
        if (!term->isFinal()) {
            DUVCVariable* variable = term->asVariable();
            bool plain = variable && !variable->constraint();
            DUVBTerm* value = plain ? boundValue(variable, bindings) : nullptr;
            DUVBTerm* free = nullptr;
            if (plain && !value)
                free = variable->pinning() ? variable
                       : variable->isWildcard() ? nullptr
                                                : bindings->freshVariableForLabel(variable->label());
            if (value && value->isFinal()) {
                term = value;
            } else if (free) {
                term = free;
            } else {
                if (!DUVFSubstituteTermInto(sources, term, bindings, held[i])) return nullptr;
                term = held[i].get();
            }
        }
        if (term != given) differs = true;
        terms[i] = term;
    }
    *changed = differs;
    DUVCList* made = DUVCList::alloc();
    if (made) made = made->initWithTerms_length(terms, count);
    return BUXTRef<DUVCList>::adopt(made);
}

}  // namespace duv_solving
