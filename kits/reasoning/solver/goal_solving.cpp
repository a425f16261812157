// The goal solver's core: walking goals premise by premise. It unifies answers, calls built-in
// premises, branches on several answers, and runs the frame stack that replaces recursion.
//
// The other concerns live beside it, each file with a header of what it offers the others
// (solving_*.h):
// - goal_solving_demands.cpp: the demands that start solving, and the replies coming back;
// - goal_solving_answers.cpp: concluding, and answering the askers;
// - goal_solving_inquiries.cpp: sub-queries and their gathering;
// - goal_solving_branches.cpp: compact branches;
// - goal_solving_climb.cpp: climbing answers, and answers passed on;
// - goal_solving_joins.cpp: a join's run;
// - goal_solving_starts.cpp: forward starts;
// - goal_solving_askers.cpp: a record's askers and followers;
// - goal_solving_upkeep.cpp: expiry, holds, the end of a demand, the table of shared solvings.
// The words used in a fixed sense (record, demand, compact, lone, woken, ...) are in README.md.

#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/knowledge/goal_terms.h"
#include "reasoning/primitives/identity.h"
#include "reasoning/primitives/knowledge.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/substitute_parts.h"
#include "reasoning/unify/toolbox_depth.h"
#include "reasoning/unify/unify.h"

#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_joins.h"
#include "reasoning/solver/solving_withdrawal.h"
#include "reasoning/solver/premise_terms.h"

using namespace duv_solving;

DUVTBFSolverFastPaths gDUVBFSolverFastPaths;

namespace duv_solving {

float leastTruth(DUVCBFSolverGoal* goal, uint64_t count) {
    // This runs for every conclusion.
    DUVBTerm* plain = DUVFPredicateDefaultLimit();
    float value = 1.0f;
    for (uint64_t i = 0; i < count; ++i) {
        DUVCStatement* answer = goal->answerAt(i);
        if (!answer) continue;
        float x = answerTruth(goal->premiseAt(i), answer, plain);
        if (x < value) value = x;
    }
    return value;
}

// --- small helpers ---

bool keepBindings(DUVCVariables* variables, uint64_t from, uint64_t to, BUXBObject** pairs) {
    for (uint64_t i = from; i < to; ++i) {
        BUXCString* key = nullptr;
        DUVBTerm* term = variables->fetchAtIndex_label(i, &key);
        if (!term || !key) return false;
        key->retain();
        term->retain();
        pairs[2 * (i - from)] = key;
        pairs[2 * (i - from) + 1] = term;
    }
    return true;
}

bool restoreBindings(DUVCVariables* variables, BUXBObject* const* pairs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (variables->store_forLabel(static_cast<DUVBTerm*>(pairs[2 * i + 1]), static_cast<BUXCString*>(pairs[2 * i])) !=
            kBUXStatusOK)
            return false;
    return true;
}

DUVCList* sameTermsAs(DUVCList* pattern, DUVCVariables* bindings, DUVCStatement* answer) {
    if (!answer || !pattern) return nullptr;
    DUVCList* terms = answer->terms();
    uint64_t count = pattern->count();
    if (!terms || terms->count() != count) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return nullptr;
        if (!term->isFinal()) {
            // Substitution gives a bound variable's final value itself (a constrained one is
            // checked against its constraint: left to substitution).
            DUVCVariable* variable = term->asVariable();
            if (!variable || variable->constraint()) return nullptr;
            term = boundValue(variable, bindings);
            if (!term || !term->isFinal()) return nullptr;
        }
        if (term != terms->fetchAtIndex(i)) return nullptr;
    }
    return terms;
}

// The answer just taken's own term list, where the premise a goal walking forward asks next,
// substituted with its bindings, would be exactly those terms (a join asks its second premise by
// the key its first premise found). That list then stands for the substitution. Nothing when the
// premise has a limit or a frame to substitute, or its terms come out otherwise.
static DUVCList* lastAnswerTerms(DUVCBFSolverGoal* goal, DUVCPredicate* premise) {
    if (!goal->walksForward() || goal->offset() == 0 || premise->ancillary()) return nullptr;
    DUVBTerm* limit = premise->limit();
    // The shared limit is final: told without asking it.
    if (!limit || (limit != DUVFPredicateDefaultLimit() && !limit->isFinal()) || premise->terms()->isFinal())
        return nullptr;
    return sameTermsAs(premise->terms(), goal->bindings(), goal->answerAt(goal->offset() - 1));
}

// Whether the rule's last premise asks by the terms of the premise before it, term for term:
// distinct unconstrained variables of one name and no pinning at each place (a join's #a(:x),
// #b(:x)), the last premise without a frame and with a final limit. Worked out once per rule.
[[gnu::noinline]] bool noteLastOfRuleAsBefore(DUVCBFSolverGoal* goal) {
    constexpr uint64_t kFew = 8;
    DUVCPrototype* rule = goal->rule();
    uint64_t premises = goal->premiseCount();
    DUVCPredicate* last = premises >= 2 ? goal->premiseAt(premises - 1) : nullptr;
    DUVCPredicate* before = premises >= 2 ? goal->premiseAt(premises - 2) : nullptr;
    DUVBTerm* limit = last ? last->limit() : nullptr;
    DUVCList* asked = last ? last->terms() : nullptr;
    DUVCList* earlier = before ? before->terms() : nullptr;
    uint64_t n = asked ? asked->count() : 0;
    bool same = limit && (limit == DUVFPredicateDefaultLimit() || limit->isFinal()) && !last->ancillary() && earlier &&
                n != 0 && n <= kFew && earlier->count() == n;
    BUXCString* labels[kFew];
    for (uint64_t i = 0; same && i < n; ++i) {
        DUVBTerm* a = earlier->fetchAtIndex(i);
        DUVBTerm* b = asked->fetchAtIndex(i);
        DUVCVariable* x = a ? a->asVariable() : nullptr;
        DUVCVariable* y = b ? b->asVariable() : nullptr;
        same = x && y && !x->constraint() && !y->constraint() && !x->isWildcard() && !y->isWildcard() &&
               x->pinning() == 0 && y->pinning() == 0 && x->label() && y->label() &&
               (x->label() == y->label() || x->label()->compareTo(y->label()) == 0);
        for (uint64_t j = 0; same && j < i; ++j) same = labels[j]->compareTo(x->label()) != 0;
        if (same) labels[i] = x->label();
    }
    rule->noteLastShape(same ? DUVCPrototype::kDUVLastShapeAsBefore : DUVCPrototype::kDUVLastShapeOther);
    return same;
}

