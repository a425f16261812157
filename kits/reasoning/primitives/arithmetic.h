// The arithmetic and ordering primitives. The solving ones (add, sub, mul, div, div.int, mod, inv,
// sum, sim) check a relation between known numbers or compute the one unbound operand with the
// typed arithmetic of reasoning/unify/arithmetic.h (integers stay integers where the result is
// exact, a zero divisor gives NaN); their checks compare by unification, so reals agree within the
// configured epsilon. The ordering ones (gt, lt, gte, lte) only test, with the foundation
// numbers' own comparison (reals equal within 2^-52), and answer false rather than fail for
// operands that are not numbers.
#pragma once

#include "reasoning/primitives/primitive.h"

// add(A, B, C): A + B = C, any one operand unbound.
uint32_t DUVFPrimitiveAdd(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// sub(A, B, C): A - B = C.
uint32_t DUVFPrimitiveSub(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// mul(A, B, C): A × B = C.
uint32_t DUVFPrimitiveMul(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// div(A, B, C): A ÷ B = C.
uint32_t DUVFPrimitiveDiv(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// div.int(A, B, C): the integer quotient. With A unbound, every dividend from C × B upward whose
// quotient is C, one answer each (more than kDUVPrimitiveAnswersLimit is refused with
// kBUXStatusTooMany; a count that cannot advance is refused).
uint32_t DUVFPrimitiveIntDiv(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t* flags);
// mod(A, B, C): the remainder; only C may be unbound.
uint32_t DUVFPrimitiveMod(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// inv(A, B): B = -A (a boolean's logical not).
uint32_t DUVFPrimitiveInv(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// sum(A1, ..., S): the sum of the operands that are numbers (others skipped).
uint32_t DUVFPrimitiveSum(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// sim(A, B, S): 2 / (1 + |a - b|) - 1 for two numbers, 0 for two final terms of another equal type.
uint32_t DUVFPrimitiveSim(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                          BUXCObjectDeque* results, uint8_t* flags);
// gt, lt, gte, lte (A, B).
uint32_t DUVFPrimitiveGreater(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveSmaller(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveGreaterOrSame(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveSmallerOrSame(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
