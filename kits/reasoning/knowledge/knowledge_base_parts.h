// What knowledge_base.cpp and knowledge_matching.cpp share; not for the base's users.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/variables.h"

namespace duv_knowledge_base {

inline DUVCStatement* statementAt(BUXCObjectDeque* deque, uint64_t i) {
    return static_cast<DUVCStatement*>(deque->fetchAtIndex(i));
}

// A binding table for a goal or pattern of `capacity` terms.
inline DUVCVariables* makeTable(uint64_t capacity) {
    return DUVCVariables::variablesWithCapacity(capacity ? capacity : 1);
}

}  // namespace duv_knowledge_base
