// Operations on ZEPTQuaternion (vector part x, y, z, scalar part w last). Unless noted, the
// arithmetic is in double and each result component is rounded to float once.
#pragma once

#include "numeric/types.h"

inline constexpr ZEPTQuaternion ZEPKQuaternionIdentity{0.0f, 0.0f, 0.0f, 1.0f};

// (v, −√|1 − |v|²|): for |v| ≤ 1 the unit quaternion with that vector part and w ≤ 0.
ZEPTQuaternion ZEPFQuaternionBuildFromVector3(ZEPTVector3 v);
// (axis · sin(angle/2), cos(angle/2)); the axis is not normalized.
ZEPTQuaternion ZEPFQuaternionBuildRotation(double angle, ZEPTVector3 axis);
ZEPTQuaternion ZEPFQuaternionBuildConjugate(const ZEPTQuaternion& q);
// q / |q|; the all-zero quaternion for length 0.
ZEPTQuaternion ZEPFQuaternionBuildNormalized(const ZEPTQuaternion& q);
// The rotation of a 3x3 matrix stored with its column c in m[3c..3c+2].
ZEPTQuaternion ZEPFQuaternionBuildFromMatrix3x3(const ZEPTMatrix3x3& m);
// The rotation of ZEPPTMatrix3x3BuildLookAt(f, up); degenerate vectors give the identity.
ZEPTQuaternion ZEPFQuaternionBuildLookAt(ZEPTVector3 f, ZEPTVector3 up);
// The rotation of M's upper-left block, re-orthonormalized.
ZEPTQuaternion ZEPFQuaternionBuildFromMatrix4x4(const ZEPTMatrix4x4& m);
ZEPTQuaternion ZEPFQuaternionBuildFromToRotation(ZEPTVector3 a, ZEPTVector3 b);
// The Hamilton product a ⊗ b.
ZEPTQuaternion ZEPFQuaternionBuildMultiplication(const ZEPTQuaternion& a, const ZEPTQuaternion& b);
// qy ⊗ qx ⊗ qz for the angles about x, y and z (radians).
ZEPTQuaternion ZEPFQuaternionBuildFromEulerAngles(ZEPTVector3 e);
double ZEPFQuaternionDotProduct(const ZEPTQuaternion& a, const ZEPTQuaternion& b);  // float sum, widened
// The conjugate over q·q; no test for the zero quaternion.
ZEPTQuaternion ZEPFQuaternionBuildInverse(const ZEPTQuaternion& q);
double ZEPFQuaternionLength(const ZEPTQuaternion& q);
// q / |q| in place; a zero quaternion is left as it is and logged ("empty quaternion").
ZEPTQuaternion& ZEPFQuaternionApplyNormalize(ZEPTQuaternion& q);
ZEPTQuaternion& ZEPFQuaternionApplyMultiplication(ZEPTQuaternion& q, const ZEPTQuaternion& b);
// q advanced by the angular velocity rate over dt, then normalized.
ZEPTQuaternion& ZEPFQuaternionApplyIntegration(ZEPTQuaternion& q, ZEPTVector3 rate, double dt);
ZEPTQuaternion& ZEPFQuaternionApplyAdditionWithScaling(ZEPTQuaternion& q, const ZEPTVector3& v, double s);
// v rotated by q (for a unit q): the vector part of q ⊗ (v, 0) ⊗ conj(q).
ZEPTVector3 ZEPFQuaternionApplyTransform(const ZEPTQuaternion& q, ZEPTVector3 v);
// The rotation of q with its column c in m[3c..3c+2] (in m[4c..4c+2] for the 4x4 forms).
ZEPTMatrix3x3 ZEPFMatrix3x3BuildFromQuaternion(const ZEPTQuaternion& q);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildFromQuaternion(const ZEPTQuaternion& q);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildFromQuaternionAndPosition(const ZEPTQuaternion& q, ZEPTVector3 p);
// From a (t = 0) to b (t = 1); no shorter-arc sign flip, no normalization of the result.
ZEPTQuaternion ZEPFQuaternionBuildFromSlerp(const ZEPTQuaternion& a, const ZEPTQuaternion& b, double t);
// The axis-angle form; false (nothing written) when w > 1.
bool ZEPFQuaternionSplitRotation(const ZEPTQuaternion& q, double& angle, ZEPTVector3& axis);
// The Euler angles of q, each brought between about −0.0001 and 2π; false on the gimbal branch.
bool ZEPFQuaternionQueryEulerAngles(const ZEPTQuaternion& q, ZEPTVector3& e);
ZEPTVector3 ZEPFVector3CloneWithRotation(ZEPTVector3 v, ZEPTVector3 e);
