// Quaternion operations. The precision of each is part of its contract (see quaternion.h).
#include "numeric/quaternion.h"

#include <cmath>

#include "bux/log.h"
#include "numeric/matrix.h"
#include "numeric/vector.h"
#include "numeric/kit_helpers.h"

namespace {

using zep_kit::f32;

// Computes quaternion products in double on this carrier: widen lifts the float components,
// hamilton multiplies, and narrow rounds each component back once. Matrix, look-at and from-to
// conversions meet in the 3x3 form, which ZEPFQuaternionBuildFromMatrix3x3 turns into a normalized
// quaternion. Rotating a vector or building a matrix does not normalize, so callers must pass a
// unit quaternion there.
struct DQ {
    double x, y, z, w;
};

DQ widen(const ZEPTQuaternion& q) { return {q.x, q.y, q.z, q.w}; }
ZEPTQuaternion narrow(DQ q) { return {f32(q.x), f32(q.y), f32(q.z), f32(q.w)}; }

// The order of the factors matters: (1, 0, 0, 0) times (0, 1, 0, 0) gives z = 1, and the swapped
// product gives z = −1. As rotations, b acts first and a second.
DQ hamilton(DQ a, DQ b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The integration step shared by the two Apply forms: p = (v·s, 0) ⊗ q; q += p/2; normalize.
ZEPTQuaternion& integrate(ZEPTQuaternion& q, ZEPTVector3 v, double s) {
    ZEPTQuaternion p = {f32(double(v.x) * s), f32(double(v.y) * s), f32(double(v.z) * s), 0.0f};
    // With v on the left, the step turns q about the fixed axes, not about q's own. q has to keep
    // its old value until p is complete.
    ZEPFQuaternionApplyMultiplication(p, q);
    // This is a first-order step: from the identity, v·s = (0, 0, 0.02) gives (0, 0, 0.01, 1), a
    // turn of about 0.02 radians. Larger steps fall short, as 1 radian turns by 2·atan(0.5), about
    // 0.927.
    q = {f32(double(q.x) + 0.5 * double(p.x)), f32(double(q.y) + 0.5 * double(p.y)), f32(double(q.z) + 0.5 * double(p.z)),
         f32(double(q.w) + 0.5 * double(p.w))};
    return ZEPFQuaternionApplyNormalize(q);
}

// An Euler angle brought into about [−0.0001, 2π].
float wrapAngle(float a) {
    // One turn is added or taken away once, which is enough for the asin and atan2 results passed
    // in, as they lie within ±π. −π/2 becomes about 4.712389, while rounding noise such as
    // −0.00001 stays as it is.
    const double kTwoPi = 6.283185307179586;
    if (a < -0.0001f) {
        return f32(double(a) + kTwoPi);
    }
    if (a > 6.2830853f) {
        return f32(double(a) - kTwoPi);
    }
    return a;
}

}  // namespace

ZEPTQuaternion ZEPFQuaternionBuildFromVector3(ZEPTVector3 v) {
    double x = v.x, y = v.y, z = v.z;
    // fabs keeps the root real when |v| slightly exceeds 1. (0.6, 0, 0) gives w = −0.8.
    return {v.x, v.y, v.z, f32(-std::sqrt(std::fabs(1.0 - x * x - y * y - z * z)))};
}

ZEPTQuaternion ZEPFQuaternionBuildRotation(double angle, ZEPTVector3 axis) {
    // Half the angle is used because ZEPFQuaternionApplyTransform multiplies by the quaternion on
    // both sides. A quarter turn about z gives about (0, 0, 0.7071, 0.7071).
    double s = std::sin(angle / 2.0);
    return {f32(axis.x * s), f32(axis.y * s), f32(axis.z * s), f32(std::cos(angle / 2.0))};
}

ZEPTQuaternion ZEPFQuaternionBuildConjugate(const ZEPTQuaternion& q) { return {-q.x, -q.y, -q.z, q.w}; }

ZEPTQuaternion ZEPFQuaternionBuildNormalized(const ZEPTQuaternion& q) {
    double length = ZEPFQuaternionLength(q);
    if (length == 0.0) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    return {f32(q.x / length), f32(q.y / length), f32(q.z / length), f32(q.w / length)};
}

ZEPTQuaternion ZEPFQuaternionBuildFromMatrix3x3(const ZEPTMatrix3x3& mm) {
    const float* m = mm.m;
    float q[3];
    double w;
    float trace = m[0] + m[4] + m[8];
    // For a rotation the trace is 4w² − 1, so a positive one means w above 0.5 and a division by r
    // = 2w that keeps its precision. The identity has trace 3, r = 2, s = 0.25 and w = 1.
    if (trace > 0.0f) {
        double r = std::sqrt(double(trace) + 1.0);
        double s = 0.5 / r;
        w = r / 2.0;
        q[0] = f32(double(m[5] - m[7]) * s);
        q[1] = f32(double(m[6] - m[2]) * s);
        q[2] = f32(double(m[1] - m[3]) * s);
    } else {
        // w may be near 0 here, so the largest diagonal element picks the component to divide by.
        // A half turn about x has the diagonal (1, −1, −1): i = 0, r = 2, q[0] = 1 and w = 0.
        int i = m[4] > m[0] ? 1 : 0;
        if (m[8] > m[4 * i]) {
            i = 2;
        }
        // j and k follow i cyclically; swapping them would flip the sign of w.
        int j = (i + 1) % 3, k = (j + 1) % 3;
        double r = std::sqrt(double(m[4 * i] - m[4 * j] - m[4 * k]) + 1.0);
        double s = 0.5 / r;
        q[i] = f32(r / 2.0);
        w = double(m[3 * j + k] - m[3 * k + j]) * s;
        q[j] = f32(double(m[3 * i + j] + m[3 * j + i]) * s);
        q[k] = f32(double(m[3 * i + k] + m[3 * k + i]) * s);
    }
    return ZEPFQuaternionBuildNormalized({q[0], q[1], q[2], f32(w)});
}

ZEPTQuaternion ZEPFQuaternionBuildLookAt(ZEPTVector3 f, ZEPTVector3 up) {
    // A frame that fails the look-at's last check leaves the matrix alone: start from the identity.
    ZEPTMatrix3x3 m = ZEPKMatrix3x3Identity;
    ZEPPTMatrix3x3BuildLookAt(m, f, up);
    return ZEPFQuaternionBuildFromMatrix3x3(m);
}

ZEPTQuaternion ZEPFQuaternionBuildFromMatrix4x4(const ZEPTMatrix4x4& m) {
    return ZEPFQuaternionBuildLookAt(ZEPFMatrix4x4QueryColumn3(m, 2), ZEPFMatrix4x4QueryColumn3(m, 1));
}

ZEPTQuaternion ZEPFQuaternionBuildFromToRotation(ZEPTVector3 a, ZEPTVector3 b) {
    return ZEPFQuaternionBuildFromMatrix3x3(ZEPFMatrix3x3BuildFromToRotation(a, b));
}

ZEPTQuaternion ZEPFQuaternionBuildMultiplication(const ZEPTQuaternion& a, const ZEPTQuaternion& b) {
    return narrow(hamilton(widen(a), widen(b)));
}

ZEPTQuaternion ZEPFQuaternionBuildFromEulerAngles(ZEPTVector3 e) {
    double hx = double(e.x) / 2.0, hy = double(e.y) / 2.0, hz = double(e.z) / 2.0;
    ZEPTQuaternion qx = {f32(std::sin(hx)), 0.0f, 0.0f, f32(std::cos(hx))};
    ZEPTQuaternion qy = {0.0f, f32(std::sin(hy)), 0.0f, f32(std::cos(hy))};
    ZEPTQuaternion qz = {0.0f, 0.0f, f32(std::sin(hz)), f32(std::cos(hz))};
    // A vector is turned about z first, then x, then y. ZEPFQuaternionQueryEulerAngles relies on
    // this order when it reads the angles back.
    return ZEPFQuaternionBuildMultiplication(ZEPFQuaternionBuildMultiplication(qy, qx), qz);
}

double ZEPFQuaternionDotProduct(const ZEPTQuaternion& a, const ZEPTQuaternion& b) {
    float sum = a.x * b.x;
    sum += a.y * b.y;
    sum += a.z * b.z;
    sum += a.w * b.w;
    return sum;
}

ZEPTQuaternion ZEPFQuaternionBuildInverse(const ZEPTQuaternion& q) {
    // q must not be zero: k would be infinite and the components NaN.
    double k = 1.0 / ZEPFQuaternionDotProduct(q, q);
    return {f32(-double(q.x) * k), f32(-double(q.y) * k), f32(-double(q.z) * k), f32(double(q.w) * k)};
}

double ZEPFQuaternionLength(const ZEPTQuaternion& q) {
    DQ d = widen(q);
    // Squares of float values neither overflow nor vanish in double, so the length is 0 only when
    // every component is 0, which the exact tests against 0 count on.
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z + d.w * d.w);
}

