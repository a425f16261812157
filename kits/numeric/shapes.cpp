// Shapes: spheres, planes, rays and boxes (see shapes.h for the sign each plane operation uses).
#include "numeric/shapes.h"

#include <cmath>

#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/vector.h"
#include "numeric/kit_helpers.h"

namespace {

using zep_kit::f32;

// Sign triples ordering the corners of an oriented box: bit 0 of the index negates x, bit 1 y,
// bit 2 z.
const double kExtentVectors[8][3] = {
    {1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {-1, -1, 1}, {1, 1, -1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1},
};

using zep_kit::boxAroundSphere;

// The box from lo to hi.
ZEPTAABox boxBetween(ZEPTVector3 lo, ZEPTVector3 hi) {
    // Extents are half sizes, so x from −1 to 5 gives center 2 and extent 3; a hi below lo gives a
    // negative extent.
    return {{(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f},
            {(hi.x - lo.x) * 0.5f, (hi.y - lo.y) * 0.5f, (hi.z - lo.z) * 0.5f}};
}

// Component-wise maximum (first) and minimum (second) of the corners, from corner 0 on.
void cornerBounds(const ZEPTORBox& box, ZEPTVector3& most, ZEPTVector3& least) {
    ZEPTVector3 c[8];
    ZEPFORBoxQueryCorners(box, c);
    most = least = c[0];
    for (int k = 1; k < 8; k++) {
        ZEPTVector3 p = c[k];
        if (p.x > most.x) most.x = p.x;
        if (p.y > most.y) most.y = p.y;
        if (p.z > most.z) most.z = p.z;
        if (p.x < least.x) least.x = p.x;
        if (p.y < least.y) least.y = p.y;
        if (p.z < least.z) least.z = p.z;
    }
}

}  // namespace

// --- Spheres ---

ZEPTSphere ZEPFSphereBuildEnclosing(const ZEPTSphere& a, const ZEPTSphere& b) {
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(b.center, a.center);
    double d2 = ZEPFVector3LengthSquared(d);
    float r = b.radius - a.radius;
    // The center distance is at most the difference of the radii exactly when the larger sphere
    // holds the smaller. Equal centers also end here, so they never reach the division by
    // distance.
    if (d2 <= double(r) * double(r)) {
        return b.radius >= a.radius ? b : a;  // one holds the other
    }
    double distance = std::sqrt(d2);
    // The new diameter spans the far sides of both spheres. Radii 1 and 1 with centers 4 apart
    // give radius (1 + 4 + 1) / 2 = 3, and the center then moves by (3 − 1) / 4 = 0.5 of d, to the
    // middle.
    ZEPTSphere out = {a.center, f32((double(a.radius) + distance + double(b.radius)) * 0.5)};
    if (distance > 0.0) {
        ZEPFVector3ApplyAdditionWithScaling(out.center, d, (double(out.radius) - double(a.radius)) / distance);
    }
    return out;
}

bool ZEPFSphereCheckForOverlap(const ZEPTSphere& a, const ZEPTSphere& b) {
    double sum = a.radius + b.radius;
    // The comparison is strict, so spheres that only touch do not overlap: radii 1 and 2 with
    // centers 3 apart compare 9 > 9.
    return sum * sum > ZEPFVector3DistanceSquared(a.center, b.center);
}

bool ZEPFSphereCheckForEnclosing(const ZEPTSphere& a, const ZEPTSphere& b) {
    float ra2 = a.radius * a.radius, rb2 = b.radius * b.radius;
    return double(ra2) > ZEPFVector3DistanceSquared(a.center, b.center) + double(rb2);
}

double ZEPFSphereComputeVolume(const ZEPTSphere& s) {
    double r = s.radius;
    return 4.18878915758884 * r * r * r;
}

double ZEPFSphereComputeGrowthForEnclosing(const ZEPTSphere& a, const ZEPTSphere& b) {
    float r = ZEPFSphereBuildEnclosing(a, b).radius;
    // Growth is measured in squared radii, not in volume: going from radius 1 to 3 gives 9 − 1 =
    // 8. It is 0 when a already holds b.
    return r * r - a.radius * a.radius;
}

double ZEPFSphereComputeDistanceToPoint(const ZEPTSphere& s, ZEPTVector3 p) {
    // The difference is negative inside the sphere, which counts as distance 0.
    double d = ZEPFVector3Distance(s.center, p) - double(s.radius);
    return d > 0.0 ? d : 0.0;
}

// --- Planes ---

ZEPTPlane ZEPFPlaneBuildFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2) {
    ZEPTVector3 n = ZEPFVectorBuildNormalizedFromTriangle(p0, p1, p2);
    return {n, f32(ZEPFVector3DotProduct(n, p0))};
}

ZEPTPlane ZEPFPlaneBuildFromPointAndNormal(ZEPTVector3 p, ZEPTVector3 n) { return {n, f32(ZEPFVector3DotProduct(n, p))}; }

double ZEPFPlaneComputeDistanceToPoint(const ZEPTPlane& plane, ZEPTVector3 p) {
    // The value is signed: positive on the side the normal points to and 0 where normal · p =
    // −offset. It is a true distance only for a unit normal.
    return ZEPFVector3DotProduct(plane.normal, p) + double(plane.offset);
}

bool ZEPFPlaneCheckPointIsBefore(const ZEPTPlane& plane, ZEPTVector3 p) { return ZEPFPlaneComputeDistanceToPoint(plane, p) > 0.0; }

bool ZEPFPlaneCheckPointIsBehind(const ZEPTPlane& plane, ZEPTVector3 p) { return ZEPFPlaneComputeDistanceToPoint(plane, p) < 0.0; }

bool ZEPFPlaneCheckPointsOnSameSide(const ZEPTPlane& plane, ZEPTVector3 p, ZEPTVector3 q) {
    float dp = f32(ZEPFPlaneComputeDistanceToPoint(plane, p));
    float dq = f32(ZEPFPlaneComputeDistanceToPoint(plane, q));
    return (dp > 0.0f && dq > 0.0f) || (dp < 0.0f && dq < 0.0f);
}

ZEPTVector3 ZEPFPlaneComputeProjectedPoint(const ZEPTPlane& plane, ZEPTVector3 p) {
    // This needs a unit normal, since a value already scaled by the normal's length is multiplied
    // by the normal again.
    return ZEPFVector3BuildSubstractionWithScaling(p, plane.normal, ZEPFPlaneComputeDistanceToPoint(plane, p));
}

const ZEPTPlane& ZEPFPlaneComputeTransform(const ZEPTMatrix4x4&, const ZEPTPlane& plane) { return plane; }

// --- Rays ---

ZEPTVector3 ZEPFRayComputeProjectedPoint(const ZEPTRay& ray, double t) {
    return ZEPFVector3BuildAdditionWithScaling(ray.origin, ray.direction, t);
}

double ZEPFRayComputeDistanceToPoint(const ZEPTRay& ray, ZEPTVector3 p) {
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(p, ray.origin);
    // Dividing by direction · direction lets the direction have any length but 0. t may be
    // negative, so the whole line counts, not just the part ahead of the origin.
    double t = ZEPFVector3DotProduct(d, ray.direction) / ZEPFVector3DotProduct(ray.direction, ray.direction);
    ZEPTVector3 q = ZEPFRayComputeProjectedPoint(ray, t);
    // The squared distance is returned, with no root taken. From the origin along (2, 0, 0), p =
    // (4, 3, 0) gives t = 8 / 4 = 2, the foot (4, 0, 0) and the result 9.
    return ZEPFVector3LengthSquared(ZEPFVector3BuildSubstraction(p, q));
}

// --- Axis-aligned boxes ---

ZEPTVector3 ZEPFAABoxQueryMinimalPoint(const ZEPTAABox& box) { return ZEPFVector3BuildSubstraction(box.center, box.extent); }

ZEPTVector3 ZEPFAABoxQueryMaximalPoint(const ZEPTAABox& box) { return ZEPFVector3BuildAddition(box.center, box.extent); }

void ZEPFAABoxQueryMinMaxPoints(const ZEPTAABox& box, ZEPTVector3& min, ZEPTVector3& max) {
    min = ZEPFAABoxQueryMinimalPoint(box);
    max = ZEPFAABoxQueryMaximalPoint(box);
}

void ZEPFAABoxQueryMinMaxPointsFromArray(const ZEPTVector3* points, uint32_t n, ZEPTVector3& min, ZEPTVector3& max) {
    // min and max stay unwritten for an empty array, so the caller must set them or check n first.
    if (n == 0) {
        return;
    }
    min = max = points[0];
    for (uint32_t i = 1; i < n; i++) {
        ZEPTVector3 p = points[i];
        if (p.x < min.x) min.x = p.x;
        if (p.y < min.y) min.y = p.y;
        if (p.z < min.z) min.z = p.z;
        if (p.x > max.x) max.x = p.x;
        if (p.y > max.y) max.y = p.y;
        if (p.z > max.z) max.z = p.z;
    }
}

ZEPTAABox ZEPFAABoxBuildEnclosingPoint(const ZEPTAABox& box, ZEPTVector3 p) {
    // Only the sides that p lies beyond move. A box with x from −1 to 1 and p.x = 3 give −1 to 3,
    // so center 1 and extent 2.
    ZEPTVector3 lo = ZEPFVector3BuildMinimum(ZEPFAABoxQueryMinimalPoint(box), p);
    ZEPTVector3 hi = ZEPFVector3BuildMaximum(ZEPFAABoxQueryMaximalPoint(box), p);
    return boxBetween(lo, hi);
}

ZEPTAABox ZEPFAABoxBuildEnclosing(const ZEPTAABox& a, const ZEPTAABox& b) {
    // Two opposite corners of b are enough, because an axis-aligned box that holds both holds all
    // of b.
    ZEPTAABox out = ZEPFAABoxBuildEnclosingPoint(a, ZEPFAABoxQueryMinimalPoint(b));
    return ZEPFAABoxBuildEnclosingPoint(out, ZEPFAABoxQueryMaximalPoint(b));
}

ZEPTAABox ZEPFAABoxBuildEnclosingSphere(const ZEPTAABox& box, const ZEPTSphere& s) {
    return ZEPFAABoxBuildEnclosing(box, boxAroundSphere(s));
}

ZEPTAABox ZEPFAABoxBuildExpension(const ZEPTAABox& box, double s) {
    // s is added at both ends of an axis, so each side grows by 2s. A negative s shrinks the box,
    // and one larger in size than an extent makes that extent negative.
    return {box.center, {f32(double(box.extent.x) + s), f32(double(box.extent.y) + s), f32(double(box.extent.z) + s)}};
}

ZEPTAABox& ZEPFAABoxApplyExpension(ZEPTAABox& box, double s) {
    box = ZEPFAABoxBuildExpension(box, s);
    return box;
}

bool ZEPFAABoxCheckPointIsInside(const ZEPTAABox& box, ZEPTVector3 p) {
    ZEPTVector3 lo, hi;
    ZEPFAABoxQueryMinMaxPoints(box, lo, hi);
    // Points on a face count as inside.
    return lo.x <= p.x && p.x <= hi.x && lo.y <= p.y && p.y <= hi.y && lo.z <= p.z && p.z <= hi.z;
}

bool ZEPFAABoxCheckForEnclosing(const ZEPTAABox& a, const ZEPTAABox& b) {
    ZEPTVector3 alo, ahi, blo, bhi;
    ZEPFAABoxQueryMinMaxPoints(a, alo, ahi);
    ZEPFAABoxQueryMinMaxPoints(b, blo, bhi);
    // Shared faces are allowed, so a box encloses itself.
    return alo.x <= blo.x && alo.y <= blo.y && alo.z <= blo.z && bhi.x <= ahi.x && bhi.y <= ahi.y && bhi.z <= ahi.z;
}

double ZEPFAABoxComputeSquaredDistanceToPoint(const ZEPTAABox& box, ZEPTVector3 p) {
    const float d[3] = {p.x - box.center.x, p.y - box.center.y, p.z - box.center.z};
    const float e[3] = {box.extent.x, box.extent.y, box.extent.z};
    double sum = 0.0;
    for (int i = 0; i < 3; i++) {
        double di = d[i], ei = e[i];
        // Only the part of the offset beyond the extent counts. With extent 1, an offset of 3 adds
        // (3 − 1)² = 4, while an axis within the extent adds nothing, so inside points give 0.
        if (di < -ei) {
            sum += (di + ei) * (di + ei);
        } else if (di > ei) {
            sum += (di - ei) * (di - ei);
        }
    }
    return sum;
}

double ZEPFAABoxComputeDistanceToPoint(const ZEPTAABox& box, ZEPTVector3 p) {
    return std::sqrt(ZEPFAABoxComputeSquaredDistanceToPoint(box, p));
}

void ZEPFAABoxQueryCorners(const ZEPTAABox& box, ZEPTVector3 out[8]) {
    // Corners 0 to 3 go round the +x face and 4 to 7 the −x face. This order differs from that of
    // kExtentVectors, so corner indices of the two kinds of box must not be mixed.
    static const float kSigns[8][3] = {
        {1, 1, 1}, {1, 1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, -1}, {-1, -1, 1},
    };
    for (int k = 0; k < 8; k++) {
        out[k] = {box.center.x + kSigns[k][0] * box.extent.x, box.center.y + kSigns[k][1] * box.extent.y,
                  box.center.z + kSigns[k][2] * box.extent.z};
    }
}

void ZEPFAABoxQueryPlanes(const ZEPTAABox& box, ZEPTPlane out[6], bool outward) {
    const float s = outward ? 1.0f : -1.0f;
    const ZEPTVector3 c = box.center, e = box.extent;
    out[0] = {{s, 0, 0}, c.x + e.x};
    out[1] = {{-s, 0, 0}, c.x - e.x};
    out[2] = {{0, s, 0}, c.y + e.y};
    out[3] = {{0, -s, 0}, c.y - e.y};
    out[4] = {{0, 0, s}, c.z + e.z};
    out[5] = {{0, 0, -s}, c.z - e.z};
}

ZEPTVector3 ZEPFAABoxComputeClosestPoint(const ZEPTAABox& box, ZEPTVector3 p) {
    ZEPTVector3 lo, hi;
    ZEPFAABoxQueryMinMaxPoints(box, lo, hi);
    // p was passed by value, so these pointers clamp a local copy. A point inside comes back
    // unchanged.
    float* q[3] = {&p.x, &p.y, &p.z};
    const float l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
    for (int i = 0; i < 3; i++) {
        if (*q[i] <= l[i]) *q[i] = l[i];
        if (h[i] <= *q[i]) *q[i] = h[i];
    }
    return p;
}

bool ZEPFAABoxComputeOverlapBox(const ZEPTAABox& a, const ZEPTAABox& b, ZEPTAABox* out) {
    // The boxes are apart when their centers are farther apart along some axis than the two half
    // sizes together. Touching boxes pass as overlapping, and out then has an extent of about 0 on
    // that axis.
    if (std::fabs(b.center.x - a.center.x) > a.extent.x + b.extent.x ||
        std::fabs(b.center.y - a.center.y) > a.extent.y + b.extent.y ||
        std::fabs(b.center.z - a.center.z) > a.extent.z + b.extent.z) {
        return false;
    }
    if (out) {
        // The overlap runs from the larger minimum to the smaller maximum: 0 to 2 and 1 to 5 give
        // 1 to 2, so center 1.5 and extent 0.5.
        ZEPTVector3 lo = ZEPFVector3BuildMaximum(ZEPFAABoxQueryMinimalPoint(a), ZEPFAABoxQueryMinimalPoint(b));
        ZEPTVector3 hi = ZEPFVector3BuildMinimum(ZEPFAABoxQueryMaximalPoint(a), ZEPFAABoxQueryMaximalPoint(b));
        ZEPTVector3 extent = {(hi.x - lo.x) * 0.5f, (hi.y - lo.y) * 0.5f, (hi.z - lo.z) * 0.5f};
        *out = {ZEPFVector3BuildAddition(lo, extent), extent};
    }
    return true;
}

bool ZEPFAABoxComputeOverlapSphere(const ZEPTAABox& box, const ZEPTSphere& s, ZEPTAABox* out) {
    return ZEPFAABoxComputeOverlapBox(box, boxAroundSphere(s), out);
}

bool ZEPFAABoxComputeOverlapPlane(const ZEPTAABox& box, const ZEPTPlane& plane, ZEPTAABox* out) {
    const double kOnPlane = 2.220446049250313e-16;  // 2^−52
    ZEPTVector3 corners[8];
    double d[8];
    ZEPFAABoxQueryCorners(box, corners);
    ZEPTVector3 list[8];
    uint32_t n = 0;
    for (int k = 0; k < 8; k++) {
        d[k] = ZEPFPlaneComputeDistanceToPoint(plane, corners[k]);
        // The second test admits corners that rounding puts a hair in front of the plane, which
        // the first alone would drop.
        if (d[k] < 0.0 || std::fabs(d[k]) < kOnPlane) {
            list[n++] = corners[k];
        }
    }
    if (n == 0) {
        return false;
    }
    if (!out) {
        return true;
    }
    // The feet of the corners strictly behind close the part of the box behind the plane.
    for (int k = 0; k < 8 && n < 8; k++) {
        if (d[k] < 0.0) {
            list[n++] = ZEPFPlaneComputeProjectedPoint(plane, corners[k]);
        }
    }
    ZEPTVector3 lo, hi;
    // n is at least 1 here, so lo and hi get values. With all eight corners behind the plane the
    // list was full before the feet, and the bounds are those of the whole box.
    ZEPFAABoxQueryMinMaxPointsFromArray(list, n, lo, hi);
    *out = boxBetween(lo, hi);
    return true;
}

// --- Oriented boxes ---

void ZEPFORBoxQueryTransform(const ZEPTORBox& box, ZEPTMatrix4x4& out) {
    // This maps box space to world space: turn by the orientation, then move by the center. The
    // extents are not part of it, so callers scale by them separately.
    out = ZEPFMatrix4x4BuildFromQuaternionAndPosition(box.orientation, box.center);
}

void ZEPFORBoxQueryInverseTransform(const ZEPTORBox& box, ZEPTMatrix4x4& out) {
    ZEPTMatrix4x4 m;
    ZEPFORBoxQueryTransform(box, m);
    out = ZEPFMatrix4x4BuildInverse(m);
}

void ZEPFORBoxQueryCorners(const ZEPTORBox& box, ZEPTVector3 out[8]) {
    ZEPTMatrix4x4 m;
    ZEPFORBoxQueryTransform(box, m);
    for (int k = 0; k < 8; k++) {
        ZEPTVector3 local = {f32(box.extent.x * kExtentVectors[k][0]), f32(box.extent.y * kExtentVectors[k][1]),
                             f32(box.extent.z * kExtentVectors[k][2])};
        out[k] = ZEPFMatrix4x4ApplyTransform(m, local);
    }
}

ZEPTVector3 ZEPFORBoxQueryMinimalPoint(const ZEPTORBox& box) {
    ZEPTVector3 most, least;
    cornerBounds(box, most, least);
    return most;
}

ZEPTVector3 ZEPFORBoxQueryMaximalPoint(const ZEPTORBox& box) {
    ZEPTVector3 most, least;
    cornerBounds(box, most, least);
    return least;
}

void ZEPFORBoxQueryMinMaxPoints(const ZEPTORBox& box, ZEPTVector3& first, ZEPTVector3& second) {
    cornerBounds(box, first, second);
}

ZEPTAABox ZEPFORBoxBuildAABox(const ZEPTORBox& box) {
    // The corners lie symmetrically about the center, so the offset of one extreme is the half
    // size on each axis. fabs makes the result the same for either extreme.
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(box.center, ZEPFORBoxQueryMinimalPoint(box));
    return {box.center, {std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)}};
}

