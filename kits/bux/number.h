// A boxed number: a boolean, a signed or unsigned 64-bit integer or a real.
#pragma once

#include "bux/object.h"

// Kinds of value shared by numbers and typed dictionaries (1 and 5 are not assigned).
typedef uint32_t BUXTValueType;
enum : BUXTValueType {
    kBUXValueTypeBool = 0,
    kBUXValueTypeSint = 2,
    kBUXValueTypeUint = 3,
    kBUXValueTypeReal = 4,
    kBUXValueTypePointer = 6,  // typed dictionaries only
    kBUXValueTypeObject = 7,   // typed dictionaries only
    kBUXValueTypeCode = 8,     // typed dictionaries only
};

// A number's value bits by kind. A boolean sets the first byte only; the coder writes all 64 bits.
union BUXTNumberData {
    uint8_t mBool;
    int64_t mSint;
    uint64_t mUint;
    double mReal;
};

// What a BUXCNumber of the kind and value answers, for holders of a number's kind and bits that
// are not a BUXCNumber (their values then convert and print exactly as the object's do).
double BUXFNumberReal(BUXTValueType type, BUXTNumberData data);
uint64_t BUXFNumberUint(BUXTValueType type, BUXTNumberData data);
int64_t BUXFNumberSint(BUXTValueType type, BUXTNumberData data);
bool BUXFNumberBool(BUXTValueType type, BUXTNumberData data);
uint32_t BUXFNumberAppend(BUXCStringBuilder* builder, BUXTValueType type, BUXTNumberData data);
// BUXCNumber::compareTo over two kinds and values.
int32_t BUXFNumberCompare(BUXTValueType a, BUXTNumberData x, BUXTValueType b, BUXTNumberData y);

class BUXCNumber : public BUXBObject {
    BUX_CLASS(BUXCNumber, BUXBObject)

public:
    // Appends the number's text: "true"/"false", "%jd", "%ju", "NaN", a whole real as an integer,
    // other reals with "%lf". 8 for a type outside 0, 2, 3, 4.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCStringBuilder* toStringBuilder() override;
    BUXCString* toString() override;
    // 1 for another class. Mixed types compare as reals when either is real, as unsigned for a
    // boolean against an unsigned, else as signed. Reals within 2^-52 of each other are equal.
    int32_t compareTo(BUXBObject* other) override;
    // Feeds the 4 bytes of the type, then the 8 value bytes.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // MaPrime32 of the 8 value bytes.
    uint32_t hashCode() override;
    void setReal(double value);
    void setUint(uint64_t value);
    void setSint(int64_t value);
    // Sets the type and the first value byte only.
    void setBool(bool value);
    double real() const;
    uint64_t uint() const;
    int64_t sint() const;
    // The value as a truth (reals: not equal to 0.0, so a NaN is true).
    bool bool_() const;
    bool isReal() const { return iType == kBUXValueTypeReal; }
    bool isSint() const { return iType == kBUXValueTypeSint; }
    bool isUint() const { return iType == kBUXValueTypeUint; }
    bool isBool() const { return iType == kBUXValueTypeBool; }
    BUXTValueType type() const { return iType; }
    BUXTNumberData data() const { return iData; }
    BUXCNumber* deepCopy() override;
    BUXCNumber* copy() override;
    // encodeByte(type), encodeUint64(the 64 value bits).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCNumber* initWithCoder(BUXBDecoder* coder) override;
    BUXCNumber* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCNumber* initWithReal(double value);
    BUXCNumber* initWithUint(uint64_t value);
    BUXCNumber* initWithSint(int64_t value);
    BUXCNumber* initWithBool(bool value);

    static BUXCNumber* numberWithBool(bool value);
    static BUXCNumber* numberWithSint(int64_t value);
    static BUXCNumber* numberWithUint(uint64_t value);
    static BUXCNumber* numberWithReal(double value);

private:
    BUXTValueType iType = kBUXValueTypeBool;
    BUXTNumberData iData = {};
};
