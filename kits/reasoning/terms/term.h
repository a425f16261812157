// The root of the knowledge language's values: DUVBTerm, and DUVBAtom for the terms without
// parts. Every term class answers a fixed type number (`ttid`); code all over the engine tells
// terms apart by it, so the numbers never change.
//
// Terms are immutable once built and handed out, and are shared by reference between statements,
// binding tables and messages on different threads. The only changes after construction are the
// lazily computed caches (hash, finality, depth), which are atomics: two threads asking at once
// compute the same value and store it alike.
//
// Nesting is bounded (kDUVTermMaxDepth): an initializer whose result would nest deeper fails and
// gives nothing, a frame refuses such a store, and hashing, printing, coding and finality stop at
// the bound instead of running off the stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/object.h"

class BUXCString;
class BUXCStringBuilder;
class DUVBAtom;
class DUVCNumber;
class DUVCSymbol;
class DUVCString;
class DUVCBinary;
class DUVCGuid;
class DUVCList;
class DUVCSplitList;
class DUVCFunc;
class DUVCFrame;
class DUVCRange;
class DUVCVariable;
class DUVCVolatile;
class DUVCConstant;
class DUVCEscaper;

// Type numbers answered by `ttid`.
enum : uint32_t {
    kDUVTtidTerm = 0,
    kDUVTtidNumber = 1,
    kDUVTtidSymbol = 2,
    kDUVTtidString = 3,
    kDUVTtidBinary = 4,
    kDUVTtidList = 5,
    kDUVTtidFunc = 6,
    kDUVTtidSplitList = 7,
    kDUVTtidVariable = 8,
    kDUVTtidVolatile = 9,
    kDUVTtidConstant = 10,
    kDUVTtidFrame = 11,
    kDUVTtidRange = 12,
    kDUVTtidEscaper = 13,
    kDUVTtidGuid = 14,
};

// The deepest nesting a term may have. An atom, variable, volatile or constant has depth 1; a
// compound term is one deeper than its deepest part (a functor holds its argument list, so
// f(g(a)) has depth 5: f, its list, g, its list, a). The knowledge reader refuses text nested
// deeper, and everything that walks a term relies on it.
constexpr uint32_t kDUVTermMaxDepth = 256;

// Counts the nesting of the walk in progress on this thread (hashing, printing, coding,
// finality). `ok()` is false once the walk is deeper than kDUVTermMaxDepth.
class DUVTTermDepthGuard {
public:
    DUVTTermDepthGuard() { ++sDepth; }
    ~DUVTTermDepthGuard() { --sDepth; }
    DUVTTermDepthGuard(const DUVTTermDepthGuard&) = delete;
    DUVTTermDepthGuard& operator=(const DUVTTermDepthGuard&) = delete;
    bool ok() const { return sDepth <= kDUVTermMaxDepth; }

private:
    // Constant-initialised, so every use reads the slot directly (no initialisation wrapper).
    static inline constinit thread_local uint32_t sDepth = 0;
};

class DUVBTerm : public BUXBObject {
    BUX_CLASS(DUVBTerm, BUXBObject)

public:
    virtual uint32_t ttid() const { return kDUVTtidTerm; }

    // Kind tests. The atom-level tests and casts (number, symbol, string, binary) are answered
    // here too, so a term is tested or cast in one step: `term->asNumber()`.
    bool isAtom() const { return (kAtomMask >> ttid()) & 1u; }
    bool isNumber() const { return ttid() == kDUVTtidNumber; }
    bool isSymbol() const { return ttid() == kDUVTtidSymbol; }
    bool isString() const { return ttid() == kDUVTtidString; }
    bool isBinary() const { return ttid() == kDUVTtidBinary; }
    bool isGuid() const { return ttid() == kDUVTtidGuid; }
    bool isList() const { return ttid() == kDUVTtidList; }
    bool isSplitList() const { return ttid() == kDUVTtidSplitList; }
    bool isFunc() const { return ttid() == kDUVTtidFunc; }
    bool isFrame() const { return ttid() == kDUVTtidFrame; }
    bool isRange() const { return ttid() == kDUVTtidRange; }
    bool isVariable() const { return ttid() == kDUVTtidVariable; }
    bool isVolatile() const { return ttid() == kDUVTtidVolatile; }
    bool isConstant() const { return ttid() == kDUVTtidConstant; }
    bool isEscaper() const { return ttid() == kDUVTtidEscaper; }
    // No term is escaped; an escaper answers isEscaper.
    bool isEscaped() const { return false; }

