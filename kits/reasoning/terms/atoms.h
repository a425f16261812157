// Atom terms: numbers, symbols, strings, binaries and GUIDs. Each wraps one foundation value,
// retained and never copied; the value must not change once wrapped.
//
// Numbers are tolerant: two numbers are equal when they differ by at most DUVKGlobals.mEpsilon,
// and a number's hash does not depend on its kind, so true, 1, 1u and 1.0 hash alike (see
// DUVTNumberHashRecord).
#pragma once

#include <cstdint>

#include "bux/data.h"
#include "bux/guid.h"
#include "bux/number.h"
#include "bux/string.h"
#include "reasoning/terms/term.h"

// The 16 bytes from which a number's hash is computed, little-endian, no gaps:
// u32 negative (1 below zero), u32 fraction digits (ceil(|fraction| * scale)), u64 magnitude of
// the integer part. Every value two kinds can both hold exactly gives one record.
// Reals that are not numbers give {0, UINT32_MAX, UINT64_MAX}; infinities and integer parts
// beyond 64 bits give the integer UINT64_MAX with fraction 0 (fraction digits are capped at
// UINT32_MAX).
struct DUVTNumberHashRecord {
    uint32_t mNegative;
    uint32_t mFraction;
    uint64_t mInteger;
};

// The record of a number, and its 16-byte little-endian image.
DUVTNumberHashRecord DUVFNumberHashRecord(const BUXCNumber* number);
DUVTNumberHashRecord DUVFNumberHashRecordOf(BUXTValueType type, BUXTNumberData data);
void DUVFNumberHashRecordBytes(const DUVTNumberHashRecord* record, uint8_t bytes[16]);

// A number term comes in two forms, both of this class. The referring form wraps a BUXCNumber
// (`initWithValue`, `initWithSint`, ...); the form made by `newWithSint` and its kin, and by
// decoding, holds its kind and value bits itself, where the other keeps its pointer (a fact read
// in bulk then costs one object for its number instead of a term and a number). `value` answers a
// BUXCNumber for either: the held value's is made on the first request and kept aside while the
// term lives. `type`, `data` and the conversions read the value in place, so hashing, comparing,
// printing, coding and arithmetic need no BUXCNumber; they answer as the wrapped number would.
class DUVCNumber : public DUVBAtom {
    BUX_CLASS(DUVCNumber, DUVBAtom)

public:
    uint32_t ttid() const override { return kDUVTtidNumber; }
    DUVCNumber* asNumber() override { return this; }
    BUXCNumber* value() const { return (iForm & kInPlace) ? heldValue() : iStore.value; }
    // The value as a number for the moment: the referring form's number, or a new one handed to
    // the current release pool (nothing when out of memory). For code that reads a number term
    // once, so that a term holding its value does not keep a number for each such read.
    BUXCNumber* number() const;
    // True for the form holding its value.
    bool holdsValue() const { return (iForm & kInPlace) != 0; }
    BUXTValueType type() const { return (iForm & kInPlace) ? (iForm & ~kInPlace) : iStore.value->type(); }
    BUXTNumberData data() const { return (iForm & kInPlace) ? iStore.data : iStore.value->data(); }
    double real() const { return BUXFNumberReal(type(), data()); }
    uint64_t uint() const { return BUXFNumberUint(type(), data()); }
    int64_t sint() const { return BUXFNumberSint(type(), data()); }
    bool bool_() const { return BUXFNumberBool(type(), data()); }
    bool isReal() const { return type() == kBUXValueTypeReal; }
    bool isSint() const { return type() == kBUXValueTypeSint; }
    bool isUint() const { return type() == kBUXValueTypeUint; }
    bool isBool() const { return type() == kBUXValueTypeBool; }
    // The values compared as BUXCNumber::compareTo compares them (a bare order, not the term's).
    int32_t compareValueTo(const DUVCNumber* other) const {
        return BUXFNumberCompare(type(), data(), other->type(), other->data());
    }

