/*
 * Builds, hashes, prints and codes the four kinds of term defined here: variables, volatiles,
 * constants and escapers. Each factory allocates an instance, runs an initializer and autoreleases
 * the result; each initializer that refuses its input releases the instance and gives nothing. A
 * variable's initializers and its decoder meet in `setUp`, which is the one place that checks the
 * label and the constraint. After that a variable changes only in its cached hash and in the
 * identifier string that a pinned variable makes on request, both filed through atomics so threads
 * may ask at once. Walks into a constraint or an escaped term are counted by DUVTTermDepthGuard
 * and give up past the bound.
 */
#include "reasoning/terms/variables.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Each level of a recursion asks a sub-query that holds a fresh variable: the size is kept.
static_assert(sizeof(void*) != 8 || sizeof(DUVCVariable) <= 48, "a plain variable takes 48 bytes");

// Each step that can fail comes before `iMore`, the label and the pinning are stored, so a refused
// instance reaches its destructor with no block to free. `constraintRequired` tells "no constraint
// wanted" from "the constraint asked for is missing"; only the second fails.
DUVCVariable* DUVCVariable::setUp(BUXCString* label, bool wildcard, DUVBTerm* constraint, bool constraintRequired,
                                  uint64_t pinning) {
    // A wildcard that arrives with a label keeps it, which is how a decoded wildcard stays the
    // same variable; only one without a label gets a fresh one.
    if (!label && wildcard) label = BUXFUniqueStringWithLengthAndPrefix(8, "_");
    if (!label) return failed(this);
    if (constraintRequired && !constraint) return failed(this);
    uintptr_t more = wildcard ? kWildcard : 0;
    if (constraint) {
        // The variable counts as one level above its constraint: a constraint of depth 255 gives
        // 256 and is accepted, one of depth 256 gives 257 and is refused.
        const uint32_t depth = constraint->depth() + 1;
        if (depth > kDUVTermMaxDepth) return failed(this);
        auto* made = static_cast<More*>(BUXFSmallBlockAlloc(sizeof(More)));
        if (!made) return failed(this);
        // The block is raw memory, so the atomic must be constructed in place before anyone loads
        // it. Null here means the identifier has not been made yet.
        new (&made->mIdentifier) std::atomic<BUXCString*>(nullptr);
        // The block holds a bare pointer, so the reference is taken by hand here and given back in
        // the destructor.
        constraint->retain();
        made->mConstraint = constraint;
        // The block's address shares the word with the wildcard flag; this relies on the block
        // being aligned so that its lowest bit is 0.
        more |= reinterpret_cast<uintptr_t>(made);
    }
    // Relaxed order is enough because no other thread has the variable yet.
    iMore.store(more, std::memory_order_relaxed);
    iLabel.reset(label);
    iPinning = pinning;
    return this;
}

namespace {

// "_<pinning in hexadecimal>" written into `out` (room for 17 bytes); its length.
uint64_t pinningSuffix(uint64_t pinning, char* out) {
    // A 64-bit number has at most 16 hexadecimal digits. They come out lowest first and are then
    // reversed: for 0x2a the loop gathers "a", "2" and the result is "_2a", length 3. A pinning of
    // 0 would give a bare "_", so callers come here only for pinned variables.
    char digits[16];
    uint64_t count = 0;
    for (uint64_t rest = pinning; rest != 0; rest >>= 4) digits[count++] = "0123456789abcdef"[rest & 0xf];
    out[0] = '_';
    for (uint64_t i = 0; i < count; ++i) out[1 + i] = digits[count - 1 - i];
    return count + 1;
}

}  // namespace

DUVCVariable::~DUVCVariable() {
    // `more()` masks the wildcard bit off, so a wildcard without a block, whose word is just 1,
    // also leaves at the next line.
    More* more = this->more();
    if (!more) return;
    if (BUXCString* identifier = more->mIdentifier.load(std::memory_order_relaxed)) identifier->release();
    if (more->mConstraint) more->mConstraint->release();
    BUXFSmallBlockFree(more, sizeof(More));
}

uint32_t DUVCVariable::depth() {
    DUVBTerm* constraint = this->constraint();
    return constraint ? constraint->depth() + 1 : 1;
}

// Must agree with what `identifierText` writes, since both describe the same text.
uint64_t DUVCVariable::identifierLength() const {
    uint64_t length = iLabel->length();
    // This return also keeps 0 away from `__builtin_clzll`, whose result is undefined for it.
    if (!iPinning) return length;
    // The suffix: '_' and the pinning's hexadecimal digits.
    return length + 1 + static_cast<uint64_t>(67 - __builtin_clzll(iPinning)) / 4;
}

