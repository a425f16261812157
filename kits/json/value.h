// The JSON value model: a document is a tree of frames (JSON objects), arrays and atoms (numbers,
// strings, null). Every value is an object of the runtime and can itself be written with any
// object coder. Callers narrow a value with the type queries (`isAtom`, then `asAtom()->isNumber`)
// rather than by class tests. Numbers and strings never change once made, so one value may sit
// in several containers at once.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "bux/coder.h"
#include "bux/list.h"
#include "bux/number.h"
#include "bux/object.h"
#include "bux/object_map.h"
#include "bux/string.h"

class BUXCObjectDeque;
class BUXCGuid;
class YOXCFrame;
class YOXCArray;
class YOXBAtom;
class YOXCNumber;
class YOXCString;
class YOXCNull;

class YOXBValue : public BUXBObject {
    BUX_CLASS(YOXBValue, BUXBObject)

public:
    virtual bool isFrame() const { return false; }
    virtual bool isArray() const { return false; }
    virtual bool isAtom() const { return false; }
    YOXCFrame* asFrame();
    YOXCArray* asArray();
    YOXBAtom* asAtom();

    // Values without fields of their own code nothing.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    YOXBValue* initWithCoder(BUXBDecoder* coder) override;
};

// A JSON object: members in insertion order, found by label (a BUXCString); storing under a label
// that is present replaces that member's value in place.
class YOXCFrame : public YOXBValue {
    BUX_CLASS(YOXCFrame, YOXBValue)

public:
    // Autoreleased deques of [label, value] tuples, of labels, of values, in insertion order.
    BUXCObjectDeque* allPairs();
    BUXCObjectDeque* allLabels();
    BUXCObjectDeque* allValues();
    // The value at an insertion index (nothing out of range), with its label.
    YOXBValue* fetchAtIndex_label(uint64_t index, BUXCString** label);
    YOXBValue* fetchAtIndex(uint64_t index);
    YOXBValue* fetchForLabel(BUXCString* label);
    // 0, or 2 when memory runs out.
    uint32_t store_forLabel(YOXBValue* value, BUXCString* label);
    uint32_t removeForLabel(BUXCString* label);  // 5 when absent
    uint32_t removeAtIndex(uint64_t index);      // 15 out of range
    uint32_t remove(YOXBValue* value);           // by identity; 5 when absent
    bool containsLabel(BUXCString* label);
    bool contains(YOXBValue* value);
    uint64_t count();
    void clear();

    // The member count (u64), then each member's label and value as objects.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    YOXCFrame* initWithCoder(BUXBDecoder* coder) override;
    bool isFrame() const override { return true; }

    YOXCFrame* init() override { return initWithCapacity(8); }
    YOXCFrame* initWithCapacity(uint64_t capacity);
    static YOXCFrame* frameWithCapacity(uint64_t capacity);
    static YOXCFrame* frame();

    // --- Typed member access. Statuses: 0 done, 5 no member under the label, 20 a member of the
    // wrong kind, 7 (objects) no frame under the label or a failed store, 2 a value that cannot be
    // made (also GUID text that does not parse). The forms with a default give it on any failure;
    // the plain forms give zero, nothing or NO. Stores replace an existing member. ---
    double realForLabel_withDefault(BUXCString* label, double value);
    double realForLabel(BUXCString* label);
    uint32_t fetchReal_forLabel(double* value, BUXCString* label);
    uint32_t storeReal_forLabel(double value, BUXCString* label);
    int64_t sintForLabel_withDefault(BUXCString* label, int64_t value);
    int64_t sintForLabel(BUXCString* label);
    uint32_t fetchSint_forLabel(int64_t* value, BUXCString* label);
    uint32_t storeSint_forLabel(int64_t value, BUXCString* label);
    uint64_t uintForLabel_withDefault(BUXCString* label, uint64_t value);
    uint64_t uintForLabel(BUXCString* label);
    uint32_t fetchUint_forLabel(uint64_t* value, BUXCString* label);
    uint32_t storeUint_forLabel(uint64_t value, BUXCString* label);
    bool boolForLabel_withDefault(BUXCString* label, bool value);
    bool boolForLabel(BUXCString* label);
    uint32_t fetchBool_forLabel(bool* value, BUXCString* label);
    uint32_t storeBool_forLabel(bool value, BUXCString* label);
    BUXCString* stringForLabel_withDefault(BUXCString* label, BUXCString* value);
    BUXCString* stringForLabel(BUXCString* label);
    uint32_t fetchString_forLabel(BUXCString** value, BUXCString* label);
    uint32_t storeString_forLabel(BUXCString* value, BUXCString* label);
    BUXCGuid* guidForLabel_withDefault(BUXCString* label, BUXCGuid* value);
    BUXCGuid* guidForLabel(BUXCString* label);
    uint32_t fetchGuid_forLabel(BUXCGuid** value, BUXCString* label);
    uint32_t storeGuid_forLabel(BUXCGuid* value, BUXCString* label);
    // Objects are stored as the JSON object coder's frame {"className", "seqs", "keys"}.
    BUXBObject* objectForLabel_withDefault(BUXCString* label, BUXBObject* value);
    BUXBObject* objectForLabel(BUXCString* label);
    uint32_t fetchObject_forLabel(BUXBObject** value, BUXCString* label);
    uint32_t storeObject_forLabel(BUXBObject* value, BUXCString* label);
    // NO when no member has the label; else YES and the member's kind: 0 boolean, 2 signed,
    // 3 unsigned, 4 real for numbers, 7 for every other member.
    bool containsLabel_type(BUXCString* label, uint32_t* type);

private:
    // The atom under the label when it is a number (or a string); 5 or 20 otherwise.
    uint32_t numberForLabel(BUXCString* label, BUXCNumber** number);
    uint32_t textForLabel(BUXCString* label, BUXCString** text);

