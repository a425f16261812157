#include "reasoning/terms/statement.h"

#include <cstring>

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
    iLabel.reset(label);
    iTerms.reset(terms);
    iValue.store(value, std::memory_order_relaxed);
    iAncil.reset(ancillary);
    return this;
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
        BUXTObjectLockGuard guard(other);
        if (other->iAncil) {
            frame.reset(other->iAncil->copy());
            if (!frame) {
                release();
                return nullptr;
            }
        }
    }
    return initWithLabel_terms_andValue_ancillary(other->iLabel, other->iTerms, other->value(), frame);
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

bool DUVCStatement::isFinal() { return iTerms->isFinal(); }

bool DUVCStatement::hasAncillary() {
    BUXTObjectLockGuard guard(this);
    return iAncil && iAncil->count() > 0;
}

DUVCFrame* DUVCStatement::ancillary() {
    BUXTObjectLockGuard guard(this);
    if (!iAncil) {
        DUVCFrame* frame = DUVCFrame::alloc();
        if (frame) frame = frame->initWithCapacity(8);
        if (!frame) return nullptr;
        iAncil = BUXTRef<DUVCFrame>::adopt(frame);
    }
    return iAncil.get();
}

// --- statement: identity ---

uint32_t DUVCStatement::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    iLabel->hashCodeWithFunction_andContext(feed, context);
    return iTerms->hashCodeWithFunction_andContext(feed, context);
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
           DUVFListsAreSame(iTerms, other->iTerms);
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
    uint64_t count = iTerms->count();
    for (uint64_t i = 0; status == kBUXStatusOK && i < count; ++i) {
        if (i) status = builder->appendWithChars(", ");
        DUVBTerm* term = iTerms->fetchAtIndex(i);
        if (status == kBUXStatusOK && term) status = term->toStringBuilder(builder);
    }
    if (status == kBUXStatusOK) status = builder->appendWithChars(")");
    if (status == kBUXStatusOK) {
        BUXTObjectLockGuard guard(this);
        if (iAncil && iAncil->count() > 0) {
            status = builder->appendWithChars(" ");
            if (status == kBUXStatusOK) status = iAncil->toStringBuilder(builder);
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
    if (!coder->encodeObject(iLabel) || !coder->encodeObject(iTerms) || !coder->encodeReal32(value())) return false;
    BUXTRef<DUVCFrame> frame;
    {
        BUXTObjectLockGuard guard(this);
        if (iAncil && iAncil->count() > 0) frame = iAncil;
    }
    if (!coder->encodeBool(frame.get() != nullptr)) return false;
    return !frame || coder->encodeObject(frame);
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
    iLabel.reset(static_cast<BUXCString*>(label));
    iTerms.reset(static_cast<DUVCList*>(terms));
    iValue.store(value, std::memory_order_relaxed);
    iAncil.reset(static_cast<DUVCFrame*>(frame));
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
