#include "reasoning/terms/variables.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "bux/toolbox.h"
#include "reasoning/terms/term_support.h"

BUX_IMPLEMENT_CLASS(DUVCVariable, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);
BUX_IMPLEMENT_CLASS(DUVCVolatile, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);
BUX_IMPLEMENT_CLASS(DUVCConstant, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);
BUX_IMPLEMENT_CLASS(DUVCEscaper, &BUXPEncodable, &BUXPCopyable, &BUXPHashable);

using duv_terms::cachedHash;
using duv_terms::decodeObjectOfClass;
using duv_terms::decodeTerm;
using duv_terms::failed;

// ---------------------------------------------------------------------------------------------
// DUVCVariable

DUVCVariable* DUVCVariable::setUp(BUXCString* label, bool wildcard, DUVBTerm* constraint, bool constraintRequired,
                                  uint64_t pinning) {
    if (!label && wildcard) label = BUXFUniqueStringWithLengthAndPrefix(8, "_");
    if (!label) return failed(this);
    if (constraintRequired && !constraint) return failed(this);
    if (constraint) {
        const uint32_t depth = constraint->depth() + 1;
        if (depth > kDUVTermMaxDepth) return failed(this);
        iDepth = static_cast<uint16_t>(depth);
        iConstraint.reset(constraint);
    }
    if (pinning) {
        // "<label>_<pinning in hexadecimal>", put together by hand: substitution makes a pinned
        // variable for every unbound one it meets, and formatting would be most of its cost.
        char digits[16];
        int count = 0;
        for (uint64_t rest = pinning; rest != 0; rest >>= 4) digits[count++] = "0123456789abcdef"[rest & 0xf];
        uint64_t length = label->length();
        char shortText[64];
        char* text = length + 1 + count <= sizeof shortText ? shortText : static_cast<char*>(std::malloc(length + 1 + count));
        if (!text) return failed(this);
        std::memcpy(text, label->chars(), length);
        text[length] = '_';
        for (int i = 0; i < count; ++i) text[length + 1 + i] = digits[count - 1 - i];
        BUXCString* identifier = BUXCString::alloc();
        if (identifier) identifier = identifier->initWithBytes_length(text, length + 1 + count);
        if (text != shortText) std::free(text);
        if (!identifier) return failed(this);
        iIdentifier = BUXTRef<BUXCString>::adopt(identifier);
    }
    iLabel.reset(label);
    iIsWildcard = wildcard;
    iPinning = pinning;
    return this;
}

uint32_t DUVCVariable::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    if (iIsWildcard) return feed(context, "_", 1);
    if (iConstraint) {
        DUVTTermDepthGuard guard;
        if (guard.ok()) iConstraint->hashCodeWithFunction_andContext(feed, context);
    }
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCVariable::hashCode() { return cachedHash(iHashC, this); }

uint32_t DUVCVariable::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = iIsWildcard ? builder->appendWithChars("_") : builder->appendWithConcat(BUX_STR(":"), iLabel.get(), nullptr);
    if (status != kBUXStatusOK || !iConstraint) return status;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    status = builder->appendWithChars(" ? ");
    return status == kBUXStatusOK ? iConstraint->toStringBuilder(builder) : status;
}

bool DUVCVariable::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return false;
    return coder->encodeBool(iIsWildcard) && coder->encodeObject(iLabel.get()) &&
           coder->encodeBool(iConstraint.get() != nullptr) && (!iConstraint || coder->encodeObject(iConstraint.get())) &&
           coder->encodeUint64(iPinning);
}

DUVCVariable* DUVCVariable::initWithCoder(BUXBDecoder* coder) {
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    bool wildcard = false;
    bool constrained = false;
    uint64_t pinning = 0;
    if (!coder->decodeBool(&wildcard)) return failed(this);
    BUXCString* label = decodeObjectOfClass<BUXCString>(coder);
    if (!label || !coder->decodeBool(&constrained)) return failed(this);
    DUVBTerm* constraint = constrained ? decodeTerm(coder) : nullptr;
    if (constrained && !constraint) return failed(this);
    if (!coder->decodeUint64(&pinning)) return failed(this);
    return setUp(label, wildcard, constraint, constrained, pinning);
}

DUVCVariable* DUVCVariable::initAsWildcard() { return setUp(nullptr, true, nullptr, false, 0); }

DUVCVariable* DUVCVariable::initAsWildcardWithConstraint(DUVBTerm* constraint) {
    return setUp(nullptr, true, constraint, true, 0);
}

DUVCVariable* DUVCVariable::initAsWildcardWithPinning(uint64_t pinning) { return setUp(nullptr, true, nullptr, false, pinning); }

DUVCVariable* DUVCVariable::initAsWildcardWithPinning_andConstraint(uint64_t pinning, DUVBTerm* constraint) {
    return setUp(nullptr, true, constraint, true, pinning);
}

DUVCVariable* DUVCVariable::initWithLabel(BUXCString* label) { return setUp(label, false, nullptr, false, 0); }

DUVCVariable* DUVCVariable::initWithLabel_andConstraint(BUXCString* label, DUVBTerm* constraint) {
    return setUp(label, false, constraint, true, 0);
}

