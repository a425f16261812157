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
    union {
        uint8_t mBool;
        int64_t mSint;
        uint64_t mUint;
        double mReal;
    } iData = {};
};
