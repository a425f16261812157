// Variable constraints: the test a term must pass before it is bound to, or substituted for, a
// constrained variable, as in :X ? [gt(0), lt(10), is.number].
//
// A constraint that is a variable accepts every term; a list accepts a term when every item
// does (an empty list accepts everything); anything else accepts nothing. An item is a functor
// (its label names the test, its first argument, substituted with the table, is the test's
// argument), a symbol (a test without argument) or a range (the term must be a number within it).
// Malformed items print a line on the console and reject.
#pragma once

#include "reasoning/terms/term.h"
#include "reasoning/unify/sources.h"

class DUVCVariables;

// Whether the constraint accepts the term. Tests that unify (neq and the list tests) use the
// table and may leave bindings in it.
bool DUVFUnifyConstraintWithTerm(DUVTTermSources* substrate, DUVBTerm* constraint, DUVBTerm* term,
                                 DUVCVariables* table);
// The constraint substituted with the table (as DUVFSubstituteTerm).
bool DUVFSubstituteConstraint(DUVTTermSources* substrate, DUVBTerm* constraint, DUVCVariables* table,
                              DUVBTerm** out);
