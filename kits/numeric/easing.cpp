// Easing curves (linear, and in, out and in-out forms of quadratic, cubic, quartic, quintic,
// sine, circular, exponential, elastic, back and bounce curves) and inertia tensors.
//
// The polynomial kinds (1 to 12) and kind 17 compute in float, except the second halves of kinds
// 6 and 12; the kinds that use sin, cos, pow or a double root compute in double and round once.
#include "numeric/easing.h"
#include "numeric/kit_helpers.h"

#include <cmath>

namespace {

using zep_kit::f32;

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = kPi / 2.0;
// Thirteen quarter turns bring the sine to exactly one end of its swing. In kind 22 at d = 1,
// sin(13π/2) = sin(π/2) = 1 and the power is 1, so the curve ends at 1.
constexpr double kElastic = 20.420352248333657;  // 13π/2

// f³ − f·sin(f·π), the shape of the back curves.
double back(double f) { return f * f * f - f * std::sin(f * kPi); }

// The four parabolas of the bounce ease-out at q (thresholds compared in double).
float bounceOutAt(double q) {
    // Neighbouring arcs meet at 1, so an edit to one coefficient opens a jump. At q = 4/11 the
    // first arc gives 121/16 · 16/121 = 1 and the second 1.2 − 3.6 + 3.4 = 1. The last arc gives
    // 10.8 − 20.52 + 10.72 = 1 at q = 1.
    if (q < 0.36363636363636365) {  // 4/11
        float p = f32(q);
        return p * (121.0f * p) * 0.0625f;
    }
    if (q < 0.7272727272727273) {  // 8/11
        return f32(9.075 * q * q - 9.9 * q + 3.4);
    }
    if (q < 0.9) {
        return f32(12.066481994459833 * q * q - 19.63545706371191 * q + 8.898060941828255);
    }
    return f32(10.8 * q * q - 20.52 * q + 10.72);
}

}  // namespace

float _BounceEaseOut(float p) { return bounceOutAt(p); }

// The ease-out turned about the middle of the unit square. The subtraction 1 − p is done in
// double, so the thresholds see an argument that was not rounded to float first.
float _BounceEaseIn(float p) { return 1.0f - bounceOutAt(1.0 - double(p)); }

// p is not clamped here. Outside 0 to 1 the polynomial kinds keep growing, and a root such as the
// one of kind 16 turns into NaN once p exceeds 1.
float _ComputeEasing(uint32_t kind, float p) {
    const double d = p;
    const bool firstHalf = p < 0.5f;
    switch (kind) {
    case 0:
        return p;
    case 1:
        return p * p;
    case 2:
        return -p * (p - 2.0f);
    case 3:
        // p = 0.5 belongs to the second half, which must give the value the first half approaches:
        // −0.5 + 2 − 1 = 0.5. The other in-out kinds join in the same way.
        return firstHalf ? 2.0f * p * p : -2.0f * p * p + 4.0f * p - 1.0f;
    case 4:
        return p * p * p;
    case 5: {
        float f = p - 1.0f;
        return f * f * f + 1.0f;
    }
    case 6: {
        if (firstHalf) {
            return 4.0f * p * p * p;
        }
        // f runs from −1 at the middle to 0 at the end, so the cubic climbs from 0.5 · −1 + 1 =
        // 0.5 to 1.
        double f = 2.0 * d - 2.0;
        return f32(0.5 * f * f * f + 1.0);
    }
    case 7:
        return p * p * p * p;
    case 8: {
        float f = p - 1.0f;
        // The factor (1 − p) is −f, which makes this 1 − f⁴. At p = 0.5 it is −0.125 · 0.5 + 1 =
        // 0.9375.
        return f * f * f * (1.0f - p) + 1.0f;
    }
    case 9: {
        if (firstHalf) {
            return 8.0f * p * p * p * p;
        }
        float f = p - 1.0f;
        return -8.0f * f * f * f * f + 1.0f;
    }
    case 10:
        return p * p * p * p * p;
    case 11: {
        float f = p - 1.0f;
        return f * f * f * f * f + 1.0f;
    }
    case 12: {
        if (firstHalf) {
            return 16.0f * p * p * p * p * p;
        }
        double f = 2.0 * d - 2.0;
        return f32(0.5 * f * f * f * f * f + 1.0);
    }
    case 13:
        return f32(std::sin((d - 1.0) * kHalfPi) + 1.0);
    case 14:
        return f32(std::sin(d * kHalfPi));
    case 15:
        return f32(0.5 * (1.0 - std::cos(d * kPi)));
    case 16:
        return f32(1.0 - std::sqrt(1.0 - d * d));
    case 17:
        return std::sqrt((2.0f - p) * p);
    case 18:
        if (firstHalf) {
            return f32(0.5 * (1.0 - std::sqrt(1.0 - 4.0 * d * d)));
        }
        // The product under the root equals 1 − (2d − 2)²: 0 at the middle, giving 0.5, and 1 at
        // the end, giving 1.
        return f32(0.5 * (std::sqrt(-(2.0 * d - 3.0) * (2.0 * d - 1.0)) + 1.0));
    case 19:
        // The power alone would start at 2^−10, about 0.001, so zero is answered apart. Kind 20
        // has the same gap at p = 1, and kind 21 at both ends.
        return p == 0.0f ? p : f32(std::pow(2.0, 10.0 * (d - 1.0)));
    case 20:
        return p == 1.0f ? p : f32(1.0 - std::pow(2.0, -10.0 * d));
    case 21:
        if (p == 0.0f || p == 1.0f) {
            return p;
        }
        if (firstHalf) {
            return f32(0.5 * std::pow(2.0, 20.0 * d - 10.0));
        }
        return f32(-0.5 * std::pow(2.0, -20.0 * d + 10.0) + 1.0);
    case 22:
        return f32(std::sin(kElastic * d) * std::pow(2.0, 10.0 * (d - 1.0)));
    case 23:
        return f32(std::sin(-kElastic * (d + 1.0)) * std::pow(2.0, -10.0 * d) + 1.0);
    case 24:
        if (firstHalf) {
            return f32(0.5 * std::sin(kElastic * 2.0 * d) * std::pow(2.0, 10.0 * (2.0 * d - 1.0)));
        }
        return f32(0.5 * (std::sin(-kElastic * 2.0 * d) * std::pow(2.0, -10.0 * (2.0 * d - 1.0)) + 2.0));
    case 25:
        // The curve dips below zero before it rises: at d = 0.5 it is 0.125 − 0.5 = −0.375.
        return f32(back(d));
    case 26:
        return f32(1.0 - back(1.0 - d));
    case 27:
        if (firstHalf) {
            return f32(0.5 * back(2.0 * d));
        }
        return f32(0.5 * (1.0 - back(1.0 - (2.0 * d - 1.0))) + 0.5);
    case 28:
        return _BounceEaseIn(p);
    case 29:
        return _BounceEaseOut(p);
    case 30:
        if (firstHalf) {
            return 0.5f * _BounceEaseIn(p * 2.0f);
        }
        return 0.5f * _BounceEaseOut(p * 2.0f - 1.0f) + 0.5f;
    default:
        return 0.0f;
    }
}

