/*
 * Answers questions about numeric ranges: enumerating their values, combining two of them, reading
 * a bound, testing membership and clamping a number. Most calls first extract numeric bounds
 * through boundsOf, then look at the last term: unbound, it is solved; otherwise it is checked
 * against the computed value. Enumerations give one answer per value and are held to the answer
 * limit, where possible before a value is made. No state is kept between calls.
 */
#include "reasoning/primitives/ranges.h"

#include "bux/log.h"
#include "reasoning/primitives/value_support.h"
#include "reasoning/terms/builders.h"
#include "reasoning/unify/arithmetic.h"
#include "reasoning/unify/unify.h"

using namespace DUVPrimitiveValues;

namespace {

// A range whose bounds are both numbers.
struct Bounds {
    // The original range term, kept so that answers can repeat it instead of building an equal
    // one.
    DUVCRange* range = nullptr;
    // Set by boundsOf and both non-null only when it returned true. Nothing checks that min lies
    // below max.
    DUVCNumber* min = nullptr;
    DUVCNumber* max = nullptr;
};

// Fails on a null term, a term that is not a range, or a bound that is not a number. It may have
// filled part of the struct by then, so callers must not read the bounds after a false result.
bool boundsOf(DUVBTerm* term, Bounds* bounds) {
    DUVCRange* range = term ? term->asRange() : nullptr;
    if (!range) return false;
    bounds->range = range;
    bounds->min = numberOf(range->min());
    bounds->max = numberOf(range->max());
    return bounds->min && bounds->max;
}

// Strict: equal numbers are not below each other. The end of the span walk and the empty
// intersection both depend on this.
bool below(DUVCNumber* a, DUVCNumber* b) { return a->compareTo(b) < 0; }
bool same(DUVCNumber* a, DUVCNumber* b) { return a->compareTo(b) == 0; }

// Walks the values of a stepped span, calling `visit` with each until it answers false. The
// status is 0, kBUXStatusMalformed for a step that does not advance, kBUXStatusNoMemory for a
// sum not made, or kBUXStatusTooMany for a walk longer than the answer limit.
template <typename Visit>
uint32_t walkSpan(const Bounds& span, DUVCNumber* step, Visit visit) {
    DUVCNumber* zero = DUVCNumber::numberWithSint(0);
    if (!zero) return kBUXStatusNoMemory;
    // A zero or negative step would never reach the upper bound, so it is rejected before the
    // first visit.
    if (step->compareTo(zero) <= 0) return kBUXStatusMalformed;
    DUVCNumber* value = span.min;
    uint64_t walked = 0;
    // The lower bound comes first, then each sum strictly below the upper bound, and last the
    // upper bound itself, even when the step does not land on it. A span <0|10> with step 4 gives
    // 0, 4, 8, 10; with step 5 it gives 0, 5, 10, the 10 coming from the final visit alone.
    for (;;) {
        // Counted before the visit, so a walk of exactly the limit is given whole and the value
        // after it is refused.
        if (++walked > kAnswersLimit) return kBUXStatusTooMany;
        // Stopping early counts as success here; a visitor that stops because of an error must
        // keep that error itself.
        if (!visit(value)) return kBUXStatusOK;
        DUVCNumber* next = DUVFArithmeticAdd(value, step);
        if (!next) return kBUXStatusNoMemory;
        if (!below(next, span.max)) break;
        // Adding a small step to a large value can round back to the same value. Without this
        // check the walk would repeat it until the limit and report too many answers instead of a
        // bad step.
        if (next->compareTo(value) <= 0) return kBUXStatusMalformed;
        value = next;
    }
    // The upper bound counts towards the limit like the values before it.
    if (++walked > kAnswersLimit) return kBUXStatusTooMany;
    visit(span.max);
    return kBUXStatusOK;
}

// Whether a stepped span plainly gives more answers than the limit, so that it is refused before
// a value is made. Only a span whose every step advances (the step is not lost to rounding at
// either end, where values are largest) is counted this way; one near the limit is left to the
// walk, so that rounding never refuses a span the walk would give whole.
bool plainlyPastTheLimit(const Bounds& span, DUVCNumber* step) {
    // A sum that could not be made counts as not advancing, which leaves the span to the walk and
    // its own statuses.
    auto advancesAt = [step](DUVCNumber* value) {
        DUVCNumber* next = DUVFArithmeticAdd(value, step);
        return next && next->compareTo(value) > 0;
    };
    // An estimate in floating point. A zero step gives infinity or NaN and a negative one normally
    // a negative count; none of these leads to a refusal here, since a zero step fails advancesAt,
    // and walkSpan then reports the step as malformed.
    const double count = (span.max->real() - span.min->real()) / step->real();
    // The margin absorbs rounding in the estimate: with a limit of 1000000 the count must exceed
    // 1001002 to be refused here. Anything between the two is stopped by the walk's exact counter.
    return count > static_cast<double>(kAnswersLimit) * 1.001 + 2 && advancesAt(span.min) && advancesAt(span.max);
}

// rng.min and rng.max.
uint32_t rangeBound(DUVCPredicate* predicate, BUXCObjectDeque* results, bool maximum, const char* notRange,
                    const char* badValue) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    Bounds r;
    if (!boundsOf(terms->fetchAtIndex(0), &r)) {
        BUXFLog("%s", notRange);
        return kBUXStatusMalformed;
    }
    // For <2|7> the minimum form works with 2 and the maximum form with 7; the rest is common to
    // both.
    DUVCNumber* bound = maximum ? r.max : r.min;
    DUVBTerm* x = terms->fetchAtIndex(1);
    if (isUnbound(x)) return appendSolved(results, predicate, 1, bound);
    DUVCNumber* number = numberOf(x);
    if (!number) {
        BUXFLog("%s", badValue);
        return kBUXStatusMalformed;
    }
    // A number that differs from the bound is a false answer, while a term that is neither unbound
    // nor a number was malformed above.
    return appendCheck(results, predicate, same(number, bound));
}

