/*
 * Writes and reads runs of numbers, bytes, strings and objects as typed items in a positionable
 * stream. A deflater or inflater serves one stream at a time: beginWithTarget or beginWithSource
 * handles the 8-byte head and keeps the pointer that later calls work through, and cease drops it.
 * Numbers, bools and byte buffers go through storeItem and fetchItem, which hold the item format
 * and put the position back on failure. Strings are two items, and objects call back into the same
 * deflater or inflater for their own. Items must be fetched in the order they were stored.
 */
#include "bux/flat_stream.h"

#include <cstdlib>
#include <cstring>

#include "bux/release_pool.h"

// fetchObject compares against the address of this protocol object to decide whether a class can
// be made from a stream.
BUX_DEFINE_PROTOCOL(BUXPFlatennable);
BUX_IMPLEMENT_CLASS(BUXBDeflater);
BUX_IMPLEMENT_CLASS(BUXBInflater);
BUX_IMPLEMENT_CLASS(BUXCBinaryDeflater);
BUX_IMPLEMENT_CLASS(BUXCBinaryInflater);

// Elements are written in their in-memory form, which is little-endian on every processor the
// program is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flat streams store elements as they lie in memory");

namespace {

// Four characters with no terminating NUL, so it must be copied and compared with an explicit size
// of 4.
constexpr char kFlatMagic[4] = {'k', 'm', 'F', '!'};
constexpr uint32_t kFlatHeadSize = 8;
constexpr uint32_t kItemHeadSize = 4;
// The largest count that fits in 24 bits, 16,777,215. One more would be shifted out of the item
// head and read back as 0.
constexpr uint32_t kMaxCount = (1u << 24) - 1;

// Three doubles give 10 | (3 << 8) = 0x30A; fetchItem splits that back into type 10 and count 3.
// The count must already be within kMaxCount.
uint32_t itemHead(uint8_t type, uint32_t count) { return type | (count << 8); }

}  // namespace

// =============================================================================================
// BUXCBinaryDeflater

bool BUXCBinaryDeflater::storeItem(uint8_t type, const void* elements, uint32_t count, uint32_t width) {
    // Refused before the position is read, so nothing has to be undone. An empty run is an error
    // here, because fetchItem uses 0 to report failure.
    if (!iTarget || count == 0 || count > kMaxCount || !elements) return false;
    uint64_t p0 = iTarget->position();
    uint32_t head = itemHead(type, count);
    uint64_t size = static_cast<uint64_t>(count) * width;
    if (iTarget->store_bytesFrom(kItemHeadSize, &head) != kItemHeadSize ||
        iTarget->store_bytesFrom(size, elements) != size) {
        // The head may already be written when the elements fail. Going back lets the next item
        // start where this one did instead of following a stray head.
        iTarget->seek(p0);
        return false;
    }
    return true;
}

// storeItem sees untyped memory, so the last argument must equal the element size. Three doubles
// take 4 + 3 * 8 = 28 bytes in the stream.
bool BUXCBinaryDeflater::storeReal64_count(const double* v, uint32_t n) { return storeItem(kBUXFlatReal64, v, n, 8); }
bool BUXCBinaryDeflater::storeReal32_count(const float* v, uint32_t n) { return storeItem(kBUXFlatReal32, v, n, 4); }
bool BUXCBinaryDeflater::storeSint64_count(const int64_t* v, uint32_t n) { return storeItem(kBUXFlatSint64, v, n, 8); }
bool BUXCBinaryDeflater::storeSint32_count(const int32_t* v, uint32_t n) { return storeItem(kBUXFlatSint32, v, n, 4); }
bool BUXCBinaryDeflater::storeSint16_count(const int16_t* v, uint32_t n) { return storeItem(kBUXFlatSint16, v, n, 2); }
bool BUXCBinaryDeflater::storeUint64_count(const uint64_t* v, uint32_t n) { return storeItem(kBUXFlatUint64, v, n, 8); }
bool BUXCBinaryDeflater::storeUint32_count(const uint32_t* v, uint32_t n) { return storeItem(kBUXFlatUint32, v, n, 4); }
bool BUXCBinaryDeflater::storeUint16_count(const uint16_t* v, uint32_t n) { return storeItem(kBUXFlatUint16, v, n, 2); }
bool BUXCBinaryDeflater::storeByte_count(const uint8_t* v, uint32_t n) { return storeItem(kBUXFlatByte, v, n, 1); }

