#include "reasoning/terms/statement.h"

#include <cstring>
#include <new>

#include "bux/coder.h"
#include "bux/hash.h"

BUX_IMPLEMENT_CLASS(DUVBClause, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(DUVCStatement, &BUXPEncodable, &BUXPHashable, &BUXPComparable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(DUVCStatements, &BUXPEncodable);

// --- clause ---

bool DUVBClause::encodeWithCoder(BUXBEncoder*) { return true; }

DUVBClause* DUVBClause::initWithCoder(BUXBDecoder*) { return static_cast<DUVBClause*>(init()); }

// --- statement: life cycle ---

DUVCStatement* DUVCStatement::initWithLabel_terms_andValue_ancillary(BUXCString* label, DUVCList* terms,
                                                                     float value, DUVCFrame* ancillary) {
    if (!label || !terms || !super::init()) {
        release();
        return nullptr;
    }
    if (!setBody(terms, ancillary)) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    iValue.store(value, std::memory_order_relaxed);
    return this;
}

bool DUVCStatement::setBody(DUVCList* terms, DUVCFrame* frame) {
    if (frame) {
        Extension* extension = new (std::nothrow) Extension{terms, frame};
        if (!extension) return false;
        terms->retain();
        frame->retain();
        iBody.store(reinterpret_cast<uintptr_t>(extension) | kExtended, std::memory_order_release);
    } else {
        terms->retain();
        iBody.store(reinterpret_cast<uintptr_t>(terms), std::memory_order_release);
    }
    return true;
}

void DUVCStatement::dealloc() {
    uintptr_t body = iBody.exchange(0, std::memory_order_acq_rel);
    if (body & kExtended) {
        Extension* extension = reinterpret_cast<Extension*>(body & ~kExtended);
        extension->mTerms->release();
        if (extension->mFrame) extension->mFrame->release();
        delete extension;
    } else if (body) {
        reinterpret_cast<DUVCList*>(body)->release();
    }
    super::dealloc();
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

DUVCStatement* DUVCStatement::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<DUVCStatement*>(source);
    BUXTRef<DUVCFrame> frame;
    {
        if (other->frame()) {
            BUXTObjectLockGuard guard(other);
            frame.reset(other->frame()->copy());
            if (!frame) {
                release();
                return nullptr;
            }
        }
    }
    return initWithLabel_terms_andValue_ancillary(other->iLabel, other->terms(), other->value(), frame);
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

bool DUVCStatement::hasAncillary() {
    // A statement without a frame (most facts) answers without its lock, which would be made
    // for it.
    if (!frame()) return false;
    BUXTObjectLockGuard guard(this);
    return frame()->count() > 0;
}

DUVCFrame* DUVCStatement::ancillary() {
    BUXTObjectLockGuard guard(this);
    if (DUVCFrame* held = frame()) return held;
    DUVCFrame* made = DUVCFrame::alloc();
    if (made) made = made->initWithCapacity(8);
    if (!made) return nullptr;
    // The list moves into an extension, which holds it from now on (with the reference the
    // statement held).
    Extension* extension = new (std::nothrow) Extension{terms(), made};
    if (!extension) {
        made->release();
        return nullptr;
    }
    iBody.store(reinterpret_cast<uintptr_t>(extension) | kExtended, std::memory_order_release);
    return made;
}

// --- statement: identity ---

uint32_t DUVCStatement::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    iLabel->hashCodeWithFunction_andContext(feed, context);
    return terms()->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCStatement::hashCode() {
    uint32_t hash = iHashC.load(std::memory_order_acquire);
    if (hash) return hash;
    // Label and terms never change: threads that compute it at once store the same value, so no
    // lock is taken (the object's lock would be made, with a mutex, for each new conclusion).
    uint32_t state;
    BUXFHashMaPrime32Init(&state);
    hash = hashCodeWithFunction_andContext(BUXFHashMaPrime32Feed, &state);
    iHashC.store(hash, std::memory_order_release);
    return hash;
}

bool DUVCStatement::isSameFactAs(DUVCStatement* other) {
    if (!other) return false;
    if (other == this) return true;
    return hashCode() == other->hashCode() && iLabel->compareToString(other->iLabel) == 0 &&
           DUVFListsAreSame(terms(), other->terms());
}

int32_t DUVCStatement::compareTo(BUXBObject* other) {
    if (other == this) return 0;
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    auto* statement = static_cast<DUVCStatement*>(other);
    uint32_t mine = hashCode(), theirs = statement->hashCode();
    if (mine != theirs) return mine < theirs ? -1 : 1;
    return isSameFactAs(statement) ? 0 : 1;
}

// --- statement: printed form ---

uint32_t DUVCStatement::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = builder->appendWithFormat("%s(", iLabel->chars());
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
    if (!coder->encodeObject(iLabel) || !coder->encodeObject(terms()) || !coder->encodeReal32(value())) return false;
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
    if (!setBody(static_cast<DUVCList*>(terms), static_cast<DUVCFrame*>(frame))) {
        release();
        return nullptr;
    }
    iLabel.reset(static_cast<BUXCString*>(label));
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

bool DUVFListsAreSame(DUVCList* a, DUVCList* b) { return DUVFTermEquals(a, b); }
