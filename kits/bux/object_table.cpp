/*
 * Implements two insertion-ordered maps as thin layers over BUXTEntryTable, one keyed by 64-bit
 * numbers and one by whole BUXTCode values. Lookups, changes and iteration are forwarded to the
 * entry table; the code here adds the object side: optional out-parameters, lists of values,
 * coding, copying and creation. Encoding, copying and listing all walk the linked entries from
 * head through mNext, which preserves their order. The two classes differ in the flag they pass
 * when storing and in how they copy. Both must reserve their entry records in an init method and
 * give them up in dealloc.
 */
#include "bux/object_table.h"

#include <algorithm>

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/keyed_coding.h"
#include "bux/string.h"

// Encoding below skips values that do not conform to BUXPEncodable; naming it here lets a table or
// index nested as a value be written too.
BUX_IMPLEMENT_CLASS(BUXCObjectTable, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCObjectIndex, &BUXPEncodable, &BUXPCopyable);

namespace {

// Serves both key types, as only the values are read. The deque has room for count entries from
// the start, an empty table gives an empty deque, and a failed append gives null instead of a
// partial list.
template <class Key>
BUXCObjectDeque* valuesOf(const BUXTEntryTable<Key>& entries) {
    BUXCObjectDeque* values = BUXCObjectDeque::dequeWithCapacity(entries.count());
    if (!values) return nullptr;
    for (auto* entry = entries.head(); entry; entry = entry->mNext) {
        if (values->append(entry->mValue) != kBUXStatusOK) return nullptr;
    }
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BUXCObjectTable

bool BUXCObjectTable::removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    // The last argument stops after the first match; removeEachMatchWithFunction_andContext passes
    // false to go through them all.
    return iEntries.removeMatches(function, context, true);
}

bool BUXCObjectTable::removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iEntries.removeMatches(function, context, false);
}

BUXBObject* BUXCObjectTable::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iEntries.iterateUntilMatch(function, context);
}

void BUXCObjectTable::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iEntries.iterate(function, context);
}

void BUXCObjectTable::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iEntries.setCallback(callback, context);
}

BUXCObjectDeque* BUXCObjectTable::allObjects() { return valuesOf(iEntries); }

void BUXCObjectTable::rotateBy(uint64_t n) { iEntries.rotateBy(n); }

BUXBObject* BUXCObjectTable::fetchAtIndex_key(uint64_t position, uint64_t* key) {
    auto* entry = iEntries.walkTo(position);
    // On a miss the caller's key variable is left as it was, so the returned pointer must be
    // checked before the key is used.
    if (!entry) return nullptr;
    if (key) *key = entry->mKey;
    return entry->mValue;
}

BUXBObject* BUXCObjectTable::fetchAtIndex(uint64_t position) { return fetchAtIndex_key(position, nullptr); }

BUXBObject* BUXCObjectTable::fetchForKey_index(uint64_t key, uint64_t* position) {
    auto* entry = iEntries.find(key);
    if (!entry) return nullptr;
    // The position is worked out only on request; callers that need just the value can use
    // fetchForKey and avoid that step.
    if (position) *position = iEntries.positionOf(entry);
    return entry->mValue;
}

BUXBObject* BUXCObjectTable::fetchForKey(uint64_t key) {
    auto* entry = iEntries.find(key);
    return entry ? entry->mValue : nullptr;
}

// Every store in this class passes true as the last argument, in copying and decoding as well;
// BUXCObjectIndex passes false throughout.
uint32_t BUXCObjectTable::store_forKey(BUXBObject* object, uint64_t key) { return iEntries.store(object, key, true); }

uint32_t BUXCObjectTable::removeForKey(uint64_t key) { return iEntries.removeForKey(key); }

uint32_t BUXCObjectTable::removeAtIndex(uint64_t position) { return iEntries.removeAtIndex(position); }

uint32_t BUXCObjectTable::remove(BUXBObject* object) { return iEntries.remove(object); }

bool BUXCObjectTable::containsKey(uint64_t key) { return iEntries.find(key) != nullptr; }

// Searches by value, not by key; null is answered here and never reaches the search.
bool BUXCObjectTable::contains(BUXBObject* object) { return object && iEntries.findValue(object, nullptr); }

uint32_t BUXCObjectTable::resize(uint64_t capacity) { return iEntries.resize(capacity); }

uint64_t BUXCObjectTable::count() { return iEntries.count(); }

uint64_t BUXCObjectTable::capacity() { return iEntries.capacity(); }

