// A goal's terms as a look-up reads them, apart from the knowledge base that reads them, so that
// an asker that only hands terms over (a solver asking a fact holder by a call) needs nothing
// else of the base.
#pragma once

#include <cstdint>

#include "reasoning/terms/compounds.h"

// A goal's terms as a look-up reads them: a list, or a few terms in a row (a sub-query that
// carries its terms itself, so that its holder reads nothing of the statement they came from).
struct DUVTGoalTerms {
    DUVCList* mList = nullptr;
    DUVBTerm* const* mItems = nullptr;
    uint64_t mCount = 0;
    // The asker knows the terms final (no variable inside any): a look-up then first tries to
    // take its candidates by the terms' very objects.
    bool mFinal = false;

    static DUVTGoalTerms of(DUVCList* list) { return {list, nullptr, 0}; }
    bool valid() const { return mList || mItems || mCount == 0; }
    uint64_t count() const { return mList ? mList->count() : mCount; }
    DUVBTerm* at(uint64_t index) const { return mList ? mList->fetchAtIndex(index) : mItems[index]; }
};
