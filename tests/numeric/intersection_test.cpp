#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bux/log.h"
#include "numeric/intersection.h"
#include "numeric/quaternion.h"
#include "numeric/shapes.h"
#include "numeric/vector.h"
#include "numeric_support.h"

namespace {

std::vector<std::string> gLines;
bool Capture(const char* line) {
    gLines.push_back(line);
    return true;
}

const ZEPTQuaternion kIdentity = {0, 0, 0, 1};

// Whether two oriented boxes share a point, worked out without separating axes: the common part
// of the boxes is cut out by twelve half-spaces, and when it is not empty one of its vertices,
// the meeting point of three of the planes, lies in all twelve.
struct HalfSpace {
    double n[3];
    double limit;  // n·x ≤ limit
};

void AddBox(const ZEPTORBox& box, double grow, std::vector<HalfSpace>& out) {
    const float e[3] = {box.extent.x, box.extent.y, box.extent.z};
    const ZEPTVector3 axes[3] = {ZEPFQuaternionApplyTransform(box.orientation, {1, 0, 0}),
                                 ZEPFQuaternionApplyTransform(box.orientation, {0, 1, 0}),
                                 ZEPFQuaternionApplyTransform(box.orientation, {0, 0, 1})};
    for (int i = 0; i < 3; i++) {
        double a[3] = {axes[i].x, axes[i].y, axes[i].z};
        double c = a[0] * box.center.x + a[1] * box.center.y + a[2] * box.center.z;
        out.push_back({{a[0], a[1], a[2]}, c + e[i] + grow});
        out.push_back({{-a[0], -a[1], -a[2]}, -c + e[i] + grow});
    }
}

bool BoxesShareAPoint(const ZEPTORBox& a, const ZEPTORBox& b, double grow) {
    std::vector<HalfSpace> h;
    AddBox(a, grow, h);
    AddBox(b, grow, h);
    const size_t n = h.size();
    for (size_t i = 0; i < n; i++) {
        for (size_t j = i + 1; j < n; j++) {
            for (size_t k = j + 1; k < n; k++) {
                const double* r0 = h[i].n;
                const double* r1 = h[j].n;
                const double* r2 = h[k].n;
                double det = r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0]) +
                             r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
                if (std::fabs(det) < 1e-9) continue;
                // Cramer's rule for the meeting point.
                double b0 = h[i].limit, b1 = h[j].limit, b2 = h[k].limit;
                double x[3];
                for (int c = 0; c < 3; c++) {
                    double m[3][3] = {{r0[0], r0[1], r0[2]}, {r1[0], r1[1], r1[2]}, {r2[0], r2[1], r2[2]}};
                    m[0][c] = b0, m[1][c] = b1, m[2][c] = b2;
                    x[c] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                           det;
                }
                bool inside = true;
                for (const HalfSpace& s : h) {
                    if (s.n[0] * x[0] + s.n[1] * x[1] + s.n[2] * x[2] > s.limit + 1e-9) {
                        inside = false;
                        break;
                    }
                }
                if (inside) return true;
            }
        }
    }
    return false;
}

ZEPTORBox RandomBox(TestRandom& random) {
    ZEPTQuaternion q;
    do {
        q = {float(random.uniform(-1, 1)), float(random.uniform(-1, 1)), float(random.uniform(-1, 1)), float(random.uniform(-1, 1))};
    } while (ZEPFQuaternionLength(q) < 0.2);
    return {random.vector(-2.5, 2.5), {float(random.uniform(0.2, 2)), float(random.uniform(0.2, 2)), float(random.uniform(0.2, 2))},
            ZEPFQuaternionBuildNormalized(q)};
}

TEST(NumericIntersection, SeparatingAxesAgreeWithBruteForce) {
    TestRandom random(1234);
    int overlapping = 0, apart = 0;
    for (int i = 0; i < 1500; i++) {
        ZEPTORBox a = RandomBox(random), b = RandomBox(random);
        // Cases within a small margin of touching are left out: floats decide those.
        bool surely = BoxesShareAPoint(a, b, -1e-3);
        bool maybe = BoxesShareAPoint(a, b, 1e-3);
        if (surely != maybe) continue;
        (surely ? overlapping : apart)++;
        EXPECT_EQ(ZEPFIntersectionCheckORBoxAndORBox(a, b, true, nullptr), surely) << i;
        EXPECT_EQ(ZEPFIntersectionCheckORBoxAndORBox(a, b, false, nullptr), surely) << i;
        EXPECT_EQ(ZEPFIntersectionQueryORBoxAndORBox(a, b, nullptr), surely ? 1u : 0u) << i;
    }
    // Both answers must have been exercised well.
    EXPECT_GT(overlapping, 200);
    EXPECT_GT(apart, 200);
}

