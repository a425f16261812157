/*
 * Answers arithmetic predicates that relate numbers: two-term functions, powers, and the split of
 * a number into integral and fractional parts. A predicate can be run forwards, as a check, or,
 * where a solver exists, backwards from a known result to an unbound operand. The two-term entry
 * points only pair a forward function with an inverse and leave the choice of mode to one shared
 * routine, while power and split choose their mode themselves. Answers are statements under the
 * predicate's own label, appended to the results with a truth of 1.0 when computed or solved.
 */
#include "reasoning/primitives/maths.h"

#include "reasoning/primitives/value_support.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/arithmetic.h"

using namespace DUVPrimitiveValues;

namespace {

// A null return has two meanings, a failed allocation or an operand the function has no value for;
// twoTerms tells them apart by whether x is a boolean.
typedef DUVCNumber* (*Forward)(DUVCNumber* x);
// Solves the first operand from a known result and appends the answers.
typedef uint32_t (*Inverse)(DUVCPredicate* predicate, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* results);

// Takes the null check off its callers, so a computed number can be passed straight in: a null x
// or y becomes kBUXStatusNoMemory and no statement is made. x always goes first, whichever side
// was solved.
uint32_t appendPair(DUVCPredicate* predicate, DUVBTerm* x, DUVBTerm* y, BUXCObjectDeque* results) {
    if (!x || !y) return kBUXStatusNoMemory;
    return appendAnswer(results, DUVFMakeStatementWith2Terms(predicate->label(), x, y, 1.0f));
}

// The common shape of the two-term primitives. `inverse` nothing: the first operand cannot be
// solved.
uint32_t twoTerms(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, Forward forward,
                  Inverse inverse) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* xTerm = terms->fetchAtIndex(0);
    DUVBTerm* yTerm = terms->fetchAtIndex(1);
    DUVCNumber* x = numberOf(xTerm);
    DUVCNumber* y = numberOf(yTerm);
    if (x) {
        // A y that is neither a number nor unbound is refused before any computing, so below this
        // line a null y means unbound.
        if (!y && !isUnbound(yTerm)) return kBUXStatusMalformed;
        DUVCNumber* v = forward(x);
        if (!v) {
            // Only the sign has no value for a number (a boolean): a false answer, never a
            // missing term handed on.
            return x->isBool() ? appendCheck(results, predicate, false) : kBUXStatusNoMemory;
        }
        if (y) return appendCheck(results, predicate, matches(substrate, yTerm, v));
        return appendPair(predicate, xTerm, v, results);
    }
    // Here x is not a number, so it must be unbound and y must be a number. Two unbound terms are
    // malformed, because nothing is left to compute from.
    if (!inverse || !isUnbound(xTerm) || !y) return kBUXStatusMalformed;
    return inverse(predicate, yTerm, y, results);
}

// Solves exp(x) = y as x = log(y), so y = 1 gives x = 0. The caller's yTerm is put back in the
// answer as it stands.
uint32_t expInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    return appendPair(p, DUVFMathematicLog(y), yTerm, r);
}
uint32_t logInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    return appendPair(p, DUVFMathematicExp(y), yTerm, r);
}
uint32_t log10Inverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    return appendPair(p, DUVFMathematicLog10Inv(y), yTerm, r);
}
// Squares the known root: y = 3 gives x = 9.
uint32_t sqrtInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    return appendPair(p, DUVFArithmeticMul(y, y), yTerm, r);
}
// One known result yields two answers, the inverted y first and then y itself. If the first fails,
// the second is not tried; if the second fails, the first is already in the results although an
// error is returned.
uint32_t absInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    uint32_t status = appendPair(p, DUVFArithmeticInv(y, false), yTerm, r);
    if (status != kBUXStatusOK) return status;
    return appendPair(p, yTerm, yTerm, r);
}

// The inverse of a rounding: a range of reals around the integer c.
uint32_t appendRange(DUVCPredicate* p, DUVBTerm* yTerm, DUVBTerm* min, DUVBTerm* max, BUXCObjectDeque* r) {
    if (!min || !max) return kBUXStatusNoMemory;
    return appendPair(p, DUVCRange::rangeWithMin_andMax(min, max), yTerm, r);
}
uint32_t floorInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    DUVCNumber* c = DUVFMathematicFloor(y);
    if (!c) return kBUXStatusNoMemory;
    double epsilon = DUVKGlobals.mEpsilon;
    // The upper end stays epsilon short of the next integer, which would already floor to itself.
    // For y = 3 the range runs from 3 to 4 - epsilon.
    return appendRange(p, yTerm, c, DUVCNumber::numberWithReal(c->real() + (1.0 - epsilon)), r);
}
uint32_t ceilInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    DUVCNumber* c = DUVFMathematicCeil(y);
    if (!c) return kBUXStatusNoMemory;
    double epsilon = DUVKGlobals.mEpsilon;
    double whole = c->real();
    return appendRange(p, yTerm, DUVCNumber::numberWithReal(whole - (1.0 - epsilon)),
                       DUVCNumber::numberWithReal(whole - epsilon), r);
}
uint32_t roundInverse(DUVCPredicate* p, DUVBTerm* yTerm, DUVCNumber* y, BUXCObjectDeque* r) {
    DUVCNumber* c = DUVFMathematicCeil(y);
    if (!c) return kBUXStatusNoMemory;
    return appendRange(p, yTerm, DUVCNumber::numberWithReal(c->real() - 0.499999), c, r);
}

}  // namespace

