// The rule processor: a backtracking recursive-descent parser driven by a caller's static table of
// idiom rows. Rows with the same identifier are the alternatives of one rule, tried in table
// order. Atoms that a failed alternative read are pushed back so that the next alternative sees the
// same input, and an idiom that a failed alternative already built at the current point is reused
// as it is. Each matched row becomes a `VAJCIdiom` whose value the caller computes from the row's
// atoms.
//
// A value callback's failure (the token value function's or the idiom value function's) is a fault,
// not a mismatch: it ends the whole fetch with the callback's status, whatever that status is, and
// no other alternative is tried, so that no token is silently dropped.
//
// Tables must not be left-recursive, and an element that repeats must not match without reading
// anything. Nesting is bounded by a depth limit (rows inside rows) and by the thread's stack: a
// row that would leave less than a safe reserve of the stack below it fails like a row beyond the
// limit, with 13, so deep input never overflows a small stack.
#pragma once

#include <cstdint>

#include "bux/object.h"
#include "lexing/atom.h"
#include "lexing/tokenizer.h"

class BUXCObjectList;

// Element kinds and flags of an idiom row.
enum : uint32_t {
    kVAJElementGenre = 0,  // any token whose genre shares a bit with the value
    kVAJElementToken = 1,  // a token whose identifier is the value
    kVAJElementIdiom = 2,  // an idiom of the rule whose identifier is the value
    kVAJElementOptional = 1,
    kVAJElementRepeat = 2,  // with optional: zero or more; alone: one or more
};

struct VAJTIdiomElement {
    uint32_t kind;
    uint32_t value;
    uint32_t flags;
};

struct VAJTIdiomRow {
    uint32_t identifier;
    uint32_t tag;  // copied into the idiom: which alternative matched
    const VAJTIdiomElement* elements;
    uint32_t elementCount;
};

// NO drops a token as it comes from the tokenizer, before any element sees it.
typedef bool (*VAJTTokenFilterFunction)(VAJCToken* token, void* context);
// NO removes an atom from a matched row's list before the value function sees it.
typedef bool (*VAJTAtomFilterFunction)(VAJBAtom* atom, void* context);
// Computes an idiom's value from the row's atoms (tokens and sub-idioms in input order). The
// value starts as nothing; the idiom retains what is stored. A non-zero status fails the fetch.
typedef uint32_t (*VAJTIdiomValueFunction)(uint32_t identifier, uint32_t tag, BUXCObjectList* atoms, void* context,
                                           BUXBObject** value);
// kind 0: a genre element matched (a = the genre mask, b = the token's identifier); kind 1: a token
// element matched (a = the token's identifier); kind 2: an idiom was built (a = identifier, b = tag).
typedef void (*VAJTTraceFunction)(uint32_t kind, uint32_t a, uint32_t b);

class VAJCProcessor : public BUXBObject {
    BUX_CLASS(VAJCProcessor, BUXBObject)

public:
    // Keeps the caller's table (not a copy: it must outlive the processor).
    VAJCProcessor* initWithIdioms_count(const VAJTIdiomRow* idioms, uint32_t count);
    VAJCProcessor* init() override { return this; }
    void dealloc() override;

    // Binds the processor to a tokenizer whose source is set, and forgets pushed-back atoms.
    void setSource_withValueFunction_andTokenFilterFunction_context(VAJCTokenizer* tokenizer,
                                                                    VAJTTokenValueFunction tokenValueFunction,
                                                                    VAJTTokenFilterFunction tokenFilterFunction,
                                                                    void* context);

    // Parses one idiom of the rule: 0 with the idiom (autoreleased) in `idiom`; 5 when no row has
    // the identifier; otherwise the status of the last alternative tried (20 no match, 10 the end
    // of the input, 13 nesting too deep, 7 or 2 from the tokenizer, or a value function's status).
    uint32_t fetchIdiom_forIdentifier_withAtomFilterFunction_andIdiomValueFunction_context(
        VAJCIdiom** idiom, uint32_t identifier, VAJTAtomFilterFunction atomFilter,
        VAJTIdiomValueFunction idiomValueFunction, void* context);

