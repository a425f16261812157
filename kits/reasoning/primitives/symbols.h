// The symbol primitives, counterparts of three string primitives on symbol names: "sym.sub" (a
// part of a name, refused when the part does not lie inside it), "sym.cat" (a symbol made from
// the texts of several terms) and "sym.cmp" (names ordered by bytes, or ignoring case).
#pragma once

#include <cstdint>

#include "reasoning/primitives/primitive.h"

uint32_t DUVFPrimitiveSymbolSub(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveSymbolCat(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
uint32_t DUVFPrimitiveSymbolCmp(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                BUXCObjectDeque* results, uint8_t* flags);
