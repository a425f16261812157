/*
 * Implements the atom terms of the reasoning kit, which wrap a number, name, text, bytes or GUID
 * so that it can be compared, hashed, printed and coded. Numbers are first reduced to a record
 * that does not depend on their kind, and both comparing and hashing start from it. Number and
 * string terms either refer to a foundation object or hold their value in their own storage; a
 * flag bit in iForm says which member of the union is live, so code must test it before touching
 * iStore. Foundation objects requested for held values sit in two file-wide tables until the term
 * is deallocated.
 */
#include "reasoning/terms/atoms.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "bux/coder.h"
#include "bux/hash.h"
#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCNumber, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);
BUX_IMPLEMENT_CLASS(DUVCSymbol, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);
BUX_IMPLEMENT_CLASS(DUVCString, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);
BUX_IMPLEMENT_CLASS(DUVCBinary, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);
BUX_IMPLEMENT_CLASS(DUVCGuid, &BUXPEncodable, &BUXPCopyable, &BUXPKeyable);

using duv_terms::decodeObjectOfClass;
using duv_terms::failed;

namespace {

// Reduces a result such as memcmp's, of which only the sign is defined, to -1, 0 or 1.
int32_t sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Uses comparisons instead of subtraction, which could overflow or wrap for 64-bit values: for the
// unsigned pair 1 and 2, a - b would be a huge positive number.
template <class V>
int32_t order(V a, V b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The tolerance is tested before the order, so reals closer than epsilon count as equal. Two equal
// infinities would miss that test, because their difference is NaN, but compareTo has already
// answered 0 for them from their equal records.
int32_t compareReals(double a, double b) {
    if (std::fabs(a - b) <= DUVKGlobals.mEpsilon) return 0;
    return a > b ? 1 : -1;
}

// The numbers and strings made on request for terms that hold their value or text.
duv_terms::HeldAside<DUVCNumber, BUXCNumber> gHeldNumbers;
// Both tables are asked by the term's address, so a term that holds its value has to drop its
// entry in dealloc, before its memory can be used for another term.
duv_terms::HeldAside<DUVCString, BUXCString> gHeldStrings;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Number hash record

DUVTNumberHashRecord DUVFNumberHashRecord(const BUXCNumber* number) {
    // No number gives the same record as zero or false.
    if (!number) return DUVTNumberHashRecord{0, 0, 0};
    return DUVFNumberHashRecordOf(number->type(), number->data());
}

// Brings each kind to sign, integer magnitude and fraction digits. For example -2.5 gives negative
// 1, integer 2 and, if mScale were 1000, fraction 500; the signed integer -2 gives 1, 2 and 0, the
// same as the real -2.0.
DUVTNumberHashRecord DUVFNumberHashRecordOf(BUXTValueType type, BUXTNumberData data) {
    DUVTNumberHashRecord record = {0, 0, 0};
    switch (type) {
        case kBUXValueTypeBool:
            record.mInteger = data.mBool ? 1 : 0;
            break;
        case kBUXValueTypeUint:
            record.mInteger = data.mUint;
            break;
        case kBUXValueTypeSint: {
            // For INT64_MIN, value + 1 is -(2^63 - 1), which can be negated; adding 1 after the
            // cast to unsigned gives 2^63. For -5 the steps are -4, 4, 5.
            const int64_t value = data.mSint;
            record.mNegative = value < 0 ? 1 : 0;
            // The magnitude without overflowing on INT64_MIN.
            record.mInteger = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
            break;
        }
        case kBUXValueTypeReal: {
            const double value = data.mReal;
            // NaN is taken out first because converting it to an integer below would be undefined.
            // The sign stays 0, so every NaN gets the same record and compares equal to any other
            // NaN.
            if (std::isnan(value)) {
                record.mFraction = UINT32_MAX;
                record.mInteger = UINT64_MAX;
                break;
            }
            double integral = 0.0;
            const double fraction = std::modf(value, &integral);
            // Tests the whole value, not its integer part, so -0.3 and 0.3 differ although both
            // have the integer 0. Negative zero is not below 0.0 and so shares the record of zero.
            record.mNegative = value < 0.0 ? 1 : 0;
            const double magnitude = std::fabs(integral);
            // The bound is 2^64, the first double that no longer fits; casting it or anything
            // larger, infinity included, would be undefined, so such magnitudes are capped.
            record.mInteger = magnitude >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(magnitude);
            // Rounding up keeps a small fraction from vanishing into the record of the whole
            // number. It also puts neighbours together: with a scale of 10, both 0.21 and 0.25
            // would give 3 digits.
            const double digits = std::ceil(std::fabs(fraction) * DUVKGlobals.mScale);
            // The cap keeps the cast within 32 bits when the scale is large.
            record.mFraction = digits >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(digits);
            break;
        }
        // A kind not listed here keeps the all-zero record.
        default:
            break;
    }
    return record;
}

// Padding bytes would be copied into the image with unspecified contents, and equal numbers could
// then hash differently.
static_assert(sizeof(DUVTNumberHashRecord) == 16, "the number hash record has no gaps");

// The image is laid out as sign at bytes 0 to 3, fraction at 4 to 7 and integer at 8 to 15, the
// order of the struct's fields. Both hash methods feed exactly these bytes, so changing the layout
// changes every number's hash.
void DUVFNumberHashRecordBytes(const DUVTNumberHashRecord* record, uint8_t bytes[16]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Both processors are little-endian: the record's memory is its image.
    memcpy(bytes, record, 16);
    return;
#endif
    // Elsewhere the bytes are written lowest first by shifting, so a sign of 1 becomes 1, 0, 0, 0
    // whatever the processor's byte order, and hashes agree between platforms.
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(record->mNegative >> (8 * i));
    for (int i = 0; i < 4; i++) bytes[4 + i] = static_cast<uint8_t>(record->mFraction >> (8 * i));
    for (int i = 0; i < 8; i++) bytes[8 + i] = static_cast<uint8_t>(record->mInteger >> (8 * i));
}

// ---------------------------------------------------------------------------------------------
// DUVCNumber

static_assert(sizeof(void*) != 8 || sizeof(DUVCNumber) == 32, "a number term is 32 bytes on 64-bit processors");
static_assert(sizeof(void*) != 4 || sizeof(DUVCNumber) == 24, "a number term is 24 bytes on 32-bit processors");

namespace {

// A number of the kind and bits, owned by the caller.
BUXCNumber* newNumberOf(BUXTValueType type, BUXTNumberData data) {
    BUXCNumber* n = BUXCNumber::alloc();
    if (!n) return nullptr;
    // The default branch serves reals. Other kinds do not arrive here, since the callers pass the
    // kind of a term holding its value, and such terms are made only with one of the four known
    // kinds.
    switch (type) {
        case kBUXValueTypeBool: return n->initWithBool(data.mBool != 0);
        case kBUXValueTypeSint: return n->initWithSint(data.mSint);
        case kBUXValueTypeUint: return n->initWithUint(data.mUint);
        default: return n->initWithReal(data.mReal);
    }
}

}  // namespace

// The number is built by the lambda only when none is kept for this term yet. It stays with the
// table, so the caller must not release it and may use it only while the term lives.
BUXCNumber* DUVCNumber::heldValue() const {
    return gHeldNumbers.fetchOrMake(this, [this] { return newNumberOf(type(), iStore.data); });
}

// The caller releases neither result: the referring form lends its own number, while the held form
// makes a new one at each call and leaves it to the release pool, without an entry in
// gHeldNumbers.
BUXCNumber* DUVCNumber::number() const {
    if (!(iForm & kInPlace)) return iStore.value;
    BUXCNumber* made = newNumberOf(type(), iStore.data);
    return made ? BUXFAutorelease(made) : nullptr;
}

// The form decides what there is to give up. Reading iStore.value in a term holding its value
// would take the number's bits for a pointer. The pointer may still be null when no init method
// succeeded, hence the check.
void DUVCNumber::dealloc() {
    if (!(iForm & kInPlace)) {
        if (BUXCNumber* value = iStore.value) value->release();
        iStore.value = nullptr;
    } else {
        // Has to come before super::dealloc, while the address still belongs to this term.
        gHeldNumbers.dropFor(this);
    }
    super::dealloc();
}

// The kind shares iForm with the flag, so it must leave the top bit clear; type() gets it back by
// masking the flag off. The result is not pooled, unlike that of the numberWith methods.
DUVCNumber* DUVCNumber::newHolding(BUXTValueType type, BUXTNumberData data) {
    DUVCNumber* n = alloc();
    if (!n) return nullptr;
    n->iForm = kInPlace | type;
    n->iStore.data = data;
    return n;
}

DUVCNumber* DUVCNumber::newWithBool(bool value) {
    BUXTNumberData data;
    // Clears the whole union first, because mBool may cover only part of it and the remaining bits
    // would otherwise be undefined.
    data.mUint = 0;
    data.mBool = value ? 1 : 0;
    return newHolding(kBUXValueTypeBool, data);
}

DUVCNumber* DUVCNumber::newWithSint(int64_t value) {
    BUXTNumberData data;
    data.mSint = value;
    return newHolding(kBUXValueTypeSint, data);
}

DUVCNumber* DUVCNumber::newWithUint(uint64_t value) {
    BUXTNumberData data;
    data.mUint = value;
    return newHolding(kBUXValueTypeUint, data);
}

DUVCNumber* DUVCNumber::newWithReal(double value) {
    BUXTNumberData data;
    data.mReal = value;
    return newHolding(kBUXValueTypeReal, data);
}

int32_t DUVCNumber::compareTo(BUXBObject* other) {
    // The exact class is tested first, which settles the usual case without the subclass test.
    // Null and other classes give -1.
    if (!other || (other->class_() != staticClass() && !other->isSubclassOfClass(staticClass()))) return -1;
    const DUVCNumber* that = static_cast<DUVCNumber*>(other);
    const BUXTValueType ka = type();
    const BUXTValueType kb = that->type();
    const BUXTNumberData a = data();
    const BUXTNumberData b = that->data();
    const DUVTNumberHashRecord ra = DUVFNumberHashRecordOf(ka, a);
    const DUVTNumberHashRecord rb = DUVFNumberHashRecordOf(kb, b);
    // Equal records are equal numbers whatever their kinds (true, 1, 1u, 1.0). The records are
    // compared rather than their hash codes, so two numbers never compare equal by a collision.
    if (ra.mNegative == rb.mNegative && ra.mFraction == rb.mFraction && ra.mInteger == rb.mInteger) return 0;
    // Values of different kinds are compared in one common kind, chosen in the order real, signed,
    // unsigned. For example signed -1 against unsigned 1 is compared as signed and gives -1;
    // unsigned 5 against true is compared as unsigned, 5 against 1, and gives 1.
    BUXTValueType kind = ka;
    if (ka != kb) {
        if (ka == kBUXValueTypeReal || kb == kBUXValueTypeReal) kind = kBUXValueTypeReal;
        else if (ka == kBUXValueTypeSint || kb == kBUXValueTypeSint) kind = kBUXValueTypeSint;
        else if (ka == kBUXValueTypeUint || kb == kBUXValueTypeUint) kind = kBUXValueTypeUint;
        else kind = kBUXValueTypeBool;
    }
    switch (kind) {
        case kBUXValueTypeReal:
            // Reals whose records differ can still come out equal here, when they lie within
            // epsilon on either side of a fraction step.
            return compareReals(BUXFNumberReal(ka, a), BUXFNumberReal(kb, b));
        case kBUXValueTypeSint:
            return order(BUXFNumberSint(ka, a), BUXFNumberSint(kb, b));
        case kBUXValueTypeUint:
            return order(BUXFNumberUint(ka, a), BUXFNumberUint(kb, b));
        default: {
            // Two equal booleans have equal records and were answered above, so what is left is
            // true against false, and true is the greater.
            const bool x = BUXFNumberBool(ka, a);
            const bool y = BUXFNumberBool(kb, b);
            return x == y ? 0 : (x ? 1 : -1);
        }
    }
}

uint32_t DUVCNumber::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    const DUVTNumberHashRecord record = DUVFNumberHashRecordOf(type(), data());
    uint8_t bytes[16];
    DUVFNumberHashRecordBytes(&record, bytes);
    // The record goes out as one chunk of 16 bytes, so a term that hashes its parts through the
    // same feed gets the same result for 1 and 1.0.
    return feed(context, bytes, sizeof(bytes));
}

uint32_t DUVCNumber::hashCode() {
    const DUVTNumberHashRecord record = DUVFNumberHashRecordOf(type(), data());
    uint8_t bytes[16];
    DUVFNumberHashRecordBytes(&record, bytes);
    return BUXFComputeHashcode32(bytes, sizeof(bytes));
}

uint32_t DUVCNumber::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return BUXFNumberAppend(builder, type(), data());
}

