/*
 * Converts, compares, prints, hashes and encodes a value held as a kind plus 64 bits. The
 * BUXFNumber functions do the work on a bare kind and value, and the object's conversions,
 * comparison and text pass in their own pair, so a holder of loose bits gets the same answers. The
 * set methods write kind and value together, and the initializers and factories go through them.
 * Decoding and copying store the pair directly.
 */
#include "bux/number.h"

#include <cinttypes>
#include <cmath>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCNumber, &BUXPEncodable, &BUXPKeyable, &BUXPCopyable);

// With 8-byte pointers, the table pointer (8), lock (8), count (4), kind (4) and value (8) make 32
// bytes. A field placed before the kind, or a wider kind, would break this.
static_assert(sizeof(void*) != 8 || sizeof(BUXCNumber) == 32, "the kind lies in the root's tail padding");

namespace {

// Reals closer than this compare equal.
constexpr double kRealEpsilon = 2.220446049250313e-16;  // 2^-52

// Powers of two are exact as doubles, while INT64_MAX and UINT64_MAX are not and would round up to
// these values. Range tests therefore use these constants and treat the upper bound itself as out
// of range.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Compares instead of subtracting, since a difference of two 64-bit values can overflow.
template <class T>
int32_t order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The tolerance is absolute and inclusive: 1.0 and 1.0 + 2^-52 are equal, and so are 1e-17 and
// 2e-17. From 2.0 upwards neighbouring doubles lie further apart than this, so only identical
// finite values match.
int32_t compareReals(double a, double b) {
    if (std::fabs(a - b) <= kRealEpsilon) return 0;
    return a > b ? 1 : -1;
}

}  // namespace

uint32_t BUXFNumberAppend(BUXCStringBuilder* builder, BUXTValueType type, BUXTNumberData data) {
    if (!builder) return kBUXStatusMissingArgument;
    switch (type) {
        case kBUXValueTypeBool:
            return builder->appendWithChars(data.mBool ? "true" : "false");
        case kBUXValueTypeSint:
            return builder->appendWithFormat("%jd", static_cast<intmax_t>(data.mSint));
        case kBUXValueTypeUint:
            return builder->appendWithFormat("%ju", static_cast<uintmax_t>(data.mUint));
        case kBUXValueTypeReal: {
            double value = data.mReal;
            // Must come before the range test, whose negated form is also true for a NaN.
            if (std::isnan(value)) return builder->appendWithChars("NaN");
            // Outside the signed 64-bit range (infinities included) there is no integer part to
            // print with "%lld": print the whole value without decimals.
            if (!(value > -kTwoTo63 && value < kTwoTo63)) return builder->appendWithFormat("%.0lf", value);
            // modf cuts toward zero and keeps the sign, so -3.0 splits into -3 and -0 and prints
            // "-3", while 2.5 leaves 0.5 and prints "2.500000". The range test above makes the
            // cast to long long defined.
            double whole;
            double fraction = std::modf(value, &whole);
            if (std::fabs(fraction) < kRealEpsilon) {
                return builder->appendWithFormat("%lld", static_cast<long long>(whole));
            }
            return builder->appendWithFormat("%lf", value);
        }
        default:
            return kBUXStatusNotSupported;
    }
}

uint32_t BUXCNumber::toStringBuilder(BUXCStringBuilder* builder) { return BUXFNumberAppend(builder, iType, iData); }

// The status of the append is dropped: a kind that has no text still yields a builder, with
// nothing added to it. toString gives null in that case.
BUXCStringBuilder* BUXCNumber::toStringBuilder() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(32);
    if (builder) toStringBuilder(builder);
    return builder;
}

// The builder is owned here rather than pooled, so it is released on both outcomes, after the text
// has been taken from it. A failed initializer has already released its instance, hence the plain
// return.
BUXCString* BUXCNumber::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::alloc();
    if (builder) builder = builder->initWithCapacity(128);
    if (!builder) return nullptr;
    BUXCString* text = toStringBuilder(builder) == kBUXStatusOK ? builder->toString() : nullptr;
    builder->release();
    return text;
}

