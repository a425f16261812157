/*
 * Writes and reads a stream of tagged records that starts with a head holding a magic and a total
 * length. The encoder appends records at its target's position; an object's record wraps whatever
 * the object encodes through the same encoder, and its header is patched afterwards. The decoder
 * walks the records of a current scope, which narrows to an object's data while that object is
 * read. Unkeyed reads go forward from the source's position, while keyed reads search the scope
 * from its start and leave the position alone. Both sides need a begin call before any value and
 * are closed by `cease`.
 */
#include "bux/binary_coder.h"

#include <cstring>

#include "bux/string.h"

BUX_IMPLEMENT_CLASS(BUXCBinaryEncoder);
BUX_IMPLEMENT_CLASS(BUXCBinaryDecoder);

namespace {

const uint8_t kStreamMagic[4] = {'k', 'm', 'S', '!'};
// These three bytes open each record and the type byte follows them. `readRecord` takes a mismatch
// as the end of the records, not as an error of its own.
const uint8_t kRecordMarker[3] = {'K', 'm', 'F'};

// Low byte first, whatever the host's byte order: 0x1234 in a width of 2 gives 34 12. The width
// may be at most 8, and bits above it are dropped.
void putLE(uint8_t* out, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLE(const uint8_t* in, uint32_t width) {
    uint64_t value = 0;
    // The cast comes before the shift because a `uint8_t` is promoted to `int`, and shifting that
    // by 32 or more is undefined.
    for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

uint32_t recordGet32(const uint8_t* in) { return static_cast<uint32_t>(getLE(in, 4)); }

// The layout is marker in bytes 0 to 2, type in 3, name length in 4 to 7, key hash in 8 to 11,
// data length in 12 to 15. `readRecord` takes the same offsets apart, so the two must change
// together.
void putHeader(uint8_t* out, uint8_t type, uint32_t nameLength, uint32_t keyHash, uint32_t dataLength) {
    memcpy(out, kRecordMarker, 3);
    out[3] = type;
    putLE(out + 4, nameLength, 4);
    putLE(out + 8, keyHash, 4);
    putLE(out + 12, dataLength, 4);
}

// Only the hash of a key goes into the stream, never the key itself, so keys with equal hashes are
// the same key to a search. The value 0, which a null key gives, marks a record as unkeyed.
uint32_t hashOfKey(BUXBObject* key) { return key ? key->hashCode() : 0; }

// `memcpy` takes the bit pattern without breaking the aliasing rules, so every value, NaN payloads
// included, is stored bit for bit.
uint64_t realBits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint32_t realBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// =============================================================================================
// BUXCBinaryEncoder

bool BUXCBinaryEncoder::fitsStream(uint64_t end) const {
    // The head stores the stream length in 32 bits: a stream never reaches 4 GiB.
    return end >= iStart && end - iStart <= UINT32_MAX;
}

// Writes one complete record that has no class name, or leaves the position where it was and
// returns false.
bool BUXCBinaryEncoder::writeValue(uint8_t type, uint32_t keyHash, const uint8_t* data, uint32_t length) {
    if (!iTarget) return false;
    uint64_t start = iTarget->position();
    // The limit is tested before anything is stored, so a refused value needs no undoing.
    if (!fitsStream(start + kBUXCoderRecordHeaderSize + length)) return false;
    // The data length is known up front, so the header is written complete at once; small values
    // go out with their header in one store.
    uint8_t record[kBUXCoderRecordHeaderSize + 8];
    putHeader(record, type, 0, keyHash, length);
    bool written;
    if (length <= 8) {
        // An empty buffer may come with a null pointer, which `memcpy` must not be given even for
        // zero bytes.
        if (length) memcpy(record + kBUXCoderRecordHeaderSize, data, length);
        uint64_t size = kBUXCoderRecordHeaderSize + length;
        written = iTarget->store_bytesFrom(size, record) == size;
    } else {
        written = iTarget->store_bytesFrom(kBUXCoderRecordHeaderSize, record) == kBUXCoderRecordHeaderSize &&
                  iTarget->store_bytesFrom(length, data) == length;
    }
    // After a short store the position goes back to the record's start, so that the next record
    // overwrites the partial one instead of following it.
    if (!written) {
        iTarget->seek(start);
        return false;
    }
    return true;
}

// The width is that of the caller's type and becomes the record's data length, which the decoder
// compares with the type it is asked for. It must not exceed the 8 bytes of `data`.
bool BUXCBinaryEncoder::writeUnsigned(uint8_t type, uint64_t bits, uint32_t width, BUXBObject* key) {
    uint8_t data[8];
    putLE(data, bits, width);
    return writeValue(type, hashOfKey(key), data, width);
}

// Writes a header, the class name with its NUL, and then whatever the object's `encodeWithCoder`
// puts out through this encoder. Objects inside the object come back here, so records nest to the
// depth of the object graph. Null is refused; there is no record for it.
bool BUXCBinaryEncoder::writeObject(BUXBObject* object, uint32_t keyHash) {
    if (!iTarget || !object) return false;
    const char* name = object->className();
    size_t nameSize = strlen(name) + 1;
    if (nameSize > UINT32_MAX) return false;
    uint32_t nameLength = static_cast<uint32_t>(nameSize);
    uint64_t start = iTarget->position();

    uint8_t header[kBUXCoderRecordHeaderSize];
    // The size of the body is unknown until the object has written it, so this header carries a
    // data length of 0 to hold the place.
    putHeader(header, kBUXCoderRecordObject, nameLength, keyHash, 0);
    bool ok = fitsStream(start + kBUXCoderRecordHeaderSize + nameLength) &&
              iTarget->store_bytesFrom(kBUXCoderRecordHeaderSize, header) == kBUXCoderRecordHeaderSize &&
              iTarget->store_bytesFrom(nameLength, name) == nameLength && object->encodeWithCoder(this);
    uint64_t end = ok ? iTarget->position() : 0;
    // The body may have moved the position. An end before the body's start is refused here, since
    // the subtraction below would wrap around.
    if (ok) ok = fitsStream(end) && end >= start + kBUXCoderRecordHeaderSize + nameLength;
    if (!ok) {
        iTarget->seek(start);
        return false;
    }
    // With a 16-byte header, a start of 100, the name "Foo" (4 bytes with its NUL) and an end of
    // 150, the body is 150 − 100 − 16 − 4 = 30 bytes.
    uint64_t dataLength = end - start - kBUXCoderRecordHeaderSize - nameLength;
    putHeader(header, kBUXCoderRecordObject, nameLength, keyHash, static_cast<uint32_t>(dataLength));
    // The finished header replaces the first one at the record's start, while the position has to
    // stay at the end of the body, where the next record goes.
    iTarget->store_bytesFrom_atOffset(kBUXCoderRecordHeaderSize, header, start);
    return true;
}

// The proxy may put another object in the place of this one, and it is the substitute's class name
// and body that are written. A null from the proxy refuses the object.
bool BUXCBinaryEncoder::encodeObject_forKey(BUXBObject* object, BUXBObject* key) {
    if (!iTarget) return false;
    if (iProxy && object) {
        object = iProxy(object, iProxyContext);
        if (!object) return false;
    }
    return writeObject(object, hashOfKey(key));
}

bool BUXCBinaryEncoder::encodeObject(BUXBObject* object) { return encodeObject_forKey(object, nullptr); }

// Strings go straight to `writeObject`, so the proxy is not asked about them here, unlike a string
// handed to `encodeObject_forKey`.
bool BUXCBinaryEncoder::encodeString_forKey(BUXCString* string, BUXBObject* key) {
    return writeObject(string, hashOfKey(key));
}

bool BUXCBinaryEncoder::encodeString(BUXCString* string) { return writeObject(string, 0); }

bool BUXCBinaryEncoder::encodeBuffer_length_forKey(const void* bytes, uint64_t length, BUXBObject* key) {
    // Lengths are 32-bit in the format: a buffer of 4 GiB or more is refused, never truncated.
    if (length > UINT32_MAX || (length && !bytes)) return false;
    return writeValue(kBUXCoderRecordBuffer, hashOfKey(key), static_cast<const uint8_t*>(bytes),
                      static_cast<uint32_t>(length));
}

bool BUXCBinaryEncoder::encodeBuffer_length(const void* bytes, uint64_t length) {
    return encodeBuffer_length_forKey(bytes, length, nullptr);
}

bool BUXCBinaryEncoder::encodeReal64_forKey(double value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordReal, realBits(value), 8, key);
}
bool BUXCBinaryEncoder::encodeReal64(double value) { return encodeReal64_forKey(value, nullptr); }

// Both real widths share one record type; the data length of 4 or 8 tells them apart when they are
// read.
bool BUXCBinaryEncoder::encodeReal32_forKey(float value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordReal, realBits(value), 4, key);
}
bool BUXCBinaryEncoder::encodeReal32(float value) { return encodeReal32_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeSint64_forKey(int64_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordSigned, static_cast<uint64_t>(value), 8, key);
}
bool BUXCBinaryEncoder::encodeSint64(int64_t value) { return encodeSint64_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeSint32_forKey(int32_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordSigned, static_cast<uint32_t>(value), 4, key);
}
bool BUXCBinaryEncoder::encodeSint32(int32_t value) { return encodeSint32_forKey(value, nullptr); }

// The value is cast to the unsigned type of its own width first: −2 becomes 65534, stored as FE
// FF, and the decoder's cast back to `int16_t` gives −2 again.
bool BUXCBinaryEncoder::encodeSint16_forKey(int16_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordSigned, static_cast<uint16_t>(value), 2, key);
}
bool BUXCBinaryEncoder::encodeSint16(int16_t value) { return encodeSint16_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeUint64_forKey(uint64_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordUnsigned, value, 8, key);
}
bool BUXCBinaryEncoder::encodeUint64(uint64_t value) { return encodeUint64_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeUint32_forKey(uint32_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordUnsigned, value, 4, key);
}
bool BUXCBinaryEncoder::encodeUint32(uint32_t value) { return encodeUint32_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeUint16_forKey(uint16_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordUnsigned, value, 2, key);
}
bool BUXCBinaryEncoder::encodeUint16(uint16_t value) { return encodeUint16_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeByte_forKey(uint8_t value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordByte, value, 1, key);
}
bool BUXCBinaryEncoder::encodeByte(uint8_t value) { return encodeByte_forKey(value, nullptr); }

