/*
 * Wraps sixteen raw bytes as an object that can be compared, hashed, encoded and built from bytes,
 * quads, text or a coder. Comparison and hashing read the same bytes, so equal values have equal
 * hash codes, as a map key needs. The init methods that take input consume the receiver when that
 * input is unusable: they release it and return nothing. The class methods allocate, run the
 * matching init and autorelease the result, so the caller must retain what it wants to keep.
 */
#include "bux/guid.h"

#include <cstring>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCGuid, &BUXPEncodable, &BUXPKeyable);

BUXCString* BUXCGuid::toString() { return BUXFFormatGuid(&iData); }

int32_t BUXCGuid::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    // Bytes are compared as unsigned values from the first on, which is not the numeric order of
    // the quads: on a little-endian machine a first quad of 256 (00 01 00 00) sorts before 1 (01
    // 00 00 00).
    return memcmp(iData.mBytes, static_cast<BUXCGuid*>(other)->iData.mBytes, sizeof(iData.mBytes));
}

uint32_t BUXCGuid::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, iData.mBytes, sizeof(iData.mBytes)) : 0;
}

uint32_t BUXCGuid::hashCode() { return BUXFComputeHashcode32(iData.mBytes, sizeof(iData.mBytes)); }

bool BUXCGuid::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeBuffer_length(iData.mBytes, sizeof(iData.mBytes));
}

BUXCGuid* BUXCGuid::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    // A plain copy of the value serves deep and shallow requests alike, which is why the flag is
    // ignored.
    iData = static_cast<BUXCGuid*>(source)->iData;
    return this;
}

BUXCGuid* BUXCGuid::initWithCoder(BUXBDecoder* coder) {
    // A short read fails as well: 12 bytes decoded out of 16 give no object rather than a partly
    // filled value.
    if (!coder || coder->decodeBuffer_length(iData.mBytes, sizeof(iData.mBytes)) != sizeof(iData.mBytes)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCGuid* BUXCGuid::init() {
    BUXFGenerateGuid(iData.mBytes);
    return this;
}

BUXCGuid* BUXCGuid::initWithQuads(const uint32_t* quads) {
    if (!quads) {
        release();
        return nullptr;
    }
    // Four quads must be readable. They are taken in memory order, so 0x01020304 becomes the bytes
    // 04 03 02 01 on a little-endian machine.
    memcpy(iData.mBytes, quads, sizeof(iData.mBytes));
    return this;
}

BUXCGuid* BUXCGuid::initWithBytes(const uint8_t* bytes) {
    if (!bytes) {
        release();
        return nullptr;
    }
    memcpy(iData.mBytes, bytes, sizeof(iData.mBytes));
    return this;
}

BUXCGuid* BUXCGuid::initFromData(const BUXTGuid* data) { return initWithBytes(data ? data->mBytes : nullptr); }

BUXCGuid* BUXCGuid::initFromString(BUXCString* text) {
    if (!BUXFParseGuid(text, &iData)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCGuid* BUXCGuid::initFromChars(const char* text) {
    if (!BUXFParseGuidFromChars(text, &iData)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCGuid* BUXCGuid::guidWithQuads(const uint32_t* quads) {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initWithQuads(quads)) : nullptr;
}

BUXCGuid* BUXCGuid::guidWithBytes(const uint8_t* bytes) {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initWithBytes(bytes)) : nullptr;
}

BUXCGuid* BUXCGuid::guidFromChars(const char* text) {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initFromChars(text)) : nullptr;
}

BUXCGuid* BUXCGuid::guidFromString(BUXCString* text) {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initFromString(text)) : nullptr;
}

BUXCGuid* BUXCGuid::guidFromData(const BUXTGuid* data) {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initFromData(data)) : nullptr;
}

BUXCGuid* BUXCGuid::staticGuid() {
    BUXCGuid* g = alloc();
    return g ? BUXFAutorelease(g->init()) : nullptr;
}