    BUXTRef<BUXCObjectMap> iValues;
};

// A JSON array.
class YOXCArray : public YOXBValue {
    BUX_CLASS(YOXCArray, YOXBValue)

public:
    YOXBValue* atIndex(uint64_t index);  // nothing out of range
    uint32_t removeAtIndex(uint64_t index);
    uint32_t remove(YOXBValue* value);
    uint32_t insert_atIndex(YOXBValue* value, uint64_t index);
    uint32_t append(YOXBValue* value);
    uint32_t prepend(YOXBValue* value);
    uint64_t count();
    bool isArray() const override { return true; }
    // The element count (u64), then each element as an object.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    YOXCArray* initWithCoder(BUXBDecoder* coder) override;

    YOXCArray* init() override { return initWithCapacity(8); }
    YOXCArray* initWithCapacity(uint64_t capacity);
    // A copy of a list whose every element is a value; nothing otherwise.
    YOXCArray* initFromList(BUXCObjectList* list);
    // From a C array of n values; nothing when one is null or not a value.
    YOXCArray* initWithValues_length(YOXBValue* const* values, uint64_t count);
    // From values ending with nothing; nothing when one is not a value (a missing first too).
    YOXCArray* initWithValue_and(YOXBValue* first, va_list rest);
    YOXCArray* initWithValues(YOXBValue* first, ...) __attribute__((sentinel));

    static YOXCArray* arrayWithCapacity(uint64_t capacity);
    static YOXCArray* arrayFromList(BUXCObjectList* list);
    static YOXCArray* arrayWithValues_length(YOXBValue* const* values, uint64_t count);
    static YOXCArray* arrayWithValues(YOXBValue* first, ...) __attribute__((sentinel));

private:
    BUXTRef<BUXCObjectList> iValues;
};

class YOXBAtom : public YOXBValue {
    BUX_CLASS(YOXBAtom, YOXBValue)

public:
    bool isAtom() const override { return true; }
    virtual bool isNumber() const { return false; }
    virtual bool isString() const { return false; }
    virtual bool isNull() const { return false; }
    YOXCNumber* asNumber();
    YOXCString* asString();
    YOXCNull* asNull();
};

// A JSON number or boolean: a BUXCNumber of type 0 (boolean), 2, 3 or 4.
class YOXCNumber : public YOXBAtom {
    BUX_CLASS(YOXCNumber, YOXBAtom)

public:
    BUXCNumber* value() const { return iValue.get(); }
    bool isNumber() const override { return true; }
    // The number as an object.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    YOXCNumber* initWithCoder(BUXBDecoder* coder) override;
    // Retains the number; nothing when it is nothing.
    YOXCNumber* initWithValue(BUXCNumber* number);
    static YOXCNumber* numberWithValue(BUXCNumber* number);

private:
    BUXTRef<BUXCNumber> iValue;
};

class YOXCString : public YOXBAtom {
    BUX_CLASS(YOXCString, YOXBAtom)

public:
    BUXCString* value() const { return iValue.get(); }
    bool isString() const override { return true; }
    // The string as an object.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    YOXCString* initWithCoder(BUXBDecoder* coder) override;
    YOXCString* initWithValue(BUXCString* string);
    static YOXCString* stringWithValue(BUXCString* string);

private:
    BUXTRef<BUXCString> iValue;
};

class YOXCNull : public YOXBAtom {
    BUX_CLASS(YOXCNull, YOXBAtom)

public:
    bool isNull() const override { return true; }
    // A new autoreleased null on each call.
    static YOXCNull* null();
};