bool BUXCBinaryEncoder::encodeBool_forKey(bool value, BUXBObject* key) {
    return writeUnsigned(kBUXCoderRecordBool, value ? 1 : 0, 1, key);
}
bool BUXCBinaryEncoder::encodeBool(bool value) { return encodeBool_forKey(value, nullptr); }

// Completes the stream by storing its length, head included, in the head. The length runs from
// `iStart` to the current position, so the position must be at the end of the last record: a
// stream begun at 100 and ceased at 160 stores 60. When the head cannot be written, the target
// stays attached and the call can be repeated.
bool BUXCBinaryEncoder::cease() {
    if (!iTarget) return false;
    uint64_t length = iTarget->position() - iStart;
    uint8_t head[kBUXCoderHeadSize];
    memcpy(head, kStreamMagic, 4);
    putLE(head + 4, static_cast<uint32_t>(length), 4);
    if (iTarget->store_bytesFrom_atOffset(kBUXCoderHeadSize, head, iStart) != kBUXCoderHeadSize) return false;
    iTarget->flush();
    // The plain pointer is cleared before the reference is let go, as that release may be the one
    // that destroys the target.
    iTarget = nullptr;
    iTargetObject = nullptr;
    return true;
}

// Starts one stream at the target's current position, which need not be 0. A second stream is
// refused until `cease` has detached the first.
bool BUXCBinaryEncoder::beginWithTarget(BUXTPositionable* target) {
    if (iTarget || !target) return false;
    uint64_t start = target->position();
    // The length stays 0 until `cease` fills it in, and `beginWithSource` reads a 0 as a stream
    // that runs to the end of its source.
    uint8_t head[kBUXCoderHeadSize] = {};
    memcpy(head, kStreamMagic, 4);
    if (target->store_bytesFrom(kBUXCoderHeadSize, head) != kBUXCoderHeadSize) {
        target->seek(start);
        return false;
    }
    // The members are set only once the head is out, so a failed begin leaves the encoder free for
    // another try.
    iStart = start;
    iTarget = target;
    iTargetObject = BUXTRef<BUXBObject>::retain(target->positionableObject());
    iTarget->flush();
    return true;
}

