// Type tests: one term, answered 1.0 when it is of the kind the name says and 0.0 otherwise.
// They never bind and never fail on the kind of their term; only another term count (or no
// results deque) is malformed.
#pragma once

#include "reasoning/primitives/primitive.h"

uint32_t DUVFPrimitiveIsAtom(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsNumber(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsString(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsSymbol(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsBinary(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// A list, the empty list included; a split list is not one.
uint32_t DUVFPrimitiveIsList(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsFunc(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsFrame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsRange(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsVariable(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// No variable, volatile or constant at any depth.
uint32_t DUVFPrimitiveIsFinal(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsEscaper(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsGuid(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// Parity of an integer number: a signed one by its value (-4 even, -3 odd), an unsigned one or a
// boolean (0 or 1) by its lowest bit. A real is neither even nor odd, whatever its value.
uint32_t DUVFPrimitiveIsEven(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveIsOdd(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
