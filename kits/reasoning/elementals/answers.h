// How fact holders (the lettered elemental and the store) answer a query from the statements
// that matched it.
//
// Final candidates go back in blocks: the candidates are walked in blocks of eight positions and
// each block's final statements travel as one reply (so a reply carries at most eight, in the
// order the candidates came). A block that held no final statement still sends its (empty)
// reply when a later block follows; the last block is sent only when it holds a statement. When
// no candidate at all was final, each non-final candidate that unifies with the query's goal is
// answered alone, its variables replaced by the goal's bindings. The statements sent are the
// holder's own objects, never copies (their truth value is atomic).
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "reasoning/messages/messages.h"

class DUVBElemental;

// Statements per reply of a fact holder.
constexpr uint64_t kDUVHolderReplyBlock = 8;

// Answers the first n candidates of the deque as above, each reply carrying the holder's label,
// the query's context and the time to live `ttl`, sent from the holder through its substrate.
// Answers how many replies were sent.
uint64_t DUVFHolderAnswerCandidates(DUVBElemental* holder, DUVCQuery* query, BUXCObjectDeque* candidates,
                                    uint64_t n, float ttl);

// The "no.match" answer: one statement of the goal's own label and terms with truth value 0, as
// a one-statement reply. True when it was sent.
bool DUVFHolderAnswerNoMatch(DUVBElemental* holder, DUVCQuery* query);

// The time left to a query's replies.
float DUVFHolderReplyTTL(DUVCQuery* query);