// rng.union and rng.inter: a third term that is a variable gets the range, a range is compared.
uint32_t answerCombined(DUVCPredicate* predicate, DUVCList* terms, BUXCObjectDeque* results, DUVCNumber* min,
                        DUVCNumber* max, const char* badThird) {
    DUVBTerm* x = terms->fetchAtIndex(2);
    // The caller has already computed min and max, so the range is built only when there is a
    // variable to receive it.
    if (isUnbound(x)) {
        DUVCRange* range = DUVCRange::rangeWithMin_andMax(min, max);
        if (!range) return kBUXStatusNoMemory;
        return appendSolved(results, predicate, 2, range);
    }
    DUVCRange* given = x ? x->asRange() : nullptr;
    if (!given) {
        BUXFLog("%s", badThird);
        return kBUXStatusMalformed;
    }
    DUVCNumber* gmin = numberOf(given->min());
    DUVCNumber* gmax = numberOf(given->max());
    // Both bounds must be equal; overlapping is not enough. A given range with a bound that is not
    // a number answers false and is not treated as malformed.
    return appendCheck(results, predicate, gmin && gmax && same(gmin, min) && same(gmax, max));
}

}  // namespace

uint32_t DUVFPrimitiveRangeUint(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* aTerm = terms->fetchAtIndex(0);
    DUVBTerm* bTerm = terms->fetchAtIndex(1);
    DUVCNumber* a = numberOf(aTerm);
    DUVCNumber* b = numberOf(bTerm);
    if (!a || !b) {
        BUXFLog("DUVFPrimitiveRangeUint() - 1st and 2nd terms must be numbers");
        return kBUXStatusMalformed;
    }
    uint64_t low = a->uint();
    uint64_t high = b->uint();
    DUVBTerm* x = terms->fetchAtIndex(2);
    if (isUnbound(x)) {
        // An empty interval has no values, so rng.uint(5, 3, :x) succeeds without an answer. With
        // the third term bound the same interval gives one false answer instead.
        if (high < low) return kBUXStatusOK;
        // The count is known before anything is made: past the answer limit it is refused at
        // once (high - low does not overflow; the count may, hence the comparison).
        if (high - low >= kAnswersLimit) return kBUXStatusTooMany;
        // The loop ends by the equality test in its body, after the answer for high. A condition
        // of i <= high would never turn false when high is UINT64_MAX, because i would wrap to 0.
        for (uint64_t i = low;; ++i) {
            DUVCNumber* value = DUVCNumber::numberWithUint(i);
            if (!value) return kBUXStatusNoMemory;
            uint32_t status = appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), aTerm, bTerm,
                                                                                value, 1.0f));
            if (status != kBUXStatusOK) return status;
            if (i == high) return kBUXStatusOK;
        }
    }
    DUVCNumber* number = numberOf(x);
    // Here a third term of another kind is simply not in the interval and answers false, whereas
    // rng.span treats it as malformed.
    if (!number) return appendCheck(results, predicate, false);
    uint64_t value = number->uint();
    return appendCheck(results, predicate, low <= value && value <= high);
}

