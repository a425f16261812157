// What the list, functor, frame, string and symbol primitives share: reading the call's shape,
// classifying terms, making answers, and unifying against the substrate's constants.
//
// Answers are statements labelled with the predicate's label. A check answers the predicate's own
// term list with 1.0 or 0.0; a solution answers a new list of the same length in which the solved
// position holds the computed term. Every helper that appends returns 0, or 2 when the answer
// cannot be made or appended.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "bux/deque.h"
#include "bux/status.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/terms.h"
#include "reasoning/unify/unify.h"

// The most answers one call of an enumerating primitive gives (beyond it the call returns
// kBUXStatusTooMany), and the most elements a list built from a count taken from the call may
// have (beyond it the call returns 2).
constexpr uint64_t kDUVPrimitiveMaxAnswers = kDUVPrimitiveAnswersLimit;

// The predicate's term list when the call has a results deque and between `least` and `most`
// terms (inclusive); nothing when the call is malformed.
inline DUVCList* DUVFPrimitiveArguments(DUVCPredicate* predicate, BUXCObjectDeque* results, uint64_t least,
                                        uint64_t most) {
    if (!predicate || !results) return nullptr;
    DUVCList* terms = predicate->terms();
    if (!terms) return nullptr;
    uint64_t n = terms->count();
    return n >= least && n <= most ? terms : nullptr;
}

// Appends a statement of the predicate's label over the terms (DUVFPrimitiveAnswer).
inline uint32_t DUVFPrimitiveAppendAnswer(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms,
                                          float value) {
    return DUVFPrimitiveAnswer(results, predicate, terms, value);
}
// The predicate's own terms with 1.0 when `holds`, else 0.0.
inline uint32_t DUVFPrimitiveAppendCheck(BUXCObjectDeque* results, DUVCPredicate* predicate, bool holds) {
    return DUVFPrimitiveAnswerTest(results, predicate, holds);
}
// A new list of the given terms, valued 1.0.
uint32_t DUVFPrimitiveAppendTerms(BUXCObjectDeque* results, DUVCPredicate* predicate,
                                  std::initializer_list<DUVBTerm*> terms);
// A copy of the predicate's terms with position `index` replaced by `term`, valued 1.0.
uint32_t DUVFPrimitiveAppendSolution(BUXCObjectDeque* results, DUVCPredicate* predicate, uint64_t index,
                                     DUVBTerm* term);

// The list filled through its slots when it nests no deeper than terms may; nothing otherwise
// (filling slots bypasses the initializers' depth check).
inline DUVCList* DUVFPrimitiveWithinDepth(DUVCList* list) {
    return list && list->depth() <= kDUVTermMaxDepth ? list : nullptr;
}

// A new list (pooled) of `list`'s elements with position `index` replaced by `term`; nothing when
// it cannot be made.
DUVCList* DUVFPrimitiveListReplacing(DUVCList* list, uint64_t index, DUVBTerm* term);

// Unification without a binding table: a plain match test that binds nothing.
inline bool DUVFPrimitiveMatches(DUVCSubstrate* substrate, DUVBTerm* a, DUVBTerm* b) {
    return DUVFUnifyTerms(DUVFPrimitiveSources(substrate), a, b, nullptr);
}

// A binding table owned by one call: made once, cleared before each comparison, released with
// the holder.
class DUVTPrimitiveTable {
public:
    DUVTPrimitiveTable() {
        DUVCVariables* table = DUVCVariables::alloc();
        if (table) iTable = BUXTRef<DUVCVariables>::adopt(table->init());
    }
    bool ok() const { return iTable.get() != nullptr; }
    DUVCVariables* get() const { return iTable.get(); }
    // Clears the table, then unifies a with b in it.
    bool unifyAfresh(DUVCSubstrate* substrate, DUVBTerm* a, DUVBTerm* b) {
        iTable->clear();
        return DUVFUnifyTerms(DUVFPrimitiveSources(substrate), a, b, iTable.get());
    }

private:
    BUXTRef<DUVCVariables> iTable;
};

// --- texts (the string and symbol primitives) ---

// The texts of the first `count` terms joined in a builder of 64 bytes to start with: a string
// term gives its text, any other term its printed form (a symbol its name, a list in brackets
// with its strings quoted). A new string (pooled), nothing when it cannot be made.
BUXCString* DUVFPrimitiveJoinTexts(DUVCList* terms, uint64_t count);

// Whether the mode term gives the symbol "insensitive" (its name compared ignoring case).
bool DUVFPrimitiveIsInsensitive(DUVBTerm* mode);

// The comparison primitives "str.cmp" and "sym.cmp": (A, B, C [, M]) over the text that
// `textOf` finds in a term (nothing: the term is not of the kind, and the result is 1). A fourth
// term that is not a symbol prints "<name> - when specified, the fourth term must be a symbol".
uint32_t DUVFPrimitiveCompareTexts(DUVCPredicate* predicate, BUXCObjectDeque* results, const char* name,
                                   BUXCString* (*textOf)(DUVBTerm* term));
