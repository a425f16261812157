// Substitution: the same term, statement or predicate with every bound variable replaced by its
// value (substituted in turn), every constant by its registered value and every volatile by a
// fresh value. Unbound variables stay variables, pinned to the table, so that the result can meet
// another table without its variables mixing with that table's. An escaper gives its term as it
// is: one level of escaping goes.
//
// The functions take the source of constants and volatiles first (the substrate) and answer true
// or false; the result comes back through `out`, which is not to be used after false. Results
// belong to the current release pool, or are the very object given: a final term is its own
// substitution, and anything whose parts all come back unchanged is handed back itself. Without a
// table nothing is bound and unbound variables stay as they are.
#pragma once

#include "reasoning/terms/term.h"
#include "reasoning/unify/sources.h"

class BUXCString;
class DUVCVariables;
class DUVCStatement;
class DUVCPredicate;

bool DUVFSubstituteTerm(DUVTTermSources* substrate, DUVBTerm* term, DUVCVariables* table, DUVBTerm** out);

// One kind each (DUVFSubstituteTerm calls them for terms that are not final).
bool DUVFSubstituteVariable(DUVTTermSources* substrate, DUVCVariable* variable, DUVCVariables* table,
                            DUVBTerm** out);
bool DUVFSubstituteList(DUVTTermSources* substrate, DUVCList* list, DUVCVariables* table, DUVBTerm** out);
// A tail that comes back as a list joins the head into one list; a variable tail keeps the split
// list; a split list tail joins its head to ours; any other tail becomes the last element.
bool DUVFSubstituteSplitList(DUVTTermSources* substrate, DUVCSplitList* list, DUVCVariables* table,
                             DUVBTerm** out);
bool DUVFSubstituteFunc(DUVTTermSources* substrate, DUVCFunc* func, DUVCVariables* table, DUVBTerm** out);
bool DUVFSubstituteFrame(DUVTTermSources* substrate, DUVCFrame* frame, DUVCVariables* table, DUVBTerm** out);
// Both bounds must come back as numbers.
bool DUVFSubstituteRange(DUVTTermSources* substrate, DUVCRange* range, DUVCVariables* table, DUVBTerm** out);
// A fresh value from the volatile's function; false when none is registered or it gives nothing.
bool DUVFSubstituteVolatile(DUVTTermSources* substrate, DUVCVolatile* term, DUVCVariables* table, DUVBTerm** out);

// The goal with its limit, terms and ancillary frame substituted; the solver's cache slot is
// carried over. `*out` is nothing until it succeeds.
bool DUVFSubstitutePredicate(DUVTTermSources* substrate, DUVCPredicate* predicate, DUVCVariables* table,
                             DUVCPredicate** out);
// The statement with its terms and ancillary frame substituted, and the same truth value.
bool DUVFSubstituteStatement(DUVTTermSources* substrate, DUVCStatement* statement, DUVCVariables* table,
                             DUVCStatement** out);
// A new statement of the label, the substituted terms and the value (no ancillary frame), pooled;
// nothing when a term cannot be substituted.
DUVCStatement* DUVFSubstituteTerms(DUVTTermSources* substrate, BUXCString* label, DUVCList* terms,
                                   DUVCVariables* table, float value);
