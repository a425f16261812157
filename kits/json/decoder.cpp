/*
 * Decodes values from a parsed JSON object frame on behalf of classes that restore themselves.
 * Typed reads go through `element`, which picks a "keys" member or the current "seqs" entry,
 * narrow the result to the wanted kind, and call `advance` once it is accepted. The position lives
 * in `iScope`; a nested object or a callback gets a fresh scope while the outer one is kept on the
 * stack, so one decoder serves the whole tree. A begin call must succeed before values are read,
 * and `cease` must come before the next begin.
 */
#include "json/decoder.h"

#include <cfloat>

#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(YOXCDecoder);

namespace {

// A string key is used as it is; another object is looked up under the text its `toString` gives.
// The null and zero-hash test must agree with `Unkeyed`, or an operation could count as keyed and
// have no label.
BUXCString* LabelOf(BUXBObject* key) {
    if (!key || key->hashCode() == 0) return nullptr;
    if (key->isSubclassOfClass(BUXCString::staticClass())) return static_cast<BUXCString*>(key);
    return key->toString();
}

bool Unkeyed(BUXBObject* key) { return !key || key->hashCode() == 0; }

// Clamps after the number's own conversion: 300 with a max of 255 gives 255, where a bare cast to
// a byte would wrap to 44.
uint64_t ClampUnsigned(BUXCNumber* n, uint64_t max) {
    uint64_t v = n->uint();
    return v > max ? max : v;
}

// Works on both ends: for 16 bits, 40000 becomes 32767 and -40000 becomes -32768.
int64_t ClampSigned(BUXCNumber* n, int64_t min, int64_t max) {
    int64_t v = n->sint();
    return v < min ? min : v > max ? max : v;
}

// Converting a double beyond the float range is undefined in C++, so the limits are applied first:
// 1e39 gives FLT_MAX, and so does infinity. NaN fails both comparisons and passes through the cast
// as NaN.
float ToReal32(BUXCNumber* n) {
    double d = n->real();
    if (d > double(FLT_MAX)) return FLT_MAX;
    if (d < -double(FLT_MAX)) return -FLT_MAX;
    return float(d);
}

}  // namespace

// On failure the instance releases itself, so a caller must go on with the returned pointer and
// not the one it called on.
YOXCDecoder* YOXCDecoder::init() {
    iReader = BUXTRef<YOXCReader>::adopt(YOXCReader::new_());
    if (!iReader) {
        release();
        return nullptr;
    }
    return this;
}

YOXCDecoder* YOXCDecoder::decoder() { return BUXFAutorelease(new_()); }

// The context is a plain pointer that is not retained; it has to stay valid while the function is
// set. Clearing the function drops the context too.
void YOXCDecoder::setObjectProxyCallback_withContext(BUXTObjectProxyCallback function, void* context) {
    iProxy = function;
    iProxyContext = function ? context : nullptr;
}

// Both members are checked before `iScope` is touched, so a refused root leaves the scope as it
// was. "seqs" and "keys" must be present even when the object uses only one of them.
bool YOXCDecoder::openScope(YOXCFrame* root) {
    if (!root) return false;
    YOXBValue* seqs = root->fetchForLabel(BUX_STR("seqs"));
    YOXBValue* keys = root->fetchForLabel(BUX_STR("keys"));
    if (!seqs || !seqs->isArray() || !keys || !keys->isFrame()) return false;
    iScope.root.reset(root);
    iScope.seqs.reset(seqs->asArray());
    iScope.keys.reset(keys->asFrame());
    iScope.index = 0;
    return true;
}

// The test for an open document comes before the read, so a refused call does not touch the file.
// A null frame from a failed read is turned down by `openScope`.
bool YOXCDecoder::beginFromPath(BUXCString* path) {
    if (iScope.root || !path) return false;
    return openScope(iReader->readFromPath(path));
}

bool YOXCDecoder::beginFromFrame(YOXCFrame* frame) {
    if (iScope.root) return false;
    return openScope(frame);
}

// `iScope.root` doubles as the open flag; assigning an empty scope drops the references and puts
// the index back to 0.
bool YOXCDecoder::cease() {
    if (!iScope.root) return false;
    iScope = Scope();
    return true;
}

// Looks without moving the index, so a refused value can be tried as another kind. With "seqs"
// holding 5 and "a" at index 0, `decodeString` fails and stays at 0; `decodeSint32` then gives 5
// and moves to 1.
YOXBValue* YOXCDecoder::element(BUXBObject* key, bool* keyed) {
    *keyed = !Unkeyed(key);
    if (!iScope.root) return nullptr;
    if (*keyed) {
        BUXCString* label = LabelOf(key);
        // A key that yields no label fails here instead of falling back to "seqs", which would
        // consume an unrelated value.
        return label ? iScope.keys->fetchForLabel(label) : nullptr;
    }
    return iScope.seqs->atIndex(iScope.index);
}

