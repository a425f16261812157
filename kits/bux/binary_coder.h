// The binary object coder: the byte format of every binary file and buffer of the program.
//
// A stream is the 8-byte head "kmS!" + u32 stream length (counted from the magic, head included;
// 0 until the writer ceases), then records. A record is the marker "KmF", a u8 type, u32 name
// length, u32 key hash, u32 data length, then the name (object records only, NUL included) and
// the data. All numbers are little-endian. Object records (type 10) hold the records their
// object's `encodeWithCoder` writes, so records nest as the objects do.
#pragma once

#include <cstdint>

#include "bux/coder.h"
#include "bux/stream.h"

// Record types.
enum : uint8_t {
    kBUXCoderRecordObject = 10,
    kBUXCoderRecordBool = 11,
    kBUXCoderRecordByte = 12,
    kBUXCoderRecordUnsigned = 13,
    kBUXCoderRecordSigned = 14,
    kBUXCoderRecordReal = 15,
    kBUXCoderRecordBuffer = 16,
};

enum : uint32_t {
    kBUXCoderHeadSize = 8,
    kBUXCoderRecordHeaderSize = 16,
};

// Writes objects and values as records on a positionable stream, from `beginWithTarget` to
// `cease`. Lengths are 32-bit: a buffer, an object body or a whole stream of 4 GiB or more is
// refused (the record fails and is rolled back).
class BUXCBinaryEncoder : public BUXBEncoder {
    BUX_CLASS(BUXCBinaryEncoder, BUXBEncoder)

public:
    bool encodeObject_forKey(BUXBObject* object, BUXBObject* key) override;
    bool encodeObject(BUXBObject* object) override;
    bool encodeString_forKey(BUXCString* string, BUXBObject* key) override;
    bool encodeString(BUXCString* string) override;
    bool encodeBuffer_length_forKey(const void* bytes, uint64_t length, BUXBObject* key) override;
    bool encodeBuffer_length(const void* bytes, uint64_t length) override;
    bool encodeReal64_forKey(double value, BUXBObject* key) override;
    bool encodeReal64(double value) override;
    bool encodeReal32_forKey(float value, BUXBObject* key) override;
    bool encodeReal32(float value) override;
    bool encodeSint64_forKey(int64_t value, BUXBObject* key) override;
    bool encodeSint64(int64_t value) override;
    bool encodeSint32_forKey(int32_t value, BUXBObject* key) override;
    bool encodeSint32(int32_t value) override;
    bool encodeSint16_forKey(int16_t value, BUXBObject* key) override;
    bool encodeSint16(int16_t value) override;
    bool encodeUint64_forKey(uint64_t value, BUXBObject* key) override;
    bool encodeUint64(uint64_t value) override;
    bool encodeUint32_forKey(uint32_t value, BUXBObject* key) override;
    bool encodeUint32(uint32_t value) override;
    bool encodeUint16_forKey(uint16_t value, BUXBObject* key) override;
    bool encodeUint16(uint16_t value) override;
    bool encodeByte_forKey(uint8_t value, BUXBObject* key) override;
    bool encodeByte(uint8_t value) override;
    bool encodeBool_forKey(bool value, BUXBObject* key) override;
    bool encodeBool(bool value) override;

    // Finishes the stream: stores the head with the stream length at the start offset, flushes
    // and lets the target go. False when not started, or when the head cannot be stored (the
    // encoder then stays started so that the caller may retry).
    bool cease();
    // Starts a stream at the target's current position: writes the head, retains the target.
    // False when already started or when the head cannot be written.
    bool beginWithTarget(BUXTPositionable* target);
    void setObjectProxyCallback_withContext(BUXTObjectProxyCallback proxy, void* context) override;
    // Ceases a started encoder, so that a dropped encoder still completes its stream's head.
    void dealloc() override;
    BUXCBinaryEncoder* init() override;

    static BUXCBinaryEncoder* encoder();

    bool isStarted() const { return iTarget != nullptr; }

private:
    bool writeValue(uint8_t type, uint32_t keyHash, const uint8_t* data, uint32_t length);
    bool writeUnsigned(uint8_t type, uint64_t bits, uint32_t width, BUXBObject* key);
    bool writeObject(BUXBObject* object, uint32_t keyHash);
    bool fitsStream(uint64_t end) const;

    BUXTPositionable* iTarget = nullptr;
    BUXTRef<BUXBObject> iTargetObject;
    uint64_t iStart = 0;
    BUXTObjectProxyCallback iProxy = nullptr;
    void* iProxyContext = nullptr;
};

