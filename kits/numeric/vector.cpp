// Vector operations. The precision of each is part of its contract (see vector.h).
#include "numeric/vector.h"
#include "numeric/kit_helpers.h"

#include <cmath>

namespace {

using zep_kit::f32;

// The float nearest to 1/√3, the threshold of the basis builders.
constexpr float kBasisThreshold = 0.57735f;

// Unit vector of the widened components in double; zero for length 0. No special case for 1.
ZEPTVector3 unitOf(ZEPTVector3 a) {
    // Squares of floats neither overflow nor vanish in double, so the length is 0 only when x, y
    // and z are all zero, and tiny or huge vectors still normalize.
    double x = a.x, y = a.y, z = a.z;
    double length = std::sqrt(x * x + y * y + z * z);
    // Without this branch 1/0 gives infinity, and 0 times infinity would fill the result with NaN.
    if (length == 0.0) {
        return {0.0f, 0.0f, 0.0f};
    }
    double k = 1.0 / length;
    return {f32(x * k), f32(y * k), f32(z * k)};
}

}  // namespace

ZEPTVector3 ZEPFVector3BuildMinimum(ZEPTVector3 a, ZEPTVector3 b) {
    // A false comparison picks b, so a NaN on either side yields b's component; swapping the
    // operands can change the result.
    return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}

ZEPTVector3 ZEPFVector3BuildMaximum(ZEPTVector3 a, ZEPTVector3 b) {
    return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}