uint32_t DUVFPrimitiveRangeSpan(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    Bounds span;
    DUVBTerm* sTerm = terms->fetchAtIndex(1);
    DUVCNumber* step = numberOf(sTerm);
    if (!boundsOf(terms->fetchAtIndex(0), &span) || !step) {
        BUXFLog("DUVFPrimitiveRangeSpan() - 1st term must be a range, 2nd term must be a number");
        return kBUXStatusMalformed;
    }
    DUVBTerm* x = terms->fetchAtIndex(2);
    if (isUnbound(x)) {
        // Needed only for enumeration, where each value costs an answer. The test form below makes
        // no answers while walking and relies on the walk's counter.
        if (plainlyPastTheLimit(span, step)) return kBUXStatusTooMany;
        // walkSpan returns OK when the visitor stops it, so a failed append is carried out through
        // this variable, and it takes precedence over the walk's status.
        uint32_t failed = kBUXStatusOK;
        uint32_t status = walkSpan(span, step, [&](DUVCNumber* value) {
            failed = appendAnswer(results, DUVFMakeStatementWith3Terms(predicate->label(), span.range, sTerm,
                                                                       value, 1.0f));
            return failed == kBUXStatusOK;
        });
        return failed != kBUXStatusOK ? failed : status;
    }
    DUVCNumber* number = numberOf(x);
    if (!number) {
        BUXFLog("DUVFPrimitiveRangeSpan() - 3rd term must be a number or an unbound variable");
        return kBUXStatusMalformed;
    }
    // Membership means being one of the walked values, not merely lying inside the range: for
    // <0|10> with step 4, 8 and 10 hold and 5 does not. The walk stops at the first match.
    bool found = false;
    uint32_t status = walkSpan(span, step, [&](DUVCNumber* value) {
        found = same(value, number);
        return !found;
    });
    // A number not met within the answer limit gives the walk's status, not a false answer, since
    // the rest of the span was not examined.
    if (status != kBUXStatusOK) return status;
    return appendCheck(results, predicate, found);
}

uint32_t DUVFPrimitiveRangeUnion(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    Bounds r1, r2;
    if (!boundsOf(terms->fetchAtIndex(0), &r1) || !boundsOf(terms->fetchAtIndex(1), &r2)) {
        BUXFLog("DUVFPrimitiveRangeUnion() - 1st and 2nd term must be range");
        return kBUXStatusMalformed;
    }
    // Takes the lower minimum and the higher maximum, so the result also covers a gap between the
    // two: <1|3> and <5|8> give <1|8>.
    DUVCNumber* min = below(r1.min, r2.min) ? r1.min : r2.min;
    DUVCNumber* max = r1.max->compareTo(r2.max) <= 0 ? r2.max : r1.max;
    return answerCombined(predicate, terms, results, min, max,
                          "DUVFPrimitiveRangeUnion() - 3rd term must be range or a variable");
}

