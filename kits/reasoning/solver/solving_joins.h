// A join's run (goal_solving_joins.cpp), a fast path: the answers of a reply to the first of a
// two-premise join's premises taken in one loop. mJoinRuns turns it off. Both calls are kept out
// of line: they run once per frame or once per run of answers.
#pragma once

#include <cstdint>
#include <cstddef>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Whether a branch frame's answers may be taken as a join's run (takeJoinRun), told once per
// frame.
[[gnu::noinline]] bool joinRunShape(DUVTBFSolverPrivate* record, DUVTBFSolverFrame& frame);

// Takes the answers of a join's run frame (the frame at `position`) from its next one on while
// they go the same way; how many it took (0: the next one goes the general way).
[[gnu::noinline]] uint64_t takeJoinRun(DUVTBFSolverPrivate* record, size_t position);

}  // namespace duv_solving