BUXCString* DUVCNumber::toString() {
    if (!(iForm & kInPlace)) return iStore.value->toString();
    // As BUXCNumber::toString makes it.
    BUXCStringBuilder* builder = BUXCStringBuilder::alloc();
    // The init result replaces the pointer, since a failed init gives nothing and the allocated
    // object must not be used after it.
    if (builder) builder = builder->initWithCapacity(128);
    if (!builder) return nullptr;
    BUXCString* text = BUXFNumberAppend(builder, type(), iStore.data) == kBUXStatusOK ? builder->toString() : nullptr;
    // The builder is owned here and is released whether or not the append succeeded.
    builder->release();
    return text;
}

bool DUVCNumber::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    if (!(iForm & kInPlace)) return coder->encodeObject(iStore.value);
    // The same record as the referring form's number, from a number made for the write.
    BUXCNumber* number = newNumberOf(type(), iStore.data);
    // The temporary number is released straight after the write. Going through value() would
    // instead keep one in gHeldNumbers for as long as the term lives.
    const bool ok = number && coder->encodeObject(number);
    if (number) number->release();
    return ok;
}

DUVCNumber* DUVCNumber::initWithCoder(BUXBDecoder* coder) {
    BUXCNumber* value = decodeObjectOfClass<BUXCNumber>(coder);
    if (!value) return failed(this);
    // A decoded term holds its value when a number made from it writes the same record again (a
    // kind that is known, a boolean's bits 0 or 1); the decoded number goes with its pool.
    const BUXTValueType type = value->type();
    const BUXTNumberData data = value->data();
    // A boolean whose bits are 2, for instance, would be written back as plain true with bits 1,
    // so such a number stays wrapped as it was decoded.
    const bool known = type == kBUXValueTypeSint || type == kBUXValueTypeUint || type == kBUXValueTypeReal ||
                       (type == kBUXValueTypeBool && data.mUint <= 1);
    // A term that already refers to a number also goes this way, because initWithValue releases
    // the old one; storing bits over the pointer would lose that reference.
    if (!known || iStore.value) return initWithValue(value);
    iForm = kInPlace | type;
    iStore.data = data;
    return this;
}