// Null stands for a missing element, a frame or array, and an atom that is not a number alike.
// Booleans arrive here as numbers too, which is why `decodeBool_forKey` asks `isBool`.
BUXCNumber* YOXCDecoder::number(BUXBObject* key, bool* keyed) {
    YOXBValue* value = element(key, keyed);
    YOXBAtom* atom = value ? value->asAtom() : nullptr;
    YOXCNumber* n = atom ? atom->asNumber() : nullptr;
    return n ? n->value() : nullptr;
}

// An unkeyed key gives false even when "seqs" has elements left. The member's kind is not looked
// at, so true does not promise that a typed read will succeed.
bool YOXCDecoder::containsValueForKey(BUXBObject* key) {
    BUXCString* label = LabelOf(key);
    return iScope.root && label && iScope.keys->containsLabel_type(label, nullptr);
}

YOXCFrame* YOXCDecoder::decodeFrame() { return decodeFrameForKey(nullptr); }
YOXCArray* YOXCDecoder::decodeArray() { return decodeArrayForKey(nullptr); }

// The frame is returned without an added reference; a caller that needs it beyond the document
// must retain it.
YOXCFrame* YOXCDecoder::decodeFrameForKey(BUXBObject* key) {
    bool keyed;
    YOXBValue* value = element(key, &keyed);
    YOXCFrame* frame = value ? value->asFrame() : nullptr;
    if (frame) advance(keyed);
    return frame;
}

YOXCArray* YOXCDecoder::decodeArrayForKey(BUXBObject* key) {
    bool keyed;
    YOXBValue* value = element(key, &keyed);
    YOXCArray* array = value ? value->asArray() : nullptr;
    if (array) advance(keyed);
    return array;
}

// --- numbers ---

#define YOX_DECODER_NUMBER(T, Name, CONVERT)                                                         \
    bool YOXCDecoder::decode##Name##_forKey(T* value, BUXBObject* key) {                             \
        bool keyed;                                                                                  \
        BUXCNumber* n = number(key, &keyed);                                                         \
        if (!n) return false;                                                                        \
        if (value) *value = CONVERT;                                                                 \
        advance(keyed);                                                                              \
        return true;                                                                                 \
    }                                                                                                \
    bool YOXCDecoder::decode##Name(T* value) { return decode##Name##_forKey(value, nullptr); }       \
    T YOXCDecoder::decode##Name##WithDefault_forKey(T value, BUXBObject* key) {                      \
        T v;                                                                                         \
        return decode##Name##_forKey(&v, key) ? v : value;                                           \
    }                                                                                                \
    T YOXCDecoder::decode##Name##WithDefault(T value) { return decode##Name##WithDefault_forKey(value, nullptr); } \
    T YOXCDecoder::decode##Name##ForKey(BUXBObject* key) { return decode##Name##WithDefault_forKey(T(0), key); } \
    T YOXCDecoder::decode##Name() { return decode##Name##WithDefault_forKey(T(0), nullptr); }

// Each line generates six methods that all end in the `_forKey` form with the pointer. There
// CONVERT runs only after `number` has found `n`, and a null pointer skips the value but still
// advances. The 64-bit integer forms take the number's conversion unclamped. Forms without a
// default return 0 on failure, so only the bool-returning ones tell a stored 0 from a missing
// value.
YOX_DECODER_NUMBER(double, Real64, n->real())
YOX_DECODER_NUMBER(float, Real32, ToReal32(n))
YOX_DECODER_NUMBER(int64_t, Sint64, n->sint())
YOX_DECODER_NUMBER(int32_t, Sint32, int32_t(ClampSigned(n, INT32_MIN, INT32_MAX)))
YOX_DECODER_NUMBER(int16_t, Sint16, int16_t(ClampSigned(n, INT16_MIN, INT16_MAX)))
YOX_DECODER_NUMBER(uint64_t, Uint64, n->uint())
YOX_DECODER_NUMBER(uint32_t, Uint32, uint32_t(ClampUnsigned(n, UINT32_MAX)))
YOX_DECODER_NUMBER(uint16_t, Uint16, uint16_t(ClampUnsigned(n, UINT16_MAX)))
YOX_DECODER_NUMBER(uint8_t, Byte, uint8_t(ClampUnsigned(n, UINT8_MAX)))
#undef YOX_DECODER_NUMBER

