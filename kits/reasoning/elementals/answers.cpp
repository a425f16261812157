/*
 * Turns the statements a fact holder matched into replies and sends them through the holder's
 * substrate. DUVFHolderAnswerCandidates goes over the candidates twice: the first pass packs final
 * statements into blocks for DUVFHolderSendBlock and counts the others, the second hands those
 * others one by one to DUVFHolderAnswerNonFinal. DUVFHolderAnswerNoMatch builds its reply from the
 * goal itself. No state is kept between calls, and every reply carries the query's context and
 * goes out under the holder's guid.
 */
#include "reasoning/elementals/answers.h"

#include "bux/array.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

bool DUVFHolderSendBlock(DUVBElemental* holder, BUXCObjectArray* statements, DUVCQuery* query, float ttl,
                         uint64_t candidates) {
    // A null holder gives a null substrate, so the one test below covers both before the label is
    // read.
    DUVCSubstrate* substrate = holder ? holder->substrate() : nullptr;
    if (!substrate || !query) return false;
    DUVCReply* reply = DUVCReply::replyWithLabel_statements_context_andTTL(holder->label(), statements,
                                                                           query->context(), ttl);
    if (reply) reply->setCandidates(candidates);
    return reply && substrate->answers_source(reply, holder->guid());
}

bool DUVFHolderAnswerNonFinal(DUVBElemental* holder, DUVCQuery* query, DUVCStatement* statement, float ttl) {
    if (!holder || !query || !statement || !holder->substrate()) return false;
    DUVTTermSources* sources = holder->substrate();
    DUVCVariables* table = DUVCVariables::alloc();
    table = table ? table->initWithCapacity(8) : nullptr;
    if (!table) return false;
    bool sent = false;
    DUVCStatement* answer = nullptr;
    // The order matters: unifying fills the table with bindings, and the substitution then reads
    // them to build the answer. The table serves this one candidate and is released below whether
    // or not a reply went out.
    if (DUVFUnifyStatementWithPredicate(sources, statement, query->predicate(), table) &&
        DUVFSubstituteStatement(sources, statement, table, &answer) && answer) {
        DUVCReply* reply =
            DUVCReply::replyWithLabel_statement_context_andTTL(holder->label(), answer, query->context(), ttl);
        sent = reply && holder->substrate()->answers_source(reply, holder->guid());
    }
    table->release();
    return sent;
}

float DUVFHolderReplyTTL(DUVCQuery* query) { return DUVFComputeNextTTL(query->ttl(), query->stp()); }

uint64_t DUVFHolderAnswerCandidates(DUVBElemental* holder, DUVCQuery* query, BUXCObjectDeque* candidates,
                                    uint64_t n, float ttl) {
    if (!holder || !query || !candidates) return 0;
    // A caller may ask for more than the deque holds; the clamp keeps both loops within its range.
    if (n > candidates->count()) n = candidates->count();
    uint64_t sent = 0;
    uint64_t loose = 0;
    // The block being filled: made at the first candidate of a block (or retried at the next
    // candidate when it could not be made), sent when the next block begins.
    BUXCObjectArray* block = nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        // Positions decide where a block ends, not the statements in it. With n = 10, positions 0
        // to 7 fill the first block; at i = 8 it is sent, and a new one is made with room for 2.
        if (i % kDUVHolderReplyBlock == 0 && i > 0 && block) {
            if (DUVFHolderSendBlock(holder, block, query, ttl)) ++sent;
            block = nullptr;
        }
        if (!block) {
            // Room for the candidates left, up to a block: most queries have one answer.
            uint64_t left = n - i;
            block = BUXCObjectArray::arrayWithCapacity(left < kDUVHolderReplyBlock ? left : kDUVHolderReplyBlock);
        }
        auto* statement = static_cast<DUVCStatement*>(candidates->fetchAtIndex(i));
        if (!statement->isFinal())
            ++loose;
        else if (block)
            block->append(statement);
    }
    if (block && block->count() > 0 && DUVFHolderSendBlock(holder, block, query, ttl)) ++sent;

    // Each candidate with variables alone, with the goal's bindings substituted.
    for (uint64_t i = 0; loose && i < n; ++i) {
        auto* statement = static_cast<DUVCStatement*>(candidates->fetchAtIndex(i));
        if (!statement->isFinal() && DUVFHolderAnswerNonFinal(holder, query, statement, ttl)) ++sent;
    }
    return sent;
}

bool DUVFHolderAnswerNoMatch(DUVBElemental* holder, DUVCQuery* query) {
    if (!holder || !query || !holder->substrate()) return false;
    DUVCPredicate* goal = query->predicate();
    DUVCStatement* statement = DUVFMakeStatementWithTerms(goal->label(), goal->terms(), 0.0f);
    if (!statement) return false;
    DUVCReply* reply = DUVCReply::replyWithLabel_statement_context_andTTL(holder->label(), statement, query->context(),
                                                                         DUVFHolderReplyTTL(query));
    return reply && holder->substrate()->answers_source(reply, holder->guid());
}