bool BUXCBinaryDeflater::storeBool_count(const bool* values, uint32_t count) {
    if (!values || count == 0 || count > kMaxCount) return false;
    // A bool's in-memory form is not fixed by the language: store 1 or 0 bytes.
    uint8_t small[64];
    // Up to 64 values are converted on the stack; a longer run needs a heap buffer, which is freed
    // below whether or not the store succeeded.
    uint8_t* bytes = count <= sizeof(small) ? small : static_cast<uint8_t*>(malloc(count));
    if (!bytes) return false;
    for (uint32_t i = 0; i < count; i++) bytes[i] = values[i] ? 1 : 0;
    bool stored = storeItem(kBUXFlatBool, bytes, count, 1);
    if (bytes != small) free(bytes);
    return stored;
}

bool BUXCBinaryDeflater::storeObject(BUXBObject* object) {
    // BUXTFlatennable is not related to BUXBObject by inheritance, so the cast has to look at the
    // object's real class. It gives null for a null object as well. The class is not recorded in
    // the stream.
    auto* flat = dynamic_cast<BUXTFlatennable*>(object);
    return flat && flat->deflateWithDeflater(this);
}

bool BUXCBinaryDeflater::storeString(BUXCString* string) {
    if (!iTarget || !string || string->length() == 0 || string->length() > kMaxCount) return false;
    uint64_t p0 = iTarget->position();
    uint32_t length = static_cast<uint32_t>(string->length());
    // "abc" becomes a Uint32 item holding 3 (8 bytes) and a byte item of 3 characters (7 bytes),
    // 15 in all. storeItem undoes just its own item, so a failure of the second needs the seek
    // below to take the length back too.
    if (!storeUint32(length) || !storeItem(kBUXFlatByte, string->chars(), length, 1)) {
        iTarget->seek(p0);
        return false;
    }
    return true;
}

bool BUXCBinaryDeflater::storeBuffer_length(const void* bytes, uint64_t length) {
    // Checked while still 64 bits wide: narrowed first, a length of 2^32 + 1 would pass as 1.
    if (length == 0 || length > kMaxCount) return false;
    return storeItem(kBUXFlatByte, bytes, static_cast<uint32_t>(length), 1);
}

bool BUXCBinaryDeflater::cease() {
    if (!iTarget) return false;
    // The length counts the head itself, and the position must stand at the end of the stream. A
    // stream begun at 100 with one Uint32 item ends at 116 and gets length 16.
    uint64_t length = iTarget->position() - iStart;
    uint8_t head[kFlatHeadSize];
    memcpy(head, kFlatMagic, 4);
    uint32_t length32 = static_cast<uint32_t>(length);
    memcpy(head + 4, &length32, 4);
    // On failure the target is kept, so the stream is still open and cease can be called again.
    if (iTarget->store_bytesFrom_atOffset(kFlatHeadSize, head, iStart) != kFlatHeadSize) return false;
    iTarget->flush();
    // iTarget is a bare pointer kept valid by the reference in iTargetObject, so it is cleared
    // before that reference is dropped.
    iTarget = nullptr;
    iTargetObject = nullptr;
    return true;
}

bool BUXCBinaryDeflater::beginWithTarget(BUXTPositionable* target) {
    // A second begin is refused while a stream is open; cease has to end the first one.
    if (iTarget || !target) return false;
    uint64_t start = target->position();
    // The length stays 0 until cease knows it, but the head is written now so that the items land
    // after its 8 bytes.
    uint8_t head[kFlatHeadSize] = {};
    memcpy(head, kFlatMagic, 4);
    if (target->store_bytesFrom(kFlatHeadSize, head) != kFlatHeadSize) {
        target->seek(start);
        return false;
    }
    iStart = start;
    iTarget = target;
    iTargetObject = BUXTRef<BUXBObject>::retain(target->positionableObject());
    return true;
}

