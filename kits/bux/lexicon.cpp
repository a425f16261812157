/*
 * Builds, copies and codes lexicons, leaving storage to the table `iEntries`. The factory and both
 * copy methods allocate, run an initializer and hand back an autoreleased object. When filling the
 * table fails, the initializer releases the lexicon itself, so its caller must drop the old
 * pointer.
 */
#include "bux/lexicon.h"

#include "bux/coder.h"

BUX_IMPLEMENT_CLASS(BUXCLexicon, &BUXPCopyable, &BUXPEncodable);

BUXCLexicon* BUXCLexicon::initWithCapacity(uint64_t capacity) {
    if (!super::init()) return nullptr;
    // Fewer nodes than asked for is a failure; a capacity of 0 passes, as no count is below 0.
    if (iEntries.addToPool(capacity) < capacity) {
        release();
        return nullptr;
    }
    return this;
}

BUXCLexicon* BUXCLexicon::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    BUXCLexicon* from = static_cast<BUXCLexicon*>(source);
    // No release here: `initWithCapacity` has already done it for a failed reservation.
    if (!initWithCapacity(from->capacity())) return nullptr;
    if (!iEntries.copyFrom(from->iEntries, deep)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCLexicon* BUXCLexicon::deepCopy() {
    BUXCLexicon* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, true)) : nullptr;
}

BUXCLexicon* BUXCLexicon::copy() {
    BUXCLexicon* copied = alloc();
    return copied ? BUXFAutorelease(copied->initWithCopy_deep(this, false)) : nullptr;
}

bool BUXCLexicon::encodeWithCoder(BUXBEncoder* coder) {
    // `initWithCoder` passes the same false; change both together.
    return iEntries.encodeWithCoder(coder, false);
}

BUXCLexicon* BUXCLexicon::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    if (!iEntries.decodeWithCoder(coder, false)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCLexicon* BUXCLexicon::lexiconWithCapacity(uint64_t capacity) {
    BUXCLexicon* lexicon = alloc();
    return lexicon ? BUXFAutorelease(lexicon->initWithCapacity(capacity)) : nullptr;
}