uint32_t DUVFPrimitiveMathExp(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicExp, expInverse);
}

uint32_t DUVFPrimitiveMathLog(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicLog, logInverse);
}

uint32_t DUVFPrimitiveMathLog10(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicLog10, log10Inverse);
}

uint32_t DUVFPrimitiveMathSqrt(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicSqrt, sqrtInverse);
}

uint32_t DUVFPrimitiveMathAbs(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicAbs, absInverse);
}

// Has no inverse, since a sign is shared by many numbers: an unbound first term is malformed, and
// only computing and checking work.
uint32_t DUVFPrimitiveMathSign(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicSign, nullptr);
}

uint32_t DUVFPrimitiveMathFloor(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicFloor, floorInverse);
}

uint32_t DUVFPrimitiveMathCeil(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicCeil, ceilInverse);
}

uint32_t DUVFPrimitiveMathRound(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t*) {
    return twoTerms(substrate, predicate, results, DUVFMathematicRound, roundInverse);
}

// Relates base, exponent and result, b^e = r. Any two of them determine the third, so at most one
// term may be unbound; with all three given the result is checked.
uint32_t DUVFPrimitiveMathPow(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* bTerm = terms->fetchAtIndex(0);
    DUVBTerm* eTerm = terms->fetchAtIndex(1);
    DUVBTerm* rTerm = terms->fetchAtIndex(2);
    DUVCNumber* b = numberOf(bTerm);
    DUVCNumber* e = numberOf(eTerm);
    DUVCNumber* r = numberOf(rTerm);
    if (b && e) {
        if (!r && !isUnbound(rTerm)) return kBUXStatusMalformed;
        DUVCNumber* v = DUVFMathematicPow(b, e);
        if (!v) return kBUXStatusNoMemory;
        if (r) return appendCheck(results, predicate, matches(substrate, rTerm, v));
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), bTerm, eTerm, v, 1.0f));
    }
    // Solves the exponent as log(r) / log(b): b = 2 and r = 8 give about 2.079 / 0.693 = 3. A null
    // from any step ends as kBUXStatusNoMemory.
    if (b) {
        if (!isUnbound(eTerm) || !r) return kBUXStatusMalformed;
        DUVCNumber* logR = DUVFMathematicLog(r);
        DUVCNumber* logB = DUVFMathematicLog(b);
        DUVCNumber* exponent = logR && logB ? DUVFArithmeticDiv(logR, logB) : nullptr;
        if (!exponent) return kBUXStatusNoMemory;
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), bTerm, exponent, rTerm, 1.0f));
    }
    // Solves the base as exp(log(r) / e): e = 3 and r = 8 give exp(0.693), about 2. The result
    // passes through logarithms, so it may differ from the exact root by rounding.
    if (!isUnbound(bTerm) || !e || !r) return kBUXStatusMalformed;
    DUVCNumber* logR = DUVFMathematicLog(r);
    DUVCNumber* quotient = logR ? DUVFArithmeticDiv(logR, e) : nullptr;
    DUVCNumber* base = quotient ? DUVFMathematicExp(quotient) : nullptr;
    if (!base) return kBUXStatusNoMemory;
    return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), base, eTerm, rTerm, 1.0f));
}

// Splits x into integral and fractional parts, or rebuilds x from both. The parts may be given or
// unbound independently when x is known.
uint32_t DUVFPrimitiveMathModf(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* xTerm = terms->fetchAtIndex(0);
    DUVBTerm* iTerm = terms->fetchAtIndex(1);
    DUVBTerm* fTerm = terms->fetchAtIndex(2);
    DUVCNumber* x = numberOf(xTerm);
    DUVCNumber* i = numberOf(iTerm);
    DUVCNumber* f = numberOf(fTerm);
    if (x) {
        if ((!i && !isUnbound(iTerm)) || (!f && !isUnbound(fTerm))) return kBUXStatusMalformed;
        DUVCNumber* integral = nullptr;
        DUVCNumber* fraction = DUVFMathematicModf(x, &integral);
        if (!fraction || !integral) return kBUXStatusNoMemory;
        // An unbound part cannot fail the check, so with both unbound this is true and the answer
        // is a plain computation.
        bool holds = (!i || matches(substrate, integral, iTerm)) && (!f || matches(substrate, fTerm, fraction));
        // A part given alone is answered with the caller's own term beside the other computed
        // part; otherwise both computed parts are used. So x = 2.75 with integral 3 and an unbound
        // fraction answers (2.75, 3, 0.75) with 0.0.
        DUVBTerm* iAnswer = i && !f ? iTerm : integral;
        DUVBTerm* fAnswer = f && !i ? fTerm : fraction;
        return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), xTerm, iAnswer, fAnswer,
                                                                 holds ? 1.0f : 0.0f));
    }
    // Without x both parts are needed, as one alone leaves x open. Their sum is x: 2 and 0.75 give
    // 2.75.
    if (!isUnbound(xTerm) || !i || !f) return kBUXStatusMalformed;
    DUVCNumber* sum = DUVFArithmeticAdd(i, f);
    if (!sum) return kBUXStatusNoMemory;
    return appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), sum, iTerm, fTerm, 1.0f));
}
