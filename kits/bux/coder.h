// The coder interface: the two classes through which every persistent object writes and reads
// its fields (`encodeWithCoder`, `initWithCoder`).
//
// Unkeyed values read back in the order they were written, within the object that wrote them.
// Keyed values are written under a key object and read back in any order within that object; a
// key is identified by its 32-bit `hashCode` alone, and a null key or a key hashing to 0 makes a
// keyed operation behave as its unkeyed form. Optional objects are written as a bool saying
// whether the object follows, then the object.
//
// The base classes do nothing: encoding returns false, decoding returns false, 0, 0.0, null or a
// count of 0 (the forms with a default included: the base gives 0 or null, not the default).
// A concrete coder overrides every operation. Objects a decoder returns are handed to the current
// release pool; the caller retains what it keeps.
#pragma once

#include <cstdint>

#include "bux/object.h"

class BUXBDecoder;

// Called with every object before it is written, and with every object decoded (after its
// `initWithCoder`); the object it returns takes the original's place. Strings given to
// `encodeString` are not passed to it. A null return makes a decode fail.
typedef BUXBObject* (*BUXTObjectProxyCallback)(BUXBObject* object, void* context);

// Called by the callback forms of the object decode with the class name of the selected record,
// the decoder (whose current scope is then the record's body) and the context, instead of
// making an object. True means the object was read.
typedef bool (*BUXTObjectDecodeCallback)(const char* className, BUXBDecoder* decoder, void* context);

class BUXBEncoder : public BUXBObject {
    BUX_CLASS(BUXBEncoder, BUXBObject)

public:
    // For every type: the keyed form, then the unkeyed form; true when written.
    virtual bool encodeObject_forKey(BUXBObject*, BUXBObject*) { return false; }
    virtual bool encodeObject(BUXBObject*) { return false; }
    virtual bool encodeString_forKey(BUXCString*, BUXBObject*) { return false; }
    virtual bool encodeString(BUXCString*) { return false; }
    virtual bool encodeBuffer_length_forKey(const void*, uint64_t, BUXBObject*) { return false; }
    virtual bool encodeBuffer_length(const void*, uint64_t) { return false; }
    virtual bool encodeReal64_forKey(double, BUXBObject*) { return false; }
    virtual bool encodeReal64(double) { return false; }
    virtual bool encodeReal32_forKey(float, BUXBObject*) { return false; }
    virtual bool encodeReal32(float) { return false; }
    virtual bool encodeSint64_forKey(int64_t, BUXBObject*) { return false; }
    virtual bool encodeSint64(int64_t) { return false; }
    virtual bool encodeSint32_forKey(int32_t, BUXBObject*) { return false; }
    virtual bool encodeSint32(int32_t) { return false; }
    virtual bool encodeSint16_forKey(int16_t, BUXBObject*) { return false; }
    virtual bool encodeSint16(int16_t) { return false; }
    virtual bool encodeUint64_forKey(uint64_t, BUXBObject*) { return false; }
    virtual bool encodeUint64(uint64_t) { return false; }
    virtual bool encodeUint32_forKey(uint32_t, BUXBObject*) { return false; }
    virtual bool encodeUint32(uint32_t) { return false; }
    virtual bool encodeUint16_forKey(uint16_t, BUXBObject*) { return false; }
    virtual bool encodeUint16(uint16_t) { return false; }
    virtual bool encodeByte_forKey(uint8_t, BUXBObject*) { return false; }
    virtual bool encodeByte(uint8_t) { return false; }
    virtual bool encodeBool_forKey(bool, BUXBObject*) { return false; }
    virtual bool encodeBool(bool) { return false; }

    virtual void setObjectProxyCallback_withContext(BUXTObjectProxyCallback, void*) {}
};

class BUXBDecoder : public BUXBObject {
    BUX_CLASS(BUXBDecoder, BUXBObject)

public:
    // True when the callback was called for the selected object record and returned true.
    virtual bool decodeObjectForKey_withCallback_context(BUXBObject*, BUXTObjectDecodeCallback, void*) {
        return false;
    }
    virtual bool decodeObjectWithCallback_context(BUXTObjectDecodeCallback, void*) { return false; }

