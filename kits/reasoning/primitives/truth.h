// Truth, logic, control and binding: constant truths (true, false), a fuzzy truth from a number
// (fuzz), boolean logic over numbers (boo.and, boo.or, boo.xor, boo.not), control of the calling
// goal through the flags byte (break, break.not, hush) and binding one operand to the other,
// always or under a condition (set, set.if, set.if.not).
//
// Booleans are number terms: a number's truth is its boolean value (any non-zero value is YES),
// and computed booleans are numbers of the boolean kind, like the constants true and false.
#pragma once

#include "reasoning/primitives/primitive.h"

// true(:x) binds YES; true(n) tests n; any other one term fails; no term or several hold.
uint32_t DUVFPrimitiveTrue(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// false(:x) binds NO (and holds); false(n) holds when n is NO; no term or several fail.
uint32_t DUVFPrimitiveFalse(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// fuzz(n): answers with n's value clamped to [0, 1] (a NaN gives 0).
uint32_t DUVFPrimitiveFuzz(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// boo.and(x1, ..., xn, r) and the others: the number inputs combined (other inputs skipped),
// then r bound to the result or tested against it.
uint32_t DUVFPrimitiveBoolAND(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveBoolOR(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveBoolXOR(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// boo.not(a, b): solves either side from the other, or tests.
uint32_t DUVFPrimitiveBoolNOT(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// break(n) / break.not(n): set the break bit when n is YES / NO; always hold.
uint32_t DUVFPrimitiveBreak(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveBreakNot(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// hush: sets the hush bit; always holds.
uint32_t DUVFPrimitiveHush(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// set(a, b): binds the unbound operand to the bound one; both bound: as are.same; both unbound: 8.
uint32_t DUVFPrimitiveSet(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
// set.if(a, b, c) / set.if.not(a, b, c): as set when c is YES / NO, else holds binding nothing.
// With the condition met and both operands bound the call is malformed (12).
uint32_t DUVFPrimitiveSetIf(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
uint32_t DUVFPrimitiveSetIfNot(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*);
