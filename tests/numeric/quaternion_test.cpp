/*
 * Checks quaternion operations against independent routes to the same rotation: matrices, axis and
 * angle, Euler angles and known turns. Random cases come from fixed seeds, so a failure repeats on
 * the next run. Since q and −q are one rotation, round trips through a matrix compare the absolute
 * dot product with 1, while other checks demand the exact sign. Tests about the zero quaternion
 * route log lines into a shared list, which a scoped object empties at its start and which is then
 * searched for a message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bux/log.h"
#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/vector.h"
#include "numeric_support.h"

namespace {

// Log lines written while a test runs.
std::vector<std::string> gLogLines;
// The callback receives nothing but the line, so its destination has to be a global. The text is
// copied into a std::string and outlives the call.
bool CaptureLog(const char* line) {
    gLogLines.push_back(line);
    return true;
}

// Holds the log route for one scope. All instances share gLogLines, so two must not overlap: the
// second would empty the first one's lines, and whichever ends first would reset the route for
// both.
class LogCapture {
public:
    LogCapture() {
        gLogLines.clear();
        BUXFLogSetRoute(CaptureLog);
    }
    ~LogCapture() { BUXFLogSetRoute(nullptr); }
    // Matches a substring, so prefixes or other text around the message don't matter.
    bool saw(const std::string& text) const {
        for (const std::string& line : gLogLines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Draws from the cube [−1, 1]⁴ and redraws anything shorter than 0.1, which keeps the
// normalization away from tiny divisors. The result is not spread evenly over rotations, but w
// takes both signs, which the axis-angle check relies on.
ZEPTQuaternion RandomUnit(TestRandom& random) {
    ZEPTQuaternion q;
    do {
        q = {float(random.uniform(-1, 1)), float(random.uniform(-1, 1)), float(random.uniform(-1, 1)),
             float(random.uniform(-1, 1))};
    } while (ZEPFQuaternionLength(q) < 0.1);
    return ZEPFQuaternionBuildNormalized(q);
}

TEST(NumericQuaternion, RotationsAgreeWithTheirMatrices) {
    ZEPTQuaternion half = ZEPFQuaternionBuildRotation(M_PI, {0, 0, 1});
    EXPECT_EQ(half.z, 1.0f);
    // The half angle is π/2: its sine rounds to exactly 1, but the cosine of the rounded π is a
    // tiny nonzero number, hence a tolerance here and equality above.
    EXPECT_NEAR(half.w, 0.0, 1e-7);
    EXPECT_TRUE(VectorNear(ZEPFQuaternionApplyTransform(half, {1, 0, 0}), {-1, 0, 0}, 1e-6));

    TestRandom random(23);
    for (int i = 0; i < 200; i++) {
        ZEPTQuaternion q = RandomUnit(random);
        ZEPTVector3 v = random.vector(-3, 3);
        ZEPTVector3 byQuaternion = ZEPFQuaternionApplyTransform(q, v);
        // The 3x3 matrix matches the quaternion through the transposed application, whereas the
        // 4x4 matrix below matches through the plain one. Swapping either would compare against
        // the inverse rotation.
        EXPECT_TRUE(VectorNear(ZEPFMatrix3x3ApplyTransformTranspose(ZEPFMatrix3x3BuildFromQuaternion(q), v), byQuaternion, 1e-5));
        ZEPTVector3 p = random.vector(-3, 3);
        ZEPTMatrix4x4 m = ZEPFMatrix4x4BuildFromQuaternionAndPosition(q, p);
        // The position is added after the rotation; directions, checked next, ignore it.
        EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyTransform(m, v), ZEPFVector3BuildAddition(byQuaternion, p), 1e-5));
        EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyTransformToDirection(m, v), byQuaternion, 1e-4));
        EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyInverseTransformToDirection(m, byQuaternion), v, 1e-4));

        // Back from the matrix: q or −q.
        ZEPTQuaternion back = ZEPFQuaternionBuildFromMatrix3x3(ZEPFMatrix3x3BuildFromQuaternion(q));
        double d = ZEPFQuaternionDotProduct(back, q);
        // For unit quaternions the dot product is 1 when both are equal and −1 when they are
        // opposite, so its size accepts either sign.
        EXPECT_NEAR(std::fabs(d), 1.0, 1e-5) << q;
        ZEPTQuaternion back4 = ZEPFQuaternionBuildFromMatrix4x4(ZEPFMatrix4x4BuildFromQuaternion(q));
        EXPECT_NEAR(std::fabs(ZEPFQuaternionDotProduct(back4, q)), 1.0, 1e-5) << q;

        // The axis-angle form rebuilds the rotation.
        double angle;
        ZEPTVector3 axis;
        ASSERT_TRUE(ZEPFQuaternionSplitRotation(q, angle, axis));
        // Here the sign must match. A negative w equals cos(angle / 2) only for an angle beyond π,
        // so a split that folded angles into [0, π] would fail.
        EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildRotation(angle, axis), q, 2e-3)) << q;
    }
    // Half turns, whose trace is not positive, about each axis.
    for (ZEPTVector3 axis : {ZEPTVector3{1, 0, 0}, ZEPTVector3{0, 1, 0}, ZEPTVector3{0, 0, 1}, ZEPTVector3{0.6f, 0, 0.8f}}) {
        // The trace is 1 + 2·cos π = −1. The first three axes each make a different diagonal entry
        // the largest; the oblique one mixes two components.
        ZEPTQuaternion q = ZEPFQuaternionBuildRotation(M_PI, axis);
        ZEPTQuaternion back = ZEPFQuaternionBuildFromMatrix3x3(ZEPFMatrix3x3BuildFromQuaternion(q));
        EXPECT_NEAR(std::fabs(ZEPFQuaternionDotProduct(back, q)), 1.0, 1e-6) << axis;
    }
}

TEST(NumericQuaternion, EulerAngles) {
    ZEPTQuaternion q = ZEPFQuaternionBuildFromEulerAngles({0, float(M_PI / 2), 0});
    EXPECT_TRUE(VectorNear(ZEPFQuaternionApplyTransform(q, {0, 0, 1}), {1, 0, 0}, 1e-6));
    EXPECT_TRUE(VectorNear(ZEPFVector3CloneWithRotation({0, 0, 1}, {0, float(M_PI / 2), 0}), {1, 0, 0}, 1e-6));
    ZEPTVector3 e;
    EXPECT_TRUE(ZEPFQuaternionQueryEulerAngles(q, e));
    EXPECT_TRUE(VectorNear(e, {0, float(M_PI / 2), 0}, 1e-5));

    // m[7] = 2: the gimbal branch, the x angle brought from −π/2 to 3π/2.
    EXPECT_FALSE(ZEPFQuaternionQueryEulerAngles({-1, 0, 0, 1}, e));
    // The angles are filled in although the call returned false. The input has length √2, which is
    // how the entry reaches 2 when a unit quaternion stops at 1.
    EXPECT_TRUE(VectorNear(e, {float(3 * M_PI / 2), 0, 0}, 1e-6));
    // −π/2 about x rounds to m[7] just below 1: the regular branch.
    EXPECT_TRUE(ZEPFQuaternionQueryEulerAngles(ZEPFQuaternionBuildRotation(-M_PI / 2, {1, 0, 0}), e));

    // Angles within the ranges of the regular branch come back, brought into [0, 2π).
    TestRandom random(29);
    for (int i = 0; i < 100; i++) {
        // The x angle stays within ±1.4, short of the gimbal at π/2 ≈ 1.571, and the others stay
        // within ±π, so the angles are recovered uniquely.
        ZEPTVector3 angles = {float(random.uniform(-1.4, 1.4)), float(random.uniform(-3, 3)), float(random.uniform(-3, 3))};
        ASSERT_TRUE(ZEPFQuaternionQueryEulerAngles(ZEPFQuaternionBuildFromEulerAngles(angles), e));
        for (float* a : {&angles.x, &angles.y, &angles.z}) {
            // For example −1 is expected back as about 5.283.
            if (*a < 0) *a += float(2 * M_PI);
        }
        EXPECT_TRUE(VectorNear(e, angles, 1e-3)) << angles;
    }
}

TEST(NumericQuaternion, NormalizationAndTheEmptyQuaternion) {
    LogCapture log;
    // The building form returns zeros silently; the applying form below leaves the zeros in place
    // but logs.
    EXPECT_TRUE(SameBytes(ZEPFQuaternionBuildNormalized({0, 0, 0, 0}), ZEPTQuaternion{0, 0, 0, 0}));
    EXPECT_TRUE(gLogLines.empty());
    ZEPTQuaternion zero = {0, 0, 0, 0};
    EXPECT_EQ(&ZEPFQuaternionApplyNormalize(zero), &zero);
    EXPECT_TRUE(SameBytes(zero, ZEPTQuaternion{0, 0, 0, 0}));
    EXPECT_TRUE(log.saw("empty quaternion"));

    // Integration from the zero quaternion normalizes it too, and logs.
    gLogLines.clear();
    ZEPFQuaternionApplyIntegration(zero, {0, 0, 0}, 0.1);
    EXPECT_TRUE(log.saw("empty quaternion"));

    ZEPTQuaternion q = {0, 3, 0, 4};
    ZEPFQuaternionApplyNormalize(q);
    EXPECT_TRUE(QuaternionNear(q, {0, 0.6f, 0, 0.8f}, 1e-7));
    EXPECT_NEAR(ZEPFQuaternionLength({1, 2, 2, 4}), 5.0, 1e-12);

    // The vector becomes x, y, z, and w is the negative root that completes unit length: −√(1 − 0)
    // = −1 here, and −√(1 − 0.36) = −0.8 below.
    EXPECT_TRUE(SameBytes(ZEPFQuaternionBuildFromVector3({0, 0, 0}), ZEPTQuaternion{0, 0, 0, -1}));
    ZEPTQuaternion fromVector = ZEPFQuaternionBuildFromVector3({0.6f, 0, 0});
    EXPECT_NEAR(fromVector.w, -0.8, 1e-7);
}

TEST(NumericQuaternion, ProductsInverseAndIntegration) {
    ZEPTQuaternion a = ZEPFQuaternionBuildRotation(0.7, {0, 1, 0});
    ZEPTQuaternion b = ZEPFQuaternionBuildRotation(-0.3, {1, 0, 0});
    // a ⊗ b rotates by b first, then a.
    ZEPTVector3 v = {1, 2, 3};
    ZEPTVector3 both = ZEPFQuaternionApplyTransform(ZEPFQuaternionBuildMultiplication(a, b), v);
    EXPECT_TRUE(VectorNear(both, ZEPFQuaternionApplyTransform(a, ZEPFQuaternionApplyTransform(b, v)), 1e-5));
    ZEPTQuaternion c = a;
    // The applying form returns a reference to its first argument, which now holds the product.
    EXPECT_EQ(&ZEPFQuaternionApplyMultiplication(c, b), &c);
    EXPECT_TRUE(SameBytes(c, ZEPFQuaternionBuildMultiplication(a, b)));

    ZEPTQuaternion scaled = {0, 0, 2, 0};
    // The inverse is the conjugate over the squared length: −2 / 4 = −0.5. A tolerance of 0 still
    // accepts −0 for 0, which a byte comparison would not.
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildInverse(scaled), {0, 0, -0.5f, 0}, 0));
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildMultiplication(a, ZEPFQuaternionBuildInverse(a)), ZEPKQuaternionIdentity, 1e-6));
    EXPECT_TRUE(SameBytes(ZEPFQuaternionBuildConjugate({1, -2, 3, 4}), ZEPTQuaternion{-1, 2, -3, 4}));

    // A zero rate leaves a unit quaternion as it was; a steady rate turns it by rate·t.
    ZEPTQuaternion q = a;
    ZEPFQuaternionApplyIntegration(q, {0, 0, 0}, 0.5);
    EXPECT_TRUE(QuaternionNear(q, a, 1e-7));
    q = ZEPKQuaternionIdentity;
    for (int i = 0; i < 1000; i++) {
        // 1000 steps of 0.001 at rate 1 add up to one radian.
        ZEPFQuaternionApplyIntegration(q, {0, 0, 1}, 0.001);
    }
    EXPECT_TRUE(QuaternionNear(q, ZEPFQuaternionBuildRotation(1.0, {0, 0, 1}), 1e-3));
    ZEPTQuaternion r = ZEPKQuaternionIdentity;
    const ZEPTVector3 rate = {0, 0, 1};
    for (int i = 0; i < 1000; i++) {
        ZEPFQuaternionApplyAdditionWithScaling(r, rate, 0.001);
    }
    // Both loops must do identical arithmetic, since even a last-bit difference would show after
    // 1000 steps.
    EXPECT_TRUE(SameBytes(q, r));
}

TEST(NumericQuaternion, SlerpAndAxisAngle) {
    ZEPTQuaternion id = ZEPKQuaternionIdentity;
    EXPECT_TRUE(SameBytes(ZEPFQuaternionBuildFromSlerp(id, id, 0.3), id));
    ZEPTQuaternion half = ZEPFQuaternionBuildRotation(M_PI, {0, 0, 1});
    // Identity and half turn lie 90° apart as quaternions, so the midpoint is 45° along, which is
    // a quarter turn of space.
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildFromSlerp(id, half, 0.5), ZEPFQuaternionBuildRotation(M_PI / 2, {0, 0, 1}), 1e-6));
    ZEPTQuaternion quarter = ZEPFQuaternionBuildRotation(M_PI / 2, {0, 1, 0});
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildFromSlerp(id, quarter, 0), id, 1e-6));
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildFromSlerp(id, quarter, 1), quarter, 1e-6));
    // Nearly equal quaternions fall back to the mean.
    ZEPTQuaternion near = ZEPFQuaternionBuildRotation(0.0005, {1, 0, 0});
    ZEPTQuaternion mean = ZEPFQuaternionBuildFromSlerp(id, near, 0.9);
    // near.x is about 0.00025. Interpolating at 0.9 would give about 0.000225; the expected
    // 0.000125 shows the parameter is not used.
    EXPECT_NEAR(mean.x, near.x / 2, 1e-9);

    double angle = -1;
    ZEPTVector3 axis = {9, 9, 9};
    // The preset −1 and 9s prove that the outputs are written: no turn gives angle 0 and a zero
    // axis, so callers cannot count on a unit axis.
    ASSERT_TRUE(ZEPFQuaternionSplitRotation(id, angle, axis));
    EXPECT_EQ(angle, 0.0);
    EXPECT_TRUE(VectorIs(axis, {0, 0, 0}));
    angle = -1;
    // A w of 1.5 is the cosine of no angle; the call refuses and leaves the angle as it was.
    EXPECT_FALSE(ZEPFQuaternionSplitRotation({0, 0, 0, 1.5f}, angle, axis));
    EXPECT_EQ(angle, -1.0);
    ASSERT_TRUE(ZEPFQuaternionSplitRotation(half, angle, axis));
    EXPECT_NEAR(angle, M_PI, 1e-6);
    EXPECT_TRUE(VectorNear(axis, {0, 0, 1}));
}

TEST(NumericQuaternion, LookAtAndFromTo) {
    // Degenerate look-ats give the identity.
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildLookAt({0, 0, 0}, {0, 1, 0}), ZEPKQuaternionIdentity, 0));
    // Looking straight along up leaves no sideways direction to build from.
    EXPECT_TRUE(QuaternionNear(ZEPFQuaternionBuildLookAt({0, 1, 0}, {0, 1, 0}), ZEPKQuaternionIdentity, 0));
    // The look-at rotation is a view's: it takes f onto the forward axis and up into the yz plane.
    ZEPTVector3 f = ZEPFVector3BuildNormalization({1, 0, 1});
    ZEPTQuaternion view = ZEPFQuaternionBuildLookAt(f, {0, 1, 0.5f});
    EXPECT_TRUE(VectorNear(ZEPFQuaternionApplyTransform(view, f), ZEPKVector3Forward, 1e-6));
    // This up is not perpendicular to f, so it cannot land on the y axis; only its x component has
    // to vanish.
    EXPECT_NEAR(ZEPFQuaternionApplyTransform(view, {0, 1, 0.5f}).x, 0.0, 1e-6);

    TestRandom random(31);
    for (int i = 0; i < 100; i++) {
        ZEPTVector3 a = ZEPFVector3BuildNormalization(random.vector(-1, 1));
        ZEPTVector3 b = ZEPFVector3BuildNormalization(random.vector(-1, 1));
        // Only the image of a is checked, as the twist about b is not fixed by the two directions.
        EXPECT_TRUE(VectorNear(ZEPFQuaternionApplyTransform(ZEPFQuaternionBuildFromToRotation(a, b), a), b, 1e-5));
    }
}

}  // namespace
