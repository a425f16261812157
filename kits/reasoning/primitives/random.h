// The random primitives: rnd.real and rnd.uint draw uniform reals or unsigned integers between two
// bounds (or test a value against count draws), rnd.rsnd draws from a normal distribution of given
// mean and deviation. Each gives one answer per draw, so one call can bind the value several
// times. The uniform draws come from the process-wide C library generator; the normal draws from
// one standard-normal state for the whole process, taken under the substrate's own lock.
#pragma once

#include "numeric/random.h"
#include "reasoning/primitives/primitive.h"

// The standard-normal state rnd.rsnd draws from: zero at start, never reset; its kept second value
// carries over between calls (and questions). Used only under the substrate's lock.
extern ZEPTRandomGeneratorStnd gSNDGenerator;

// rnd.real(count, value, [low, [high]]): low 0 and high 1 by default.
uint32_t DUVFPrimitiveRandomReal(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
// rnd.uint(count, value, [low, [high]]): low 0 and high 2^64 - 1 by default.
uint32_t DUVFPrimitiveRandomUint(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
// rnd.rsnd(count, value, mean, deviation): count answers (count, mean + deviation · z, mean,
// deviation).
uint32_t DUVFPrimitiveRandomRealSND(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                    BUXCObjectDeque* results, uint8_t* flags);
