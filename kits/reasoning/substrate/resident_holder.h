// Asking a fact holder by a plain call instead of a message.
//
// Elementals talk through the substrate's messages. One exception is allowed, for speed: when a
// solver asks a label whose only provider is a fact holder served by the same worker at this
// moment, and nobody else would hear the queries or the replies, the solver may call the holder
// directly (see DUVCSubstrate::soleProviderInPlace_label and
// TUJCActiveScheduler::residentOfTicket). The holder must then answer exactly as it would answer
// the same queries delivered as messages, or decline so that they go as messages after all.
//
// This file is the whole contract between the two sides. The substrate owns it; a fact holder that
// supports the calls implements it, and an asker finds it with DUVFResidentHolderOf. The asker
// never sees how the holder stores or indexes its facts, so a change there stays inside the
// holder and its knowledge base.
//
// Every call runs on the worker that serves both the asker and the holder, inside the asker's
// item. The holder changes nothing it holds before that item ends, so statements it hands over
// stay valid until then without being retained.
#pragma once

#include <cstdint>

#include "bux/object.h"

class BUXCGuid;
class BUXCString;
class DUVCPredicate;
class DUVCQueries;
class DUVCReplies;
class DUVCStatement;
struct DUVTGoalTerms;
struct DUVTHereAnswers;
struct DUVTQueriesEntry;

class DUVTResidentHolder {
public:
    // Answers queries from the front of the set, each exactly as if it had been delivered (the
    // same bookkeeping and hooks), and puts the replies it would have sent into `replies`.
    // Returns how many it answered; it stops at the first query it would answer in another way
    // (for example by a long walk), and the asker sends that one and the rest as messages.
    virtual uint64_t answerHere_source(DUVCQueries* queries, BUXCGuid* source, BUXTRef<DUVCReplies>* replies) = 0;

    // The same without a set of queries or a replies message: the label's queries given as
    // lean entries (their stamp `stamp`), answered in order while each is answered with the
    // holder's own statements (or with nothing); each answer goes into `into`. Returns how many
    // it answered so.
    virtual uint64_t answerHere_entries(BUXCString* label, const DUVTQueriesEntry* entries, uint64_t count,
                                        double stamp, DUVTHereAnswers* into) = 0;

    // Whether it answers queries of the label one at a time through answerHere_goal. The answer
    // stays true until the asker's item ends, so the asker asks once per item.
    virtual bool answersGoalsHere(BUXCString* label) = 0;

    // One query of the label, given as its goal: `shape` with `terms` in place of its own. Where
    // it would be answered with the holder's own statements (or with nothing), returns true with
    // the statements in `found` (room for `room`) and their number in `count`. Returns false,
    // with nothing done, where it would be answered in another way: the asker then sends it.
    virtual bool answerHere_goal(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                 uint64_t room, uint64_t* count) = 0;

    // A quicker form of answerHere_goal for many goals in a row whose terms are final symbols
    // and strings (the keys of a join). Called after answersGoalsHere said yes, in the same item.
    // Returns 1 with the matches answerHere_goal would answer with in `found` and their number in
    // `count`; where that number is 0, the asker asks answerHere_goal, which knows how a goal
    // that matches nothing is answered. Returns 0 when the goal is to be sent as a message, and
    // -1 when the asker should ask answerHere_goal instead.
    virtual int answerHere_key(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                               uint64_t room, uint64_t* count) = 0;

protected:
    ~DUVTResidentHolder() = default;
};

// The object's resident look-ups, when it is a fact holder that supports them; nothing otherwise.
inline DUVTResidentHolder* DUVFResidentHolderOf(BUXBObject* object) {
    return dynamic_cast<DUVTResidentHolder*>(object);
}
