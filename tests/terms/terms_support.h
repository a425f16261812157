// Short builders for test terms (all pooled).
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "reasoning/terms/terms.h"

// Wraps the term factories in one-word calls, so that a test can write a nested term as a single
// expression; func and frame build on sym and list.
inline DUVCNumber* num(int64_t value) { return DUVCNumber::numberWithSint(value); }
inline DUVCSymbol* sym(const char* name) { return DUVCSymbol::symbolWithChars(name); }
inline DUVCString* str(const char* text) { return DUVCString::stringWithChars(text); }
inline DUVCVariable* var(const char* label) {
    return DUVCVariable::variableWithLabel(BUXCString::stringWithChars(label));
}

inline DUVCList* list(std::initializer_list<DUVBTerm*> terms) {
    // An initializer_list has no data() member and its elements are const, so they are copied into
    // a vector, which lives until the factory call returns.
    std::vector<DUVBTerm*> v(terms);
    return DUVCList::listWithTerms_length(v.data(), v.size());
}

inline DUVCFunc* func(const char* label, std::initializer_list<DUVBTerm*> terms) {
    return DUVCFunc::funcWithLabel_terms(sym(label), list(terms));
}

inline DUVCFrame* frame(std::initializer_list<std::pair<const char*, DUVBTerm*>> slots) {
    DUVCFrame* f = DUVCFrame::frame();
    for (const auto& slot : slots) f->store_forLabel(slot.second, sym(slot.first));
    return f;
}
