// Inside the term toolbox: substitution into a held reference, so that terms built on the way
// are owned by their parents and only the final result goes to a release pool.
#pragma once

#include "reasoning/terms/term.h"
#include "reasoning/unify/sources.h"

class DUVCVariables;

// As DUVFSubstituteTerm, with the result held in `out`.
bool DUVFSubstituteTermInto(DUVTTermSources* sources, DUVBTerm* term, DUVCVariables* table, BUXTRef<DUVBTerm>& out);
