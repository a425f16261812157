/*
 * Builds facts and labelled lists of facts, and carries them through copying, remaking,
 * comparison, printing, coding and teardown. Two storage forms share one set of methods: the
 * factories, copies and decoding fill a statement that points to its term list, while the bulk
 * constructor lays statement and list out in a single block. Both publish their label through one
 * tagged word, which later code reads to find the label, the optional frame and which form it has.
 * Teardown releases that word first for the one-block form and last for the referring form. Frames
 * are looked at under the statement's lock, once a lock-free test has shown that one exists.
 */
#include "reasoning/terms/statement.h"

#include <cstring>
#include <new>

#include "bux/coder.h"
#include "bux/hash.h"
#include "reasoning/terms/term_support.h"

using duv_terms::cachedHash;

BUX_IMPLEMENT_CLASS(DUVBClause, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCStatement, &BUXPEncodable, &BUXPHashable, &BUXPComparable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(DUVCStatements, &BUXPEncodable);

// --- clause ---

bool DUVBClause::encodeWithCoder(BUXBEncoder*) { return true; }

// Takes nothing from the decoder, so the first object a subclass reads after calling this is its
// own first field.
DUVBClause* DUVBClause::initWithCoder(BUXBDecoder*) { return static_cast<DUVBClause*>(init()); }

// --- statement: life cycle ---

using duv_statement::InPlace;
using duv_statement::InPlaceList;
using duv_statement::Referring;

DUVCStatement* DUVCStatement::alloc() { return new (std::nothrow) Referring(); }

// On failure the receiver is released here, so a caller uses only the returned pointer and must
// not release the allocated one again. Teardown copes with a half-made statement, because an empty
// head and a null term list are both skipped.
DUVCStatement* DUVCStatement::initWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms,
                                                                     float value, DUVCFrame* ancillary) {
    if (!label || !terms || !super::init()) {
        release();
        return nullptr;
    }
    // Only the referring form is ever initialised this way (`alloc` makes it).
    if (!setHead(label, ancillary, 0) || !static_cast<Referring*>(this)->setTerms(terms)) {
        release();
        return nullptr;
    }
    // A relaxed store is enough here, since no other thread can hold the statement before the
    // initialiser returns.
    iValue.store(value, std::memory_order_relaxed);
    return this;
}

// The block is sized for exactly n terms and both objects are constructed in it by hand. The list
// must be constructed before anything can release the statement, because teardown reaches into it.
// The label is set last, so a list that fails leaves no label reference to undo.
DUVCStatement* DUVCStatement::newWithLabel_terms_count_andValue(BUXCString* label, DUVBTerm* const* terms, uint64_t n,
                                                                float value) {
    if (!label) return nullptr;
    // On a 64-bit processor two terms or fewer take 80 bytes, and five take 80 + 3 * 8 = 104.
    // Teardown works the same size out again from the list's count.
    void* block = BUXFSmallBlockAlloc(InPlace::blockSize(n));
    if (!block) return nullptr;
    InPlace* statement = ::new (block) InPlace();
    InPlaceList* list = ::new (statement->list()) InPlaceList();
    // A list that fails releases itself, and so the statement, which tears both down.
    if (!(n ? list->initWithTerms(terms, n) : list->init())) return nullptr;
    // Zero marks the hash as not yet worked out.
    list->iStatementHash.store(0, std::memory_order_relaxed);
    if (!statement->setHead(label, nullptr, kInPlace)) {
        statement->release();
        return nullptr;
    }
    statement->iValue.store(value, std::memory_order_relaxed);
    return statement;
}

// Expects an empty head, since an earlier label or frame would be overwritten without being
// released. The low two bits of the stored pointer carry the form: a label at 0x1000 in a
// one-block statement is stored as 0x1002, and readers mask the tags off to get 0x1000 back. The
// release store pairs with the acquire loads in `label()` and `frame()`, so a thread that sees an
// extension also sees its fields.
bool DUVCStatement::setHead(BUXCString* label, DUVCFrame* frame, uintptr_t tags) {
    if (frame) {
        // The extension is allocated before anything is retained, so running out of memory leaves
        // no reference to give back.
        Extension* extension = new (std::nothrow) Extension{label, frame};
        if (!extension) return false;
        label->retain();
        frame->retain();
        iHead.store(reinterpret_cast<uintptr_t>(extension) | kExtended | tags, std::memory_order_release);
    } else {
        label->retain();
        iHead.store(reinterpret_cast<uintptr_t>(label) | tags, std::memory_order_release);
    }
    return true;
}

