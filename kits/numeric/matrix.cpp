// Matrix operations. The precision of each is part of its contract (see matrix.h).
#include "numeric/matrix.h"

#include <cmath>

#include "numeric/quaternion.h"
#include "numeric/vector.h"
#include "numeric/kit_helpers.h"

namespace {

using zep_kit::f32;

// Cross product and normalization kept in double (the view matrix works in double throughout).
struct D3 {
    double x, y, z;
};

D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
D3 widen(ZEPTVector3 v) { return {v.x, v.y, v.z}; }

// The zero vector stays zero; anything else is divided by its length.
D3 unit(D3 v) {
    double length = std::sqrt(dot(v, v));
    if (length == 0.0) {
        return v;
    }
    return {v.x / length, v.y / length, v.z / length};
}

// Determinant of the 3x3 block of M left when row r and column c are taken out, in double.
double minor3(const ZEPTMatrix4x4& m, int r, int c) {
    // Rows and columns compact as they are copied: ri and cj advance only for kept indices. With r
    // = 1 and c = 0, rows 0, 2, 3 land in e's rows 0, 1, 2 and columns 1, 2, 3 in its columns 0,
    // 1, 2. The result carries no sign; the cofactor lambda in
    // ZEPFMatrix4x4BuildInvertAndTranspose adds it.
    double e[3][3];
    for (int i = 0, ri = 0; i < 4; i++) {
        if (i == r) continue;
        for (int j = 0, cj = 0; j < 4; j++) {
            if (j == c) continue;
            e[ri][cj++] = m.m[j * 4 + i];
        }
        ri++;
    }
    return e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
           e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
}

}  // namespace

// --- 3x3 ---

ZEPTMatrix3x3 ZEPFMatrix3x3BuildFrom4x4(const ZEPTMatrix4x4& m) {
    // The 4x4 matrix keeps element (r, c) at c*4 + r, while the 3x3 functions mostly read theirs
    // at r*3 + c. Copying in storage order therefore makes each column of the 4x4 block a row of
    // the result as ZEPFMatrix3x3ApplyTransform reads it; ZEPFMatrix3x3ApplyTransformTranspose
    // applies the block in its 4x4 orientation.
    return {{m.m[0], m.m[1], m.m[2], m.m[4], m.m[5], m.m[6], m.m[8], m.m[9], m.m[10]}};
}

// Divides the adjugate by the determinant. For diag(2, 4, 5) the adjugate diagonal is 20, 10, 8
// and the determinant 40, giving 0.5, 0.25, 0.2. The caller must pass an invertible matrix: a
// determinant of 0 makes k infinite and the elements infinite or NaN. The formula holds for row or
// column storage alike, since the inverse of a transpose is the transpose of the inverse.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildInverse(const ZEPTMatrix3x3& m) {
    const float* a = m.m;
    // Adjugate: the transposed cofactors, each a 2x2 minor in float.
    float adj[9] = {
        a[4] * a[8] - a[5] * a[7], a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
        a[5] * a[6] - a[3] * a[8], a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
        a[3] * a[7] - a[4] * a[6], a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3],
    };
    // One element times a float product of two others, summed in double.
    double det = double(a[0]) * double(a[4] * a[8]) + double(a[1]) * double(a[5] * a[6]) +
                 double(a[2]) * double(a[3] * a[7]) - double(a[2]) * double(a[4] * a[6]) -
                 double(a[1]) * double(a[3] * a[8]) - double(a[0]) * double(a[5] * a[7]);
    double k = 1.0 / det;
    ZEPTMatrix3x3 out;
    for (int i = 0; i < 9; i++) {
        out.m[i] = f32(double(adj[i]) * k);
    }
    return out;
}

ZEPTMatrix3x3 ZEPFMatrix3x3BuildTranspose(const ZEPTMatrix3x3& m) {
    ZEPTMatrix3x3 t;
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            t.m[r * 3 + c] = m.m[c * 3 + r];
        }
    }
    return t;
}