TEST(NumericIntersection, OrientedBoxesUseTheirRotatedAxes) {
    // A long bar along the diagonal (1, 1, 0) reaches a small cube at (3, 3, 0); the same bar
    // turned the other way, along (1, −1, 0), would miss it by far.
    ZEPTORBox bar = {{0, 0, 0}, {5, 0.5f, 0.5f}, ZEPFQuaternionBuildRotation(M_PI / 4, {0, 0, 1})};
    ZEPTORBox cube = {{3, 3, 0}, {0.5f, 0.5f, 0.5f}, kIdentity};
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndORBox(bar, cube, true, nullptr));
    EXPECT_EQ(ZEPFIntersectionQueryORBoxAndORBox(bar, cube, nullptr), 1u);
    ZEPTORBox mirrored = {{3, -3, 0}, {0.5f, 0.5f, 0.5f}, kIdentity};
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndORBox(bar, mirrored, true, nullptr));
    EXPECT_EQ(ZEPFIntersectionQueryORBoxAndORBox(bar, mirrored, nullptr), 0u);

    // Point and sphere tests see the bar the same way.
    EXPECT_TRUE(ZEPFIntersectionQueryORBoxAndPoint(bar, {3, 3, 0}, nullptr));
    EXPECT_FALSE(ZEPFIntersectionQueryORBoxAndPoint(bar, {3, -3, 0}, nullptr));
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndSphere(bar, {{3, 3, 1}, 0.6f}, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndSphere(bar, {{3, -3, 1}, 0.6f}, true, nullptr));
}

TEST(NumericIntersection, OrientedBoxContacts) {
    // Equal cubes with one center: every face axis measures 2e; the first one wins.
    const float e = 1.5f;
    ZEPTORBox a = {{1, 2, 3}, {e, e, e}, kIdentity};
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndORBox(a, a, true, nullptr));
    // Parallel edges give zero cross axes, which separate nothing: boxes that share a direction
    // still intersect under the strict test.
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndORBox(a, a, false, nullptr));
    ZEPTIntersection contact;
    ASSERT_EQ(ZEPFIntersectionQueryORBoxAndORBox(a, a, &contact), 1u);
    EXPECT_TRUE(VectorIs(contact.normal, {1, 0, 0}));
    EXPECT_EQ(contact.depth, 2 * e);
    EXPECT_TRUE(VectorIs(contact.point, {1 + e, 2 + e, 3 + e}));

    ZEPTORBox left = {{0, 0, 0}, {1, 1, 1}, kIdentity}, right = {{1.5f, 0, 0}, {1, 1, 1}, kIdentity};
    ASSERT_EQ(ZEPFIntersectionQueryORBoxAndORBox(left, right, &contact), 1u);
    EXPECT_TRUE(VectorIs(contact.normal, {-1, 0, 0}));
    EXPECT_EQ(contact.depth, 0.5f);
    // The right box's vertex that is deepest along the normal (ties keep the positive side).
    EXPECT_TRUE(VectorIs(contact.point, {0.5f, 1, 1}));
    // Touching counts only with inclusive.
    ZEPTORBox touching = {{2, 0, 0}, {1, 1, 1}, kIdentity};
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndORBox(left, touching, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndORBox(left, touching, false, nullptr));

    // Edge against edge: two bars crossed at right angles, each turned about its length.
    ZEPTORBox bx = {{0, 0, 0}, {3, 0.5f, 0.5f}, ZEPFQuaternionBuildRotation(M_PI / 4, {1, 0, 0})};
    ZEPTORBox by = {{0, 0, 1.2f}, {0.5f, 3, 0.5f}, ZEPFQuaternionBuildRotation(M_PI / 4, {0, 1, 0})};
    ASSERT_EQ(ZEPFIntersectionQueryORBoxAndORBox(bx, by, &contact), 1u);
    const float reach = float(0.5 * std::sqrt(2.0));
    EXPECT_NEAR(contact.depth, 2 * reach - 1.2f, 1e-5);
    EXPECT_TRUE(VectorNear(contact.normal, {0, 0, -1}));
    EXPECT_TRUE(VectorNear(contact.point, {0, 0, 0.6f}, 1e-5));

    // An out record is filled only when given; the overlap region is the bounds' overlap.
    ZEPTAABox region;
    ASSERT_TRUE(ZEPFIntersectionCheckORBoxAndORBox(left, right, true, &region));
    EXPECT_TRUE(VectorIs(region.center, {0.75f, 0, 0}));
    EXPECT_TRUE(VectorIs(region.extent, {0.25f, 1, 1}));

    // Boxes with no measurable axis (all extents not a number) give no contact, and say so.
    gLines.clear();
    BUXFLogSetRoute(Capture);
    ZEPTORBox broken = {{0, 0, 0}, {NAN, NAN, NAN}, kIdentity};
    EXPECT_EQ(ZEPFIntersectionQueryORBoxAndORBox(broken, broken, &contact), 0u);
    BUXFLogSetRoute(nullptr);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_NE(gLines[0].find("ZEPFIntersectionQueryORBoxAndORBox() no result?"), std::string::npos);
}

