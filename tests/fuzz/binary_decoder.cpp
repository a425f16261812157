// Fuzz target of the binary object decoder.
//
// The input is taken as a coder stream and read every way a reader may ask: unkeyed and keyed
// values of every type, buffers, strings, objects of any registered class, and the callback
// forms. Properties checked: nothing crashes or reads outside the input (the sanitizers watch),
// and every object the decoder makes that encodes again reads back into an object with the very
// same encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

// A key with a fixed hash code.
class BinaryDecoderFuzzKey : public BUXBObject {
    BUX_CLASS(BinaryDecoderFuzzKey, BUXBObject)

public:
    uint32_t hash = 0;
    uint32_t hashCode() override { return hash; }
};
BUX_IMPLEMENT_CLASS(BinaryDecoderFuzzKey);

// Hashes that the seed streams use for their keyed records, and one that no record has.
const uint32_t kKeyHashes[] = {0x1abe1, 0x5151, 0xC0FFEE};

BUXBObject* keyWithHash(uint32_t hash) {
    BinaryDecoderFuzzKey* key = BUXFAutorelease(BinaryDecoderFuzzKey::new_());
    key->hash = hash;
    return key;
}

void readAll(BUXBDecoder* decoder, std::vector<BUXTRef<BUXBObject>>* objects);

bool readBodyCallback(const char*, BUXBDecoder* decoder, void*) {
    readAll(decoder, nullptr);
    return true;
}

// An object record named after this class is read with every keyed form, then every unkeyed
// value and object of its body. It never encodes, so it is left out of the round trip.
class BinaryDecoderFuzzProbe : public BUXBObject {
    BUX_CLASS(BinaryDecoderFuzzProbe, BUXBObject)

public:
    bool encodeWithCoder(BUXBEncoder*) override { return false; }

    BUXBObject* initWithCoder(BUXBDecoder* decoder) override {
        for (uint32_t hash : kKeyHashes) {
            BUXBObject* key = keyWithHash(hash);
            uint8_t buffer[24];
            decoder->containsValueForKey(key);
            decoder->decodeBoolForKey(key);
            decoder->decodeByteForKey(key);
            decoder->decodeUint16ForKey(key);
            decoder->decodeSint32ForKey(key);
            decoder->decodeUint64ForKey(key);
            decoder->decodeReal32ForKey(key);
            decoder->decodeReal64ForKey(key);
            decoder->decodeBuffer_length_forKey(buffer, sizeof buffer, key);
            decoder->decodeStringForKey(key);
            decoder->decodeObjectForKey(key);
            decoder->decodeObjectForKey_withCallback_context(key, readBodyCallback, nullptr);
        }
        readAll(decoder, nullptr);
        return this;
    }
};
BUX_IMPLEMENT_CLASS(BinaryDecoderFuzzProbe, &BUXPEncodable);

// Reads unkeyed records until none of the forms takes one.
void readAll(BUXBDecoder* decoder, std::vector<BUXTRef<BUXBObject>>* objects) {
    for (int round = 0; round < 256; ++round) {
        BUXBObject* object = decoder->decodeObject();
        if (object) {
            if (objects) objects->push_back(BUXTRef<BUXBObject>::retain(object));
            continue;
        }
        uint8_t buffer[40];
        bool b;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        int16_t s16;
        int32_t s32;
        int64_t s64;
        float r32;
        double r64;
        bool read = decoder->decodeString() != nullptr || decoder->decodeBool(&b) || decoder->decodeByte(&u8) ||
                    decoder->decodeUint16(&u16) || decoder->decodeUint32(&u32) || decoder->decodeUint64(&u64) ||
                    decoder->decodeSint16(&s16) || decoder->decodeSint32(&s32) || decoder->decodeSint64(&s64) ||
                    decoder->decodeReal32(&r32) || decoder->decodeReal64(&r64) ||
                    decoder->decodeBuffer_length(buffer, sizeof buffer) > 0 ||
                    decoder->decodeObjectWithCallback_context(readBodyCallback, nullptr);
        if (!read) return;
    }
}

// The stream of one root object, or false when the object does not encode.
bool encodeRoot(BUXBObject* object, std::vector<uint8_t>* bytes) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!memory || !encoder || !encoder->beginWithTarget(memory)) return false;
    bool encoded = encoder->encodeObject(object);
    if (!encoder->cease() || !encoded) return false;
    bytes->assign(memory->bytes(), memory->bytes() + memory->position());
    return true;
}

BUXBObject* decodeRoot(std::vector<uint8_t>& bytes) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytesNoCopy_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!memory || !decoder || !decoder->beginWithSource(memory)) return nullptr;
    return decoder->decodeObject();
}

[[noreturn]] void fail(const char* what, BUXBObject* object) {
    fprintf(stderr, "binary_decoder: %s (class %s)\n", what, object ? object->className() : "none");
    abort();
}

void checkRoundTrip(BUXBObject* object) {
    std::vector<uint8_t> first, second;
    if (!encodeRoot(object, &first)) return;  // not every decodable object writes itself back
    BUXBObject* again = decodeRoot(first);
    if (!again) fail("an encoded object does not decode", object);
    if (!encodeRoot(again, &second)) fail("a decoded object does not encode", again);
    if (first != second) fail("an object does not read back to the same encoding", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    {
        // The decoder never writes: the input is read in place.
        BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytesNoCopy_length(const_cast<uint8_t*>(data), size);
        BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
        std::vector<BUXTRef<BUXBObject>> objects;
        if (memory && decoder && decoder->beginWithSource(memory)) {
            for (uint32_t hash : kKeyHashes) {
                decoder->decodeObjectForKey(keyWithHash(hash));
                decoder->decodeUint32ForKey(keyWithHash(hash));
            }
            readAll(decoder, &objects);
            decoder->cease();
        }
        for (const BUXTRef<BUXBObject>& object : objects) checkRoundTrip(object);
    }
    if (pool) pool->release();
    return 0;
}
