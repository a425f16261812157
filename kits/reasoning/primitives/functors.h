// The functor primitives: taking label(term, ...) apart and putting it together ("fun.length",
// "fun.member", "fun.label", "fun.terms", "fun.make"). None changes the functor it receives.
#pragma once

#include <cstdint>

#include "reasoning/primitives/primitive.h"

uint32_t DUVFPrimitiveFuncLength(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFuncMember(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                 BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFuncLabel(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFuncTerms(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveFuncMake(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                               BUXCObjectDeque* results, uint8_t* flags);