ZEPTQuaternion& ZEPFQuaternionApplyNormalize(ZEPTQuaternion& q) {
    double length = ZEPFQuaternionLength(q);
    if (length == 0.0) {
        BUXFLog("empty quaternion");
        return q;
    }
    q = {f32(q.x / length), f32(q.y / length), f32(q.z / length), f32(q.w / length)};
    return q;
}

ZEPTQuaternion& ZEPFQuaternionApplyMultiplication(ZEPTQuaternion& q, const ZEPTQuaternion& b) {
    q = ZEPFQuaternionBuildMultiplication(q, b);
    return q;
}

ZEPTQuaternion& ZEPFQuaternionApplyIntegration(ZEPTQuaternion& q, ZEPTVector3 rate, double dt) {
    return integrate(q, rate, dt);
}

ZEPTQuaternion& ZEPFQuaternionApplyAdditionWithScaling(ZEPTQuaternion& q, const ZEPTVector3& v, double s) {
    return integrate(q, v, s);
}

ZEPTVector3 ZEPFQuaternionApplyTransform(const ZEPTQuaternion& q, ZEPTVector3 v) {
    DQ a = widen(q);
    // A q of length L scales the result by L², as nothing is divided out.
    DQ r = hamilton(hamilton(a, {v.x, v.y, v.z, 0.0}), {-a.x, -a.y, -a.z, a.w});
    return {f32(r.x), f32(r.y), f32(r.z)};
}