// lastAnswerTerms, faster for a goal moving onto the rule's last premise `last`, with `answer`
// just taken at the premise before it (`bound` says which of the answer's terms each binding it
// made took). Where the last premise asks by the same variables as the premise before
// (noteLastOfRuleAsBefore) and the answer bound them in order to its own terms, the substitution
// is the answer's list when that list is final: told without looking the variables up. Anything
// else goes to lastAnswerTerms.
static DUVCList* lastAnswerTermsBound(DUVCBFSolverGoal* goal, DUVCPredicate* last, DUVCStatement* answer,
                                      const DUVTBFSolverGoalList::Bound& bound) {
    uint8_t shape = goal->rule()->lastShape();
    if (shape == DUVCPrototype::kDUVLastShapeUnknown) shape = noteLastOfRuleAsBefore(goal)
                                                                  ? DUVCPrototype::kDUVLastShapeAsBefore
                                                                  : DUVCPrototype::kDUVLastShapeOther;
    if (shape != DUVCPrototype::kDUVLastShapeAsBefore || !goal->walksForward() || goal->offset() == 0 ||
        goal->offset() + 1 != goal->premiseCount() || goal->answerAt(goal->offset() - 1) != answer)
        return lastAnswerTerms(goal, last);
    // The premise before asks by the same variables, each free until this answer bound it: the
    // unifier binds them place by place, so the i-th binding is the i-th place's variable.
    DUVCList* terms = answer->terms();
    uint64_t n = last->terms()->count();
    if (!terms || bound.mCount != n || terms->count() != n) return lastAnswerTerms(goal, last);
    for (uint64_t i = 0; i < n; ++i)
        if (bound.mFrom[i] != i) return lastAnswerTerms(goal, last);
    return terms->isFinal() ? terms : lastAnswerTerms(goal, last);
}

// The terms of the premise a goal walking forward asks next, substituted with its bindings, as a
// list of their own (held for the caller, not by the release pool), where the sub-query can be
// asked by terms without a predicate made around them. A left recursion's branch asks its last
// premise so: by one bound variable and one free one, which are not an answer's terms. Nothing for
// a premise with a limit or a frame to substitute, or final terms; for more than a few terms; or
// when a term cannot be substituted.
static BUXTRef<DUVCList> lastBoundTerms(DUVTTermSources* sources, DUVCBFSolverGoal* goal, DUVCPredicate* premise) {
    if (!goal->walksForward() || goal->offset() == 0 || premise->ancillary()) return nullptr;
    DUVBTerm* limit = premise->limit();
    DUVCList* pattern = premise->terms();
    if (!limit || !limit->isFinal() || pattern->isFinal()) return nullptr;
    bool changed = false;
    return termsOnBindings(sources, goal->bindings(), pattern, &changed);
}

// The premise a goal walking forward asks next, substituted with its bindings, made around the
// answer's list that lastAnswerTerms finds instead of a new list of the same terms. Held for the
// caller, not by the release pool: the sub-query holds it at once.
static BUXTRef<DUVCPredicate> premiseOnLastAnswer(DUVCBFSolverGoal* goal, DUVCPredicate* premise) {
    DUVCList* terms = lastAnswerTerms(goal, premise);
    if (!terms) return nullptr;
    DUVBTerm* limit = premise->limit();
    DUVCPredicate* made = DUVCPredicate::alloc();
    if (made) made = made->initWithLabel_terms_andLimit_andFlags_ancillary(premise->label(), terms, limit,
                                                                         premise->flags(), nullptr);
    if (made) made->setPcache(premise->pcache());
    return BUXTRef<DUVCPredicate>::adopt(made);
}

static const char* labelText(DUVTBFSolverPrivate* record) {
    BUXCString* label = record->owner->bfLabel();
    return label ? label->chars() : nullptr;
}

static const char* predicateText(DUVCPredicate* predicate) {
    BUXCString* text = predicate ? predicate->toString() : nullptr;
    return text ? text->chars() : "";
}

// The error line of a primitive's status (12 malformed, 2 out of memory, an enumeration past the
// answer limit, any other erroneous).
void printStatusLine(DUVTBFSolverPrivate* record, uint32_t status, DUVCPredicate* predicate) {
    DUVFBFSolverKeptNoteErrorLine(record);
    const char* label = labelText(record);
    if (status == kBUXStatusTooMany) {
        // Refused for its count, not for the memory it would take: the bound is named.
        unsigned long long most = kDUVPrimitiveAnswersLimit;
        if (label)
            BUXFConsoleRefuse("error: %s gives more than %llu answers, the most one call may give (in %s)",
                              predicateText(predicate), most, label);
        else
            BUXFConsoleRefuse("error: %s gives more than %llu answers, the most one call may give",
                              predicateText(predicate), most);
        return;
    }
    if (status == kBUXStatusNoMemory) {
        if (label)
            BUXFConsoleRefuse("error: out of memory (in %s)", label);
        else
            BUXFConsoleRefuse("error: out of memory");
        return;
    }
    const char* what = status == kBUXStatusMalformed ? "malformed" : "erroneous";
    if (label)
        BUXFConsoleRefuse("error: %s predicate %s (in %s)", what, predicateText(predicate), label);
    else
        BUXFConsoleRefuse("error: %s predicate %s", what, predicateText(predicate));
}