// The head is emptied before the references are dropped, so a second call finds no pointer and
// does nothing. A statement whose initialiser failed early has a zero head and passes through both
// branches untouched.
void DUVCStatement::releaseHead() {
    uintptr_t head = iHead.load(std::memory_order_acquire);
    // The in-place mark stays: the form is still needed to tear the statement down.
    iHead.store(head & kInPlace, std::memory_order_relaxed);
    if (head & kExtended) {
        Extension* extension = reinterpret_cast<Extension*>(head & ~kTags);
        extension->mLabel->release();
        if (extension->mFrame) extension->mFrame->release();
        delete extension;
    } else if (head & ~kTags) {
        reinterpret_cast<BUXCString*>(head & ~kTags)->release();
    }
}

void DUVCStatement::dealloc() {
    releaseHead();
    super::dealloc();
}

bool Referring::setTerms(DUVCList* terms) {
    terms->retain();
    iTerms = terms;
    return true;
}

// Both tag bits must be clear: an extension would carry an old frame over into the new fact, and a
// one-block statement has no `iTerms` field to replace. A count of 1 ensures that no other holder
// sees the terms change under it.
bool DUVCStatement::remakeWithTerms_andValue(DUVCList* terms, float value) {
    if (!terms || (iHead.load(std::memory_order_acquire) & kTags) != 0 || retainCount() != 1) return false;
    auto* self = static_cast<Referring*>(this);
    // The new list is retained before the old one is released, so passing the list already held
    // does not destroy it in between.
    terms->retain();
    DUVCList* old = self->iTerms;
    self->iTerms = terms;
    if (old) old->release();
    // The cached hash covers the terms and would otherwise still describe the old ones.
    self->iHashC.store(0, std::memory_order_relaxed);
    iValue.store(value, std::memory_order_relaxed);
    return true;
}

// The tags must equal `kInPlace` exactly, which turns away both the referring form and a one-block
// fact that has gained a frame. When the list refuses the new terms, the hash and the truth value
// stay as they were.
bool DUVCStatement::remakeWithTerms_count_andValue(DUVBTerm* const* terms, uint64_t n, float value) {
    if ((iHead.load(std::memory_order_acquire) & kTags) != kInPlace || retainCount() != 1) return false;
    InPlaceList* list = static_cast<InPlace*>(this)->list();
    if (!list->rehold(terms, n)) return false;
    list->iStatementHash.store(0, std::memory_order_relaxed);
    iValue.store(value, std::memory_order_relaxed);
    return true;
}

// The terms go first because the base teardown ends the object, after which `iTerms` can no longer
// be read.
void Referring::dealloc() {
    if (iTerms) iTerms->release();
    iTerms = nullptr;
    DUVCStatement::dealloc();
}

// Ends the object by itself and does not chain to the base `dealloc`: list and statement share one
// block, so their destructors are run by hand, the list's first, and the block is given back once.
void InPlace::dealloc() {
    releaseHead();
    InPlaceList* held = list();
    // The size must be read while the list is still whole, since it depends on the term count and
    // the block cannot be freed correctly without it.
    const size_t size = blockSize(held->count());
    held->releaseHeld();
    held->~InPlaceList();
    this->~InPlace();
    BUXFSmallBlockFree(this, size);
}

DUVCStatement* DUVCStatement::initWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value) {
    return initWithLabel_terms_andValue_ancillary(label, terms, value, nullptr);
}

DUVCStatement* DUVCStatement::statementWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms,
                                                                         float value, DUVCFrame* ancillary) {
    DUVCStatement* statement = alloc();
    return statement ? BUXFAutorelease(statement->initWithLabel_terms_andValue_ancillary(label, terms, value, ancillary))
                     : nullptr;
}

DUVCStatement* DUVCStatement::statementWithLabel_terms_andValue(BUXCString* label, DUVCList* terms, float value) {
    return statementWithLabel_terms_andValue_ancillary(label, terms, value, nullptr);
}