ZEPTVector3 ZEPFVector3BuildAddition(ZEPTVector3 a, ZEPTVector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

ZEPTVector3 ZEPFVector3BuildAdditionWithScaling(ZEPTVector3 a, ZEPTVector3 b, double s) {
    return {f32(double(b.x) * s + double(a.x)), f32(double(b.y) * s + double(a.y)), f32(double(b.z) * s + double(a.z))};
}

ZEPTVector3 ZEPFVector3BuildSubstraction(ZEPTVector3 a, ZEPTVector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

ZEPTVector3 ZEPFVector3BuildSubstractionWithScaling(ZEPTVector3 a, ZEPTVector3 b, double s) {
    return {f32(double(a.x) - double(b.x) * s), f32(double(a.y) - double(b.y) * s), f32(double(a.z) - double(b.z) * s)};
}

ZEPTVector3 ZEPFVector3BuildMultiplication(ZEPTVector3 a, ZEPTVector3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

ZEPTVector3 ZEPFVector3BuildNegation(ZEPTVector3 a) { return {-a.x, -a.y, -a.z}; }

ZEPTVector3 ZEPFVector3BuildScaling(ZEPTVector3 a, double s) {
    return {f32(double(a.x) * s), f32(double(a.y) * s), f32(double(a.z) * s)};
}

ZEPTVector3 ZEPFVector3BuildNormalization(ZEPTVector3 a) {
    double x = a.x, y = a.y, z = a.z;
    double length = std::sqrt(x * x + y * y + z * z);
    if (length == 0.0) {
        return {0.0f, 0.0f, 0.0f};
    }
    if (length == 1.0) {
        return a;
    }
    double k = 1.0 / length;
    return {f32(x * k), f32(y * k), f32(z * k)};
}

ZEPTVector3 ZEPFVector3BuildCrossProduct(ZEPTVector3 a, ZEPTVector3 b) {
    double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
    // The product of two floats is exact in double, so parallel inputs such as (1,2,3) and (2,4,6)
    // cancel to exactly zero.
    return {f32(ay * bz - az * by), f32(az * bx - ax * bz), f32(ax * by - ay * bx)};
}

ZEPTVector3 ZEPFVector3BuildDirection(ZEPTVector3 a, ZEPTVector3 b) { return unitOf(ZEPFVector3BuildSubstraction(a, b)); }

ZEPTVector3 ZEPFVector3BuildFromInterpolation(ZEPTVector3 a, ZEPTVector3 b, double s) {
    // Because this difference is rounded to float, s = 1 need not return b exactly: from 1e8 to 1
    // it becomes -1e8, and the result is 0.
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(b, a);
    return {f32(double(a.x) + double(d.x) * s), f32(double(a.y) + double(d.y) * s), f32(double(a.z) + double(d.z) * s)};
}

ZEPTVector3 ZEPFVector3BuildOrthogonal(ZEPTVector3 a) {
    // For a unit vector, z² above one half keeps y² + z² away from zero; otherwise x² + y² is at
    // least about one half. Either way the divisor is sound: (0,0,1) gives (0,-1,0).
    if (std::fabs(a.z) > 0.70710677f) {
        float sum = a.y * a.y + a.z * a.z;
        float k = f32(1.0 / std::sqrt(double(sum)));
        return {0.0f, -a.z * k, a.y * k};
    }
    float sum = a.x * a.x + a.y * a.y;
    float k = f32(1.0 / std::sqrt(double(sum)));
    return {-a.y * k, a.x * k, 0.0f};
}

ZEPTVector3 ZEPFVectorBuildFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2) {
    // Both edges start at p0, so exchanging p1 and p2 flips the sign. The points (0,0,0), (1,0,0),
    // (0,1,0) give (0,0,1); the length is twice the triangle's area.
    return ZEPFVector3BuildCrossProduct(ZEPFVector3BuildSubstraction(p1, p0), ZEPFVector3BuildSubstraction(p2, p0));
}

ZEPTVector3 ZEPFVectorBuildNormalizedFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2) {
    // A triangle whose cross product is zero yields the zero vector, through the length test of
    // the normalization.
    return ZEPFVector3BuildNormalization(ZEPFVectorBuildFromTriangle(p0, p1, p2));
}

ZEPTVector3& ZEPFVector3ApplyAddition(ZEPTVector3& t, const ZEPTVector3& b) {
    // The operands are copied before t is assigned, so b may refer to t itself.
    t = ZEPFVector3BuildAddition(t, b);
    return t;
}

ZEPTVector3& ZEPFVector3ApplyAdditionWithScaling(ZEPTVector3& t, const ZEPTVector3& b, double s) {
    t = ZEPFVector3BuildAdditionWithScaling(t, b, s);
    return t;
}

ZEPTVector3& ZEPFVector3ApplySubstraction(ZEPTVector3& t, const ZEPTVector3& b) {
    t = ZEPFVector3BuildSubstraction(t, b);
    return t;
}

ZEPTVector3& ZEPFVector3ApplyMultiplication(ZEPTVector3& t, const ZEPTVector3& b) {
    t = ZEPFVector3BuildMultiplication(t, b);
    return t;
}

ZEPTVector3& ZEPFVector3ApplyNegation(ZEPTVector3& t) {
    t = ZEPFVector3BuildNegation(t);
    return t;
}

ZEPTVector3& ZEPFVector3ApplyScaling(ZEPTVector3& t, double s) {
    t = ZEPFVector3BuildScaling(t, s);
    return t;
}

ZEPTVector3& ZEPFVector3ApplyNormalization(ZEPTVector3& t) {
    double x = t.x, y = t.y, z = t.z;
    double length = std::sqrt(x * x + y * y + z * z);
    // A NaN length also fails this test, leaving t as it was, whereas the Build form spreads the
    // NaN to the whole vector.
    if (length > 0.0) {
        double k = 1.0 / length;
        t = {f32(x * k), f32(y * k), f32(z * k)};
    }
    return t;
}

double ZEPFVector3DotProduct(ZEPTVector3 a, ZEPTVector3 b) {
    float sum = a.x * b.x;
    sum += a.y * b.y;
    sum += a.z * b.z;
    return sum;
}

// The float sum limits the range: a component of 1e20 gives infinity and one of 1e-23 gives 0,
// though normalization, working in double, handles both.
double ZEPFVector3Length(ZEPTVector3 a) { return std::sqrt(ZEPFVector3LengthSquared(a)); }

double ZEPFVector3LengthSquared(ZEPTVector3 a) {
    float sum = a.x * a.x;
    sum += a.y * a.y;
    sum += a.z * a.z;
    return sum;
}

double ZEPFVector3Distance(ZEPTVector3 a, ZEPTVector3 b) { return std::sqrt(ZEPFVector3DistanceSquared(a, b)); }

double ZEPFVector3DistanceSquared(const ZEPTVector3& a, const ZEPTVector3& b) {
    double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;  // differences in float
    return dx * dx + dy * dy + dz * dz;
}

double ZEPFVector3Angle(ZEPTVector3 a, ZEPTVector3 b) { return std::acos(ZEPFVector3DotProduct(a, b)); }

bool ZEPFVector3AreEquals(ZEPTVector3 a, ZEPTVector3 b) {
    // The tolerance is absolute: from magnitude 1 upward, neighbouring floats are at least this
    // far apart, so the strict test accepts only equal values there.
    const float epsilon = 1.1920929e-07f;
    return std::fabs(a.x - b.x) < epsilon && std::fabs(a.y - b.y) < epsilon && std::fabs(a.z - b.z) < epsilon;
}

bool ZEPFVector3CreateOrthonomalBasis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c) {
    // c is written while a and b are still needed, so the three must be separate objects. On a
    // false return c has already been overwritten.
    c = ZEPFVector3BuildCrossProduct(a, b);
    if (ZEPFVector3LengthSquared(c) == 0.0) {
        return false;
    }
    // This keeps the part of the old b perpendicular to a, scaled by a's squared length: a =
    // (1,0,0), b = (1,1,0) give c = (0,0,1) and b = (0,1,0).
    b = ZEPFVector3BuildCrossProduct(c, a);
    ZEPFVector3ApplyNormalization(b);
    ZEPFVector3ApplyNormalization(c);
    return true;
}