// Unifies a plain premise with an answer as the general unifier would, without its dispatch per
// term (a join's premises are plain, and the general path costs several calls per term). Plain:
// the premise has the shared default limit and no frame, each of its terms is an unconstrained
// variable or the answer's very symbol or string, and each answer term met is a number, symbol or
// string. A bound variable compares as the general unifier compares it; an unbound one takes the
// answer's term (an atom holds no variable, so no binding can be cyclic). 1 when they unify, 0
// when they do not, -1 with nothing bound where the premise or the answer is not plain. With
// `lend`, the caller holds the premise and the answer until it takes the bindings back, so they
// are lent to the table without counting them.
static int unifyPlain(DUVTBFSolverHost* host, DUVCPredicate* premise, DUVCStatement* answer, DUVCVariables* table,
                      bool lend) {
    if (premise->limit() != DUVFPredicateDefaultLimit()) return -1;
    DUVCFrame* frame = premise->ancillary();
    if (frame && frame->count() > 0) return -1;
    DUVCList* asked = premise->terms();
    DUVCList* terms = answer->terms();
    uint64_t n = asked->count();
    if (n != terms->count()) return 0;
    float value = answer->value();
    if (!(0.0f <= value && value <= 1.0f)) return 0;
    uint64_t before = table->count();
    uint64_t i = 0;
    for (; i < n; ++i) {
        DUVBTerm* x = asked->fetchAtIndex(i);
        DUVBTerm* y = terms->fetchAtIndex(i);
        if (!x || !y) break;
        uint32_t kind = y->ttid();
        bool text = kind == kDUVTtidSymbol || kind == kDUVTtidString;
        if (x == y && text) continue;
        if (!(text || kind == kDUVTtidNumber) || x->ttid() != kDUVTtidVariable) break;
        auto* variable = static_cast<DUVCVariable*>(x);
        if (variable->constraint()) break;
        BUXCString* key = DUVFVariableBindingKey(variable, table);
        if (DUVBTerm* bound = table->fetchForLabel(key)) {
            if ((bound == y && text) || DUVFUnifyTerms(host->bfSources(), bound, y, table)) continue;
            return 0;
        }
        if ((lend ? table->lend_forLabel(y, key, true) : table->store_forLabel(y, key)) != kBUXStatusOK) return 0;
    }
    if (i == n) return 1;
    table->truncateToCount(before);
    return -1;
}

bool unifyAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise, DUVCStatement* answer,
                 bool lend) {
    DUVCVariables* table = goal->bindings();
    int plain = table ? unifyPlain(record->owner, premise, answer, table, lend) : -1;
    if (plain == 0) return false;
    if (plain < 0 && !DUVFUnifyPredicateWithStatement(record->owner->bfSources(), premise, answer, table, true))
        return false;
    float value = answer->value();
    return premise->isNegated() ? 1.0f - value > 0.0f : value > 0.0f;
}

// An answer for premise p of the goal at the goal's offset: kept in the answer slot, unified with
// the rule's premise into the goal's bindings and tested for truth.
static bool takeAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise,
                       DUVCStatement* answer) {
    goal->storeAnswerAt(answer, goal->offset());
    return unifyAnswer(record, goal, premise, answer);
}

DUVCQuery* makeSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    DUVCContext* context =
        DUVCContext::contextWithGuid_andCode(query->guid(), BUXTCode::make(static_cast<uint32_t>(goal->index()), 0, 0));
    if (!context) return nullptr;
    float left = query->remainingTime();
    if (!(left > 0.0f)) return nullptr;
    return DUVCQuery::queryWithPredicate_context_andTTL(q, context, left);
}

void noteBindingSensitive(DUVTBFSolverPrivate* record) {
    record->openNoted = true;
    record->owner->bfNoteBindingSensitive();
}

// What calling a built-in premise's primitive came to: an error line was printed, the call went
// to the offloader (or the offloader refused it), or no answer, one or several came back.
enum class Builtin : uint8_t { Error, Offloaded, OffloadRefused, None, One, Several };

// Answers the goal's built-in premise p (substituted as q) by calling its primitive, here or on
// the offloader. One answer comes back in `one`, several in `answers`.
static Builtin answerBuiltin(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                             DUVCPredicate* p, DUVCPredicate* q, BUXTRef<DUVCStatement>* one,
                             BUXTRef<BUXCObjectDeque>* answers) {
    auto function = reinterpret_cast<DUVTPrimitiveFunction>(p->pcache());
    if (!function) {
        function = record->owner->bfPrimitiveForLabel(q->label());
        if (function) p->setPcache(reinterpret_cast<void*>(function));
    }
    if (!function) {
        const char* label = labelText(record);
        if (label)
            BUXFConsoleRefuse("error: unknow primitive called %s (in %s)", predicateText(q), label);
        else
            BUXFConsoleRefuse("error: unknow primitive called %s", predicateText(q));
        return Builtin::Error;
    }
    // Its answers may hang on which of its terms are bound: answers kept for a more general
    // query no longer stand for a bound one's.
    if (!record->openNoted && (!q->terms()->isFinal() || q->isOffload())) noteBindingSensitive(record);
    if (q->isOffload() || DUVFPrimitiveAwaitsProviders(function)) {
        DUVCQuery* sub = makeSubQuery(query, goal, q);
        if (!sub) return Builtin::OffloadRefused;
        DUVCBFSolverAction* action =
            DUVCBFSolverAction::actionWithSubstrate_query_andFunction(record->owner->bfSubstrate(), sub, function);
        if (!action) return Builtin::OffloadRefused;
        goal->noteOffloaded(sub);
        return record->owner->bfOffload(action) ? Builtin::Offloaded : Builtin::OffloadRefused;
    }
    BUXCObjectDeque* results = BUXCObjectDeque::alloc();
    if (results) results = results->initWithCapacity(1);
    if (!results) {
        printStatusLine(record, kBUXStatusNoMemory, q);
        return Builtin::Error;
    }
    *answers = BUXTRef<BUXCObjectDeque>::adopt(results);
    uint8_t flags = 0;
    uint32_t status = function(record->owner->bfSubstrate(), record->owner->bfElemental(), q, results, &flags);
    if (status != kBUXStatusOK) {
        printStatusLine(record, status, q);
        return Builtin::Error;
    }
    if (!record->openNoted && (flags & (kDUVPrimitiveBreak | kDUVPrimitiveHush))) noteBindingSensitive(record);
    goal->setBreaks((flags & kDUVPrimitiveBreak) != 0);
    if (flags & kDUVPrimitiveHush) goal->hush();
    uint64_t count = results->count();
    if (count == 0) return Builtin::None;
    if (count == 1) {
        BUXBObject* answer = results->fetchAtIndex(0);
        if (!answer || !answer->isSubclassOfClass(DUVCStatement::staticClass())) return Builtin::None;
        one->reset(static_cast<DUVCStatement*>(answer));
        return Builtin::One;
    }
    return Builtin::Several;
}

