/*
 * Keeps a run of bytes as an object that either owns a heap buffer or borrows the caller's;
 * iFreeWhenDone records which, and dealloc reads it to decide whether to free. The initialisers
 * settle pointer, length and flag together. One that fails releases the receiver and returns null,
 * so callers must go on with the returned pointer and not the one they allocated. The static
 * constructors chain alloc, an initialiser and an autorelease. The coder form is the length
 * followed by the bytes, and decoding checks that length before it allocates.
 */
#include "bux/data.h"

#include <cstdlib>
#include <cstring>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/string.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCData, &BUXPEncodable, &BUXPKeyable, &BUXPCopyable);

namespace {

// Decoded buffers of 4 GiB or more are refused, as the binary coder refuses such records.
constexpr uint64_t kLargestDecodedLength = 0xFFFFFFFFull;

// A malloc'd copy of the bytes (one byte for an empty buffer, so that nothing means failure).
uint8_t* duplicate(const uint8_t* bytes, uint64_t length) {
    // Where size_t has 32 bits the cast below would cut the length: 0x100000001 would become 1 and
    // the copy would be far too short.
    if (length > SIZE_MAX) return nullptr;
    return static_cast<uint8_t*>(memdup(bytes, static_cast<size_t>(length)));
}

}  // namespace

BUXCString* BUXCData::toString() { return BUXFBase64EncodeIntoString(iBytes, iLength); }

int32_t BUXCData::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    BUXCData* that = static_cast<BUXCData*>(other);
    if (that->iLength < iLength) return 1;
    // iBytes may be null when the length is 0, so memcmp is not reached in that case.
    if (iLength == 0) return 0;
    return memcmp(iBytes, that->iBytes, static_cast<size_t>(iLength));
}

// Feeds the bytes alone, without their length; a null feed function gives 0.
uint32_t BUXCData::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, iBytes, iLength) : 0;
}

uint32_t BUXCData::hashCode() { return BUXFComputeHashcode32(iBytes, iLength); }

bool BUXCData::encodeWithCoder(BUXBEncoder* coder) {
    // The length goes first because initWithCoder needs it to size its buffer before it reads the
    // bytes.
    if (!coder || !coder->encodeUint64(iLength)) return false;
    return coder->encodeBuffer_length(iBytes, iLength);
}

BUXCData* BUXCData::deepCopy() {
    BUXCData* fresh = static_cast<BUXCData*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, true)) : nullptr;
}

// A copy of a borrowing object points at the same borrowed memory, so it too is valid only while
// the lender keeps that memory; deepCopy gives an object with its own bytes.
BUXCData* BUXCData::copy() {
    BUXCData* fresh = static_cast<BUXCData*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

void BUXCData::dealloc() {
    // Only buffers marked as owned are freed; borrowed bytes stay with their lender.
    if (iFreeWhenDone) free(iBytes);
    iBytes = nullptr;
    iFreeWhenDone = false;
    super::dealloc();
}

BUXCData* BUXCData::init() { return this; }

BUXCData* BUXCData::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCData* that = static_cast<BUXCData*>(source);
    if (that->iFreeWhenDone || deep) {
        // An empty source without a buffer needs no allocation: the fresh object's defaults (null,
        // 0, not owning) already describe it.
        if (that->iLength == 0 && !that->iBytes) return this;
        uint8_t* bytes = duplicate(that->iBytes, that->iLength);
        if (!bytes) {
            release();
            return nullptr;
        }
        iBytes = bytes;
        iFreeWhenDone = true;
    } else {
        // iFreeWhenDone stays false here, so neither of the two sharing objects frees the bytes.
        iBytes = that->iBytes;
    }
    iLength = that->iLength;
    return this;
}

BUXCData* BUXCData::initWithCoder(BUXBDecoder* coder) {
    uint64_t length = 0;
    // A length of 0xFFFFFFFF still passes and 0x100000000 is refused. The SIZE_MAX test matters
    // where size_t is narrower than 64 bits.
    if (!coder || !coder->decodeUint64(&length) || length == 0 || length > kLargestDecodedLength ||
        length > SIZE_MAX) {
        release();
        return nullptr;
    }
    // Never allocate more than the stream's buffer record can deliver.
    const uint64_t held = coder->lengthOfBuffer();
    // A record that claims 1000 bytes while the coder holds 200 leads to an allocation of 200, and
    // decoding goes on with that shorter length.
    if (held < length) length = held;
    if (length == 0) {
        release();
        return nullptr;
    }
    uint8_t* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (!bytes) {
        release();
        return nullptr;
    }
    // The buffer is handed to the object before the read, so the release on a failed read frees it
    // through dealloc.
    iBytes = bytes;
    iFreeWhenDone = true;
    // A record that delivers no bytes was not read: a decoded data object is never empty.
    iLength = coder->decodeBuffer_length(bytes, length);
    if (iLength == 0) {
        release();
        return nullptr;
    }
    return this;
}

BUXCData* BUXCData::initWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone) {
    // Null bytes are accepted only with length 0, which gives an empty object.
    if (!bytes && length) {
        release();
        return nullptr;
    }
    iBytes = static_cast<uint8_t*>(bytes);
    iLength = length;
    iFreeWhenDone = freeWhenDone;
    return this;
}

BUXCData* BUXCData::initWithBytesNoCopy_length(void* bytes, uint64_t length) {
    return initWithBytesNoCopy_length_freeWhenDone(bytes, length, false);
}

BUXCData* BUXCData::initWithBytes_length(const void* bytes, uint64_t length) {
    if (!bytes && length) {
        release();
        return nullptr;
    }
    uint8_t* copy = duplicate(static_cast<const uint8_t*>(bytes), length);
    if (!copy) {
        release();
        return nullptr;
    }
    iBytes = copy;
    iLength = length;
    iFreeWhenDone = true;
    return this;
}

BUXCData* BUXCData::initWithLength(uint64_t length) {
    // A length that does not fit size_t takes the same failure path as a refused allocation,
    // instead of being cut by the cast.
    uint8_t* bytes = length <= SIZE_MAX ? static_cast<uint8_t*>(zalloc(static_cast<size_t>(length))) : nullptr;
    if (!bytes) {
        release();
        return nullptr;
    }
    iBytes = bytes;
    iLength = length;
    iFreeWhenDone = true;
    return this;
}

BUXCData* BUXCData::dataWithLength(uint64_t length) {
    BUXCData* d = alloc();
    return d ? BUXFAutorelease(d->initWithLength(length)) : nullptr;
}

BUXCData* BUXCData::dataWithBytes_length(const void* bytes, uint64_t length) {
    BUXCData* d = alloc();
    return d ? BUXFAutorelease(d->initWithBytes_length(bytes, length)) : nullptr;
}

// Borrows the bytes: the caller must keep them alive and unmoved for as long as the object, or a
// shallow copy of it, is in use.
BUXCData* BUXCData::dataWithBytesNoCopy_length(void* bytes, uint64_t length) {
    BUXCData* d = alloc();
    return d ? BUXFAutorelease(d->initWithBytesNoCopy_length(bytes, length)) : nullptr;
}

BUXCData* BUXCData::dataWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone) {
    BUXCData* d = alloc();
    return d ? BUXFAutorelease(d->initWithBytesNoCopy_length_freeWhenDone(bytes, length, freeWhenDone)) : nullptr;
}