// The deep flag is ignored: label and terms never change on a shared statement, so both kinds of
// copy share them and duplicate only the frame. Anything that is not a statement is refused before
// the cast.
DUVCStatement* DUVCStatement::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<DUVCStatement*>(source);
    BUXTRef<DUVCFrame> frame;
    {
        if (other->frame()) {
            // The lock keeps the frame from changing under code that takes the same lock while it
            // is being copied. It is taken only when there is a frame, so copying a plain fact
            // needs no lock.
            BUXTObjectLockGuard guard(other);
            frame.reset(other->frame()->copy());
            if (!frame) {
                release();
                return nullptr;
            }
        }
    }
    return initWithLabel_terms_andValue_ancillary(other->label(), other->terms(), other->value(), frame);
}

DUVCStatement* DUVCStatement::copy() {
    DUVCStatement* statement = alloc();
    return statement ? BUXFAutorelease(statement->initWithCopy_deep(this, false)) : nullptr;
}

DUVCStatement* DUVCStatement::deepCopy() {
    DUVCStatement* statement = alloc();
    return statement ? BUXFAutorelease(statement->initWithCopy_deep(this, true)) : nullptr;
}

// --- statement: access ---

bool DUVCStatement::isFinal() { return terms()->isFinal(); }

bool DUVCStatement::frameHasSlots() {
    // A statement without a frame answers without its lock, which would be made for it.
    if (!frame()) return false;
    BUXTObjectLockGuard guard(this);
    return frame()->count() > 0;
}

// The test for a frame is made under the lock, so of two threads asking at once the second finds
// the frame the first made, and both get the same one. If either allocation fails the head is left
// alone and a later call can try again.
DUVCFrame* DUVCStatement::ancillary() {
    BUXTObjectLockGuard guard(this);
    if (DUVCFrame* held = frame()) return held;
    DUVCFrame* made = DUVCFrame::alloc();
    if (made) made = made->initWithCapacity(8);
    if (!made) return nullptr;
    // The label moves into an extension, which holds it from now on (with the reference the
    // statement held).
    uintptr_t head = iHead.load(std::memory_order_relaxed);
    Extension* extension = new (std::nothrow) Extension{reinterpret_cast<BUXCString*>(head & ~kTags), made};
    if (!extension) {
        made->release();
        return nullptr;
    }
    // No retain is needed for either pointer: the label's reference moves over from the head, and
    // the new frame arrives with the count of 1 from its allocation. The in-place bit is carried
    // over because `terms()` and `hashSlot()` choose the form by it.
    iHead.store(reinterpret_cast<uintptr_t>(extension) | kExtended | (head & kInPlace), std::memory_order_release);
    return made;
}

// --- statement: identity ---

uint32_t DUVCStatement::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    label()->hashCodeWithFunction_andContext(feed, context);
    return terms()->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCStatement::hashCode() { return cachedHash(hashSlot(), this); }

// The hashes are compared first as a cheap way out, since equal facts have equal hashes. The label
// and term comparisons then settle the case where different facts share a hash.
bool DUVCStatement::isSameFactAs(DUVCStatement* other) {
    if (!other) return false;
    if (other == this) return true;
    return hashCode() == other->hashCode() && label()->compareToString(other->label()) == 0 &&
           DUVFListsAreSame(terms(), other->terms());
}

int32_t DUVCStatement::compareTo(BUXBObject* other) {
    if (other == this) return 0;
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    auto* statement = static_cast<DUVCStatement*>(other);
    uint32_t mine = hashCode(), theirs = statement->hashCode();
    // The hashes are compared as unsigned numbers and not subtracted, so 0 against 0xFFFFFFFF
    // gives -1, where a signed difference would come out as 1.
    if (mine != theirs) return mine < theirs ? -1 : 1;
    return isSameFactAs(statement) ? 0 : 1;
}

// --- statement: printed form ---

uint32_t DUVCStatement::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = builder->appendWithFormat("%s(", label()->chars());
    DUVCList* list = terms();
    uint64_t count = list->count();
    for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
        if (i) status = builder->appendWithChars(", ");
        DUVBTerm* term = list->fetchAtIndex(i);
        if (status == kBUXStatusOK && term) status = term->toStringBuilder(builder);
    }
    if (status == kBUXStatusOK) status = builder->appendWithChars(")");
    if (status == kBUXStatusOK && frame()) {
        BUXTObjectLockGuard guard(this);
        if (frame()->count() > 0) {
            status = builder->appendWithChars(" ");
            if (status == kBUXStatusOK) status = frame()->toStringBuilder(builder);
        }
    }
    if (status == kBUXStatusOK) status = builder->appendWithFormat(" := %.2f", static_cast<double>(value()));
    return status;
}