DUVCNumber* DUVCNumber::initWithValue(BUXCNumber* value) {
    if (!value) return failed(this);
    // The retain comes before adoptValue releases the old number, so passing the number the term
    // already wraps does not destroy it.
    value->retain();
    return adoptValue(value);
}

// Consumes the caller's reference, so a borrowed number must be retained first. It reads iStore as
// a pointer and leaves iForm alone, which means the term must be in the referring form, as it is
// after alloc.
DUVCNumber* DUVCNumber::adoptValue(BUXCNumber* made) {
    if (!made) return failed(this);
    if (BUXCNumber* old = iStore.value) old->release();
    iStore.value = made;
    return this;
}

// This and the three init methods after it pass a failed allocation or init on as null, and
// adoptValue turns that into a failed term.
DUVCNumber* DUVCNumber::initWithBool(bool value) {
    BUXCNumber* n = BUXCNumber::alloc();
    return adoptValue(n ? n->initWithBool(value) : nullptr);
}

DUVCNumber* DUVCNumber::initWithSint(int64_t value) {
    BUXCNumber* n = BUXCNumber::alloc();
    return adoptValue(n ? n->initWithSint(value) : nullptr);
}

DUVCNumber* DUVCNumber::initWithUint(uint64_t value) {
    BUXCNumber* n = BUXCNumber::alloc();
    return adoptValue(n ? n->initWithUint(value) : nullptr);
}

