// A record's askers and followers (goal_solving_askers.cpp): records filed by GUID and expiry, an
// asker leaving, followers solved on their own, and a sub-query asked again within a question
// joining the record that already solves it.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

// A record by GUID; a compact forward start is made a record again when something reaches it.
DUVCBFSolverQuery* recordForGuid(DUVTBFSolverPrivate* record, BUXCGuid* guid);

// Files a record under its GUID and by the time it expires.
bool keepRecord(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// The host forgets the record's question as one it filed as a root for other solvers.
void unfileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// Takes a record out of every table (held by the caller meanwhile).
void forget(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// An asker withdrew its query (scrap, revoke): the record serves its other askers still, and goes
// (its pending sub-queries withdrawn) when none is left. When the asker of a question's first
// record in this solver goes (the question's own, or the question's record in another elemental),
// the whole question goes: every record solving for it, since records that joined one another
// may keep one another waiting.
void dropAsker(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCContext* context);

// The askers of a scrap's contexts withdrew (dropAsker for each); when the scrap ends its
// question, the first record of that question found takes every other one with it.
void withdrawScrapped(DUVTBFSolverPrivate* record, DUVCScrap* scrap);

// Withdraws and lets go of the next piece of the records of ended questions (every one with
// `all`), as DUVFBFSolverDropSome does; `timed`: a later turn of its own, which also ends once
// its time is spent. YES while records are left.
bool dropSome(DUVTBFSolverPrivate* record, bool all, bool timed = false);

// Whether a premise of the rule cuts.
bool cuts(DUVCPrototype* rule);

// The followers of a record leave it and are solved on their own: each gets a record of its own
// to which the rules are applied anew (answers it was sent already may come again; its asker's
// record does not send a conclusion twice).
void detachFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// A sub-query asked again within the same question joins the record already solving it: it is
// answered the conclusions sent so far now and every later one as it is sent. False when it
// cannot join (it is then solved on its own).
bool joinSolving(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, DUVCQuery* incoming);

}  // namespace duv_solving
