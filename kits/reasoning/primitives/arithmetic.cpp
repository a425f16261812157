/*
 * Answers arithmetic and ordering predicates by reading their operands from the predicate's terms
 * and appending statements to `results`. The six three-operand operations share `solveRelation`,
 * which takes a constant table of functions and decides from which operand is unbound whether to
 * check, compute forward or compute backward. Integer division with an unknown dividend branches
 * off into `enumerateDividends`, which can give several answers. The ordering predicates go
 * through `order`, which only tests. The returned status tells whether the question could be
 * processed; a relation that does not hold is an appended answer, not an error status.
 */
#include "reasoning/primitives/arithmetic.h"

#include <cmath>

#include "reasoning/primitives/value_support.h"
#include "reasoning/terms/builders.h"
#include "reasoning/unify/arithmetic.h"

using namespace DUVPrimitiveValues;

namespace {

// Both operands must be non-null; a null result is reported by the callers as kBUXStatusNoMemory.
typedef DUVCNumber* (*Compute)(DUVCNumber* x, DUVCNumber* y);

// A three-operand relation A op B = C: the forward computation and the two inverse ones (nothing
// where the relation cannot be solved for that operand).
struct Relation {
    Compute forward;  // (A, B) -> C
    Compute solveB;   // (A, C) -> B
    Compute solveA;   // (B, C) -> A
    bool enumeratesA; // A unbound: every dividend of the integer quotient (div.int)
};

// Solves a sum for either operand, since addition commutes: with 2 + B = 5 it gets (2, 5) and
// returns 5 - 2 = 3.
DUVCNumber* subtractFrom(DUVCNumber* a, DUVCNumber* c) { return DUVFArithmeticSub(c, a); }
// Solves A - B = C for B as -(C - A), which equals A - C: for 7 - B = 3 the difference is 3 - 7 =
// -4 and its negation 4. The difference is tested first so that a failed subtraction is passed on
// as null instead of being negated.
DUVCNumber* subtractNegated(DUVCNumber* a, DUVCNumber* c) {
    DUVCNumber* difference = DUVFArithmeticSub(c, a);
    return difference ? DUVFArithmeticInv(difference, false) : nullptr;
}
// Solves a product for either factor: with 3 × B = 12 it gets (3, 12) and returns 12 / 3 = 4.
DUVCNumber* divideInto(DUVCNumber* known, DUVCNumber* c) { return DUVFArithmeticDiv(c, known); }

const Relation kAdd = {DUVFArithmeticAdd, subtractFrom, subtractFrom, false};
// The argument orders differ between the two inverses: solveB receives (A, C) and solveA receives
// (B, C), so A is simply B + C, as in 4 + 3 = 7.
const Relation kSub = {DUVFArithmeticSub, subtractNegated, DUVFArithmeticAdd, false};
const Relation kMul = {DUVFArithmeticMul, divideInto, divideInto, false};
// The divisor is found by dividing again, since 12 / B = 4 gives B = 12 / 4 = 3, and the dividend
// by multiplying, 3 × 4 = 12.
const Relation kDiv = {DUVFArithmeticDiv, DUVFArithmeticDiv, DUVFArithmeticMul, false};
// solveA stays null because `enumeratesA` is tested before it: an integer quotient has a range of
// dividends, not one.
const Relation kIntDiv = {DUVFArithmeticIntDiv, DUVFArithmeticIntDiv, nullptr, true};
// With both inverses null, an unbound A or B ends in kBUXStatusMalformed.
const Relation kMod = {DUVFArithmeticMod, nullptr, nullptr, false};

// Every dividend X from C × B upward whose integer quotient by B is C, in increasing order; the
// first is answered without testing it.
uint32_t enumerateDividends(DUVCSubstrate* substrate, DUVCPredicate* predicate, DUVBTerm* bTerm, DUVBTerm* cTerm,
                            DUVCNumber* b, DUVCNumber* c, BUXCObjectDeque* results) {
    BUXTRef<DUVCNumber> one = BUXTRef<DUVCNumber>::retain(DUVCNumber::numberWithUint(1));
    BUXTRef<DUVCNumber> x = BUXTRef<DUVCNumber>::retain(DUVFArithmeticMul(c, b));
    if (!one || !x) return kBUXStatusNoMemory;
    // For C = 2 and B = 3 the walk starts at 6, answers 6, 7 and 8, and stops at 9, whose quotient
    // is 3. `given` counts the answers already appended; when the limit or an error ends the walk,
    // those answers remain in `results`.
    for (uint64_t given = 0;; ++given) {
        if (given == kAnswersLimit) return kBUXStatusTooMany;
        DUVCNumber* next = DUVFArithmeticAdd(x.get(), one.get());
        if (!next) return kBUXStatusNoMemory;
        // A dividend that adding one does not raise (a large real, the largest unsigned value)
        // would be answered for ever.
        if (next->compareTo(x.get()) <= 0) return kBUXStatusMalformed;
        // The known terms go into the answer as they were asked; only the dividend is new.
        DUVCStatement* answer = DUVFMakeStatementWith3Terms(predicate->label(), x.get(), bTerm, cTerm, 1.0f);
        uint32_t status = results->append(answer);
        if (status != kBUXStatusOK) return status;
        // The old x is already in its answer here, so it can be replaced and the new one tested
        // for the next round.
        x = BUXTRef<DUVCNumber>::retain(next);
        DUVCNumber* quotient = DUVFArithmeticIntDiv(x.get(), b);
        if (!quotient) return kBUXStatusNoMemory;
        if (!matches(substrate, quotient, cTerm)) return kBUXStatusOK;
    }
}

// Picks one of three cases by the state of A and B: both known computes C, B unbound solves for B,
// A unbound solves for A. In the solving cases C must be a number, so a question with two unknowns
// falls out as malformed.
uint32_t solveRelation(const Relation& relation, DUVCSubstrate* substrate, DUVCPredicate* predicate,
                       BUXCObjectDeque* results) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* aTerm = terms->fetchAtIndex(0);
    DUVBTerm* bTerm = terms->fetchAtIndex(1);
    DUVBTerm* cTerm = terms->fetchAtIndex(2);
    if (isAtom(aTerm) && isAtom(bTerm)) {
        DUVCNumber* a = numberOf(aTerm);
        DUVCNumber* b = numberOf(bTerm);
        if (!a || !b) return kBUXStatusMalformed;
        // Refuses a C that is neither atom nor unbound before anything is computed.
        if (!isAtom(cTerm) && !isUnbound(cTerm)) return kBUXStatusMalformed;
        DUVCNumber* r = relation.forward(a, b);
        if (!r) return kBUXStatusNoMemory;
        // C is not passed through `numberOf` here, so an atom that is no number goes to the match
        // and is not refused as malformed.
        if (isAtom(cTerm)) return appendCheck(results, predicate, matches(substrate, cTerm, r));
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), aTerm, bTerm, r, 1.0f));
    }
    if (isAtom(aTerm) && isUnbound(bTerm)) {
        DUVCNumber* a = numberOf(aTerm);
        DUVCNumber* c = numberOf(cTerm);
        if (!a || !c || !relation.solveB) return kBUXStatusMalformed;
        DUVCNumber* b = relation.solveB(a, c);
        if (!b) return kBUXStatusNoMemory;
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), aTerm, b, cTerm, 1.0f));
    }
    if (isUnbound(aTerm)) {
        DUVCNumber* b = numberOf(bTerm);
        DUVCNumber* c = numberOf(cTerm);
        if (!b || !c) return kBUXStatusMalformed;
        // Must come before the solveA test, because the enumerating relation has no solveA and
        // would be refused there.
        if (relation.enumeratesA) {
            return enumerateDividends(substrate, predicate, bTerm, cTerm, b, c, results);
        }
        if (!relation.solveA) return kBUXStatusMalformed;
        DUVCNumber* a = relation.solveA(b, c);
        if (!a) return kBUXStatusNoMemory;
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), a, bTerm, cTerm, 1.0f));
    }
    return kBUXStatusMalformed;
}

