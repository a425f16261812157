/*
 * Checks the easing curves, the clock that steps through them and the inertia tensors of simple
 * solids. Curves are picked by number: 0 is linear, and from 1 on they come in threes, an in form,
 * its out form and a joined in-out form, up to 30. The curve functions depend only on their
 * arguments, while the clock keeps its state in the caller's elapsed time, so its calls must be
 * made in sequence.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/easing.h"

namespace {

TEST(NumericEasing, EveryCurveRunsFromZeroToOne) {
    for (uint32_t kind = 0; kind <= 30; kind++) {
        EXPECT_NEAR(_ComputeEasing(kind, 0.0f), 0.0f, 1e-6) << kind;
        EXPECT_NEAR(_ComputeEasing(kind, 1.0f), 1.0f, 1e-6) << kind;
    }
    // The exponential curves hit their ends exactly.
    for (uint32_t kind : {19u, 20u, 21u}) {
        // Compared exactly because 2^(10(p − 1)), which fits the value expected of curve 19 at
        // 0.5, would give 2^-10, about 0.001, at 0. The ends can't come from that power alone.
        EXPECT_EQ(_ComputeEasing(kind, 0.0f), 0.0f) << kind;
        EXPECT_EQ(_ComputeEasing(kind, 1.0f), 1.0f) << kind;
    }
    // Numbers past 30 give 0 everywhere, even at the end of the range.
    EXPECT_EQ(_ComputeEasing(31, 0.5f), 0.0f);
    EXPECT_EQ(_ComputeEasing(1000, 1.0f), 0.0f);
}

TEST(NumericEasing, CurveValues) {
    // The in-out rows are sampled on both sides of 0.5, where the formula changes. Curve 3 gives 2
    // · 0.25² = 0.125 at 0.25 and 1 − 2 · 0.25² = 0.875 at 0.75.
    struct {
        uint32_t kind;
        float p, value;
    } cases[] = {
        {0, 0.3f, 0.3f},     {1, 0.5f, 0.25f},   {2, 0.5f, 0.75f},   {3, 0.25f, 0.125f}, {3, 0.5f, 0.5f},
        {3, 0.75f, 0.875f},  {4, 0.5f, 0.125f},  {5, 0.5f, 0.875f},  {6, 0.25f, 0.0625f}, {6, 0.75f, 0.9375f},
        {7, 0.5f, 0.0625f},  {8, 0.5f, 0.9375f}, {9, 0.75f, 0.96875f}, {10, 0.5f, 0.03125f}, {11, 0.5f, 0.96875f},
        {12, 0.75f, 0.984375f}, {14, 0.5f, float(std::sin(M_PI / 4))}, {15, 0.5f, 0.5f}, {17, 0.5f, float(std::sqrt(0.75))},
        {19, 0.5f, float(std::pow(2.0, -5.0))}, {20, 0.5f, float(1 - std::pow(2.0, -5.0))}, {21, 0.5f, 0.5f},
        {29, 0.5f, float(9.075 * 0.25 - 9.9 * 0.5 + 3.4)},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(_ComputeEasing(c.kind, c.p), c.value) << c.kind << " at " << c.p;
    }
    // The in and out forms mirror each other: out(p) = 1 − in(1 − p).
    for (uint32_t in : {1u, 4u, 7u, 10u, 13u, 16u, 19u, 22u, 25u, 28u}) {
        for (float p : {0.1f, 0.3f, 0.6f, 0.9f}) {
            EXPECT_NEAR(_ComputeEasing(in + 1, p), 1.0f - _ComputeEasing(in, 1.0f - p), 2e-6) << in << " at " << p;
        }
    }
}

TEST(NumericEasing, BounceCurve) {
    // The nearest float below the break at 4/11 still belongs to the first piece, where 121 ·
    // (4/11)² / 16 = 1. Both pieces must meet there or the curve would jump.
    const float justBelow = std::nextafter(float(4.0 / 11.0), 0.0f);
    EXPECT_NEAR(_BounceEaseOut(justBelow), 1.0f, 1e-5);
    EXPECT_NEAR(_BounceEaseOut(float(4.0 / 11.0)), 1.0f, 1e-6);  // the second bounce starts at the top
    EXPECT_NEAR(_BounceEaseOut(float(6.0 / 11.0)), 0.7f, 1e-6);   // and its lowest point
    EXPECT_NEAR(_BounceEaseOut(1.0f), 1.0f, 1e-6);
    // The first piece is 121·p²/16 computed in float.
    const float p = 0.2f;
    // Exact equality holds only for this order of multiplication, since another grouping may round
    // differently.
    EXPECT_EQ(_BounceEaseOut(p), p * (121.0f * p) * 0.0625f);
    for (float q : {0.0f, 0.2f, 0.5f, 0.8f, 0.95f, 1.0f}) {
        EXPECT_FLOAT_EQ(_BounceEaseIn(q), 1.0f - _BounceEaseOut(1.0f - q)) << q;
    }
    // Each half runs a whole bounce at half height: 0.25 maps to 2 · 0.25 = 0.5 of the in form,
    // and 0.75 to 2 · 0.75 − 1 = 0.5 of the out form.
    EXPECT_FLOAT_EQ(_ComputeEasing(30, 0.25f), 0.5f * _BounceEaseIn(0.5f));
    EXPECT_FLOAT_EQ(_ComputeEasing(30, 0.75f), 0.5f * _BounceEaseOut(0.5f) + 0.5f);
}

TEST(NumericEasing, ClockStepsAndFinishes) {
    float elapsed = 0;
    // Starts as true so that the first call has to clear it.
    bool finished = true;
    const float curve[] = {0.0f, 0.0625f, 0.25f, 0.5625f};  // quadratic in at 0, 0.25, 0.5, 0.75
    const float after[] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (int call = 0; call < 4; call++) {
        // The factor belongs to the time before the step. The fourth call therefore returns 0.75²
        // = 0.5625 and moves elapsed to 1, yet isn't finished; only the next call, which starts at
        // the full duration, reports the end. Steps of 0.25 are exact in float, so equality is
        // fair.
        EXPECT_EQ(ZEPFComputeEasingFactor(1, elapsed, &finished, 1.0f, 0.25f), curve[call]) << call;
        EXPECT_EQ(elapsed, after[call]) << call;
        EXPECT_FALSE(finished) << call;
    }
    EXPECT_EQ(ZEPFComputeEasingFactor(1, elapsed, &finished, 1.0f, 0.25f), 1.0f);
    EXPECT_EQ(elapsed, 1.0f);
    EXPECT_TRUE(finished);

    // Past the end: clamped at once; the finished flag is optional.
    elapsed = 7;
    EXPECT_EQ(ZEPFComputeEasingFactor(0, elapsed, nullptr, 2.0f, 0.1f), 1.0f);
    EXPECT_EQ(elapsed, 2.0f);
    elapsed = 0.5f;
    EXPECT_EQ(ZEPFComputeEasingFactor(0, elapsed, nullptr, 2.0f, 0.1f), 0.25f);
    EXPECT_EQ(elapsed, 0.6f);
}

TEST(NumericInertia, SolidsAsDiagonalTensors) {
    // Expected diagonals follow the textbook formulas. For the cuboid with sides 1, 2, 3 and mass
    // 12, x is 12/12 · (2² + 3²) = 13. The mass is the last argument throughout, and the
    // cylinder's axis is z.
    struct {
        ZEPTMatrix3x3 tensor;
        float x, y, z;
    } cases[] = {
        {ZEPFComputeInertiaTensorOfSphere(1, 5), 2, 2, 2},
        {ZEPFComputeInertiaTensorOfCuboid(1, 2, 3, 12), 13, 10, 5},
        {ZEPFComputeInertiaTensorOfCylinder(2, 6, 4), 4 * 36 / 12.0f + 4 * 4 / 4.0f, 4 * 36 / 12.0f + 4 * 4 / 4.0f, 8},
        {ZEPFComputeInertiaTensorOfTile(3, 6, 12), 36, 9, 45},
    };
    for (const auto& c : cases) {
        const float* m = c.tensor.m;
        EXPECT_FLOAT_EQ(m[0], c.x);
        EXPECT_FLOAT_EQ(m[4], c.y);
        EXPECT_FLOAT_EQ(m[8], c.z);
        for (int i : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(m[i], 0.0f) << i;
    }
}

}  // namespace
