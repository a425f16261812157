#include "reasoning/unify/arithmetic.h"

#include <cmath>
#include <limits>

#include "bux/number.h"
#include "reasoning/terms/atoms.h"

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// A computed value and the kind it is to be stored as.
struct Result {
    BUXTValueType kind = kBUXValueTypeSint;
    int64_t s = 0;
    uint64_t u = 0;
    double r = 0.0;
    bool b = false;

    static Result sint(int64_t v) { Result x; x.kind = kBUXValueTypeSint; x.s = v; return x; }
    static Result uint(uint64_t v) { Result x; x.kind = kBUXValueTypeUint; x.u = v; return x; }
    static Result real(double v) { Result x; x.kind = kBUXValueTypeReal; x.r = v; return x; }
    static Result boolean(bool v) { Result x; x.kind = kBUXValueTypeBool; x.b = v; return x; }
    static Result nan() { return real(std::numeric_limits<double>::quiet_NaN()); }
};

// A new number term of the result, handed to the current release pool.
DUVCNumber* makeNumber(const Result& result) {
    switch (result.kind) {
        case kBUXValueTypeBool: return DUVCNumber::numberWithBool(result.b);
        case kBUXValueTypeUint: return DUVCNumber::numberWithUint(result.u);
        case kBUXValueTypeReal: return DUVCNumber::numberWithReal(result.r);
        default: return DUVCNumber::numberWithSint(result.s);
    }
}

// A whole value as a signed integer when it fits one, else as the real it is (NaN, infinities and
// values beyond the signed range have no signed form).
Result wholeValue(double value) {
    if (value >= -kTwoTo63 && value < kTwoTo63) return Result::sint(static_cast<int64_t>(value));
    return Result::real(value);
}

// Wrapping two's-complement arithmetic, written on unsigned values so that it is defined.
int64_t wrapNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }
int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
uint64_t magnitude(int64_t a) { return a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a); }

// The operands of a binary operation with the kinds they are computed in. A boolean has no
// kind of its own in a pair: it reads as 0 or 1 in the kind of the other operand, and two
// booleans compute as signed integers.
struct Pair {
    const DUVCNumber* left;
    const DUVCNumber* right;
    BUXTValueType kl;
    BUXTValueType kr;

    Pair(const DUVCNumber* a, const DUVCNumber* b) : left(a), right(b) {
        kl = left->type();
        kr = right->type();
        if (kl == kBUXValueTypeBool && kr == kBUXValueTypeBool) {
            kl = kr = kBUXValueTypeSint;
        } else if (kl == kBUXValueTypeBool) {
            kl = kr;
        } else if (kr == kBUXValueTypeBool) {
            kr = kl;
        }
    }
    bool anyReal() const { return kl == kBUXValueTypeReal || kr == kBUXValueTypeReal; }
    bool bothUint() const { return kl == kBUXValueTypeUint && kr == kBUXValueTypeUint; }
    bool bothSint() const { return kl == kBUXValueTypeSint && kr == kBUXValueTypeSint; }
    // In a mixed signed/unsigned pair: the signed value and the unsigned one.
    int64_t s() const { return kl == kBUXValueTypeSint ? left->sint() : right->sint(); }
    uint64_t u() const { return kl == kBUXValueTypeUint ? left->uint() : right->uint(); }
    // A mixed pair whose unsigned value has no signed form.
    bool uintBeyondSint() const { return u() > static_cast<uint64_t>(INT64_MAX); }
    bool divisorIsZero() const {
        return kr == kBUXValueTypeReal ? right->real() == 0.0 : right->uint() == 0;
    }
};

Result mixedSum(int64_t s, uint64_t u) {
    uint64_t sum = static_cast<uint64_t>(s) + u;
    if (s < 0 && u < magnitude(s)) return Result::sint(static_cast<int64_t>(sum));
    return Result::uint(sum);
}

Result mixedProduct(int64_t s, uint64_t u) {
    uint64_t product = static_cast<uint64_t>(s) * u;
    if (s < 0) return Result::sint(static_cast<int64_t>(product));
    return Result::uint(product);
}

