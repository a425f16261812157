// The terms substitution can change: variables (named holes that unification binds in a
// DUVCVariables table), volatiles (a value made afresh each time it is substituted), constants (a
// value registered under a name) and escapers (a term protected from one substitution).
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/string.h"
#include "reasoning/terms/term.h"

// A variable as written ":x", or the wildcard "_" (which gets a fresh unique label, "_" followed
// by 8 letters, so that two wildcards never share a binding). A pinned variable (pinning not 0)
// was made by substitution for the binding table of that pinning; in any other table it is bound
// under its identifier "<label>_<pinning in hexadecimal>".
class DUVCVariable : public DUVBTerm {
    BUX_CLASS(DUVCVariable, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidVariable; }
    DUVCVariable* asVariable() override { return this; }
    bool isFinal() override { return false; }
    uint32_t depth() override;

    BUXCString* label() const { return iLabel.get(); }
    DUVBTerm* constraint() const {
        More* more = this->more();
        return more ? more->mConstraint : nullptr;
    }
    uint64_t pinning() const { return iPinning; }
    bool isWildcard() const { return (iMore.load(std::memory_order_relaxed) & kWildcard) != 0; }
    // The identifier when pinned, else the label. A pinned variable's identifier is made the
    // first time it is asked for: substitution pins every unbound variable it meets, and most of
    // them are only ever bound in their own table, under their label. Nothing only when memory
    // runs out.
    BUXCString* identifier() const { return iPinning ? pinnedIdentifier() : iLabel.get(); }
    // The identifier's text written into `buffer` (no NUL) without making the string; its length,
    // or 0 when it does not fit the room.
    uint64_t identifierText(char* buffer, uint64_t room) const;
    // The identifier's length, told without writing it.
    uint64_t identifierLength() const;
    // The identifier when it is the label or has been made already; else nothing.
    BUXCString* identifierIfMade() const {
        if (!iPinning) return iLabel.get();
        More* more = this->more();
        return more ? more->mIdentifier.load(std::memory_order_acquire) : nullptr;
    }
    // Whether the two identifiers have the same text, told without making either.
    bool sameIdentifier(DUVCVariable* other) const;
    // Whether the label or identifier of one reads as the label or identifier of the other (a
    // table could then bind them under one key); told without making either identifier.
    bool sharesName(DUVCVariable* other) const;

    // A wildcard feeds the byte "_"; otherwise the constraint's chunks (if any), then the label.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    // Cached.
    uint32_t hashCode() override;
    // ":label" or "_", followed by " ? " and the constraint when there is one.
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    // bool wildcard; object label; bool constraint follows; [object constraint]; u64 pinning.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCVariable* initWithCoder(BUXBDecoder* coder) override;
    ~DUVCVariable() override;

    DUVCVariable* initAsWildcard();
    DUVCVariable* initAsWildcardWithConstraint(DUVBTerm* constraint);
    DUVCVariable* initAsWildcardWithPinning(uint64_t pinning);
    DUVCVariable* initAsWildcardWithPinning_andConstraint(uint64_t pinning, DUVBTerm* constraint);
    DUVCVariable* initWithLabel(BUXCString* label);
    DUVCVariable* initWithLabel_andConstraint(BUXCString* label, DUVBTerm* constraint);
    DUVCVariable* initWithLabel_andPinning(BUXCString* label, uint64_t pinning);
    DUVCVariable* initWithLabel_andConstraint_andPinning(BUXCString* label, DUVBTerm* constraint, uint64_t pinning);