// The length is checked before anything is written, so a buffer that is too small stays untouched.
// An unpinned variable with an empty label gives 0 as well, so 0 alone does not prove that the
// text did not fit.
uint64_t DUVCVariable::identifierText(char* buffer, uint64_t room) const {
    BUXCString* label = iLabel.get();
    const uint64_t length = label->length();
    if (!iPinning) {
        if (length > room) return 0;
        std::memcpy(buffer, label->chars(), length);
        return length;
    }
    char suffix[17];
    const uint64_t extra = pinningSuffix(iPinning, suffix);
    if (length + extra > room) return 0;
    std::memcpy(buffer, label->chars(), length);
    std::memcpy(buffer + length, suffix, extra);
    return length + extra;
}

// Compares without building a string where it can: part by part when both or neither are pinned,
// otherwise by writing the pinned one's text on the stack.
bool DUVCVariable::sameIdentifier(DUVCVariable* other) const {
    if (!other) return false;
    if (other == this) return true;
    BUXCString* a = iLabel.get();
    BUXCString* b = other->iLabel.get();
    // Hexadecimal digits hold no "_": the last one of a pinned identifier splits it into label
    // and pinning, so two pinned identifiers read the same exactly when both parts are equal.
    if ((iPinning != 0) == (other->iPinning != 0))
        return iPinning == other->iPinning && (a == b || a->compareToString(b) == 0);
    // A label may read as another variable's pinned identifier.
    const DUVCVariable* pinned = iPinning ? this : other;
    // The unpinned side's identifier is its label. For example, label "x" with pinning 0x2a reads
    // "x_2a" and so matches an unpinned variable labelled "x_2a".
    BUXCString* plain = iPinning ? b : a;
    char text[128];
    const uint64_t length = pinned->identifierText(text, sizeof text);
    // A pinned identifier holds at least "_" and one digit, so 0 can only mean it is longer than
    // the buffer. The string is then made and kept by the variable; if memory runs out the answer
    // is false.
    if (length == 0) {
        BUXCString* identifier = pinned->identifier();
        return identifier && identifier->compareToString(plain) == 0;
    }
    return length == plain->length() && std::memcmp(text, plain->chars(), length) == 0;
}

// Wider than `sameIdentifier`: two variables labelled "x" with pinnings 1 and 2 have different
// identifiers, "x_1" and "x_2", yet share a name through their labels.
bool DUVCVariable::sharesName(DUVCVariable* other) const {
    if (!other) return false;
    BUXCString* ownLabel = iLabel.get();
    BUXCString* othersLabel = other->iLabel.get();
    // Neither pinned (a rule's own variables): each identifier is its label.
    if (!iPinning && !other->iPinning)
        return ownLabel->length() == othersLabel->length() &&
               std::memcmp(ownLabel->chars(), othersLabel->chars(), ownLabel->length()) == 0;
    char own[128], others[128];
    const uint64_t ownLength = identifierText(own, sizeof own);
    const uint64_t othersLength = other->identifierText(others, sizeof others);
    // Reached when a text does not fit, or when an unpinned label is empty; the string comparison
    // below answers both cases.
    if (ownLength == 0 || othersLength == 0) {
        BUXCString* a[2] = {iLabel.get(), identifier()};
        BUXCString* b[2] = {other->iLabel.get(), other->identifier()};
        // An identifier that could not be made counts as a match, so running out of memory errs
        // towards reporting a shared name.
        for (BUXCString* x : a)
            for (BUXCString* y : b)
                if (!x || !y || x->compareToString(y) == 0) return true;
        return false;
    }
    auto same = [](const char* x, uint64_t n, const char* y, uint64_t m) { return n == m && std::memcmp(x, y, n) == 0; };
    // All four pairings are needed, since either variable may go by its label in one table and by
    // its identifier in another.
    return same(ownLabel->chars(), ownLabel->length(), othersLabel->chars(), othersLabel->length()) ||
           same(ownLabel->chars(), ownLabel->length(), others, othersLength) ||
           same(own, ownLength, othersLabel->chars(), othersLabel->length()) ||
           same(own, ownLength, others, othersLength);
}

