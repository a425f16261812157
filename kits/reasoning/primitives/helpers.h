// Helpers shared by the families of primitives: making answers, reading terms, and three
// conversions that several families use (a list printed into text, a number read from text, a
// rule body written as terms made into goals).
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/string.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/unify/sources.h"

// --- answers ---

// Appends one answer to the results: a statement with the predicate's label over `terms` (the
// predicate's own terms when nothing is given), with the truth value `value`. 0, or 2 when the
// statement cannot be made or appended.
uint32_t DUVFPrimitiveAnswer(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms, float value);
// The same, returning the deque's own append status (24 when the statement cannot be made), for
// the primitives whose status is that of appending their answer.
uint32_t DUVFPrimitiveAnswerAppend(BUXCObjectDeque* results, DUVCPredicate* predicate, DUVCList* terms, float value);
// The same over the predicate's own terms: 1.0 when `holds`, else 0.0.
inline uint32_t DUVFPrimitiveAnswerTest(BUXCObjectDeque* results, DUVCPredicate* predicate, bool holds) {
    return DUVFPrimitiveAnswer(results, predicate, nullptr, holds ? 1.0f : 0.0f);
}

// A copy of the predicate's terms with the term at `index` replaced (a solving mode's answer
// list); nothing when the list cannot be made or the index is outside the list.
DUVCList* DUVFPrimitiveTermsReplacing(DUVCPredicate* predicate, uint64_t index, DUVBTerm* term);

// --- terms ---

// Whether a term of a substituted predicate is unbound: a variable (the substitution left it so).
inline bool DUVFPrimitiveIsUnbound(DUVBTerm* term) { return term && term->isVariable(); }
// The predicate's term at a position (nothing past its end).
inline DUVBTerm* DUVFPrimitiveTerm(DUVCPredicate* predicate, uint64_t index) {
    return predicate->terms()->fetchAtIndex(index);
}
inline uint64_t DUVFPrimitiveTermCount(DUVCPredicate* predicate) { return predicate->terms()->count(); }

// The substrate as the source of constants and volatiles that unification and substitution take;
// nothing for no substrate.
DUVTTermSources* DUVFPrimitiveSources(DUVCSubstrate* substrate);

// --- shared conversions ---

// Writes the list's elements into the builder: a symbol's name, a string's characters (no
// quotes), a number's printed form, a nested list by this same function (so nested lists are
// flattened); any other element is skipped. After each element, skipped ones included, the
// separator follows as long as fewer elements have been written than the list holds: a list
// whose every element is written gets the separator between elements only, while a list with a
// skipped element gets it after every element, the last included. 0, or the first failing
// append's status.
uint32_t DUVFSPrintList(BUXCStringBuilder* builder, BUXCString* separator, DUVCList* list);

// Reads a number term from text. A text of more than one character ending in "f", or one that
// may hold a real (digits with one point), gives a real; otherwise a signed integer where the
// text may hold one (a text ending in "u" never gives a signed one, unless it is that one
// character), else an unsigned integer, or a real when the text is one written with an exponent
// ("1e5", "-1.5e-3"). A "0x" prefix reads an integer in hexadecimal. A text converts only when
// nothing but its kind's suffix and white space follows the number, and when the value fits its
// kind: nothing is wrapped or cut ("-1" never becomes an unsigned value, "1e5" never the integer
// 1). 0 with the number (pooled) in `*number`; 20 for a text that does not convert; 2 when the
// term cannot be made.
uint32_t DUVFParseStringForNumber(BUXCString* string, DUVCNumber** number);

// Makes goals from a rule body written as terms: a list with one [flags, predicate] list per
// goal, flags a list of flag symbols (negate, primitive, cut, offload, trigger), a range (the
// limit) and a frame (the ancillary frame), predicate a functor or a [label, [terms]] pair.
// 0 with the goals (pooled) in `*predicates`; 12 for an element of another shape or a goal that
// cannot be built; 2 when the goal list cannot be made; the status of a failing append.
uint32_t DUVFPrototypeProcessBody(DUVCList* body, DUVCPredicates** predicates);
