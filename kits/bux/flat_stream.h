// The flat stream: a plain serialisation beside the binary object coder. A stream is the head
// "kmF!" + u32 length, then typed items, each a u32 head (type in the low byte, element count in
// the upper 24 bits) followed by its elements in little-endian form. Items carry no keys, names
// or nesting: an object writes itself as a run of items, and the reader must know what comes
// next, the class of each object included.
//
// Every store and fetch either completes or leaves the stream's position where it was.
#pragma once

#include <cstdint>

#include "bux/object.h"
#include "bux/runtime.h"
#include "bux/stream.h"
#include "bux/string.h"

class BUXBDeflater;
class BUXBInflater;

// Objects that can write themselves to a flat stream and be made from one.
BUX_DECLARE_PROTOCOL(BUXPFlatennable);

// The operations of BUXPFlatennable. A class adopting it derives from its object base and from
// this interface, lists BUXPFlatennable in BUX_IMPLEMENT_CLASS, and answers `flatennableObject`
// with itself.
class BUXTFlatennable {
public:
    virtual bool deflateWithDeflater(BUXBDeflater* deflater) = 0;
    // An initializer: the object, or nothing (having released itself) when the items do not fit.
    virtual BUXBObject* initWithInflater(BUXBInflater* inflater) = 0;
    virtual BUXBObject* flatennableObject() = 0;

protected:
    ~BUXTFlatennable() = default;
};

// Item types.
enum : uint8_t {
    kBUXFlatByte = 1,
    kBUXFlatBool = 2,
    kBUXFlatUint16 = 3,
    kBUXFlatSint16 = 4,
    kBUXFlatUint32 = 5,
    kBUXFlatSint32 = 6,
    kBUXFlatUint64 = 7,
    kBUXFlatSint64 = 8,
    kBUXFlatReal32 = 9,
    kBUXFlatReal64 = 10,
};

// The writer's interface; every store fails in the base.
class BUXBDeflater : public BUXBObject {
    BUX_CLASS(BUXBDeflater, BUXBObject)

public:
    virtual bool storeReal64_count(const double*, uint32_t) { return false; }
    virtual bool storeReal32_count(const float*, uint32_t) { return false; }
    virtual bool storeSint64_count(const int64_t*, uint32_t) { return false; }
    virtual bool storeSint32_count(const int32_t*, uint32_t) { return false; }
    virtual bool storeSint16_count(const int16_t*, uint32_t) { return false; }
    virtual bool storeUint64_count(const uint64_t*, uint32_t) { return false; }
    virtual bool storeUint32_count(const uint32_t*, uint32_t) { return false; }
    virtual bool storeUint16_count(const uint16_t*, uint32_t) { return false; }
    virtual bool storeByte_count(const uint8_t*, uint32_t) { return false; }
    virtual bool storeBool_count(const bool*, uint32_t) { return false; }
    virtual bool storeObject(BUXBObject*) { return false; }
    virtual bool storeString(BUXCString*) { return false; }
    virtual bool storeBuffer_length(const void*, uint64_t) { return false; }
    virtual bool storeReal64(double) { return false; }
    virtual bool storeReal32(float) { return false; }
    virtual bool storeSint64(int64_t) { return false; }
    virtual bool storeSint32(int32_t) { return false; }
    virtual bool storeSint16(int16_t) { return false; }
    virtual bool storeUint64(uint64_t) { return false; }
    virtual bool storeUint32(uint32_t) { return false; }
    virtual bool storeUint16(uint16_t) { return false; }
    virtual bool storeByte(uint8_t) { return false; }
    virtual bool storeBool(bool) { return false; }
};

// The reader's interface; every fetch fails in the base (false, 0, nothing or the default).
class BUXBInflater : public BUXBObject {
    BUX_CLASS(BUXBInflater, BUXBObject)

public:
    virtual BUXBObject* fetchObject_withDefault(const BUXTClass* cls, BUXBObject* fallback) {
        BUXBObject* object = fetchObject(cls);
        return object ? object : fallback;
    }
    virtual BUXBObject* fetchObject(const BUXTClass*) { return nullptr; }
    virtual BUXCString* fetchStringWithDefault(BUXCString* fallback) {
        BUXCString* string = fetchString();
        return string ? string : fallback;
    }
    virtual BUXCString* fetchString() {
        BUXCString* string = nullptr;
        return fetchString(&string) ? string : nullptr;
    }
    virtual bool fetchString(BUXCString**) { return false; }
    virtual bool fetchBuffer_length(void*, uint64_t) { return false; }

#define BUX_FLAT_FETCHERS(Name, Type)                                                                   \
    virtual Type fetch##Name##WithDefault(Type fallback) {                                             \
        Type value;                                                                                    \
        return fetch##Name(&value) ? value : fallback;                                                 \
    }                                                                                                  \
    virtual Type fetch##Name() { return fetch##Name##WithDefault(Type()); }                             \
    virtual uint32_t fetch##Name##_count(Type*, uint32_t) { return 0; }                                 \
    virtual bool fetch##Name(Type*) { return false; }

    BUX_FLAT_FETCHERS(Real64, double)
    BUX_FLAT_FETCHERS(Real32, float)
    BUX_FLAT_FETCHERS(Sint64, int64_t)
    BUX_FLAT_FETCHERS(Sint32, int32_t)
    BUX_FLAT_FETCHERS(Sint16, int16_t)
    BUX_FLAT_FETCHERS(Uint64, uint64_t)
    BUX_FLAT_FETCHERS(Uint32, uint32_t)
    BUX_FLAT_FETCHERS(Uint16, uint16_t)
    BUX_FLAT_FETCHERS(Byte, uint8_t)
    BUX_FLAT_FETCHERS(Bool, bool)