// Called only for a pinned variable. The string returned belongs to the variable, which releases
// it in its destructor; the caller gets no reference of its own.
BUXCString* DUVCVariable::pinnedIdentifier() const {
    More* more = this->more();
    // Acquire pairs with the release in the exchanges below, so a thread that sees the pointer
    // also sees the finished string.
    BUXCString* made = more ? more->mIdentifier.load(std::memory_order_acquire) : nullptr;
    if (made) return made;
    BUXCString* label = iLabel.get();
    const uint64_t length = label->length();
    char shortText[64];
    // 17 bytes are the most a suffix takes: "_" and 16 digits. Labels of up to 47 bytes therefore
    // stay on the stack, and only longer ones need the heap.
    char* text = length + 17 <= sizeof shortText ? shortText : static_cast<char*>(std::malloc(length + 17));
    if (!text) return nullptr;
    std::memcpy(text, label->chars(), length);
    const uint64_t total = length + pinningSuffix(iPinning, text + length);
    made = BUXCString::newCompactWithBytes_length(text, total);
    if (text != shortText) std::free(text);
    if (!made) return nullptr;
    if (!more) {
        // The block goes in first, holding the identifier; a thread that loses the race to put
        // one in files its identifier in the one that won.
        auto* block = static_cast<More*>(BUXFSmallBlockAlloc(sizeof(More)));
        if (!block) {
            made->release();
            return nullptr;
        }
        // The identifier is in the block before the block is published, so no thread can find a
        // block from here without one.
        new (&block->mIdentifier) std::atomic<BUXCString*>(made);
        block->mConstraint = nullptr;
        uintptr_t was = iMore.load(std::memory_order_relaxed);
        // Runs while no block is in place. The weak exchange may fail for no reason, which reloads
        // `was` and tries again; or-ing the address into `was` keeps the wildcard bit.
        while (!(was & ~kWildcard)) {
            if (iMore.compare_exchange_weak(was, was | reinterpret_cast<uintptr_t>(block), std::memory_order_acq_rel,
                                            std::memory_order_relaxed))
                return made;
        }
        // Another thread's block won. Only the unused block goes back; `made` is still owned here
        // and is settled by the exchange below.
        BUXFSmallBlockFree(block, sizeof(More));
        more = this->more();
    }
    BUXCString* filed = nullptr;
    // Succeeds only on a block that `setUp` made for a constraint and whose identifier is still
    // null. Otherwise `filed` receives the string already there, and the one made here is dropped
    // so that every caller gets the same pointer.
    if (more->mIdentifier.compare_exchange_strong(filed, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    made->release();
    return filed;
}

// The pinning is not fed, so "x" hashes alike under any pinning, and all wildcards hash alike
// whatever their label or constraint. Equal hashes therefore do not mean equal variables.
uint32_t DUVCVariable::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    if (!feed) return 0;
    if (isWildcard()) return feed(context, "_", 1);
    if (DUVBTerm* constraint = this->constraint()) {
        DUVTTermDepthGuard guard;
        // Past the bound the constraint is left out and the label alone is fed. The result of
        // feeding the constraint is dropped because `context` carries the state on to the label.
        if (guard.ok()) constraint->hashCodeWithFunction_andContext(feed, context);
    }
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCVariable::hashCode() { return cachedHash(iHashC, this); }

// Neither the pinning nor a wildcard's own label is printed, so different variables can print
// alike.
uint32_t DUVCVariable::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    uint32_t status = isWildcard() ? builder->appendWithChars("_") : builder->appendWithConcat(BUX_STR(":"), iLabel.get(), nullptr);
    DUVBTerm* constraint = this->constraint();
    if (status != kBUXStatusOK || !constraint) return status;
    // Only a constraint opens a further level, so the guard starts here. When it refuses, the name
    // has already been appended, and the caller must discard the text on the error status.
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    status = builder->appendWithChars(" ? ");
    return status == kBUXStatusOK ? constraint->toStringBuilder(builder) : status;
}

bool DUVCVariable::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return false;
    DUVBTerm* constraint = this->constraint();
    // The chain stops at the first field that fails, which may leave earlier fields written.
    // `initWithCoder` must read the same fields in the same order.
    return coder->encodeBool(isWildcard()) && coder->encodeObject(iLabel.get()) &&
           coder->encodeBool(constraint != nullptr) && (!constraint || coder->encodeObject(constraint)) &&
           coder->encodeUint64(iPinning);
}

