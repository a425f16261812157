// Collision tests between the kit's shapes (see intersection.h for the plane signs).
#include "numeric/intersection.h"

#include <cfloat>
#include <cmath>

#include "bux/log.h"
#include "numeric/matrix.h"
#include "numeric/shapes.h"
#include "numeric/vector.h"
#include "numeric/kit_helpers.h"

namespace {

using zep_kit::f32;

// Serves two different measures: the size of a dot product for a ray against a plane, and the
// squared length of a cross product for two planes. In the second use it means a length below
// 2^−26.
constexpr double kParallel = 2.220446049250313e-16;  // 2^−52

// The separating-axis loops take some hundred dot products per pair of boxes: these are the same
// float steps as ZEPFVector3DotProduct and ZEPFVector3BuildCrossProduct, kept where the compiler
// can inline them.
inline double dotOf(const ZEPTVector3& a, const ZEPTVector3& b) {
    // The sum is built in float, one product at a time in the order x, y, z, and widened only on
    // return. Summing in double or in another order could change results right at a touching
    // limit.
    float sum = a.x * b.x;
    sum += a.y * b.y;
    sum += a.z * b.z;
    return sum;
}

inline ZEPTVector3 crossOf(const ZEPTVector3& a, const ZEPTVector3& b) {
    // Widened first because the product of two floats is exact in double. Rounding then happens at
    // the subtraction and at the final narrowing, which matters for nearly parallel axes, where
    // the products almost cancel.
    double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
    return {f32(ay * bz - az * by), f32(az * bx - ax * bz), f32(ax * by - ay * bx)};
}

using zep_kit::boxAroundSphere;

// Compares with ≤ when touching counts, < otherwise.
inline bool within(double value, double limit, bool inclusive) { return inclusive ? value <= limit : value < limit; }

// The box's local axis i in world space: column i of the transform's rotation block.
ZEPTVector3 boxAxis(const ZEPTMatrix4x4& m, uint32_t i) { return {m.m[4 * i], m.m[4 * i + 1], m.m[4 * i + 2]}; }

// An oriented box as the separating-axis tests see it: its transform, axes and half sizes.
struct BoxFrame {
    // Kept beside the axes because contact points are worked out in the box's own frame and then
    // moved to world space with it.
    ZEPTMatrix4x4 transform;
    ZEPTVector3 axis[3];
    float extent[3];
};

BoxFrame frameOf(const ZEPTORBox& box) {
    BoxFrame f;
    // The axes are read back from the transform, not computed from the orientation separately, so
    // the projections and the transformed corners agree on the same rounded values.
    ZEPFORBoxQueryTransform(box, f.transform);
    for (uint32_t i = 0; i < 3; i++) {
        f.axis[i] = boxAxis(f.transform, i);
    }
    f.extent[0] = box.extent.x, f.extent[1] = box.extent.y, f.extent[2] = box.extent.z;
    return f;
}

// Candidate axis `index` in test order: the three of a, the three of b, then Ai × Bj at index
// 6 + 3i + j. Made on demand, so a pair separated early costs no cross product.
ZEPTVector3 candidateAxis(const BoxFrame& a, const BoxFrame& b, int index) {
    // Index 10, for example, gives 10 − 6 = 4, so i = 4 / 3 = 1 and j = 4 % 3 = 1: the cross
    // product of the second axes of both boxes. The edge case of the box query undoes the same
    // numbering.
    if (index < 3) {
        return a.axis[index];
    }
    if (index < 6) {
        return b.axis[index - 3];
    }
    return crossOf(a.axis[(index - 6) / 3], b.axis[(index - 6) % 3]);
}

// The half length of the box projected on v.
double ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(const BoxFrame& box, ZEPTVector3 v) {
    // Each half size counts with the absolute cosine of its axis, which picks the farthest corner
    // without listing corners. An axis-aligned box of half sizes 1, 1, 1 on v = (0.6, 0.8, 0)
    // gives 0.6 + 0.8 = 1.4. The result scales with the length of v.
    return double(box.extent[0]) * std::fabs(dotOf(v, box.axis[0])) + double(box.extent[1]) * std::fabs(dotOf(v, box.axis[1])) +
           double(box.extent[2]) * std::fabs(dotOf(v, box.axis[2]));
}

bool ZEPFIntersectionCheckORBoxAndORBoxOverlapOnAxis(const BoxFrame& a, const BoxFrame& b, ZEPTVector3 t, ZEPTVector3 v,
                                                     bool inclusive) {
    // The reach and the projected center distance both scale with the length of v, so the
    // comparison holds for cross products that were not normalized.
    double reach = ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(a, v) + ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(b, v);
    return within(std::fabs(dotOf(t, v)), reach, inclusive);
}

// The penetration along one axis: false when the boxes are apart on it. An axis too short to
// measure (two parallel edges) is skipped.
bool ZEPFIntersectionQueryORBoxAndORBoxTryAxis(const BoxFrame& a, const BoxFrame& b, ZEPTVector3 t, ZEPTVector3 v, int index,
                                               double& best, int& bestIndex) {
    // The limit is on the squared length, so edges whose cross product is shorter than 0.01 are
    // passed over. Returning true means only that this axis does not separate the boxes; best and
    // bestIndex stay as they were.
    if (ZEPFVector3LengthSquared(v) < 0.0001) {
        return true;
    }
    // Overlaps of different axes are compared with each other below, so they must be in the same
    // unit of length. v is a copy, so the caller's axis keeps its length.
    ZEPFVector3ApplyNormalization(v);
    double o = ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(a, v) + ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(b, v) -
               std::fabs(dotOf(t, v));
    // An overlap of exactly 0 goes on as a contact, so boxes that just touch are reported with
    // depth 0.
    if (o < 0.0) {
        return false;
    }
    // The strict comparison keeps the earlier axis on a tie. Face axes come first, so a face
    // contact wins over an edge contact of equal depth.
    if (o < best) {
        best = o;
        bestIndex = index;
    }
    return true;
}

// A vertex of one box in a face of the other: the face's normal n (turned against t), the
// vertex the one of the vertex box deepest along n.
uint32_t ZEPFIntersectionQueryORBoxAndORBoxFillPointFaceBoxBox(const BoxFrame& vertexBox, const BoxFrame& face, ZEPTVector3 t,
                                                               int k, double depth, ZEPTIntersection* out) {
    // t must run from the face's box to the vertex's box. After the turn n points from the
    // vertex's box towards the face's box, which is the direction the sign choice below relies on.
    ZEPTVector3 n = face.axis[k];
    if (ZEPFVector3DotProduct(n, t) > 0.0) {
        ZEPFVector3ApplyNegation(n);
    }
    float v[3] = {vertexBox.extent[0], vertexBox.extent[1], vertexBox.extent[2]};
    for (int c = 0; c < 3; c++) {
        // Starting from the all-positive corner, each coordinate whose axis runs against n is
        // flipped, which gives the corner farthest along n. An axis at right angles to n keeps its
        // positive sign, so a whole edge or face in contact is represented by one of its corners.
        if (ZEPFVector3DotProduct(vertexBox.axis[c], n) < 0.0) {
            v[c] = -v[c];
        }
    }
    // The corner was chosen in the vertex box's own coordinates, so it takes that box's transform
    // to reach world space. A null out still gives a count of 1.
    if (out) {
        *out = {ZEPFMatrix4x4ApplyTransform(vertexBox.transform, {v[0], v[1], v[2]}), n, f32(depth)};
    }
    return 1;
}

// The sphere's center in the box's frame, clamped into the box: false when it is farther than
// the radius from the box on one axis. s2 is the squared distance from the center to the
// clamped point.
bool closestInBox(const ZEPTORBox& box, const ZEPTMatrix4x4& inverse, const ZEPTSphere& s, ZEPTVector3& c, double& s2) {
    ZEPTVector3 l = ZEPFMatrix4x4ApplyTransform(inverse, s.center);
    const float r = s.radius;
    const ZEPTVector3 e = box.extent;
    // This is a quick refusal, not the full test. With half sizes 1, radius 1.5 and a local center
    // of (2, 2, 2) each axis passes, as 0.5 ≤ 1, yet s2 is 3 against a squared radius of 2.25.
    // Callers must therefore still compare s2. On false, c and s2 are not set.
    if (std::fabs(l.x) - r > e.x || std::fabs(l.y) - r > e.y || std::fabs(l.z) - r > e.z) {
        return false;
    }
    // Coordinates already inside the box stay as they are, so a center within the box is its own
    // closest point and s2 becomes 0.
    c = {std::fmax(-e.x, std::fmin(e.x, l.x)), std::fmax(-e.y, std::fmin(e.y, l.y)), std::fmax(-e.z, std::fmin(e.z, l.z))};
    s2 = ZEPFVector3DistanceSquared(c, l);
    return true;
}

}  // namespace