    // The tokenizer's position {row, column}, for error messages.
    void getOffset(uint32_t pair[2]) const;
    // Whether atoms read ahead of the last fetched idiom wait for the next fetch.
    bool hasPendingAtoms() const { return iPushed.count != 0; }
    // Reads the atom that follows the last fetched idiom and keeps it pending for the next fetch:
    // 0 when one follows, 10 at the end of the input, else the tokenizer's status.
    uint32_t peekAtom();
    void setTrace(VAJTTraceFunction function) { iTrace = function; }

    // How many rows may nest inside one another (default 4096).
    void setDepthLimit(uint32_t limit) { iDepthLimit = limit; }
    uint32_t depthLimit() const { return iDepthLimit; }

    // Bounds the work of one top-level fetch: at most base + perAtom x (atoms read from the
    // tokenizer so far in this fetch) rows may be parsed; one more fails the fetch with 13. A
    // grammar whose alternatives share a prefix that nests (a list with a tail, a list without)
    // parses a nested phrase that fails once per alternative at every level, which is exponential
    // in the nesting; the budget keeps such input linear. 0 for perAtom (the default): no bound.
    void setRowBudget(uint32_t base, uint32_t perAtom) {
        iBudgetBase = base;
        iBudgetPerAtom = perAtom;
    }

private:
    struct AtomStack {
        VAJBAtom** items = nullptr;  // each holds one reference
        uint32_t count = 0;
        uint32_t capacity = 0;
        bool push(VAJBAtom* atom);
        void releaseFrom(uint32_t base);
        void free();
    };

    static uint32_t TokenValue(uint32_t identifier, char* text, void* context, BUXBObject** value);
    uint32_t fetchAtom(VAJBAtom** atom);
    // Gives up one reference to an atom; a token or idiom that nobody else holds is kept for reuse.
    void discard(VAJBAtom* atom);
    void discardFrom(uint32_t base);
    uint32_t parseToken(const VAJTIdiomElement& element, VAJBAtom** atom);
    uint32_t parseIdiom(const VAJTIdiomElement& element, uint32_t row, VAJBAtom** atom, uint32_t depth);
    uint32_t parseRow(uint32_t row, VAJBAtom** idiom, uint32_t depth);
    uint32_t makeIdiom(uint32_t row, uint32_t base, VAJBAtom** idiom);
    const uint32_t* rowsOf(uint32_t identifier, uint32_t* count) const;

    const VAJTIdiomRow* iRows = nullptr;
    uint32_t iRowCount = 0;
    // Row indices grouped by rule identifier (in table order), sorted by identifier.
    struct Rule {
        uint32_t identifier;
        uint32_t first;  // offset into iRuleRows
        uint32_t count;
    };
    Rule* iRules = nullptr;
    uint32_t iRuleCount = 0;
    uint32_t* iRuleRows = nullptr;

    BUXTRef<VAJCTokenizer> iTokenizer;
    VAJTTokenValueFunction iTokenValue = nullptr;
    VAJTTokenFilterFunction iTokenFilter = nullptr;
    void* iSourceContext = nullptr;
    VAJTTraceFunction iTrace = nullptr;
    uint32_t iDepthLimit = 4096;
    uint32_t iBudgetBase = 0;
    uint32_t iBudgetPerAtom = 0;  // 0: rows are not counted
    uint64_t iRowsParsed = 0;     // in the current fetch
    uint64_t iAtomsRead = 0;      // tokens the filter let through in the current fetch

    // The current fetch's atom filter, value function and context.
    VAJTAtomFilterFunction iAtomFilter = nullptr;
    VAJTIdiomValueFunction iIdiomValue = nullptr;
    void* iContext = nullptr;
    uintptr_t iStackFloor = 0;  // rows may not run below this frame address (0: no check)
    uint32_t iFault = 0;        // a value callback's failure in the current fetch, else 0

    AtomStack iPushed;  // pushed-back atoms; the last one is the next to read
    AtomStack iWork;    // atoms of the rows being parsed, innermost row last

    // Idioms and atom lists that nobody else held any more, kept for the next rows: a document
    // makes and drops several of each per value.
    enum : uint32_t { kSpareMax = 64 };
    VAJCIdiom* iSpareIdioms[kSpareMax] = {};
    uint32_t iSpareIdiomCount = 0;
    BUXCObjectList* iSpareLists[kSpareMax] = {};
    uint32_t iSpareListCount = 0;
};
