// Operations on ZEPTVector3. Build operations return a new vector; Apply operations change the
// vector given by reference and return it. "float" operations compute in float throughout;
// "double" ones widen every component, compute the whole expression in double and round each
// result component to float once.
#pragma once

#include "numeric/types.h"

// --- Build (vectors by value, s a double) ---
ZEPTVector3 ZEPFVector3BuildMinimum(ZEPTVector3 a, ZEPTVector3 b);                  // float
ZEPTVector3 ZEPFVector3BuildMaximum(ZEPTVector3 a, ZEPTVector3 b);                  // float
ZEPTVector3 ZEPFVector3BuildAddition(ZEPTVector3 a, ZEPTVector3 b);                 // float
ZEPTVector3 ZEPFVector3BuildAdditionWithScaling(ZEPTVector3 a, ZEPTVector3 b, double s);      // a + b·s, double
ZEPTVector3 ZEPFVector3BuildSubstraction(ZEPTVector3 a, ZEPTVector3 b);             // float
ZEPTVector3 ZEPFVector3BuildSubstractionWithScaling(ZEPTVector3 a, ZEPTVector3 b, double s);  // a − b·s, double
ZEPTVector3 ZEPFVector3BuildMultiplication(ZEPTVector3 a, ZEPTVector3 b);           // float
ZEPTVector3 ZEPFVector3BuildNegation(ZEPTVector3 a);
ZEPTVector3 ZEPFVector3BuildScaling(ZEPTVector3 a, double s);                       // double
// a / length(a) in double: the zero vector for length 0, the input itself for length exactly 1.
ZEPTVector3 ZEPFVector3BuildNormalization(ZEPTVector3 a);
ZEPTVector3 ZEPFVector3BuildCrossProduct(ZEPTVector3 a, ZEPTVector3 b);             // double
// The unit vector from b to a (a − b in float, the rest in double); zero when a = b.
ZEPTVector3 ZEPFVector3BuildDirection(ZEPTVector3 a, ZEPTVector3 b);
// a + (b − a)·s, b − a in float, the rest in double; s outside [0, 1] extrapolates.
ZEPTVector3 ZEPFVector3BuildFromInterpolation(ZEPTVector3 a, ZEPTVector3 b, double s);
// A unit vector perpendicular to a; the zero vector gives non-finite components.
ZEPTVector3 ZEPFVector3BuildOrthogonal(ZEPTVector3 a);
// (p1 − p0) × (p2 − p0), not normalized (right-hand rule); differences in float, product in double.
ZEPTVector3 ZEPFVectorBuildFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2);
ZEPTVector3 ZEPFVectorBuildNormalizedFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2);

// --- Apply (the target changed in place and returned) ---
ZEPTVector3& ZEPFVector3ApplyAddition(ZEPTVector3& t, const ZEPTVector3& b);                     // float
ZEPTVector3& ZEPFVector3ApplyAdditionWithScaling(ZEPTVector3& t, const ZEPTVector3& b, double s); // double
ZEPTVector3& ZEPFVector3ApplySubstraction(ZEPTVector3& t, const ZEPTVector3& b);                 // float
ZEPTVector3& ZEPFVector3ApplyMultiplication(ZEPTVector3& t, const ZEPTVector3& b);               // float
ZEPTVector3& ZEPFVector3ApplyNegation(ZEPTVector3& t);
ZEPTVector3& ZEPFVector3ApplyScaling(ZEPTVector3& t, double s);                                  // double
// Changes t only when its length is greater than 0 (a length of 1 still multiplies by 1/1).
ZEPTVector3& ZEPFVector3ApplyNormalization(ZEPTVector3& t);

// --- Scalars ---
double ZEPFVector3DotProduct(ZEPTVector3 a, ZEPTVector3 b);       // float sum x, y, z, widened
double ZEPFVector3Length(ZEPTVector3 a);                          // double root of the float sum
double ZEPFVector3LengthSquared(ZEPTVector3 a);                   // the float sum, widened
double ZEPFVector3Distance(ZEPTVector3 a, ZEPTVector3 b);         // float differences, then double
double ZEPFVector3DistanceSquared(const ZEPTVector3& a, const ZEPTVector3& b);
// acos of the dot product: right only for unit vectors; NaN outside [−1, 1].
double ZEPFVector3Angle(ZEPTVector3 a, ZEPTVector3 b);
// Each component differs by strictly less than the float epsilon 2^−23.
bool ZEPFVector3AreEquals(ZEPTVector3 a, ZEPTVector3 b);

// --- Bases ---
// c = a × b; false (b unchanged) when c's squared length is 0; otherwise b = c × a, then b and
// c are normalized in place and true is returned. a is not changed.
bool ZEPFVector3CreateOrthonomalBasis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c);
// For a unit axis a: b a unit vector perpendicular to a, c = a × b.
void ZEPFVector3CreateBasisWithXAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c);
void ZEPFVector3CreateBasisWithYAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c);
void ZEPFVector3CreateBasisWithZAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c);
