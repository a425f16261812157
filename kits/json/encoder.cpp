/*
 * Builds a tree of JSON values from encode calls. The typed methods wrap their value and hand it
 * to store, which adds it to the current scope, iScope. An object goes through objectFrame, which
 * opens a scope for it and has the object call back into this same encoder, so nesting follows the
 * recursion. A set iScope.root marks an open document: the begin calls and the whole-object calls
 * need it clear, store and cease need it set. The writer is reached only from cease and
 * encodeObject_intoPath.
 */
#include "json/encoder.h"

#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(YOXCEncoder);

namespace {

// The label a key is stored under; nothing for a key that makes the operation unkeyed.
BUXCString* EncodedLabelOf(BUXBObject* key) {
    // store repeats this test to tell an unkeyed call from a key whose text could not be made;
    // change both together.
    if (!key || key->hashCode() == 0) return nullptr;
    if (key->isSubclassOfClass(BUXCString::staticClass())) return static_cast<BUXCString*>(key);
    return key->toString();
}

}  // namespace

YOXCEncoder* YOXCEncoder::init() {
    iWriter = BUXTRef<YOXCWriter>::adopt(YOXCWriter::new_());
    if (!iWriter) {
        release();
        return nullptr;
    }
    return this;
}

YOXCEncoder* YOXCEncoder::encoder() { return BUXFAutorelease(new_()); }

void YOXCEncoder::setObjectProxyCallback_withContext(BUXTObjectProxyCallback function, void* context) {
    iProxy = function;
    iProxyContext = function ? context : nullptr;
}

// iScope changes only once both containers are in the root, so a failure leaves the current scope
// alone, though the root may already hold "seqs". Later values are added to these two containers
// and not stored into the root again, so the root has to hold the same objects.
bool YOXCEncoder::openScope(YOXCFrame* root) {
    YOXCArray* seqs = YOXCArray::arrayWithCapacity(8);
    YOXCFrame* keys = YOXCFrame::frameWithCapacity(8);
    if (!root || !seqs || !keys || root->store_forLabel(seqs, BUX_STR("seqs")) != kBUXStatusOK ||
        root->store_forLabel(keys, BUX_STR("keys")) != kBUXStatusOK)
        return false;
    iScope.root.reset(root);
    iScope.seqs.reset(seqs);
    iScope.keys.reset(keys);
    return true;
}

bool YOXCEncoder::beginIntoPath(BUXCString* path) {
    if (iScope.root || !path) return false;
    if (!openScope(YOXCFrame::frameWithCapacity(2))) {
        iScope = Scope();
        return false;
    }
    iPath.reset(path);
    return true;
}

bool YOXCEncoder::beginIntoFrame(YOXCFrame* frame) {
    if (iScope.root || !frame) return false;
    if (!openScope(frame)) {
        iScope = Scope();
        return false;
    }
    iPath = nullptr;
    return true;
}

bool YOXCEncoder::cease() {
    if (!iScope.root) return false;
    bool ok = true;
    if (iPath) ok = iWriter->write_intoPath(iScope.root.get(), iPath.get());
    // The scope is dropped even when the write failed: the encoder can begin anew, but a second
    // cease answers NO without retrying.
    iScope = Scope();
    iPath = nullptr;
    return ok;
}

bool YOXCEncoder::store(YOXBValue* value, BUXBObject* key) {
    if (!iScope.root || !value) return false;
    BUXCString* label = EncodedLabelOf(key);
    // A key that should have a label but got none is an error; without this check its value would
    // land in "seqs" and shift the unkeyed order.
    if (key && key->hashCode() != 0 && !label) return false;
    if (!label) return iScope.seqs->append(value) == kBUXStatusOK;
    return iScope.keys->store_forLabel(value, label) == kBUXStatusOK;
}

bool YOXCEncoder::storeNumber(BUXCNumber* number, BUXBObject* key) {
    return number && store(YOXCNumber::numberWithValue(number), key);
}

// Fills `root` (a new frame when nothing is given) with the object's "className", "seqs" and
// "keys" in a scope of its own; the current scope is put back in every case.
YOXCFrame* YOXCEncoder::objectFrame(BUXBObject* object, YOXCFrame* root) {
    // The proxy runs first, so the class name and the fields both come from the object it returns;
    // nothing returned fails the encode.
    if (iProxy && object) object = iProxy(object, iProxyContext);
    if (!object) return nullptr;
    if (!root) root = YOXCFrame::frameWithCapacity(3);
    BUXCString* className = BUXCString::stringWithChars(object->className());
    // Stored ahead of the fields, so a caller's frame can be left with "className" and some fields
    // after a failure.
    if (!root || !className || root->store_forLabel(YOXCString::stringWithValue(className), BUX_STR("className")) != kBUXStatusOK)
        return nullptr;
    // Otherwise the inner object's values would mix with the outer one's. An object that encodes 1
    // and then an object encoding 2, all unkeyed, ends with "seqs" of [1, frame], where that
    // frame's own "seqs" is [2].
    Scope aside = std::move(iScope);
    iScope = Scope();
    bool ok = openScope(root) && object->encodeWithCoder(this);
    iScope = std::move(aside);
    return ok ? root : nullptr;
}