// The ordering tests: the foundation comparison of two numbers, false for anything else.
uint32_t order(DUVCPredicate* predicate, BUXCObjectDeque* results, bool (*test)(int32_t)) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVCNumber* a = numberOf(terms->fetchAtIndex(0));
    DUVCNumber* b = numberOf(terms->fetchAtIndex(1));
    // The null tests come first, so the comparison runs only when both operands are numbers.
    bool holds = a && b && test(a->compareValueTo(b));
    return appendCheck(results, predicate, holds);
}

}  // namespace

uint32_t DUVFPrimitiveAdd(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kAdd, substrate, predicate, results);
}

uint32_t DUVFPrimitiveSub(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kSub, substrate, predicate, results);
}

uint32_t DUVFPrimitiveMul(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kMul, substrate, predicate, results);
}

uint32_t DUVFPrimitiveDiv(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kDiv, substrate, predicate, results);
}

uint32_t DUVFPrimitiveIntDiv(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kIntDiv, substrate, predicate, results);
}

uint32_t DUVFPrimitiveMod(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    return solveRelation(kMod, substrate, predicate, results);
}

// Negation undoes itself, so one function serves both directions: a known A gives B, and a known B
// of -4 gives A = 4.
uint32_t DUVFPrimitiveInv(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* aTerm = terms->fetchAtIndex(0);
    DUVBTerm* bTerm = terms->fetchAtIndex(1);
    if (isAtom(aTerm) && (isAtom(bTerm) || isUnbound(bTerm))) {
        DUVCNumber* a = numberOf(aTerm);
        if (!a) return kBUXStatusMalformed;
        // A bound B must be a number, otherwise the question is malformed rather than answered
        // false.
        if (isAtom(bTerm) && !numberOf(bTerm)) return kBUXStatusMalformed;
        DUVCNumber* negated = DUVFArithmeticInv(a, false);
        if (!negated) return kBUXStatusNoMemory;
        if (isAtom(bTerm)) return appendCheck(results, predicate, matches(substrate, bTerm, negated));
        return appendAnswer(results, DUVFMakeStatementWith2Terms(predicate->label(), aTerm, negated, 1.0f));
    }
    if (isUnbound(aTerm) && isAtom(bTerm)) {
        DUVCNumber* b = numberOf(bTerm);
        if (!b) return kBUXStatusMalformed;
        DUVCNumber* negated = DUVFArithmeticInv(b, false);
        if (!negated) return kBUXStatusNoMemory;
        return appendAnswer(results, DUVFMakeStatementWith2Terms(predicate->label(), negated, bTerm, 1.0f));
    }
    return kBUXStatusMalformed;
}

