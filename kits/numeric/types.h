// The numeric kit's value types: plain records of 32-bit floats in native byte order, packed in
// field order without padding. The coder forms write these bytes as they stand, so the field
// order and widths are also a stored format.
//
// Conventions shared by every family of the kit (plain functions named ZEPF + subject + verb):
// Build returns a new value, Apply changes its first operand in place and returns it (or applies a
// transform to a vector), Compute returns a scalar, Query fills out-references, Check answers a
// boolean, Create fills several outputs. Vectors are passed by value, every other record by
// reference. Components are stored as float; each operation says whether it computes in float or
// widens to double and rounds once at the end. The kit keeps no state, takes no lock and never
// allocates.
#pragma once

#include <cstdint>

struct ZEPTVector3 {
    float x, y, z;
};

// A homogeneous point (w = 1) or direction (w = 0).
struct ZEPTVector4 {
    float x, y, z, w;
};

// A rotation: (x, y, z) the vector part, w the scalar part stored last. Identity (0, 0, 0, 1).
struct ZEPTQuaternion {
    float x, y, z, w;
};

// Applied as rows of three (x' = m[0]x + m[1]y + m[2]z); the rotation builders store a rotation R
// with its column c in m[3c..3c+2], which ZEPFMatrix3x3ApplyTransformTranspose applies.
struct ZEPTMatrix3x3 {
    float m[9];
};

// Column-major: m[c*4 + r] is row r, column c; the translation lies in m[12..14].
struct ZEPTMatrix4x4 {
    float m[16];
};

// Axis-aligned box: extent holds the (non-negative) half sizes.
struct ZEPTAABox {
    ZEPTVector3 center;
    ZEPTVector3 extent;
};

// A box of half sizes extent in its own frame, rotated by orientation, then moved to center.
struct ZEPTORBox {
    ZEPTVector3 center;
    ZEPTVector3 extent;
    ZEPTQuaternion orientation;
};

struct ZEPTSphere {
    ZEPTVector3 center;
    float radius;
};

// A plane of unit normal. The builders and most intersection tests read it as normal·p = offset;
// the distance, side and projection operations measure normal·p + offset. Each operation says
// which sign it uses.
struct ZEPTPlane {
    ZEPTVector3 normal;
    float offset;
};

// The points origin + t·direction; direction need not be of unit length.
struct ZEPTRay {
    ZEPTVector3 origin;
    ZEPTVector3 direction;
};

struct ZEPTLine {
    ZEPTVector3 point;
    ZEPTVector3 direction;
};

// A contact: point, contact normal and penetration depth.
struct ZEPTIntersection {
    ZEPTVector3 point;
    ZEPTVector3 normal;
    float depth;
};

static_assert(sizeof(ZEPTVector3) == 12 && sizeof(ZEPTVector4) == 16 && sizeof(ZEPTQuaternion) == 16);
static_assert(sizeof(ZEPTMatrix3x3) == 36 && sizeof(ZEPTMatrix4x4) == 64);
static_assert(sizeof(ZEPTAABox) == 24 && sizeof(ZEPTORBox) == 40 && sizeof(ZEPTSphere) == 16);
static_assert(sizeof(ZEPTPlane) == 16 && sizeof(ZEPTRay) == 24 && sizeof(ZEPTLine) == 24);
static_assert(sizeof(ZEPTIntersection) == 28);

inline constexpr ZEPTVector3 ZEPKVector3Upward{0.0f, 1.0f, 0.0f};
inline constexpr ZEPTVector3 ZEPKVector3Right{1.0f, 0.0f, 0.0f};
inline constexpr ZEPTVector3 ZEPKVector3Forward{0.0f, 0.0f, 1.0f};

// --- Scalar helpers ---

// Greatest common divisor by the binary method; gcd(0, b) = b, gcd(a, 0) = a.
uint32_t ZEPFComputeGCD(uint32_t a, uint32_t b);
// (a / gcd(a, b)) * b in 32-bit unsigned arithmetic: the product wraps. lcm(0, 0) is 0.
uint32_t ZEPFComputeLCM(uint32_t a, uint32_t b);

// Distances between two arrays of n numbers (n = 0 gives 0). The differences b[i] - a[i] are
// taken and accumulated in the arrays' own width, in index order.
double ZEPFComputeEuclidianDistance64(const double* a, const double* b, uint32_t n);
double ZEPFComputeManhattanDistance64(const double* a, const double* b, uint32_t n);
double ZEPFComputeChebyshevDistance64(const double* a, const double* b, uint32_t n);
float ZEPFComputeEuclidianDistance32(const float* a, const float* b, uint32_t n);
float ZEPFComputeManhattanDistance32(const float* a, const float* b, uint32_t n);
float ZEPFComputeChebyshevDistance32(const float* a, const float* b, uint32_t n);