// Integer division of a non-zero divisor: the quotient when it is exact, else the real quotient.
// Returns false when the integer pair has no integer quotient to give (the most negative signed
// value by -1, a mixed pair beyond the signed range): the caller computes with reals then.
bool integerQuotient(const Pair& p, bool exactOnly, Result* out) {
    if (p.bothUint()) {
        uint64_t a = p.left->uint(), b = p.right->uint();
        if (exactOnly && a % b != 0) return false;
        *out = Result::uint(a / b);
        return true;
    }
    if (!p.bothSint() && p.uintBeyondSint()) return false;
    int64_t a = p.left->sint(), b = p.right->sint();
    if (a == INT64_MIN && b == -1) return false;
    if (exactOnly && a % b != 0) return false;
    *out = Result::sint(a / b);
    return true;
}

}  // namespace

DUVCNumber* DUVFMathematicAbs(DUVCNumber* number) {
    if (!number) return nullptr;
    const DUVCNumber* value = number;
    if (value->type() == kBUXValueTypeSint && value->sint() < 0) {
        int64_t v = value->sint();
        if (v == INT64_MIN) return makeNumber(Result::uint(magnitude(v)));
        return makeNumber(Result::sint(-v));
    }
    if (value->type() == kBUXValueTypeReal && value->real() < 0) return makeNumber(Result::real(-value->real()));
    return number;
}

DUVCNumber* DUVFMathematicSign(DUVCNumber* number) {
    if (!number) return nullptr;
    const DUVCNumber* value = number;
    switch (value->type()) {
        case kBUXValueTypeSint: return makeNumber(Result::sint(value->sint() > 0 ? 1 : -1));
        case kBUXValueTypeReal: return makeNumber(Result::sint(value->real() > 0 ? 1 : -1));
        case kBUXValueTypeUint: return makeNumber(Result::uint(1));
        default: return nullptr;
    }
}

DUVCNumber* DUVFMathematicSqrt(DUVCNumber* number) {
    if (!number) return nullptr;
    return makeNumber(Result::real(std::sqrt(number->real())));
}

DUVCNumber* DUVFMathematicPow(DUVCNumber* base, DUVCNumber* exponent) {
    if (!base || !exponent) return nullptr;
    return makeNumber(Result::real(std::pow(base->real(), exponent->real())));
}

DUVCNumber* DUVFMathematicModf(DUVCNumber* number, DUVCNumber** integral) {
    if (integral) *integral = nullptr;
    if (!number) return nullptr;
    double whole = 0.0;
    double fraction = std::modf(number->real(), &whole);
    DUVCNumber* result = makeNumber(Result::real(fraction));
    if (integral) *integral = makeNumber(wholeValue(whole));
    return result;
}

DUVCNumber* DUVFMathematicExp(DUVCNumber* number) {
    if (!number) return nullptr;
    return makeNumber(Result::real(std::exp(number->real())));
}

DUVCNumber* DUVFMathematicLog(DUVCNumber* number) {
    if (!number) return nullptr;
    return makeNumber(Result::real(std::log(number->real())));
}

DUVCNumber* DUVFMathematicLog10(DUVCNumber* number) {
    if (!number) return nullptr;
    return makeNumber(Result::real(std::log10(number->real())));
}

DUVCNumber* DUVFMathematicLog10Inv(DUVCNumber* number) {
    if (!number) return nullptr;
    return makeNumber(Result::real(std::pow(10.0, number->real())));
}

namespace {

DUVCNumber* roundWith(DUVCNumber* number, double (*function)(double)) {
    if (!number) return nullptr;
    const DUVCNumber* value = number;
    if (value->type() != kBUXValueTypeReal) return number;
    return makeNumber(wholeValue(function(value->real())));
}

}  // namespace

DUVCNumber* DUVFMathematicFloor(DUVCNumber* number) { return roundWith(number, [](double x) { return std::floor(x); }); }
DUVCNumber* DUVFMathematicCeil(DUVCNumber* number) { return roundWith(number, [](double x) { return std::ceil(x); }); }
DUVCNumber* DUVFMathematicRound(DUVCNumber* number) { return roundWith(number, [](double x) { return std::round(x); }); }

DUVCNumber* DUVFArithmeticInv(DUVCNumber* number, bool inPlace) {
    if (!number) return nullptr;
    Result result;
    switch (number->type()) {
        case kBUXValueTypeSint:
        case kBUXValueTypeUint: result = Result::sint(wrapNeg(number->sint())); break;
        case kBUXValueTypeReal: result = Result::real(-number->real()); break;
        case kBUXValueTypeBool: result = Result::boolean(!number->bool_()); break;
        default: return number;
    }
    // A term holding its value has no number to change: it answers a new term.
    if (!inPlace || number->holdsValue()) return makeNumber(result);
    BUXCNumber* value = number->value();
    switch (result.kind) {
        case kBUXValueTypeSint: value->setSint(result.s); break;
        case kBUXValueTypeReal: value->setReal(result.r); break;
        default: value->setBool(result.b); break;
    }
    return number;
}