void BUXCBinaryEncoder::setObjectProxyCallback_withContext(BUXTObjectProxyCallback proxy, void* context) {
    iProxy = proxy;
    iProxyContext = context;
}

// An encoder let go without `cease` still gets its length stored, which needs the target alive;
// `iTargetObject` holds a reference for that.
void BUXCBinaryEncoder::dealloc() {
    if (iTarget) cease();
    super::dealloc();
}

BUXCBinaryEncoder* BUXCBinaryEncoder::init() { return this; }

BUXCBinaryEncoder* BUXCBinaryEncoder::encoder() { return BUXFAutorelease(new_()); }

// =============================================================================================
// BUXCBinaryDecoder

struct BUXCBinaryDecoder::Record {
    uint64_t offset;      // first byte of the header
    uint8_t type;
    uint32_t nameLength;
    uint32_t keyHash;
    uint32_t dataLength;
    // These sums are made in 64 bits, because a name length and a data length near 4 GiB each
    // would wrap in 32 and make a record seem to end early.
    uint64_t nameOffset() const { return offset + kBUXCoderRecordHeaderSize; }
    uint64_t dataOffset() const { return nameOffset() + nameLength; }
    uint64_t end() const { return dataOffset() + dataLength; }
};

// Reads the header of the record at the offset. False at the end of the records: the offset is
// not inside the current scope, the header cannot be read or lacks its marker, or the record's
// lengths carry it past the end of the scope.
bool BUXCBinaryDecoder::readRecord(uint64_t offset, Record* record) {
    if (offset < iScope.start || offset >= iScope.end) return false;
    uint8_t header[kBUXCoderRecordHeaderSize];
    // Reading at an offset keeps the source's position out of the walk, so a search that finds
    // nothing has nothing to restore.
    if (iSource->fetch_bytesInto_atOffset(sizeof header, header, offset) != sizeof header) return false;
    if (memcmp(header, kRecordMarker, 3) != 0) return false;
    record->offset = offset;
    record->type = header[3];
    record->nameLength = recordGet32(header + 4);
    record->keyHash = recordGet32(header + 8);
    record->dataLength = recordGet32(header + 12);
    // The fields are already filled in when this test fails, so a record may be used only after a
    // true result. The end lies at least a header past the offset, which makes every walk from
    // record to record move forward.
    return record->end() <= iScope.end;
}