DUVCNumber* DUVCNumber::initWithReal(double value) {
    BUXCNumber* n = BUXCNumber::alloc();
    return adoptValue(n ? n->initWithReal(value) : nullptr);
}

// The numberWith methods make the referring form and hand it to the release pool; a caller that
// keeps the term must retain it.
DUVCNumber* DUVCNumber::numberWithValue(BUXCNumber* value) {
    DUVCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithValue(value)) : nullptr;
}

DUVCNumber* DUVCNumber::numberWithBool(bool value) {
    DUVCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithBool(value)) : nullptr;
}

DUVCNumber* DUVCNumber::numberWithSint(int64_t value) {
    DUVCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithSint(value)) : nullptr;
}

DUVCNumber* DUVCNumber::numberWithUint(uint64_t value) {
    DUVCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithUint(value)) : nullptr;
}

DUVCNumber* DUVCNumber::numberWithReal(double value) {
    DUVCNumber* n = alloc();
    return n ? BUXFAutorelease(n->initWithReal(value)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCSymbol

int32_t DUVCSymbol::compareTo(BUXBObject* other) {
    // Null and unrelated objects give 1 here, where the number, binary and GUID terms give -1.
    if (!other) return 1;
    if (other->class_() == staticClass()) return iString->compareToString(static_cast<DUVCSymbol*>(other)->iString.get());
    // A bare string is compared with the name directly, so a symbol can be matched against text
    // without making a second symbol.
    if (other->isSubclassOfClass(BUXCString::staticClass())) return iString->compareToString(static_cast<BUXCString*>(other));
    if (other->isSubclassOfClass(staticClass())) return iString->compareToString(static_cast<DUVCSymbol*>(other)->iString.get());
    return 1;
}

// Reads the name without a check, so an init method must have succeeded before a symbol is hashed,
// compared or printed.
uint32_t DUVCSymbol::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, iString->chars(), iString->length()) : 0;
}