TEST(NumericIntersection, OrientedBoxWithPointSphereAndPlane) {
    ZEPTORBox box = {{10, 0, 0}, {1, 1, 1}, kIdentity};
    ZEPTIntersection c;
    ASSERT_TRUE(ZEPFIntersectionQueryORBoxAndPoint(box, {10.5f, 0, 0}, &c));
    EXPECT_TRUE(VectorIs(c.point, {10.5f, 0, 0}));
    EXPECT_TRUE(VectorIs(c.normal, {0, 1, 0}));  // the larger depth wins, the first of equals
    EXPECT_EQ(c.depth, 1.0f);
    ASSERT_TRUE(ZEPFIntersectionQueryORBoxAndPoint(box, {9.5f, -0.1f, 0.9f}, &c));
    EXPECT_TRUE(VectorIs(c.normal, {0, -1, 0}));  // the y axis, on the side of the point
    EXPECT_FLOAT_EQ(c.depth, 0.9f);
    EXPECT_FALSE(ZEPFIntersectionQueryORBoxAndPoint(box, {11.5f, 0, 0}, &c));

    ASSERT_TRUE(ZEPFIntersectionQueryORBoxAndSphere(box, {{12.5f, 0, 0}, 2}, &c));
    EXPECT_TRUE(VectorIs(c.point, {11, 0, 0}));
    EXPECT_TRUE(VectorIs(c.normal, {-1, 0, 0}));
    EXPECT_EQ(c.depth, 0.5f);
    EXPECT_FALSE(ZEPFIntersectionQueryORBoxAndSphere(box, {{12.5f, 1.5f, 0}, 1}, &c));
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndSphere(box, {{13, 0, 0}, 2}, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndSphere(box, {{13, 0, 0}, 2}, false, nullptr));

    // The box reaches the side n·p ≤ offset.
    ZEPTPlane x10 = {{1, 0, 0}, 10};
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndPlane(box, x10, false, nullptr));
    EXPECT_TRUE(ZEPFIntersectionCheckORBoxAndPlane(box, {{1, 0, 0}, 9}, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndPlane(box, {{1, 0, 0}, 9}, false, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckORBoxAndPlane(box, {{1, 0, 0}, 8}, true, nullptr));
    ZEPTIntersection contacts[8];
    ASSERT_EQ(ZEPFIntersectionQueryORBoxAndPlane(box, x10, contacts), 4u);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(contacts[k].point.x, 8.0f) << k;  // c + n·(c·n − offset) for the corners at x = 9
        EXPECT_TRUE(VectorIs(contacts[k].normal, {1, 0, 0}));
        EXPECT_EQ(contacts[k].depth, 1.0f);
    }
    EXPECT_EQ(ZEPFIntersectionQueryORBoxAndPlane(box, {{1, 0, 0}, 20}, nullptr), 8u);
    EXPECT_EQ(ZEPFIntersectionQueryORBoxAndPlane(box, {{1, 0, 0}, 8}, contacts), 0u);
}