ZEPTMatrix3x3 ZEPFMatrix3x3BuildWithColumns(ZEPTVector3 a, ZEPTVector3 b, ZEPTVector3 c) {
    return {{a.x, b.x, c.x, a.y, b.y, c.y, a.z, b.z, c.z}};
}

// Completes v to three mutually perpendicular columns. v must already have unit length: it is
// stored as given, and w = v × u inherits its length.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildOrthonormalBasis(ZEPTVector3 v) {
    ZEPTVector3 u;
    // u is perpendicular to v by swapping two components and negating one, leaving out the smaller
    // of x and y. For a unit v the remaining sum of squares is then at least 1/2, so the root
    // never comes close to zero. A zero v would divide by zero.
    if (std::fabs(v.x) > std::fabs(v.y)) {
        float sum = v.x * v.x + v.z * v.z;
        double k = 1.0 / std::sqrt(double(sum));
        u = {f32(k * v.z), 0.0f, f32(-k * v.x)};
    } else {
        float sum = v.y * v.y + v.z * v.z;
        double k = 1.0 / std::sqrt(double(sum));
        u = {0.0f, f32(-k * v.z), f32(k * v.y)};
    }
    ZEPTVector3 w = {v.y * u.z - v.z * u.y, v.z * u.x - v.x * u.z, v.x * u.y - v.y * u.x};  // float
    float ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    // v goes into the column of its largest component, so (0, 0, 1) stays the third column, with u
    // = (0, -1, 0) and w = (1, 0, 0). Both tests are strict: a tie between y and z, as in (0, 0.7,
    // 0.7), falls through to the last return and puts v first.
    if (az > ax && az > ay) {
        return ZEPFMatrix3x3BuildWithColumns(u, w, v);
    }
    if (ay > ax && ay > az) {
        return ZEPFMatrix3x3BuildWithColumns(u, v, w);
    }
    return ZEPFMatrix3x3BuildWithColumns(v, u, w);
}

// Multiplying this matrix by p with ZEPFMatrix3x3ApplyTransform gives the cross product v × p.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildSkewSymmetric(ZEPTVector3 v) { return {{0, -v.z, v.y, v.z, 0, -v.x, -v.y, v.x, 0}}; }

// Expects unit vectors, since e serves as the cosine of the angle between them and the length of v
// as its sine. For a = (1, 0, 0) and b = (0, 1, 0), v is (0, 0, 1), e is 0 and h is 1, so m[1] = 1
// and m[3] = -1: ZEPFMatrix3x3ApplyTransformTranspose takes a to b, and
// ZEPFMatrix3x3ApplyTransform takes b to a.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildFromToRotation(ZEPTVector3 a, ZEPTVector3 b) {
    const double kNearOne = 0.9999999999999998;  // 1 − 2^−52
    const double kTiny = 2.220446049250313e-16;  // 2^−52
    ZEPTVector3 v = ZEPFVector3BuildCrossProduct(a, b);
    double e = ZEPFVector3DotProduct(a, b);
    ZEPTMatrix3x3 out;
    // Parallel and opposite vectors are handled first because their cross product vanishes and h
    // below would divide by zero.
    if (e > kNearOne) {
        return ZEPKMatrix3x3Identity;
    }
    if (e < -kNearOne) {
        // Opposite vectors: the half turn about an axis u perpendicular to a.
        D3 ad = widen(a);
        D3 t = {0.0, ad.z, -ad.y};  // a × (1, 0, 0)
        // The first cross product vanishes when a lies along x; the y axis is then certain to be
        // far from parallel to it.
        if (dot(t, t) < kTiny) {
            t = {-ad.z, 0.0, ad.x};  // a × (0, 1, 0)
        }
        t = unit(t);
        D3 u = cross(t, ad);
        double uu[3] = {u.x, u.y, u.z}, aa[3] = {ad.x, ad.y, ad.z}, tt[3] = {t.x, t.y, t.z};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                // With u, a and t orthonormal, uuᵀ + aaᵀ + ttᵀ is the identity, so this equals
                // 2uuᵀ − I: u is kept while a and t are reversed. The matrix is symmetric, so its
                // storage order does not matter.
                out.m[3 * i + j] = f32(uu[i] * uu[j] - aa[i] * aa[j] - tt[i] * tt[j]);
            }
        }
        return out;
    }
    double vx = v.x, vy = v.y, vz = v.z;
    // For unit vectors this equals 1 / (1 + e), as the squared length of v is 1 − e².
    double h = (1.0 - e) / (vx * vx + vy * vy + vz * vz);
    out.m[0] = f32(e + h * vx * vx);
    out.m[1] = f32(h * vx * vy + vz);
    out.m[2] = f32(h * vx * vz - vy);
    out.m[3] = f32(h * vx * vy - vz);
    out.m[4] = f32(e + h * vy * vy);
    out.m[5] = f32(h * vy * vz + vx);
    out.m[6] = f32(h * vx * vz + vy);
    out.m[7] = f32(h * vy * vz - vx);
    out.m[8] = f32(e + h * vz * vz);
    return out;
}