uint32_t DUVFPrimitiveSum(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 0);
    if (!terms || !results) return kBUXStatusMalformed;
    // The last term is the total and the ones before it are the operands; the subtraction relies
    // on the count check above having refused an empty list.
    uint64_t last = terms->count() - 1;
    DUVCNumber* sum = DUVCNumber::numberWithSint(0);
    if (!sum) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < last; ++i) {
        DUVCNumber* operand = numberOf(terms->fetchAtIndex(i));
        // Skipped operands add nothing: 2, foo, 3 sums to 5, and operands without a single number
        // sum to 0.
        if (!operand) continue;
        sum = DUVFArithmeticAdd(sum, operand);
        if (!sum) return kBUXStatusNoMemory;
    }
    DUVBTerm* total = terms->fetchAtIndex(last);
    // Whatever is not unbound is matched against the sum, without first asking whether it is a
    // number.
    if (!isUnbound(total)) return appendCheck(results, predicate, matches(substrate, total, sum));
    return appendSolved(results, predicate, last, sum);
}

uint32_t DUVFPrimitiveSim(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* aTerm = terms->fetchAtIndex(0);
    DUVBTerm* bTerm = terms->fetchAtIndex(1);
    DUVBTerm* cTerm = terms->fetchAtIndex(2);
    if (!aTerm->isFinal() || !bTerm->isFinal()) return kBUXStatusMalformed;
    // Terms of different type are answered false before S is looked at, even when S is unbound.
    if (aTerm->ttid() != bTerm->ttid()) return appendCheck(results, predicate, false);
    double similarity = 0.0;
    DUVCNumber* a = numberOf(aTerm);
    DUVCNumber* b = numberOf(bTerm);
    // Equal numbers give 1, a distance of 1 gives 0 and a distance of 2 gives 2 / 3 - 1, about
    // -0.33; larger distances approach -1.
    if (a && b) similarity = 2.0 / (1.0 + std::fabs(a->real() - b->real())) - 1.0;
    DUVCNumber* s = DUVCNumber::numberWithReal(similarity);
    if (!s) return kBUXStatusNoMemory;
    if (isAtom(cTerm)) return appendCheck(results, predicate, matches(substrate, cTerm, s));
    if (!isUnbound(cTerm)) return kBUXStatusMalformed;
    return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), aTerm, bTerm, s, 1.0f));
}

// The sign of comparing A with B decides in all four ordering predicates: positive means A is the
// greater, zero that they are the same.
uint32_t DUVFPrimitiveGreater(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return order(predicate, results, [](int32_t c) { return c > 0; });
}

uint32_t DUVFPrimitiveSmaller(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                              uint8_t*) {
    return order(predicate, results, [](int32_t c) { return c < 0; });
}

uint32_t DUVFPrimitiveGreaterOrSame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    return order(predicate, results, [](int32_t c) { return c >= 0; });
}

uint32_t DUVFPrimitiveSmallerOrSame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    return order(predicate, results, [](int32_t c) { return c <= 0; });
}