// The next unkeyed record from the offset, skipping keyed ones.
bool BUXCBinaryDecoder::findUnkeyed(uint64_t from, Record* record) {
    // Stepping to `end()` passes over an object's whole data, so records nested inside an object
    // are not taken for records of this scope.
    uint64_t offset = from;
    while (readRecord(offset, record)) {
        if (record->keyHash == 0) return true;
        offset = record->end();
    }
    return false;
}

// The first record of the current scope with the key hash and type whose width fits.
bool BUXCBinaryDecoder::findKeyed(uint32_t keyHash, uint8_t type, uint32_t width, bool anyWidth, Record* record) {
    // Starting at the scope's start rather than at the position lets keyed values be read in any
    // order and more than once. Among records that fit equally, the first wins.
    uint64_t offset = iScope.start;
    while (readRecord(offset, record)) {
        // A record with the right key but another type or width is passed over and the search goes
        // on, so one key can hold, say, both a 32-bit and a 64-bit value.
        if (record->keyHash == keyHash && record->type == type && (anyWidth || record->dataLength == width)) {
            return true;
        }
        offset = record->end();
    }
    return false;
}

// One value read into a place of `width` bytes; returns the bytes stored (0 when nothing was
// read). An unkeyed read that succeeds moves the position after its record; every other read
// leaves the position where it was.
uint64_t BUXCBinaryDecoder::readValue(uint8_t type, uint32_t keyHash, void* place, uint32_t width, bool anyWidth) {
    if (!iSource) return 0;
    uint64_t p0 = iSource->position();
    // A position beyond the scope makes every read fail, keyed ones included.
    if (p0 > iScope.end) return 0;
    Record record;
    if (keyHash) {
        if (!findKeyed(keyHash, type, width, anyWidth, &record)) return 0;
    } else {
        // The first unkeyed record decides: a record of another type or width is not converted.
        if (!findUnkeyed(p0, &record)) return 0;
        if (record.type != type || (!anyWidth && record.dataLength != width)) return 0;
    }
    // A longer buffer is cut to the place: 10 stored bytes read into 4 give 4, and an unkeyed read
    // still moves past all 10. An empty buffer returns 0 as well.
    uint32_t n = record.dataLength < width ? record.dataLength : width;
    if (n && iSource->fetch_bytesInto_atOffset(n, place, record.dataOffset()) != n) return 0;
    if (!keyHash) iSource->seek(record.end());
    return n;
}

