// Unification: whether two terms can be made equal by binding variables, with the bindings
// recorded in a binding table (DUVCVariables). It is how a goal meets a fact or a rule head, how a
// reply finds the goal that asked for it, and how built-in predicates compare their arguments.
//
// Every function takes the source of constants first (the substrate, see sources.h) and the
// binding table last, and answers true or false. A failed attempt may leave bindings behind:
// callers clear or drop the table after a failure. Without a table (nothing) unification is a
// plain match test: an unbound variable matches any term its constraint accepts, and nothing is
// recorded.
//
// Two unbound variables unify without being linked. No binding ever makes a cycle: binding a
// variable to a term that holds that same variable (following the table's bindings) fails.
// Nesting is bounded; an attempt deeper than kDUVUnifyMaxDepth fails.
#pragma once

#include <cstdint>

#include "reasoning/terms/term.h"
#include "reasoning/unify/sources.h"

class BUXCObjectDeque;
class DUVCVariables;
class DUVCStatement;
class DUVCPredicate;
class DUVCPredicates;

// How deep unification, constraint tests and substitution may nest into each other, counting
// every term entered and every bound variable followed.
constexpr uint32_t kDUVUnifyMaxDepth = 4 * kDUVTermMaxDepth;

// The key under which a variable is bound in a table: its identifier when it is pinned to another
// table, its label otherwise (also without a table).
BUXCString* DUVFVariableBindingKey(DUVCVariable* variable, DUVCVariables* table);
// The term bound to the variable in the table, or nothing. A variable pinned to another table is
// looked for by its identifier's text until that string is made: a look-up makes no string.
DUVBTerm* DUVFFetchVariableValue(DUVCVariable* variable, DUVCVariables* table);

// Dispatches on the first term's kind.
bool DUVFUnifyTerms(DUVTTermSources* substrate, DUVBTerm* a, DUVBTerm* b, DUVCVariables* table);
// Element i of a with element i of b, in order, until one fails; true for an empty a. The counts
// are not compared (a missing element of b is nothing).
bool DUVFUnifyLists(DUVTTermSources* substrate, DUVCList* a, DUVCList* b, DUVCVariables* table);
// Whether every term of the list is a variable without a constraint and no two of them, wildcards
// aside, could be bound under one key: unifying such a list with terms that are final, or plain
// atoms and variables, binds each variable once at most and cannot fail.
bool DUVFDistinctFreeVariables(DUVCList* terms);
// Binds a rule's entry point `entry` of distinct free variables (DUVFDistinctFreeVariables) to
// the terms a query asks, in a table that holds nothing yet, as DUVFUnifyLists(asked, entry,
// table) would: each entry variable asked a symbol, number or string is bound to it under its
// label, in order; one asked a variable of another table stays unbound (two unbound variables
// are not linked). Told without the general walk, its look-ups of the variables and its checks
// for cycles. False, with nothing bound, where it cannot be told so (other kinds of terms, an
// entry variable pinned, a wildcard, a table not empty, an asked variable whose identifier an
// entry variable's label might read as): the caller unifies then.
bool DUVFBindFreeEntry(DUVCList* asked, DUVCList* entry, DUVCVariables* table);
// Whether DUVFBindFreeEntry(asked, entry, t), for an empty table t of this table's pinning, binds
// just what this table holds: the very keys and terms, in order. 1 when it does, 0 when not, -1
// where it would bind nothing (the caller then unifies to tell). Nothing is bound or made.
int DUVFFreeEntryBindsAs(DUVCList* asked, DUVCList* entry, DUVCVariables* table);
// What DUVFBindFreeEntry would bind in an empty table of this pinning, with nothing bound or made:
// entry variable `variables[i]` (the entry's i-th) bound to `atoms[i]`, or left unbound where that
// is nothing; `count` entries (at most kDUVFreeEntryMost). False where it would bind nothing.
constexpr uint64_t kDUVFreeEntryMost = 8;
bool DUVFFreeEntryPlan(DUVCList* asked, DUVCList* entry, uint64_t pinning, DUVCVariable** variables,
                       DUVBTerm** atoms, uint64_t* count);
// The same for `n` terms in a row against the first `n` of the list `b`.
bool DUVFUnifyRowWithList(DUVTTermSources* substrate, DUVBTerm* const* a, uint64_t n, DUVCList* b,
                          DUVCVariables* table);