// --- Check tests ---

bool ZEPFIntersectionCheckAABoxAndAABox(const ZEPTAABox& a, const ZEPTAABox& b, bool inclusive, ZEPTAABox* out) {
    // The boxes overlap only if they do on all three axes, so one failure decides. Centers 2 apart
    // with half sizes 1 and 1 pass when inclusive, as 2 ≤ 2, and fail otherwise. In this and the
    // other check tests out is not touched when the result is false.
    if (!within(std::fabs(b.center.x - a.center.x), a.extent.x + b.extent.x, inclusive) ||
        !within(std::fabs(b.center.y - a.center.y), a.extent.y + b.extent.y, inclusive) ||
        !within(std::fabs(b.center.z - a.center.z), a.extent.z + b.extent.z, inclusive)) {
        return false;
    }
    ZEPFAABoxComputeOverlapBox(a, b, out);
    return true;
}

bool ZEPFIntersectionCheckSphereAndSphere(const ZEPTSphere& a, const ZEPTSphere& b, bool inclusive, ZEPTAABox* out) {
    // Squared distance is compared with the squared sum of the radii, which avoids a root. Radii 1
    // and 2 reach a squared distance of 9.
    double sum = a.radius + b.radius;
    if (!within(ZEPFVector3DistanceSquared(a.center, b.center), sum * sum, inclusive)) {
        return false;
    }
    // The region handed out is that of the boxes around the two spheres, so it can be larger than
    // the space the spheres really share.
    ZEPFAABoxComputeOverlapBox(boxAroundSphere(a), boxAroundSphere(b), out);
    return true;
}

