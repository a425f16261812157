/*
 * Draws random numbers and turns each draw into an answer of its own. The two uniform primitives
 * share one procedure, which either binds a variable to the drawn values or tests a given number
 * against them; the normal one always puts its draw in the answer. All of them read the count from
 * the first term and refuse a count past the answer limit before drawing. None uses the owner, so
 * they work in place and offloaded alike.
 */
#include "reasoning/primitives/random.h"

#include <cmath>
#include <cstdint>

#include "bux/toolbox.h"
#include "reasoning/primitives/value_support.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/variables.h"

using namespace DUVPrimitiveValues;

ZEPTRandomGeneratorStnd gSNDGenerator = {};

namespace {

// rnd.real and rnd.uint: one procedure, reals or unsigned integers.
uint32_t drawUniform(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool reals) {
    DUVCList* terms = termsWithCount(predicate, 2, 0);
    if (!terms || !results) return kBUXStatusMalformed;
    uint64_t termCount = terms->count();
    DUVBTerm* t0 = terms->fetchAtIndex(0);
    DUVBTerm* t1 = terms->fetchAtIndex(1);
    DUVBTerm* t2 = termCount > 2 ? terms->fetchAtIndex(2) : nullptr;
    DUVBTerm* t3 = termCount > 3 ? terms->fetchAtIndex(3) : nullptr;
    DUVCNumber* countNumber = numberOf(t0);
    DUVCNumber* lowNumber = numberOf(t2);
    DUVCNumber* highNumber = numberOf(t3);
    // The bounds are optional, but one that is present must be a number; the defaults below stand
    // in for an absent bound only.
    if (!countNumber || (t2 && !lowNumber) || (t3 && !highNumber)) return kBUXStatusMalformed;

    // A count past the answer limit is refused before anything is drawn.
    uint64_t draws = countNumber->uint();
    if (draws > kAnswersLimit) return kBUXStatusTooMany;
    if (results->resize(results->count() + draws) != kBUXStatusOK) return kBUXStatusNoMemory;

    // Both forms of the bounds are prepared, and draw uses the pair that reals selects. With one
    // bound given the other keeps its default: rnd.uint(3, :x, 10) draws between 10 and
    // UINT64_MAX.
    double lowReal = lowNumber ? lowNumber->real() : 0.0;
    double highReal = highNumber ? highNumber->real() : 1.0;
    uint64_t lowUint = lowNumber ? lowNumber->uint() : 0;
    uint64_t highUint = highNumber ? highNumber->uint() : UINT64_MAX;
    auto draw = [&]() -> DUVCNumber* {
        if (reals) return DUVCNumber::numberWithReal(BUXFRandomDrawWithRange(lowReal, highReal));
        return DUVCNumber::numberWithUint(BUXFRandomDrawWithRangeUint(lowUint, highUint));
    };

    // The second term picks the mode: a variable receives the draws, a number is tested against
    // them, and anything else is malformed.
    DUVCVariable* variable = t1 ? t1->asVariable() : nullptr;
    if (variable) {
        // The answer keeps the predicate's shape: 2 terms without bounds, 3 with a low bound, 4
        // with both. The unused tail of parts stays null and lies beyond width.
        uint64_t width = 2 + (t2 ? 1 : 0) + (t3 ? 1 : 0);
        for (uint64_t i = 0; i < draws; ++i) {
            DUVCNumber* value = draw();
            if (!value) return kBUXStatusNoMemory;
            // A draw that fails the variable's constraint is dropped and not drawn again, so count
            // is an upper bound here: 5 draws with 2 rejected give 3 answers.
            if (variable->constraint() && !matches(substrate, variable, value)) continue;
            DUVBTerm* parts[4] = {t0, value, t2, t3};
            DUVCList* list = DUVCList::listWithTerms_length(parts, width);
            if (!list) return kBUXStatusNoMemory;
            results->append(DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), list, 1.0f));
        }
        if (variable->constraint()) results->compact();
        return kBUXStatusOK;
    }

    DUVCNumber* given = numberOf(t1);
    if (!given) return kBUXStatusMalformed;
    double givenReal = given->real();
    uint64_t givenUint = given->uint();
    // Testing gives one answer per draw, true or false, and does not stop at the first match. The
    // answers share the predicate's own term list, since nothing is solved.
    for (uint64_t i = 0; i < draws; ++i) {
        DUVCNumber* value = draw();
        if (!value) return kBUXStatusNoMemory;
        // Reals match within a fixed 0.001, because an exact hit on a drawn real is improbable:
        // given 0.5, a draw of 0.5004 holds and 0.502 does not. Integers must be equal.
        bool holds = reals ? std::fabs(value->real() - givenReal) < 0.001
                           : value->uint() == givenUint;
        results->append(DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), terms,
                                                                         holds ? 1.0f : 0.0f));
    }
    return kBUXStatusOK;
}

}  // namespace

uint32_t DUVFPrimitiveRandomReal(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    return drawUniform(substrate, predicate, results, true);
}

uint32_t DUVFPrimitiveRandomUint(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t*) {
    return drawUniform(substrate, predicate, results, false);
}

uint32_t DUVFPrimitiveRandomRealSND(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t*) {
    // All four terms are required, but the second is not read: its position in each answer is
    // filled with the draw.
    DUVCList* terms = termsWithCount(predicate, 4, 4);
    if (!terms || !results) return kBUXStatusMalformed;
    DUVBTerm* t0 = terms->fetchAtIndex(0);
    DUVBTerm* t2 = terms->fetchAtIndex(2);
    DUVBTerm* t3 = terms->fetchAtIndex(3);
    DUVCNumber* countNumber = numberOf(t0);
    DUVCNumber* mean = numberOf(t2);
    DUVCNumber* deviation = numberOf(t3);
    if (!countNumber || !mean || !deviation) return kBUXStatusMalformed;
    uint64_t draws = countNumber->uint();
    if (draws > kAnswersLimit) return kBUXStatusTooMany;
    double m = mean->real();
    double d = deviation->real();
    for (uint64_t i = 0; i < draws; ++i) {
        // The one generator is shared by every elemental and offloader worker, so each draw is
        // taken under the substrate's lock (a caller without a substrate, a test, has no other
        // thread to fear).
        if (substrate) substrate->objectLock();
        double z = ZEPFRandomGeneratorStndDraw(&gSNDGenerator);
        if (substrate) substrate->objectUnlock();
        // Scales the standard-normal draw to the asked distribution: with mean 10 and deviation 2,
        // a z of -1.5 gives 7. This works on locals, so it can stay outside the lock.
        DUVCNumber* value = DUVCNumber::numberWithReal(z * d + m);
        uint32_t status = results->append(DUVFMakeStatementWith4Terms(predicate->label(), t0, value, t2, t3, 1.0f));
        // Answers appended before a failure stay in the deque; the status tells the caller that
        // the set is incomplete.
        if (status != kBUXStatusOK) return status;
    }
    return kBUXStatusOK;
}
