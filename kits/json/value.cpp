/*
 * Implements the tree of JSON values on foundation objects: a frame wraps an object map from
 * labels to values, an array wraps an object list, and number and string atoms wrap one object
 * each. Containers forward their operations to the wrapped collection. A failed initialiser
 * releases the object it was called on and returns null, so a caller must drop the pointer and not
 * release it again. Encoding writes a container's count and then its members, and decoding reads
 * them back in the same order, testing the class of what arrives before it is stored.
 */
#include "json/value.h"

#include "bux/deque.h"
#include "bux/list.h"
#include "bux/object_map.h"

BUX_IMPLEMENT_CLASS(YOXBValue, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXCFrame, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXCArray, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXBAtom, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXCNumber, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXCString, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(YOXCNull, &BUXPEncodable);

namespace {

// Containers decoded from a stream start with at most this much room and grow as members
// arrive, so a forged count cannot make them allocate.
constexpr uint64_t kDecodedCapacityMax = 1024;

// The subclass test lets frames, arrays and atoms through alike, and null answers false. Callers
// therefore need no null check of their own before storing a decoded or passed-in object.
bool IsValue(BUXBObject* object) {
    return object && object->isSubclassOfClass(YOXBValue::staticClass());
}

// The coder form of the frame and the array: the member count, then each member. Makes the
// container with room for at most kDecodedCapacityMax members and reads each with `member`, which
// answers whether it was read and stored; releases the container and gives nothing when a step
// fails.
template <class C, class Member>
C* DecodeMembers(C* container, BUXBDecoder* coder, Member member) {
    uint64_t n = 0;
    if (!coder->decodeUint64(&n)) {
        container->release();
        return nullptr;
    }
    // No release here, unlike the other failure paths: initWithCapacity has already released the
    // container when it gives null. The cap limits the starting room and not the loop, so a count
    // of 5000 starts with room for 1024 and still reads 5000 members, while a count of 3 starts
    // with room for 3.
    if (!container->initWithCapacity(n < kDecodedCapacityMax ? n : kDecodedCapacityMax)) return nullptr;
    // A count larger than the real content ends at the first member that cannot be read. The
    // container is then released with what it holds, so a caller gets a complete container or
    // nothing.
    for (uint64_t i = 0; i < n; ++i) {
        if (!member()) {
            container->release();
            return nullptr;
        }
    }
    return container;
}

// The number and string atoms each wrap one foundation value, held retained and written to a
// coder as one object; these serve both.

// Holds the value in the atom's slot; releases the atom and gives nothing when the value is
// missing.
template <class Atom, class Value>
Atom* HoldValue(Atom* atom, BUXTRef<Value>* slot, Value* value) {
    if (!value) {
        atom->release();
        return nullptr;
    }
    slot->reset(value);
    return atom;
}

// The coder's next object when it is an instance of the value's class, else nothing.
template <class Value>
Value* DecodedValue(BUXBDecoder* coder) {
    BUXBObject* object = coder->decodeObject();
    // An object of another class turns into null here, which HoldValue then treats as a missing
    // value. A wrong type in the stream thus fails the atom's initWithCoder and does not leave a
    // miscast pointer in its slot.
    return object && object->isSubclassOfClass(Value::staticClass()) ? static_cast<Value*>(object) : nullptr;
}

// A new atom on the value in the current pool; nothing when the value is missing or memory runs
// out.
template <class Atom, class Value>
Atom* AtomWithValue(Value* value) {
    Atom* atom = Atom::alloc();
    // When initWithValue fails it has released the atom, and its null goes on through
    // BUXFAutorelease. The array and frame factories lean on the same pass-through.
    return atom ? BUXFAutorelease(atom->initWithValue(value)) : nullptr;
}

}  // namespace

// --- YOXBValue ---

YOXCFrame* YOXBValue::asFrame() { return isFrame() ? static_cast<YOXCFrame*>(this) : nullptr; }
// The kind test guards the static_cast, so asking a frame for its array gives null. Reaching a
// number from a plain value takes two steps, asAtom and then asNumber, each of which can give
// null.
YOXCArray* YOXBValue::asArray() { return isArray() ? static_cast<YOXCArray*>(this) : nullptr; }
YOXBAtom* YOXBValue::asAtom() { return isAtom() ? static_cast<YOXBAtom*>(this) : nullptr; }

// The base pair writes nothing and reads nothing, which keeps the coder's position in step for a
// value without content. A subclass that overrides one of the two must override the other to
// match.
bool YOXBValue::encodeWithCoder(BUXBEncoder*) { return true; }
YOXBValue* YOXBValue::initWithCoder(BUXBDecoder*) { return static_cast<YOXBValue*>(init()); }

// --- YOXCFrame ---

YOXCFrame* YOXCFrame::initWithCapacity(uint64_t capacity) {
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    map = map ? map->initWithCapacity(capacity) : nullptr;
    if (!map) {
        release();
        return nullptr;
    }
    // The map was allocated just above and belongs to this frame, hence adopt; HoldValue uses
    // reset instead because its value comes from the caller.
    iValues = BUXTRef<BUXCObjectMap>::adopt(map);
    return this;
}

YOXCFrame* YOXCFrame::frameWithCapacity(uint64_t capacity) {
    YOXCFrame* frame = alloc();
    return frame ? BUXFAutorelease(frame->initWithCapacity(capacity)) : nullptr;
}

YOXCFrame* YOXCFrame::frame() { return frameWithCapacity(8); }

// The methods from here on use iValues without a check, so the frame must first have come through
// initWithCapacity, directly or by way of frameWithCapacity or initWithCoder.
BUXCObjectDeque* YOXCFrame::allPairs() { return iValues->allPairs(); }
BUXCObjectDeque* YOXCFrame::allLabels() { return iValues->allKeys(); }
BUXCObjectDeque* YOXCFrame::allValues() { return iValues->allObjects(); }

YOXBValue* YOXCFrame::fetchAtIndex_label(uint64_t index, BUXCString** label) {
    BUXBObject* key = nullptr;
    BUXBObject* value = iValues->fetchAtIndex_key(index, &key);
    // A caller that wants just the value may pass null for label. Otherwise *label is written on
    // every call, and is null if the map set no key. The cast to a string holds because
    // store_forLabel takes string labels and decoding tests the label's class.
    if (label) *label = static_cast<BUXCString*>(key);
    return static_cast<YOXBValue*>(value);
}

YOXBValue* YOXCFrame::fetchAtIndex(uint64_t index) { return static_cast<YOXBValue*>(iValues->fetchAtIndex(index)); }

YOXBValue* YOXCFrame::fetchForLabel(BUXCString* label) {
    return label ? static_cast<YOXBValue*>(iValues->fetchForKey(label)) : nullptr;
}

uint32_t YOXCFrame::store_forLabel(YOXBValue* value, BUXCString* label) {
    // Null arguments are turned away before the map is touched. A null label is reported
    // differently by removeForLabel, which answers kBUXStatusNotFound, as for a label that is not
    // there.
    if (!value || !label) return kBUXStatusMissingArgument;
    return iValues->store_forKey(value, label);
}

uint32_t YOXCFrame::removeForLabel(BUXCString* label) {
    return label ? iValues->removeForKey(label) : kBUXStatusNotFound;
}

uint32_t YOXCFrame::removeAtIndex(uint64_t index) { return iValues->removeAtIndex(index); }
uint32_t YOXCFrame::remove(YOXBValue* value) { return iValues->remove(value); }
bool YOXCFrame::containsLabel(BUXCString* label) { return label && iValues->containsKey(label); }
bool YOXCFrame::contains(YOXBValue* value) { return iValues->contains(value); }
uint64_t YOXCFrame::count() { return iValues->count(); }
void YOXCFrame::clear() { iValues->clear(); }

bool YOXCFrame::encodeWithCoder(BUXBEncoder* coder) {
    uint64_t n = iValues->count();
    if (!coder->encodeUint64(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* label = nullptr;
        BUXBObject* value = iValues->fetchAtIndex_key(i, &label);
        // The label goes before its value, the order initWithCoder reads. A failure stops at once
        // and leaves the count and earlier pairs already written, so the output is unusable after
        // false.
        if (!coder->encodeObject(label) || !coder->encodeObject(value)) return false;
    }
    return true;
}

YOXCFrame* YOXCFrame::initWithCoder(BUXBDecoder* coder) {
    return DecodeMembers(this, coder, [&] {
        BUXBObject* label = coder->decodeObject();
        // With no label the value is not decoded and stays null, so the test below fails and
        // DecodeMembers gives up on the whole frame.
        BUXBObject* value = label ? coder->decodeObject() : nullptr;
        return label && label->isSubclassOfClass(BUXCString::staticClass()) && IsValue(value) &&
               iValues->store_forKey(value, label) == kBUXStatusOK;
    });
}

// --- YOXCArray ---

YOXCArray* YOXCArray::initWithCapacity(uint64_t capacity) {
    BUXCObjectList* list = BUXCObjectList::alloc();
    list = list ? list->initWithCapacity(capacity) : nullptr;
    if (!list) {
        release();
        return nullptr;
    }
    iValues = BUXTRef<BUXCObjectList>::adopt(list);
    return this;
}

YOXCArray* YOXCArray::initFromList(BUXCObjectList* list) {
    // A null list counts as empty and gives an empty array, not a failure.
    uint64_t n = list ? list->count() : 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!IsValue(list->atIndex(i))) {
            release();
            return nullptr;
        }
    }
    // The members are tested before any room is made, so one wrong object rejects the list as a
    // whole. The count comes from a list already in memory, so it is used uncapped, unlike a
    // decoded one.
    if (!initWithCapacity(n)) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        if (iValues->append(list->atIndex(i)) != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

YOXCArray* YOXCArray::initWithValues_length(YOXBValue* const* values, uint64_t count) {
    // With a count of 0 the pointer is not read, so it may be null and the result is an empty
    // array.
    for (uint64_t i = 0; i < count; ++i) {
        if (!IsValue(values[i])) {
            release();
            return nullptr;
        }
    }
    if (!initWithCapacity(count)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (iValues->append(values[i]) != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

YOXCArray* YOXCArray::initWithValue_and(YOXBValue* first, va_list rest) {
    va_list counting;
    // The arguments are walked twice, first to test and count them and then to append them. va_arg
    // uses up the list it reads, so the first walk needs its own copy.
    va_copy(counting, rest);
    uint64_t n = 0;
    bool ok = IsValue(first);
    if (ok) {
        n = 1;
        // The arguments must end with a null pointer, as nothing else stops this walk. For a, b,
        // null the count goes from 1 to 2 and the array gets room for 2. A null first argument
        // fails IsValue, so an empty array cannot be made this way.
        while (BUXBObject* v = va_arg(counting, YOXBValue*)) {
            if (!IsValue(v)) ok = false;
            ++n;
        }
    }
    va_end(counting);
    if (!ok || !initWithCapacity(n)) {
        // If a value was rejected, initWithCapacity did not run and the array must be released
        // here. If initWithCapacity itself failed, it has released the array, and a second release
        // would be one too many.
        if (!ok) release();
        return nullptr;
    }
    for (YOXBValue* v = first; v; v = va_arg(rest, YOXBValue*)) {
        if (iValues->append(v) != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

YOXCArray* YOXCArray::initWithValues(YOXBValue* first, ...) {
    va_list rest;
    va_start(rest, first);
    YOXCArray* result = initWithValue_and(first, rest);
    va_end(rest);
    return result;
}

YOXCArray* YOXCArray::arrayWithCapacity(uint64_t capacity) {
    YOXCArray* a = alloc();
    return a ? BUXFAutorelease(a->initWithCapacity(capacity)) : nullptr;
}

YOXCArray* YOXCArray::arrayFromList(BUXCObjectList* list) {
    YOXCArray* a = alloc();
    return a ? BUXFAutorelease(a->initFromList(list)) : nullptr;
}

YOXCArray* YOXCArray::arrayWithValues_length(YOXBValue* const* values, uint64_t count) {
    YOXCArray* a = alloc();
    return a ? BUXFAutorelease(a->initWithValues_length(values, count)) : nullptr;
}

YOXCArray* YOXCArray::arrayWithValues(YOXBValue* first, ...) {
    YOXCArray* a = alloc();
    if (!a) return nullptr;
    va_list rest;
    va_start(rest, first);
    a = a->initWithValue_and(first, rest);
    // Runs on success and failure alike, since va_start must be paired with va_end before
    // returning. The earlier return for a failed alloc comes before va_start and needs none.
    va_end(rest);
    return BUXFAutorelease(a);
}

// The cast relies on what was let in: the initialisers test each member with IsValue, and the
// inserting methods take YOXBValue pointers.
YOXBValue* YOXCArray::atIndex(uint64_t index) { return static_cast<YOXBValue*>(iValues->atIndex(index)); }
uint32_t YOXCArray::removeAtIndex(uint64_t index) { return iValues->removeAtIndex(index); }
uint32_t YOXCArray::remove(YOXBValue* value) { return iValues->remove(value); }
uint32_t YOXCArray::insert_atIndex(YOXBValue* value, uint64_t index) { return iValues->insert_atIndex(value, index); }
uint32_t YOXCArray::append(YOXBValue* value) { return iValues->append(value); }
uint32_t YOXCArray::prepend(YOXBValue* value) { return iValues->prepend(value); }
uint64_t YOXCArray::count() { return iValues->count(); }

bool YOXCArray::encodeWithCoder(BUXBEncoder* coder) {
    uint64_t n = iValues->count();
    if (!coder->encodeUint64(n)) return false;
    for (uint64_t i = 0; i < n; ++i)
        if (!coder->encodeObject(iValues->atIndex(i))) return false;
    return true;
}

YOXCArray* YOXCArray::initWithCoder(BUXBDecoder* coder) {
    return DecodeMembers(this, coder, [&] {
        BUXBObject* value = coder->decodeObject();
        // A failed decode gives null, which IsValue rejects, so it ends the array just as an
        // object of a foreign class does.
        return IsValue(value) && iValues->append(value) == kBUXStatusOK;
    });
}

// --- atoms ---

YOXCNumber* YOXBAtom::asNumber() { return isNumber() ? static_cast<YOXCNumber*>(this) : nullptr; }
YOXCString* YOXBAtom::asString() { return isString() ? static_cast<YOXCString*>(this) : nullptr; }
YOXCNull* YOXBAtom::asNull() { return isNull() ? static_cast<YOXCNull*>(this) : nullptr; }

YOXCNumber* YOXCNumber::initWithValue(BUXCNumber* number) { return HoldValue(this, &iValue, number); }

YOXCNumber* YOXCNumber::numberWithValue(BUXCNumber* number) { return AtomWithValue<YOXCNumber>(number); }

bool YOXCNumber::encodeWithCoder(BUXBEncoder* coder) { return coder->encodeObject(iValue.get()); }

// DecodedValue gives null for a missing or foreign object, and initWithValue then releases this
// atom and returns null. The string atom below follows the same path.
YOXCNumber* YOXCNumber::initWithCoder(BUXBDecoder* coder) { return initWithValue(DecodedValue<BUXCNumber>(coder)); }

YOXCString* YOXCString::initWithValue(BUXCString* string) { return HoldValue(this, &iValue, string); }

YOXCString* YOXCString::stringWithValue(BUXCString* string) { return AtomWithValue<YOXCString>(string); }

bool YOXCString::encodeWithCoder(BUXBEncoder* coder) { return coder->encodeObject(iValue.get()); }

YOXCString* YOXCString::initWithCoder(BUXBDecoder* coder) { return initWithValue(DecodedValue<BUXCString>(coder)); }

YOXCNull* YOXCNull::null() { return BUXFAutorelease(new_()); }