#undef BUX_FLAT_FETCHERS
};

// Writes a flat stream into a positionable stream.
class BUXCBinaryDeflater : public BUXBDeflater {
    BUX_CLASS(BUXCBinaryDeflater, BUXBDeflater)

public:
    bool storeReal64_count(const double* values, uint32_t count) override;
    bool storeReal32_count(const float* values, uint32_t count) override;
    bool storeSint64_count(const int64_t* values, uint32_t count) override;
    bool storeSint32_count(const int32_t* values, uint32_t count) override;
    bool storeSint16_count(const int16_t* values, uint32_t count) override;
    bool storeUint64_count(const uint64_t* values, uint32_t count) override;
    bool storeUint32_count(const uint32_t* values, uint32_t count) override;
    bool storeUint16_count(const uint16_t* values, uint32_t count) override;
    bool storeByte_count(const uint8_t* values, uint32_t count) override;
    bool storeBool_count(const bool* values, uint32_t count) override;
    // Asks the object to deflate itself; false for an object that cannot.
    bool storeObject(BUXBObject* object) override;
    // A u32 length item, then the characters; an empty string cannot be stored.
    bool storeString(BUXCString* string) override;
    bool storeBuffer_length(const void* bytes, uint64_t length) override;
    bool storeReal64(double value) override { return storeReal64_count(&value, 1); }
    bool storeReal32(float value) override { return storeReal32_count(&value, 1); }
    bool storeSint64(int64_t value) override { return storeSint64_count(&value, 1); }
    bool storeSint32(int32_t value) override { return storeSint32_count(&value, 1); }
    bool storeSint16(int16_t value) override { return storeSint16_count(&value, 1); }
    bool storeUint64(uint64_t value) override { return storeUint64_count(&value, 1); }
    bool storeUint32(uint32_t value) override { return storeUint32_count(&value, 1); }
    bool storeUint16(uint16_t value) override { return storeUint16_count(&value, 1); }
    bool storeByte(uint8_t value) override { return storeByte_count(&value, 1); }
    bool storeBool(bool value) override { return storeBool_count(&value, 1); }

    // Stores the head with the stream's length at the start, flushes and lets the target go.
    // False when not started or when the head cannot be stored.
    bool cease();
    // Starts a stream at the target's position: writes "kmF!" and a length of 0.
    bool beginWithTarget(BUXTPositionable* target);
    void dealloc() override;
    BUXCBinaryDeflater* init() override;
    static BUXCBinaryDeflater* deflater();

private:
    bool storeItem(uint8_t type, const void* elements, uint32_t count, uint32_t width);

    BUXTPositionable* iTarget = nullptr;
    BUXTRef<BUXBObject> iTargetObject;
    uint64_t iStart = 0;
};

// Reads a flat stream from a positionable stream.
class BUXCBinaryInflater : public BUXBInflater {
    BUX_CLASS(BUXCBinaryInflater, BUXBInflater)

public:
    // A new instance of a class adopting BUXPFlatennable made from the next items, handed to
    // the current release pool; nothing for any other class or when its initializer fails.
    BUXBObject* fetchObject(const BUXTClass* cls) override;
    using BUXBInflater::fetchString;
    bool fetchString(BUXCString** string) override;
    // A byte item of exactly length bytes.
    bool fetchBuffer_length(void* bytes, uint64_t length) override;

#define BUX_FLAT_FETCH_OVERRIDES(Name, Type)                                                            \
    using BUXBInflater::fetch##Name;                                                                   \
    uint32_t fetch##Name##_count(Type* values, uint32_t capacity) override;                            \
    bool fetch##Name(Type* value) override;

    BUX_FLAT_FETCH_OVERRIDES(Real64, double)
    BUX_FLAT_FETCH_OVERRIDES(Real32, float)
    BUX_FLAT_FETCH_OVERRIDES(Sint64, int64_t)
    BUX_FLAT_FETCH_OVERRIDES(Sint32, int32_t)
    BUX_FLAT_FETCH_OVERRIDES(Sint16, int16_t)
    BUX_FLAT_FETCH_OVERRIDES(Uint64, uint64_t)
    BUX_FLAT_FETCH_OVERRIDES(Uint32, uint32_t)
    BUX_FLAT_FETCH_OVERRIDES(Uint16, uint16_t)
    BUX_FLAT_FETCH_OVERRIDES(Byte, uint8_t)
    BUX_FLAT_FETCH_OVERRIDES(Bool, bool)
#undef BUX_FLAT_FETCH_OVERRIDES

    // False when not started; lets the source go.
    bool cease();
    // Reads and checks the head at the source's position; false (position unchanged) when it
    // is not a flat stream.
    bool beginWithSource(BUXTPositionable* source);
    void dealloc() override;
    BUXCBinaryInflater* init() override;
    static BUXCBinaryInflater* inflater();

private:
    // The elements of one item of the type with at most `capacity` elements of `width` bytes
    // (exactly `capacity` when `exact`); the element count, or 0 with the position restored.
    uint32_t fetchItem(uint8_t type, void* elements, uint32_t capacity, uint32_t width, bool exact);

    BUXTPositionable* iSource = nullptr;
    BUXTRef<BUXBObject> iSourceObject;
    uint64_t iStart = 0;
    uint32_t iLength = 0;
};