void BUXCBinaryDeflater::dealloc() {
    // Ends a stream that was left open, so that its head receives the length. This needs the
    // target reference and therefore comes before super::dealloc.
    if (iTarget) cease();
    super::dealloc();
}

BUXCBinaryDeflater* BUXCBinaryDeflater::init() { return this; }

// The result belongs to the current release pool, so retain it to keep it longer. Until
// beginWithTarget succeeds, storeItem refuses everything.
BUXCBinaryDeflater* BUXCBinaryDeflater::deflater() { return BUXFAutorelease(new_()); }

// =============================================================================================
// BUXCBinaryInflater

uint32_t BUXCBinaryInflater::fetchItem(uint8_t type, void* elements, uint32_t capacity, uint32_t width, bool exact) {
    if (!iSource || !elements || capacity == 0) return 0;
    uint64_t p0 = iSource->position();
    uint32_t head;
    if (iSource->fetch_bytesInto(kItemHeadSize, &head) != kItemHeadSize) {
        iSource->seek(p0);
        return 0;
    }
    uint32_t count = head >> 8;
    // An item that does not fit is not read at all.
    if ((head & 0xFF) != type || count == 0 || count > capacity || (exact && count != capacity)) {
        iSource->seek(p0);
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(count) * width;
    // A short read may already have changed part of elements, so the caller must ignore them when
    // the result is 0.
    if (iSource->fetch_bytesInto(size, elements) != size) {
        iSource->seek(p0);
        return 0;
    }
    return count;
}

// The _count form accepts 1 to capacity elements. The single form demands a count of exactly 1, so
// fetching one value from an item of two fails and leaves that item unread. Bool is written out
// separately because its bytes need converting.
#define BUX_FLAT_FETCH_BODIES(Name, Type, Kind, Width)                                                  \
    uint32_t BUXCBinaryInflater::fetch##Name##_count(Type* values, uint32_t capacity) {                \
        return fetchItem(Kind, values, capacity, Width, false);                                        \
    }                                                                                                  \
    bool BUXCBinaryInflater::fetch##Name(Type* value) { return fetchItem(Kind, value, 1, Width, true) == 1; }

BUX_FLAT_FETCH_BODIES(Real64, double, kBUXFlatReal64, 8)
BUX_FLAT_FETCH_BODIES(Real32, float, kBUXFlatReal32, 4)
BUX_FLAT_FETCH_BODIES(Sint64, int64_t, kBUXFlatSint64, 8)
BUX_FLAT_FETCH_BODIES(Sint32, int32_t, kBUXFlatSint32, 4)
BUX_FLAT_FETCH_BODIES(Sint16, int16_t, kBUXFlatSint16, 2)
BUX_FLAT_FETCH_BODIES(Uint64, uint64_t, kBUXFlatUint64, 8)
BUX_FLAT_FETCH_BODIES(Uint32, uint32_t, kBUXFlatUint32, 4)
BUX_FLAT_FETCH_BODIES(Uint16, uint16_t, kBUXFlatUint16, 2)
BUX_FLAT_FETCH_BODIES(Byte, uint8_t, kBUXFlatByte, 1)
#undef BUX_FLAT_FETCH_BODIES

uint32_t BUXCBinaryInflater::fetchBool_count(bool* values, uint32_t capacity) {
    if (!values || capacity == 0) return 0;
    // The real count is unknown until the item is read, so the buffer is sized for the full
    // capacity.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(capacity));
    if (!bytes) return 0;
    uint32_t count = fetchItem(kBUXFlatBool, bytes, capacity, 1, false);
    // Any nonzero byte becomes true. A failed fetch gives count 0 and leaves values untouched.
    for (uint32_t i = 0; i < count; i++) values[i] = bytes[i] != 0;
    free(bytes);
    return count;
}

