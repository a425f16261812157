// Typed member access of frames: members fetched and stored as plain values, GUIDs and objects.
#include "bux/guid.h"
#include "json/decoder.h"
#include "json/encoder.h"
#include "json/value.h"

// Finds a member as a number. The status tells a missing member (kBUXStatusNotFound) from one of
// another kind (kBUXStatusWrongType); a string such as "12" is the second, as text is not
// converted. *number is written only on success, and number itself must not be null.
uint32_t YOXCFrame::numberForLabel(BUXCString* label, BUXCNumber** number) {
    YOXBValue* value = fetchForLabel(label);
    if (!value) return kBUXStatusNotFound;
    YOXBAtom* atom = value->asAtom();
    YOXCNumber* n = atom ? atom->asNumber() : nullptr;
    if (!n) return kBUXStatusWrongType;
    *number = n->value();
    return kBUXStatusOK;
}

uint32_t YOXCFrame::textForLabel(BUXCString* label, BUXCString** text) {
    YOXBValue* value = fetchForLabel(label);
    if (!value) return kBUXStatusNotFound;
    YOXBAtom* atom = value->asAtom();
    YOXCString* s = atom ? atom->asString() : nullptr;
    if (!s) return kBUXStatusWrongType;
    *text = s->value();
    return kBUXStatusOK;
}

namespace {

// Takes the maker's result unchecked, so a number that could not be made is answered here as
// kBUXStatusNoMemory.
uint32_t StoreNumber(YOXCFrame* frame, BUXCNumber* number, BUXCString* label) {
    YOXCNumber* value = number ? YOXCNumber::numberWithValue(number) : nullptr;
    return value ? frame->store_forLabel(value, label) : kBUXStatusNoMemory;
}

}  // namespace

// Makes four methods for one type: fetch, get with a default, plain get and store. CONVERT has to
// use the name n, the local number of the generated fetch. Any kind of number is accepted, so
// fetchSint_forLabel on a real goes through n->sint(). v needs no initial value, since it is read
// only after a fetch that answered OK and so wrote it. For a missing member
// sintForLabel_withDefault(label, 5) gives 5, while sintForLabel gives 0, just as for a stored 0.
#define YOX_FRAME_NUMBER(T, Name, name, CONVERT, MAKE)                             \
    uint32_t YOXCFrame::fetch##Name##_forLabel(T* value, BUXCString* label) {      \
        BUXCNumber* n = nullptr;                                                   \
        uint32_t status = numberForLabel(label, &n);                               \
        if (status == kBUXStatusOK && value) *value = CONVERT;                     \
        return status;                                                             \
    }                                                                              \
    T YOXCFrame::name##ForLabel_withDefault(BUXCString* label, T value) {          \
        T v;                                                                       \
        return fetch##Name##_forLabel(&v, label) == kBUXStatusOK ? v : value;      \
    }                                                                              \
    T YOXCFrame::name##ForLabel(BUXCString* label) { return name##ForLabel_withDefault(label, T(0)); } \
    uint32_t YOXCFrame::store##Name##_forLabel(T value, BUXCString* label) {       \
        return StoreNumber(this, BUXCNumber::MAKE(value), label);                  \
    }

YOX_FRAME_NUMBER(double, Real, real, n->real(), numberWithReal)
YOX_FRAME_NUMBER(int64_t, Sint, sint, n->sint(), numberWithSint)
YOX_FRAME_NUMBER(uint64_t, Uint, uint, n->uint(), numberWithUint)
YOX_FRAME_NUMBER(bool, Bool, bool, n->bool_(), numberWithBool)
#undef YOX_FRAME_NUMBER

uint32_t YOXCFrame::fetchString_forLabel(BUXCString** value, BUXCString* label) {
    BUXCString* text = nullptr;
    uint32_t status = textForLabel(label, &text);
    // With a null value pointer the call only checks that the member exists and is a string.
    if (status == kBUXStatusOK && value) *value = text;
    return status;
}

BUXCString* YOXCFrame::stringForLabel_withDefault(BUXCString* label, BUXCString* value) {
    BUXCString* v = nullptr;
    return fetchString_forLabel(&v, label) == kBUXStatusOK ? v : value;
}

BUXCString* YOXCFrame::stringForLabel(BUXCString* label) { return stringForLabel_withDefault(label, nullptr); }