void BUXCObjectTable::clear() { iEntries.clear(); }

bool BUXCObjectTable::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    for (auto* entry = iEntries.head(); entry; entry = entry->mNext) {
        // The value is used without a null test because store_forKey never puts a null object in
        // an entry. A skipped value takes its key with it, so the output holds only whole pairs.
        if (!entry->mValue->conformsToProtocol(&BUXPEncodable)) continue;
        if (!coder->encodeUint64(entry->mKey) || !coder->encodeObject(entry->mValue)) return false;
        ++written;
    }
    // Written last, when the number of pairs is known: 4 entries with 1 not encodable give a count
    // of 3. The capacity is the table's own, unaffected by skipped entries.
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iEntries.capacity());
}

void BUXCObjectTable::dealloc() {
    // The entries go first, while this object is still intact; super::dealloc must stay the last
    // step.
    iEntries.destroy();
    super::dealloc();
}

// The deep argument is not used: the copy holds the same value objects as the source in both
// cases. It also takes over the source's capacity, so 3 entries in a table of 16 give a copy with
// room for 16.
BUXCObjectTable* BUXCObjectTable::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCObjectTable* from = static_cast<BUXCObjectTable*>(source);
    // A plain return is enough here, because initWithCapacity has already released the object when
    // it cannot get its records. Failures after this point must release it themselves.
    if (!initWithCapacity(from->capacity())) return nullptr;
    for (auto* entry = from->iEntries.head(); entry; entry = entry->mNext) {
        if (iEntries.store(entry->mValue, entry->mKey, true) != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCObjectTable* BUXCObjectTable::initWithCoder(BUXBDecoder* coder) {
    BUXTKeyedDecodedSize size;
    if (!super::initWithCoder(coder)) return nullptr;
    // The order matters: size is filled by the first call and used by the second. Reserving
    // records up front must succeed in full, or decoding stops before any entry is read.
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size) &&
              iEntries.fill(size.mAhead) == size.mAhead;
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        uint64_t key = 0;
        BUXBObject* object = nullptr;
        // Reads the key before the object, in the order encodeWithCoder writes them.
        ok = coder->decodeUint64(&key) && coder->decodeObject(&object) && object &&
             iEntries.store(object, key, true) == kBUXStatusOK;
    }
    // Uses the table's real count, not size.mCount, because a repeated key replaces its entry:
    // keys 7, 7 and 9 are three pairs but leave 2 entries. After a failure the resize is not
    // attempted.
    if (!ok || iEntries.resize(BUXFContainerDecodedCapacity(iEntries.count(), size.mCapacity)) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectTable* BUXCObjectTable::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    // fill reports how many records it could provide, so a smaller number means memory ran out: 60
    // for a request of 100 fails. A capacity of 0 passes, which init relies on.
    if (iEntries.fill(capacity) < capacity) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectTable* BUXCObjectTable::tableWithCapacity(uint64_t capacity) {
    BUXCObjectTable* table = alloc();
    return table ? BUXFAutorelease(table->initWithCapacity(capacity)) : nullptr;
}

// Starts with room for 16 entries, whereas a table made through init starts with none.
BUXCObjectTable* BUXCObjectTable::table() { return tableWithCapacity(16); }

// ---------------------------------------------------------------------------------------------
// BUXCObjectIndex

BUXBObject* BUXCObjectIndex::iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) {
    return iEntries.iterateUntilMatch(function, context);
}

void BUXCObjectIndex::iterateWithFunction_andContext(BUXTIterateFunction function, void* context) {
    iEntries.iterate(function, context);
}

void BUXCObjectIndex::setChangeCallback_withContext(BUXTChangeCallback callback, void* context) {
    iEntries.setCallback(callback, context);
}

BUXCObjectDeque* BUXCObjectIndex::allObjects() { return valuesOf(iEntries); }

BUXBObject* BUXCObjectIndex::fetchAtIndex_key(uint64_t position, BUXTCode* code) {
    auto* entry = iEntries.walkTo(position);
    if (!entry) return nullptr;
    // Copies the whole code out, so the caller's value does not depend on the entry staying in the
    // index. On a miss it is left unchanged.
    if (code) *code = entry->mKey;
    return entry->mValue;
}

BUXBObject* BUXCObjectIndex::fetchAtIndex(uint64_t position) { return fetchAtIndex_key(position, nullptr); }

BUXBObject* BUXCObjectIndex::fetchForKey(const BUXTCode& code) {
    auto* entry = iEntries.find(code);
    return entry ? entry->mValue : nullptr;
}

uint32_t BUXCObjectIndex::store_forKey(BUXBObject* object, const BUXTCode& code) {
    // Passes false where BUXCObjectTable passes true; copying and decoding an index do the same,
    // so keep the three calls alike.
    return iEntries.store(object, code, false);
}

uint32_t BUXCObjectIndex::removeForKey(const BUXTCode& code) { return iEntries.removeForKey(code); }

uint32_t BUXCObjectIndex::removeAtIndex(uint64_t position) { return iEntries.removeAtIndex(position); }

uint32_t BUXCObjectIndex::remove(BUXBObject* object) { return iEntries.remove(object); }

bool BUXCObjectIndex::containsKey(const BUXTCode& code) { return iEntries.find(code) != nullptr; }

bool BUXCObjectIndex::contains(BUXBObject* object) { return object && iEntries.findValue(object, nullptr); }

uint32_t BUXCObjectIndex::resize(uint64_t capacity) { return iEntries.resize(capacity); }

uint64_t BUXCObjectIndex::count() { return iEntries.count(); }

uint64_t BUXCObjectIndex::capacity() { return iEntries.capacity(); }

void BUXCObjectIndex::clear() { iEntries.clear(); }

bool BUXCObjectIndex::encodeWithCoder(BUXBEncoder* coder) {
    if (!super::encodeWithCoder(coder)) return false;
    uint32_t written = 0;
    for (auto* entry = iEntries.head(); entry; entry = entry->mNext) {
        if (!entry->mValue->conformsToProtocol(&BUXPEncodable)) continue;
        // The key is written as the raw bytes of BUXTCode, so a change to that type's size or
        // layout also changes the encoded form.
        if (!coder->encodeBuffer_length(&entry->mKey, sizeof(BUXTCode)) || !coder->encodeObject(entry->mValue)) {
            return false;
        }
        ++written;
    }
    return BUXFKeyedEncodeCountAndCapacity(coder, written, iEntries.capacity());
}

void BUXCObjectIndex::dealloc() {
    iEntries.destroy();
    super::dealloc();
}

BUXCObjectIndex* BUXCObjectIndex::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCObjectIndex* from = static_cast<BUXCObjectIndex*>(source);
    // Goes by count, unlike the table's copy: 3 entries in an index of 16 give a copy with room
    // for 3.
    if (!initWithCapacity(from->count())) return nullptr;
    for (auto* entry = from->iEntries.head(); entry; entry = entry->mNext) {
        BUXBObject* value = BUXFContainerCopiedElement(entry->mValue, deep, true);
        uint32_t status = value ? iEntries.store(value, entry->mKey, false) : kBUXStatusNoMemory;
        // The index retains what it stores, so the reference obtained for the copy is dropped
        // here. This happens before the status test so that a failed store does not leak the
        // value.
        if (value) value->release();
        if (status != kBUXStatusOK) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCObjectIndex* BUXCObjectIndex::initWithCoder(BUXBDecoder* coder) {
    BUXTKeyedDecodedSize size;
    if (!super::initWithCoder(coder)) return nullptr;
    bool ok = BUXFKeyedDecodeCountAndCapacity(coder, &size) &&
              iEntries.fill(size.mAhead) == size.mAhead;
    for (uint32_t i = 0; ok && i < size.mCount; ++i) {
        BUXTCode code{};
        BUXBObject* object = nullptr;
        // Only a complete key is accepted: 8 bytes where 12 are expected makes the comparison
        // false, and neither the object is decoded nor an entry stored.
        ok = coder->decodeBuffer_length(&code, sizeof code) == sizeof code && coder->decodeObject(&object) &&
             object && iEntries.store(object, code, false) == kBUXStatusOK;
    }
    if (!ok || iEntries.resize(BUXFContainerDecodedCapacity(iEntries.count(), size.mCapacity)) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

BUXCObjectIndex* BUXCObjectIndex::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    // As in BUXCObjectTable, anything short of the full number of records fails the init, and the
    // object releases itself before returning null.
    if (iEntries.fill(capacity) < capacity) {
        release();
        return nullptr;
    }
    return this;
}

// The index belongs to the release pool, so the caller retains it to keep it longer.
BUXCObjectIndex* BUXCObjectIndex::indexWithCapacity(uint64_t capacity) {
    BUXCObjectIndex* index = alloc();
    return index ? BUXFAutorelease(index->initWithCapacity(capacity)) : nullptr;
}

BUXCObjectIndex* BUXCObjectIndex::index() { return indexWithCapacity(16); }
