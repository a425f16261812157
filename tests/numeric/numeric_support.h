// Comparisons of the numeric kit's records for tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "numeric/types.h"

// Streams at the default six significant digits, so two vectors that differ only beyond those
// print alike in a failure message.
inline std::ostream& operator<<(std::ostream& os, const ZEPTVector3& v) {
    return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

inline std::ostream& operator<<(std::ostream& os, const ZEPTQuaternion& q) {
    return os << "(" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ")";
}

// Records equal byte for byte.
template <typename T>
bool SameBytes(const T& a, const T& b) {
    // Stricter than ==: 0 and −0 differ here, a NaN equals its own bit pattern, and padding bytes
    // would count.
    return memcmp(&a, &b, sizeof(T)) == 0;
}

inline ::testing::AssertionResult VectorNear(const ZEPTVector3& actual, const ZEPTVector3& expected, double tolerance = 1e-5) {
    // The tolerance is inclusive and applies to each component, not to the distance. A NaN fails
    // its comparison and so the whole check.
    if (std::fabs(actual.x - expected.x) <= tolerance && std::fabs(actual.y - expected.y) <= tolerance &&
        std::fabs(actual.z - expected.z) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not within " << tolerance << " of " << expected;
}

inline ::testing::AssertionResult VectorIs(const ZEPTVector3& actual, const ZEPTVector3& expected) {
    if (actual.x == expected.x && actual.y == expected.y && actual.z == expected.z) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// Compares signs too: q and −q turn vectors alike but are not near each other here.
inline ::testing::AssertionResult QuaternionNear(const ZEPTQuaternion& actual, const ZEPTQuaternion& expected,
                                                  double tolerance = 1e-5) {
    if (std::fabs(actual.x - expected.x) <= tolerance && std::fabs(actual.y - expected.y) <= tolerance &&
        std::fabs(actual.z - expected.z) <= tolerance && std::fabs(actual.w - expected.w) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " is not within " << tolerance << " of " << expected;
}

template <size_t N>
::testing::AssertionResult ElementsNear(const float (&actual)[N], const float (&expected)[N], double tolerance = 1e-5) {
    for (size_t i = 0; i < N; i++) {
        // Written as a negated <= so that a NaN fails; a plain > would let it pass.
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance)) {
            return ::testing::AssertionFailure() << "element " << i << " is " << actual[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// A small deterministic generator for property tests (xorshift), uniform in [lo, hi).
class TestRandom {
public:
    // Zero is a fixed point of the shifts and would repeat forever, so it becomes 1.
    explicit TestRandom(uint32_t seed) : iState(seed ? seed : 1) {}
    double uniform(double lo, double hi) {
        iState ^= iState << 13;
        iState ^= iState >> 17;
        iState ^= iState << 5;
        // The state is never 0, so the fraction lies strictly between 0 and 1.
        return lo + (hi - lo) * (iState / 4294967296.0);
    }
    ZEPTVector3 vector(double lo, double hi) {
        // Braces evaluate left to right, which fixes the draw order as x, y, z. Narrowing to float
        // can round a value up to hi.
        return {float(uniform(lo, hi)), float(uniform(lo, hi)), float(uniform(lo, hi))};
    }

private:
    uint32_t iState;
};