static_assert(sizeof(void*) != 8 || sizeof(DUVCSymbol) == 32, "a symbol's hash takes no room of its own");

uint32_t DUVCSymbol::hashCode() {
    // As the name's own cache: written at most with one value, so a relaxed access will do.
    std::atomic_ref<uint32_t> cache(iHash);
    uint32_t hash = cache.load(std::memory_order_relaxed);
    // Zero means not computed yet. A name whose hash really is 0 is asked again each time, which
    // costs time but gives the same answer. Threads that meet here together store the same value.
    if (hash == 0) {
        hash = iString->hashCode();
        cache.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

uint32_t DUVCSymbol::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->append(iString.get());
}

bool DUVCSymbol::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iString.get()); }

DUVCSymbol* DUVCSymbol::initWithCoder(BUXBDecoder* coder) { return initWithValue(decodeObjectOfClass<BUXCString>(coder)); }

DUVCSymbol* DUVCSymbol::init() { return initWithValue(BUXFUniqueString()); }

DUVCSymbol* DUVCSymbol::initWithValue(BUXCString* name) {
    if (!name) return failed(this);
    // Shares the caller's string, taking a reference of its own. iHash is not reset, so the name
    // has to be set before the hash is first asked.
    iString.reset(name);
    return this;
}

DUVCSymbol* DUVCSymbol::initWithChars(const char* name) {
    BUXCString* s = name ? BUXCString::alloc() : nullptr;
    if (!s || !(s = s->initWithChars(name))) return failed(this);
    // The string comes with the reference from alloc, which adopt takes over; reset would add a
    // second one that nobody releases.
    iString = BUXTRef<BUXCString>::adopt(s);
    return this;
}

