/*
 * Implements a map keyed by object identity, and a set layered on top of it. Keyed shelf
 * operations turn the key object into its address, look that address up in one object table and
 * work on the two-slot record found there; positions, order and capacity are the table's own. The
 * pile keeps no storage except a shelf in which an object is both key and value, so its calls pass
 * down two levels. Both can be used only after an initialiser has returned non-null, because the
 * methods use the inner container without testing it.
 */
#include "bux/shelf.h"

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/keyed_coding.h"
#include "bux/object_table.h"
#include "bux/tuple.h"

BUX_IMPLEMENT_CLASS(BUXCObjectShelf, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCObjectPile, &BUXPEncodable, &BUXPCopyable);

namespace {

// Slot numbers inside a record. Records are created with room for exactly these two, so a third
// slot would also need a larger capacity in `store_forKey` and in `initWithCopy_deep`.
constexpr uint64_t kKeySlot = 0;
constexpr uint64_t kValueSlot = 1;

// An address can serve as the key because the record filed under it retains the key object: while
// the entry exists, that memory cannot be reused for another object, so two keys held at once
// never collide. Null converts to 0 and is looked up like other keys.
uint64_t shelfKeyOf(BUXBObject* object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

BUXCObjectTuple* recordOf(BUXBObject* object) { return static_cast<BUXCObjectTuple*>(object); }

// Caller functions see the records' values, never the records.
struct MatchOnValue {
    BUXTMatchFunction mFunction;
    void* mContext;
    // `self` is the adapter that the calling method built on its own stack and passed as the
    // table's context. It is valid only while that call runs, so such an adapter must not go to
    // anything that keeps the pointer.
    static bool call(BUXBObject* record, void* self) {
        MatchOnValue* m = static_cast<MatchOnValue*>(self);
        return m->mFunction(recordOf(record)->fetchAtIndex(kValueSlot), m->mContext);
    }
};

struct IterateOnValue {
    BUXTIterateFunction mFunction;
    void* mContext;
    static void call(BUXBObject* record, void* self) {
        IterateOnValue* it = static_cast<IterateOnValue*>(self);
        it->mFunction(recordOf(record)->fetchAtIndex(kValueSlot), it->mContext);
    }
};

BUXCObjectTable* newTable(uint64_t capacity) {
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    return table ? table->initWithCapacity(capacity) : nullptr;
}

// The caller owns the result, which is why it is taken with `adopt`. When `initWithCapacity`
// cannot get its table it has already released the shelf, so the null is passed on with nothing
// left to clean up.
BUXCObjectShelf* newShelf(uint64_t capacity) {
    BUXCObjectShelf* shelf = BUXCObjectShelf::alloc();
    return shelf ? shelf->initWithCapacity(capacity) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BUXCObjectShelf

bool BUXCObjectShelf::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    // Null has to be refused here: the table receives `MatchOnValue::call`, which is not null, and
    // would end up calling through the null pointer inside the adapter.
    if (!function) return false;
    MatchOnValue match{function, context};
    return iTable->removeFirstMatchWithFunction_andContext(MatchOnValue::call, &match);
}

BUXBObject* BUXCObjectShelf::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    if (!function) return nullptr;
    MatchOnValue match{function, context};
    BUXBObject* record = iTable->iterateUntilMatchWithFunction_andContext(MatchOnValue::call, &match);
    // Null therefore means either that nothing matched or that the matching entry holds a null
    // value.
    return record ? recordOf(record)->fetchAtIndex(kValueSlot) : nullptr;
}

void BUXCObjectShelf::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    if (!function) return;
    IterateOnValue iterate{function, context};
    iTable->iterateWithFunction_andContext(IterateOnValue::call, &iterate);
}

void BUXCObjectShelf::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    // The callback is handed over without an adapter. It fires during later changes, when an
    // adapter on this method's stack would be gone, so it sees the table's records and not the
    // values.
    iTable->setChangeCallback_withContext(callback, context);
}

namespace {

// Collects one slot of the records in table order. Null entries are left out, so the result can be
// shorter than `count()`, and positions in `allKeys` and `allValues` need not correspond: with
// three entries of which the second has a null value, `allKeys` gives three objects and
// `allValues` two, the third value then being at index 1.
BUXCObjectDeque* slotsOf(BUXCObjectTable* table, uint64_t slot) {
    uint64_t n = table->count();
    BUXCObjectDeque* deque = BUXCObjectDeque::dequeWithCapacity(n);
    if (!deque) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* object = recordOf(table->fetchAtIndex(i))->fetchAtIndex(slot);
        if (object && deque->append(object) != kBUXStatusOK) return nullptr;
    }
    return deque;
}

}  // namespace

BUXCObjectDeque* BUXCObjectShelf::allKeys() { return slotsOf(iTable, kKeySlot); }

BUXCObjectDeque* BUXCObjectShelf::allValues() { return slotsOf(iTable, kValueSlot); }