bool YOXCEncoder::encodeObject_forKey(BUXBObject* object, BUXBObject* key) {
    if (!iScope.root) return false;
    YOXCFrame* frame = objectFrame(object, nullptr);
    // The outer scope is back by now, so the frame lands among the outer object's values, and a
    // failed object adds nothing there.
    return frame && store(frame, key);
}

bool YOXCEncoder::encodeObject(BUXBObject* object) { return encodeObject_forKey(object, nullptr); }

bool YOXCEncoder::encodeObject_intoPath(BUXBObject* object, BUXCString* path) {
    if (iScope.root || !path) return false;
    YOXCFrame* frame = objectFrame(object, nullptr);
    return frame && iWriter->write_intoPath(frame, path);
}

bool YOXCEncoder::encodeObject_intoFrame(BUXBObject* object, YOXCFrame* frame) {
    // A null frame must stop here: objectFrame would make a new one instead, and the caller would
    // get YES with nothing filled in.
    if (iScope.root || !frame) return false;
    return objectFrame(object, frame) != nullptr;
}

bool YOXCEncoder::encodeString_forKey(BUXCString* string, BUXBObject* key) {
    return string && store(YOXCString::stringWithValue(string), key);
}

bool YOXCEncoder::encodeString(BUXCString* string) { return encodeString_forKey(string, nullptr); }

bool YOXCEncoder::encodeBuffer_length_forKey(const void* bytes, uint64_t length, BUXBObject* key) {
    // Null bytes pass only with length 0. The bytes 1, 2, 3 are stored as "AQID".
    if (!bytes && length) return false;
    BUXCString* text = BUXFBase64EncodeIntoString(bytes, length);
    return text && store(YOXCString::stringWithValue(text), key);
}

bool YOXCEncoder::encodeBuffer_length(const void* bytes, uint64_t length) {
    return encodeBuffer_length_forKey(bytes, length, nullptr);
}

bool YOXCEncoder::encodeReal64_forKey(double value, BUXBObject* key) {
    return storeNumber(BUXCNumber::numberWithReal(value), key);
}
bool YOXCEncoder::encodeReal64(double value) { return encodeReal64_forKey(value, nullptr); }
bool YOXCEncoder::encodeReal32_forKey(float value, BUXBObject* key) {
    // Widening is exact, so 0.1f is stored as about 0.10000000149, not 0.1.
    return storeNumber(BUXCNumber::numberWithReal(double(value)), key);
}
bool YOXCEncoder::encodeReal32(float value) { return encodeReal32_forKey(value, nullptr); }
bool YOXCEncoder::encodeSint64_forKey(int64_t value, BUXBObject* key) {
    return storeNumber(BUXCNumber::numberWithSint(value), key);
}
bool YOXCEncoder::encodeSint64(int64_t value) { return encodeSint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeSint32_forKey(int32_t value, BUXBObject* key) { return encodeSint64_forKey(value, key); }
bool YOXCEncoder::encodeSint32(int32_t value) { return encodeSint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeSint16_forKey(int16_t value, BUXBObject* key) { return encodeSint64_forKey(value, key); }
bool YOXCEncoder::encodeSint16(int16_t value) { return encodeSint64_forKey(value, nullptr); }
// Kept apart from the signed path because values above 9223372036854775807 do not fit an int64_t.
bool YOXCEncoder::encodeUint64_forKey(uint64_t value, BUXBObject* key) {
    return storeNumber(BUXCNumber::numberWithUint(value), key);
}
bool YOXCEncoder::encodeUint64(uint64_t value) { return encodeUint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeUint32_forKey(uint32_t value, BUXBObject* key) { return encodeUint64_forKey(value, key); }
bool YOXCEncoder::encodeUint32(uint32_t value) { return encodeUint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeUint16_forKey(uint16_t value, BUXBObject* key) { return encodeUint64_forKey(value, key); }
bool YOXCEncoder::encodeUint16(uint16_t value) { return encodeUint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeByte_forKey(uint8_t value, BUXBObject* key) { return encodeUint64_forKey(value, key); }
bool YOXCEncoder::encodeByte(uint8_t value) { return encodeUint64_forKey(value, nullptr); }
bool YOXCEncoder::encodeBool_forKey(bool value, BUXBObject* key) {
    return storeNumber(BUXCNumber::numberWithBool(value), key);
}
bool YOXCEncoder::encodeBool(bool value) { return encodeBool_forKey(value, nullptr); }

bool YOXCEncoder::encodeFrame_forKey(YOXCFrame* frame, BUXBObject* key) { return store(frame, key); }
bool YOXCEncoder::encodeFrame(YOXCFrame* frame) { return store(frame, nullptr); }
bool YOXCEncoder::encodeArray_forKey(YOXCArray* array, BUXBObject* key) { return store(array, key); }
bool YOXCEncoder::encodeArray(YOXCArray* array) { return store(array, nullptr); }