bool ZEPFIntersectionCheckAABoxAndSphere(const ZEPTAABox& box, const ZEPTSphere& s, bool inclusive, ZEPTAABox* out) {
    float r2 = s.radius * s.radius;
    if (!within(ZEPFAABoxComputeSquaredDistanceToPoint(box, s.center), r2, inclusive)) {
        return false;
    }
    ZEPFAABoxComputeOverlapBox(box, boxAroundSphere(s), out);
    return true;
}

bool ZEPFIntersectionCheckAABoxAndPlane(const ZEPTAABox& box, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out) {
    const ZEPTVector3 n = plane.normal, c = box.center, e = box.extent;
    double distance = std::fabs(double(n.x) * c.x + double(n.y) * c.y + double(n.z) * c.z - double(plane.offset));
    // This is the box's half length along the normal. A box with center y = 1 and half height 2
    // against the plane y = 3 has distance 2 and reach 2, so it counts only when touching does.
    double reach = std::fabs(double(n.x)) * e.x + std::fabs(double(n.y)) * e.y + std::fabs(double(n.z)) * e.z;
    if (!within(distance, reach, inclusive)) {
        return false;
    }
    ZEPFAABoxComputeOverlapPlane(box, plane, out);
    return true;
}

bool ZEPFIntersectionCheckSphereAndPlane(const ZEPTSphere& s, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out) {
    const ZEPTVector3 n = plane.normal, c = s.center;
    double distance = std::fabs(double(n.x) * c.x + double(n.y) * c.y + double(n.z) * c.z - double(plane.offset));
    // The radius is not scaled by the normal's length, so the plane's normal must have unit
    // length. The box test above has the normal in both sides of its comparison.
    if (!within(distance, s.radius, inclusive)) {
        return false;
    }
    ZEPFAABoxComputeOverlapPlane(boxAroundSphere(s), plane, out);
    return true;
}

