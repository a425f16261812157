/*
 * Checks the float vector functions against hand-worked values, then checks properties such as
 * unit length and right angles on random unit vectors. The Build functions return a new vector,
 * while the Apply functions change their argument in place, so checks on one variable form a chain
 * in which each step starts from the previous result. The tests share no state: each makes its own
 * vectors and random source, and they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/vector.h"
#include "numeric_support.h"

namespace {

TEST(NumericVector, NormalizationSpecialCases) {
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildNormalization({0, 0, 0}), {0, 0, 0}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildNormalization({0, 1, 0}), {0, 1, 0}));
    // The length is 5, so the components become 3/5 and 4/5.
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildNormalization({3, 0, 4}), {0.6f, 0, 0.8f}));
    // Negative zero survives: a vector of length exactly 1 comes back bit for bit.
    ZEPTVector3 unit = {-0.0f, -1.0f, 0.0f};
    EXPECT_TRUE(SameBytes(ZEPFVector3BuildNormalization(unit), unit));

    ZEPTVector3 zero = {0, 0, 0};
    // The zero vector has no direction and is left as it is; the address check shows that the call
    // returns its own argument, not a copy.
    ZEPTVector3& same = ZEPFVector3ApplyNormalization(zero);
    EXPECT_EQ(&same, &zero);
    EXPECT_TRUE(VectorIs(zero, {0, 0, 0}));
    ZEPTVector3 nan = {NAN, 1, 1};
    ZEPFVector3ApplyNormalization(nan);
    EXPECT_TRUE(std::isnan(nan.x));
    // Dividing by the NaN length would have turned y into NaN too. Still finding 1 there shows
    // that the vector is left untouched.
    EXPECT_EQ(nan.y, 1.0f);
    ZEPTVector3 v = {0, 0, -5};
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplyNormalization(v), {0, 0, -1}));
}

TEST(NumericVector, DirectionOrthogonalAndProducts) {
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildDirection({2, 3, 4}, {2, 3, 4}), {0, 0, 0}));
    // The direction runs from the second point to the first: {0, 0, 0} - {0, 2, 0} in the next
    // line is {0, -2, 0}, which normalizes to y = -1. Coincident points give zero.
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildDirection({1, 0, 0}, {0, 0, 0}), {1, 0, 0}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildDirection({0, 0, 0}, {0, 2, 0}), {0, -1, 0}));

    // The sign of y tells which rule answered: z = 1 gives -1, while the other two rows give +1.
    struct {
        ZEPTVector3 in, out;
    } orthogonal[] = {
        {{0, 0, 1}, {0, -1, 0}},
        {{1, 0, 0}, {0, 1, 0}},
        {{0.5f, 0, 0.70710677f}, {0, 1, 0}},  // not strictly above 1/√2: the second rule
    };
    for (const auto& c : orthogonal) {
        EXPECT_TRUE(VectorIs(ZEPFVector3BuildOrthogonal(c.in), c.out)) << c.in;
    }
    TestRandom random(7);
    for (int i = 0; i < 200; i++) {
        ZEPTVector3 a = ZEPFVector3BuildNormalization(random.vector(-1, 1));
        ZEPTVector3 o = ZEPFVector3BuildOrthogonal(a);
        // The tolerance leaves room for the rounding of float components, whose relative step is
        // about 1.2e-7.
        EXPECT_NEAR(ZEPFVector3DotProduct(a, o), 0.0, 1e-6) << a;
        EXPECT_NEAR(ZEPFVector3Length(o), 1.0, 1e-6) << a;
    }

    EXPECT_TRUE(VectorIs(ZEPFVector3BuildCrossProduct({1, 0, 0}, {0, 1, 0}), {0, 0, 1}));
    EXPECT_TRUE(VectorIs(ZEPFVectorBuildFromTriangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), {0, 0, 1}));
    // The result is the cross product of the two edges leaving the first vertex, so its length is
    // twice the area: legs of 2 and 2 give 4. Swapping the last two vertices, as in the next
    // check, flips the normal.
    EXPECT_TRUE(VectorIs(ZEPFVectorBuildFromTriangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}), {0, 0, 4}));
    EXPECT_TRUE(VectorIs(ZEPFVectorBuildNormalizedFromTriangle({0, 0, 0}, {0, 2, 0}, {2, 0, 0}), {0, 0, -1}));
    EXPECT_DOUBLE_EQ(ZEPFVector3Angle({1, 0, 0}, {0, 1, 0}), M_PI / 2);
    // The angle needs unit vectors. The dot product here is 4, which no cosine can reach, and the
    // result is NaN rather than 0.
    EXPECT_TRUE(std::isnan(ZEPFVector3Angle({2, 0, 0}, {2, 0, 0})));
}

TEST(NumericVector, ArithmeticAndItsPrecision) {
    ZEPTVector3 a = {1, -2, 3}, b = {4, 5, -6};
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildMinimum(a, b), {1, -2, -6}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildMaximum(a, b), {4, 5, 3}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildAddition(a, b), {5, 3, -3}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildSubstraction(a, b), {-3, -7, 9}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildMultiplication(a, b), {4, -10, -18}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildNegation(a), {-1, 2, -3}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildScaling(a, 0.5), {0.5f, -1, 1.5f}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildAdditionWithScaling(a, b, 2), {9, 8, -9}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildSubstractionWithScaling(a, b, 2), {-7, -12, 15}));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildFromInterpolation(a, b, 0), a));
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildFromInterpolation(a, b, 1), b));
    // The factor is not clamped to 0..1: 1.5 runs past the end point, so 2 becomes 3.
    EXPECT_TRUE(VectorIs(ZEPFVector3BuildFromInterpolation({0, 0, 0}, {2, 4, 6}, 1.5), {3, 6, 9}));

    // A scale factor below float resolution survives the double computation of a + b·s only
    // where the operation works in double.
    const double tiny = 1e-10;
    EXPECT_EQ(ZEPFVector3BuildScaling({1e10f, 0, 0}, tiny).x, 1.0f);
    ZEPTVector3 big = {16777216.0f, 0, 0};  // 2^24: adding 1 in float is lost
    EXPECT_EQ(ZEPFVector3BuildAddition(big, {1, 0, 0}).x, 16777216.0f);
    // The exact sum 16777219 lies midway between the floats 16777218 and 16777220, and the tie
    // goes to the even one.
    EXPECT_EQ(ZEPFVector3BuildAdditionWithScaling(big, {1, 0, 0}, 3.0).x, 16777220.0f);  // rounded once

    // Works on a copy because a is the expected value two checks later. Every call below changes
    // t, so moving or removing one alters what the later ones must yield.
    ZEPTVector3 t = a;
    EXPECT_EQ(&ZEPFVector3ApplyAddition(t, b), &t);
    EXPECT_TRUE(VectorIs(t, {5, 3, -3}));
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplySubstraction(t, b), a));
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplyAdditionWithScaling(t, b, -1), {-3, -7, 9}));
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplyMultiplication(t, {2, 2, 2}), {-6, -14, 18}));
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplyNegation(t), {6, 14, -18}));
    EXPECT_TRUE(VectorIs(ZEPFVector3ApplyScaling(t, 0.5), {3, 7, -9}));
}

TEST(NumericVector, LengthsDistancesAndEquality) {
    EXPECT_EQ(ZEPFVector3DotProduct({1, 2, 3}, {4, 5, 6}), 32.0);
    EXPECT_EQ(ZEPFVector3LengthSquared({1, 2, 2}), 9.0);
    EXPECT_EQ(ZEPFVector3Length({1, 2, 2}), 3.0);
    EXPECT_EQ(ZEPFVector3Distance({1, 1, 1}, {2, 3, 3}), 3.0);
    ZEPTVector3 p = {1, 1, 1}, q = {2, 3, 3};
    EXPECT_EQ(ZEPFVector3DistanceSquared(p, q), 9.0);
    // The dot product sums in float: 1e8 + 1 − 1e8 loses the 1.
    EXPECT_EQ(ZEPFVector3DotProduct({1e8f, 1, -1e8f}, {1, 1, 1}), 0.0);

    // This is the gap between 1 and the next float. A difference of exactly this size already
    // counts as unequal, while half of it, the step just above 0.5, still counts as equal.
    const float eps = 1.1920929e-07f;  // 2^−23
    EXPECT_FALSE(ZEPFVector3AreEquals({1, 0, 0}, {1 + eps, 0, 0}));
    EXPECT_TRUE(ZEPFVector3AreEquals({0.5f, 0, 0}, {0.5f + eps / 2, 0, 0}));
    EXPECT_TRUE(ZEPFVector3AreEquals({1, 2, 3}, {1, 2, 3}));
    EXPECT_FALSE(ZEPFVector3AreEquals({1, 2, 3}, {1, 2, 3.001f}));
}

TEST(NumericVector, Bases) {
    // Parallel inputs span no plane, so the call reports false, keeps b and clears c. The 9s in c
    // make that clearing visible.
    ZEPTVector3 a = {2, 0, 0}, b = {5, 0, 0}, c = {9, 9, 9};
    EXPECT_FALSE(ZEPFVector3CreateOrthonomalBasis(a, b, c));
    EXPECT_TRUE(VectorIs(b, {5, 0, 0}));
    EXPECT_TRUE(VectorIs(c, {0, 0, 0}));

    b = {1, 1, 0};
    ASSERT_TRUE(ZEPFVector3CreateOrthonomalBasis(a, b, c));
    EXPECT_TRUE(VectorIs(a, {2, 0, 0}));  // neither changed nor normalized
    // c is the normalized a × b, {0, 0, 2} before scaling, and b is replaced by the part of itself
    // at right angles to a.
    EXPECT_TRUE(VectorNear(b, {0, 1, 0}));
    EXPECT_TRUE(VectorNear(c, {0, 0, 1}));

    // In each row a × b = c. With the Y axis, {0, 1, 0} × {1, 0, 0} is {0, 0, -1}, which fixes the
    // signs and the order of the two outputs.
    struct {
        void (*build)(const ZEPTVector3&, ZEPTVector3&, ZEPTVector3&);
        ZEPTVector3 a, b, c;
    } cases[] = {
        {ZEPFVector3CreateBasisWithYAxis, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {ZEPFVector3CreateBasisWithYAxis, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {ZEPFVector3CreateBasisWithXAxis, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
        {ZEPFVector3CreateBasisWithXAxis, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
        {ZEPFVector3CreateBasisWithZAxis, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {ZEPFVector3CreateBasisWithZAxis, {0, 1, 0}, {0, 0, -1}, {-1, 0, 0}},
    };
    for (const auto& k : cases) {
        ZEPTVector3 b2, c2;
        k.build(k.a, b2, c2);
        EXPECT_TRUE(VectorIs(b2, k.b)) << k.a;
        EXPECT_TRUE(VectorIs(c2, k.c)) << k.a;
    }
    // Any unit axis gives a right-handed orthonormal frame.
    TestRandom random(11);
    for (auto build : {ZEPFVector3CreateBasisWithXAxis, ZEPFVector3CreateBasisWithYAxis, ZEPFVector3CreateBasisWithZAxis}) {
        for (int i = 0; i < 100; i++) {
            ZEPTVector3 axis = ZEPFVector3BuildNormalization(random.vector(-1, 1)), u, w;
            build(axis, u, w);
            // These checks cover lengths and right angles; a mirrored frame would satisfy them as
            // well, so the handedness rests on the table above.
            EXPECT_NEAR(ZEPFVector3Length(u), 1.0, 1e-6);
            EXPECT_NEAR(ZEPFVector3Length(w), 1.0, 1e-6);
            EXPECT_NEAR(ZEPFVector3DotProduct(axis, u), 0.0, 1e-6);
            EXPECT_NEAR(ZEPFVector3DotProduct(axis, w), 0.0, 1e-6);
            EXPECT_NEAR(ZEPFVector3DotProduct(u, w), 0.0, 1e-6);
        }
    }
}

}  // namespace
