// The JSON object encoder: the coder interface written as JSON instead of the binary stream.
// Every encodable class writes its fields through the same `encodeWithCoder` it uses for the
// binary coder; each object becomes a frame {"className", "seqs", "keys"} holding its unkeyed
// values in order in the "seqs" array and its keyed values in the "keys" frame (a later value
// under the same key replaces the earlier one). A document's root is a frame {"seqs", "keys"}.
//
// Unsigned integers (byte, u16, u32, u64) become unsigned numbers, signed ones signed numbers,
// reals real numbers (a 32-bit real widened to a double), buffers Base64 strings. A null key, or
// a key whose hash code is 0, makes a keyed operation its unkeyed form; a key that is not a
// string is stored under its text form. With no document open every encode answers NO and
// stores nothing.
#pragma once

#include <cstdint>

#include "bux/coder.h"
#include "json/value.h"
#include "json/writer.h"

class YOXCEncoder : public BUXBEncoder {
    BUX_CLASS(YOXCEncoder, BUXBEncoder)

public:
    YOXCEncoder* init() override;
    static YOXCEncoder* encoder();

    // Opens a document whose root is a new frame, written to the path by `cease`, or the
    // caller's frame. NO when a document is open or memory runs out.
    bool beginIntoPath(BUXCString* path);
    bool beginIntoFrame(YOXCFrame* frame);
    // Closes the document, writing it when it was opened on a path; NO when none is open or the
    // file cannot be written.
    bool cease();
    // One object as the whole document, to a file or into the caller's frame (which receives
    // "className", "seqs" and "keys"); NO when a document is open or a step fails. A failed
    // encode writes no file.
    bool encodeObject_intoPath(BUXBObject* object, BUXCString* path);
    bool encodeObject_intoFrame(BUXBObject* object, YOXCFrame* frame);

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
    // JSON values stored as they are.
    bool encodeFrame_forKey(YOXCFrame* frame, BUXBObject* key);
    bool encodeFrame(YOXCFrame* frame);
    bool encodeArray_forKey(YOXCArray* array, BUXBObject* key);
    bool encodeArray(YOXCArray* array);

    void setObjectProxyCallback_withContext(BUXTObjectProxyCallback function, void* context) override;

private:
    struct Scope {
        BUXTRef<YOXCFrame> root;
        BUXTRef<YOXCArray> seqs;
        BUXTRef<YOXCFrame> keys;
    };
    // Makes "seqs" and "keys" in the root and makes them the current scope.
    bool openScope(YOXCFrame* root);
    bool store(YOXBValue* value, BUXBObject* key);
    bool storeNumber(BUXCNumber* number, BUXBObject* key);
    // Fills a new object frame in a scope of its own; the frame (autoreleased) or nothing.
    YOXCFrame* objectFrame(BUXBObject* object, YOXCFrame* root);

    BUXTRef<YOXCWriter> iWriter;
    Scope iScope;
    BUXTRef<BUXCString> iPath;
    BUXTObjectProxyCallback iProxy = nullptr;
    void* iProxyContext = nullptr;
};