// Pushes a frame; false (with the erroneous line) when the stack is at its bound or memory runs out.
static bool pushFrame(DUVTBFSolverPrivate* record, DUVTBFSolverFrame&& frame, DUVCPredicate* premise) {
    uint32_t status = record->stack.push(std::move(frame));
    if (status == kBUXStatusOK) return true;
    printStatusLine(record, status, premise);
    return false;
}

bool pushContinue(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTBFSolverFrame frame;
    frame.mRecord.reset(query);
    frame.mGoal.reset(goal);
    return pushFrame(record, std::move(frame), goal->premiseAt(goal->offset()));
}

// Pushes a frame that branches the goal on the `count` answers the caller put in `frame`.
bool pushBranch(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVTBFSolverFrame&& frame, uint64_t count, uint8_t mode) {
    frame.mRecord.reset(query);
    frame.mGoal.reset(goal);
    frame.mCount = count;
    frame.mBranch = true;
    frame.mMode = mode;
    return pushFrame(record, std::move(frame), goal->premiseAt(goal->offset()));
}

bool pushBranchDeque(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectDeque* answers, uint8_t mode) {
    DUVTBFSolverFrame frame;
    frame.mDeque.reset(answers);
    return pushBranch(record, query, goal, std::move(frame), answers->count(), mode);
}

bool pushBranchArray(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectArray* answers, uint8_t mode) {
    DUVTBFSolverFrame frame;
    frame.mArray.reset(answers);
    return pushBranch(record, query, goal, std::move(frame), answers->count(), mode);
}

bool pushBranchOne(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCStatement* answer, uint8_t mode) {
    DUVTBFSolverFrame frame;
    frame.mOne.reset(answer);
    return pushBranch(record, query, goal, std::move(frame), 1, mode);
}

// Whether a failing answer of a branch in this mode publishes the failed conclusion.
static bool failureIsPublished(uint8_t mode) { return mode == kDUVBranchFirstLoud || mode == kDUVBranchReply; }

// An answer to the last premise of a goal walking forward (not a cut). A copy taking it would
// conclude at once and be gone, so the goal takes it itself, concludes, and then gives back the
// bindings and the answer slot. The copy's position is still taken (and left empty), so that the
// goals that follow are numbered as they would be.
void branchLast(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVCPredicate* premise, DUVCStatement* answer, uint8_t mode) {
    if (!query->appendEmptyGoal()) return;
    DUVCVariables* variables = goal->bindings();
    uint64_t bound = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    uint64_t offset = goal->offset();
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    if (unifyAnswer(record, goal, premise, answer, true)) {
        conclude(record, query, goal);
    } else if (failureIsPublished(mode) && !goal->hushed()) {
        DUVFBFSolverDiscardInferrencing(record, query, goal);
    }
    variables->truncateToCount(bound);
    goal->lendAnswerAt(slot, offset);
}

static void continueGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// The built-in tests told on a goal's bindings: neq (are.different) and eq (are.same) of two
// terms.
enum class BindingTest : uint8_t { None, Different, Same };

// Which test a built-in premise is, where it may be told on the bindings: a plain premise (not
// negated, cutting or offloaded, under the shared limit, without a frame) of two terms calling
// one of those primitives. Its primitive is looked up once and kept on the premise, as
// answerBuiltin keeps it.
static BindingTest bindingTestOf(DUVTBFSolverPrivate* record, DUVCPredicate* premise) {
    if (!gDUVBFSolverFastPaths.mBindingTests || !premise->isBuiltin() || premise->isOffload() ||
        premise->isNegated() || premise->isCutting() || premise->limit() != DUVFPredicateDefaultLimit() ||
        premise->terms()->count() != 2)
        return BindingTest::None;
    DUVCFrame* frame = premise->ancillary();
    if (frame && frame->count() > 0) return BindingTest::None;
    auto function = reinterpret_cast<DUVTPrimitiveFunction>(premise->pcache());
    if (!function) {
        function = record->owner->bfPrimitiveForLabel(premise->label());
        if (!function) return BindingTest::None;
        premise->setPcache(reinterpret_cast<void*>(function));
    }
    if (function == DUVFPrimitiveAreDifferent) return BindingTest::Different;
    if (function == DUVFPrimitiveAreSame) return BindingTest::Same;
    return BindingTest::None;
}

// A test premise's truth on the goal's bindings (1 or 0), where each of its two terms is, as
// written or as bound, a number, symbol or string: the primitive would answer a statement of
// those very terms valued so, which unifies back with the premise binding nothing, and the goal
// would go on (or fail) by its truth alone. -1 where a term is anything else (a free variable, a
// list): the premise is then answered as ever.
static int testOnBindings(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise,
                          BindingTest test) {
    DUVCList* terms = premise->terms();
    DUVBTerm* values[2];
    for (uint64_t i = 0; i < 2; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) return -1;
        uint32_t kind = term->ttid();
        if (kind == kDUVTtidVariable) {
            auto* variable = static_cast<DUVCVariable*>(term);
            if (variable->constraint()) return -1;
            term = boundValue(variable, goal->bindings());
            if (!term) return -1;
            kind = term->ttid();
        }
        if (kind != kDUVTtidSymbol && kind != kDUVTtidString && kind != kDUVTtidNumber) return -1;
        values[i] = term;
    }
    // Compared as the primitive's unification compares them: atoms of two kinds never match,
    // symbols and strings by their text, numbers by the unifier (within the epsilon).
    DUVBTerm* a = values[0];
    DUVBTerm* b = values[1];
    uint32_t kind = a->ttid();
    bool same = a == b;
    if (!same && kind == b->ttid()) {
        if (kind == kDUVTtidSymbol)
            same = DUVFBindingKeysEqual(static_cast<DUVCSymbol*>(a)->value(), static_cast<DUVCSymbol*>(b)->value());
        else if (kind == kDUVTtidString)
            same = static_cast<DUVCString*>(a)->hasSameText(static_cast<DUVCString*>(b));
        else
            same = DUVFUnifyTerms(record->owner->bfSources(), a, b, nullptr);
    }
    return same == (test == BindingTest::Same) ? 1 : 0;
}