bool ZEPFIntersectionCheckORBoxAndORBox(const ZEPTORBox& a, const ZEPTORBox& b, bool inclusive, ZEPTAABox* out) {
    BoxFrame fa = frameOf(a), fb = frameOf(b);
    ZEPTVector3 t = ZEPFVector3BuildSubstraction(b.center, a.center);
    // Six face axes alone would miss boxes that are apart only across a pair of edges, hence the
    // nine cross products. The first separating axis ends the loop, so overlapping boxes are the
    // costly case.
    for (int index = 0; index < 15; index++) {
        const ZEPTVector3 v = candidateAxis(fa, fb, index);
        // A zero axis (the cross product of parallel edges) separates nothing; under the strict
        // comparison it would refuse every pair of boxes with a common direction.
        if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) {
            continue;
        }
        if (!ZEPFIntersectionCheckORBoxAndORBoxOverlapOnAxis(fa, fb, t, v, inclusive)) {
            return false;
        }
    }
    // The overlap is taken between the axis-aligned boxes around a and b, so it bounds the shared
    // region and does not follow the boxes' rotation.
    ZEPFAABoxComputeOverlapBox(ZEPFORBoxBuildAABox(a), ZEPFORBoxBuildAABox(b), out);
    return true;
}

bool ZEPFIntersectionCheckORBoxAndPlane(const ZEPTORBox& box, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out) {
    BoxFrame f = frameOf(box);
    // d is the lowest value of normal · x over the box. A box wholly on the low side passes too:
    // with normal z, offset 0, center z = −5 and half height 1, d is −6. The axis-aligned version
    // instead asks whether the plane cuts the box.
    double d = ZEPFVector3DotProduct(plane.normal, box.center) - ZEPFIntersectionCheckORBoxAndORBoxTransformToAxis(f, plane.normal);
    if (!(d < double(plane.offset) || (inclusive && d == double(plane.offset)))) {
        return false;
    }
    ZEPFAABoxComputeOverlapPlane(ZEPFORBoxBuildAABox(box), plane, out);
    return true;
}

bool ZEPFIntersectionCheckORBoxAndSphere(const ZEPTORBox& box, const ZEPTSphere& s, bool inclusive, ZEPTAABox* out) {
    ZEPTMatrix4x4 inverse;
    ZEPFORBoxQueryInverseTransform(box, inverse);
    ZEPTVector3 c;
    double s2;
    // The order matters: closestInBox must succeed before s2 is read. It lets touching through
    // whatever the flag says, so the strict or inclusive choice is made by the comparison after
    // it.
    if (!closestInBox(box, inverse, s, c, s2) || !within(s2, double(s.radius) * s.radius, inclusive)) {
        return false;
    }
    ZEPFAABoxComputeOverlapSphere(ZEPFORBoxBuildAABox(box), s, out);
    return true;
}

bool ZEPFIntersectionCheckPlaneAndRay(const ZEPTPlane& plane, const ZEPTRay& ray) {
    double t;
    // Shares the query so that both agree on what counts as a hit; the ray parameter is dropped.
    return ZEPFIntersectionQueryPlaneAndRay(plane, ray, t);
}

// --- Query tests ---

bool ZEPFIntersectionQueryPlaneAndRay(const ZEPTPlane& plane, const ZEPTRay& ray, double& t) {
    double dn = ZEPFVector3DotProduct(ray.direction, plane.normal);
    // A ray almost parallel to the plane is refused before the division, and t is left unset.
    if (std::fabs(dn) < kParallel) {
        return false;
    }
    t = (-ZEPFVector3DotProduct(ray.origin, plane.normal) - double(plane.offset)) / dn;
    // Only points ahead of the origin count, and an origin lying on the plane (t = 0) does not.
    // For a ray that is not parallel t is written even when the result is false.
    return t > 0.0;
}