    // For every type, six forms: value or default (keyed, unkeyed), value or zero (keyed,
    // unkeyed), and into a place (keyed, unkeyed), true when a value was stored through it.
    // Object
    virtual BUXBObject* decodeObjectWithDefault_forKey(BUXBObject*, BUXBObject*) { return nullptr; }
    virtual BUXBObject* decodeObjectWithDefault(BUXBObject*) { return nullptr; }
    virtual BUXBObject* decodeObjectForKey(BUXBObject*) { return nullptr; }
    virtual BUXBObject* decodeObject() { return nullptr; }
    virtual bool decodeObject_forKey(BUXBObject**, BUXBObject*) { return false; }
    virtual bool decodeObject(BUXBObject**) { return false; }
    // String
    virtual BUXCString* decodeStringWithDefault_forKey(BUXCString*, BUXBObject*) { return nullptr; }
    virtual BUXCString* decodeStringWithDefault(BUXCString*) { return nullptr; }
    virtual BUXCString* decodeStringForKey(BUXBObject*) { return nullptr; }
    virtual BUXCString* decodeString() { return nullptr; }
    virtual bool decodeString_forKey(BUXCString**, BUXBObject*) { return false; }
    virtual bool decodeString(BUXCString**) { return false; }
    // Buffer: the number of bytes stored, at most the capacity
    virtual uint64_t decodeBuffer_length_forKey(void*, uint64_t, BUXBObject*) { return 0; }
    virtual uint64_t decodeBuffer_length(void*, uint64_t) { return 0; }
    // Real64
    virtual double decodeReal64WithDefault_forKey(double, BUXBObject*) { return 0.0; }
    virtual double decodeReal64WithDefault(double) { return 0.0; }
    virtual double decodeReal64ForKey(BUXBObject*) { return 0.0; }
    virtual double decodeReal64() { return 0.0; }
    virtual bool decodeReal64_forKey(double*, BUXBObject*) { return false; }
    virtual bool decodeReal64(double*) { return false; }
    // Real32
    virtual float decodeReal32WithDefault_forKey(float, BUXBObject*) { return 0.0f; }
    virtual float decodeReal32WithDefault(float) { return 0.0f; }
    virtual float decodeReal32ForKey(BUXBObject*) { return 0.0f; }
    virtual float decodeReal32() { return 0.0f; }
    virtual bool decodeReal32_forKey(float*, BUXBObject*) { return false; }
    virtual bool decodeReal32(float*) { return false; }
    // Sint64
    virtual int64_t decodeSint64WithDefault_forKey(int64_t, BUXBObject*) { return 0; }
    virtual int64_t decodeSint64WithDefault(int64_t) { return 0; }
    virtual int64_t decodeSint64ForKey(BUXBObject*) { return 0; }
    virtual int64_t decodeSint64() { return 0; }
    virtual bool decodeSint64_forKey(int64_t*, BUXBObject*) { return false; }
    virtual bool decodeSint64(int64_t*) { return false; }
    // Sint32
    virtual int32_t decodeSint32WithDefault_forKey(int32_t, BUXBObject*) { return 0; }
    virtual int32_t decodeSint32WithDefault(int32_t) { return 0; }
    virtual int32_t decodeSint32ForKey(BUXBObject*) { return 0; }
    virtual int32_t decodeSint32() { return 0; }
    virtual bool decodeSint32_forKey(int32_t*, BUXBObject*) { return false; }
    virtual bool decodeSint32(int32_t*) { return false; }
    // Sint16
    virtual int16_t decodeSint16WithDefault_forKey(int16_t, BUXBObject*) { return 0; }
    virtual int16_t decodeSint16WithDefault(int16_t) { return 0; }
    virtual int16_t decodeSint16ForKey(BUXBObject*) { return 0; }
    virtual int16_t decodeSint16() { return 0; }
    virtual bool decodeSint16_forKey(int16_t*, BUXBObject*) { return false; }
    virtual bool decodeSint16(int16_t*) { return false; }
    // Uint64
    virtual uint64_t decodeUint64WithDefault_forKey(uint64_t, BUXBObject*) { return 0; }
    virtual uint64_t decodeUint64WithDefault(uint64_t) { return 0; }
    virtual uint64_t decodeUint64ForKey(BUXBObject*) { return 0; }
    virtual uint64_t decodeUint64() { return 0; }
    virtual bool decodeUint64_forKey(uint64_t*, BUXBObject*) { return false; }
    virtual bool decodeUint64(uint64_t*) { return false; }
    // Uint32
    virtual uint32_t decodeUint32WithDefault_forKey(uint32_t, BUXBObject*) { return 0; }
    virtual uint32_t decodeUint32WithDefault(uint32_t) { return 0; }
    virtual uint32_t decodeUint32ForKey(BUXBObject*) { return 0; }
    virtual uint32_t decodeUint32() { return 0; }
    virtual bool decodeUint32_forKey(uint32_t*, BUXBObject*) { return false; }
    virtual bool decodeUint32(uint32_t*) { return false; }
    // Uint16
    virtual uint16_t decodeUint16WithDefault_forKey(uint16_t, BUXBObject*) { return 0; }
    virtual uint16_t decodeUint16WithDefault(uint16_t) { return 0; }
    virtual uint16_t decodeUint16ForKey(BUXBObject*) { return 0; }
    virtual uint16_t decodeUint16() { return 0; }
    virtual bool decodeUint16_forKey(uint16_t*, BUXBObject*) { return false; }
    virtual bool decodeUint16(uint16_t*) { return false; }
    // Byte
    virtual uint8_t decodeByteWithDefault_forKey(uint8_t, BUXBObject*) { return 0; }
    virtual uint8_t decodeByteWithDefault(uint8_t) { return 0; }
    virtual uint8_t decodeByteForKey(BUXBObject*) { return 0; }
    virtual uint8_t decodeByte() { return 0; }
    virtual bool decodeByte_forKey(uint8_t*, BUXBObject*) { return false; }
    virtual bool decodeByte(uint8_t*) { return false; }
    // Bool
    virtual bool decodeBoolWithDefault_forKey(bool, BUXBObject*) { return false; }
    virtual bool decodeBoolWithDefault(bool) { return false; }
    virtual bool decodeBoolForKey(BUXBObject*) { return false; }
    virtual bool decodeBool() { return false; }
    virtual bool decodeBool_forKey(bool*, BUXBObject*) { return false; }
    virtual bool decodeBool(bool*) { return false; }

    // True when a value of any type is stored under the key in the current object.
    virtual bool containsValueForKey(BUXBObject*) { return false; }
    virtual void setObjectProxyCallback_withContext(BUXTObjectProxyCallback, void*) {}

    // How many bytes the buffer that the next buffer read would take holds (unkeyed: the next
    // unkeyed value; keyed: the buffer stored under the key), 0 when there is none, UINT64_MAX
    // when the decoder cannot tell. A reader that learns a length from the stream sizes its
    // buffer with at most this, so that a damaged length never allocates more than the stream
    // can fill.
    virtual uint64_t lengthOfBuffer() { return UINT64_MAX; }
    virtual uint64_t lengthOfBufferForKey(BUXBObject*) { return UINT64_MAX; }
};