// Reads a stream written by BUXCBinaryEncoder back into objects, from `beginWithSource` to
// `cease`. Unkeyed values are taken in stream order within the current object; keyed values are
// looked up by key hash within it. Objects are made by class name through the class registry;
// only classes that adopt BUXPEncodable are made.
//
// Object reads result in 0 (done), 5 (no such record, unknown or non-encodable class), 7 (name
// read short, the instance could not be made, `initWithCoder` or the proxy gave nothing, or the
// objects nest deeper than kBUXBinaryDecoderMaxDepth) or 10 (the position lies beyond the
// current scope). Reads never pass the end of their scope or of the stream, and a record whose
// lengths overrun its scope ends the scan like a truncated stream.
class BUXCBinaryDecoder : public BUXBDecoder {
    BUX_CLASS(BUXCBinaryDecoder, BUXBDecoder)

public:
    bool decodeObjectForKey_withCallback_context(BUXBObject* key, BUXTObjectDecodeCallback callback, void* context) override;
    bool decodeObjectWithCallback_context(BUXTObjectDecodeCallback callback, void* context) override;

    BUXBObject* decodeObjectWithDefault_forKey(BUXBObject* fallback, BUXBObject* key) override;
    BUXBObject* decodeObjectWithDefault(BUXBObject* fallback) override;
    BUXBObject* decodeObjectForKey(BUXBObject* key) override;
    BUXBObject* decodeObject() override;
    bool decodeObject_forKey(BUXBObject** object, BUXBObject* key) override;
    bool decodeObject(BUXBObject** object) override;

    BUXCString* decodeStringWithDefault_forKey(BUXCString* fallback, BUXBObject* key) override;
    BUXCString* decodeStringWithDefault(BUXCString* fallback) override;
    BUXCString* decodeStringForKey(BUXBObject* key) override;
    BUXCString* decodeString() override;
    bool decodeString_forKey(BUXCString** string, BUXBObject* key) override;
    bool decodeString(BUXCString** string) override;

    uint64_t decodeBuffer_length_forKey(void* bytes, uint64_t capacity, BUXBObject* key) override;
    uint64_t decodeBuffer_length(void* bytes, uint64_t capacity) override;

    double decodeReal64WithDefault_forKey(double fallback, BUXBObject* key) override;
    double decodeReal64WithDefault(double fallback) override;
    double decodeReal64ForKey(BUXBObject* key) override;
    double decodeReal64() override;
    bool decodeReal64_forKey(double* value, BUXBObject* key) override;
    bool decodeReal64(double* value) override;

    float decodeReal32WithDefault_forKey(float fallback, BUXBObject* key) override;
    float decodeReal32WithDefault(float fallback) override;
    float decodeReal32ForKey(BUXBObject* key) override;
    float decodeReal32() override;
    bool decodeReal32_forKey(float* value, BUXBObject* key) override;
    bool decodeReal32(float* value) override;

    int64_t decodeSint64WithDefault_forKey(int64_t fallback, BUXBObject* key) override;
    int64_t decodeSint64WithDefault(int64_t fallback) override;
    int64_t decodeSint64ForKey(BUXBObject* key) override;
    int64_t decodeSint64() override;
    bool decodeSint64_forKey(int64_t* value, BUXBObject* key) override;
    bool decodeSint64(int64_t* value) override;

    int32_t decodeSint32WithDefault_forKey(int32_t fallback, BUXBObject* key) override;
    int32_t decodeSint32WithDefault(int32_t fallback) override;
    int32_t decodeSint32ForKey(BUXBObject* key) override;
    int32_t decodeSint32() override;
    bool decodeSint32_forKey(int32_t* value, BUXBObject* key) override;
    bool decodeSint32(int32_t* value) override;

    int16_t decodeSint16WithDefault_forKey(int16_t fallback, BUXBObject* key) override;
    int16_t decodeSint16WithDefault(int16_t fallback) override;
    int16_t decodeSint16ForKey(BUXBObject* key) override;
    int16_t decodeSint16() override;
    bool decodeSint16_forKey(int16_t* value, BUXBObject* key) override;
    bool decodeSint16(int16_t* value) override;

    uint64_t decodeUint64WithDefault_forKey(uint64_t fallback, BUXBObject* key) override;
    uint64_t decodeUint64WithDefault(uint64_t fallback) override;
    uint64_t decodeUint64ForKey(BUXBObject* key) override;
    uint64_t decodeUint64() override;
    bool decodeUint64_forKey(uint64_t* value, BUXBObject* key) override;
    bool decodeUint64(uint64_t* value) override;