DUVCNumber* DUVFArithmeticAdd(DUVCNumber* left, DUVCNumber* right) {
    if (!left || !right) return nullptr;
    Pair p(left, right);
    if (p.anyReal()) return makeNumber(Result::real(p.left->real() + p.right->real()));
    if (p.bothSint()) return makeNumber(Result::sint(wrapAdd(p.left->sint(), p.right->sint())));
    if (p.bothUint()) return makeNumber(Result::uint(p.left->uint() + p.right->uint()));
    return makeNumber(mixedSum(p.s(), p.u()));
}

DUVCNumber* DUVFArithmeticSub(DUVCNumber* left, DUVCNumber* right) {
    if (!left || !right) return nullptr;
    Pair p(left, right);
    if (p.anyReal()) return makeNumber(Result::real(p.left->real() - p.right->real()));
    if (p.bothUint()) return makeNumber(Result::uint(p.left->uint() - p.right->uint()));
    return makeNumber(Result::sint(wrapSub(p.left->sint(), p.right->sint())));
}

DUVCNumber* DUVFArithmeticMul(DUVCNumber* left, DUVCNumber* right) {
    if (!left || !right) return nullptr;
    Pair p(left, right);
    if (p.anyReal()) return makeNumber(Result::real(p.left->real() * p.right->real()));
    if (p.bothSint()) return makeNumber(Result::sint(wrapMul(p.left->sint(), p.right->sint())));
    if (p.bothUint()) return makeNumber(Result::uint(p.left->uint() * p.right->uint()));
    return makeNumber(mixedProduct(p.s(), p.u()));
}

DUVCNumber* DUVFArithmeticDiv(DUVCNumber* dividend, DUVCNumber* divisor) {
    if (!dividend || !divisor) return nullptr;
    Pair p(dividend, divisor);
    if (p.divisorIsZero()) return makeNumber(Result::nan());
    Result quotient;
    if (!p.anyReal() && integerQuotient(p, true, &quotient)) return makeNumber(quotient);
    return makeNumber(Result::real(p.left->real() / p.right->real()));
}

DUVCNumber* DUVFArithmeticIntDiv(DUVCNumber* dividend, DUVCNumber* divisor) {
    if (!dividend || !divisor) return nullptr;
    Pair p(dividend, divisor);
    if (p.divisorIsZero()) return makeNumber(Result::nan());
    Result quotient;
    if (!p.anyReal() && integerQuotient(p, false, &quotient)) return makeNumber(quotient);
    return makeNumber(wholeValue(std::trunc(p.left->real() / p.right->real())));
}

DUVCNumber* DUVFArithmeticMod(DUVCNumber* dividend, DUVCNumber* divisor) {
    if (!dividend || !divisor) return nullptr;
    Pair p(dividend, divisor);
    if (p.anyReal()) return makeNumber(Result::real(std::fmod(p.left->real(), p.right->real())));
    if (p.divisorIsZero()) return makeNumber(Result::nan());
    if (p.bothUint()) return makeNumber(Result::uint(p.left->uint() % p.right->uint()));
    if (p.bothSint()) {
        int64_t a = p.left->sint(), b = p.right->sint();
        // The one signed pair whose remainder the processor cannot take.
        if (a == INT64_MIN && b == -1) return makeNumber(Result::real(std::fmod(p.left->real(), p.right->real())));
        return makeNumber(Result::sint(a % b));
    }
    // A signed and an unsigned operand: the remainder of the magnitudes, with the sign of the
    // dividend (so a negative signed dividend gives a signed remainder of zero or below).
    uint64_t remainder = 0;
    if (p.kl == kBUXValueTypeSint) {
        int64_t s = p.left->sint();
        remainder = magnitude(s) % p.right->uint();
        if (s < 0) return makeNumber(Result::sint(wrapNeg(static_cast<int64_t>(remainder))));
    } else {
        remainder = p.left->uint() % magnitude(p.right->sint());
    }
    return makeNumber(Result::uint(remainder));
}