// An answer of a branch frame whose copy would take it and then meet only a test told on its
// bindings (the rule's last premise, `test` of kind `kind`): the goal takes the answer itself, as
// branchLast does, tells the test and concludes (or publishes the failed conclusion, as the copy
// would), then gives back the bindings and the answer slot. The copy's position is taken and left
// empty. Where the test cannot be told on those bindings, the copy is made at that position after
// all. False, with nothing done, where no position can be taken.
static bool branchBeforeTest(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                             DUVCPredicate* premise, DUVCPredicate* test, BindingTest kind, DUVCStatement* answer,
                             uint8_t mode) {
    uint64_t index = query->goalCount();
    if (!query->appendEmptyGoal()) return false;
    DUVCVariables* variables = goal->bindings();
    uint64_t bound = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    uint64_t offset = goal->offset();
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    int truth = 1;
    if (!unifyAnswer(record, goal, premise, answer, true)) {
        if (failureIsPublished(mode) && !goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal);
    } else if ((truth = testOnBindings(record, goal, test, kind)) > 0) {
        conclude(record, query, goal);
    } else if (truth == 0 && !goal->hushed()) {
        DUVFBFSolverDiscardInferrencing(record, query, goal);
    }
    variables->truncateToCount(bound);
    goal->lendAnswerAt(slot, offset);
    if (truth < 0) branchGoalAt(record, query, goal, premise, answer, index);
    return true;
}

// One answer of a branch frame, taken by a copy of the goal. Where the answer holds, the copy goes
// on at once (as a continue frame pushed above the branch frame would be taken next); where it
// fails, the mode says whether the failed conclusion is published. An answer to the last premise
// is taken by the goal itself (branchLast).
static void branchOnce(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                       DUVCStatement* answer,
                       uint8_t mode, bool* cutDone) {
    DUVCPredicate* last = goal->premiseAt(goal->offset());
    if (goal->walksForward() && goal->offset() + 1 == goal->premiseCount() && !last->isCutting()) {
        branchLast(record, query, goal, last, answer, mode);
        return;
    }
    // The premise before a last one that is a test told on the bindings: the goal takes it too.
    if (goal->walksForward() && goal->offset() + 2 == goal->premiseCount() && !last->isCutting() &&
        !goal->breaks() && !goal->isCut() && !goal->answerAt(goal->offset() + 1)) {
        DUVCPredicate* test = goal->premiseAt(goal->offset() + 1);
        BindingTest kind = bindingTestOf(record, test);
        if (kind != BindingTest::None && branchBeforeTest(record, query, goal, last, test, kind, answer, mode)) return;
    }
    DUVCBFSolverGoal* copy = DUVCBFSolverGoal::alloc();
    if (copy) copy = copy->initWithCopy_deep(goal, false);
    if (!copy) return;
    BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::adopt(copy);
    if (!query->appendGoal(copy)) return;
    DUVCPredicate* premise = goal->premiseAt(goal->offset());
    if (takeAnswer(record, copy, premise, answer)) {
        if (premise->isCutting()) {
            if (mode != kDUVBranchReply || !*cutDone) DUVFBFSolverDiscardOlderGoals(record, query, goal);
            *cutDone = true;
        }
        continueGoal(record, query, copy);
        return;
    }
    if (failureIsPublished(mode) && !copy->hushed()) DUVFBFSolverDiscardInferrencing(record, query, copy);
}

// A join's branch whose sub-query a fact holder answers at once, asked here (README.md, "Terms").
// The goal stands in for the branch: it holds the branch's answer `answer` and bindings, at the
// last premise `last`, and the branch's position is taken already. Nothing may be gathered before
// it. The branch takes its position as its answer alone, as it would once its sub-query went, and
// the holder's answers are taken in the goal there and then, as takeInParent would take them
// later. `exact`: `terms` are the last premise's substitution found by lastAnswerTerms (final
// terms only). False, with nothing done, where the sub-query is to be gathered as ever.
static bool branchAnsweredHere(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                               DUVCPredicate* last, DUVCStatement* answer, DUVCList* terms, DUVCPredicate* q,
                               bool exact, DUVTBFSolverInquiries::Placed& placed) {
    DUVCStatement* found[kDUVBFSolverHereRoom];
    uint64_t count = 0;
    uint64_t joins = 0;
    // The premise's own substitution is final: the holder may take its candidates by those terms.
    DUVTGoalTerms asked = q ? DUVTGoalTerms::of(q->terms()) : DUVTGoalTerms::of(terms);
    asked.mFinal = !q && exact;
    if (!record->owner->bfAnswerHere(last->label(), q ? q : last, asked, found, kDUVBFSolverHereRoom, &count, &joins))
        return false;
    placed.mRecord = query;
    placed.mParent = goal;
    placed.mAnswer = BUXTRef<DUVCStatement>::retain(answer);
    placeWaiting(placed, joins);
    // Answers for a question given up are dropped unread, as they would be when taken.
    if (count == 0 || givenUp(record, query)) return true;
    if (!exact || last->limit() != DUVFPredicateDefaultLimit()) {
        for (uint64_t i = 0; i < count; ++i) branchLast(record, query, goal, last, found[i], kDUVBranchReply);
        return true;
    }
    // Asked by the premise's own substitution, all of it final, under the shared limit: each
    // answer the holder matched with those terms unifies with the premise without a binding, its
    // value within [0, 1]; what branchLast would do beside that is its truth's test.
    // The conclusion's truth is the least of the earlier answers' (the same for each match: told
    // once) and the match's own; the question was found not given up just above, for the first.
    DUVCVariables* variables = goal->bindings();
    uint64_t offset = goal->offset();
    bool negated = last->isNegated();
    // One answer before (a join's): its truth as leastTruth takes it, without the call and loop.
    float earlier = 1.0f;
    if (offset != 1) {
        earlier = leastTruth(goal, offset);
    } else if (DUVCStatement* first = goal->answerAt(0)) {
        float x = answerTruth(goal->premiseAt(0), first, DUVFPredicateDefaultLimit());
        if (x < earlier) earlier = x;
    }
    // Where the rule's head is that premise's terms and the one answer before it is the one whose
    // terms it was asked by, the conclusion is made on that answer's list (the earliest answer
    // with the conclusion's terms, as concludeValued finds it), without looking for it.
    DUVCList* head = offset == 1 && headIsLastPremise(goal) ? terms : nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        if (!query->appendEmptyGoal()) continue;
        DUVCStatement* answer = found[i];
        uint64_t bound = variables->count();
        DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
        float value = answer->value();
        float truth = negated ? 1.0f - value : value;
        if (truth > 0.0f) {
            // As leastTruth takes it: a truth outside the shared limit counts as 0.
            float least = truth <= 1.0f ? (truth < earlier ? truth : earlier) : 0.0f;
            if (!goal->hushed() && (i == 0 || !givenUp(record, query))) {
                if (head)
                    concludeOnList(record, query, head, least);
                else
                    concludeValued(record, query, goal, least);
            }
        } else if (!goal->hushed()) {
            DUVFBFSolverDiscardInferrencing(record, query, goal);
        }
        variables->truncateToCount(bound);
        goal->lendAnswerAt(slot, offset);
    }
    return true;
}