BUXCString* DUVCStatement::toString() {
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(128);
    if (!builder || toStringBuilder(builder) != kBUXStatusOK) return nullptr;
    return builder->toString();
}

// --- statement: coder form ---

bool DUVCStatement::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder || !super::encodeWithCoder(coder)) return false;
    if (!coder->encodeObject(label()) || !coder->encodeObject(terms()) || !coder->encodeReal32(value())) return false;
    BUXTRef<DUVCFrame> held;
    if (frame()) {
        BUXTObjectLockGuard guard(this);
        if (frame()->count() > 0) held.reset(frame());
    }
    if (!coder->encodeBool(held.get() != nullptr)) return false;
    return !held || coder->encodeObject(held);
}

DUVCStatement* DUVCStatement::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::initWithCoder(coder)) return nullptr;
    BUXBObject* label = coder->decodeObject();
    BUXBObject* terms = label ? coder->decodeObject() : nullptr;
    float value = 0.0f;
    bool framed = false;
    BUXBObject* frame = nullptr;
    // The chain stops at the first failure, so nothing more is read after a missing or wrongly
    // typed part. The class checks must come before the casts below, which check nothing
    // themselves.
    bool read = label && label->isSubclassOfClass(BUXCString::staticClass()) && terms &&
                terms->isSubclassOfClass(DUVCList::staticClass()) && coder->decodeReal32(&value) &&
                coder->decodeBool(&framed);
    if (read && framed) {
        frame = coder->decodeObject();
        read = frame && frame->isSubclassOfClass(DUVCFrame::staticClass());
    }
    if (!read) {
        release();
        return nullptr;
    }
    // Only the referring form is decoded (the class makes it).
    if (!setHead(static_cast<BUXCString*>(label), static_cast<DUVCFrame*>(frame), 0) ||
        !static_cast<Referring*>(this)->setTerms(static_cast<DUVCList*>(terms))) {
        release();
        return nullptr;
    }
    iValue.store(value, std::memory_order_relaxed);
    return this;
}

// --- labelled statement lists ---

DUVCStatements* DUVCStatements::initWithLabel_andcapacity(BUXCString* label, uint64_t capacity) {
    if (!label || !super::init()) {
        release();
        return nullptr;
    }
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    if (deque) deque = deque->initWithCapacity(capacity);
    if (!deque) {
        release();
        return nullptr;
    }
    // The label belongs to the caller, so `reset` takes a reference of its own, while `adopt`
    // takes over the one that came with allocating the deque.
    iLabel.reset(label);
    iDeque = BUXTRef<BUXCObjectDeque>::adopt(deque);
    return this;
}

DUVCStatements* DUVCStatements::statementsWithLabel_andcapacity(BUXCString* label, uint64_t capacity) {
    DUVCStatements* statements = alloc();
    return statements ? BUXFAutorelease(statements->initWithLabel_andcapacity(label, capacity)) : nullptr;
}

bool DUVCStatements::encodeWithCoder(BUXBEncoder* coder) {
    return coder && coder->encodeObject(iLabel) && coder->encodeObject(iDeque);
}

namespace {

bool isNotStatement(BUXBObject* object, void*) {
    return !object->isSubclassOfClass(DUVCStatement::staticClass());
}

}  // namespace

// Nothing is stored until label, deque and contents have all passed, so a refused list is released
// with both fields still empty. An empty deque is accepted, since the search finds no element that
// fails the test.
DUVCStatements* DUVCStatements::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) {
        release();
        return nullptr;
    }
    BUXBObject* label = coder->decodeObject();
    BUXBObject* deque = label ? coder->decodeObject() : nullptr;
    if (!label || !label->isSubclassOfClass(BUXCString::staticClass()) || !deque ||
        !deque->isSubclassOfClass(BUXCObjectDeque::staticClass()) ||
        static_cast<BUXCObjectDeque*>(deque)->iterateUntilMatchWithFunction_andContext(isNotStatement, nullptr)) {
        release();
        return nullptr;
    }
    iLabel.reset(static_cast<BUXCString*>(label));
    iDeque.reset(static_cast<BUXCObjectDeque*>(deque));
    return this;
}

// --- structural sameness of terms ---

bool DUVFTermsAreSame(DUVBTerm* a, DUVBTerm* b) { return DUVFTermEquals(a, b); }

// A term list is itself a term, so the same comparison serves for both.
bool DUVFListsAreSame(DUVCList* a, DUVCList* b) { return DUVFTermEquals(a, b); }
