// Helpers of the keyed-container tests: coder round trips, hand-built streams, temporary files and
// a log of change callbacks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/container.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/tuple.h"

namespace keyed {

// The object encoded as the root of a binary coder stream; empty when it does not encode.
inline std::vector<uint8_t> encodeRoot(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(256, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!memory || !encoder || !encoder->beginWithTarget(memory)) return {};
    bool ok = encoder->encodeObject(object);
    if (!encoder->cease() || !ok) return {};
    return std::vector<uint8_t>(memory->bytes(), memory->bytes() + memory->position());
}

// The root object of a stream, handed to the current release pool; nothing when it fails.
inline BUXBObject* decodeRoot(const std::vector<uint8_t>& bytes) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!memory || !decoder || !decoder->beginWithSource(memory)) return nullptr;
    BUXBObject* object = decoder->decodeObject();
    decoder->cease();
    return object;
}

// Little-endian stream bytes, written by hand.
struct Bytes {
    std::vector<uint8_t> v;

    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& u32(uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t x) {
        for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    // `count` bytes of the text (its NUL included when count covers it).
    Bytes& chars(const char* text, size_t count) {
        for (size_t i = 0; i < count; ++i) v.push_back(uint8_t(text[i]));
        return *this;
    }
    // A record header: "KmF", type, name length, key hash, data length.
    Bytes& header(uint8_t type, uint32_t nameLength, uint32_t keyHash, uint32_t dataLength) {
        return chars("KmF", 3).u8(type).u32(nameLength).u32(keyHash).u32(dataLength);
    }
    Bytes& append(const Bytes& other) {
        v.insert(v.end(), other.v.begin(), other.v.end());
        return *this;
    }
};

// A file in the temporary folder, removed when the test ends.
class TempFile {
public:
    explicit TempFile(const char* stem) {
        const char* folder = getenv("TMPDIR");
        iPath = std::string(folder && *folder ? folder : "/tmp") + "/quor-" + stem + "-XXXXXX";
        int fd = mkstemp(iPath.data());
        if (fd >= 0) close(fd);
    }
    ~TempFile() { unlink(iPath.c_str()); }
    const char* path() const { return iPath.c_str(); }
    void write(const std::string& text) const {
        FILE* file = fopen(iPath.c_str(), "w");
        if (!file) return;
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }

private:
    std::string iPath;
};

// Records every change callback as "+value" (kind 0) or "-value" (kind 1); values are strings or
// records [key, value] whose value is a string. The log watches one container for its own lifetime
// (containers outlive the test body in the release pool).
struct ChangeLog {
    std::vector<std::string> events;
    BUXBObjectContainer* watched;

    explicit ChangeLog(BUXBObjectContainer* container) : watched(container) {
        watched->setCallback_withContext(record, this);
    }
    ~ChangeLog() { watched->setChangeCallback_withContext(nullptr, nullptr); }
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

    static std::string textOf(BUXBObject* object) {
        if (!object) return "null";
        if (object->isOfClass(BUXCObjectTuple::staticClass())) {
            return "[" + textOf(static_cast<BUXCObjectTuple*>(object)->fetchAtIndex(1)) + "]";
        }
        return static_cast<BUXCString*>(object)->chars();
    }
    static void record(uint32_t kind, BUXBObject* object, void* context) {
        static_cast<ChangeLog*>(context)->events.push_back((kind == 0 ? "+" : "-") + textOf(object));
    }
};

}  // namespace keyed
