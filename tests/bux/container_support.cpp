/*
 * Gives container tests objects whose lifetimes can be counted, a recorder for change
 * notifications, and an in-memory coder pair whose calls can be inspected. The encoder turns each
 * successful call into a typed record, and an object becomes a record whose body holds what that
 * object encoded. The decoder walks the same tree, with a stack of scopes marking the object being
 * read and the position in it. A last helper sends an object through the real binary coder
 * instead.
 */
#include "bux/container_support.h"

#include <cstdio>
#include <cstring>

#include "bux/binary_coder.h"
#include "bux/stream.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(Counted, &BUXPCopyable, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(Opaque);
BUX_IMPLEMENT_CLASS(Uncopyable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(TraceEncoder);
BUX_IMPLEMENT_CLASS(TraceDecoder);

int64_t Counted::alive = 0;
int64_t Opaque::alive = 0;

// --- counted objects ---

Counted* Counted::make(int32_t tag) {
    Counted* counted = alloc();
    return counted ? counted->initWithTag(tag) : nullptr;
}

// Construction, copying and decoding all end here, so this is the one place that raises the count
// dealloc lowers. Run it once per object, or the count stays too high.
Counted* Counted::initWithTag(int32_t value) {
    tag = value;
    ++alive;
    return this;
}

BUXBObject* Counted::copy() {
    // The copy is handed back autoreleased, so a caller that wants to keep it must retain it.
    Counted* fresh = alloc();
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

Counted* Counted::initWithCopy_deep(BUXBObject* source, bool) {
    return initWithTag(static_cast<Counted*>(source)->tag);
}

bool Counted::encodeWithCoder(BUXBEncoder* coder) { return coder->encodeSint32(tag); }

Counted* Counted::initWithCoder(BUXBDecoder* coder) {
    int32_t value = 0;
    if (!coder->decodeSint32(&value)) {
        // Never counted as alive: leave the count alone.
        BUXBObject::dealloc();
        // The object is already gone here, so callers must go on with the returned pointer and not
        // the one they allocated.
        return nullptr;
    }
    return initWithTag(value);
}

void Counted::dealloc() {
    --alive;
    super::dealloc();
}

Opaque* Opaque::make() {
    Opaque* opaque = alloc();
    // Counting happens here and not in an initializer, so only objects obtained through this
    // method balance the decrement in dealloc.
    if (opaque) ++alive;
    return opaque;
}

void Opaque::dealloc() {
    --alive;
    super::dealloc();
}

// --- change log ---

void ChangeLog::record(uint32_t kind, BUXBObject* object, void* context) {
    // The retain count is read during the notification because it may differ by the time a test
    // looks. The context must be the ChangeLog itself.
    static_cast<ChangeLog*>(context)->events.push_back({kind, object, object ? object->retainCount() : 0});
}

int ChangeLog::count(uint32_t kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
}

std::vector<BUXBObject*> ChangeLog::objects(uint32_t kind) const {
    std::vector<BUXBObject*> result;
    for (const Event& e : events) {
        if (e.kind == kind) result.push_back(e.object);
    }
    return result;
}

// --- trace coder ---

std::string keyText(BUXBObject* key) {
    if (!key) return "-";
    return static_cast<BUXCString*>(key)->chars();
}

// Only outermost calls are logged and can be made to fail; those an object makes while encoding
// itself pass through. With failAtCall at 1, the call at index 0 succeeds, and the next is still
// logged but returns false.
bool TraceEncoder::log(const std::string& line) {
    if (depth > 0) return true;
    int64_t index = static_cast<int64_t>(calls.size());
    calls.push_back(line);
    return index != failAtCall;
}

bool TraceEncoder::encodeObject_forKey(BUXBObject* object, BUXBObject* key) {
    // A null object is refused before logging, so it takes up no call index.
    if (!object || !log("object " + std::string(object->className()))) return false;
    TraceRecord record;
    record.key = key ? keyText(key) : "";
    record.type = 'o';
    record.className = object->className();
    std::vector<TraceRecord>* outer = current;
    // Nested calls append to this record's body until the outer list is restored. A Counted with
    // tag 7 gives one 'o' record whose body holds a single 'i' record of 7. If the object fails to
    // encode, its partial body is dropped with the record.
    current = &record.body;
    ++depth;
    bool ok = object->encodeWithCoder(this);
    --depth;
    current = outer;
    if (ok) current->push_back(std::move(record));
    return ok;
}

bool TraceEncoder::encodeBuffer_length(const void* bytes, uint64_t length) {
    if (!log("buffer - " + std::to_string(length))) return false;
    TraceRecord record;
    record.type = 'x';
    if (length) record.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    current->push_back(std::move(record));
    return true;
}

bool TraceEncoder::encodeReal32_forKey(float value, BUXBObject* key) {
    char text[32];
    snprintf(text, sizeof text, "%g", static_cast<double>(value));
    if (!log("real32 " + keyText(key) + " " + text)) return false;
    TraceRecord record;
    record.key = key ? keyText(key) : "";
    record.type = 'r';
    record.r = value;
    current->push_back(std::move(record));
    return true;
}

bool TraceEncoder::encodeSint32(int32_t value) {
    if (!log("sint32 - " + std::to_string(value))) return false;
    TraceRecord record;
    record.type = 'i';
    record.i = value;
    current->push_back(std::move(record));
    return true;
}

bool TraceEncoder::encodeUint32_forKey(uint32_t value, BUXBObject* key) {
    if (!log("uint32 " + keyText(key) + " " + std::to_string(value))) return false;
    TraceRecord record;
    record.key = key ? keyText(key) : "";
    record.type = 'u';
    record.u = value;
    current->push_back(std::move(record));
    return true;
}

bool TraceEncoder::encodeBool(bool value) {
    if (!log(std::string("bool - ") + (value ? "1" : "0"))) return false;
    TraceRecord record;
    record.type = 'b';
    record.u = value;
    current->push_back(std::move(record));
    return true;
}

TraceDecoder* TraceDecoder::over(const std::vector<TraceRecord>& records) {
    TraceDecoder* decoder = new_();
    decoder->root = records;
    // The scope points at the decoder's own root, not at the caller's vector.
    decoder->scopes.push_back({&decoder->root, 0});
    return decoder;
}

// The search starts at the beginning of the current scope and leaves its position alone, so keyed
// values can be read in any order and more than once. The first match wins.
const TraceRecord* TraceDecoder::keyed(const char* key, char type) const {
    for (const TraceRecord& record : *scopes.back().records) {
        if (record.key == key && record.type == type) return &record;
    }
    return nullptr;
}

const TraceRecord* TraceDecoder::unkeyed(char type) {
    Scope& scope = scopes.back();
    while (scope.next < scope.records->size() && !(*scope.records)[scope.next].key.empty()) ++scope.next;
    if (scope.next >= scope.records->size()) return nullptr;
    const TraceRecord* record = &(*scope.records)[scope.next];
    // A type mismatch returns null without consuming the record. If an 'i' record is next,
    // decodeBool fails and a following decodeSint32 still reads it.
    if (record->type != type) return nullptr;
    ++scope.next;
    return record;
}

BUXBObject* TraceDecoder::decodeObject() {
    log("object");
    const TraceRecord* record = unkeyed('o');
    if (!record) return nullptr;
    BUXTClass* cls = BUXTClass::classNamed(record->className.c_str());
    BUXBObject* object = cls ? cls->alloc() : nullptr;
    if (!object) return nullptr;
    // The initializer reads from the start of the body, while the outer scope already stands past
    // this record. The scope is popped even when the initializer returns null, so later reads
    // continue after the object.
    scopes.push_back({&record->body, 0});
    object = object->initWithCoder(this);
    scopes.pop_back();
    return object ? object->autorelease() : nullptr;
}

bool TraceDecoder::decodeObject(BUXBObject** object) {
    BUXBObject* decoded = decodeObject();
    if (decoded) *object = decoded;
    return decoded != nullptr;
}

uint64_t TraceDecoder::decodeBuffer_length(void* bytes, uint64_t capacity) {
    log("buffer");
    const TraceRecord* record = unkeyed('x');
    if (!record) return 0;
    // The record is consumed whole: with 10 bytes stored and a capacity of 4, four are copied and
    // the other six cannot be read by a later call.
    uint64_t n = std::min<uint64_t>(capacity, record->bytes.size());
    if (n) memcpy(bytes, record->bytes.data(), n);
    return n;
}

float TraceDecoder::decodeReal32WithDefault_forKey(float value, BUXBObject* key) {
    log("real32 " + keyText(key));
    const TraceRecord* record = keyed(keyText(key).c_str(), 'r');
    return record ? static_cast<float>(record->r) : value;
}

bool TraceDecoder::decodeSint32(int32_t* value) {
    log("sint32");
    const TraceRecord* record = unkeyed('i');
    if (record) *value = static_cast<int32_t>(record->i);
    return record != nullptr;
}

bool TraceDecoder::decodeUint32_forKey(uint32_t* value, BUXBObject* key) {
    log("uint32 " + keyText(key));
    const TraceRecord* record = key ? keyed(keyText(key).c_str(), 'u') : unkeyed('u');
    if (record) *value = static_cast<uint32_t>(record->u);
    return record != nullptr;
}

bool TraceDecoder::decodeBool(bool* value) {
    log("bool");
    const TraceRecord* record = unkeyed('b');
    if (record) *value = record->u != 0;
    return record != nullptr;
}

BUXBObject* binaryRoundTrip(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!memory || !encoder || !encoder->beginWithTarget(memory)) return nullptr;
    bool written = encoder->encodeObject(object);
    // The encoder is ended even when encoding failed, since cease is evaluated first. The rewind
    // is needed because the decoder reads the same stream from its current position; a nonzero
    // result from seek counts as failure.
    if (!encoder->cease() || !written || memory->seek(0)) return nullptr;
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!decoder || !decoder->beginWithSource(memory)) return nullptr;
    BUXBObject* result = decoder->decodeObject();
    decoder->cease();
    return result;
}