bool ZEPFIntersectionQueryPlaneAndPlane(const ZEPTPlane& a, const ZEPTPlane& b, ZEPTLine* line) {
    ZEPTVector3 dir = ZEPFVector3BuildCrossProduct(a.normal, b.normal);
    // The direction is stored before the parallel test, so it changes even when the result is
    // false, while the point does not. It is the plain cross product, with its length not brought
    // to 1.
    if (line) {
        line->direction = dir;
    }
    double length2 = ZEPFVector3DotProduct(dir, dir);
    if (length2 < kParallel) {
        return false;
    }
    if (line) {
        // Dividing by the squared length makes up for dir not being a unit vector. For normals x
        // and y with offsets 2 and 3, v is (−3, 2, 0) and dir (0, 0, 1), so the point is (2, 3,
        // 0), which satisfies normal · x = offset for both planes.
        ZEPTVector3 v = ZEPFVector3BuildSubstraction(ZEPFVector3BuildScaling(b.normal, a.offset), ZEPFVector3BuildScaling(a.normal, b.offset));
        line->point = ZEPFVector3BuildScaling(ZEPFVector3BuildCrossProduct(v, dir), 1.0 / length2);
    }
    return true;
}

bool ZEPFIntersectionQuerySphereAndSphere(const ZEPTSphere& a, const ZEPTSphere& b, ZEPTIntersection* out) {
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(a.center, b.center);
    double distance = ZEPFVector3Length(d);
    double reach = double(a.radius) + double(b.radius);
    // Spheres with the same center are refused because no direction can be drawn from a zero
    // vector, and this also guards the division below. Touching spheres are not a hit here, unlike
    // in the inclusive check.
    if (distance <= 0.0 || distance >= reach) {
        return false;
    }
    if (out) {
        // The unit normal points from b's center to a's. Depth is what the radii cover beyond the
        // distance: radii 2 and 3 with centers 4 apart give 1.
        out->normal = ZEPFVector3BuildScaling(d, 1.0 / distance);
        out->point = ZEPFVector3BuildAdditionWithScaling(a.center, d, 0.5);
        out->depth = f32(reach - distance);
    }
    return true;
}

bool ZEPFIntersectionQuerySphereAndPlane(const ZEPTSphere& s, const ZEPTPlane& plane, ZEPTIntersection* out) {
    double delta = ZEPFPlaneComputeDistanceToPoint(plane, s.center) - double(s.radius);
    // A sphere that just touches the plane has delta 0 and is not a hit.
    if (delta >= 0.0) {
        return false;
    }
    if (out) {
        out->normal = plane.normal;
        // Radius plus delta is the center's distance again, so the point is the center moved back
        // along the normal onto the plane. With radius 2 and distance 1.5, delta is −0.5, the move
        // is 1.5 and the depth 0.5.
        out->point = ZEPFVector3BuildSubstractionWithScaling(s.center, plane.normal, double(s.radius) + delta);
        out->depth = f32(-delta);
    }
    return true;
}

bool ZEPFIntersectionQueryAABoxAndSphere(const ZEPTAABox& box, const ZEPTSphere& s, ZEPTIntersection* out) {
    ZEPTVector3 q = ZEPFAABoxComputeClosestPoint(box, s.center);
    ZEPTVector3 d = ZEPFVector3BuildSubstraction(q, s.center);
    // The comparison refuses only a greater distance, so a touching sphere counts and gets depth
    // 0.
    if (ZEPFVector3DotProduct(d, d) > double(s.radius) * s.radius) {
        return false;
    }
    if (out) {
        out->point = q;
        // Points from the box towards the sphere's center.
        out->normal = ZEPFVector3BuildNormalization(ZEPFVector3BuildSubstraction(s.center, q));
        out->depth = f32(double(s.radius) - ZEPFVector3Length(d));
    }
    return true;
}

