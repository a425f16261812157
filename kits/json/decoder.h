// The JSON object decoder: reads what the JSON object encoder writes. Classes decode themselves
// through the same `initWithCoder` they use with the binary coder; unkeyed values come from the
// "seqs" array of the current object frame in order, keyed values from its "keys" frame. Objects
// are made by class name through the class registry (only classes that adopt BUXPEncodable).
//
// Unlike the binary decoder it checks what it finds: a value of the wrong kind is refused (the
// index then stays where it was), integers are clamped to the requested width, 32-bit reals to the
// float range. An unkeyed boolean must be a boolean; a keyed one may be any number. A null key,
// or a key whose hash code is 0, makes a keyed operation its unkeyed form. Failures are quiet: NO,
// zero, nothing or the caller's default, and no log line.
#pragma once

#include <cstdint>

#include "bux/coder.h"
#include "json/reader.h"
#include "json/value.h"

class YOXCDecoder : public BUXBDecoder {
    BUX_CLASS(YOXCDecoder, BUXBDecoder)

public:
    YOXCDecoder* init() override;
    static YOXCDecoder* decoder();

    // Opens a document on the root frame of a file, or on the caller's frame; the root needs an
    // array under "seqs" and a frame under "keys". NO when a document is open, the file cannot be
    // read or a member is missing.
    bool beginFromPath(BUXCString* path);
    bool beginFromFrame(YOXCFrame* frame);
    bool cease();  // NO when no document is open

    // A whole document that is one object frame (as `encodeObject_intoPath`/`_intoFrame` write
    // it): the object, autoreleased, or nothing. An open document is set aside meanwhile; the
    // proxy function is not called.
    BUXBObject* decodeObjectFromPath(BUXCString* path);
    BUXBObject* decodeObjectFromFrame(YOXCFrame* frame);

    bool containsValueForKey(BUXBObject* key) override;
    // The next "seqs" element, or the member under the key, when it is a frame (an array).
    YOXCFrame* decodeFrame();
    YOXCArray* decodeArray();
    YOXCFrame* decodeFrameForKey(BUXBObject* key);
    YOXCArray* decodeArrayForKey(BUXBObject* key);

    bool decodeObjectForKey_withCallback_context(BUXBObject* key, BUXTObjectDecodeCallback function,
                                                 void* context) override;
    bool decodeObjectWithCallback_context(BUXTObjectDecodeCallback function, void* context) override;

    BUXBObject* decodeObjectWithDefault_forKey(BUXBObject* value, BUXBObject* key) override;
    BUXBObject* decodeObjectWithDefault(BUXBObject* value) override;
    BUXBObject* decodeObjectForKey(BUXBObject* key) override;
    BUXBObject* decodeObject() override;
    bool decodeObject_forKey(BUXBObject** value, BUXBObject* key) override;
    bool decodeObject(BUXBObject** value) override;

    BUXCString* decodeStringWithDefault_forKey(BUXCString* value, BUXBObject* key) override;
    BUXCString* decodeStringWithDefault(BUXCString* value) override;
    BUXCString* decodeStringForKey(BUXBObject* key) override;
    BUXCString* decodeString() override;
    bool decodeString_forKey(BUXCString** value, BUXBObject* key) override;
    bool decodeString(BUXCString** value) override;

    // The element must be a Base64 string, decoded into the buffer. The bytes written; 0 when the
    // element is missing or not a string (the index stays) or when the text is not Base64 or does
    // not fit (the index moves on).
    uint64_t decodeBuffer_length_forKey(void* buffer, uint64_t length, BUXBObject* key) override;
    uint64_t decodeBuffer_length(void* buffer, uint64_t length) override;
    // The bytes the element's Base64 text decodes to (at most), before it is read; 0 when the
    // element is missing or not a string. Readers size their buffers by it, never by a count
    // read from the document.
    uint64_t lengthOfBufferForKey(BUXBObject* key) override;
    uint64_t lengthOfBuffer() override;

#define YOX_DECODER_FAMILY(T, Name)                                          \
    T decode##Name##WithDefault_forKey(T value, BUXBObject* key) override;   \
    T decode##Name##WithDefault(T value) override;                           \
    T decode##Name##ForKey(BUXBObject* key) override;                        \
    T decode##Name() override;                                               \
    bool decode##Name##_forKey(T* value, BUXBObject* key) override;          \
    bool decode##Name(T* value) override;
    YOX_DECODER_FAMILY(double, Real64)
    YOX_DECODER_FAMILY(float, Real32)
    YOX_DECODER_FAMILY(int64_t, Sint64)
    YOX_DECODER_FAMILY(int32_t, Sint32)
    YOX_DECODER_FAMILY(int16_t, Sint16)
    YOX_DECODER_FAMILY(uint64_t, Uint64)
    YOX_DECODER_FAMILY(uint32_t, Uint32)
    YOX_DECODER_FAMILY(uint16_t, Uint16)
    YOX_DECODER_FAMILY(uint8_t, Byte)
    YOX_DECODER_FAMILY(bool, Bool)
#undef YOX_DECODER_FAMILY

    void setObjectProxyCallback_withContext(BUXTObjectProxyCallback function, void* context) override;

    // The position of the next unkeyed value in "seqs".
    uint32_t index() const { return iScope.index; }

private:
    struct Scope {
        BUXTRef<YOXCFrame> root;
        BUXTRef<YOXCArray> seqs;
        BUXTRef<YOXCFrame> keys;
        uint32_t index = 0;
    };
    bool openScope(YOXCFrame* root);
    // The element an operation reads: the next "seqs" element (unkeyed) or the member under the
    // key; `keyed` tells which it was.
    YOXBValue* element(BUXBObject* key, bool* keyed);
    void advance(bool keyed) {
        if (!keyed) ++iScope.index;
    }
    BUXCNumber* number(BUXBObject* key, bool* keyed);
    // Makes the object of an object frame (and applies the proxy when asked); +1 or nothing.
    BUXBObject* makeObject(YOXCFrame* frame, bool useProxy);
    bool decodeObjectAt(BUXBObject** value, BUXBObject* key);
    bool callbackAt(BUXBObject* key, BUXTObjectDecodeCallback function, void* context);

    BUXTRef<YOXCReader> iReader;
    Scope iScope;
    BUXTObjectProxyCallback iProxy = nullptr;
    void* iProxyContext = nullptr;
};