// Builds the columns side, up and forward from f, which need not be normalized. It fails when f is
// too short or when up × f is, meaning that up is nearly parallel to f or very short itself; both
// cases write the identity.
bool ZEPPTMatrix3x3BuildLookAt(ZEPTMatrix3x3& out, ZEPTVector3 f, ZEPTVector3 up) {
    const float kShort = 1e-5f;
    float length = f32(ZEPFVector3Length(f));
    if (length < kShort) {
        out = ZEPKMatrix3x3Identity;
        return false;
    }
    float k = 1.0f / length;
    f = {f.x * k, f.y * k, f.z * k};
    ZEPTVector3 s = ZEPFVector3BuildCrossProduct(up, f);
    length = f32(ZEPFVector3Length(s));
    if (length < kShort) {
        out = ZEPKMatrix3x3Identity;
        return false;
    }
    k = 1.0f / length;
    s = {s.x * k, s.y * k, s.z * k};
    ZEPTVector3 u = ZEPFVector3BuildCrossProduct(f, s);
    // u should have unit length because f and s are perpendicular unit vectors. If rounding or odd
    // input breaks that, out keeps its previous value, unlike the two failures above, which write
    // the identity.
    if (std::fabs(ZEPFVector3DotProduct(u, u) - 1.0) > double(kShort)) {
        return false;
    }
    out = ZEPFMatrix3x3BuildWithColumns(s, u, f);
    return true;
}

// The product applies b first and then a when used with ZEPFMatrix3x3ApplyTransform. Each sum is
// gathered in float, in the order of k, unlike the 4x4 product, which sums in double; changing
// either alters the last bits of the results.
ZEPTMatrix3x3 ZEPFMatrix3x3BuildMultiplication(const ZEPTMatrix3x3& a, const ZEPTMatrix3x3& b) {
    ZEPTMatrix3x3 p;
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            float sum = a.m[r * 3] * b.m[c];
            sum += a.m[r * 3 + 1] * b.m[3 + c];
            sum += a.m[r * 3 + 2] * b.m[6 + c];
            p.m[r * 3 + c] = sum;
        }
    }
    return p;
}

ZEPTMatrix3x3 ZEPFMatrix3x3BuildAddition(const ZEPTMatrix3x3& a, const ZEPTMatrix3x3& b) {
    ZEPTMatrix3x3 p;
    for (int i = 0; i < 9; i++) {
        p.m[i] = a.m[i] + b.m[i];
    }
    return p;
}

ZEPTMatrix3x3& ZEPFMatrix3x3ApplyScalarScaling(ZEPTMatrix3x3& m, double s) {
    for (float& e : m.m) {
        e = f32(double(e) * s);
    }
    return m;
}