// A branch whose sub-query could not be gathered, made a goal at its position after all. Kept out
// of line: it is the way out when memory runs out.
[[gnu::noinline]] void branchGoalAt(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                                    DUVCPredicate* premise, DUVCStatement* answer, uint64_t index) {
    DUVCBFSolverGoal* copy = DUVCBFSolverGoal::alloc();
    if (copy) copy = copy->initWithCopy_deep(goal, false);
    if (!copy) return;
    BUXTRef<DUVCBFSolverGoal> made = BUXTRef<DUVCBFSolverGoal>::adopt(copy);
    copy->setIndex(index);
    query->placeGoalAtIndex(index, copy);
    if (takeAnswer(record, copy, premise, answer)) continueGoal(record, query, copy);
}

// One answer of a branch frame whose branch would at once wait compact on the rule's last premise
// (a join's answer to its first premise). No goal is made for the branch: the goal stands in for
// it (the answer, its bindings and the last premise substituted, all given back afterwards), the
// sub-query is gathered as its parts, and the branch takes its position as its answer alone when
// that sub-query is routed. False, with nothing done, where the branch must be a goal: a failing
// answer, a cut, a binding that is not one of the answer's terms, a sub-query that goes alone.
// `kLone`: nothing is gathered yet and this is the frame's only answer, so the sub-query may be
// the demand's lone one (DUVTBFSolverLone).
template <bool kLone>
static bool branchWaitingAs(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                            DUVCStatement* answer, BUXBObject* keeper) {
    if (!query->isFiled() || query->discarded() || goal->breaks() || goal->isCut() || goal->hushed()) return false;
    uint64_t offset = goal->offset();
    DUVCPredicate* premise = goal->premiseAt(offset);
    DUVCPredicate* last = goal->premiseAt(offset + 1);
    if (premise->isCutting() || last->isCutting()) return false;
    DUVCVariables* variables = goal->bindings();
    if (!variables) return false;
    // Where the sub-query may be the lone one, the label's gathering is not made now. If the
    // branch ends up not gathering it so, the gathering is made on the way out (Judged), at the
    // same point in the order of events as it would have been made here.
    BUXCString* label = last->label();
    DUVTBFSolverInquiries* inquiries = nullptr;
    struct Judged {
        DUVTBFSolverPrivate* mRecord;
        BUXCString* mLabel;
        bool mLone;
        ~Judged() {
            if (kLone && mLone) togetherInquiries(mRecord, mLabel);
        }
    } judged{record, label, kLone && record->owner->bfInquiresTogether(label)};
    if (!judged.mLone) {
        inquiries = togetherInquiries(record, label);
        if (!inquiries) return false;
    }
    float left = timeLeft(query);
    if (!(left > 0.0f)) return false;
    uint64_t index = query->goalCount();
    if (index >= UINT32_MAX) return false;
    uint64_t before = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    DUVTBFSolverInquiries::Placed placed{0, nullptr, nullptr, nullptr, index, {}};
    // What the sub-query asks: the last premise by the answer's own terms where they are its
    // substitution (no predicate made), else by terms of their own, else the substituted premise.
    DUVCList* terms = nullptr;
    BUXTRef<DUVCList> bound;  // terms of their own, which keep themselves
    DUVCPredicate* q = nullptr;
    bool positioned = false;
    bool answered = false;
    if (unifyAnswer(record, goal, premise, answer, true) &&
        answerBound(variables, before, variables->count(), answer, &placed.mBound)) {
        goal->setOffset(offset + 1);
        // A rule whose last premise is known not to ask by the answer's terms (a left
        // recursion's) skips the faster look.
        terms = goal->rule()->lastShape() == DUVCPrototype::kDUVLastShapeOther
                    ? lastAnswerTerms(goal, last)
                    : lastAnswerTermsBound(goal, last, answer, placed.mBound);
        if (!terms) {
            bound = lastBoundTerms(record->owner->bfSources(), goal, last);
            terms = bound.get();
        }
        if (!terms && !DUVFSubstitutePredicate(record->owner->bfSources(), last, variables, &q)) q = nullptr;
        // The position is taken now, so that later goals are numbered as they would be (before
        // the answers' own positions, where they are taken at once).
        positioned = (terms || q) && query->appendEmptyGoal();
        if (positioned && !query->waitDue() && nothingGathered(record))
            answered = branchAnsweredHere(record, query, goal, last, answer, terms, q, terms && !bound, placed);
        goal->setOffset(offset);
    }
    variables->truncateToCount(before);
    goal->lendAnswerAt(slot, offset);
    if (answered) return true;
    if (!positioned) return false;
    placed.mRecord = query;
    placed.mParent = goal;
    placed.mAnswer = BUXTRef<DUVCStatement>::retain(answer);
    DUVCPredicate* shape = terms ? last : q;
    DUVCList* asked = terms ? terms : q->terms();
    if (followGathered(record, shape, asked, placed)) return true;
    DUVTQueriesEntry entry = partsEntry(query, index, q, left);
    if (terms) {
        // The shape is held by the goal the branch keeps (`placed.mParent`) until the set holds
        // it; the terms are the answer's, kept alive by the keeper.
        entry.mShape = last;
        entry.mTerms = terms;
        entry.mKeeper = bound ? static_cast<BUXBObject*>(bound.get()) : keeper;
        entry.takeItems(terms);
    }
    if (kLone && judged.mLone) {
        judged.mLone = false;
        if (gatherLone(record, label, std::move(entry), std::move(placed))) {
            leadGathered(record, query, shape, asked, index);
            return true;
        }
        // No room to keep it lone: gathered as ever.
        inquiries = togetherInquiries(record, label);
    }
    if (inquiries && gatherEntry(record, inquiries, nullptr, std::move(entry), nullptr, &placed)) {
        leadGathered(record, query, shape, asked, index);
        return true;
    }
    // It could not be gathered: the branch is made a goal at its position after all.
    branchGoalAt(record, query, goal, premise, answer, index);
    return true;
}