uint32_t YOXCFrame::storeString_forLabel(BUXCString* value, BUXCString* label) {
    // A null value also answers kBUXStatusNoMemory, and the member under the label stays as it
    // was.
    YOXCString* string = value ? YOXCString::stringWithValue(value) : nullptr;
    return string ? store_forLabel(string, label) : kBUXStatusNoMemory;
}

uint32_t YOXCFrame::fetchGuid_forLabel(BUXCGuid** value, BUXCString* label) {
    BUXCString* text = nullptr;
    uint32_t status = textForLabel(label, &text);
    if (status != kBUXStatusOK) return status;
    BUXCGuid* guid = BUXCGuid::guidFromString(text);
    if (!guid) return kBUXStatusNoMemory;
    if (value) *value = guid;
    return kBUXStatusOK;
}

BUXCGuid* YOXCFrame::guidForLabel_withDefault(BUXCString* label, BUXCGuid* value) {
    BUXCGuid* v = nullptr;
    return fetchGuid_forLabel(&v, label) == kBUXStatusOK ? v : value;
}

BUXCGuid* YOXCFrame::guidForLabel(BUXCString* label) { return guidForLabel_withDefault(label, nullptr); }

uint32_t YOXCFrame::storeGuid_forLabel(BUXCGuid* value, BUXCString* label) {
    // The GUID is kept as text, which fetchGuid_forLabel turns back with guidFromString.
    BUXCString* text = value ? value->toString() : nullptr;
    return text ? storeString_forLabel(text, label) : kBUXStatusNoMemory;
}

uint32_t YOXCFrame::fetchObject_forLabel(BUXBObject** value, BUXCString* label) {
    YOXBValue* member = fetchForLabel(label);
    YOXCFrame* frame = member ? member->asFrame() : nullptr;
    // Unlike in numberForLabel, a missing member and one that is not a frame share one status;
    // kBUXStatusWrongType is left for a frame that does not decode.
    if (!frame) return kBUXStatusFailure;
    YOXCDecoder* decoder = YOXCDecoder::decoder();
    if (!decoder) return kBUXStatusNoMemory;
    BUXBObject* object = decoder->decodeObjectFromFrame(frame);
    if (!object) return kBUXStatusWrongType;
    if (value) *value = object;
    return kBUXStatusOK;
}

BUXBObject* YOXCFrame::objectForLabel_withDefault(BUXCString* label, BUXBObject* value) {
    YOXBValue* member = fetchForLabel(label);
    YOXCFrame* frame = member ? member->asFrame() : nullptr;
    YOXCDecoder* decoder = frame ? YOXCDecoder::decoder() : nullptr;
    // The default stands in for a missing member, one that is not a frame, or a decoder that could
    // not be made.
    if (!decoder) return value;
    return decoder->decodeObjectFromFrame(frame);  // nothing when decoding fails
}

BUXBObject* YOXCFrame::objectForLabel(BUXCString* label) {
    BUXBObject* v = nullptr;
    return fetchObject_forLabel(&v, label) == kBUXStatusOK ? v : nullptr;
}

// The object is encoded into a frame of its own, stored under the label only on success, so a
// failed encode leaves the old member in place. The new encoder has no document open, as
// encodeObject_intoFrame requires; that call also refuses a null value.
uint32_t YOXCFrame::storeObject_forLabel(BUXBObject* value, BUXCString* label) {
    YOXCEncoder* encoder = YOXCEncoder::encoder();
    YOXCFrame* frame = YOXCFrame::frameWithCapacity(3);
    if (!encoder || !frame || !encoder->encodeObject_intoFrame(value, frame)) return kBUXStatusFailure;
    return store_forLabel(frame, label) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusFailure;
}

bool YOXCFrame::containsLabel_type(BUXCString* label, uint32_t* type) {
    YOXBValue* value = fetchForLabel(label);
    if (!value) return false;
    // type may be null when only presence matters, and is left unwritten when the label is
    // missing. A member that is not a number, such as a string or an array, reports
    // kBUXValueTypeObject.
    if (type) {
        YOXBAtom* atom = value->asAtom();
        YOXCNumber* n = atom ? atom->asNumber() : nullptr;
        *type = n ? n->value()->type() : kBUXValueTypeObject;
    }
    return true;
}