    uint32_t decodeUint32WithDefault_forKey(uint32_t fallback, BUXBObject* key) override;
    uint32_t decodeUint32WithDefault(uint32_t fallback) override;
    uint32_t decodeUint32ForKey(BUXBObject* key) override;
    uint32_t decodeUint32() override;
    bool decodeUint32_forKey(uint32_t* value, BUXBObject* key) override;
    bool decodeUint32(uint32_t* value) override;

    uint16_t decodeUint16WithDefault_forKey(uint16_t fallback, BUXBObject* key) override;
    uint16_t decodeUint16WithDefault(uint16_t fallback) override;
    uint16_t decodeUint16ForKey(BUXBObject* key) override;
    uint16_t decodeUint16() override;
    bool decodeUint16_forKey(uint16_t* value, BUXBObject* key) override;
    bool decodeUint16(uint16_t* value) override;

    uint8_t decodeByteWithDefault_forKey(uint8_t fallback, BUXBObject* key) override;
    uint8_t decodeByteWithDefault(uint8_t fallback) override;
    uint8_t decodeByteForKey(BUXBObject* key) override;
    uint8_t decodeByte() override;
    bool decodeByte_forKey(uint8_t* value, BUXBObject* key) override;
    bool decodeByte(uint8_t* value) override;

    bool decodeBoolWithDefault_forKey(bool fallback, BUXBObject* key) override;
    bool decodeBoolWithDefault(bool fallback) override;
    bool decodeBoolForKey(BUXBObject* key) override;
    bool decodeBool() override;
    bool decodeBool_forKey(bool* value, BUXBObject* key) override;
    bool decodeBool(bool* value) override;

    // True when a record with the key's hash, of any type, belongs to the current scope.
    bool containsValueForKey(BUXBObject* key) override;
    // The data length of the buffer record that the next unkeyed buffer read, or the keyed one,
    // would take; 0 when there is none. The position does not move.
    uint64_t lengthOfBuffer() override;
    uint64_t lengthOfBufferForKey(BUXBObject* key) override;

    // Lets the source go and clears the scope; the position is not moved. False when not started.
    bool cease();
    // Starts reading a stream at the source's current position. False when already started, when
    // the head cannot be read or does not begin with "kmS!" (the position is then unchanged).
    bool beginWithSource(BUXTPositionable* source);
    void setObjectProxyCallback_withContext(BUXTObjectProxyCallback proxy, void* context) override;
    void dealloc() override;
    BUXCBinaryDecoder* init() override;

    static BUXCBinaryDecoder* decoder();

    bool isStarted() const { return iSource != nullptr; }
    // The status of the last object read (0, 5, 7 or 10).
    uint32_t lastObjectStatus() const { return iLastStatus; }

private:
    struct Record;
    struct Scope {
        uint64_t start = 0;
        uint64_t end = 0;
    };

    bool readRecord(uint64_t offset, Record* record);
    bool findUnkeyed(uint64_t from, Record* record);
    bool findKeyed(uint32_t keyHash, uint8_t type, uint32_t width, bool anyWidth, Record* record);
    uint64_t readValue(uint8_t type, uint32_t keyHash, void* place, uint32_t width, bool anyWidth);
    template <class T>
    bool readTyped(uint8_t type, BUXBObject* key, T* value);
    uint32_t readObject(uint32_t keyHash, BUXTObjectDecodeCallback callback, void* context, BUXBObject** object);
    BUXCString* stringOrNull(BUXBObject* object);

    // The class of a name met before in this stream (a stream names a few classes many times).
    BUXTClass* codedClassNamed(const char* name, uint32_t length);

    BUXTPositionable* iSource = nullptr;
    BUXTRef<BUXBObject> iSourceObject;
    Scope iScope;
    uint32_t iDepth = 0;
    uint32_t iLastStatus = kBUXStatusOK;
    // Names read and the coding classes they name, most recent first.
    struct KnownClass {
        char name[32];
        uint32_t length = 0;
        BUXTClass* cls = nullptr;
    };
    static constexpr uint32_t kKnownClasses = 8;
    KnownClass iKnown[kKnownClasses];
    BUXTObjectProxyCallback iProxy = nullptr;
    void* iProxyContext = nullptr;
};

// How deeply object records may nest while they are read; deeper records fail with status 7
// instead of exhausting the thread's stack.
constexpr uint32_t kBUXBinaryDecoderMaxDepth = 1000;
// Longest class name (NUL included) that an object record may carry.
constexpr uint32_t kBUXBinaryDecoderMaxNameLength = 256;