// Reads a value only when the record's width equals the size of `T`, so a stored 16-bit number is
// not widened to 32. On failure `*value` is left untouched, which the forms with a fallback rely
// on.
template <class T>
bool BUXCBinaryDecoder::readTyped(uint8_t type, BUXBObject* key, T* value) {
    uint8_t bytes[sizeof(T)];
    if (readValue(type, hashOfKey(key), bytes, sizeof(T), false) != sizeof(T)) return false;
    uint64_t bits = getLE(bytes, sizeof(T));
    if constexpr (std::is_same_v<T, bool>) {
        *value = bits != 0;
    } else if constexpr (std::is_same_v<T, double>) {
        memcpy(value, &bits, sizeof(T));
    } else if constexpr (std::is_same_v<T, float>) {
        // Narrowing to 32 bits before the copy picks the value's own bits on any host; copying 4
        // bytes straight from the 64-bit variable would take the wrong half on a big-endian one.
        uint32_t low = static_cast<uint32_t>(bits);
        memcpy(value, &low, sizeof(T));
    } else {
        *value = static_cast<T>(bits);
    }
    return true;
}

// Reads an object record: the next unkeyed one, or the one stored under the key hash. With a
// callback, the callback reads the body; otherwise an instance of the named class is made and
// reads it with `initWithCoder`. On success *object holds the object, owned by the caller.
BUXTClass* BUXCBinaryDecoder::codedClassNamed(const char* name, uint32_t length) {
    // A small cache of recently used classes, filled from the front, so the first empty entry ends
    // the search. The length given leaves out the NUL.
    for (uint32_t i = 0; i < kKnownClasses && iKnown[i].cls; ++i) {
        KnownClass& known = iKnown[i];
        if (known.length != length || memcmp(known.name, name, length) != 0) continue;
        // A hit trades places with the front entry, so a class that repeats, as in a list of like
        // objects, is found at the first comparison.
        if (i) std::swap(known, iKnown[0]);
        return iKnown[0].cls;
    }
    BUXTClass* cls = BUXTClass::classNamed(name);
    // Only classes that take part in coding are made from a stream's names.
    if (!cls || !cls->conformsToProtocol(&BUXPEncodable)) return nullptr;
    // A new class goes in front, the others move back by one and the last drops out. A name too
    // long for the entry is not kept and is looked up anew each time.
    if (length < sizeof iKnown[0].name) {
        for (uint32_t i = kKnownClasses - 1; i > 0; --i) iKnown[i] = iKnown[i - 1];
        memcpy(iKnown[0].name, name, length);
        iKnown[0].length = length;
        iKnown[0].cls = cls;
    }
    return cls;
}

