// The range primitives: rng.uint and rng.span enumerate numbers (unsigned integers between two
// bounds; a range walked by a step), rng.union and rng.inter combine two ranges, rng.min and
// rng.max read a bound, rng.inc tests membership and rng.clamp brings a number into a range.
// Bounds are inclusive and compared as number terms compare (reals equal within the configured
// epsilon). Terms of the wrong kind are logged as one fixed line naming the function, then
// refused as malformed.
//
// Enumerations end: a call that would give more than kDUVPrimitiveAnswersLimit answers is refused
// with kBUXStatusTooMany (rng.uint knows its count first and makes nothing), and a step that does not advance the walk is refused as malformed. A range whose
// bounds are not both numbers is refused like a term that is not a range (rng.inc excepted: it
// answers false, as the unifier finds no number between unbound bounds).
#pragma once

#include "reasoning/primitives/primitive.h"

// rng.uint(A, B, X): every unsigned X from A to B, or a test of A <= X <= B.
uint32_t DUVFPrimitiveRangeUint(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
// rng.span(R, S, X): the range's minimum, then minimum + S, + 2S, ... while below the maximum,
// then the maximum; or a test that X is one of them.
uint32_t DUVFPrimitiveRangeSpan(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
// rng.union(R1, R2, X): the smallest range covering both (gaps included).
uint32_t DUVFPrimitiveRangeUnion(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
// rng.inter(R1, R2, X): the overlap; false when it is empty or a single point.
uint32_t DUVFPrimitiveRangeInter(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
// rng.min(R, X), rng.max(R, X).
uint32_t DUVFPrimitiveRangeMin(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveRangeMax(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
// rng.inc(R, X): min <= X <= max; false for anything but a number.
uint32_t DUVFPrimitiveRangeInc(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
// rng.clamp(R, X, Y): Y is X brought into R (the bound terms themselves when outside); false when
// X is not a number.
uint32_t DUVFPrimitiveRangeClamp(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