ZEPTVector3 ZEPFMatrix3x3ApplyTransform(const ZEPTMatrix3x3& m, ZEPTVector3 v) {
    const float* a = m.m;
    return {a[0] * v.x + a[1] * v.y + a[2] * v.z, a[3] * v.x + a[4] * v.y + a[5] * v.z,
            a[6] * v.x + a[7] * v.y + a[8] * v.z};
}

// Multiplies by the transpose without building it. For a matrix with orthonormal columns this
// undoes ZEPFMatrix3x3ApplyTransform.
ZEPTVector3 ZEPFMatrix3x3ApplyTransformTranspose(const ZEPTMatrix3x3& m, ZEPTVector3 v) {
    const float* a = m.m;
    return {a[0] * v.x + a[3] * v.y + a[6] * v.z, a[1] * v.x + a[4] * v.y + a[7] * v.z,
            a[2] * v.x + a[5] * v.y + a[8] * v.z};
}

// --- 4x4 ---

ZEPTMatrix4x4 ZEPFMatrix4x4BuildTranspose(const ZEPTMatrix4x4& m) {
    ZEPTMatrix4x4 t;
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            t.m[r * 4 + c] = m.m[c * 4 + r];
        }
    }
    return t;
}

// The offset goes into elements 12 to 14, the top of the fourth column, where
// ZEPFMatrix4x4ApplyTransform adds it unscaled.
ZEPTMatrix4x4 ZEPFMatrix4x4BuildTranslation(ZEPTVector3 v) {
    ZEPTMatrix4x4 m = ZEPKMatrix4x4Identity;
    m.m[12] = v.x;
    m.m[13] = v.y;
    m.m[14] = v.z;
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildFrustum(float l, float r, float b, float t, float n, float f) {
    // Sums, differences, 2n and 2fn in float; each quotient in double.
    float rl = r - l, tb = t - b, fn = f - n;
    // The -1 at m[11] copies −z into w, so the later division by w gives the perspective. Depth −n
    // maps to -1 and −f to 1: with n = 1 and f = 3, m[10] is -2 and m[14] is -3, so z = -3 gives 6
    // − 3 = 3 over w = 3. The bounds of each pair must differ, or a quotient divides by zero.
    ZEPTMatrix4x4 m = {};
    m.m[0] = f32(double(2.0f * n) / double(rl));
    m.m[5] = f32(double(2.0f * n) / double(tb));
    m.m[8] = f32(double(r + l) / double(rl));
    m.m[9] = f32(double(t + b) / double(tb));
    m.m[10] = f32(-double(f + n) / double(fn));
    m.m[11] = -1.0f;
    m.m[14] = f32(-double(2.0f * f * n) / double(fn));
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildPerspective(float fovy, float aspect, float n, float f) {
    // fovy is the full vertical angle in degrees; dividing by 360 instead of 180 halves it along
    // with the conversion to radians. 90 degrees with n = 1 gives h = 1, and an aspect of 2 gives
    // w = 2.
    double h = std::tan(double(fovy) * M_PI / 360.0) * double(n);
    double w = double(aspect) * h;
    float hf = f32(h), wf = f32(w);
    return ZEPFMatrix4x4BuildFrustum(-wf, wf, -hf, hf, n, f);
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildOrthographic(float l, float r, float b, float t, float n, float f) {
    float rl = r - l, tb = t - b, fn = f - n;
    // No perspective here: w stays 1 and depth is linear. With n = 1 and f = 3, m[10] is -1 and
    // m[14] is -2, so z = -1 maps to -1 and z = -3 to 1.
    ZEPTMatrix4x4 m = {};
    m.m[0] = f32(2.0 / double(rl));
    m.m[5] = f32(2.0 / double(tb));
    m.m[10] = f32(-2.0 / double(fn));
    m.m[12] = f32(-double(r + l) / double(rl));
    m.m[13] = f32(-double(t + b) / double(tb));
    m.m[14] = f32(-double(f + n) / double(fn));
    m.m[15] = 1.0f;
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildLookAt(ZEPTVector3 eye, ZEPTVector3 center, ZEPTVector3 up) {
    // With eye and center equal there is no viewing direction, and the identity is returned
    // without moving the eye to the origin.
    if (eye.x == center.x && eye.y == center.y && eye.z == center.z) {
        return ZEPKMatrix4x4Identity;
    }
    D3 e = widen(eye), c = widen(center);
    // z points from center back to eye, so the view looks along −z. If up is exactly parallel to
    // it, x and y become zero vectors and the matrix is singular, though free of NaN because
    // unit() leaves zero alone.
    D3 z = unit({e.x - c.x, e.y - c.y, e.z - c.z});
    D3 x = unit(cross(widen(up), z));
    D3 y = unit(cross(z, x));
    ZEPTMatrix4x4 m = {};
    m.m[0] = f32(x.x), m.m[4] = f32(x.y), m.m[8] = f32(x.z);
    m.m[1] = f32(y.x), m.m[5] = f32(y.y), m.m[9] = f32(y.z);
    m.m[2] = f32(z.x), m.m[6] = f32(z.y), m.m[10] = f32(z.z);
    // These offsets take eye to the origin. They use the axes still in double, before rounding to
    // float.
    m.m[12] = f32(-dot(x, e));
    m.m[13] = f32(-dot(y, e));
    m.m[14] = f32(-dot(z, e));
    m.m[15] = 1.0f;
    return m;
}

// Element (r, c) is row r of a times column c of b, so b acts on a vector first.
ZEPTMatrix4x4 ZEPFMatrix4x4BuildMultiplication(const ZEPTMatrix4x4& a, const ZEPTMatrix4x4& b) {
    ZEPTMatrix4x4 p;
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            double sum = 0.0;
            for (int k = 0; k < 4; k++) {
                sum += double(a.m[k * 4 + r]) * double(b.m[c * 4 + k]);
            }
            p.m[c * 4 + r] = f32(sum);
        }
    }
    return p;
}

// Scales all sixteen elements, the translation and last row included; ZEPFMatrix4x4ApplyScaling is
// the one that scales along the axes.
ZEPTMatrix4x4& ZEPTMatrix4x4ApplyScalarScaling(ZEPTMatrix4x4& m, double s) {
    for (float& e : m.m) {
        e = f32(double(e) * s);
    }
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildInverse(const ZEPTMatrix4x4& m) {
    // Laplace expansion over the 2x2 minors of the first two and the last two rows, in double.
    // a(r, c) is row r, column c.
    auto a = [&m](int r, int c) { return double(m.m[c * 4 + r]); };
    // The s values are minors of rows 0 and 1, the c values of rows 2 and 3, over column pairs
    // numbered 01, 02, 03, 12, 13, 23. The determinant pairs each s with the c of the two other
    // columns, hence indices that add up to 5. For diag(2, 4, 5, 1), s0 = 8 and c5 = 5 give 40,
    // and b[0][0] = 4 · 5 / 40 = 0.5.
    double s0 = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1);
    double s1 = a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2);
    double s2 = a(0, 0) * a(1, 3) - a(1, 0) * a(0, 3);
    double s3 = a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2);
    double s4 = a(0, 1) * a(1, 3) - a(1, 1) * a(0, 3);
    double s5 = a(0, 2) * a(1, 3) - a(1, 2) * a(0, 3);
    double c5 = a(2, 2) * a(3, 3) - a(3, 2) * a(2, 3);
    double c4 = a(2, 1) * a(3, 3) - a(3, 1) * a(2, 3);
    double c3 = a(2, 1) * a(3, 2) - a(3, 1) * a(2, 2);
    double c2 = a(2, 0) * a(3, 3) - a(3, 0) * a(2, 3);
    double c1 = a(2, 0) * a(3, 2) - a(3, 0) * a(2, 2);
    double c0 = a(2, 0) * a(3, 1) - a(3, 0) * a(2, 1);
    // Singularity is not reported: a zero determinant makes k infinite.
    // ZEPFMatrix4x4BuildInvertAndTranspose is the variant that tests for it.
    double k = 1.0 / (s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0);
    double b[4][4];
    b[0][0] = (a(1, 1) * c5 - a(1, 2) * c4 + a(1, 3) * c3) * k;
    b[0][1] = (-a(0, 1) * c5 + a(0, 2) * c4 - a(0, 3) * c3) * k;
    b[0][2] = (a(3, 1) * s5 - a(3, 2) * s4 + a(3, 3) * s3) * k;
    b[0][3] = (-a(2, 1) * s5 + a(2, 2) * s4 - a(2, 3) * s3) * k;
    b[1][0] = (-a(1, 0) * c5 + a(1, 2) * c2 - a(1, 3) * c1) * k;
    b[1][1] = (a(0, 0) * c5 - a(0, 2) * c2 + a(0, 3) * c1) * k;
    b[1][2] = (-a(3, 0) * s5 + a(3, 2) * s2 - a(3, 3) * s1) * k;
    b[1][3] = (a(2, 0) * s5 - a(2, 2) * s2 + a(2, 3) * s1) * k;
    b[2][0] = (a(1, 0) * c4 - a(1, 1) * c2 + a(1, 3) * c0) * k;
    b[2][1] = (-a(0, 0) * c4 + a(0, 1) * c2 - a(0, 3) * c0) * k;
    b[2][2] = (a(3, 0) * s4 - a(3, 1) * s2 + a(3, 3) * s0) * k;
    b[2][3] = (-a(2, 0) * s4 + a(2, 1) * s2 - a(2, 3) * s0) * k;
    b[3][0] = (-a(1, 0) * c3 + a(1, 1) * c1 - a(1, 2) * c0) * k;
    b[3][1] = (a(0, 0) * c3 - a(0, 1) * c1 + a(0, 2) * c0) * k;
    b[3][2] = (-a(3, 0) * s3 + a(3, 1) * s1 - a(3, 2) * s0) * k;
    b[3][3] = (a(2, 0) * s3 - a(2, 1) * s1 + a(2, 2) * s0) * k;
    ZEPTMatrix4x4 out;
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            out.m[c * 4 + r] = f32(b[r][c]);
        }
    }
    return out;
}