bool ZEPFIntersectionQueryAABoxAndAABox(const ZEPTAABox& a, const ZEPTAABox& b, ZEPTIntersection* out) {
    if (std::fabs(b.center.x - a.center.x) > a.extent.x + b.extent.x ||
        std::fabs(b.center.y - a.center.y) > a.extent.y + b.extent.y ||
        std::fabs(b.center.z - a.center.z) > a.extent.z + b.extent.z) {
        return false;
    }
    if (out) {
        // The shared box runs from the larger of the minimal corners to the smaller of the maximal
        // ones, and the contact point is its middle. On an axis where the boxes span −2 to 2 and 1
        // to 5, the overlap is 1 to 2 and the point lies at 1.5.
        ZEPTVector3 lo = ZEPFVector3BuildMaximum(ZEPFAABoxQueryMinimalPoint(a), ZEPFAABoxQueryMinimalPoint(b));
        ZEPTVector3 hi = ZEPFVector3BuildMinimum(ZEPFAABoxQueryMaximalPoint(a), ZEPFAABoxQueryMaximalPoint(b));
        out->point = {lo.x + (hi.x - lo.x) * 0.5f, lo.y + (hi.y - lo.y) * 0.5f, lo.z + (hi.z - lo.z) * 0.5f};
        // Runs from a's center to b's, so it is in general not perpendicular to a face.
        out->normal = ZEPFVector3BuildNormalization(ZEPFVector3BuildSubstraction(b.center, a.center));
        out->depth = f32(ZEPFVector3Distance(a.center, out->point));
    }
    return true;
}

uint32_t ZEPFIntersectionQueryAABoxAndPlane(const ZEPTAABox& box, const ZEPTPlane& plane, ZEPTIntersection* contacts) {
    ZEPTVector3 lo, hi;
    ZEPFAABoxQueryMinMaxPoints(box, lo, hi);
    // Each edge is written as a ray from its lower end along a positive axis, four for each
    // direction. The directions have unit length, so t is a distance along the edge.
    const ZEPTRay edges[12] = {
        {{lo.x, lo.y, lo.z}, {1, 0, 0}}, {{lo.x, hi.y, lo.z}, {1, 0, 0}}, {{lo.x, lo.y, hi.z}, {1, 0, 0}}, {{lo.x, hi.y, hi.z}, {1, 0, 0}},
        {{lo.x, lo.y, lo.z}, {0, 1, 0}}, {{hi.x, lo.y, lo.z}, {0, 1, 0}}, {{lo.x, lo.y, hi.z}, {0, 1, 0}}, {{hi.x, lo.y, hi.z}, {0, 1, 0}},
        {{lo.x, lo.y, lo.z}, {0, 0, 1}}, {{hi.x, lo.y, lo.z}, {0, 0, 1}}, {{lo.x, hi.y, lo.z}, {0, 0, 1}}, {{hi.x, hi.y, lo.z}, {0, 0, 1}},
    };
    // Each ray adds at most one contact, so contacts needs room for 12 entries. With a null
    // pointer the function only counts.
    uint32_t count = 0;
    for (const ZEPTRay& ray : edges) {
        double t;
        if (!ZEPFIntersectionQueryPlaneAndRay(plane, ray, t)) {
            continue;
        }
        if (contacts) {
            ZEPTVector3 point = ZEPFRayComputeProjectedPoint(ray, t);
            contacts[count] = {point, plane.normal, f32(double(plane.offset) - ZEPFVector3DotProduct(plane.normal, point))};
        }
        count++;
    }
    return count;
}

bool ZEPFIntersectionQueryORBoxAndPoint(const ZEPTORBox& box, ZEPTVector3 p, ZEPTIntersection* out) {
    BoxFrame f = frameOf(box);
    ZEPTMatrix4x4 inverse;
    // In the box's own frame the test reduces to comparing each coordinate with a half size.
    ZEPTVector3 l = ZEPFMatrix4x4ApplyTransform(ZEPFMatrix4x4QueryInverse(f.transform, inverse), p);
    const float local[3] = {l.x, l.y, l.z};
    float depth = 0.0f;
    ZEPTVector3 normal = {};
    for (int i = 0; i < 3; i++) {
        // The distance from the point to the nearer face on this axis. With half size 2 and local
        // coordinate −1.5 it is 0.5; a negative value means the point is outside, and one such
        // axis settles it. A point on a face has 0 and counts as inside.
        float d = f.extent[i] - std::fabs(local[i]);
        if (d < 0.0f) {
            return false;
        }
        if (i == 0 || d > depth) {
            depth = d;
            // The axis is turned to the side of the box where the point lies, and a coordinate of
            // exactly 0 counts as the positive side.
            normal = ZEPFVector3BuildScaling(f.axis[i], local[i] < 0.0f ? -1.0 : 1.0);
        }
    }
    if (out) {
        *out = {p, normal, depth};
    }
    return true;
}