ZEPTMatrix3x3 ZEPFMatrix3x3BuildFromQuaternion(const ZEPTQuaternion& q) {
    double x = q.x, y = q.y, z = q.z, w = q.w;
    return {{
        f32(1.0 - 2.0 * (y * y + z * z)), f32(2.0 * x * y + 2.0 * w * z), f32(2.0 * x * z - 2.0 * w * y),
        f32(2.0 * x * y - 2.0 * w * z), f32(1.0 - 2.0 * (x * x + z * z)), f32(2.0 * y * z + 2.0 * w * x),
        f32(2.0 * x * z + 2.0 * w * y), f32(2.0 * y * z - 2.0 * w * x), f32(1.0 - 2.0 * (x * x + y * y)),
    }};
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildFromQuaternion(const ZEPTQuaternion& q) {
    ZEPTMatrix3x3 r = ZEPFMatrix3x3BuildFromQuaternion(q);
    ZEPTMatrix4x4 m = ZEPKMatrix4x4Identity;
    for (int c = 0; c < 3; c++) {
        for (int i = 0; i < 3; i++) {
            m.m[4 * c + i] = r.m[3 * c + i];
        }
    }
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildFromQuaternionAndPosition(const ZEPTQuaternion& q, ZEPTVector3 p) {
    ZEPTMatrix4x4 m = ZEPFMatrix4x4BuildFromQuaternion(q);
    m.m[12] = p.x;
    m.m[13] = p.y;
    m.m[14] = p.z;
    return m;
}

ZEPTQuaternion ZEPFQuaternionBuildFromSlerp(const ZEPTQuaternion& a, const ZEPTQuaternion& b, double t) {
    double d = ZEPFQuaternionDotProduct(a, b);
    // The float dot product of nearly equal unit quaternions can round to 1 or beyond, where s
    // would be 0 or NaN.
    if (std::fabs(d) >= 1.0) {
        return a;
    }
    double theta = std::acos(d), s = std::sqrt(1.0 - d * d);
    DQ qa = widen(a), qb = widen(b);
    if (std::fabs(s) < 0.001) {
        return narrow({0.5 * qa.x + 0.5 * qb.x, 0.5 * qa.y + 0.5 * qb.y, 0.5 * qa.z + 0.5 * qb.z, 0.5 * qa.w + 0.5 * qb.w});
    }
    // s is sin θ. With θ = π/2 and t = 0.5 both weights are about 0.7071; at t = 0 they are 1 and
    // 0.
    double ka = std::sin((1.0 - t) * theta) / s, kb = std::sin(t * theta) / s;
    return narrow({qa.x * ka + qb.x * kb, qa.y * ka + qb.y * kb, qa.z * ka + qb.z * kb, qa.w * ka + qb.w * kb});
}

bool ZEPFQuaternionSplitRotation(const ZEPTQuaternion& q, double& angle, ZEPTVector3& axis) {
    if (q.w > 1.0f) {
        return false;
    }
    double w = q.w;
    angle = 2.0 * std::acos(w);
    double s = std::sqrt(1.0 - w * w);
    if (s != 0.0) {
        double k = 1.0 / s;
        axis = {f32(q.x * k), f32(q.y * k), f32(q.z * k)};
    } else {
        // Here w is ±1 and no axis is defined, so callers must expect the zero vector.
        axis = {0.0f, 0.0f, 0.0f};
    }
    return true;
}

bool ZEPFQuaternionQueryEulerAngles(const ZEPTQuaternion& q, ZEPTVector3& e) {
    ZEPTMatrix3x3 r = ZEPFMatrix3x3BuildFromQuaternion(q);
    const float* m = r.m;
    // m[7] is −sin of the x angle. At ±1 the y and z turns share one axis and m[6], m[8], m[1] and
    // m[4] vanish, so z is fixed at 0 and y takes the whole turn.
    bool regular = m[7] > -1.0f && m[7] < 1.0f;
    if (regular) {
        e.x = f32(std::asin(-double(m[7])));
        e.y = f32(std::atan2(double(m[6]), double(m[8])));
        e.z = f32(std::atan2(double(m[1]), double(m[4])));
    } else if (m[7] >= 1.0f) {
        e.x = -1.5707964f;
        e.y = f32(std::atan2(-double(m[3]), double(m[0])));
        e.z = 0.0f;
    } else {
        e.x = 1.5707964f;
        e.y = f32(std::atan2(double(m[3]), double(m[0])));
        e.z = 0.0f;
    }
    e.x = wrapAngle(e.x);
    e.y = wrapAngle(e.y);
    if (regular) {
        e.z = wrapAngle(e.z);
    }
    return regular;
}

ZEPTVector3 ZEPFVector3CloneWithRotation(ZEPTVector3 v, ZEPTVector3 e) {
    return ZEPFQuaternionApplyTransform(ZEPFQuaternionBuildFromEulerAngles(e), v);
}