float ZEPFComputeEasingFactor(uint32_t kind, float& elapsed, bool* finished, float duration, float step) {
    // The test comes before the division, so a clock at 0 with a zero duration and a positive step
    // finishes without dividing. With duration 1 and step 0.25 the calls answer the curve at 0,
    // 0.25, 0.5 and 0.75, then 1.
    if (elapsed > duration || std::fabs(elapsed - duration) < step) {
        elapsed = duration;
        if (finished) {
            *finished = true;
        }
        return 1.0f;
    }
    float p = elapsed / duration;
    elapsed += step;
    if (finished) {
        *finished = false;
    }
    return _ComputeEasing(kind, p);
}

// Squares and products of the arguments in float; divisions and sums in double.
namespace {
ZEPTMatrix3x3 diagonal(double a, double b, double c) { return {{f32(a), 0, 0, 0, f32(b), 0, 0, 0, f32(c)}}; }
}  // namespace

ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfSphere(float r, float m) {
    // For r = 2 and m = 5 this is 0.4 · 20 = 8 about each axis.
    double v = 2.0 / 5.0 * double(m * (r * r));
    return diagonal(v, v, v);
}

ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfCuboid(float a, float b, float c, float m) {
    // The divisor 12 goes with full edge lengths, not half extents. Edges 1, 2, 3 and mass 12 give
    // k = 1 and the diagonal 13, 10, 5.
    double k = double(m) / 12.0;
    double a2 = a * a, b2 = b * b, c2 = c * c;  // float squares
    return diagonal(k * (b2 + c2), k * (c2 + a2), k * (a2 + b2));
}

ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfCylinder(float r, float h, float m) {
    double mh2 = m * (h * h), mr2 = m * (r * r);  // float products
    // Both axes across the cylinder share this value. With r = 2, h = 3 and m = 4 it is 36 / 12 +
    // 16 / 4 = 7, while the long axis gets 16 / 2 = 8.
    double side = mh2 / 12.0 + mr2 / 4.0;
    return diagonal(side, side, mr2 / 2.0);
}

ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfTile(float a, float b, float m) {
    double k = double(m) / 12.0;
    double a2 = a * a, b2 = b * b;
    // The entry about z is the sum of the other two, as for a flat body: edges 3 and 4 with mass
    // 12 give 16, 9 and 25.
    return diagonal(k * b2, k * a2, k * (a2 + b2));
}