bool ZEPFIntersectionQueryORBoxAndSphere(const ZEPTORBox& box, const ZEPTSphere& s, ZEPTIntersection* out) {
    ZEPTMatrix4x4 transform, inverse;
    // Both directions are needed: the inverse takes the sphere's center into the box, and the
    // transform brings the closest point back to world space.
    ZEPFORBoxQueryTransform(box, transform);
    ZEPFMatrix4x4QueryInverse(transform, inverse);
    ZEPTVector3 c;
    double s2;
    if (!closestInBox(box, inverse, s, c, s2) || s2 > double(s.radius) * s.radius) {
        return false;
    }
    if (out) {
        // The normal stored with this point runs from the sphere's center to the box, the opposite
        // sense to the query for an axis-aligned box. The depth reuses s2, which was measured in
        // the box's frame.
        ZEPTVector3 point = ZEPFMatrix4x4ApplyTransform(transform, c);
        *out = {point, ZEPFVector3BuildNormalization(ZEPFVector3BuildSubstraction(point, s.center)),
                f32(double(s.radius) - std::sqrt(s2))};
    }
    return true;
}

uint32_t ZEPFIntersectionQueryORBoxAndPlane(const ZEPTORBox& box, const ZEPTPlane& plane, ZEPTIntersection* contacts) {
    // Leaves early, before any corner is built, when even the lowest point of the box along the
    // normal is above the plane.
    if (!ZEPFIntersectionCheckORBoxAndPlane(box, plane, true, nullptr)) {
        return 0;
    }
    ZEPTVector3 corners[8];
    ZEPFORBoxQueryCorners(box, corners);
    uint32_t count = 0;
    for (const ZEPTVector3& c : corners) {
        double along = ZEPFVector3DotProduct(c, plane.normal);
        // Corners on the plane or on its low side become contacts, so contacts needs room for 8
        // entries. A box centered on the plane and parallel to it gives the 4 lower corners, and
        // one wholly below gives all 8.
        if (along > double(plane.offset)) {
            continue;
        }
        if (contacts) {
            contacts[count] = {ZEPFVector3BuildAdditionWithScaling(c, plane.normal, along - double(plane.offset)), plane.normal,
                               f32(double(plane.offset) - along)};
        }
        count++;
    }
    return count;
}

