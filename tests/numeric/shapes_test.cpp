/*
 * Pins down the conventions of spheres, planes, rays and boxes with shapes whose results can be
 * computed by hand, plus random cases for enclosing spheres and closest points. Box extents are
 * half sizes around a center. Whether touching counts as contact depends on the operation: spheres
 * that touch do not overlap, while boxes that touch do. Values that pass through a rotation are
 * mostly compared with a tolerance, and simple axis-aligned ones exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/shapes.h"
#include "numeric/vector.h"
#include "numeric_support.h"

namespace {

TEST(NumericShapes, Spheres) {
    ZEPTSphere big = {{0, 0, 0}, 5}, small = {{1, 0, 0}, 1};
    // When one sphere already holds the other, the larger comes back byte for byte, whichever
    // argument it is.
    EXPECT_TRUE(SameBytes(ZEPFSphereBuildEnclosing(big, small), big));
    EXPECT_TRUE(SameBytes(ZEPFSphereBuildEnclosing(small, big), big));
    // The pair spans x from −1 to 5, so the radius is 6 / 2 = 3 around x = 2.
    ZEPTSphere apart = ZEPFSphereBuildEnclosing({{0, 0, 0}, 1}, {{4, 0, 0}, 1});
    EXPECT_TRUE(VectorIs(apart.center, {2, 0, 0}));
    EXPECT_EQ(apart.radius, 3.0f);
    // The enclosing sphere holds both, for any pair.
    TestRandom random(41);
    for (int i = 0; i < 100; i++) {
        ZEPTSphere a = {random.vector(-5, 5), float(random.uniform(0.1, 3))};
        ZEPTSphere b = {random.vector(-5, 5), float(random.uniform(0.1, 3))};
        ZEPTSphere e = ZEPFSphereBuildEnclosing(a, b);
        for (const ZEPTSphere& s : {a, b}) {
            // A sphere is held when its farthest point, center distance plus own radius, stays
            // within the enclosing radius. The 1e-4 absorbs float rounding.
            EXPECT_LE(ZEPFVector3Distance(e.center, s.center) + s.radius, e.radius + 1e-4) << i;
        }
    }

    // The centers are exactly 1 + 1 = 2 apart; touching is not overlapping.
    EXPECT_FALSE(ZEPFSphereCheckForOverlap({{0, 0, 0}, 1}, {{2, 0, 0}, 1}));
    EXPECT_TRUE(ZEPFSphereCheckForOverlap({{0, 0, 0}, 1}, {{1.9f, 0, 0}, 1}));
    EXPECT_TRUE(ZEPFSphereCheckForEnclosing(big, small));
    EXPECT_FALSE(ZEPFSphereCheckForEnclosing(small, big));
    EXPECT_DOUBLE_EQ(ZEPFSphereComputeVolume({{0, 0, 0}, 2}), 4.18878915758884 * 8);
    // Growth is measured in squared radii: the enclosing radius is 3, and 3² − 1² = 8.
    EXPECT_EQ(ZEPFSphereComputeGrowthForEnclosing({{0, 0, 0}, 1}, {{4, 0, 0}, 1}), 8.0);
    EXPECT_EQ(ZEPFSphereComputeDistanceToPoint(big, {1, 1, 1}), 0.0);
    // Distance is to the surface, 8 − 5 = 3, and is 0 for a point inside, as above.
    EXPECT_EQ(ZEPFSphereComputeDistanceToPoint(big, {0, 8, 0}), 3.0);
}

TEST(NumericShapes, PlanesReadTheirOffsetWithTwoSigns) {
    ZEPTPlane p = ZEPFPlaneBuildFromTriangle({0, 0, 1}, {1, 0, 1}, {0, 1, 1});
    EXPECT_TRUE(VectorIs(p.normal, {0, 0, 1}));
    EXPECT_EQ(p.offset, 1.0f);
    // Built as n·p = offset, measured as n·p + offset: its own points measure 2.
    EXPECT_EQ(ZEPFPlaneComputeDistanceToPoint(p, {5, 5, 1}), 2.0);
    ZEPTPlane fromNormal = ZEPFPlaneBuildFromPointAndNormal({1, 2, 3}, {0, 2, 0});
    // The normal is kept at its given length 2, not normalized, so the offset is 2 · 2 = 4.
    EXPECT_TRUE(VectorIs(fromNormal.normal, {0, 2, 0}));
    EXPECT_EQ(fromNormal.offset, 4.0f);

    ZEPTPlane q = {{0, 0, 1}, -1};  // z = 1 for the measuring operations
    EXPECT_EQ(ZEPFPlaneComputeDistanceToPoint(q, {5, 5, 1}), 0.0);
    EXPECT_EQ(ZEPFPlaneComputeDistanceToPoint(q, {0, 0, 3}), 2.0);
    // Before means a positive measure and behind a negative one. A point on the plane is not
    // before it, as the (7, 7, 1) case shows.
    EXPECT_TRUE(ZEPFPlaneCheckPointIsBefore(q, {0, 0, 3}));
    EXPECT_FALSE(ZEPFPlaneCheckPointIsBehind(q, {0, 0, 3}));
    EXPECT_TRUE(ZEPFPlaneCheckPointIsBehind(q, {0, 0, 0}));
    EXPECT_FALSE(ZEPFPlaneCheckPointIsBefore(q, {7, 7, 1}));
    EXPECT_TRUE(VectorIs(ZEPFPlaneComputeProjectedPoint(q, {1, 2, -4}), {1, 2, 1}));
    EXPECT_TRUE(VectorIs(ZEPFPlaneComputeProjectedPoint(q, {1, 2, 6}), {1, 2, 1}));
    EXPECT_TRUE(ZEPFPlaneCheckPointsOnSameSide(q, {0, 0, 2}, {9, 9, 5}));
    EXPECT_TRUE(ZEPFPlaneCheckPointsOnSameSide(q, {0, 0, 0}, {9, 9, -5}));
    EXPECT_FALSE(ZEPFPlaneCheckPointsOnSameSide(q, {0, 0, 2}, {9, 9, -5}));
    // The first point lies on the plane and so shares a side with nothing.
    EXPECT_FALSE(ZEPFPlaneCheckPointsOnSameSide(q, {0, 0, 1}, {9, 9, 5}));
    EXPECT_EQ(&ZEPFPlaneComputeTransform(ZEPFMatrix4x4BuildTranslation({1, 1, 1}), q), &q);
}

TEST(NumericShapes, Rays) {
    ZEPTRay ray = {{0, 0, 0}, {2, 0, 0}};
    // The result is the squared distance, 3² = 9, and the direction's length of 2 must not scale
    // it.
    EXPECT_EQ(ZEPFRayComputeDistanceToPoint(ray, {5, 3, 0}), 9.0);
    EXPECT_EQ(ZEPFRayComputeDistanceToPoint(ray, {-5, 3, 4}), 25.0);  // behind the origin: to the line
    // The parameter multiplies the direction as given: 1.5 · 2 = 3, so it is a distance only for
    // unit directions.
    EXPECT_TRUE(VectorIs(ZEPFRayComputeProjectedPoint(ray, 1.5), {3, 0, 0}));
    EXPECT_TRUE(VectorIs(ZEPFRayComputeProjectedPoint({{1, 1, 1}, {0, 0, -1}}, 2), {1, 1, -1}));
}

TEST(NumericShapes, AxisAlignedBoxes) {
    ZEPTAABox box = {{1, 2, 3}, {1, 2, 3}};
    ZEPTVector3 lo, hi;
    ZEPFAABoxQueryMinMaxPoints(box, lo, hi);
    EXPECT_TRUE(VectorIs(lo, {0, 0, 0}));
    EXPECT_TRUE(VectorIs(hi, {2, 4, 6}));

    ZEPTVector3 untouched = {9, 9, 9}, untouched2 = {8, 8, 8};
    // With no points the outputs keep their previous values, so callers must set them beforehand
    // or check the count.
    ZEPFAABoxQueryMinMaxPointsFromArray(nullptr, 0, untouched, untouched2);
    EXPECT_TRUE(VectorIs(untouched, {9, 9, 9}));
    EXPECT_TRUE(VectorIs(untouched2, {8, 8, 8}));
    const ZEPTVector3 points[] = {{1, 5, -1}, {-2, 0, 3}, {0, 7, 0}};
    ZEPFAABoxQueryMinMaxPointsFromArray(points, 3, lo, hi);
    // Each axis is taken separately, so neither result needs to be one of the points.
    EXPECT_TRUE(VectorIs(lo, {-2, 0, -1}));
    EXPECT_TRUE(VectorIs(hi, {1, 7, 3}));

    ZEPTAABox grown = ZEPFAABoxBuildEnclosingPoint(box, {-2, 1, 10});
    // The box spans (0, 0, 0) to (2, 4, 6); the point stretches x down to −2 and z up to 10.
    EXPECT_TRUE(VectorIs(grown.center, {0, 2, 5}));
    EXPECT_TRUE(VectorIs(grown.extent, {2, 2, 5}));
    ZEPTAABox both = ZEPFAABoxBuildEnclosing({{0, 0, 0}, {1, 1, 1}}, {{4, 0, 0}, {1, 1, 1}});
    EXPECT_TRUE(VectorIs(both.center, {2, 0, 0}));
    EXPECT_TRUE(VectorIs(both.extent, {3, 1, 1}));
    ZEPTAABox withSphere = ZEPFAABoxBuildEnclosingSphere({{0, 0, 0}, {1, 1, 1}}, {{0, 0, 3}, 1});
    // The sphere covers z from 2 to 4, so z runs from −1 to 4: center 1.5, half size 2.5.
    EXPECT_TRUE(VectorIs(withSphere.center, {0, 0, 1.5f}));
    EXPECT_TRUE(VectorIs(withSphere.extent, {1, 1, 2.5f}));
    ZEPTAABox expanded = ZEPFAABoxBuildExpension(box, 0.5);
    // The amount is added to each half size, so the full width grows by twice as much.
    EXPECT_TRUE(VectorIs(expanded.extent, {1.5f, 2.5f, 3.5f}));
    EXPECT_TRUE(SameBytes(ZEPFAABoxApplyExpension(box, 0.5), expanded));

    ZEPTAABox unit = {{0, 0, 0}, {1, 1, 1}};
    // Points on a face or edge count as inside.
    EXPECT_TRUE(ZEPFAABoxCheckPointIsInside(unit, {1, -1, 0}));
    EXPECT_FALSE(ZEPFAABoxCheckPointIsInside(unit, {1.001f, 0, 0}));
    // Sharing a face still counts as enclosed: 0.5 + 0.5 = 1, while 0.5 + 0.6 = 1.1 sticks out.
    EXPECT_TRUE(ZEPFAABoxCheckForEnclosing(unit, {{0.5f, 0, 0}, {0.5f, 1, 1}}));
    EXPECT_FALSE(ZEPFAABoxCheckForEnclosing(unit, {{0.5f, 0, 0}, {0.6f, 1, 1}}));
    EXPECT_EQ(ZEPFAABoxComputeSquaredDistanceToPoint(unit, {0, 0.5f, 0}), 0.0);
    // The point is 2 beyond in x and 3 beyond in y: 4 + 9 = 13.
    EXPECT_EQ(ZEPFAABoxComputeSquaredDistanceToPoint(unit, {3, -4, 0}), 13.0);
    EXPECT_EQ(ZEPFAABoxComputeDistanceToPoint(unit, {4, 5, 1}), 5.0);
    EXPECT_TRUE(VectorIs(ZEPFAABoxComputeClosestPoint(unit, {3, -4, 0.5f}), {1, -1, 0.5f}));

    ZEPTVector3 corners[8];
    ZEPFAABoxQueryCorners({{10, 20, 30}, {1, 2, 3}}, corners);
    // The order is part of the contract: the first four corners have +x, and within each four the
    // (y, z) signs run ++, +−, −−, −+. Oriented boxes number their corners differently.
    const ZEPTVector3 expected[8] = {{11, 22, 33}, {11, 22, 27}, {11, 18, 27}, {11, 18, 33},
                                     {9, 22, 33},  {9, 22, 27},  {9, 18, 27},  {9, 18, 33}};
    for (int k = 0; k < 8; k++) EXPECT_TRUE(VectorIs(corners[k], expected[k])) << k;

    ZEPTPlane planes[6];
    ZEPFAABoxQueryPlanes({{1, 0, 0}, {1, 1, 1}}, planes, true);
    EXPECT_TRUE(VectorIs(planes[0].normal, {1, 0, 0}));
    // With the flag true the normals checked here point outward. Each offset is the face's own
    // coordinate: 1 + 1 = 2 for the far x face, 1 − 1 = 0 for the near one, and −1 for the low z
    // face.
    EXPECT_EQ(planes[0].offset, 2.0f);
    EXPECT_TRUE(VectorIs(planes[1].normal, {-1, 0, 0}));
    EXPECT_EQ(planes[1].offset, 0.0f);
    EXPECT_TRUE(VectorIs(planes[5].normal, {0, 0, -1}));
    EXPECT_EQ(planes[5].offset, -1.0f);
    ZEPFAABoxQueryPlanes({{1, 0, 0}, {1, 1, 1}}, planes, false);
    EXPECT_TRUE(VectorIs(planes[0].normal, {-1, 0, 0}));
    // Clearing the flag turns the normal inward but leaves the offset at 2.
    EXPECT_EQ(planes[0].offset, 2.0f);
}

TEST(NumericShapes, BoxOverlaps) {
    ZEPTAABox unit = {{0, 0, 0}, {1, 1, 1}}, out = {};
    // The boxes share only the face x = 1, which still counts and yields a box with no thickness
    // in x.
    ASSERT_TRUE(ZEPFAABoxComputeOverlapBox(unit, {{2, 0, 0}, {1, 1, 1}}, &out));
    EXPECT_TRUE(VectorIs(out.center, {1, 0, 0}));
    EXPECT_TRUE(VectorIs(out.extent, {0, 1, 1}));
    // The output may be null when just the answer is wanted.
    EXPECT_FALSE(ZEPFAABoxComputeOverlapBox(unit, {{2.01f, 0, 0}, {1, 1, 1}}, nullptr));
    ASSERT_TRUE(ZEPFAABoxComputeOverlapSphere(unit, {{1, 1, 0}, 1}, &out));
    // The sphere covers 0 to 2 in x and y, and the box cuts that to 0 to 1; in z both cover −1 to
    // 1.
    EXPECT_TRUE(VectorIs(out.center, {0.5f, 0.5f, 0}));
    EXPECT_TRUE(VectorIs(out.extent, {0.5f, 0.5f, 1}));

    // The part behind a plane (n·p + offset ≤ 0).
    ZEPTPlane z0 = {{0, 0, 1}, 0};
    ASSERT_TRUE(ZEPFAABoxComputeOverlapPlane(unit, z0, &out));
    // The plane cuts z to the range −1 to 0, so the center drops to −0.5 and the half size halves.
    EXPECT_TRUE(VectorIs(out.center, {0, 0, -0.5f}));
    EXPECT_TRUE(VectorIs(out.extent, {1, 1, 0.5f}));
    EXPECT_FALSE(ZEPFAABoxComputeOverlapPlane({{0, 0, 5}, {1, 1, 1}}, z0, &out));
    ZEPTAABox behind = {{0, 0, -5}, {1, 2, 3}};
    ASSERT_TRUE(ZEPFAABoxComputeOverlapPlane(behind, z0, &out));
    // A box wholly behind the plane is passed through unchanged, without rounding from a rebuild.
    EXPECT_TRUE(SameBytes(out, behind));
    EXPECT_TRUE(ZEPFAABoxComputeOverlapPlane(unit, z0, nullptr));
    // A box touching the plane from before overlaps it in its face.
    ASSERT_TRUE(ZEPFAABoxComputeOverlapPlane({{0, 0, 1}, {1, 1, 1}}, z0, &out));
    EXPECT_TRUE(VectorIs(out.extent, {1, 1, 0}));
}

TEST(NumericShapes, OrientedBoxes) {
    ZEPTORBox box = {{0, 0, 0}, {1, 2, 3}, ZEPKQuaternionIdentity};
    EXPECT_TRUE(VectorIs(ZEPFORBoxQueryMinimalPoint(box), {1, 2, 3}));
    EXPECT_TRUE(VectorIs(ZEPFORBoxQueryMaximalPoint(box), {-1, -2, -3}));
    ZEPTAABox bound = ZEPFORBoxBuildAABox(box);
    EXPECT_TRUE(VectorIs(bound.center, {0, 0, 0}));
    EXPECT_TRUE(VectorIs(bound.extent, {1, 2, 3}));
    ZEPTVector3 corners[8];
    ZEPFORBoxQueryCorners({{5, 0, 0}, {1, 2, 3}, ZEPKQuaternionIdentity}, corners);
    // Bits of the index choose the signs: bit 0 negates x, bit 1 y and bit 2 z, so corner 7 is
    // negative in all three.
    EXPECT_TRUE(VectorIs(corners[0], {6, 2, 3}));
    EXPECT_TRUE(VectorIs(corners[1], {4, 2, 3}));
    EXPECT_TRUE(VectorIs(corners[2], {6, -2, 3}));
    EXPECT_TRUE(VectorIs(corners[4], {6, 2, -3}));
    EXPECT_TRUE(VectorIs(corners[7], {4, -2, -3}));

    // A quarter turn about z swaps the x and y sizes of the bound.
    ZEPTORBox turned = {{1, 1, 1}, {1, 2, 3}, ZEPFQuaternionBuildRotation(M_PI / 2, {0, 0, 1})};
    bound = ZEPFORBoxBuildAABox(turned);
    EXPECT_TRUE(VectorNear(bound.extent, {2, 1, 3}));
    ZEPTVector3 first, second;
    ZEPFORBoxQueryMinMaxPoints(turned, first, second);
    EXPECT_TRUE(VectorNear(first, {3, 2, 4}));
    EXPECT_TRUE(VectorNear(second, {-1, 0, -2}));

    EXPECT_TRUE(ZEPFORBoxCheckPointIsInside(box, {1, -2, 3}));  // a corner counts
    EXPECT_FALSE(ZEPFORBoxCheckPointIsInside(box, {1.01f, 0, 0}));
    // After the turn the box spans x from −1 to 3 and y from 0 to 2. Testing both this point and
    // its swapped twin catches a rotation that is ignored or lost.
    EXPECT_TRUE(ZEPFORBoxCheckPointIsInside(turned, {-0.9f, 1.9f, 1}));
    EXPECT_FALSE(ZEPFORBoxCheckPointIsInside(turned, {1.9f, -0.9f, 1}));

    // Only x lies outside, so it alone is pulled back from 10 to the face at 3.
    EXPECT_TRUE(VectorNear(ZEPFORBoxComputeClosestPoint(turned, {10, 1, 1}), {3, 1, 1}));
    EXPECT_TRUE(VectorNear(ZEPFORBoxComputeClosestPoint(turned, {0, 1.5f, 0}), {0, 1.5f, 0}));
    // The closest point is inside the box and no farther than the point itself from any point
    // inside.
    TestRandom random(43);
    ZEPTORBox tilted = {{1, -2, 0.5f}, {0.5f, 1, 2}, ZEPFQuaternionBuildNormalized({0.3f, -0.2f, 0.5f, 0.8f})};
    for (int i = 0; i < 200; i++) {
        ZEPTVector3 p = random.vector(-6, 6);
        ZEPTVector3 c = ZEPFORBoxComputeClosestPoint(tilted, p);
        ZEPTORBox grown = tilted;
        // Rotating into the box's frame and back can leave a point on a face slightly outside, so
        // containment is tested against a box 1e-4 larger.
        grown.extent = ZEPFVector3BuildAddition(grown.extent, {1e-4f, 1e-4f, 1e-4f});
        EXPECT_TRUE(ZEPFORBoxCheckPointIsInside(grown, c)) << p;
        // The center is inside the box, so the closest point can never be farther from p than it
        // is.
        EXPECT_LE(ZEPFVector3Distance(p, c), ZEPFVector3Distance(p, tilted.center) + 1e-5) << p;
    }
}

}  // namespace
