// The maths primitives over the C maths library: mao.exp, mao.log, mao.log10, mao.sqrt, mao.pow,
// mao.abs, mao.sign, mao.floor, mao.ceil, mao.round and mao.modf. With every operand known they
// check the relation (by unification, reals equal within the configured epsilon); with the result
// unbound they compute it; with the first operand unbound they solve it by the inverse function
// (mao.sign excepted). No domain is checked: the logarithm of 0 is -infinity, the root of a
// negative number NaN, and such values are answers like any other.
//
// The inverses of floor, ceiling and rounding are ranges of reals, built with the epsilon read at
// the call: mao.floor(:x, 2) gives <2|2.9999999>, mao.ceil(:x, 2) <1.0000001|1.9999999> and
// mao.round(:x, 2) <1.500001|2> (the ceiling of the result, not its rounding, for both).
#pragma once

#include "reasoning/primitives/primitive.h"

uint32_t DUVFPrimitiveMathExp(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveMathLog(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveMathLog10(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
// The inverse is the typed square (a negative result gives its square too).
uint32_t DUVFPrimitiveMathSqrt(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
// mao.pow(B, E, R): R unbound, B unbound (e to the (ln R ÷ E)) or E unbound (ln R ÷ ln B).
uint32_t DUVFPrimitiveMathPow(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
// The inverse gives two answers: (-Y, Y), then (Y, Y).
uint32_t DUVFPrimitiveMathAbs(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t* flags);
// Check or compute only. A boolean has no sign: the answer is false.
uint32_t DUVFPrimitiveMathSign(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveMathFloor(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveMathCeil(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveMathRound(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
// mao.modf(X, I, F): X = I + F, the integral part a signed integer, the fraction a real with X's
// sign.
uint32_t DUVFPrimitiveMathModf(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