DUVCSymbol* DUVCSymbol::symbol() {
    DUVCSymbol* s = alloc();
    return s ? BUXFAutorelease(s->init()) : nullptr;
}

DUVCSymbol* DUVCSymbol::symbolWithValue(BUXCString* name) {
    DUVCSymbol* s = alloc();
    return s ? BUXFAutorelease(s->initWithValue(name)) : nullptr;
}

DUVCSymbol* DUVCSymbol::symbolWithChars(const char* name) {
    DUVCSymbol* s = alloc();
    return s ? BUXFAutorelease(s->initWithChars(name)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCString

namespace {

// The form holding its text: the text follows the hash, in the union's place and past the
// class's own size, in one small block. Not a class of its own to the object model (it answers
// DUVCString's class), so class tests, coding and printing treat both forms alike.
class DUVCInPlaceString final : public DUVCString {
public:
    // Where the text starts: right after the hash, which opens the union, the last field.
    static size_t textOffset() { return sizeof(DUVCString) - sizeof(Store) + sizeof(uint32_t); }
    // One more byte is counted for the closing NUL, and the block is never smaller than the class
    // itself. On 64-bit processors the text starts at 32 - 8 + 4 = 28, so a text of 3 bytes needs
    // 28 + 3 + 1 = 32 and one of 10 bytes needs 39.
    static size_t blockSize(uint64_t length) {
        const size_t used = textOffset() + size_t(length) + 1;
        return used > sizeof(DUVCString) ? used : sizeof(DUVCString);
    }

    // Expects a block of blockSize(length) bytes and a length that leaves the flag bit clear;
    // newWithBytes_length sees to both. The hash is computed once here, as the text does not
    // change afterwards.
    DUVCInPlaceString(const char* bytes, uint64_t length) {
        iForm = kInPlace | uint32_t(length);
        iStore.hash = BUXFComputeHashcode32(bytes, length);
        char* text = const_cast<char*>(heldText());
        // An empty text may come with a null pointer, which must not be passed to memcpy.
        if (length) std::memcpy(text, bytes, size_t(length));
        // The NUL lets chars() serve as a C string. The text may contain NULs of its own, so its
        // extent is given by length().
        text[length] = 0;
    }

    // Needed because DUVCString::dealloc would release iStore.value, which here is made of the
    // hash and, on 64-bit processors, the first text bytes.
    void dealloc() override;
};

// A field added to this class would lie where the text is written.
static_assert(sizeof(DUVCInPlaceString) == sizeof(DUVCString), "the held text needs no fields of its own");
static_assert(sizeof(void*) != 8 || sizeof(DUVCString) == 32, "a string term is 32 bytes on 64-bit processors");
static_assert(sizeof(void*) != 4 || sizeof(DUVCString) == 20, "a string term is 20 bytes on 32-bit processors");

// The size is read before the destructor runs, while iForm is still valid, and must equal the size
// used for the allocation. The inherited dealloc is not called, since the block came from the
// small block allocator and goes back there.
void DUVCInPlaceString::dealloc() {
    gHeldStrings.dropFor(this);
    const size_t size = blockSize(length());
    this->~DUVCInPlaceString();
    BUXFSmallBlockFree(this, size);
}

}  // namespace

// Passes on the stored hash, so making the string does not hash the text again.
BUXCString* DUVCString::heldValue() const {
    return gHeldStrings.fetchOrMake(
        this, [this] { return BUXCString::newCompactWithBytes_length_hash(heldText(), length(), iStore.hash); });
}

BUXCString* DUVCString::text() const {
    if (!(iForm & kInPlace)) return iStore.value;
    BUXCString* made = BUXCString::newCompactWithBytes_length_hash(heldText(), length(), iStore.hash);
    return made ? BUXFAutorelease(made) : nullptr;
}

DUVCString* DUVCString::newWithBytes_length(const char* bytes, uint64_t length) {
    // Null is accepted only for an empty text. The upper limit keeps the length clear of the flag
    // bit in iForm.
    if ((!bytes && length) || length > kInPlaceMax) return nullptr;
    void* block = BUXFSmallBlockAlloc(DUVCInPlaceString::blockSize(length));
    return block ? ::new (block) DUVCInPlaceString(bytes, length) : nullptr;
}

bool DUVCString::hasSameText(const DUVCString* other) const {
    if (this == other) return true;
    if (!other) return false;
    // Two terms sharing one string need no comparison of bytes. Both forms are tested first
    // because the union holds a pointer only in the referring form; on 32-bit processors two held
    // texts with colliding hashes would otherwise look like the same string.
    if (!(iForm & kInPlace) && !(other->iForm & kInPlace) && iStore.value == other->iStore.value) return true;
    const uint64_t n = length();
    // Length and hash turn away most differing texts cheaply; the bytes still decide, since
    // different texts can share a hash.
    return n == other->length() && textHash() == other->textHash() && std::memcmp(chars(), other->chars(), size_t(n)) == 0;
}

uint32_t DUVCString::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, chars(), length()) : 0;
}