bool BUXCBinaryInflater::fetchBool(bool* value) {
    // Read as a plain byte first, since a bool object must not be filled with anything but its own
    // two representations.
    uint8_t byte;
    if (!value || fetchItem(kBUXFlatBool, &byte, 1, 1, true) != 1) return false;
    *value = byte != 0;
    return true;
}

bool BUXCBinaryInflater::fetchBuffer_length(void* bytes, uint64_t length) {
    if (length == 0 || length > kMaxCount) return false;
    // With exact set, a byte item of 10 is refused when 9 or 11 bytes are asked for.
    return fetchItem(kBUXFlatByte, bytes, static_cast<uint32_t>(length), 1, true) != 0;
}

bool BUXCBinaryInflater::fetchString(BUXCString** string) {
    if (!iSource || !string) return false;
    // Taken before the length item, so that a later failure goes back over both items.
    uint64_t p0 = iSource->position();
    uint32_t length;
    if (!fetchUint32(&length)) return false;
    // The characters must be there before anything is allocated for them.
    uint32_t head;
    // The second head is compared whole, which checks type and count against the length item at
    // once. The remaining-bytes test keeps a damaged length from causing an allocation of up to 16
    // MB.
    if (length == 0 || length > kMaxCount || iSource->fetch_bytesInto(kItemHeadSize, &head) != kItemHeadSize ||
        head != itemHead(kBUXFlatByte, length) || iSource->getLength() - iSource->position() < length) {
        iSource->seek(p0);
        return false;
    }
    char* chars = static_cast<char*>(malloc(length));
    if (!chars || iSource->fetch_bytesInto(length, chars) != length) {
        free(chars);
        iSource->seek(p0);
        return false;
    }
    // The length item counts the characters, NULs among them: the string keeps every one, so
    // that it writes back to the very same items.
    BUXCString* made = BUXCString::stringWithBytes_length(chars, length);
    free(chars);
    if (!made) {
        iSource->seek(p0);
        return false;
    }
    *string = made;
    return true;
}

BUXBObject* BUXCBinaryInflater::fetchObject(const BUXTClass* cls) {
    // Conformance is tested before alloc, so a class that cannot be inflated never gets an
    // instance.
    if (!iSource || !cls || !cls->conformsToProtocol(&BUXPFlatennable)) return nullptr;
    BUXBObject* instance = cls->alloc();
    auto* flat = dynamic_cast<BUXTFlatennable*>(instance);
    if (!flat) {
        if (instance) instance->release();
        return nullptr;
    }
    // The initializer takes over the reference from alloc and releases it itself on failure, so a
    // null result must not be followed by a release here.
    BUXBObject* object = flat->initWithInflater(this);
    return object ? object->autorelease() : nullptr;
}

bool BUXCBinaryInflater::cease() {
    if (!iSource) return false;
    iSource = nullptr;
    iSourceObject = nullptr;
    iStart = 0;
    iLength = 0;
    return true;
}

bool BUXCBinaryInflater::beginWithSource(BUXTPositionable* source) {
    if (iSource || !source) return false;
    uint64_t p = source->position();
    uint8_t head[kFlatHeadSize];
    // memcmp runs just when all 8 bytes arrived. On success the position is left behind the head,
    // at the first item.
    if (source->fetch_bytesInto(kFlatHeadSize, head) != kFlatHeadSize || memcmp(head, kFlatMagic, 4) != 0) {
        source->seek(p);
        return false;
    }
    memcpy(&iLength, head + 4, 4);
    iStart = p;
    iSource = source;
    iSourceObject = BUXTRef<BUXBObject>::retain(source->positionableObject());
    return true;
}

void BUXCBinaryInflater::dealloc() {
    cease();
    super::dealloc();
}

BUXCBinaryInflater* BUXCBinaryInflater::init() { return this; }

BUXCBinaryInflater* BUXCBinaryInflater::inflater() { return BUXFAutorelease(new_()); }