    static DUVCVariable* variableAsWildcard();
    static DUVCVariable* variableAsWildcardWithConstraint(DUVBTerm* constraint);
    static DUVCVariable* variableAsWildcardWithPinning(uint64_t pinning);
    static DUVCVariable* variableAsWildcardWithPinning_andConstraint(uint64_t pinning, DUVBTerm* constraint);
    static DUVCVariable* variableWithLabel(BUXCString* label);
    static DUVCVariable* variableWithLabel_andConstraint(BUXCString* label, DUVBTerm* constraint);
    static DUVCVariable* variableWithLabel_andPinning(BUXCString* label, uint64_t pinning);
    static DUVCVariable* variableWithLabel_andConstraint_andPinning(BUXCString* label, DUVBTerm* constraint,
                                                                     uint64_t pinning);

protected:
    uint64_t printCapacity() const override { return 16; }

private:
    // The common initializer: a null label makes a wildcard label; a required constraint that is
    // missing, or one too deep, fails.
    DUVCVariable* setUp(BUXCString* label, bool wildcard, DUVBTerm* constraint, bool constraintRequired,
                        uint64_t pinning);
    // Makes the identifier of a pinned variable once; a thread that loses the race to file it
    // takes the one filed.
    BUXCString* pinnedIdentifier() const;

    // What few variables have, in a block of its own: the identifier once made (a pinned variable
    // bound in another table), the constraint. Most variables (the rules' own, the fresh ones
    // substitution pins) have neither, and take 48 bytes rather than 64.
    struct More {
        std::atomic<BUXCString*> mIdentifier;  // retained once made
        DUVBTerm* mConstraint;                 // retained
    };
    static constexpr uintptr_t kWildcard = 1;
    More* more() const { return reinterpret_cast<More*>(iMore.load(std::memory_order_acquire) & ~kWildcard); }

    // The cached hash sits first, in the room the object's header leaves after its count.
    std::atomic<uint32_t> iHashC{0};
    BUXTRef<BUXCString> iLabel;
    uint64_t iPinning = 0;
    // A More (set as the variable is made when it has a constraint, else the first time its
    // identifier is made), its lowest bit set for a wildcard.
    mutable std::atomic<uintptr_t> iMore{0};
};

// A volatile, written "%name".
class DUVCVolatile : public DUVBTerm {
    BUX_CLASS(DUVCVolatile, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidVolatile; }
    DUVCVolatile* asVolatile() override { return this; }
    bool isFinal() override { return false; }
    BUXCString* label() const { return iLabel.get(); }

    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCVolatile* initWithCoder(BUXBDecoder* coder) override;

    DUVCVolatile* initWithLabel(BUXCString* label);
    static DUVCVolatile* volatileWithLabel(BUXCString* label);

protected:
    uint64_t printCapacity() const override { return 16; }

private:
    BUXTRef<BUXCString> iLabel;
};

// A constant, written "$name".
class DUVCConstant : public DUVBTerm {
    BUX_CLASS(DUVCConstant, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidConstant; }
    DUVCConstant* asConstant() override { return this; }
    bool isFinal() override { return false; }
    BUXCString* label() const { return iLabel.get(); }

    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCConstant* initWithCoder(BUXBDecoder* coder) override;

    DUVCConstant* initWithLabel(BUXCString* label);
    static DUVCConstant* constantWithLabel(BUXCString* label);

protected:
    uint64_t printCapacity() const override { return 16; }

private:
    BUXTRef<BUXCString> iLabel;
};

// An escaped term, written "\term": final exactly when its term is; hashes as its term.
class DUVCEscaper : public DUVBTerm {
    BUX_CLASS(DUVCEscaper, DUVBTerm)

public:
    uint32_t ttid() const override { return kDUVTtidEscaper; }
    DUVCEscaper* asEscaper() override { return this; }
    bool isFinal() override;
    uint32_t depth() override { return iDepth; }
    DUVBTerm* term() const { return iTerm.get(); }

    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) override;
    uint32_t hashCode() override;
    uint32_t toStringBuilder(BUXCStringBuilder* builder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCEscaper* initWithCoder(BUXBDecoder* coder) override;

    DUVCEscaper* initWithTerm(DUVBTerm* term);
    static DUVCEscaper* escaperWithTerm(DUVBTerm* term);

protected:
    uint64_t printCapacity() const override { return 16; }

private:
    BUXTRef<DUVBTerm> iTerm;
    uint16_t iDepth = 1;
};