// Each exit records its status in `iLastStatus`: not found for a missing record or an unusable
// class, full for a position beyond the scope, failure for nesting too deep, a short read or a
// body that was refused.
uint32_t BUXCBinaryDecoder::readObject(uint32_t keyHash, BUXTObjectDecodeCallback callback, void* context,
                                       BUXBObject** object) {
    if (object) *object = nullptr;
    if (!iSource) return iLastStatus = kBUXStatusNotFound;
    uint64_t p0 = iSource->position();
    if (p0 > iScope.end) return iLastStatus = kBUXStatusFull;

    Record record;
    // For an unkeyed read the first unkeyed record decides: if it is not an object, nothing is
    // found and no later record is tried.
    bool found = keyHash ? findKeyed(keyHash, kBUXCoderRecordObject, 0, true, &record)
                         : findUnkeyed(p0, &record) && record.type == kBUXCoderRecordObject;
    if (!found) return iLastStatus = kBUXStatusNotFound;
    // A body may decode further objects and so come back here; the depth limit keeps deeply nested
    // data from using up the stack.
    if (iDepth >= kBUXBinaryDecoderMaxDepth) return iLastStatus = kBUXStatusFailure;

    // The class name, NUL included. A name without its NUL, with a NUL inside or too long for
    // any class is a name that no class bears.
    char name[kBUXBinaryDecoderMaxNameLength];
    if (record.nameLength == 0 || record.nameLength > sizeof name) return iLastStatus = kBUXStatusNotFound;
    if (iSource->fetch_bytesInto_atOffset(record.nameLength, name, record.nameOffset()) != record.nameLength) {
        return iLastStatus = kBUXStatusFailure;
    }
    if (name[record.nameLength - 1] != '\0' || strlen(name) != record.nameLength - 1) {
        return iLastStatus = kBUXStatusNotFound;
    }

    uint32_t status = kBUXStatusOK;
    BUXBObject* result = nullptr;
    BUXTClass* cls = nullptr;
    if (!callback) {
        cls = codedClassNamed(name, record.nameLength - 1);
        if (!cls) return iLastStatus = kBUXStatusNotFound;
    }

    // While the body is read, the scope is the record's data alone, so the object's keys cannot
    // meet those of its container and its unkeyed reads stop at its own end. No return may be
    // added before the scope and depth are put back below.
    Scope outer = iScope;
    iScope.start = record.dataOffset();
    iScope.end = record.end();
    iSource->seek(iScope.start);
    ++iDepth;
    if (callback) {
        status = callback(name, this, context) ? kBUXStatusOK : kBUXStatusFailure;
    } else {
        BUXBObject* instance = cls->alloc();
        if (!instance) {
            status = kBUXStatusFailure;
        } else {
            result = instance->initWithCoder(this);  // a failing initializer releases its instance
            if (!result) status = kBUXStatusFailure;
        }
    }
    --iDepth;
    iScope = outer;

    // The proxy sees only finished instances, not bodies read by a callback. A substitute is
    // retained before the original is released, in case the original holds the last reference to
    // it; a null substitute turns the read into a failure.
    if (status == kBUXStatusOK && result && iProxy) {
        BUXBObject* replacement = iProxy(result, iProxyContext);
        if (replacement != result) {
            if (replacement) replacement->retain();
            result->release();
            result = replacement;
        }
        if (!result) status = kBUXStatusFailure;
    }

    // An unkeyed success moves to the record's end however much of the body was read, so a class
    // may leave trailing data unread. A keyed read or a failure returns to where the call began.
    iSource->seek(status == kBUXStatusOK && !keyHash ? record.end() : p0);
    if (object) {
        *object = result;
    } else if (result) {
        // Without a place to put it, the object is released here, as nobody else would own it.
        result->release();
    }
    return iLastStatus = status;
}

BUXCString* BUXCBinaryDecoder::stringOrNull(BUXBObject* object) {
    return object && object->isOfClass(BUXCString::staticClass()) ? static_cast<BUXCString*>(object) : nullptr;
}

// --- objects ---

bool BUXCBinaryDecoder::decodeObjectForKey_withCallback_context(BUXBObject* key, BUXTObjectDecodeCallback callback,
                                                                void* context) {
    if (!callback) return false;
    return readObject(hashOfKey(key), callback, context, nullptr) == kBUXStatusOK;
}

bool BUXCBinaryDecoder::decodeObjectWithCallback_context(BUXTObjectDecodeCallback callback, void* context) {
    return decodeObjectForKey_withCallback_context(nullptr, callback, context);
}

// `readObject` hands over an owned object, and this method turns it into an autoreleased one, so
// callers must retain what they keep. On failure `*object` is not written. A null `object` just
// steps over an unkeyed record.
bool BUXCBinaryDecoder::decodeObject_forKey(BUXBObject** object, BUXBObject* key) {
    BUXBObject* result;
    if (readObject(hashOfKey(key), nullptr, nullptr, &result) != kBUXStatusOK) return false;
    if (object) {
        *object = BUXFAutorelease(result);
    } else {
        result->release();
    }
    return true;
}

bool BUXCBinaryDecoder::decodeObject(BUXBObject** object) { return decodeObject_forKey(object, nullptr); }

BUXBObject* BUXCBinaryDecoder::decodeObjectWithDefault_forKey(BUXBObject* fallback, BUXBObject* key) {
    BUXBObject* result;
    return decodeObject_forKey(&result, key) ? result : fallback;
}

BUXBObject* BUXCBinaryDecoder::decodeObjectWithDefault(BUXBObject* fallback) {
    return decodeObjectWithDefault_forKey(fallback, nullptr);
}

BUXBObject* BUXCBinaryDecoder::decodeObjectForKey(BUXBObject* key) { return decodeObjectWithDefault_forKey(nullptr, key); }

BUXBObject* BUXCBinaryDecoder::decodeObject() { return decodeObjectWithDefault_forKey(nullptr, nullptr); }

// --- strings: an object read whose result must be exactly a BUXCString ---

