/*
 * Checks the 4x4 and 3x3 matrix functions against hand-worked results and, for random input,
 * against identities such as a matrix times its inverse. The expected values also fix the
 * conventions: a 4x4 keeps its translation in elements 12 to 14, a 3x3 is laid out row by row, and
 * the 4x4 Apply functions that change a matrix multiply on the right, so the last one called acts
 * on a point first. Random cases run from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/vector.h"
#include "numeric_support.h"

namespace {

// A random affine transform: rotation about a random axis, scaling and translation.
ZEPTMatrix4x4 RandomAffine(TestRandom& random) {
    // A point is scaled first, then rotated, then moved. Scale factors from 0.5 to 2 keep the
    // determinant between about 0.125 and 8, so the matrix can be inverted without trouble.
    ZEPTMatrix4x4 m = ZEPFMatrix4x4BuildTranslation(random.vector(-10, 10));
    ZEPFMatrix4x4ApplyRotation(m, float(random.uniform(-3, 3)), random.vector(-1, 1));
    ZEPFMatrix4x4ApplyScaling(m, {float(random.uniform(0.5, 2)), float(random.uniform(0.5, 2)), float(random.uniform(0.5, 2))});
    return m;
}

TEST(NumericMatrix, TranslationRotationAndScalingOfPoints) {
    ZEPTMatrix4x4 t = ZEPFMatrix4x4BuildTranslation({1, 2, 3});
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4ApplyTransform(t, {0, 0, 0}), {1, 2, 3}));
    // A vector is a direction, so the translation that moves the point above leaves it unchanged.
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4ApplyTransformToVector(t, {0, 0, 0}), {0, 0, 0}));
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4ApplyTransformToVector(t, {4, 5, 6}), {4, 5, 6}));

    ZEPTMatrix4x4 r = ZEPFMatrix4x4BuildRotation(float(M_PI / 2), {0, 0, 1});
    // The float nearest to a quarter turn has a cosine of about -4e-8 rather than 0, hence the
    // tolerance.
    EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyTransform(r, {1, 0, 0}), {0, 1, 0}, 1e-7));
    // The length of the axis must not matter; 2 divides out exactly, so even the bytes agree.
    ZEPTMatrix4x4 r2 = ZEPFMatrix4x4BuildRotation(float(M_PI / 2), {0, 0, 2});
    EXPECT_TRUE(SameBytes(r, r2));

    // Right-multiplication: translate, then rotate, then scale the point itself.
    ZEPTMatrix4x4 m = ZEPFMatrix4x4BuildTranslation({10, 0, 0});
    ZEPFMatrix4x4ApplyRotation(m, float(M_PI / 2), {0, 0, 1});
    ZEPFMatrix4x4ApplyScaling(m, {2, 2, 2});
    ZEPFMatrix4x4ApplyTranslation(m, {1, 0, 0});
    // The origin goes to {1, 0, 0}, is scaled to {2, 0, 0}, turned to {0, 2, 0} and moved to {10,
    // 2, 0}.
    EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyTransform(m, {0, 0, 0}), {10, 2, 0}, 1e-6));

    ZEPTMatrix4x4 seq;
    for (int i = 0; i < 16; i++) seq.m[i] = float(i);
    // A column here is every fourth element, so column 3 is not the translation, which lies in
    // elements 12 to 14.
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4QueryColumn3(seq, 3), {3, 7, 11}));
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4QueryColumn3(seq, 0), {0, 4, 8}));
    ZEPTMatrix4x4 tr = ZEPFMatrix4x4BuildTranspose(seq);
    EXPECT_EQ(tr.m[1], 4.0f);
    // Element 4*3 + 2 = 14 takes its value from element 4*2 + 3 = 11.
    EXPECT_EQ(tr.m[14], 11.0f);
}

TEST(NumericMatrix, InverseTimesMatrixIsIdentity) {
    TestRandom random(3);
    for (int i = 0; i < 200; i++) {
        ZEPTMatrix4x4 m = RandomAffine(random);
        ZEPTMatrix4x4 inverse;
        ZEPFMatrix4x4QueryInverse(m, inverse);
        ZEPTMatrix4x4 p = ZEPFMatrix4x4BuildMultiplication(m, inverse);
        ZEPTMatrix4x4 q = ZEPFMatrix4x4BuildMultiplication(inverse, m);
        EXPECT_TRUE(ElementsNear(p.m, ZEPKMatrix4x4Identity.m, 1e-5)) << i;
        EXPECT_TRUE(ElementsNear(q.m, ZEPKMatrix4x4Identity.m, 1e-5)) << i;
        ZEPTVector3 v = random.vector(-5, 5);
        // The bound is wider because transformed coordinates can pass 20, where neighbouring
        // floats are about 2e-6 apart.
        EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyInverseTransform(m, ZEPFMatrix4x4ApplyTransform(m, v)), v, 1e-4));
        EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyInverseTransformToVector(m, ZEPFMatrix4x4ApplyTransformToVector(m, v)), v, 1e-4));

        // The 3x3 inverse of the same block.
        ZEPTMatrix3x3 b = ZEPFMatrix3x3BuildFrom4x4(m);
        // This holds whichever way the block is laid out, so it says nothing about element order.
        ZEPTMatrix3x3 bp = ZEPFMatrix3x3BuildMultiplication(b, ZEPFMatrix3x3BuildInverse(b));
        EXPECT_TRUE(ElementsNear(bp.m, ZEPKMatrix3x3Identity.m, 1e-5)) << i;
    }
    // A general (projective) matrix too.
    ZEPTMatrix4x4 g = {{2, 1, 0, 1, 0, 3, 1, 0, 1, 0, 4, 2, 3, 1, 0, 5}};
    ZEPTMatrix4x4 gp = ZEPFMatrix4x4BuildMultiplication(g, ZEPFMatrix4x4BuildInverse(g));
    EXPECT_TRUE(ElementsNear(gp.m, ZEPKMatrix4x4Identity.m, 1e-6));
}

TEST(NumericMatrix, InvertAndTransposeGivesTheNormalMatrix) {
    ZEPTMatrix4x4 out;
    EXPECT_FALSE(ZEPFMatrix4x4BuildInvertAndTranspose(ZEPTMatrix4x4{}, out));
    // On a singular matrix the output is still written, with zeros.
    for (int i = 0; i < 16; i++) EXPECT_EQ(out.m[i], 0.0f) << i;

    ASSERT_TRUE(ZEPFMatrix4x4BuildInvertAndTranspose(ZEPFMatrix4x4BuildTranslation({1, 2, 3}), out));
    // The inverse holds -1, -2, -3 in elements 12 to 14; transposing moves them to 3, 7 and 11.
    EXPECT_EQ(out.m[3], -1.0f);
    EXPECT_EQ(out.m[7], -2.0f);
    EXPECT_EQ(out.m[11], -3.0f);
    EXPECT_EQ(out.m[12], 0.0f);

    TestRandom random(5);
    for (int i = 0; i < 50; i++) {
        ZEPTMatrix4x4 m = RandomAffine(random);
        ASSERT_TRUE(ZEPFMatrix4x4BuildInvertAndTranspose(m, out));
        ZEPTMatrix4x4 expected = ZEPFMatrix4x4BuildTranspose(ZEPFMatrix4x4BuildInverse(m));
        EXPECT_TRUE(ElementsNear(out.m, expected.m, 1e-5)) << i;
    }
    // A determinant below 2^−23 is refused.
    ZEPTMatrix4x4 small = ZEPKMatrix4x4Identity;
    // The determinant becomes 1e-8, under the bound of about 1.19e-7, although the matrix has an
    // exact inverse.
    small.m[0] = 1e-8f;
    EXPECT_FALSE(ZEPFMatrix4x4BuildInvertAndTranspose(small, out));
}

TEST(NumericMatrix, ProjectionsAndViews) {
    ZEPTMatrix4x4 p = ZEPFMatrix4x4BuildPerspective(90, 1, 1, 3);
    EXPECT_EQ(p.m[0], 1.0f);
    EXPECT_EQ(p.m[5], 1.0f);
    // With near 1 and far 3 this is (3 + 1) / (1 - 3) = -2, and element 14 is 2*3*1 / (1 - 3) =
    // -3.
    EXPECT_EQ(p.m[10], -2.0f);
    EXPECT_EQ(p.m[11], -1.0f);
    EXPECT_EQ(p.m[14], -3.0f);
    EXPECT_EQ(p.m[15], 0.0f);

    ZEPTMatrix4x4 f = ZEPFMatrix4x4BuildFrustum(-1, 3, -2, 2, 1, 5);
    EXPECT_EQ(f.m[0], 0.5f);
    // Elements 0 and 8 come from the width of 4: 2*1 / 4, and the off-center shift (3 - 1) / 4.
    EXPECT_EQ(f.m[8], 0.5f);
    EXPECT_EQ(f.m[9], 0.0f);
    EXPECT_EQ(f.m[10], -1.5f);

    ZEPTMatrix4x4 o = ZEPFMatrix4x4BuildOrthographic(0, 4, 0, 2, -1, 1);
    // The view looks down negative z, so z = -1 lies at the far distance 1 and maps to depth 1.
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4ApplyTransform(o, {4, 2, -1}), {1, 1, 1}));
    EXPECT_TRUE(VectorIs(ZEPFMatrix4x4ApplyTransform(o, {0, 0, 1}), {-1, -1, -1}));

    // Eye and center coincide, which leaves no viewing direction; the result is the plain
    // identity, without even the eye's translation.
    ZEPTMatrix4x4 view = ZEPFMatrix4x4BuildLookAt({1, 2, 3}, {1, 2, 3}, {0, 1, 0});
    EXPECT_TRUE(SameBytes(view, ZEPKMatrix4x4Identity));
    view = ZEPFMatrix4x4BuildLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    EXPECT_TRUE(ElementsNear(view.m, ZEPFMatrix4x4BuildTranslation({0, 0, -5}).m, 0));
    // The eye maps to the origin and the center onto the negative z axis.
    view = ZEPFMatrix4x4BuildLookAt({3, 4, 5}, {-1, 0, 2}, {0, 1, 0});
    EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyTransform(view, {3, 4, 5}), {0, 0, 0}, 1e-5));
    ZEPTVector3 c = ZEPFMatrix4x4ApplyTransform(view, {-1, 0, 2});
    EXPECT_TRUE(VectorNear(c, {0, 0, -float(ZEPFVector3Distance({3, 4, 5}, {-1, 0, 2}))}, 1e-5));

    // Unprojecting a projected point gives it back.
    ZEPTMatrix4x4 proj = ZEPFMatrix4x4BuildPerspective(60, 1.5f, 0.5f, 100);
    ZEPTVector4 viewport = {0, 0, 300, 200};
    ZEPTVector3 world = {0.5f, -1, -2};
    ZEPTVector4 clip = ZEPFMatrix4x4ApplyTransform4(ZEPFMatrix4x4BuildMultiplication(proj, view), {world.x, world.y, world.z, 1});
    // Clip coordinates are divided by w, then x and y are scaled by half the viewport, 150 and
    // 100, and depth goes to 0..1. The point is about 8 from the eye, where depth is already near
    // 0.94, so unprojecting magnifies rounding; hence the wide tolerance.
    ZEPTVector3 window = {(clip.x / clip.w + 1) * 150, (clip.y / clip.w + 1) * 100, (clip.z / clip.w + 1) / 2};
    EXPECT_TRUE(VectorNear(ZEPFMatrix4x4ApplyUnproject(view, proj, viewport, window), world, 2e-3));
}

TEST(NumericMatrix, ThreeByThreeBuilders) {
    ZEPTMatrix3x3 r = ZEPFMatrix3x3BuildFromToRotation({1, 0, 0}, {0, 1, 0});
    const float quarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(ElementsNear(r.m, quarter, 0));
    // The rotation carries the first direction to the second when applied transposed; applied
    // directly it would turn the other way.
    EXPECT_TRUE(VectorIs(ZEPFMatrix3x3ApplyTransformTranspose(r, {1, 0, 0}), {0, 1, 0}));
    EXPECT_TRUE(SameBytes(ZEPFMatrix3x3BuildFromToRotation({0, 0, 1}, {0, 0, 1}), ZEPKMatrix3x3Identity));
    // Opposite directions do not determine an axis; a half turn about y is what comes out here.
    r = ZEPFMatrix3x3BuildFromToRotation({1, 0, 0}, {-1, 0, 0});
    const float half[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    EXPECT_TRUE(ElementsNear(r.m, half, 0));

    TestRandom random(17);
    for (int i = 0; i < 100; i++) {
        // Both are normalised because a rotation keeps length and could not otherwise carry a onto
        // b.
        ZEPTVector3 a = ZEPFVector3BuildNormalization(random.vector(-1, 1));
        ZEPTVector3 b = ZEPFVector3BuildNormalization(random.vector(-1, 1));
        EXPECT_TRUE(VectorNear(ZEPFMatrix3x3ApplyTransformTranspose(ZEPFMatrix3x3BuildFromToRotation(a, b), a), b, 1e-5));
    }

    ZEPTMatrix3x3 basis = ZEPFMatrix3x3BuildOrthonormalBasis({0, 0, 1});
    // The given direction becomes the third column, elements 2, 5 and 8.
    EXPECT_TRUE(VectorIs({basis.m[2], basis.m[5], basis.m[8]}, {0, 0, 1}));
    for (ZEPTVector3 v : {ZEPTVector3{0, 0, 1}, ZEPTVector3{0.6f, 0.8f, 0}, ZEPTVector3{0.48f, 0.6f, 0.64f}}) {
        ZEPTMatrix3x3 m = ZEPFMatrix3x3BuildOrthonormalBasis(v);
        ZEPTVector3 cols[3] = {{m.m[0], m.m[3], m.m[6]}, {m.m[1], m.m[4], m.m[7]}, {m.m[2], m.m[5], m.m[8]}};
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(ZEPFVector3Length(cols[i]), 1.0, 1e-6) << v;
            // The index wraps round, so the pairs 0-1, 1-2 and 2-0 are all covered.
            EXPECT_NEAR(ZEPFVector3DotProduct(cols[i], cols[(i + 1) % 3]), 0.0, 1e-6) << v;
        }
    }

    ZEPTMatrix3x3 out = {};
    EXPECT_FALSE(ZEPPTMatrix3x3BuildLookAt(out, {0, 0, 0}, {0, 1, 0}));
    EXPECT_TRUE(SameBytes(out, ZEPKMatrix3x3Identity));
    out = {};
    // A direction parallel to up leaves the sideways axis undefined, so it is refused like the
    // zero direction, with the identity written.
    EXPECT_FALSE(ZEPPTMatrix3x3BuildLookAt(out, {0, 2, 0}, {0, 1, 0}));
    EXPECT_TRUE(SameBytes(out, ZEPKMatrix3x3Identity));
    ASSERT_TRUE(ZEPPTMatrix3x3BuildLookAt(out, {0, 0, 3}, {0, 1, 0}));
    EXPECT_TRUE(ElementsNear(out.m, ZEPKMatrix3x3Identity.m, 0));

    ZEPTMatrix3x3 skew = ZEPFMatrix3x3BuildSkewSymmetric({1, 2, 3});
    // Both sides come to {-3, 6, -3}.
    EXPECT_TRUE(VectorIs(ZEPFMatrix3x3ApplyTransform(skew, {4, 5, 6}), ZEPFVector3BuildCrossProduct({1, 2, 3}, {4, 5, 6})));
    ZEPTMatrix3x3 cols = ZEPFMatrix3x3BuildWithColumns({1, 2, 3}, {4, 5, 6}, {7, 8, 9});
    const float colsExpected[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    EXPECT_TRUE(ElementsNear(cols.m, colsExpected, 0));
    ZEPTMatrix3x3 t = ZEPFMatrix3x3BuildTranspose(cols);
    const float tExpected[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_TRUE(ElementsNear(t.m, tExpected, 0));
    ZEPTMatrix3x3 sum = ZEPFMatrix3x3BuildAddition(cols, t);
    // 4 from cols plus 2 from its transpose; the scaling below then halves the sum in place.
    EXPECT_EQ(sum.m[1], 6.0f);
    ZEPFMatrix3x3ApplyScalarScaling(sum, 0.5);
    EXPECT_EQ(sum.m[1], 3.0f);
}

}  // namespace
