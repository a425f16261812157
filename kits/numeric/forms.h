// What the coder and JSON forms of the numeric types share: each type's word, tag byte and empty
// value (the value a failed read gives).
#pragma once

#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/types.h"

template <typename T>
struct ZEPTNumericForm;

#define ZEP_NUMERIC_FORM(Type, tagByte, emptyValue)            \
    template <>                                                \
    struct ZEPTNumericForm<Type> {                             \
        static constexpr uint8_t kTag = tagByte;               \
        static constexpr Type empty() { return emptyValue; }   \
    };

ZEP_NUMERIC_FORM(ZEPTVector3, 'V', ZEPTVector3{})
ZEP_NUMERIC_FORM(ZEPTVector4, 'W', ZEPTVector4{})
ZEP_NUMERIC_FORM(ZEPTQuaternion, 'Q', ZEPKQuaternionIdentity)
ZEP_NUMERIC_FORM(ZEPTMatrix3x3, '3', ZEPKMatrix3x3Identity)
ZEP_NUMERIC_FORM(ZEPTMatrix4x4, '4', ZEPKMatrix4x4Identity)
ZEP_NUMERIC_FORM(ZEPTAABox, 'A', ZEPTAABox{})
ZEP_NUMERIC_FORM(ZEPTIntersection, 'I', ZEPTIntersection{})
ZEP_NUMERIC_FORM(ZEPTLine, 'L', ZEPTLine{})
ZEP_NUMERIC_FORM(ZEPTORBox, 'O', (ZEPTORBox{{}, {}, ZEPKQuaternionIdentity}))
ZEP_NUMERIC_FORM(ZEPTPlane, 'P', ZEPTPlane{})
ZEP_NUMERIC_FORM(ZEPTRay, 'R', ZEPTRay{})
ZEP_NUMERIC_FORM(ZEPTSphere, 'S', ZEPTSphere{})

#undef ZEP_NUMERIC_FORM

// Calls X(Type, Word, word) for every type that has coder and JSON forms.
#define ZEP_FOR_EACH_NUMERIC_FORM(X)                \
    X(ZEPTVector3, Vector3, vector3)                \
    X(ZEPTVector4, Vector4, vector4)                \
    X(ZEPTQuaternion, Quaternion, quaternion)       \
    X(ZEPTMatrix3x3, Matrix3x3, matrix3x3)          \
    X(ZEPTMatrix4x4, Matrix4x4, matrix4x4)          \
    X(ZEPTAABox, AABox, aabox)                      \
    X(ZEPTIntersection, Intersection, intersection) \
    X(ZEPTLine, Line, line)                         \
    X(ZEPTORBox, ORBox, orbox)                      \
    X(ZEPTPlane, Plane, plane)                      \
    X(ZEPTRay, Ray, ray)                            \
    X(ZEPTSphere, Sphere, sphere)
