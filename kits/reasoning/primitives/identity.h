// Fresh identities (gid.sym, gid.str, gid.make) and comparisons of terms (are.same / eq,
// are.different / neq, aeq, cmp). Comparison is by unification, so a variable inside a compared
// term matches; cmp orders two atoms, aeq compares the numeric difference with a margin.
#pragma once

#include "reasoning/primitives/primitive.h"

// gid.sym(:s): a new symbol of 32 unique letters (a to f, q to z).
uint32_t DUVFPrimitiveGuidSym(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// gid.str(:s): a string of a new GUID's text form.
uint32_t DUVFPrimitiveGuidStr(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// gid.make(:g): a new GUID term; gid.make(text, g): parses the text (unparsable text: false);
// gid.make(:t, guid): the GUID's text.
uint32_t DUVFPrimitiveGuidMake(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// are.same(a, b), eq: unifies a with b in a table of its own and answers both substituted, so the
// caller's unification binds the variables of either side from the other.
uint32_t DUVFPrimitiveAreSame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// are.different(a, b[, r]), neq: whether a and b do not unify (a plain match, binding nothing but
// the result term r).
uint32_t DUVFPrimitiveAreDifferent(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// aeq(a, b, margin): |a - b| <= margin, the difference computed in the operands' kinds.
uint32_t DUVFPrimitiveAreAlmostSame(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// cmp(a, b, r): two atoms give their order (0 equal, numbers -1 or 1); any other pair gives the
// boolean of their unification (YES when equal).
uint32_t DUVFPrimitiveCompare(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