ZEPTMatrix4x4& ZEPFMatrix4x4QueryInverse(const ZEPTMatrix4x4& m, ZEPTMatrix4x4& out) {
    // The inverse is complete before it is assigned, so out may be m itself.
    out = ZEPFMatrix4x4BuildInverse(m);
    return out;
}

// Replaces m by m · R, so the rotation acts before whatever m already did. The angle is in radians
// and the axis may have any length but zero, which would divide 0 by 0.
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyRotation(ZEPTMatrix4x4& m, float angle, ZEPTVector3 axis) {
    D3 u = widen(axis);
    double length = std::sqrt(dot(u, u));
    if (length != 1.0) {
        u = {u.x / length, u.y / length, u.z / length};
    }
    double c = std::cos(double(angle)), s = std::sin(double(angle)), d = 1.0 - c;
    double x = u.x, y = u.y, z = u.z;
    double R[3][3] = {
        {x * x * d + c, x * y * d - z * s, x * z * d + y * s},
        {x * y * d + z * s, y * y * d + c, y * z * d - x * s},
        {x * z * d - y * s, y * z * d + x * s, z * z * d + c},
    };
    // Each new column mixes the three old ones, so they are saved before being overwritten. The
    // fourth column, the translation, is untouched by a rotation on the right. A quarter turn
    // about z makes column 0 the old column 1, and column 1 the negated old column 0.
    double old[12];
    for (int i = 0; i < 12; i++) {
        old[i] = m.m[i];
    }
    for (int j = 0; j < 3; j++) {
        for (int r = 0; r < 4; r++) {
            double sum = 0.0;
            for (int k = 0; k < 3; k++) {
                sum += old[k * 4 + r] * R[k][j];
            }
            m.m[j * 4 + r] = f32(sum);
        }
    }
    return m;
}

