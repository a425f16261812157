/*
 * Boxes a 12-byte code as an object that can be printed, compared, hashed and coded. Comparison,
 * hashing and coding read the same raw bytes, so boxes that compare equal also hash and encode
 * alike. The static makers allocate, run the matching init and autorelease the result. An init
 * that fails releases its object and returns null, which the maker passes on.
 */
#include "bux/code.h"

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCCode, &BUXPEncodable, &BUXPKeyable);

uint32_t BUXCCode::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->appendWithFormat("0x%x.0x%x.0x%x", iData.mUid, iData.mTag, iData.mCtx);
}

BUXCStringBuilder* BUXCCode::toStringBuilder() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(32);
    if (builder) toStringBuilder(builder);
    return builder;
}

BUXCString* BUXCCode::toString() {
    return BUXCString::stringWithFormat("0x%x.0x%x.0x%x", iData.mUid, iData.mTag, iData.mCtx);
}

// Orders by bytes in memory, not by number: on a little-endian processor uid 0x100 (00 01 00 00)
// sorts before uid 1 (01 00 00 00).
int32_t BUXCCode::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    return memcmp(iData.mBytes, static_cast<BUXCCode*>(other)->iData.mBytes, sizeof(iData.mBytes));
}

uint32_t BUXCCode::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, iData.mBytes, sizeof(iData.mBytes)) : 0;
}

uint32_t BUXCCode::hashCode() { return BUXFComputeHashcode32(iData.mBytes, sizeof(iData.mBytes)); }

bool BUXCCode::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeBuffer_length(iData.mBytes, sizeof(iData.mBytes));
}

BUXCCode* BUXCCode::initWithCoder(BUXBDecoder* coder) {
    // A short read fails too, so a partly filled code is never returned.
    if (!coder || coder->decodeBuffer_length(iData.mBytes, sizeof(iData.mBytes)) != sizeof(iData.mBytes)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCCode* BUXCCode::initWithQuads(const uint32_t* quads) {
    // Null needs no test here, because initWithBytes rejects it.
    return initWithBytes(reinterpret_cast<const uint8_t*>(quads));
}

BUXCCode* BUXCCode::initWithBytes(const uint8_t* bytes) {
    if (!bytes) {
        release();
        return nullptr;
    }
    memcpy(iData.mBytes, bytes, sizeof(iData.mBytes));
    return this;
}

BUXCCode* BUXCCode::initWithData(BUXTCode code) {
    iData = code;
    return this;
}

BUXCCode* BUXCCode::codeWithQuads(const uint32_t* quads) {
    BUXCCode* c = alloc();
    return c ? BUXFAutorelease(c->initWithQuads(quads)) : nullptr;
}

BUXCCode* BUXCCode::codeWithBytes(const uint8_t* bytes) {
    BUXCCode* c = alloc();
    return c ? BUXFAutorelease(c->initWithBytes(bytes)) : nullptr;
}

BUXCCode* BUXCCode::codeWithData(BUXTCode code) {
    BUXCCode* c = alloc();
    return c ? BUXFAutorelease(c->initWithData(code)) : nullptr;
}
