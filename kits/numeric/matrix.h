// Operations on ZEPTMatrix3x3 and ZEPTMatrix4x4. Formulas are given by memory index. The 4x4 is
// column-major (m[c*4 + r] is row r, column c), transforms points as M·(x, y, z, 1) and is
// right-multiplied by rotations, translations and scalings. The 3x3 rotation builders store a
// rotation with its column c in m[3c..3c+2]; ZEPFMatrix3x3ApplyTransformTranspose applies it.
#pragma once

#include "numeric/types.h"

// --- 3x3 ---
ZEPTMatrix3x3 ZEPFMatrix3x3BuildFrom4x4(const ZEPTMatrix4x4& m);
// Inverse by cofactors: 2x2 minors in float, each times 1/det in double; no test for det = 0.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildInverse(const ZEPTMatrix3x3& m);
ZEPTMatrix3x3 ZEPFMatrix3x3BuildTranspose(const ZEPTMatrix3x3& m);
// (a.x, b.x, c.x, a.y, b.y, c.y, a.z, b.z, c.z)
ZEPTMatrix3x3 ZEPFMatrix3x3BuildWithColumns(ZEPTVector3 a, ZEPTVector3 b, ZEPTVector3 c);
// v and two unit vectors perpendicular to it, v in the column of its largest component.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildOrthonormalBasis(ZEPTVector3 v);
// ApplyTransform of it to w gives v × w.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildSkewSymmetric(ZEPTVector3 v);
// The rotation taking the unit vector a to the unit vector b.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildFromToRotation(ZEPTVector3 a, ZEPTVector3 b);
// The rotation whose columns are side, up and forward. False with out the identity for a forward
// or side vector shorter than 1e-5; false with out unwritten when the frame fails its final check.
bool ZEPPTMatrix3x3BuildLookAt(ZEPTMatrix3x3& out, ZEPTVector3 f, ZEPTVector3 up);
ZEPTMatrix3x3 ZEPFMatrix3x3BuildMultiplication(const ZEPTMatrix3x3& a, const ZEPTMatrix3x3& b);  // float
ZEPTMatrix3x3 ZEPFMatrix3x3BuildAddition(const ZEPTMatrix3x3& a, const ZEPTMatrix3x3& b);        // float
ZEPTMatrix3x3& ZEPFMatrix3x3ApplyScalarScaling(ZEPTMatrix3x3& m, double s);                     // double
ZEPTVector3 ZEPFMatrix3x3ApplyTransform(const ZEPTMatrix3x3& m, ZEPTVector3 v);                  // rows, float
ZEPTVector3 ZEPFMatrix3x3ApplyTransformTranspose(const ZEPTMatrix3x3& m, ZEPTVector3 v);         // columns, float

// --- 4x4 ---
ZEPTMatrix4x4 ZEPFMatrix4x4BuildTranspose(const ZEPTMatrix4x4& m);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildTranslation(ZEPTVector3 v);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildFrustum(float l, float r, float b, float t, float n, float f);
// fovy in degrees.
ZEPTMatrix4x4 ZEPFMatrix4x4BuildPerspective(float fovy, float aspect, float n, float f);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildOrthographic(float l, float r, float b, float t, float n, float f);
// The view matrix of an eye looking at center; the identity when eye = center.
ZEPTMatrix4x4 ZEPFMatrix4x4BuildLookAt(ZEPTVector3 eye, ZEPTVector3 center, ZEPTVector3 up);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildMultiplication(const ZEPTMatrix4x4& a, const ZEPTMatrix4x4& b);  // a·b, double
ZEPTMatrix4x4& ZEPTMatrix4x4ApplyScalarScaling(ZEPTMatrix4x4& m, double s);
// Inverse by cofactors in double; no test for a zero determinant.
ZEPTMatrix4x4 ZEPFMatrix4x4BuildInverse(const ZEPTMatrix4x4& m);
ZEPTMatrix4x4& ZEPFMatrix4x4QueryInverse(const ZEPTMatrix4x4& m, ZEPTMatrix4x4& out);
// M = M · R(angle, axis); the axis is normalized unless its length is exactly 1.
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyRotation(ZEPTMatrix4x4& m, float angle, ZEPTVector3 axis);
ZEPTMatrix4x4 ZEPFMatrix4x4BuildRotation(float angle, ZEPTVector3 axis);
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyTranslation(ZEPTMatrix4x4& m, ZEPTVector3 v);  // M = M·T(v)
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyScaling(ZEPTMatrix4x4& m, ZEPTVector3 v);      // M = M·S(v)
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyMultiplication(ZEPTMatrix4x4& m, const ZEPTMatrix4x4& b);
// out = the transpose of M's inverse; false for |det| < 2^−23, out then holding the first row's
// cofactors and zeros.
bool ZEPFMatrix4x4BuildInvertAndTranspose(const ZEPTMatrix4x4& m, ZEPTMatrix4x4& out);
ZEPTVector3 ZEPFMatrix4x4ApplyTransform(const ZEPTMatrix4x4& m, ZEPTVector3 v);          // M·(v, 1)
ZEPTVector3 ZEPFMatrix4x4ApplyTransformToVector(const ZEPTMatrix4x4& m, ZEPTVector3 v);  // M·(v, 0)
// v rotated by the quaternion of M's rotation block.
ZEPTVector3 ZEPFMatrix4x4ApplyTransformToDirection(const ZEPTMatrix4x4& m, ZEPTVector3 v);
ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransform(const ZEPTMatrix4x4& m, ZEPTVector3 v);
ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransformToVector(const ZEPTMatrix4x4& m, ZEPTVector3 v);
ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransformToDirection(const ZEPTMatrix4x4& m, ZEPTVector3 v);
ZEPTVector4 ZEPFMatrix4x4ApplyTransform4(const ZEPTMatrix4x4& m, ZEPTVector4 v);
// The point whose projection through modelView and projection is the window point; viewport is
// (x, y, width, height).
ZEPTVector3 ZEPFMatrix4x4ApplyUnproject(const ZEPTMatrix4x4& modelView, const ZEPTMatrix4x4& projection,
                                        ZEPTVector4 viewport, ZEPTVector3 window);
// (m[i], m[i + 4], m[i + 8]) for i = 0 to 3.
ZEPTVector3 ZEPFMatrix4x4QueryColumn3(const ZEPTMatrix4x4& m, uint32_t i);

// The identities, used as the empty values of the matrix forms.
inline constexpr ZEPTMatrix3x3 ZEPKMatrix3x3Identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
inline constexpr ZEPTMatrix4x4 ZEPKMatrix4x4Identity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