ZEPTMatrix4x4 ZEPFMatrix4x4BuildRotation(float angle, ZEPTVector3 axis) {
    ZEPTMatrix4x4 m = ZEPKMatrix4x4Identity;
    return ZEPFMatrix4x4ApplyRotation(m, angle, axis);
}

ZEPTMatrix4x4& ZEPFMatrix4x4ApplyTranslation(ZEPTMatrix4x4& m, ZEPTVector3 v) {
    for (int i = 0; i < 4; i++) {
        // This is m times a translation, so v is measured along m's own axes: with a scale of 2
        // and an offset of 1 in x, moving by 3 gives 2 · 3 + 1 = 7. Each pass reads and writes row
        // i only, so no copy is needed.
        m.m[12 + i] = f32(double(m.m[i]) * v.x + double(m.m[4 + i]) * v.y + double(m.m[8 + i]) * v.z + double(m.m[12 + i]));
    }
    return m;
}

// Multiplies by a scaling on the right: the first three columns are scaled and the translation
// stays.
ZEPTMatrix4x4& ZEPFMatrix4x4ApplyScaling(ZEPTMatrix4x4& m, ZEPTVector3 v) {
    for (int i = 0; i < 4; i++) {
        m.m[i] *= v.x;
        m.m[4 + i] *= v.y;
        m.m[8 + i] *= v.z;
    }
    return m;
}

