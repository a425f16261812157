// Scalar helpers: GCD, LCM and distances between arrays of numbers.
#include <cmath>

#include "numeric/types.h"

// Finds common divisors by shifts and subtractions alone, builds common multiples on them, and
// measures the distance between two arrays. The six exported distance functions forward to three
// templates, whose element type follows from the pointers passed in. Both arrays must hold n
// elements, and n = 0 gives 0.
uint32_t ZEPFComputeGCD(uint32_t a, uint32_t b) {
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    uint32_t k = 0;
    while (((a | b) & 1u) == 0) {
        a >>= 1;
        b >>= 1;
        k++;
    }
    while ((a & 1u) == 0) {
        a >>= 1;
    }
    do {
        // b is never 0 here, which would loop forever. For 12 and 18, k = 1 and the loop ends with
        // a = 3, so the result is 3 << 1 = 6.
        while ((b & 1u) == 0) {
            b >>= 1;
        }
        if (b < a) {
            uint32_t t = a;
            a = b;
            b = t;
        }
        // Two odd numbers differ by an even one, so the next pass halves b at least once.
        b -= a;
    } while (b != 0);
    return a << k;
}

uint32_t ZEPFComputeLCM(uint32_t a, uint32_t b) {
    uint32_t g = ZEPFComputeGCD(a, b);
    if (g == 0) {
        return 0;  // both are 0
    }
    // Dividing first keeps the intermediate value small; a result beyond 32 bits wraps.
    return (a / g) * b;
}

namespace {

// One loop per distance and width; T is double or float, and every step stays in T.
template <typename T>
T euclidian(const T* a, const T* b, uint32_t n) {
    T sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        T d = b[i] - a[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

template <typename T>
T manhattan(const T* a, const T* b, uint32_t n) {
    T sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        sum += std::fabs(b[i] - a[i]);
    }
    return sum;
}

template <typename T>
T chebyshev(const T* a, const T* b, uint32_t n) {
    T most = 0;
    for (uint32_t i = 0; i < n; i++) {
        T d = std::fabs(b[i] - a[i]);
        // A NaN difference fails this test and is passed over.
        if (d > most) {
            most = d;
        }
    }
    return most;
}

}  // namespace

double ZEPFComputeEuclidianDistance64(const double* a, const double* b, uint32_t n) { return euclidian(a, b, n); }
double ZEPFComputeManhattanDistance64(const double* a, const double* b, uint32_t n) { return manhattan(a, b, n); }
double ZEPFComputeChebyshevDistance64(const double* a, const double* b, uint32_t n) { return chebyshev(a, b, n); }
float ZEPFComputeEuclidianDistance32(const float* a, const float* b, uint32_t n) { return euclidian(a, b, n); }
float ZEPFComputeManhattanDistance32(const float* a, const float* b, uint32_t n) { return manhattan(a, b, n); }
float ZEPFComputeChebyshevDistance32(const float* a, const float* b, uint32_t n) { return chebyshev(a, b, n); }