bool BUXCBinaryDecoder::decodeString_forKey(BUXCString** string, BUXBObject* key) {
    BUXBObject* result;
    // The object is fully decoded before its class is tested, so an unkeyed object of another
    // class has already been passed when this returns false.
    if (!decodeObject_forKey(&result, key)) return false;
    BUXCString* s = stringOrNull(result);
    if (!s) return false;
    if (string) *string = s;
    return true;
}

bool BUXCBinaryDecoder::decodeString(BUXCString** string) { return decodeString_forKey(string, nullptr); }

BUXCString* BUXCBinaryDecoder::decodeStringWithDefault_forKey(BUXCString* fallback, BUXBObject* key) {
    BUXBObject* result;
    // The fallback stands in only for a failed read; an object that was read but is not a string
    // gives null.
    return stringOrNull(decodeObject_forKey(&result, key) ? result : fallback);
}

BUXCString* BUXCBinaryDecoder::decodeStringWithDefault(BUXCString* fallback) {
    return decodeStringWithDefault_forKey(fallback, nullptr);
}

BUXCString* BUXCBinaryDecoder::decodeStringForKey(BUXBObject* key) { return decodeStringWithDefault_forKey(nullptr, key); }

BUXCString* BUXCBinaryDecoder::decodeString() { return decodeStringWithDefault_forKey(nullptr, nullptr); }

// --- buffers ---

uint64_t BUXCBinaryDecoder::decodeBuffer_length_forKey(void* bytes, uint64_t capacity, BUXBObject* key) {
    // A null place is allowed with a capacity of 0; such an unkeyed read copies nothing and steps
    // over the buffer.
    if (capacity && !bytes) return 0;
    // Stored lengths have 32 bits, so clamping a larger capacity loses nothing.
    uint32_t width = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
    return readValue(kBUXCoderRecordBuffer, hashOfKey(key), bytes, width, true);
}

uint64_t BUXCBinaryDecoder::decodeBuffer_length(void* bytes, uint64_t capacity) {
    return decodeBuffer_length_forKey(bytes, capacity, nullptr);
}

// --- typed values: six forms each ---

#define BUX_BINARY_DECODER_VALUE(Name_, T_, Type_)                                                   \
    T_ BUXCBinaryDecoder::decode##Name_##WithDefault_forKey(T_ fallback, BUXBObject* key) {          \
        T_ value = fallback;                                                                       \
        readTyped(Type_, key, &value);                                                             \
        return value;                                                                              \
    }                                                                                              \
    T_ BUXCBinaryDecoder::decode##Name_##WithDefault(T_ fallback) {                                  \
        return decode##Name_##WithDefault_forKey(fallback, nullptr);                               \
    }                                                                                              \
    T_ BUXCBinaryDecoder::decode##Name_##ForKey(BUXBObject* key) {                                   \
        return decode##Name_##WithDefault_forKey(T_(0), key);                                      \
    }                                                                                              \
    T_ BUXCBinaryDecoder::decode##Name_() { return decode##Name_##WithDefault_forKey(T_(0), nullptr); } \
    bool BUXCBinaryDecoder::decode##Name_##_forKey(T_* value, BUXBObject* key) {                     \
        T_ place;                                                                                  \
        if (!readTyped(Type_, key, &place)) return false;                                          \
        if (value) *value = place;                                                                 \
        return true;                                                                               \
    }                                                                                              \
    bool BUXCBinaryDecoder::decode##Name_(T_* value) { return decode##Name_##_forKey(value, nullptr); }

// The forms without a fallback return 0 on failure, which looks like a stored 0; the forms that
// return `bool` tell the two apart and write the value only on success. Type and width must both
// match: a value written as Sint32 is not found by Uint32 or Sint64.
BUX_BINARY_DECODER_VALUE(Real64, double, kBUXCoderRecordReal)
BUX_BINARY_DECODER_VALUE(Real32, float, kBUXCoderRecordReal)
BUX_BINARY_DECODER_VALUE(Sint64, int64_t, kBUXCoderRecordSigned)
BUX_BINARY_DECODER_VALUE(Sint32, int32_t, kBUXCoderRecordSigned)
BUX_BINARY_DECODER_VALUE(Sint16, int16_t, kBUXCoderRecordSigned)
BUX_BINARY_DECODER_VALUE(Uint64, uint64_t, kBUXCoderRecordUnsigned)
BUX_BINARY_DECODER_VALUE(Uint32, uint32_t, kBUXCoderRecordUnsigned)
BUX_BINARY_DECODER_VALUE(Uint16, uint16_t, kBUXCoderRecordUnsigned)
BUX_BINARY_DECODER_VALUE(Byte, uint8_t, kBUXCoderRecordByte)
BUX_BINARY_DECODER_VALUE(Bool, bool, kBUXCoderRecordBool)