uint32_t DUVCString::hashCode() { return textHash(); }

uint32_t DUVCString::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = builder->appendWithChars("\"");
    // The text is passed with its length, so a NUL inside it does not cut it short. The first
    // failing append ends the work, and what was already appended stays in the builder.
    if (status == kBUXStatusOK) status = builder->appendLiteralWithBytes_length(chars(), length());
    if (status == kBUXStatusOK) status = builder->appendWithChars("\"");
    return status;
}

bool DUVCString::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    if (!(iForm & kInPlace)) return coder->encodeObject(iStore.value);
    // The same record as the referring form's string, from a string made for the write.
    BUXCString* text = BUXCString::newCompactWithBytes_length_hash(heldText(), length(), iStore.hash);
    // The string made for the write is released here and never enters gHeldStrings.
    const bool ok = text && coder->encodeObject(text);
    if (text) text->release();
    return ok;
}

// Decoding a string gives the referring form, unlike decoding a number, which normally gives the
// held one.
DUVCString* DUVCString::initWithCoder(BUXBDecoder* coder) { return initWithValue(decodeObjectOfClass<BUXCString>(coder)); }

// Runs for the referring form alone, since the in-place class overrides it; that is why
// iStore.value can be read without testing iForm.
void DUVCString::dealloc() {
    if (BUXCString* value = iStore.value) value->release();
    iStore.value = nullptr;
    super::dealloc();
}

DUVCString* DUVCString::initWithValue(BUXCString* value) {
    if (!value) return failed(this);
    // Retaining before the release below keeps the string alive when the term is given the one it
    // already wraps.
    value->retain();
    if (BUXCString* old = iStore.value) old->release();
    iStore.value = value;
    return this;
}

DUVCString* DUVCString::initWithChars(const char* text) {
    BUXCString* s = text ? BUXCString::alloc() : nullptr;
    if (!s || !(s = s->initWithChars(text))) return failed(this);
    // The old string goes only once the new one exists. The new one already carries the reference
    // from alloc, so it is not retained again.
    if (BUXCString* old = iStore.value) old->release();
    iStore.value = s;
    return this;
}

DUVCString* DUVCString::stringWithValue(BUXCString* value) {
    DUVCString* s = alloc();
    return s ? BUXFAutorelease(s->initWithValue(value)) : nullptr;
}

