/*
 * Builds, prints, orders, hashes and codes a GUID joined with a three-word code. Each init path
 * that succeeds ends in initWithGuid_andCode, which refuses a null GUID, so the other methods use
 * iGuid without a check. Ordering and hashing both take the code through codeImage, so contexts
 * that compare equal by code also feed equal code bytes to the hash. encodeWithCoder and
 * initWithCoder must keep the same field order.
 */
#include "reasoning/terms/context.h"

#include <cstring>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/string.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCContext, &BUXPEncodable, &BUXPKeyable);

using duv_terms::decodeObjectOfClass;
using duv_terms::failed;

namespace {

// The code's uid, tag and ctx as 12 little-endian bytes: one image on both processors.
void codeImage(const BUXTCode& code, uint8_t bytes[12]) {
    const uint32_t words[3] = {code.mUid, code.mTag, code.mCtx};
    for (int w = 0; w < 3; w++)
        for (int i = 0; i < 4; i++) bytes[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
}

}  // namespace

uint32_t DUVCContext::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    BUXCString* text = iGuid->toString();
    if (!text) return kBUXStatusNoMemory;
    const uint32_t status = builder->append(text);
    if (status != kBUXStatusOK) return status;
    return builder->appendWithFormat(".0x%u.0x%u.0x%u", iCode.mUid, iCode.mTag, iCode.mCtx);
}

BUXCString* DUVCContext::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::alloc();
    // The init may give null, so its result replaces the pointer before the reference is adopted;
    // from then on each return releases the builder.
    if (!builder || !(builder = builder->initWithCapacity(128))) return nullptr;
    BUXTRef<BUXCStringBuilder> hold = BUXTRef<BUXCStringBuilder>::adopt(builder);
    return toStringBuilder(builder) == kBUXStatusOK ? builder->toString() : nullptr;
}

int32_t DUVCContext::compareTo(BUXBObject* other) {
    // A context is most often compared with itself (a question's own, handed back with each of
    // its answers).
    if (other == this) return 0;
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    DUVCContext* that = static_cast<DUVCContext*>(other);
    const int32_t byGuid = iGuid->compareTo(that->iGuid.get());
    if (byGuid != 0) return byGuid;
    uint8_t a[12];
    uint8_t b[12];
    codeImage(iCode, a);
    codeImage(that->iCode, b);
    // This is byte order, not numeric order: uid 1 begins 1, 0 and uid 256 begins 0, 1, so 256
    // sorts before 1.
    return memcmp(a, b, sizeof(a));
}

uint32_t DUVCContext::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    iGuid->hashCodeWithFunction_andContext(feed, context);
    uint8_t bytes[12];
    codeImage(iCode, bytes);
    // The state behind context carries on from the GUID's bytes, so the value returned by this
    // last feed covers both parts.
    return feed(context, bytes, sizeof(bytes));
}

uint32_t DUVCContext::hashCode() {
    // Zero means not computed yet, so a hash that comes out as 0 is computed again on each call.
    // Relaxed order is enough because the GUID and code stay fixed after init: threads that race
    // here store the same number.
    uint32_t hash = iHash.load(std::memory_order_relaxed);
    if (hash) return hash;
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    hash = hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
    iHash.store(hash, std::memory_order_relaxed);
    return hash;
}

bool DUVCContext::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeUint32(iCode.mUid) && coder->encodeUint32(iCode.mTag) &&
           coder->encodeUint32(iCode.mCtx) && coder->encodeObject(iGuid.get());
}

DUVCContext* DUVCContext::initWithCoder(BUXBDecoder* coder) {
    uint32_t uid = 0;
    uint32_t tag = 0;
    uint32_t ctx = 0;
    if (!coder || !coder->decodeUint32(&uid) || !coder->decodeUint32(&tag) || !coder->decodeUint32(&ctx))
        return failed(this);
    // The GUID is read last, as encodeWithCoder writes it last. A null from the decoder becomes a
    // failed init inside initWithGuid_andCode.
    return initWithGuid_andCode(decodeObjectOfClass<BUXCGuid>(coder), BUXTCode::make(uid, tag, ctx));
}

DUVCContext* DUVCContext::init() { return initWithCode(BUXTCode{}); }

DUVCContext* DUVCContext::initWithCode(BUXTCode code) {
    BUXCGuid* guid = BUXCGuid::alloc();
    if (!guid || !(guid = guid->init())) return failed(this);
    // Drops the local reference on return; iGuid then keeps the GUID alive.
    BUXTRef<BUXCGuid> hold = BUXTRef<BUXCGuid>::adopt(guid);
    return initWithGuid_andCode(guid, code);
}

DUVCContext* DUVCContext::initWithGuid_andCode(BUXCGuid* guid, BUXTCode code) {
    if (!guid) return failed(this);
    iGuid.reset(guid);
    iCode = code;
    return this;
}

DUVCContext* DUVCContext::context() {
    DUVCContext* c = alloc();
    return c ? BUXFAutorelease(c->init()) : nullptr;
}

DUVCContext* DUVCContext::contextWithCode(BUXTCode code) {
    DUVCContext* c = alloc();
    return c ? BUXFAutorelease(c->initWithCode(code)) : nullptr;
}

DUVCContext* DUVCContext::contextWithGuid_andCode(BUXCGuid* guid, BUXTCode code) {
    DUVCContext* c = alloc();
    return c ? BUXFAutorelease(c->initWithGuid_andCode(guid, code)) : nullptr;
}