uint32_t DUVFPrimitiveRangeInter(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                 uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    Bounds r1, r2;
    if (!boundsOf(terms->fetchAtIndex(0), &r1) || !boundsOf(terms->fetchAtIndex(1), &r2)) {
        BUXFLog("DUVFPrimitiveRangeInter() - 1st and 2nd term must be range");
        return kBUXStatusMalformed;
    }
    // Takes the higher minimum and the lower maximum: <1|5> and <3|8> give <3|5>.
    DUVCNumber* min = r1.min->compareTo(r2.min) <= 0 ? r2.min : r1.min;
    DUVCNumber* max = below(r1.max, r2.max) ? r1.max : r2.max;
    // Disjoint ranges cross over here, and ranges that only touch end up equal: <1|3> and <3|5>
    // give 3 and 3. Both cases answer false without looking at the third term.
    if (!below(min, max)) return appendCheck(results, predicate, false);
    return answerCombined(predicate, terms, results, min, max,
                          "DUVFPrimitiveRangeInter() - 3rd term must be range or a variable");
}

uint32_t DUVFPrimitiveRangeMin(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                               uint8_t*) {
    // The flag selects the bound; the messages are passed in so that the log names the primitive
    // that was called.
    return rangeBound(predicate, results, false, "DUVFPrimitiveRangeMin() - 1st term must be a range",
                      "DUVFPrimitiveRangeMin() -2nd term must be a variable or a number");
}

uint32_t DUVFPrimitiveRangeMax(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                               uint8_t*) {
    return rangeBound(predicate, results, true, "DUVFPrimitiveRangeMax() - 1st term must be a range",
                      "DUVFPrimitiveRangeMax() -2nd term must be a variable or a number");
}

uint32_t DUVFPrimitiveRangeInc(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 2, 2);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* r = terms->fetchAtIndex(0);
    // The range is taken as it is, without boundsOf, because the unifier judges membership,
    // including how the bounds themselves are treated.
    DUVCRange* range = r ? r->asRange() : nullptr;
    if (!range) {
        BUXFLog("DUVFPrimitiveRangeInc() - 1st term must be a range");
        return kBUXStatusMalformed;
    }
    DUVCNumber* number = numberOf(terms->fetchAtIndex(1));
    // A second term that is not a number skips the unifier and answers false.
    bool holds = number && DUVFUnifyRangeWithNumber(DUVFPrimitiveSources(substrate), range, number, nullptr);
    return appendCheck(results, predicate, holds);
}

uint32_t DUVFPrimitiveRangeClamp(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    DUVCList* terms = termsWithCount(predicate, 3, 3);
    if (!terms || !results) return kBUXStatusMalformed;
    Bounds r;
    if (!boundsOf(terms->fetchAtIndex(0), &r)) return kBUXStatusMalformed;
    DUVBTerm* xTerm = terms->fetchAtIndex(1);
    DUVCNumber* x = numberOf(xTerm);
    // The value to clamp must be known, as a clamped result does not determine it: with <0|10>, a
    // result of 10 could come from 10, 11 or any larger number.
    if (!x) return appendCheck(results, predicate, false);
    // With <0|10>, -3 becomes 0, 12 becomes 10 and 7 stays 7. Values equal to a bound pass through
    // unchanged.
    DUVCNumber* clamped = below(x, r.min) ? r.min : (x->compareTo(r.max) > 0 ? r.max : x);
    DUVBTerm* y = terms->fetchAtIndex(2);
    DUVCStatement* answer;
    // An unbound third term gets a new statement holding the clamped number; a bound one is
    // matched against that number, and the answer reuses the predicate's own terms.
    if (isUnbound(y)) {
        answer = DUVFMakeStatementWith3Terms(predicate->label(), r.range, xTerm, clamped, 1.0f);
    } else {
        answer = DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), terms,
                                                                 matches(substrate, y, clamped) ? 1.0f : 0.0f);
    }
    return results->append(answer);
}