DUVCVariable* DUVCVariable::initWithLabel_andPinning(BUXCString* label, uint64_t pinning) {
    return setUp(label, false, nullptr, false, pinning);
}

DUVCVariable* DUVCVariable::initWithLabel_andConstraint_andPinning(BUXCString* label, DUVBTerm* constraint,
                                                                   uint64_t pinning) {
    return setUp(label, false, constraint, true, pinning);
}

DUVCVariable* DUVCVariable::variableAsWildcard() {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initAsWildcard()) : nullptr;
}

DUVCVariable* DUVCVariable::variableAsWildcardWithConstraint(DUVBTerm* constraint) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initAsWildcardWithConstraint(constraint)) : nullptr;
}

DUVCVariable* DUVCVariable::variableAsWildcardWithPinning(uint64_t pinning) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initAsWildcardWithPinning(pinning)) : nullptr;
}

DUVCVariable* DUVCVariable::variableAsWildcardWithPinning_andConstraint(uint64_t pinning, DUVBTerm* constraint) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initAsWildcardWithPinning_andConstraint(pinning, constraint)) : nullptr;
}

DUVCVariable* DUVCVariable::variableWithLabel(BUXCString* label) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initWithLabel(label)) : nullptr;
}

DUVCVariable* DUVCVariable::variableWithLabel_andConstraint(BUXCString* label, DUVBTerm* constraint) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initWithLabel_andConstraint(label, constraint)) : nullptr;
}

DUVCVariable* DUVCVariable::variableWithLabel_andPinning(BUXCString* label, uint64_t pinning) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initWithLabel_andPinning(label, pinning)) : nullptr;
}

DUVCVariable* DUVCVariable::variableWithLabel_andConstraint_andPinning(BUXCString* label, DUVBTerm* constraint,
                                                                      uint64_t pinning) {
    DUVCVariable* v = alloc();
    return v ? BUXFAutorelease(v->initWithLabel_andConstraint_andPinning(label, constraint, pinning)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCVolatile and DUVCConstant

uint32_t DUVCVolatile::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCVolatile::hashCode() { return iLabel->hashCode(); }

uint32_t DUVCVolatile::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->appendWithConcat(BUX_STR("%"), iLabel.get(), nullptr);
}

bool DUVCVolatile::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iLabel.get()); }

DUVCVolatile* DUVCVolatile::initWithCoder(BUXBDecoder* coder) {
    return initWithLabel(decodeObjectOfClass<BUXCString>(coder));
}

DUVCVolatile* DUVCVolatile::initWithLabel(BUXCString* label) {
    if (!label) return failed(this);
    iLabel.reset(label);
    return this;
}

DUVCVolatile* DUVCVolatile::volatileWithLabel(BUXCString* label) {
    DUVCVolatile* v = alloc();
    return v ? BUXFAutorelease(v->initWithLabel(label)) : nullptr;
}

uint32_t DUVCConstant::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCConstant::hashCode() { return iLabel->hashCode(); }

uint32_t DUVCConstant::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->appendWithConcat(BUX_STR("$"), iLabel.get(), nullptr);
}

bool DUVCConstant::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iLabel.get()); }

DUVCConstant* DUVCConstant::initWithCoder(BUXBDecoder* coder) {
    return initWithLabel(decodeObjectOfClass<BUXCString>(coder));
}

DUVCConstant* DUVCConstant::initWithLabel(BUXCString* label) {
    if (!label) return failed(this);
    iLabel.reset(label);
    return this;
}

DUVCConstant* DUVCConstant::constantWithLabel(BUXCString* label) {
    DUVCConstant* c = alloc();
    return c ? BUXFAutorelease(c->initWithLabel(label)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// DUVCEscaper

bool DUVCEscaper::isFinal() {
    DUVTTermDepthGuard guard;
    return guard.ok() && iTerm->isFinal();
}

uint32_t DUVCEscaper::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    return guard.ok() ? iTerm->hashCodeWithFunction_andContext(feed, context) : 0;
}

uint32_t DUVCEscaper::hashCode() { return iTerm->hashCode(); }

uint32_t DUVCEscaper::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    const uint32_t status = builder->appendWithChars("\\");
    return status == kBUXStatusOK ? iTerm->toStringBuilder(builder) : status;
}

bool DUVCEscaper::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iTerm.get());
}

DUVCEscaper* DUVCEscaper::initWithCoder(BUXBDecoder* coder) {
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return failed(this);
    return initWithTerm(decodeTerm(coder));
}

DUVCEscaper* DUVCEscaper::initWithTerm(DUVBTerm* term) {
    if (!term) return failed(this);
    const uint32_t depth = term->depth() + 1;
    if (depth > kDUVTermMaxDepth) return failed(this);
    iTerm.reset(term);
    iDepth = static_cast<uint16_t>(depth);
    return this;
}

DUVCEscaper* DUVCEscaper::escaperWithTerm(DUVBTerm* term) {
    DUVCEscaper* e = alloc();
    return e ? BUXFAutorelease(e->initWithTerm(term)) : nullptr;
}