// The rules of one kind against any second term.
bool DUVFUnifyListWithTerm(DUVTTermSources* substrate, DUVCList* list, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifySplitListWithTerm(DUVTTermSources* substrate, DUVCSplitList* list, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifyVariableWithTerm(DUVTTermSources* substrate, DUVCVariable* variable, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifyAtomWithTerm(DUVTTermSources* substrate, DUVBAtom* atom, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifyFuncWithTerm(DUVTTermSources* substrate, DUVCFunc* func, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifyFrameWithTerm(DUVTTermSources* substrate, DUVCFrame* frame, DUVBTerm* b, DUVCVariables* table);
bool DUVFUnifyRangeWithTerm(DUVTTermSources* substrate, DUVCRange* range, DUVBTerm* b, DUVCVariables* table);
// Nothing gives false; a variable is bound to the GUID; another GUID term must be equal.
bool DUVFUnifyGuidWithTerm(DUVTTermSources* substrate, DUVCGuid* guid, DUVBTerm* b, DUVCVariables* table);

// The pair rules.
bool DUVFUnifyListWithList(DUVTTermSources* substrate, DUVCList* a, DUVCList* b, DUVCVariables* table);
// The list's elements against the split list's head; the tail takes the rest of the list.
bool DUVFUnifyListWithSplitList(DUVTTermSources* substrate, DUVCList* a, DUVCSplitList* b, DUVCVariables* table);
// Heads of equal counts, then the tails.
bool DUVFUnifySplitListWithSplitList(DUVTTermSources* substrate, DUVCSplitList* a, DUVCSplitList* b,
                                     DUVCVariables* table);
bool DUVFUnifyFuncWithFunc(DUVTTermSources* substrate, DUVCFunc* a, DUVCFunc* b, DUVCVariables* table);
// The values under every label both frames hold must unify (a's value first); other labels play
// no part.
bool DUVFUnifyFrameWithFrame(DUVTTermSources* substrate, DUVCFrame* a, DUVCFrame* b, DUVCVariables* table);
// Numeric ranges unify when they overlap by more than a touch; with a variable bound, minima and
// maxima unify.
bool DUVFUnifyRangeWithRange(DUVTTermSources* substrate, DUVCRange* a, DUVCRange* b, DUVCVariables* table);
bool DUVFUnifyVariableWithVariable(DUVTTermSources* substrate, DUVCVariable* a, DUVCVariable* b,
                                   DUVCVariables* table);
// True when the number lies within the range, both ends included. A bound that is a variable is
// read from the table; one without a value logs and gives false.
bool DUVFUnifyRangeWithNumber(DUVTTermSources* substrate, DUVCRange* range, DUVCNumber* number,
                              DUVCVariables* table);

// Whether a stored fact answers a goal: not built-in, same label, same term count, the goal's
// limit accepts the fact's truth, the terms unify (the fact's first) and, when the goal has a
// non-empty ancillary frame, the fact's frame unifies with it.
bool DUVFUnifyStatementWithPredicate(DUVTTermSources* substrate, DUVCStatement* statement,
                                     DUVCPredicate* predicate, DUVCVariables* table);
// Whether a goal accepts a fact (the goal's terms first). A limit that is not final unifies with
// the fact's truth value as a real, so a variable limit receives it. `skipLabel` skips the
// built-in and label tests.
bool DUVFUnifyPredicateWithStatement(DUVTTermSources* substrate, DUVCPredicate* predicate,
                                     DUVCStatement* statement, DUVCVariables* table, bool skipLabel);
// True when the statement fires one of the trigger goals of the list: a trigger goal, not
// built-in, of the statement's label and term count whose limit accepts the statement's truth,
// whose terms unify with the statement's (the goal's first) and whose ancillary frame, when it
// has one, unifies with the statement's.
bool DUVFStatementUnifiesWithAnyPredicates(DUVTTermSources* substrate, DUVCStatement* statement,
                                           DUVCPredicates* predicates);
// The same over a deque of predicates (anything else in it is passed over).
bool DUVFStatementUnifiesWithAnyPredicates(DUVTTermSources* substrate, DUVCStatement* statement,
                                           BUXCObjectDeque* predicates);