DUVCVariable* DUVCVariable::initWithCoder(BUXBDecoder* coder) {
    // The depth of a constraint is known only once it has been decoded, so the guard bounds the
    // recursion itself, before `setUp` can check the finished depth.
    DUVTTermDepthGuard guard;
    if (!coder || !guard.ok()) return failed(this);
    bool wildcard = false;
    bool constrained = false;
    uint64_t pinning = 0;
    if (!coder->decodeBool(&wildcard)) return failed(this);
    BUXCString* label = decodeObjectOfClass<BUXCString>(coder);
    if (!label || !coder->decodeBool(&constrained)) return failed(this);
    DUVBTerm* constraint = constrained ? decodeTerm(coder) : nullptr;
    // A constraint that was announced but is absent or not a term fails the whole variable instead
    // of yielding an unconstrained one.
    if (constrained && !constraint) return failed(this);
    if (!coder->decodeUint64(&pinning)) return failed(this);
    return setUp(label, wildcard, constraint, constrained, pinning);
}

DUVCVariable* DUVCVariable::initAsWildcard() { return setUp(nullptr, true, nullptr, false, 0); }

// Passing true for `constraintRequired` makes a null constraint fail here; `initAsWildcard` is the
// way to ask for none.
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

// This and the factories below give an autoreleased variable, which the caller must retain to
// keep, or nothing when allocation fails.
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
    // The "%" is not fed, so a volatile, a constant and an unconstrained named variable with one
    // label feed the same bytes; telling them apart is left to the type number.
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCVolatile::hashCode() { return iLabel->hashCode(); }

uint32_t DUVCVolatile::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->appendWithConcat(BUX_STR("%"), iLabel.get(), nullptr);
}

bool DUVCVolatile::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iLabel.get()); }

DUVCVolatile* DUVCVolatile::initWithCoder(BUXBDecoder* coder) {
    // A missing or wrongly typed label arrives as null, and `initWithLabel` then releases the
    // instance.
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
    // As with a volatile, the label alone is fed, without the "$".
    return iLabel->hashCodeWithFunction_andContext(feed, context);
}

uint32_t DUVCConstant::hashCode() { return iLabel->hashCode(); }

uint32_t DUVCConstant::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    return builder->appendWithConcat(BUX_STR("$"), iLabel.get(), nullptr);
}

bool DUVCConstant::encodeWithCoder(BUXBEncoder* coder) { return coder && coder->encodeObject(iLabel.get()); }

DUVCConstant* DUVCConstant::initWithCoder(BUXBDecoder* coder) {
    // Fails through `initWithLabel` when no string could be decoded.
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

// Past the bound nothing is fed and the result is 0. The escaper adds no bytes of its own, so it
// hashes as its term and only the type tells them apart.
uint32_t DUVCEscaper::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    DUVTTermDepthGuard guard;
    return guard.ok() ? iTerm->hashCodeWithFunction_andContext(feed, context) : 0;
}

// No hash is cached here; the term's own `hashCode` answers.
uint32_t DUVCEscaper::hashCode() { return iTerm->hashCode(); }

uint32_t DUVCEscaper::toStringBuilder(BUXCStringBuilder* builder) {
    if (!builder) return kBUXStatusMissingArgument;
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return kBUXStatusTooDeep;
    const uint32_t status = builder->appendWithChars("\\");
    // The backslash goes in before the term, so a failure further in leaves a partial text in the
    // builder.
    return status == kBUXStatusOK ? iTerm->toStringBuilder(builder) : status;
}

bool DUVCEscaper::encodeWithCoder(BUXBEncoder* coder) {
    DUVTTermDepthGuard guard;
    return coder && guard.ok() && coder->encodeObject(iTerm.get());
}

DUVCEscaper* DUVCEscaper::initWithCoder(BUXBDecoder* coder) {
    // Bounds nested escapers while they are being read, since `initWithTerm` can check the depth
    // only after the inner term is complete.
    DUVTTermDepthGuard guard;
    if (!guard.ok()) return failed(this);
    return initWithTerm(decodeTerm(coder));
}

// An escaper is one level deeper than its term, so a term of depth 256 is refused. The depth is
// worked out once and kept, which holds because terms do not change.
DUVCEscaper* DUVCEscaper::initWithTerm(DUVBTerm* term) {
    if (!term) return failed(this);
    const uint32_t depth = term->depth() + 1;
    if (depth > kDUVTermMaxDepth) return failed(this);
    iTerm.reset(term);
    // The check above keeps the depth at 256 or less, so it fits 16 bits.
    iDepth = static_cast<uint16_t>(depth);
    return this;
}

DUVCEscaper* DUVCEscaper::escaperWithTerm(DUVBTerm* term) {
    DUVCEscaper* e = alloc();
    return e ? BUXFAutorelease(e->initWithTerm(term)) : nullptr;
}
