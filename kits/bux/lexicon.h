// BUXCLexicon: the typed dictionary for keys of any class that answers `hashCode` and has a coder
// form. Keys are identified by their 32-bit hash code alone, whatever their classes; entries keep
// insertion order. The coder form writes each key as an object. A lexicon takes no lock.
#pragma once

#include "bux/object.h"
#include "bux/typed_table.h"

class BUXCLexicon : public BUXBObject, public BUXTTypedFamily<BUXBObject> {
    BUX_CLASS(BUXCLexicon, BUXBObject)

public:
    BUXCLexicon* deepCopy() override;
    BUXCLexicon* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    BUXCLexicon* initWithCoder(BUXBDecoder* coder) override;
    BUXCLexicon* initWithCopy_deep(BUXBObject* source, bool deep) override;
    // Empty, with `capacity` free nodes; nothing when fewer can be allocated.
    BUXCLexicon* initWithCapacity(uint64_t capacity);
    BUXCLexicon* init() override { return initWithCapacity(0); }

    static BUXCLexicon* lexiconWithCapacity(uint64_t capacity);
};