// An unkeyed boolean must be stored as one; a keyed one may be any number.
bool YOXCDecoder::decodeBool_forKey(bool* value, BUXBObject* key) {
    bool keyed;
    BUXCNumber* n = number(key, &keyed);
    // An unkeyed 1 is refused and stays next in line, while the same 1 under a key is accepted.
    if (!n || (!keyed && !n->isBool())) return false;
    if (value) *value = n->bool_();
    advance(keyed);
    return true;
}
bool YOXCDecoder::decodeBool(bool* value) { return decodeBool_forKey(value, nullptr); }
bool YOXCDecoder::decodeBoolWithDefault_forKey(bool value, BUXBObject* key) {
    // Left unset on purpose: it is read only after a successful decode, which has written it.
    bool v;
    return decodeBool_forKey(&v, key) ? v : value;
}
bool YOXCDecoder::decodeBoolWithDefault(bool value) { return decodeBoolWithDefault_forKey(value, nullptr); }
bool YOXCDecoder::decodeBoolForKey(BUXBObject* key) { return decodeBoolWithDefault_forKey(false, key); }
bool YOXCDecoder::decodeBool() { return decodeBoolWithDefault_forKey(false, nullptr); }

// --- strings and buffers ---

bool YOXCDecoder::decodeString_forKey(BUXCString** value, BUXBObject* key) {
    bool keyed;
    YOXBValue* v = element(key, &keyed);
    YOXBAtom* atom = v ? v->asAtom() : nullptr;
    YOXCString* string = atom ? atom->asString() : nullptr;
    if (!string) return false;
    // The string's own text is handed out without an added reference.
    if (value) *value = string->value();
    advance(keyed);
    return true;
}
bool YOXCDecoder::decodeString(BUXCString** value) { return decodeString_forKey(value, nullptr); }
BUXCString* YOXCDecoder::decodeStringWithDefault_forKey(BUXCString* value, BUXBObject* key) {
    BUXCString* v = nullptr;
    return decodeString_forKey(&v, key) ? v : value;
}
BUXCString* YOXCDecoder::decodeStringWithDefault(BUXCString* value) {
    return decodeStringWithDefault_forKey(value, nullptr);
}
BUXCString* YOXCDecoder::decodeStringForKey(BUXBObject* key) { return decodeStringWithDefault_forKey(nullptr, key); }
BUXCString* YOXCDecoder::decodeString() { return decodeStringWithDefault_forKey(nullptr, nullptr); }

// With a null buffer nothing is decoded and 0 is returned, yet the index moves on, which makes
// this a way to skip the element.
uint64_t YOXCDecoder::decodeBuffer_length_forKey(void* buffer, uint64_t length, BUXBObject* key) {
    bool keyed;
    YOXBValue* v = element(key, &keyed);
    YOXBAtom* atom = v ? v->asAtom() : nullptr;
    YOXCString* string = atom ? atom->asString() : nullptr;
    if (!string) return 0;
    BUXCString* text = string->value();
    uint64_t written = buffer ? BUXFBase64Decode(text->chars(), text->length(), buffer, length) : 0;
    // A result of 0 also passes this test, so text that cannot be decoded is stepped over. For an
    // unkeyed read, `index()` therefore tells a skipped element from a missing one, as both return
    // 0.
    if (written <= length) advance(keyed);
    return written;
}

uint64_t YOXCDecoder::decodeBuffer_length(void* buffer, uint64_t length) {
    return decodeBuffer_length_forKey(buffer, length, nullptr);
}

// Leaves the index alone, so it can be called right before `decodeBuffer` on the same element.
uint64_t YOXCDecoder::lengthOfBufferForKey(BUXBObject* key) {
    bool keyed;
    YOXBValue* v = element(key, &keyed);
    YOXBAtom* atom = v ? v->asAtom() : nullptr;
    YOXCString* string = atom ? atom->asString() : nullptr;
    if (!string) return 0;
    // Eight characters ending in "==" give 6 here though they decode to 4. Dividing before
    // multiplying keeps the product from overflowing.
    const uint64_t length = string->value()->length();
    // Every four characters give at most three bytes; padding only takes some away.
    return length / 4 * 3;
}

uint64_t YOXCDecoder::lengthOfBuffer() { return lengthOfBufferForKey(nullptr); }

// --- objects ---