#undef BUX_BINARY_DECODER_VALUE

bool BUXCBinaryDecoder::containsValueForKey(BUXBObject* key) {
    uint32_t keyHash = hashOfKey(key);
    // A hash of 0 stands for unkeyed records, so a null key is never reported as present. Records
    // of any type count, so a true result does not promise that a particular typed read succeeds.
    if (!iSource || !keyHash) return false;
    if (iSource->position() > iScope.end) return false;
    Record record;
    for (uint64_t offset = iScope.start; readRecord(offset, &record); offset = record.end()) {
        if (record.keyHash == keyHash) return true;
    }
    return false;
}

// Finds the record by the same rules as `decodeBuffer_length_forKey` but does not move the
// position, so a caller can ask for the length, make room and then read that same buffer.
uint64_t BUXCBinaryDecoder::lengthOfBufferForKey(BUXBObject* key) {
    if (!iSource) return 0;
    uint64_t p0 = iSource->position();
    if (p0 > iScope.end) return 0;
    uint32_t keyHash = hashOfKey(key);
    Record record;
    bool found = keyHash ? findKeyed(keyHash, kBUXCoderRecordBuffer, 0, true, &record)
                         : findUnkeyed(p0, &record) && record.type == kBUXCoderRecordBuffer;
    return found ? record.dataLength : 0;
}

uint64_t BUXCBinaryDecoder::lengthOfBuffer() { return lengthOfBufferForKey(nullptr); }

// --- life cycle ---

bool BUXCBinaryDecoder::cease() {
    if (!iSource) return false;
    iSource = nullptr;
    iSourceObject = nullptr;
    // An empty scope replaces the old one, so no bounds of the finished stream outlive it.
    iScope = Scope();
    return true;
}

// Attaches to a stream at the source's current position. On failure that position is restored and
// the decoder stays unattached.
bool BUXCBinaryDecoder::beginWithSource(BUXTPositionable* source) {
    if (iSource || !source) return false;
    uint64_t p = source->position();
    uint8_t head[kBUXCoderHeadSize];
    if (source->fetch_bytesInto(kBUXCoderHeadSize, head) != kBUXCoderHeadSize || memcmp(head, kStreamMagic, 4) != 0) {
        source->seek(p);
        return false;
    }
    uint32_t length = recordGet32(head + 4);
    Scope scope;
    scope.start = p + kBUXCoderHeadSize;
    if (length == 0) {
        // A writer that never ceased left no length: the records run to the stream's end.
        scope.end = UINT64_MAX;
    } else if (length < kBUXCoderHeadSize) {
        source->seek(p);  // a length shorter than the head itself: not a stream
        return false;
    } else {
        // The stored length counts from the head's first byte, hence `p` and not `scope.start`: a
        // stream at 100 with length 60 ends at 160.
        scope.end = p + length;
    }
    // Records can only lie in the bytes the source holds: a stored length beyond them (a
    // truncated stream) ends the scope where the bytes end, so that no record claims more.
    uint64_t streamLength = source->getLength();
    // If that source holds only 130 bytes, the end becomes 130. When even the head reaches the end
    // of the bytes, the scope is empty instead of having its end before its start.
    if (scope.end > streamLength) scope.end = streamLength > scope.start ? streamLength : scope.start;
    iScope = scope;
    iDepth = 0;
    iSource = source;
    iSourceObject = BUXTRef<BUXBObject>::retain(source->positionableObject());
    return true;
}

void BUXCBinaryDecoder::setObjectProxyCallback_withContext(BUXTObjectProxyCallback proxy, void* context) {
    iProxy = proxy;
    iProxyContext = context;
}

void BUXCBinaryDecoder::dealloc() {
    // With no source attached this does nothing, so a decoder that was already ceased, or never
    // begun, ends the same way.
    cease();
    super::dealloc();
}

BUXCBinaryDecoder* BUXCBinaryDecoder::init() { return this; }

BUXCBinaryDecoder* BUXCBinaryDecoder::decoder() { return BUXFAutorelease(new_()); }