TEST(NumericIntersection, AxisAlignedChecks) {
    ZEPTAABox a = {{0, 0, 0}, {1, 1, 1}}, b = {{2, 0, 0}, {1, 1, 1}};
    ZEPTAABox region = {{9, 9, 9}, {9, 9, 9}};
    EXPECT_FALSE(ZEPFIntersectionCheckAABoxAndAABox(a, b, false, &region));
    EXPECT_EQ(region.center.x, 9.0f);  // untouched on a miss
    EXPECT_TRUE(ZEPFIntersectionCheckAABoxAndAABox(a, b, true, &region));
    EXPECT_TRUE(VectorIs(region.center, {1, 0, 0}));
    EXPECT_TRUE(VectorIs(region.extent, {0, 1, 1}));
    ZEPTIntersection c;
    ASSERT_TRUE(ZEPFIntersectionQueryAABoxAndAABox(a, b, &c));
    EXPECT_TRUE(VectorIs(c.point, {1, 0, 0}));
    EXPECT_TRUE(VectorIs(c.normal, {1, 0, 0}));
    EXPECT_EQ(c.depth, 1.0f);
    EXPECT_FALSE(ZEPFIntersectionQueryAABoxAndAABox(a, {{2.5f, 0, 0}, {1, 1, 1}}, &c));

    ZEPTSphere s1 = {{0, 0, 0}, 1}, s2 = {{2, 0, 0}, 1};
    EXPECT_TRUE(ZEPFIntersectionCheckSphereAndSphere(s1, s2, true, &region));
    EXPECT_TRUE(VectorIs(region.extent, {0, 1, 1}));
    EXPECT_FALSE(ZEPFIntersectionCheckSphereAndSphere(s1, s2, false, nullptr));

    EXPECT_TRUE(ZEPFIntersectionCheckAABoxAndSphere(a, {{2, 0, 0}, 1}, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckAABoxAndSphere(a, {{2, 0, 0}, 1}, false, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckAABoxAndSphere(a, {{2, 2, 0}, 1.4f}, true, nullptr));
    EXPECT_TRUE(ZEPFIntersectionCheckAABoxAndSphere(a, {{2, 2, 0}, 1.42f}, true, nullptr));

    // The box and sphere checks against a plane read it as n·p = offset.
    ZEPTPlane z2 = {{0, 0, 1}, 2};
    EXPECT_TRUE(ZEPFIntersectionCheckAABoxAndPlane({{0, 0, 1}, {1, 1, 1}}, z2, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckAABoxAndPlane({{0, 0, 1}, {1, 1, 1}}, z2, false, nullptr));
    EXPECT_TRUE(ZEPFIntersectionCheckAABoxAndPlane({{0, 0, 2.5f}, {1, 1, 1}}, z2, false, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckAABoxAndPlane({{0, 0, -0.5f}, {1, 1, 1}}, z2, true, nullptr));
    EXPECT_TRUE(ZEPFIntersectionCheckSphereAndPlane({{5, 5, 3}, 1}, z2, true, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckSphereAndPlane({{5, 5, 3}, 1}, z2, false, nullptr));
    EXPECT_FALSE(ZEPFIntersectionCheckSphereAndPlane({{5, 5, -3}, 1}, z2, true, nullptr));
}

TEST(NumericIntersection, ContactsOfSpheresAndBoxes) {
    ZEPTIntersection c;
    EXPECT_FALSE(ZEPFIntersectionQuerySphereAndSphere({{1, 1, 1}, 1}, {{1, 1, 1}, 1}, &c));
    ASSERT_TRUE(ZEPFIntersectionQuerySphereAndSphere({{0, 0, 0}, 1}, {{1.5f, 0, 0}, 1}, &c));
    EXPECT_TRUE(VectorIs(c.normal, {-1, 0, 0}));
    EXPECT_TRUE(VectorIs(c.point, {-0.75f, 0, 0}));
    EXPECT_EQ(c.depth, 0.5f);
    EXPECT_FALSE(ZEPFIntersectionQuerySphereAndSphere({{0, 0, 0}, 1}, {{2, 0, 0}, 1}, &c));

    // Sphere against plane: the signed distance n·p + offset.
    ZEPTPlane z1 = {{0, 0, 1}, -1};
    ASSERT_TRUE(ZEPFIntersectionQuerySphereAndPlane({{3, 4, 1.5f}, 1}, z1, &c));
    EXPECT_TRUE(VectorIs(c.normal, {0, 0, 1}));
    EXPECT_TRUE(VectorIs(c.point, {3, 4, 1}));
    EXPECT_EQ(c.depth, 0.5f);
    EXPECT_FALSE(ZEPFIntersectionQuerySphereAndPlane({{3, 4, 2}, 1}, z1, &c));

    ZEPTAABox unit = {{0, 0, 0}, {1, 1, 1}};
    ASSERT_TRUE(ZEPFIntersectionQueryAABoxAndSphere(unit, {{1.5f, 0, 0}, 1}, &c));
    EXPECT_TRUE(VectorIs(c.point, {1, 0, 0}));
    EXPECT_TRUE(VectorIs(c.normal, {1, 0, 0}));
    EXPECT_EQ(c.depth, 0.5f);
    ASSERT_TRUE(ZEPFIntersectionQueryAABoxAndSphere(unit, {{0.5f, 0, 0}, 1}, &c));
    EXPECT_TRUE(VectorIs(c.normal, {0, 0, 0}));  // the center is inside the box
    EXPECT_EQ(c.depth, 1.0f);
    EXPECT_FALSE(ZEPFIntersectionQueryAABoxAndSphere(unit, {{2.5f, 0, 0}, 1}, &c));
}

TEST(NumericIntersection, RaysPlanesAndBoxEdges) {
    ZEPTPlane z0 = {{0, 0, 1}, 0};
    EXPECT_FALSE(ZEPFIntersectionCheckPlaneAndRay(z0, {{0, 0, 1}, {1, 0, 0}}));  // parallel
    EXPECT_FALSE(ZEPFIntersectionCheckPlaneAndRay(z0, {{0, 0, 0}, {0, 0, 1}}));  // starts on it
    EXPECT_TRUE(ZEPFIntersectionCheckPlaneAndRay(z0, {{0, 0, 1}, {0, 0, -2}}));
    EXPECT_FALSE(ZEPFIntersectionCheckPlaneAndRay(z0, {{0, 0, 1}, {0, 0, 2}}));
    double t = -1;
    EXPECT_FALSE(ZEPFIntersectionQueryPlaneAndRay(z0, {{0, 0, 1}, {0, 0, 2}}, t));
    EXPECT_EQ(t, -0.5);  // written, hit or not
    t = 7;
    EXPECT_FALSE(ZEPFIntersectionQueryPlaneAndRay(z0, {{0, 0, 1}, {1, 0, 0}}, t));
    EXPECT_EQ(t, 7.0);
    ZEPTPlane z3 = {{0, 0, 1}, -3};  // z = 3 for the ray
    EXPECT_TRUE(ZEPFIntersectionQueryPlaneAndRay(z3, {{0, 0, 1}, {0, 0, 1}}, t));
    EXPECT_EQ(t, 2.0);

    ZEPTLine line = {};
    ASSERT_TRUE(ZEPFIntersectionQueryPlaneAndPlane({{1, 0, 0}, 1}, {{0, 1, 0}, 2}, &line));
    EXPECT_TRUE(VectorIs(line.point, {1, 2, 0}));
    EXPECT_TRUE(VectorIs(line.direction, {0, 0, 1}));
    EXPECT_TRUE(ZEPFIntersectionQueryPlaneAndPlane({{1, 0, 0}, 1}, {{0, 1, 0}, 2}, nullptr));
    EXPECT_FALSE(ZEPFIntersectionQueryPlaneAndPlane({{1, 0, 0}, 1}, {{-1, 0, 0}, 4}, &line));
    EXPECT_FALSE(ZEPFIntersectionQueryPlaneAndPlane({{1, 0, 0}, 1}, {{-1, 0, 0}, 4}, nullptr));

    ZEPTIntersection contacts[12];
    ASSERT_EQ(ZEPFIntersectionQueryAABoxAndPlane({{0, 0, 0}, {1, 1, 1}}, z0, contacts), 4u);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(contacts[k].point.z, 0.0f) << k;
        EXPECT_TRUE(VectorIs(contacts[k].normal, {0, 0, 1}));
        EXPECT_EQ(contacts[k].depth, 0.0f);
    }
    EXPECT_TRUE(VectorIs(contacts[0].point, {-1, -1, 0}));
    EXPECT_TRUE(VectorIs(contacts[3].point, {1, 1, 0}));
    // A tilted plane is met ahead of the three corners of each direction that start below it;
    // the rays are not cut at the edges' ends.
    EXPECT_EQ(ZEPFIntersectionQueryAABoxAndPlane({{0, 0, 0}, {1, 1, 1}}, {ZEPFVector3BuildNormalization({1, 1, 1}), 0}, nullptr), 9u);
}

}  // namespace