static bool branchWaiting(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                          DUVCStatement* answer, BUXBObject* keeper, bool alone) {
    if (alone && mayGoLone(record)) return branchWaitingAs<true>(record, query, goal, answer, keeper);
    return branchWaitingAs<false>(record, query, goal, answer, keeper);
}

// Walks the goal along its premises until it waits, completes or fails. A built-in premise with
// several answers pushes a branch frame and ends the walk here.
static void continueGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTTermSources* sources = record->owner->bfSources();
    for (;;) {
        if (goal->breaks()) {
            DUVFBFSolverCompleteGoal(record, query, goal);
            return;
        }
        if (goal->isCut()) return;
        goal->moveToNextPremise();
        uint64_t count = goal->premiseCount();
        if (goal->offset() >= count) {
            DUVFBFSolverCompleteGoal(record, query, goal);
            return;
        }
        DUVCPredicate* premise = goal->premiseAt(goal->offset());
        // The rule's last premise, a test told on the bindings: nothing substituted, called or
        // taken, and the goal completes with its slot left empty (no later premise reads it).
        if (BindingTest test = goal->atLastPremise() ? bindingTestOf(record, premise) : BindingTest::None;
            test != BindingTest::None) {
            int truth = testOnBindings(record, goal, premise, test);
            if (truth > 0) continue;
            if (truth == 0) {
                if (!goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal);
                return;
            }
        }
        BUXTRef<DUVCPredicate> held = premiseOnLastAnswer(goal, premise);
        if (!held && !premise->isBuiltin()) held = premiseOnBindings(sources, goal->bindings(), premise);
        DUVCPredicate* q = held.get();
        if (!q && (!DUVFSubstitutePredicate(sources, premise, goal->bindings(), &q) || !q)) {
            if (!goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal);
            return;
        }
        if (!premise->isBuiltin()) {
            sendSubQuery(record, query, goal, q);
            return;
        }
        BUXTRef<DUVCStatement> one;
        BUXTRef<BUXCObjectDeque> answers;
        switch (answerBuiltin(record, query, goal, premise, q, &one, &answers)) {
            case Builtin::One:
                if (takeAnswer(record, goal, premise, one.get())) {
                    if (premise->isCutting()) DUVFBFSolverDiscardOlderGoals(record, query, goal);
                    continue;
                }
                if (!goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal);
                return;
            case Builtin::Several:
                pushBranchDeque(record, query, goal, answers.get(), kDUVBranchLater);
                return;
            default:
                return;
        }
    }
}

// A continue frame on top: taken off, and its goal walked on.
[[gnu::always_inline]] static inline void continueTopFrame(DUVTBFSolverPrivate* record) {
    DUVTBFSolverFrame& top = record->stack.top();
    BUXTRef<DUVCBFSolverQuery> query = std::move(top.mRecord);
    BUXTRef<DUVCBFSolverGoal> goal = std::move(top.mGoal);
    record->stack.pop();
    continueGoal(record, query.get(), goal.get());
}

// Whether the branch frame at `position` took its next answers as a join's run (the fast path
// of goal_solving_joins.cpp): told once per frame whether it may, then taken while its answers go
// the same way. False where the next answer goes the general way.
[[gnu::always_inline]] static inline bool tookJoinRun(DUVTBFSolverPrivate* record, DUVTBFSolverFrame& frame,
                                                      size_t position) {
    if (!frame.mRun || frame.mJoinRun == 2) return false;
    if (frame.mJoinRun == 0) frame.mJoinRun = joinRunShape(record, frame) ? 1 : 2;
    return frame.mJoinRun == 1 && takeJoinRun(record, position) != 0;
}

// The answers of a reply were made on another worker and are seldom in this one's cache: the one
// after `index` is fetched while this one is worked on. A run holds statements (or nothing): the
// first term of the next answer comes in with it (unifying reads it first; a join's is a symbol no
// one on this worker read since the facts were loaded), and the answer after it is asked for too.
[[gnu::always_inline]] static inline void prefetchAfter(const DUVTBFSolverFrame& frame, uint64_t index) {
    if (frame.mDeque || index + 1 >= frame.mCount) return;
    if (!frame.mRun) {
        if (frame.mArray) prefetchAnswer(frame.mArray->fetchAtIndex(index + 1));
        return;
    }
    DUVCStatement* next = frame.mRun[index + 1];
    prefetchAnswer(next);
    if (index + 2 < frame.mCount) prefetchAnswer(frame.mRun[index + 2]);
    DUVCList* nextTerms = next ? next->terms() : nullptr;
    if (nextTerms && nextTerms->count() != 0) __builtin_prefetch(nextTerms->fetchAtIndex(0));
}

// Where the copy that takes one of the frame's answers stands when it may wait compact on the
// premise after the goal's (its record's next position), else UINT64_MAX. Whether it may is told
// once per frame: the goal, its position and its premises stay while it branches.
[[gnu::always_inline]] static inline uint64_t compactCopyAt(DUVTBFSolverPrivate* record, DUVTBFSolverFrame& frame) {
    if (frame.mCompactShape < 0) frame.mCompactShape = compactShape(record, frame.mGoal.get());
    DUVCBFSolverQuery* query = frame.mRecord.get();
    return frame.mCompactShape != kDUVCompactNone && !forwardStart(query) ? query->goalCount() : UINT64_MAX;
}