ZEPTMatrix4x4& ZEPFMatrix4x4ApplyMultiplication(ZEPTMatrix4x4& m, const ZEPTMatrix4x4& b) {
    m = ZEPFMatrix4x4BuildMultiplication(m, b);
    return m;
}

bool ZEPFMatrix4x4BuildInvertAndTranspose(const ZEPTMatrix4x4& m, ZEPTMatrix4x4& out) {
    // cofactor(r, c) of element (r, c), which lies at m[c*4 + r].
    auto cofactor = [&m](int r, int c) { return ((r + c) % 2 == 0 ? 1.0 : -1.0) * minor3(m, r, c); };
    double first[4];
    // out is cleared while m is still to be read, so the two must be different matrices.
    out = {};
    for (int c = 0; c < 4; c++) {
        first[c] = cofactor(0, c);
        out.m[c * 4] = f32(first[c]);
    }
    double det = double(m.m[0]) * first[0] + double(m.m[4]) * first[1] + double(m.m[8]) * first[2] + double(m.m[12]) * first[3];
    // On failure out holds the first row of cofactors and zeros elsewhere. The limit is absolute,
    // so scale counts: an affine matrix scaling uniformly by 0.004 has determinant 6.4e-8 and is
    // turned down.
    if (std::fabs(det) < 1.1920928955078125e-07) {
        return false;
    }
    // The inverse holds cofactor(c, r) / det at row r, column c; its transpose cofactor(r, c) / det.
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            double cof = r == 0 ? first[c] : cofactor(r, c);
            out.m[c * 4 + r] = f32(cof / det);
        }
    }
    return true;
}

// Treats v as a point with w = 1 and ignores the last row, so there is no division by w.
// Projections need ZEPFMatrix4x4ApplyTransform4.
ZEPTVector3 ZEPFMatrix4x4ApplyTransform(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    const float* a = m.m;
    double x = v.x, y = v.y, z = v.z;
    return {f32(a[0] * x + a[4] * y + a[8] * z + a[12]), f32(a[1] * x + a[5] * y + a[9] * z + a[13]),
            f32(a[2] * x + a[6] * y + a[10] * z + a[14])};
}

