// A thin, typed face over uthash for the keyed containers.
//
// Records carry a `UT_hash_handle hh` and are indexed by key bytes that live inside the record
// (the bytes are referenced, never copied: they must stay put while the record is indexed).
// The index also threads its records in the order they were added; deleting a record and adding
// it again moves it to the end. uthash allocates its bucket arrays itself and ends the process
// with exit status 255 when that memory cannot be had; it frees them when the last record goes.
#pragma once

#include <uthash.h>

template <class R>
class BUXTHashIndex {
public:
    R* find(const void* key, unsigned length) const {
        R* found = nullptr;
        R* head = iHead;
        HASH_FIND(hh, head, key, length, found);
        return found;
    }
    // Adds a record under the key bytes it holds; it becomes the last in the index's order.
    void add(R* record, const void* key, unsigned length) { HASH_ADD_KEYPTR(hh, iHead, key, length, record); }
    void remove(R* record) { HASH_DEL(iHead, record); }
    // Forgets every record (the records themselves are left alone).
    void clear() { HASH_CLEAR(hh, iHead); }

    bool isEmpty() const { return iHead == nullptr; }
    unsigned count() const { return HASH_COUNT(iHead); }
    // The records in the order they were added.
    R* first() const { return iHead; }
    static R* next(const R* record) { return static_cast<R*>(record->hh.next); }

private:
    R* iHead = nullptr;
};