int32_t BUXFNumberCompare(BUXTValueType a, BUXTNumberData x, BUXTValueType b, BUXTNumberData y) {
    if (a == b) {
        switch (a) {
            case kBUXValueTypeBool: {
                if (x.mBool == y.mBool) return 0;
                return x.mBool && !y.mBool ? 1 : -1;
            }
            case kBUXValueTypeSint:
                return order(x.mSint, y.mSint);
            case kBUXValueTypeUint:
                return order(x.mUint, y.mUint);
            case kBUXValueTypeReal:
                return compareReals(x.mReal, y.mReal);
            default:
                return 1;
        }
    }
    // Tested before the integer cases, so one real is enough to compare as doubles. Integers
    // beyond 2^53 may round on the way: unsigned 9007199254740993 equals real 9007199254740992.0.
    if (a == kBUXValueTypeReal || b == kBUXValueTypeReal) {
        return compareReals(BUXFNumberReal(a, x), BUXFNumberReal(b, y));
    }
    // Only a boolean against an unsigned gets here among the number kinds, so true equals unsigned
    // 1.
    if (a != kBUXValueTypeSint && b != kBUXValueTypeSint) return order(BUXFNumberUint(a, x), BUXFNumberUint(b, y));
    // The unsigned side is read as signed bits: UINT64_MAX becomes -1 and equals signed -1.
    return order(BUXFNumberSint(a, x), BUXFNumberSint(b, y));
}

int32_t BUXCNumber::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    BUXCNumber* that = static_cast<BUXCNumber*>(other);
    return BUXFNumberCompare(iType, iData, that->iType, that->iData);
}

// The first result can be ignored because the running hash lives in the context; the second call
// returns the hash over both parts. As the kind is fed too, signed 1 and unsigned 1 feed different
// bytes here, whereas hashCode covers the value bits alone and gives them the same hash.
uint32_t BUXCNumber::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    feed(context, &iType, sizeof(iType));
    return feed(context, &iData, sizeof(iData));
}

uint32_t BUXCNumber::hashCode() { return BUXFComputeHashcode32(&iData, sizeof(iData)); }

void BUXCNumber::setReal(double value) {
    iType = kBUXValueTypeReal;
    iData.mReal = value;
}

void BUXCNumber::setUint(uint64_t value) {
    iType = kBUXValueTypeUint;
    iData.mUint = value;
}

void BUXCNumber::setSint(int64_t value) {
    iType = kBUXValueTypeSint;
    iData.mSint = value;
}

// The other seven bytes stay as they were, and hashCode and the coder read all eight. In a number
// fresh from alloc they are zero, so equal booleans made that way hash and encode alike.
void BUXCNumber::setBool(bool value) {
    iType = kBUXValueTypeBool;
    iData.mBool = value ? 1 : 0;
}

double BUXFNumberReal(BUXTValueType type, BUXTNumberData data) {
    switch (type) {
        case kBUXValueTypeBool: return data.mBool ? 1.0 : 0.0;
        case kBUXValueTypeSint: return static_cast<double>(data.mSint);
        case kBUXValueTypeUint: return static_cast<double>(data.mUint);
        case kBUXValueTypeReal: return data.mReal;
        default: return 0.0;
    }
}

uint64_t BUXFNumberUint(BUXTValueType type, BUXTNumberData data) {
    switch (type) {
        case kBUXValueTypeBool: return data.mBool ? 1 : 0;
        // Both integer kinds share the same 64 bits, so signed -1 reads as UINT64_MAX without a
        // conversion.
        case kBUXValueTypeSint:
        case kBUXValueTypeUint: return data.mUint;
        case kBUXValueTypeReal: {
            // Values of 2^63 and above convert as unsigned; negative values wrap as the signed
            // conversion does; what no integer can hold saturates (a NaN gives 0).
            double value = data.mReal;
            if (std::isnan(value)) return 0;
            // Converting a double that the integer type cannot hold is undefined in C++, so each
            // cast below is reached only once its range is established.
            if (value >= kTwoTo64) return UINT64_MAX;
            if (value >= 0) return static_cast<uint64_t>(value);
            if (value <= -kTwoTo63) return static_cast<uint64_t>(INT64_MIN);
            // Goes through the signed type because a negative double of -1 or less has no defined
            // unsigned conversion: -1.5 becomes -1, then 2^64 - 1.
            return static_cast<uint64_t>(static_cast<int64_t>(value));
        }
        default: return 0;
    }
}

