// BUXCStringCache: interns strings so that readers hold one string object per distinct text.
// The cache holds what it returns: a caller that keeps a string past `clear` or the cache's
// release retains it. No lock: the cache belongs to one thread at a time.
//
// The strings are held in one open-addressing index (linear probing, at most four in five slots
// used, grown by half) of 8-byte slots: each slot holds a string and 16 bits of its text's hash,
// so that a probe looks at another string only when those bits match. A text cached costs its
// string (one block with the characters, see `BUXCString::newCompactWithBytes_length`) and 10 to
// 15 bytes of index once the cache is large.
//
// A slot may hold, in its string's place, a holder of that string: an object that stands for the
// text (a reader's symbol term of a name), made at most once per text. A reader that wants the
// holder of each name then finds it with the name in one probe and needs no table of its own; the
// string stays what `store` and `fetch` answer. Every holder of one cache is read by the same
// function, given with the first holder.
#pragma once

#include <cstdint>

#include "bux/list.h"
#include "bux/object.h"

class BUXCString;

class BUXCStringCache : public BUXBObject {
    BUX_CLASS(BUXCStringCache, BUXBObject)

public:
    // Empties the cache, releasing every cached string.
    void clear();
    // The cached string with exactly these characters, or nothing.
    BUXCString* fetch(const char* chars);
    // The cached string with these characters, added when missing; nothing when out of memory.
    BUXCString* store(const char* chars);
    // The number of cached strings.
    uint64_t count() const;

    // The text a holder stands for, and the maker of a holder for a cached string (retained by
    // the maker for the cache; nothing when out of memory).
    using HolderName = BUXCString* (*)(BUXBObject* holder);
    using HolderMaker = BUXBObject* (*)(BUXCString* string);
    // The holder of the text, made (and the text cached) when missing. Nothing when out of memory,
    // when the cache is read with another holder function, or when the text waits on the spill
    // list (the caller then makes a holder of its own).
    BUXBObject* storeHolder(const char* chars, HolderName name, HolderMaker make);
    // The holder of a string this cache handed out, made when missing; nothing as above, and for a
    // string the cache does not hold.
    BUXBObject* holderOf(BUXCString* string, HolderName name, HolderMaker make);

    // A text by its bytes (not NUL-terminated) and their hash (`BUXFComputeHashcode32`).
    struct Text {
        const char* chars;
        uint32_t length;
        uint32_t hash;
    };
    // The holders of `count` texts in turn, into `holders`, each as `storeHolder` gives it (nothing
    // where it would give nothing); the index slots are asked for a few texts ahead, so that their
    // waits overlap. `coming`: how many more new texts the caller expects after these, so that a
    // growth goes straight to room for them and a 32nd more (at most 64 times the slots in
    // one step; 0: grown by half). Returns how many texts were new to the cache.
    uint32_t storeHolders(const Text* texts, uint32_t count, HolderName name, HolderMaker make, BUXBObject** holders,
                          uint64_t coming);
    BUXCStringCache* init() override;

    static BUXCStringCache* cache();

    void dealloc() override;

private:
    BUXCString* lookup(const char* chars, bool add);
    // The same for a text of that length and hash; `*at`: the slot holding it, or iSlotCount when
    // it is on the spill list or missing.
    BUXCString* lookup(const char* chars, size_t length, uint32_t hash, bool add, uint32_t* at);
    // The slot holding the text, or iSlotCount.
    uint32_t find(const char* chars, size_t length, uint32_t hash) const;
    // The holder in the slot, made when the slot holds its string alone.
    BUXBObject* holderAt(uint32_t at, HolderName name, HolderMaker make);
    // The string a slot holds, or its holder's.
    BUXCString* stringOf(uint64_t slot) const;
    // Files a string (retained by the caller for the cache) in the index, at `*slot`; false when
    // the index cannot take it.
    bool remember(BUXCString* string, uint32_t hash, uint32_t* slot);
    bool grow();
    // The same, grown instead towards room for `expected` strings when the index holds fewer (see
    // storeHolders).
    bool growFor(uint64_t expected);

    uint32_t next(uint32_t at) const { return at + 1 == iSlotCount ? 0 : at + 1; }

    uint64_t* iSlots = nullptr;  // 0: an empty slot
    uint32_t iSlotCount = 0;     // any number (a multiple of 16); 0 with no slots
    uint32_t iUsed = 0;
    HolderName iHolderName = nullptr;  // set with the first holder
    // Strings the index could not take (out of memory, or an address beyond 48 bits), walked by
    // every look-up that misses; nothing while there are none.
    BUXTRef<BUXCObjectList> iSpill;
};