    // -1 for another class; 0 for equal hash records; else by value, reals within epsilon equal.
    int32_t compareTo(BUXBObject* other) override;
    // One chunk: the 16-byte hash record.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // MaPrime32 of the hash record, computed on each request.
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    BUXCString* toString() override;
    // object: the BUXCNumber (the same record for either form). Decoding makes the form holding
    // its value.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCNumber* initWithCoder(BUXBDecoder* coder) override;
    void dealloc() override;

    DUVCNumber* initWithValue(BUXCNumber* value);
    DUVCNumber* initWithBool(bool value);
    DUVCNumber* initWithSint(int64_t value);
    DUVCNumber* initWithUint(uint64_t value);
    DUVCNumber* initWithReal(double value);
    static DUVCNumber* numberWithValue(BUXCNumber* value);
    static DUVCNumber* numberWithBool(bool value);
    static DUVCNumber* numberWithSint(int64_t value);
    static DUVCNumber* numberWithUint(uint64_t value);
    static DUVCNumber* numberWithReal(double value);
    // A number term holding its value. Owned by the caller (count 1, not pooled); nothing when out
    // of memory.
    static DUVCNumber* newWithBool(bool value);
    static DUVCNumber* newWithSint(int64_t value);
    static DUVCNumber* newWithUint(uint64_t value);
    static DUVCNumber* newWithReal(double value);

private:
    // The form: kInPlace and the kind for a number holding its value; 0 for the referring form.
    // First, so that on 64-bit processors it lies in the root's tail padding.
    static constexpr uint32_t kInPlace = 0x80000000u;
    uint32_t iForm = 0;
    // The referring form's number (retained); the held value's bits.
    union Store {
        BUXCNumber* value;
        BUXTNumberData data;
    } iStore{nullptr};

    static DUVCNumber* newHolding(BUXTValueType type, BUXTNumberData data);
    BUXCNumber* heldValue() const;
    // The referring form of a number just made, its reference taken over; fails on nothing.
    DUVCNumber* adoptValue(BUXCNumber* made);
};

class DUVCSymbol : public DUVBAtom {
    BUX_CLASS(DUVCSymbol, DUVBAtom)

public:
    uint32_t ttid() const override { return kDUVTtidSymbol; }
    DUVCSymbol* asSymbol() override { return this; }
    BUXCString* value() const { return iString.get(); }
    const char* chars() const { return iString->chars(); }

    // With a symbol: the names compared; with a plain or literal string: the name against it;
    // 1 for anything else.
    int32_t compareTo(BUXBObject* other) override;
    // One chunk: the name's bytes (a symbol hashes as a string of the same text).
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object: the name.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCSymbol* initWithCoder(BUXBDecoder* coder) override;

    // A symbol with a fresh unique name of 32 letters.
    DUVCSymbol* init() override;
    DUVCSymbol* initWithValue(BUXCString* name);
    DUVCSymbol* initWithChars(const char* name);
    static DUVCSymbol* symbol();
    static DUVCSymbol* symbolWithValue(BUXCString* name);
    static DUVCSymbol* symbolWithChars(const char* name);

private:
    // The name's hash, kept once asked (0 until then): a look-up by a symbol then reads the
    // symbol alone, not its name's object as well. It lies in the root object's tail padding.
    uint32_t iHash = 0;
    BUXTRef<BUXCString> iString;
};

