// BUXCDictionary: string keys mapped to typed values (boolean, signed, unsigned, real, code, raw
// pointer, object), in insertion order. Keys are identified by their 32-bit hash code alone.
//
// Persistent forms: the coder form, and a text file of `key = value` lines:
//   flag = yes / no          boolean
//   n = -3s                  signed (the letter s)
//   u = 7u, h = ffx          unsigned, decimal or hexadecimal (the letter x)
//   r = 1.500000f            real
//   code = 1.2.3c            code: uid, tag, context
//   name = "x y"             string (written unescaped)
//   id = {guid text}         GUID
//   obj = [base64]           any other encodable object, as a binary coder stream
// Lines starting with ';' are comments. Raw pointers and objects without a coder form are not
// written. A dictionary takes no lock.
#pragma once

#include <cstdio>

#include "bux/object.h"
#include "bux/typed_table.h"

class BUXCDictionary : public BUXBObject, public BUXTTypedFamily<BUXCString> {
    BUX_CLASS(BUXCDictionary, BUXBObject)

public:
    // Adds the entries of a text file (a key already present is replaced). False when the file
    // cannot be opened, a line holds a key or value longer than 255 characters, or a store fails;
    // the entries read so far stay.
    bool loadFromFile(BUXCString* path);
    // The reader behind loadFromFile, over a file already open for reading (left open).
    bool loadFromOpenFile(FILE* file);
    // Writes every entry that has a text form, in insertion order, into a file replaced whole
    // (only an absent or regular file; see bux/user_file.h). False when the file cannot be
    // written or an object has no text form; the old file then stays as it was.
    bool saveIntoFile(BUXCString* path);
    // The writer behind saveIntoFile, into a file already open for writing (left open). False
    // when an object has no text form or a write failed.
    bool saveIntoOpenFile(FILE* file);

    void setTag(uint64_t tag) { iTag = tag; }
    uint64_t tag() const { return iTag; }

    BUXCDictionary* deepCopy() override;
    BUXCDictionary* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCDictionary* initWithCoder(BUXBDecoder* coder) override;
    BUXCDictionary* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Empty, with `capacity` free nodes; nothing when fewer can be allocated.
    BUXCDictionary* initWithCapacity(uint64_t capacity);
    BUXCDictionary* init() override { return initWithCapacity(0); }

    static BUXCDictionary* dictionaryWithCapacity(uint64_t capacity);
    // A dictionary of capacity 16 loaded from the file; nothing when loading fails.
    static BUXCDictionary* dictionaryFromFile(BUXCString* path);

private:
    uint64_t iTag = 0;
};
