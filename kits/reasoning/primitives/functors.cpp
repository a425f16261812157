/*
 * Each call fetches its arguments, checks their kinds, then either fills the unbound position or
 * tests the value given there. A required input of the wrong kind makes the call malformed, while
 * a value that merely disagrees is answered as a check that does not hold. Where a pattern has to
 * be unified, the bindings live in a table local to the call, so nothing carries over to the next
 * one.
 */
#include "reasoning/primitives/functors.h"

#include "reasoning/primitives/structures_support.h"
#include "reasoning/unify/substitute.h"

// For f(a, b) an unbound N is answered with 2, and a given 3 as a check that does not hold. A
// bound N that is not a number is malformed, not false.
uint32_t DUVFPrimitiveFuncLength(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFunc* func = args->fetchAtIndex(0)->asFunc();
    DUVBTerm* n = args->fetchAtIndex(1);
    if (!func) return kBUXStatusMalformed;
    uint64_t count = func->terms()->count();
    if (n->isVariable()) {
        DUVCNumber* number = DUVCNumber::numberWithUint(count);
        return number ? DUVFPrimitiveAppendTerms(results, predicate, {func, number}) : kBUXStatusNoMemory;
    }
    DUVCNumber* given = n->asNumber();
    if (!given) return kBUXStatusMalformed;
    return DUVFPrimitiveAppendCheck(results, predicate, given->uint() == count);
}

uint32_t DUVFPrimitiveFuncLabel(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFunc* func = args->fetchAtIndex(0)->asFunc();
    DUVBTerm* l = args->fetchAtIndex(1);
    if (!func) return kBUXStatusMalformed;
    if (l->isVariable()) return DUVFPrimitiveAppendTerms(results, predicate, {func, func->label()});
    DUVCSymbol* given = l->asSymbol();
    if (!given) return kBUXStatusMalformed;
    // Labels are compared by their text, so two distinct symbol objects with the same name agree.
    return DUVFPrimitiveAppendCheck(results, predicate, func->label()->value()->compareToString(given->value()) == 0);
}

uint32_t DUVFPrimitiveFuncTerms(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFunc* func = args->fetchAtIndex(0)->asFunc();
    DUVBTerm* t = args->fetchAtIndex(1);
    if (!func) return kBUXStatusMalformed;
    if (t->isVariable()) return DUVFPrimitiveAppendTerms(results, predicate, {func, func->terms()});
    DUVCList* given = t->asList();
    if (!given) return kBUXStatusMalformed;
    if (given->isFinal()) {
        return DUVFPrimitiveAppendCheck(results, predicate, DUVFPrimitiveMatches(substrate, func->terms(), given));
    }
    // A pattern: one table for the whole list, so a repeated variable must match equal terms;
    // the answer carries the pattern with its variables filled in.
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    DUVBTerm* filled = nullptr;
    // Unification must come first, since the substitution reads the bindings it leaves in the
    // table: f(1, 1) against [X, X] is answered with [1, 1], while f(1, 2) cannot bind X to both.
    // A failed substitution is answered as a failed check too, not as an error.
    if (!table.unifyAfresh(substrate, func->terms(), given) ||
        !DUVFSubstituteTerm(DUVFPrimitiveSources(substrate), given, table.get(), &filled) || !filled) {
        return DUVFPrimitiveAppendCheck(results, predicate, false);
    }
    return DUVFPrimitiveAppendTerms(results, predicate, {func, filled});
}

uint32_t DUVFPrimitiveFuncMake(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 3, 3);
    if (!args) return kBUXStatusMalformed;
    DUVCSymbol* label = args->fetchAtIndex(0)->asSymbol();
    DUVCList* terms = args->fetchAtIndex(1)->asList();
    DUVBTerm* f = args->fetchAtIndex(2);
    if (!label || !terms) return kBUXStatusMalformed;
    if (f->isVariable()) {
        DUVCFunc* made = DUVCFunc::funcWithLabel_terms(label, terms);
        return made ? DUVFPrimitiveAppendSolution(results, predicate, 2, made) : kBUXStatusNoMemory;
    }
    // A bound F of another kind is not malformed, unlike a wrong label or term list: given is null
    // and the check does not hold.
    DUVCFunc* given = f->asFunc();
    bool holds = given && DUVFPrimitiveMatches(substrate, given->label(), label) &&
                 DUVFPrimitiveMatches(substrate, given->terms(), terms);
    return DUVFPrimitiveAppendCheck(results, predicate, holds);
}

uint32_t DUVFPrimitiveFuncMember(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* args = DUVFPrimitiveArguments(predicate, results, 2, 2);
    if (!args) return kBUXStatusMalformed;
    DUVCFunc* func = args->fetchAtIndex(0)->asFunc();
    DUVBTerm* m = args->fetchAtIndex(1);
    if (!func) return kBUXStatusMalformed;
    DUVCList* terms = func->terms();
    uint64_t n = terms->count();
    if (m->isVariable()) {
        // Room is asked for before the first append, so failing here leaves no partial set of
        // answers. A functor without terms gives no answer and still returns OK.
        if (results->reserve(n) != kBUXStatusOK) return kBUXStatusNoMemory;
        for (uint64_t i = 0; i < n; i++) {
            // One answer per position, in order and with duplicates kept: f(a, b, a) gives three.
            // If an append fails midway, the earlier answers stay in the results.
            uint32_t status = DUVFPrimitiveAppendTerms(results, predicate, {func, terms->fetchAtIndex(i)});
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    // Each term with a fresh table, so a variable repeated in M must match within one term only.
    DUVTPrimitiveTable table;
    if (!table.ok()) return kBUXStatusNoMemory;
    bool found = false;
    // The search stops at the first match, and only the yes or no is answered, not the bindings.
    for (uint64_t i = 0; i < n && !found; i++) found = table.unifyAfresh(substrate, terms->fetchAtIndex(i), m);
    return DUVFPrimitiveAppendCheck(results, predicate, found);
}
