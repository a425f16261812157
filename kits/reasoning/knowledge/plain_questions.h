// The direct path of the reader for a question line of plain goals,
//
//     [!][#|@|&]label[(term, term, ...)], ...
//
// whose terms are symbols and variables (":name"), with blanks between tokens: the shape of
// almost every question a console or a script asks. Such a line is read here straight from its
// text into the very objects the rule processor would make of it (the same interned names, the
// same shared symbol terms, variables, lists, predicates and limit), without tokens or idioms.
// Anything else (numbers, strings, wildcards, nested terms, lists, frames, limits, cuts,
// comments, bytes outside ASCII, a line that does not read) is left to the rule processor, which
// reads the whole line from its start: the direct path never reports an error of its own.
#pragma once

#include "reasoning/knowledge/grammar.h"

class DUVCPredicates;

namespace DUVGrammar {

// The goals of the whole line (NUL-terminated, `length` bytes), autoreleased; nothing when the
// line is not of the plain shape or memory runs out.
DUVCPredicates* ReadPlainQuestion(State* state, const char* text, uint64_t length);

}  // namespace DUVGrammar