    // Casts: the receiver when the matching test answers true, else nothing. Each class answers
    // its own (one virtual call, no test).
    virtual DUVBAtom* asAtom() { return nullptr; }
    virtual DUVCNumber* asNumber() { return nullptr; }
    virtual DUVCSymbol* asSymbol() { return nullptr; }
    virtual DUVCString* asString() { return nullptr; }
    virtual DUVCBinary* asBinary() { return nullptr; }
    virtual DUVCGuid* asGuid() { return nullptr; }
    virtual DUVCList* asList() { return nullptr; }
    virtual DUVCSplitList* asSplitList() { return nullptr; }
    virtual DUVCFunc* asFunc() { return nullptr; }
    virtual DUVCFrame* asFrame() { return nullptr; }
    virtual DUVCRange* asRange() { return nullptr; }
    virtual DUVCVariable* asVariable() { return nullptr; }
    virtual DUVCVolatile* asVolatile() { return nullptr; }
    virtual DUVCConstant* asConstant() { return nullptr; }
    virtual DUVCEscaper* asEscaper() { return nullptr; }

    // True when no variable, volatile or constant is inside: substitution cannot change it.
    virtual bool isFinal() { return true; }
    // The nesting depth (see kDUVTermMaxDepth).
    virtual uint32_t depth() { return 1; }

    // The root feeds nothing and hashes to 0.
    uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction, void*) override { return 0; }
    uint32_t hashCode() override { return 0; }
    // Terms are immutable: the root and most classes answer the receiver itself, neither
    // retained nor pooled. Lists and frames make new ones.
    DUVBTerm* copy() override { return this; }
    DUVBTerm* deepCopy() override { return this; }
    bool encodeWithCoder(BUXBEncoder*) override { return true; }
    DUVBTerm* initWithCopy_deep(BUXBObject*, bool) override { return this; }
    DUVBTerm* initWithCoder(BUXBDecoder*) override { return this; }
    // Prints into a builder of the class's starting capacity; nothing when printing fails.
    BUXCString* toString() override;

protected:
    // The starting capacity of the builder `toString` prints into.
    virtual uint64_t printCapacity() const { return 128; }

private:
    static constexpr uint32_t kAtomMask = (1u << kDUVTtidNumber) | (1u << kDUVTtidSymbol) |
                                          (1u << kDUVTtidString) | (1u << kDUVTtidBinary) |
                                          (1u << kDUVTtidGuid);
};

// The terms without parts: numbers, symbols, strings, binaries and GUIDs. Always final.
class DUVBAtom : public DUVBTerm {
    BUX_CLASS(DUVBAtom, DUVBTerm)

public:
    // The atom default: -1 (strings have no order of their own).
    int32_t compareTo(BUXBObject*) override { return -1; }
    DUVBAtom* asAtom() override { return this; }
};

// True when the object is a term (an instance of DUVBTerm or a subclass).
bool DUVFIsTerm(BUXBObject* object);

// Structural equality, for telling whether two statements hold the same terms (their hashes only
// say where to look): one type and equal parts. Atoms and ranges compare equal by `compareTo`
// (numbers within epsilon, across kinds); strings by their text; variables by wildcard flag,
// identifier and constraint; volatiles and constants by label; frames slot by slot in order.
// False beyond the depth bound.
bool DUVFTermEquals(DUVBTerm* a, DUVBTerm* b);

// Pairs the named variables of two terms compared by DUVFTermEqualsUnder: answers whether `a`, of
// the first term, may stand where `b` stands in the second (a renaming keeps its pairs one to one).
class DUVTVariablePairing {
public:
    virtual bool pair(DUVCVariable* a, DUVCVariable* b) = 0;

protected:
    ~DUVTVariablePairing() = default;
};

// DUVFTermEquals with named variables compared by `pairing` instead of by identifier, so that
// terms alike up to a renaming of their variables compare equal. Wildcards match wildcards; a term
// of which either side is final compares by DUVFTermEquals.
bool DUVFTermEqualsUnder(DUVBTerm* a, DUVBTerm* b, DUVTVariablePairing* pairing);