uint32_t ZEPFIntersectionQueryORBoxAndORBox(const ZEPTORBox& a, const ZEPTORBox& b, ZEPTIntersection* out) {
    BoxFrame fa = frameOf(a), fb = frameOf(b);
    ZEPTVector3 t = ZEPFVector3BuildSubstraction(b.center, a.center);
    // Starts above any real overlap, so the first axis that can be measured always becomes the
    // best one.
    double best = DBL_MAX;
    int bestIndex = -1, bestFaceIndex = -1;
    for (int index = 0; index < 15; index++) {
        // One separating axis ends the query with 0 and leaves out untouched. Otherwise the axis
        // of least overlap is kept, since that is the shortest way to push the boxes apart.
        if (!ZEPFIntersectionQueryORBoxAndORBoxTryAxis(fa, fb, t, candidateAxis(fa, fb, index), index, best, bestIndex)) {
            return 0;
        }
        // Index 5 is the last face axis. The best face so far is saved here because an edge axis
        // may replace bestIndex later, and the edge case still needs to know which box's face came
        // closest.
        if (index == 5) {
            bestFaceIndex = bestIndex;
        }
    }
    // Reached when no axis gave a usable overlap, for instance when the input holds NaN, for which
    // every comparison above is false.
    if (bestIndex < 0) {
        BUXFLog("ZEPFIntersectionQueryORBoxAndORBox() no result?");
        return 0;
    }
    // The face belongs to a, so b supplies the vertex and t already runs from face box to vertex
    // box. In the next case the roles swap, and t has to be negated to keep that direction.
    if (bestIndex < 3) {
        return ZEPFIntersectionQueryORBoxAndORBoxFillPointFaceBoxBox(fb, fa, t, bestIndex, best, out);
    }
    if (bestIndex < 6) {
        return ZEPFIntersectionQueryORBoxAndORBoxFillPointFaceBoxBox(fa, fb, ZEPFVector3BuildNegation(t), bestIndex - 3, best, out);
    }
    // Edge against edge: the closest points of an edge of a along Ai and one of b along Bj.
    const int i = (bestIndex - 6) / 3, j = (bestIndex - 6) % 3;
    const ZEPTVector3 u = fa.axis[i], w = fb.axis[j];
    // Computed anew because the query kept only the index of the axis. Turned against t, the
    // normal points from b towards a.
    ZEPTVector3 n = ZEPFVector3BuildNormalization(ZEPFVector3BuildCrossProduct(u, w));
    if (ZEPFVector3DotProduct(n, t) > 0.0) {
        ZEPFVector3ApplyNegation(n);
    }
    float pa[3] = {fa.extent[0], fa.extent[1], fa.extent[2]};
    float pb[3] = {fb.extent[0], fb.extent[1], fb.extent[2]};
    for (int k = 0; k < 3; k++) {
        // Zero along the edge's own axis puts the point at the middle of the edge. The other two
        // coordinates choose which of the four parallel edges is meant: for a the one farthest
        // against n, for b the one farthest along n, so the two edges that face each other are
        // picked. That is why the two sign tests are opposite.
        if (k == i) {
            pa[k] = 0.0f;
        } else if (ZEPFVector3DotProduct(fa.axis[k], n) > 0.0) {
            pa[k] = -pa[k];
        }
        if (k == j) {
            pb[k] = 0.0f;
        } else if (ZEPFVector3DotProduct(fb.axis[k], n) < 0.0) {
            pb[k] = -pb[k];
        }
    }
    ZEPTVector3 edgeA = ZEPFMatrix4x4ApplyTransform(fa.transform, {pa[0], pa[1], pa[2]});
    ZEPTVector3 edgeB = ZEPFMatrix4x4ApplyTransform(fb.transform, {pb[0], pb[1], pb[2]});
    if (out) {
        // The fallback when the edges give no proper closest points: the middle of a's edge if the
        // best face was one of b's or there was none, otherwise the middle of b's edge.
        ZEPTVector3 point = bestFaceIndex >= 3 || bestFaceIndex < 0 ? edgeA : edgeB;
        ZEPTVector3 d = ZEPFVector3BuildSubstraction(edgeA, edgeB);
        // These are the terms for the closest points of two lines, with d running from edgeB to
        // edgeA. For u = x, w = y and d = (−1, 2, h), den is 1, mu is 1 and mw is 2. Moving each
        // point by its share leaves only the gap h between them.
        double su = ZEPFVector3DotProduct(u, u), sw = ZEPFVector3DotProduct(w, w), uw = ZEPFVector3DotProduct(w, u);
        double du = ZEPFVector3DotProduct(u, d), dw = ZEPFVector3DotProduct(w, d);
        double den = su * sw - uw * uw;
        // Nearly parallel edges make den approach 0 and the division meaningless, so the fallback
        // point stays.
        if (std::fabs(den) >= double(0.0001f)) {
            double mu = (uw * dw - sw * du) / den, mw = (su * dw - uw * du) / den;
            // mu and mw are measured from the edges' middles, so they must lie within the half
            // sizes. Beyond an end the lines still have closest points but the edges do not, and
            // the fallback stays.
            if (-fa.extent[i] <= mu && mu <= fa.extent[i] && -fb.extent[j] <= mw && mw <= fb.extent[j]) {
                ZEPTVector3 onA = ZEPFVector3BuildAdditionWithScaling(edgeA, u, mu);
                ZEPTVector3 onB = ZEPFVector3BuildAdditionWithScaling(edgeB, w, mw);
                // Halfway between the two closest points, so neither box is favoured.
                point = ZEPFVector3BuildAdditionWithScaling(ZEPFVector3BuildScaling(onA, 0.5), onB, 0.5);
            }
        }
        *out = {point, n, f32(best)};
    }
    // One contact is reported even when out is null.
    return 1;
}