void ZEPFVector3CreateBasisWithXAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c) {
    // The branch picks two components of a unit vector that cannot both be near zero, so b can be
    // normalized. (1,0,0) gives b = (0,-1,0) and c = (0,0,-1).
    if (std::fabs(a.x) >= kBasisThreshold) {
        b = {a.y, -a.x, 0.0f};
    } else {
        b = {0.0f, a.z, -a.y};
    }
    ZEPFVector3ApplyNormalization(b);
    // c needs no normalization while a is of unit length, since b is unit and perpendicular to it;
    // otherwise c takes a's length. a is read again here, so b must not alias it.
    c = ZEPFVector3BuildCrossProduct(a, b);
}

void ZEPFVector3CreateBasisWithYAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c) {
    // Both choices are perpendicular to a; they differ from the X version in the fallback, which
    // uses x and z when y is small. (0,1,0) gives b = (1,0,0) and c = (0,0,-1).
    if (std::fabs(a.y) >= kBasisThreshold) {
        b = {a.y, -a.x, 0.0f};
    } else {
        b = {a.z, 0.0f, -a.x};
    }
    ZEPFVector3ApplyNormalization(b);
    c = ZEPFVector3BuildCrossProduct(a, b);
}

void ZEPFVector3CreateBasisWithZAxis(const ZEPTVector3& a, ZEPTVector3& b, ZEPTVector3& c) {
    // A large z goes into b's x component, so (0,0,1) gives b = (1,0,0) and c = (0,1,0); a small z
    // leaves x and y large enough for the other choice.
    if (std::fabs(a.z) >= kBasisThreshold) {
        b = {a.z, 0.0f, -a.x};
    } else {
        b = {0.0f, a.z, -a.y};
    }
    ZEPFVector3ApplyNormalization(b);
    c = ZEPFVector3BuildCrossProduct(a, b);
}
