/*
 * Checks the integer and array helpers of the numeric kit on small inputs whose answers can be
 * worked out by hand. The integer cases cover zeros, both argument orders and 32-bit wraparound.
 * The distance cases run the same data through double and float versions, then show where the two
 * widths must part.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/types.h"

namespace {

TEST(NumericScalar, GreatestCommonDivisor) {
    struct Case {
        uint32_t a, b, gcd;
    } cases[] = {
        {0, 9, 9}, {9, 0, 9}, {0, 0, 0}, {12, 18, 6}, {17, 5, 1}, {48, 180, 12}, {180, 48, 12},
        {1u << 31, 1u << 20, 1u << 20}, {4294967295u, 65535u, 65535u}, {7, 7, 7},
    };
    // Zero with n gives n, and zero with zero gives 0. The large cases need unsigned arithmetic:
    // 2^31 uses the top bit, and 4294967295 = 65535 · 65537.
    for (const Case& c : cases) {
        EXPECT_EQ(ZEPFComputeGCD(c.a, c.b), c.gcd) << c.a << ", " << c.b;
    }
}

TEST(NumericScalar, LeastCommonMultipleDividesFirstAndWraps) {
    // The gcd is 2, so 4 / 2 · 6 = 12.
    EXPECT_EQ(ZEPFComputeLCM(4, 6), 12u);
    EXPECT_EQ(ZEPFComputeLCM(0, 5), 0u);
    EXPECT_EQ(ZEPFComputeLCM(5, 0), 0u);
    // Here the gcd is 0 as well, so dividing by it must be avoided.
    EXPECT_EQ(ZEPFComputeLCM(0, 0), 0u);
    // 65536 * 65537 = 2^32 + 65536, which wraps to 65536.
    EXPECT_EQ(ZEPFComputeLCM(65536, 65537), 65536u);
    // Dividing first keeps a product that fits exact.
    EXPECT_EQ(ZEPFComputeLCM(1u << 30, 1u << 31), 1u << 31);
}

TEST(NumericScalar, DistancesInBothWidths) {
    const double a64[] = {1, 2, 3}, b64[] = {2, 0, 3};
    const float a32[] = {1, 2, 3}, b32[] = {2, 0, 3};
    // The differences are 1, 2 and 0: √(1 + 4) = √5, the sum is 3 and the largest is 2.
    EXPECT_DOUBLE_EQ(ZEPFComputeEuclidianDistance64(a64, b64, 3), std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(ZEPFComputeManhattanDistance64(a64, b64, 3), 3.0);
    EXPECT_DOUBLE_EQ(ZEPFComputeChebyshevDistance64(a64, b64, 3), 2.0);
    // Exact equality holds only if the root is taken in float, as std::sqrt(5.0f) is.
    EXPECT_EQ(ZEPFComputeEuclidianDistance32(a32, b32, 3), std::sqrt(5.0f));
    EXPECT_EQ(ZEPFComputeManhattanDistance32(a32, b32, 3), 3.0f);
    EXPECT_EQ(ZEPFComputeChebyshevDistance32(a32, b32, 3), 2.0f);

    // Equal arrays give 0 in all six; a single element gives the absolute difference.
    EXPECT_EQ(ZEPFComputeEuclidianDistance64(a64, a64, 3), 0.0);
    EXPECT_EQ(ZEPFComputeManhattanDistance64(a64, a64, 3), 0.0);
    EXPECT_EQ(ZEPFComputeChebyshevDistance64(a64, a64, 3), 0.0);
    EXPECT_EQ(ZEPFComputeEuclidianDistance32(a32, a32, 3), 0.0f);
    EXPECT_EQ(ZEPFComputeManhattanDistance32(a32, a32, 3), 0.0f);
    EXPECT_EQ(ZEPFComputeChebyshevDistance32(a32, a32, 3), 0.0f);
    const double one64[] = {5}, other64[] = {1.5};
    const float one32[] = {5}, other32[] = {1.5f};
    // 5 − 1.5 = 3.5 is exact in both widths, so equality is fair.
    EXPECT_EQ(ZEPFComputeEuclidianDistance64(one64, other64, 1), 3.5);
    EXPECT_EQ(ZEPFComputeManhattanDistance64(one64, other64, 1), 3.5);
    EXPECT_EQ(ZEPFComputeChebyshevDistance64(one64, other64, 1), 3.5);
    EXPECT_EQ(ZEPFComputeEuclidianDistance32(one32, other32, 1), 3.5f);
    EXPECT_EQ(ZEPFComputeManhattanDistance32(one32, other32, 1), 3.5f);
    EXPECT_EQ(ZEPFComputeChebyshevDistance32(one32, other32, 1), 3.5f);
    // No element is read for n = 0.
    EXPECT_EQ(ZEPFComputeEuclidianDistance64(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(ZEPFComputeChebyshevDistance32(nullptr, nullptr, 0), 0.0f);
    // A negative difference counts by its size.
    const double neg[] = {-4};
    const double zero[] = {0};
    EXPECT_EQ(ZEPFComputeChebyshevDistance64(zero, neg, 1), 4.0);
}

TEST(NumericScalar, FloatDistanceStaysInFloat) {
    const float a[] = {0, 0}, b[] = {3, 4};
    EXPECT_EQ(ZEPFComputeEuclidianDistance32(a, b, 2), 5.0f);
    // 1e8 + 1 is not a float; the float sum drops the small term, the double sum keeps it.
    const float big[] = {1e4f, 1.0f}, origin[] = {0, 0};
    // 10001 fits in a float's 24 significant bits, so nothing is lost yet.
    EXPECT_EQ(ZEPFComputeManhattanDistance32(origin, big, 2), 10001.0f);
    const float huge[] = {1e8f, 1.0f};
    // Floats near 1e8 are 8 apart, so adding 1 rounds back to 1e8. Accumulating in double would
    // round to the same float here.
    EXPECT_EQ(ZEPFComputeManhattanDistance32(origin, huge, 2), 1e8f);
    const double hugeD[] = {1e8, 1.0}, originD[] = {0, 0};
    EXPECT_EQ(ZEPFComputeManhattanDistance64(originD, hugeD, 2), 100000001.0);
}

}  // namespace