void BUXCObjectShelf::rotateBy(uint64_t n) { iTable->rotateBy(n); }

// Past the end `*key` is left untouched, so a caller that wants to tell a null value from a
// missing entry sets it beforehand and inspects it afterwards.
BUXBObject* BUXCObjectShelf::fetchAtIndex_key(uint64_t position, BUXBObject** key) {
    BUXBObject* record = iTable->fetchAtIndex(position);
    if (!record) return nullptr;
    if (key) *key = recordOf(record)->fetchAtIndex(kKeySlot);
    return recordOf(record)->fetchAtIndex(kValueSlot);
}

BUXBObject* BUXCObjectShelf::fetchAtIndex(uint64_t position) { return fetchAtIndex_key(position, nullptr); }

BUXBObject* BUXCObjectShelf::fetchForKey(BUXBObject* key) {
    BUXBObject* record = iTable->fetchForKey(shelfKeyOf(key));
    return record ? recordOf(record)->fetchAtIndex(kValueSlot) : nullptr;
}

uint32_t BUXCObjectShelf::store_forKey(BUXBObject* value, BUXBObject* key) {
    uint64_t address = shelfKeyOf(key);
    if (BUXBObject* record = iTable->fetchForKey(address)) {
        // Only the record changes; the table is not told, so the entry keeps its position and no
        // change is reported.
        recordOf(record)->store_atIndex(value, kValueSlot);
        return kBUXStatusOK;
    }
    BUXCObjectTuple* record = BUXCObjectTuple::alloc();
    if (!record || !(record = record->initWithCapacity(2))) return kBUXStatusNoMemory;
    record->store_atIndex(key, kKeySlot);
    record->store_atIndex(value, kValueSlot);
    uint32_t status = iTable->store_forKey(record, address);
    // Drops the reference from `alloc`. After a successful store the table's own reference keeps
    // the record alive; after a failed one this frees it, along with its hold on key and value.
    record->release();
    return status;
}

uint32_t BUXCObjectShelf::removeForKey(BUXBObject* key) { return iTable->removeForKey(shelfKeyOf(key)); }

uint32_t BUXCObjectShelf::removeAtIndex(uint64_t position) { return iTable->removeAtIndex(position); }

bool BUXCObjectShelf::containsKey(BUXBObject* key) { return iTable->containsKey(shelfKeyOf(key)); }

uint32_t BUXCObjectShelf::resize(uint64_t capacity) { return iTable->resize(capacity); }

uint64_t BUXCObjectShelf::count() { return iTable->count(); }

uint64_t BUXCObjectShelf::capacity() { return iTable->capacity(); }

void BUXCObjectShelf::clear() { iTable->clear(); }

bool BUXCObjectShelf::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    // Pairs are written as key then value, the order in which `initWithCoder` reads them. An entry
    // goes out whole or not at all, and `written` counts pairs, not objects: of three entries with
    // one null value, four objects are written and the count is 2.
    for (uint64_t i = 0, n = iTable->count(); i < n; ++i) {
        BUXCObjectTuple* record = recordOf(iTable->fetchAtIndex(i));
        BUXBObject* key = record->fetchAtIndex(kKeySlot);
        BUXBObject* value = record->fetchAtIndex(kValueSlot);
        if (!key || !value || !key->conformsToProtocol(&BUXPEncodable) || !value->conformsToProtocol(&BUXPEncodable)) {
            continue;
        }
        if (!coder->encodeObject(key) || !coder->encodeObject(value)) return false;
        ++written;
    }
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iTable->capacity());
}