BUXBObject* YOXCDecoder::makeObject(YOXCFrame* frame, bool useProxy) {
    // The class name is settled first; a frame without one, or with an unknown one, fails before
    // the scope is disturbed.
    if (!frame) return nullptr;
    YOXBValue* name = frame->fetchForLabel(BUX_STR("className"));
    YOXBAtom* atom = name ? name->asAtom() : nullptr;
    YOXCString* className = atom ? atom->asString() : nullptr;
    if (!className) return nullptr;
    BUXTClass* cls = BUXTClass::classNamed(className->value()->chars());
    // Only classes that code themselves are made from file data.
    if (!cls || !cls->conformsToProtocol(&BUXPEncodable)) return nullptr;

    // The initializer must see only its own frame, with its unkeyed reads starting at 0. The outer
    // scope, index included, waits in `aside`.
    Scope aside = std::move(iScope);
    iScope = Scope();
    BUXBObject* object = nullptr;
    if (openScope(frame)) {
        object = cls->alloc();
        // The initializer may return another instance or null, so its result replaces the
        // allocated pointer.
        if (object) object = object->initWithCoder(this);  // a failed initializer releases its instance
    }
    // Restored on success and failure alike, and before the proxy runs, so the proxy sees the
    // outer document.
    iScope = std::move(aside);
    if (object && useProxy && iProxy) {
        BUXBObject* replacement = iProxy(object, iProxyContext);
        if (replacement != object) {
            // The proxy's result is borrowed, so it is retained, and this happens before the
            // original is released in case it depends on the original. A null replacement discards
            // the object and makes the whole decode fail.
            if (replacement) replacement->retain();
            object->release();
            object = replacement;
        }
    }
    return object;
}

// The output is cleared first, so a caller never reads a stale pointer after a failure.
bool YOXCDecoder::decodeObjectAt(BUXBObject** value, BUXBObject* key) {
    if (value) *value = nullptr;
    bool keyed;
    YOXBValue* v = element(key, &keyed);
    BUXBObject* object = makeObject(v ? v->asFrame() : nullptr, true);
    if (!object) return false;
    // Runs after `makeObject` has restored the outer scope. An object at outer index 2 that reads
    // three values of its own still moves the outer index just from 2 to 3.
    advance(keyed);
    BUXFAutorelease(object);
    if (value) *value = object;
    return true;
}

bool YOXCDecoder::decodeObject_forKey(BUXBObject** value, BUXBObject* key) { return decodeObjectAt(value, key); }
bool YOXCDecoder::decodeObject(BUXBObject** value) { return decodeObjectAt(value, nullptr); }
BUXBObject* YOXCDecoder::decodeObjectWithDefault_forKey(BUXBObject* value, BUXBObject* key) {
    BUXBObject* v = nullptr;
    return decodeObjectAt(&v, key) ? v : value;
}
BUXBObject* YOXCDecoder::decodeObjectWithDefault(BUXBObject* value) {
    return decodeObjectWithDefault_forKey(value, nullptr);
}
BUXBObject* YOXCDecoder::decodeObjectForKey(BUXBObject* key) { return decodeObjectWithDefault_forKey(nullptr, key); }
BUXBObject* YOXCDecoder::decodeObject() { return decodeObjectWithDefault_forKey(nullptr, nullptr); }

// Lets the callback build the object itself: it receives the class name and this decoder, opened
// on the object's frame. No class is looked up and the proxy is not applied.
bool YOXCDecoder::callbackAt(BUXBObject* key, BUXTObjectDecodeCallback function, void* context) {
    bool keyed;
    YOXBValue* v = element(key, &keyed);
    YOXCFrame* frame = v ? v->asFrame() : nullptr;
    YOXBValue* name = frame ? frame->fetchForLabel(BUX_STR("className")) : nullptr;
    YOXBAtom* atom = name ? name->asAtom() : nullptr;
    YOXCString* className = atom ? atom->asString() : nullptr;
    if (!function || !className) return false;
    // Holds the name for the length of the call, whatever the callback does with the decoder's
    // scope.
    BUXTRef<BUXCString> nameText = BUXTRef<BUXCString>::retain(className->value());
    Scope aside = std::move(iScope);
    iScope = Scope();
    bool ok = openScope(frame) && function(nameText->chars(), this, context);
    iScope = std::move(aside);
    // A callback that returns false leaves the outer index in place, so the same element can be
    // read again.
    if (ok) advance(keyed);
    return ok;
}

bool YOXCDecoder::decodeObjectForKey_withCallback_context(BUXBObject* key, BUXTObjectDecodeCallback function,
                                                          void* context) {
    return callbackAt(key, function, context);
}

bool YOXCDecoder::decodeObjectWithCallback_context(BUXTObjectDecodeCallback function, void* context) {
    return callbackAt(nullptr, function, context);
}

// Needs no begin call, and can be used from within an initializer, since `makeObject` keeps the
// current scope.
BUXBObject* YOXCDecoder::decodeObjectFromFrame(YOXCFrame* frame) {
    return BUXFAutorelease(makeObject(frame, false));
}

BUXBObject* YOXCDecoder::decodeObjectFromPath(BUXCString* path) {
    if (!path) return nullptr;
    return decodeObjectFromFrame(iReader->readFromPath(path));
}
