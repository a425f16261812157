// Helpers for the container tests: objects that count their lives, a recorder of change
// callbacks, and a coder pair that keeps values in memory and logs the calls it receives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bux/coder.h"
#include "bux/container.h"

// Copyable and encodable; counts the instances alive.
class Counted : public BUXBObject {
    BUX_CLASS(Counted, BUXBObject)

public:
    int32_t tag = 0;
    static int64_t alive;

    // Owned by the caller.
    static Counted* make(int32_t tag);
    Counted* initWithTag(int32_t value);
    BUXBObject* copy() override;
    Counted* initWithCopy_deep(BUXBObject* source, bool deep) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    Counted* initWithCoder(BUXBDecoder* coder) override;
    void dealloc() override;
};

// Neither copyable nor encodable; counts the instances alive.
class Opaque : public BUXBObject {
    BUX_CLASS(Opaque, BUXBObject)

public:
    static int64_t alive;
    static Opaque* make();
    void dealloc() override;
};

// A copyable object whose copy fails.
class Uncopyable : public BUXBObject {
    BUX_CLASS(Uncopyable, BUXBObject)

public:
    BUXBObject* copy() override { return nullptr; }
};

// Records every change callback: kind, object and the object's count during the call.
struct ChangeLog {
    struct Event {
        uint32_t kind;
        BUXBObject* object;
        uint32_t retainCount;
    };
    std::vector<Event> events;

    static void record(uint32_t kind, BUXBObject* object, void* context);
    int count(uint32_t kind) const;
    std::vector<BUXBObject*> objects(uint32_t kind) const;
};

// A value the trace coder keeps: a keyed or unkeyed record, objects with their nested records.
struct TraceRecord {
    std::string key;  // empty when unkeyed
    char type = 0;    // 'o' object, 'u' unsigned, 'i' signed, 'r' real, 'b' bool, 'x' buffer
    uint64_t u = 0;
    int64_t i = 0;
    double r = 0;
    std::string className;
    std::vector<uint8_t> bytes;
    std::vector<TraceRecord> body;
};

// Keeps what is encoded in memory and logs the calls made at the outermost level as text:
// "object Counted", "real32 growFactor 0.25", "uint32 count 2", "uint32 - 7", "bool - 1",
// "buffer - 320". `failAtCall` makes the n-th outermost call (from 0) fail.
class TraceEncoder : public BUXBEncoder {
    BUX_CLASS(TraceEncoder, BUXBEncoder)

public:
    std::vector<std::string> calls;
    std::vector<TraceRecord> records;
    int64_t failAtCall = -1;

    bool encodeObject_forKey(BUXBObject* object, BUXBObject* key) override;
    bool encodeObject(BUXBObject* object) override { return encodeObject_forKey(object, nullptr); }
    bool encodeBuffer_length(const void* bytes, uint64_t length) override;
    bool encodeReal32_forKey(float value, BUXBObject* key) override;
    bool encodeSint32(int32_t value) override;
    bool encodeUint32_forKey(uint32_t value, BUXBObject* key) override;
    bool encodeUint32(uint32_t value) override { return encodeUint32_forKey(value, nullptr); }
    bool encodeBool(bool value) override;

private:
    bool log(const std::string& line);
    std::vector<TraceRecord>* current = &records;
    int depth = 0;
};

// Reads back what a TraceEncoder kept: keyed values anywhere in the current object, unkeyed
// values in order (a record of another type stops the sequence). Logs the outermost calls as
// "uint32 count", "real32 growFactor", "object", "bool", "buffer".
class TraceDecoder : public BUXBDecoder {
    BUX_CLASS(TraceDecoder, BUXBDecoder)

public:
    std::vector<std::string> calls;

    // Owned by the caller.
    static TraceDecoder* over(const std::vector<TraceRecord>& records);

    BUXBObject* decodeObject() override;
    bool decodeObject(BUXBObject** object) override;
    uint64_t decodeBuffer_length(void* bytes, uint64_t capacity) override;
    float decodeReal32WithDefault_forKey(float value, BUXBObject* key) override;
    bool decodeSint32(int32_t* value) override;
    bool decodeUint32_forKey(uint32_t* value, BUXBObject* key) override;
    bool decodeUint32(uint32_t* value) override { return decodeUint32_forKey(value, nullptr); }
    bool decodeBool(bool* value) override;

private:
    struct Scope {
        const std::vector<TraceRecord>* records;
        size_t next;
    };
    const TraceRecord* keyed(const char* key, char type) const;
    const TraceRecord* unkeyed(char type);
    void log(const std::string& line) {
        if (scopes.size() == 1) calls.push_back(line);
    }
    std::vector<TraceRecord> root;
    std::vector<Scope> scopes;
};

// The text of a key object (a string), or "-" for none.
std::string keyText(BUXBObject* key);

// Writes the object with the binary coder into memory and reads it back; the decoded object
// (pooled) or nothing.
BUXBObject* binaryRoundTrip(BUXBObject* object);

#include <gtest/gtest.h>

#include "bux/release_pool.h"

// Holds the test's own reference to every object it makes, and checks at the end that the
// containers left each of them with exactly that reference (no leak, no extra release) and
// that every object the containers made (copies, decoded objects) is gone.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        countedBefore = Counted::alive;
        opaqueBefore = Opaque::alive;
    }
    void TearDown() override {
        drain();
        for (BUXBObject* object : owned) {
            EXPECT_EQ(object->retainCount(), 1u) << "object " << object << " of " << object->className();
            object->release();
        }
        owned.clear();
        EXPECT_EQ(Counted::alive, countedBefore);
        EXPECT_EQ(Opaque::alive, opaqueBefore);
    }
    static void drain() {
        if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
    }
    Counted* counted(int32_t tag) {
        Counted* object = Counted::make(tag);
        owned.push_back(object);
        return object;
    }
    Opaque* opaque() {
        Opaque* object = Opaque::make();
        owned.push_back(object);
        return object;
    }
    // The tag of a counted object; -1 for nothing, -2 for any other object.
    static int32_t tagOf(BUXBObject* object) {
        if (!object) return -1;
        return object->isOfClass(Counted::staticClass()) ? static_cast<Counted*>(object)->tag : -2;
    }

    // Lives until the pooled containers that call it are gone.
    ChangeLog log;
    std::vector<BUXBObject*> owned;
    int64_t countedBefore = 0;
    int64_t opaqueBefore = 0;
};