BUXCObjectShelf* BUXCObjectShelf::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectShelf* from = static_cast<BUXCObjectShelf*>(source);
    iTable = BUXTRef<BUXCObjectTable>::adopt(newTable(from->capacity()));
    bool ok = iTable;
    for (uint64_t i = 0, n = from->count(); ok && i < n; ++i) {
        uint64_t address = 0;
        // The source's address is reused as the table key because the copy refers to the same key
        // object, even when a deep copy was asked for. A lookup with the original key thus works
        // in both shelves.
        BUXCObjectTuple* original = recordOf(from->iTable->fetchAtIndex_key(i, &address));
        BUXCObjectTuple* record = BUXCObjectTuple::alloc();
        ok = record && (record = record->initWithCapacity(2));
        if (!ok) break;
        // The slots are copied into a fresh record. Sharing the original would let a later
        // `store_forKey` on one shelf change the value seen through the other, since replacement
        // writes into the record.
        record->store_atIndex(original->fetchAtIndex(kKeySlot), kKeySlot);
        record->store_atIndex(original->fetchAtIndex(kValueSlot), kValueSlot);
        ok = iTable->store_forKey(record, address) == kBUXStatusOK;
        record->release();
    }
    if (!ok) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectShelf* BUXCObjectShelf::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXTKeyedDecodedSize size;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size);
    if (ok) {
        iTable = BUXTRef<BUXCObjectTable>::adopt(newTable(size.mAhead));
        ok = iTable;
    }
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXBObject* key = nullptr;
        BUXBObject* value = nullptr;
        // Decoded keys are new objects at new addresses, so each pair is filed through
        // `store_forKey`; no address is part of the encoded form. A null key or value fails the
        // whole decode, which fits the encoder's skipping of such entries.
        ok = coder->decodeObject(&key) && key && coder->decodeObject(&value) && value &&
             store_forKey(value, key) == kBUXStatusOK;
    }
    // The table starts with the room given by `mAhead` and receives its recorded capacity only
    // after the pairs are in. The test of `ok` comes first because `iTable` may be null when
    // decoding failed early.
    if (!ok || iTable->resize(size.mCapacity) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectShelf* BUXCObjectShelf::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    iTable = BUXTRef<BUXCObjectTable>::adopt(newTable(capacity));
    if (!iTable) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectShelf* BUXCObjectShelf::shelfWithCapacity(uint64_t capacity) {
    BUXCObjectShelf* shelf = alloc();
    return shelf ? BUXFAutorelease(shelf->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectShelf* BUXCObjectShelf::shelf() { return shelfWithCapacity(16); }

// ---------------------------------------------------------------------------------------------
// BUXCObjectPile

bool BUXCObjectPile::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iShelf->removeFirstMatchWithFunction_andContext(function, context);
}

BUXBObject* BUXCObjectPile::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iShelf->iterateUntilMatchWithFunction_andContext(function, context);
}

void BUXCObjectPile::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iShelf->iterateWithFunction_andContext(function, context);
}

void BUXCObjectPile::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iShelf->setChangeCallback_withContext(callback, context);
}

void BUXCObjectPile::rotateBy(uint64_t n) { iShelf->rotateBy(n); }

BUXCObjectDeque* BUXCObjectPile::allObjects() { return iShelf->allKeys(); }

BUXBObject* BUXCObjectPile::fetchAtIndex(uint64_t position) {
    // Must start as null: the shelf does not write it for a position past the end, and that null
    // is then the answer.
    BUXBObject* key = nullptr;
    iShelf->fetchAtIndex_key(position, &key);
    return key;
}

uint32_t BUXCObjectPile::remove(BUXBObject* object) { return iShelf->removeForKey(object); }

// An object already held finds its record, and its value slot is overwritten with the same object,
// so count and order stay as they are.
uint32_t BUXCObjectPile::append(BUXBObject* object) { return iShelf->store_forKey(object, object); }

// The test is on the stored value, so the answer for null is false.
bool BUXCObjectPile::contains(BUXBObject* object) { return iShelf->fetchForKey(object) != nullptr; }

uint32_t BUXCObjectPile::resize(uint64_t capacity) { return iShelf->resize(capacity); }

uint64_t BUXCObjectPile::count() { return iShelf->count(); }

uint64_t BUXCObjectPile::capacity() { return iShelf->capacity(); }

void BUXCObjectPile::clear() { iShelf->clear(); }

// Does not use the shelf's own encoding, which would write every object twice, as key and as
// value. The count here is of single objects, so the two encoded forms are not interchangeable.
bool BUXCObjectPile::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    for (uint64_t i = 0, n = iShelf->count(); i < n; ++i) {
        BUXBObject* object = fetchAtIndex(i);
        if (!object || !object->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeObject(object)) return false;
        ++written;
    }
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iShelf->capacity());
}

BUXCObjectPile* BUXCObjectPile::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectShelf* shelf = BUXCObjectShelf::alloc();
    iShelf = BUXTRef<BUXCObjectShelf>::adopt(
        shelf ? shelf->initWithCopy_deep(static_cast<BUXCObjectPile*>(source)->iShelf, deep) : nullptr);
    if (!iShelf) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectPile* BUXCObjectPile::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    BUXTKeyedDecodedSize size;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size);
    if (ok) {
        iShelf = BUXTRef<BUXCObjectShelf>::adopt(newShelf(size.mAhead));
        ok = iShelf;
    }
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXBObject* object = nullptr;
        // `append` stores by identity, so if the decoder yields the same object twice the pile
        // holds it once and ends with fewer objects than `mCount`.
        ok = coder->decodeObject(&object) && object && append(object) == kBUXStatusOK;
    }
    if (!ok || iShelf->resize(size.mCapacity) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectPile* BUXCObjectPile::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    iShelf = BUXTRef<BUXCObjectShelf>::adopt(newShelf(capacity));
    if (!iShelf) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectPile* BUXCObjectPile::pileWithCapacity(uint64_t capacity) {
    BUXCObjectPile* pile = alloc();
    return pile ? BUXFAutorelease(pile->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectPile* BUXCObjectPile::pile() { return pileWithCapacity(16); }