// A string term comes in two forms, both of this class. The referring form wraps a BUXCString
// (`initWithValue`); the form made by `newWithBytes_length` holds its text in its own block,
// right after its fields (a fact read in bulk then costs one object for its string instead of a
// term and a string). `value` answers a BUXCString for either: the held text's is made on the
// first request and kept aside while the term lives. `chars`, `length` and the hash read the text
// in place, so hashing, comparing, printing and coding never make one.
class DUVCString : public DUVBAtom {
    BUX_CLASS(DUVCString, DUVBAtom)

public:
    uint32_t ttid() const override { return kDUVTtidString; }
    DUVCString* asString() override { return this; }
    BUXCString* value() const { return (iForm & kInPlace) ? heldValue() : iStore.value; }
    // The text as a string for the moment: the referring form's string, or a copy of the held
    // text handed to the current release pool (nothing when out of memory). For code that reads a
    // string term's text once (primitives, constraints, conversions), so that a term holding its
    // text does not keep a string for each such read.
    BUXCString* text() const;
    const char* chars() const { return (iForm & kInPlace) ? heldText() : iStore.value->chars(); }
    uint64_t length() const { return (iForm & kInPlace) ? (iForm & ~kInPlace) : iStore.value->length(); }
    // True when both texts are the same bytes.
    bool hasSameText(const DUVCString* other) const;

    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    // A double quote, the escaped text, a double quote.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // object: the text as a BUXCString (the same record for either form).
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCString* initWithCoder(BUXBDecoder* coder) override;
    void dealloc() override;

    DUVCString* initWithValue(BUXCString* value);
    DUVCString* initWithChars(const char* text);
    static DUVCString* stringWithValue(BUXCString* value);
    static DUVCString* stringWithChars(const char* text);
    // A string term holding a copy of the bytes (which need not end with a NUL) in its own block.
    // Owned by the caller (count 1, not pooled); nothing when out of memory or longer than
    // kInPlaceMax.
    static DUVCString* newWithBytes_length(const char* bytes, uint64_t length);
    static constexpr uint64_t kInPlaceMax = 0x7FFFFFFFu - 64;

protected:
    // The form: kInPlace and the text's length for a string holding its text; 0 for the referring
    // form. First, so that on 64-bit processors it lies in the root's tail padding.
    static constexpr uint32_t kInPlace = 0x80000000u;
    uint32_t iForm = 0;
    // The referring form's string (retained); the held text's hash, the text right after it.
    union Store {
        BUXCString* value;
        uint32_t hash;
    } iStore{nullptr};

    const char* heldText() const { return reinterpret_cast<const char*>(&iStore.hash + 1); }
    uint32_t textHash() const { return (iForm & kInPlace) ? iStore.hash : iStore.value->hashCode(); }

private:
    BUXCString* heldValue() const;
};

class DUVCBinary : public DUVBAtom {
    BUX_CLASS(DUVCBinary, DUVBAtom)

public:
    uint32_t ttid() const override { return kDUVTtidBinary; }
    DUVCBinary* asBinary() override { return this; }
    BUXCData* value() const { return iValue.get(); }

    // -1 for another class; 0 for equal bytes; else the data comparison.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    // 'binary("<Base64>"); 2 when the Base64 text cannot be made.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCBinary* initWithCoder(BUXBDecoder* coder) override;

    DUVCBinary* initWithValue(BUXCData* value);
    static DUVCBinary* binaryWithValue(BUXCData* value);

private:
    BUXTRef<BUXCData> iValue;
};

class DUVCGuid : public DUVBAtom {
    BUX_CLASS(DUVCGuid, DUVBAtom)

public:
    uint32_t ttid() const override { return kDUVTtidGuid; }
    DUVCGuid* asGuid() override { return this; }
    BUXCGuid* value() const { return iValue.get(); }

    // -1 for another class; else the byte comparison of the 16 bytes.
    int32_t compareTo(BUXBObject* other) override;
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    // 'guid("<GUID text>")
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCGuid* initWithCoder(BUXBDecoder* coder) override;

    // Over a freshly generated GUID.
    DUVCGuid* init() override;
    DUVCGuid* initWithValue(BUXCGuid* value);
    static DUVCGuid* guidWithValue(BUXCGuid* value);
    // The class form of `guid` (a fresh GUID term): the root has an instance `guid`.
    static DUVCGuid* staticGuid();

protected:
    uint64_t printCapacity() const override { return 64; }

private:
    BUXTRef<BUXCGuid> iValue;
};