// One answer of the branch frame at `position`: a join's branch that waits compact at once where it
// may (branchWaiting), or a branch that keeps a sub-query of the solver's own label
// (branchKept), else a copy of the goal that takes it and goes on at once (branchOnce).
// The frame holds the record, the goal and the answers, and stays on the stack below whatever
// this answer pushes until it is done (only runFrames takes frames off, each nested run above its
// own floor): they are used without counting them again, which for the answer is a count shared
// with the worker that answered. The frame itself may move: it is found again by its position.
[[gnu::always_inline]] static inline void branchOnAnswer(DUVTBFSolverPrivate* record, size_t position,
                                                         DUVCStatement* answer) {
    DUVTBFSolverFrame& frame = record->stack.at(position);
    DUVCBFSolverQuery* query = frame.mRecord.get();
    DUVCBFSolverGoal* goal = frame.mGoal.get();
    uint8_t mode = frame.mMode;
    bool cutDone = frame.mCutDone;
    // The goal made again from a compact branch for the answers being taken (wokenGoal) holds
    // nothing itself: its copies keep every answer since the goal it was made from.
    bool woken = goal == record->wokenGoal;
    uint64_t next = compactCopyAt(record, frame);
    if (next != UINT64_MAX && frame.mCompactShape == kDUVCompactMadeAgain && !woken &&
        goal->offset() + 2 == goal->premiseCount() &&
        branchWaiting(record, query, goal, answer, frame.keeperOf(answer), frame.mCount == 1))
        return;
    if (next != UINT64_MAX && frame.mCompactShape == kDUVCompactKept && !woken && branchKept(record, query, goal, answer))
        return;
    branchOnce(record, query, goal, answer, mode, &cutDone);
    record->stack.at(position).mCutDone = cutDone;
    if (next == UINT64_MAX) return;
    // The copy went on at once, at the next position: where it now waits, it is noted to go
    // compact with this goal as its parent (or with the goal this one was made again from).
    DUVCBFSolverGoal* copy = query->goalAtIndex(next);
    if (copy && copy != goal)
        noteBranching(record, query, copy, woken ? record->wokenParent : goal, woken ? goal->index() : UINT64_MAX);
}

// The branch frame on top takes its next answer (or its next run of a join's answers), or is
// taken off when it has none left.
[[gnu::always_inline]] static inline void stepBranchFrame(DUVTBFSolverPrivate* record) {
    size_t position = record->stack.size() - 1;
    DUVTBFSolverFrame& top = record->stack.top();
    if (top.mNext >= top.mCount) {
        record->stack.pop();
        return;
    }
    if (tookJoinRun(record, top, position)) return;
    uint64_t index = top.mNext++;
    BUXBObject* item = top.itemAt(index);
    prefetchAfter(top, index);
    // A run's items are statements by their type: only the others' are asked their class.
    if (!item || (!top.mRun && !item->isSubclassOfClass(DUVCStatement::staticClass()))) return;
    branchOnAnswer(record, position, static_cast<DUVCStatement*>(item));
}

// Takes frames off the stack until it is back at `floor`. A nested call (a host that answers at
// once) works above a floor of its own, so frames below it are not taken out of order.
static void runFrames(DUVTBFSolverPrivate* record, size_t floor) {
    while (record->stack.size() > floor) {
        if (record->stack.top().mBranch)
            stepBranchFrame(record);
        else
            continueTopFrame(record);
    }
}

// Runs what the caller pushed above `floor`.
void run(DUVTBFSolverPrivate* record, size_t floor) {
    runFrames(record, floor);
}

// Withdraws the pending queries of the goals before `end` with one scrap per label (see
// Withdrawal::file).
static void withdraw(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t end, bool cut) {
    Withdrawal withdrawal;
    withdrawal.file(record, query, end, cut);
    withdrawal.send(record);
}

}  // namespace duv_solving

// --- the solver's state ---

DUVTBFSolverPrivate* DUVFBFSolverPrivateMake(DUVTBFSolverHost* owner) {
    auto* record = new (std::nothrow) DUVTBFSolverPrivate;
    if (!record) return nullptr;
    record->owner = owner;
    return record;
}

void DUVFBFSolverPrivateFree(DUVTBFSolverPrivate* record) {
    delete record;
}

// --- steps ---

DUVTBFSolverStep DUVFBFSolverStepGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                                      bool quiet) {
    if (goal->isCut()) return kDUVStepGoing;
    if (goal->premiseCount() == 0) {
        // a rule without premises concludes at once
        DUVFBFSolverCompleteGoal(record, query, goal);
        return kDUVStepGoing;
    }
    DUVCPredicate* premise = goal->premiseAt(0);
    // Asked by its substitution's terms: where it gathers with others of its label (a rule's first
    // premise asking a fact holder), no predicate is made for it.
    if (!premise->isBuiltin())
        if (BUXTRef<DUVCList> terms = premiseListOnBindings(record->owner->bfSources(), goal->bindings(), premise))
            return sendSubQueryOnTerms(record, query, goal, premise, terms.get()) ? kDUVStepGoing : kDUVStepFailed;
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(record->owner->bfSources(), premise, goal->bindings(), &q) || !q)
        return kDUVStepFailed;
    if (!premise->isBuiltin()) return sendSubQuery(record, query, goal, q) ? kDUVStepGoing : kDUVStepFailed;
    BUXTRef<DUVCStatement> one;
    BUXTRef<BUXCObjectDeque> answers;
    size_t floor = record->stack.size();
    switch (answerBuiltin(record, query, goal, premise, q, &one, &answers)) {
        case Builtin::Error:
            return kDUVStepError;
        case Builtin::Offloaded:
            return kDUVStepGoing;
        case Builtin::OffloadRefused:
            return kDUVStepFailed;
        case Builtin::None:
            return kDUVStepGoing;
        case Builtin::One:
            if (takeAnswer(record, goal, premise, one.get())) {
                if (premise->isCutting()) DUVFBFSolverDiscardOlderGoals(record, query, goal);
                if (pushContinue(record, query, goal)) run(record, floor);
                return kDUVStepGoing;
            }
            if (!quiet && !goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal);
            return kDUVStepFailed;
        case Builtin::Several:
            if (pushBranchDeque(record, query, goal, answers.get(), quiet ? kDUVBranchFirstQuiet : kDUVBranchFirstLoud))
                run(record, floor);
            return kDUVStepGoing;
    }
    return kDUVStepGoing;
}

bool DUVFBFSolverContinueInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    size_t floor = record->stack.size();
    if (pushContinue(record, query, goal)) run(record, floor);
    return true;
}

float DUVFBFSolverComputeFuzzyValueForStatements(DUVCBFSolverGoal* goal) {
    return leastTruth(goal, goal->premiseCount());
}

void DUVFBFSolverDiscardOlderGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    query->noteCut();
    ++record->changes;
    withdraw(record, query, goal->index(), true);
}

void DUVFBFSolverDiscardGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    withdraw(record, query, query->goalCount(), false);
}

bool DUVFBFSolverDiscardQueries(BUXBObject* query, void*) {
    return static_cast<DUVCBFSolverQuery*>(query)->discarded();
}
