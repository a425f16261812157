// BUXCObjectTable: an insertion-ordered map from unsigned 64-bit keys to retained objects (a
// number, a hash, or the address of an object). Keys are found in constant time through a hash
// index; positions are served by a cursor, so walking positions in order costs one step each.
// Removed entry records are recycled; capacity = entries + free records. No lock.
//
// BUXCObjectIndex: the same design keyed by a whole BUXTCode (its 12 bytes).
#pragma once

#include "bux/container.h"
#include "bux/entry_table.h"
#include "bux/code.h"

class BUXCObjectDeque;

class BUXCObjectTable : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectTable, BUXBObjectContainer)

public:
    bool removeFirstMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    bool removeEachMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    // The values in order, in a new deque handed to the current release pool.
    BUXCObjectDeque* allObjects();
    // Moves the first entry to the end n times; the cursor then rests on the head.
    void rotateBy(uint64_t n);
    // The value at a position, its key written to `key` when given; nothing past the end.
    BUXBObject* fetchAtIndex_key(uint64_t position, uint64_t* key);
    BUXBObject* fetchAtIndex(uint64_t position);
    // The value of a key, its position written to `position` when given; nothing when absent.
    BUXBObject* fetchForKey_index(uint64_t key, uint64_t* position);
    BUXBObject* fetchForKey(uint64_t key);
    // Stores or replaces (in place); a null object changes nothing. 0, or 2 out of memory.
    uint32_t store_forKey(BUXBObject* object, uint64_t key);
    uint32_t removeForKey(uint64_t key);
    uint32_t removeAtIndex(uint64_t position);
    // Removes the first entry whose value is that very object; 0, 5 when absent.
    uint32_t remove(BUXBObject* object);
    bool containsKey(uint64_t key);
    bool contains(BUXBObject* object);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    BUXCObjectTable* deepCopy() override { return static_cast<BUXCObjectTable*>(super::deepCopy()); }
    BUXCObjectTable* copy() override { return static_cast<BUXCObjectTable*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    BUXCObjectTable* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectTable* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectTable* init() override { return initWithCapacity(0); }
    BUXCObjectTable* initWithCapacity(uint64_t capacity);

    static BUXCObjectTable* tableWithCapacity(uint64_t capacity);
    static BUXCObjectTable* table();

private:
    BUXTEntryTable<uint64_t> iEntries;
};

class BUXCObjectIndex : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectIndex, BUXBObjectContainer)

public:
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    BUXCObjectDeque* allObjects();
    // The value at a position, its code copied to `code` when given; nothing past the end.
    BUXBObject* fetchAtIndex_key(uint64_t position, BUXTCode* code);
    BUXBObject* fetchAtIndex(uint64_t position);
    BUXBObject* fetchForKey(const BUXTCode& code);
    // Stores or replaces; replacing calls no change callback. A null object changes nothing.
    uint32_t store_forKey(BUXBObject* object, const BUXTCode& code);
    uint32_t removeForKey(const BUXTCode& code);
    uint32_t removeAtIndex(uint64_t position);
    uint32_t remove(BUXBObject* object);
    bool containsKey(const BUXTCode& code);
    bool contains(BUXBObject* object);
    uint32_t resize(uint64_t capacity);
    uint64_t count();
    uint64_t capacity();
    void clear();

    BUXCObjectIndex* deepCopy() override { return static_cast<BUXCObjectIndex*>(super::deepCopy()); }
    BUXCObjectIndex* copy() override { return static_cast<BUXCObjectIndex*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    // Room for the source's entries only (its count, not its capacity); with deep, copyable
    // values are stored as their copies.
    BUXCObjectIndex* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectIndex* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectIndex* init() override { return initWithCapacity(0); }
    BUXCObjectIndex* initWithCapacity(uint64_t capacity);

    static BUXCObjectIndex* indexWithCapacity(uint64_t capacity);
    static BUXCObjectIndex* index();

private:
    BUXTEntryTable<BUXTCode> iEntries;
};