DUVCString* DUVCString::stringWithChars(const char* text) {
    DUVCString* s = alloc();
    return s ? BUXFAutorelease(s->initWithChars(text)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCBinary

int32_t DUVCBinary::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return -1;
    BUXCData* a = iValue.get();
    BUXCData* b = static_cast<DUVCBinary*>(other)->iValue.get();
    // Equal bytes are answered here without asking the data objects for an order. The test for
    // length 0 keeps memcmp from being given the pointers of empty data, which may be null.
    if (a->length() == b->length() && (a->length() == 0 || memcmp(a->bytes(), b->bytes(), a->length()) == 0)) return 0;
    return a->compareTo(b);
}

uint32_t DUVCBinary::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return iValue->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCBinary::hashCode() { return iValue->hashCode(); }

uint32_t DUVCBinary::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    // The Base64 text is made before anything is appended, so running out of memory here leaves
    // the builder as it was.
    BUXCString* text = BUXFBase64EncodeIntoString(iValue->bytes(), iValue->length());
    if (!text) return kBUXStatusNoMemory;
    uint32_t status = builder->appendWithChars("'binary(\"");
    if (status == kBUXStatusOK) status = builder->append(text);
    if (status == kBUXStatusOK) status = builder->appendWithChars("\")");
    return status;
}

bool DUVCBinary::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iValue.get()); }

// If no data object can be decoded, initWithValue receives null and fails the term.
DUVCBinary* DUVCBinary::initWithCoder(BUXBDecoder* coder) { return initWithValue(decodeObjectOfClass<BUXCData>(coder)); }

DUVCBinary* DUVCBinary::initWithValue(BUXCData* value) {
    if (!value) return failed(this);
    iValue.reset(value);
    return this;
}

DUVCBinary* DUVCBinary::binaryWithValue(BUXCData* value) {
    DUVCBinary* b = alloc();
    return b ? BUXFAutorelease(b->initWithValue(value)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCGuid

int32_t DUVCGuid::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return -1;
    // Compares the 16 bytes as unsigned values from the first on, so the first differing byte
    // decides; sign is needed because memcmp may return any positive or negative number.
    return sign(memcmp(iValue->bytes(), static_cast<DUVCGuid*>(other)->iValue->bytes(), 16));
}

uint32_t DUVCGuid::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return iValue->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCGuid::hashCode() { return iValue->hashCode(); }

uint32_t DUVCGuid::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    // As with binaries, the text is made first, so a failure adds nothing to the builder.
    BUXCString* text = iValue->toString();
    if (!text) return kBUXStatusNoMemory;
    uint32_t status = builder->appendWithChars("'guid(\"");
    if (status == kBUXStatusOK) status = builder->append(text);
    if (status == kBUXStatusOK) status = builder->appendWithChars("\")");
    return status;
}

bool DUVCGuid::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iValue.get()); }

DUVCGuid* DUVCGuid::initWithCoder(BUXBDecoder* coder) { return initWithValue(decodeObjectOfClass<BUXCGuid>(coder)); }

DUVCGuid* DUVCGuid::init() {
    BUXCGuid* g = BUXCGuid::alloc();
    if (!g || !(g = g->init())) return failed(this);
    // Takes over the reference from alloc, whereas initWithValue below adds one to a GUID that the
    // caller keeps.
    iValue = BUXTRef<BUXCGuid>::adopt(g);
    return this;
}

DUVCGuid* DUVCGuid::initWithValue(BUXCGuid* value) {
    if (!value) return failed(this);
    iValue.reset(value);
    return this;
}

DUVCGuid* DUVCGuid::guidWithValue(BUXCGuid* value) {
    DUVCGuid* g = alloc();
    return g ? BUXFAutorelease(g->initWithValue(value)) : nullptr;
}

// Each call makes a new term over a newly generated GUID; nothing is shared between calls.
DUVCGuid* DUVCGuid::staticGuid() {
    DUVCGuid* g = alloc();
    return g ? BUXFAutorelease(g->init()) : nullptr;
}