int64_t BUXFNumberSint(BUXTValueType type, BUXTNumberData data) {
    switch (type) {
        case kBUXValueTypeBool: return data.mBool ? 1 : 0;
        case kBUXValueTypeSint:
        case kBUXValueTypeUint: return data.mSint;
        case kBUXValueTypeReal: {
            double value = data.mReal;
            if (std::isnan(value)) return 0;
            // The bound is inclusive because 2^63 is one more than INT64_MAX. Values inside the
            // range lose their fraction toward zero, so -2.7 gives -2.
            if (value >= kTwoTo63) return INT64_MAX;
            if (value <= -kTwoTo63) return INT64_MIN;
            return static_cast<int64_t>(value);
        }
        default: return 0;
    }
}

bool BUXFNumberBool(BUXTValueType type, BUXTNumberData data) {
    switch (type) {
        case kBUXValueTypeBool: return data.mBool != 0;
        case kBUXValueTypeSint:
        case kBUXValueTypeUint: return data.mUint != 0;
        case kBUXValueTypeReal: return data.mReal != 0.0;
        default: return false;
    }
}

double BUXCNumber::real() const { return BUXFNumberReal(iType, iData); }

uint64_t BUXCNumber::uint() const { return BUXFNumberUint(iType, iData); }

int64_t BUXCNumber::sint() const { return BUXFNumberSint(iType, iData); }

bool BUXCNumber::bool_() const { return BUXFNumberBool(iType, iData); }

// Allocates through the receiver's runtime class, so a subclass instance is copied as its own
// class. The initializer ignores the deep flag, as a number holds no other objects; copy differs
// only in that flag.
BUXCNumber* BUXCNumber::deepCopy() {
    BUXCNumber* fresh = static_cast<BUXCNumber*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, true)) : nullptr;
}

BUXCNumber* BUXCNumber::copy() {
    BUXCNumber* fresh = static_cast<BUXCNumber*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

// Writes the raw bits whatever the kind, so a real keeps its exact pattern. initWithCoder must
// read the same two items in the same order.
bool BUXCNumber::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    if (!coder->encodeByte(static_cast<uint8_t>(iType))) return false;
    return coder->encodeUint64(iData.mUint);
}

BUXCNumber* BUXCNumber::initWithCoder(BUXBDecoder* coder) {
    uint8_t type = 0;
    uint64_t value = 0;
    if (!coder || !coder->decodeByte(&type) || !coder->decodeUint64(&value)) {
        release();
        return nullptr;
    }
    // The kind is stored as read. With one outside the four number kinds, the conversions answer 0
    // or false and the text append gives kBUXStatusNotSupported.
    iType = type;
    iData.mUint = value;
    return this;
}

BUXCNumber* BUXCNumber::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCNumber* that = static_cast<BUXCNumber*>(source);
    iType = that->iType;
    iData = that->iData;
    return this;
}

BUXCNumber* BUXCNumber::initWithReal(double value) {
    setReal(value);
    return this;
}

BUXCNumber* BUXCNumber::initWithUint(uint64_t value) {
    setUint(value);
    return this;
}

BUXCNumber* BUXCNumber::initWithSint(int64_t value) {
    setSint(value);
    return this;
}

BUXCNumber* BUXCNumber::initWithBool(bool value) {
    setBool(value);
    return this;
}

// The factories return a pooled object, so a caller that keeps it must retain it. They give null
// when allocation fails.
BUXCNumber* BUXCNumber::numberWithBool(bool value) {
    BUXCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithBool(value)) : nullptr;
}

BUXCNumber* BUXCNumber::numberWithSint(int64_t value) {
    BUXCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithSint(value)) : nullptr;
}

BUXCNumber* BUXCNumber::numberWithUint(uint64_t value) {
    BUXCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithUint(value)) : nullptr;
}

BUXCNumber* BUXCNumber::numberWithReal(double value) {
    BUXCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithReal(value)) : nullptr;
}