// Leaves out the translation, as for w = 0, but keeps any scale or shear in the matrix.
ZEPTVector3 ZEPFMatrix4x4ApplyTransformToVector(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    const float* a = m.m;
    double x = v.x, y = v.y, z = v.z;
    return {f32(a[0] * x + a[4] * y + a[8] * z), f32(a[1] * x + a[5] * y + a[9] * z), f32(a[2] * x + a[6] * y + a[10] * z)};
}

// Goes through a quaternion built from m instead of multiplying by its 3x3 block as
// ZEPFMatrix4x4ApplyTransformToVector does.
ZEPTVector3 ZEPFMatrix4x4ApplyTransformToDirection(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    ZEPTQuaternion q = ZEPFQuaternionBuildFromMatrix4x4(m);
    return ZEPFQuaternionApplyTransform(q, v);
}

ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransform(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    // Every call inverts the matrix anew; for many points, invert once and use
    // ZEPFMatrix4x4ApplyTransform. m must be invertible.
    return ZEPFMatrix4x4ApplyTransform(ZEPFMatrix4x4BuildInverse(m), v);
}

ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransformToVector(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    return ZEPFMatrix4x4ApplyTransformToVector(ZEPFMatrix4x4BuildInverse(m), v);
}

ZEPTVector3 ZEPFMatrix4x4ApplyInverseTransformToDirection(const ZEPTMatrix4x4& m, ZEPTVector3 v) {
    ZEPTQuaternion q = ZEPFQuaternionBuildFromMatrix4x4(m);
    return ZEPFQuaternionApplyTransform(ZEPFQuaternionBuildInverse(q), v);
}

ZEPTVector4 ZEPFMatrix4x4ApplyTransform4(const ZEPTMatrix4x4& m, ZEPTVector4 v) {
    const float* a = m.m;
    double x = v.x, y = v.y, z = v.z, w = v.w;
    return {f32(a[0] * x + a[4] * y + a[8] * z + a[12] * w), f32(a[1] * x + a[5] * y + a[9] * z + a[13] * w),
            f32(a[2] * x + a[6] * y + a[10] * z + a[14] * w), f32(a[3] * x + a[7] * y + a[11] * z + a[15] * w)};
}

ZEPTVector3 ZEPFMatrix4x4ApplyUnproject(const ZEPTMatrix4x4& modelView, const ZEPTMatrix4x4& projection,
                                        ZEPTVector4 viewport, ZEPTVector3 window) {
    // Maps window coordinates to the range -1 to 1, with viewport holding x, y, width and height.
    // At x = 600 in a viewport starting at 0 and 800 wide, the result is 2 · 600 / 800 − 1 = 0.5.
    // Depth is taken to run from 0 to 1.
    float x = f32(2.0 * double(window.x - viewport.x) / double(viewport.z) - 1.0);
    float y = f32(2.0 * double(window.y - viewport.y) / double(viewport.w) - 1.0);
    float z = f32(2.0 * double(window.z) - 1.0);
    // projection · modelView applies modelView first; its inverse undoes both in one step, and the
    // division by w below completes the way back from the perspective.
    ZEPTMatrix4x4 q = ZEPFMatrix4x4BuildInverse(ZEPFMatrix4x4BuildMultiplication(projection, modelView));
    ZEPTVector4 p = ZEPFMatrix4x4ApplyTransform4(q, {x, y, z, 1.0f});
    float k = 1.0f / p.w;
    return {p.x * k, p.y * k, p.z * k};
}

// Steps of 4 move across columns in this storage, so i = 0 returns m[0], m[4], m[8]: the first
// three elements of row i as the other 4x4 functions index it. i is not checked and should be 0 to
// 3.
ZEPTVector3 ZEPFMatrix4x4QueryColumn3(const ZEPTMatrix4x4& m, uint32_t i) { return {m.m[i], m.m[i + 4], m.m[i + 8]}; }
