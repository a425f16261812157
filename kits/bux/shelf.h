// BUXCObjectShelf: an insertion-ordered map whose keys are objects compared by identity (the very
// object given, not an equal one; a null key is one more key). Built on an object table keyed by
// the key object's address; each entry is a 2-slot record [key, value] that retains both. The
// change callback hears of records: kind 0 when a key is added, kind 1 when an entry goes;
// replacing a value is silent.
//
// BUXCObjectPile: an insertion-ordered identity set, a shelf storing each object under itself.
// No lock on either.
#pragma once

#include "bux/container.h"
#include "bux/object_table.h"

class BUXCObjectDeque;

class BUXCObjectShelf : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectShelf, BUXBObjectContainer)

public:
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    BUXCObjectDeque* allKeys();
    BUXCObjectDeque* allValues();
    void rotateBy(uint64_t n);
    // The value at a position, its key object written to `key` when given; nothing past the end.
    BUXBObject* fetchAtIndex_key(uint64_t position, BUXBObject** key);
    BUXBObject* fetchAtIndex(uint64_t position);
    // The value stored under that very object, or nothing.
    BUXBObject* fetchForKey(BUXBObject* key);
    // Stores or replaces in place; 0, or 2 when no record can be had.
    uint32_t store_forKey(BUXBObject* value, BUXBObject* key);
    uint32_t removeForKey(BUXBObject* key);
    uint32_t removeAtIndex(uint64_t position);
    bool containsKey(BUXBObject* key);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    BUXCObjectShelf* deepCopy() override { return static_cast<BUXCObjectShelf*>(super::deepCopy()); }
    BUXCObjectShelf* copy() override { return static_cast<BUXCObjectShelf*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // A copy never shares records with its source; the deep flag has no effect.
    BUXCObjectShelf* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectShelf* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectShelf* init() override { return initWithCapacity(16); }
    BUXCObjectShelf* initWithCapacity(uint64_t capacity);

    static BUXCObjectShelf* shelfWithCapacity(uint64_t capacity);
    static BUXCObjectShelf* shelf();

private:
    BUXTRef<BUXCObjectTable> iTable;
};

class BUXCObjectPile : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectPile, BUXBObjectContainer)

public:
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    void rotateBy(uint64_t n);
    BUXCObjectDeque* allObjects();
    BUXBObject* fetchAtIndex(uint64_t position);
    // 0, 5 when the object is not held.
    uint32_t remove(BUXBObject* object);
    // Adds the object once (one already held stays in its place); 0, or 2 out of memory.
    uint32_t append(BUXBObject* object);
    bool contains(BUXBObject* object);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    BUXCObjectPile* deepCopy() override { return static_cast<BUXCObjectPile*>(super::deepCopy()); }
    BUXCObjectPile* copy() override { return static_cast<BUXCObjectPile*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCObjectPile* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectPile* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectPile* init() override { return initWithCapacity(16); }
    BUXCObjectPile* initWithCapacity(uint64_t capacity);

    static BUXCObjectPile* pileWithCapacity(uint64_t capacity);
    static BUXCObjectPile* pile();

private:
    BUXTRef<BUXCObjectShelf> iShelf;
};