ZEPTVector3 ZEPFORBoxComputeClosestPoint(const ZEPTORBox& box, ZEPTVector3 p) {
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(p, box.center);
    // Each axis must stand at the same index as its extent in e. The orientation has to be a unit
    // quaternion for the dot product below to be a length along the axis.
    const ZEPTVector3 axes[3] = {ZEPFQuaternionApplyTransform(box.orientation, ZEPKVector3Right),
                                 ZEPFQuaternionApplyTransform(box.orientation, ZEPKVector3Upward),
                                 ZEPFQuaternionApplyTransform(box.orientation, ZEPKVector3Forward)};
    const double e[3] = {box.extent.x, box.extent.y, box.extent.z};
    ZEPTVector3 q = box.center;
    for (int i = 0; i < 3; i++) {
        double t = ZEPFVector3DotProduct(d, axes[i]);
        // The offset along the axis is limited to −e to e: with extent 1, 2.5 becomes 1 and 0.3
        // stays. A point inside is rebuilt from its three offsets, up to rounding.
        t = std::fmin(e[i], t);
        t = std::fmax(-e[i], t);
        ZEPFVector3ApplyAdditionWithScaling(q, axes[i], t);
    }
    return q;
}

bool ZEPFORBoxCheckPointIsInside(const ZEPTORBox& box, ZEPTVector3 p) {
    ZEPTMatrix4x4 m, inverse;
    ZEPFORBoxQueryTransform(box, m);
    // In box space the box is centered on the origin with its faces across the axes, so comparing
    // magnitudes with the extents is enough. Points on a face count as inside.
    ZEPTVector3 l = ZEPFMatrix4x4ApplyTransform(ZEPFMatrix4x4QueryInverse(m, inverse), p);
    return std::fabs(l.x) <= box.extent.x && std::fabs(l.y) <= box.extent.y && std::fabs(l.z) <= box.extent.z;
}
