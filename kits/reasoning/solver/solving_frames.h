// The walk of goals and its frame stack (goal_solving.cpp), as the demands
// (goal_solving_demands.cpp) use it: answers pushed as a branch frame and the frames run, or one
// answer taken into a goal's last premise at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// Runs the frames pushed above `floor` until the stack is back at it.
void run(DUVTBFSolverPrivate* record, size_t floor);

// Pushes a frame that branches the goal over the answers (a deque, an array, one statement, or
// the frame as made), with the mode telling how a failing answer is treated; false when the
// stack is full (the goal's error line is printed).
bool pushBranch(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVTBFSolverFrame&& frame, uint64_t count, uint8_t mode);
bool pushBranchDeque(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectDeque* answers, uint8_t mode);
bool pushBranchArray(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectArray* answers, uint8_t mode);
bool pushBranchOne(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCStatement* answer, uint8_t mode);
// Pushes a frame that continues the goal from its premise; false when the stack is full.
bool pushContinue(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// An answer to the last premise of a goal walking forward (not a cut), taken by the goal itself:
// it concludes, then gives back the bindings and the answer slot.
void branchLast(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVCPredicate* premise, DUVCStatement* answer, uint8_t mode);

// Prints the error line of a premise that failed with `status`.
void printStatusLine(DUVTBFSolverPrivate* record, uint32_t status, DUVCPredicate* predicate);

}  // namespace duv_solving
