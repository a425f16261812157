// Typed arithmetic on number terms: the one-operand mathematical functions, negation and the
// five binary operations. The kind of a result (boolean, signed, unsigned or real) follows from
// the kinds of the operands; nothing raises an error and nothing keeps state.
//
// Results are new number terms handed to the current release pool, except where a function
// returns the given term itself (noted below). A zero divisor gives the real NaN; no operation
// ever traps. A missing operand gives nothing.
#pragma once

#include <cstdint>

class DUVCNumber;

// The magnitude: a new term for a negative signed or real value (the most negative signed value
// gives the unsigned 2^63), else the given term.
DUVCNumber* DUVFMathematicAbs(DUVCNumber* number);
// Signed 1 or -1 for a signed or real value (zero gives -1), unsigned 1 for any unsigned value,
// nothing for a boolean.
DUVCNumber* DUVFMathematicSign(DUVCNumber* number);
DUVCNumber* DUVFMathematicSqrt(DUVCNumber* number);
DUVCNumber* DUVFMathematicPow(DUVCNumber* base, DUVCNumber* exponent);
// The fractional part as a real; `integral` receives the integral part as a signed integer.
DUVCNumber* DUVFMathematicModf(DUVCNumber* number, DUVCNumber** integral);
DUVCNumber* DUVFMathematicExp(DUVCNumber* number);
DUVCNumber* DUVFMathematicLog(DUVCNumber* number);
DUVCNumber* DUVFMathematicLog10(DUVCNumber* number);
// 10 raised to the value.
DUVCNumber* DUVFMathematicLog10Inv(DUVCNumber* number);
// A real gives a signed integer (halves of round away from zero); any other kind is returned
// itself. A real whose result does not fit a signed integer (NaN, infinite, too large) gives a
// real of that result instead.
DUVCNumber* DUVFMathematicFloor(DUVCNumber* number);
DUVCNumber* DUVFMathematicCeil(DUVCNumber* number);
DUVCNumber* DUVFMathematicRound(DUVCNumber* number);

// The negation (logical not for a boolean; an unsigned value becomes signed): a new term, or,
// with `inPlace`, the given term with its wrapped number changed.
DUVCNumber* DUVFArithmeticInv(DUVCNumber* number, bool inPlace);
DUVCNumber* DUVFArithmeticAdd(DUVCNumber* left, DUVCNumber* right);
DUVCNumber* DUVFArithmeticSub(DUVCNumber* left, DUVCNumber* right);
DUVCNumber* DUVFArithmeticMul(DUVCNumber* left, DUVCNumber* right);
// An exact integer quotient stays an integer (unsigned when both operands are); an inexact one
// is a real.
DUVCNumber* DUVFArithmeticDiv(DUVCNumber* dividend, DUVCNumber* divisor);
DUVCNumber* DUVFArithmeticIntDiv(DUVCNumber* dividend, DUVCNumber* divisor);
// The truncating remainder (the sign of the dividend).
DUVCNumber* DUVFArithmeticMod(DUVCNumber* dividend, DUVCNumber* divisor);
