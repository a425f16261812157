/*
 * Turns the terms of a predicate into statements or rules, hands them to the substrate and appends
 * one answer that tells whether they were taken. Single statements go through describe,
 * statementOf and changeKnowledge, a replacement reads two descriptions the same way, and rules go
 * through changeRule. Publishing instead collects statements in a map from label to group, sends a
 * group out when it is full and flushes the rest at the end. A non-zero status returns without
 * appending an answer, though publishing and forgetting work step by step and may already have
 * done part of their work by then.
 */
#include "reasoning/primitives/knowledge.h"

#include <cfloat>
#include <cmath>

#include "bux/console.h"
#include "bux/object_map.h"
#include "bux/refusal.h"
#include "reasoning/primitives/helpers.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/prototype.h"

namespace {

// A number's value as a truth value: narrowed to f32, values beyond its range becoming infinite
// as the hardware's narrowing gives them (the conversion itself would be undefined).
float truthOf(DUVCNumber* number) {
    double value = number->real();
    // The bounds are tested before the cast: 1e39 lies above FLT_MAX (about 3.4e38) and gives
    // infinity. A NaN fails both tests and is cast as a NaN.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

// Which trailing terms a statement description takes after the statement itself (m counts the
// description's terms with the statement part, functor or label and list, as one):
//   value: required when m == 2, optional when m > 2 (every shape);
//   frame: required when m == 3; optional beyond (bundle), or absent beyond (assert);
//   size:  required when m == 4, ignored beyond (bundle only).
enum class Shape { Assert, Repeal, Bundle };

// What describe read. The label and terms are the predicate's own objects, while the frame is a
// copy made for the new statement. The defaults stand for optional terms that were absent, and a
// size of 0 asks for the configured burst size.
struct Description {
    BUXCString* label = nullptr;
    DUVCList* terms = nullptr;
    float value = 1.0f;
    DUVCFrame* frame = nullptr;
    uint32_t size = 0;
};

// Reads a statement description from a term list. 12 for a shape the description rules refuse;
// 2 when a frame copy cannot be made.
uint32_t describe(DUVCList* list, Shape shape, Description* out) {
    uint64_t count = list->count();
    DUVBTerm* first = list->fetchAtIndex(0);
    if (!first) return kBUXStatusMalformed;
    uint64_t k;
    if (DUVCFunc* functor = first->asFunc()) {
        // Only a repeal may describe its statement by a functor that is not final, since it can
        // remove by pattern.
        if (shape != Shape::Repeal && !functor->isFinal()) return kBUXStatusMalformed;
        out->label = functor->label()->value();
        out->terms = functor->terms();
        k = 0;
    } else if (first->isAtom()) {
        // An atom can also be a number, which has no symbol and is refused here together with a
        // label that no list follows.
        DUVCSymbol* symbol = first->asSymbol();
        DUVBTerm* second = list->fetchAtIndex(1);
        DUVCList* terms = second ? second->asList() : nullptr;
        if (!symbol || !terms) return kBUXStatusMalformed;
        out->label = symbol->value();
        out->terms = terms;
        k = 1;
    } else {
        return kBUXStatusMalformed;
    }
    // k is the index of the last term of the statement part, so optional terms start at k + 1 in
    // both forms. For f(a), 0.5 the count is 2, k is 0 and m is 2; for f, [a], 0.5 the count is 3,
    // k is 1 and m is again 2. Either form has proved that its statement part exists, so m is at
    // least 1 and the subtraction cannot wrap.
    uint64_t m = count - k;
    if (m >= 2) {
        // A term here that is not a number is an error only when it is the last one. With more
        // terms behind it the value quietly stays 1.0.
        DUVCNumber* value = list->fetchAtIndex(k + 1)->asNumber();
        if (value) out->value = truthOf(value);
        else if (m == 2) return kBUXStatusMalformed;
    }
    // With m equal to 3 the frame is the last term and must be one. A bundle with more terms may
    // have something else here and then goes on without a frame, while an assert with more terms
    // does not look at this position.
    if (shape != Shape::Repeal && (m == 3 || (shape == Shape::Bundle && m > 3))) {
        DUVCFrame* frame = list->fetchAtIndex(k + 2)->asFrame();
        if (!frame && m == 3) return kBUXStatusMalformed;
        if (frame) {
            // The statement gets a frame of its own: the predicate's terms are never changed.
            out->frame = frame->copy();
            if (!out->frame) return kBUXStatusNoMemory;
        }
    }
    // The size is read only when it is exactly the last of four; with a fifth term it stays 0.
    if (shape == Shape::Bundle && m == 4) {
        DUVCNumber* size = list->fetchAtIndex(k + 3)->asNumber();
        if (!size) return kBUXStatusMalformed;
        uint64_t value = size->uint();
        // Clamped instead of narrowed: 4294967296 would wrap to 0, which means the configured
        // burst size and not a very large one.
        out->size = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    }
    return kBUXStatusOK;
}

// Gives null when the statement cannot be made, which the callers report as no memory. The frame
// may be null.
DUVCStatement* statementOf(const Description& d) {
    return DUVCStatement::statementWithLabel_terms_andValue_ancillary(d.label, d.terms, d.value, d.frame);
}

// Assert and Whisper read their terms by the same shape and differ only in the substrate call that
// takes the statement.
enum class Operation { Assert, Whisper, Repeal, Bundle };

// The shared body of assert, whisper, repeal and bundle. The description is read and the statement
// built in full before the substrate sees anything, so a malformed predicate changes no knowledge
// and gets no answer, only a status.
uint32_t changeKnowledge(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results,
                         Operation operation) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) == 0) return kBUXStatusMalformed;
    Shape shape = operation == Operation::Repeal ? Shape::Repeal
                  : operation == Operation::Bundle ? Shape::Bundle
                                                   : Shape::Assert;
    Description description;
    uint32_t status = describe(predicate->terms(), shape, &description);
    if (status != kBUXStatusOK) return status;
    DUVCStatement* statement = statementOf(description);
    if (!statement) return kBUXStatusNoMemory;
    bool taken = false;
    // Without a substrate nothing is taken and the answer is that of a refusal, for a bundle too.
    if (substrate) {
        switch (operation) {
            case Operation::Assert: taken = substrate->assert_(statement); break;
            case Operation::Whisper: taken = substrate->assert_silent(statement, true); break;
            case Operation::Repeal: taken = substrate->repeal(statement); break;
            case Operation::Bundle:
                // A burst always takes its statement.
                substrate->bundle_withSize(statement, description.size);
                taken = true;
                break;
        }
    }
    return DUVFPrimitiveAnswerTest(results, predicate, taken);
}

// define and revoke: `offer` true defines.
uint32_t changeRule(DUVCSubstrate* substrate, DUVCPredicate* predicate, BUXCObjectDeque* results, bool offer) {
    // Exactly four terms are needed, in the order label, head terms, flags and body; revoke has to
    // spell out the whole rule as define does.
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 4) return kBUXStatusMalformed;
    DUVCSymbol* label = DUVFPrimitiveTerm(predicate, 0)->asSymbol();
    DUVCList* entry = DUVFPrimitiveTerm(predicate, 1)->asList();
    DUVCList* flags = DUVFPrimitiveTerm(predicate, 2)->asList();
    DUVCList* body = DUVFPrimitiveTerm(predicate, 3)->asList();
    if (!label || !entry || !flags || !body) return kBUXStatusMalformed;
    uint8_t ruleFlags = DUVFPrototypeProcessFlags(flags) ? kDUVPrototypeCut : 0;
    DUVCPredicates* goals = nullptr;
    // Reads the goals out of the body. Its status is passed on unchanged, before a rule is built
    // or offered.
    uint32_t status = DUVFPrototypeProcessBody(body, &goals);
    if (status != kBUXStatusOK) return status;
    DUVCPrototype* rule = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(entry, goals, ruleFlags);
    if (!rule) return kBUXStatusNoMemory;
    bool taken = substrate && (offer ? substrate->define_withLabel(rule, label->value())
                                     : substrate->revoke_withLabel(rule, label->value()));
    return DUVFPrimitiveAnswerAppend(results, predicate, nullptr, taken ? 1.0f : 0.0f);
}

// One statement of a declare description: the label form [symbol, list, value, frame] or the
// functor form [functor, value, frame]. 0 with the statement, 12 for another shape, 2 when it
// cannot be made.
uint32_t declared(DUVCList* list, DUVCStatement** out) {
    uint64_t count = list->count();
    DUVBTerm* first = list->fetchAtIndex(0);
    BUXCString* label;
    DUVCList* terms;
    float value = 1.0f;
    DUVCFrame* frame = nullptr;
    // The label form is lenient: a third term that is not a number leaves the value at 1.0, and a
    // fourth that is not a frame leaves the statement without one. The functor form below refuses
    // both cases as malformed.
    if (DUVCSymbol* symbol = first->asSymbol()) {
        DUVBTerm* second = list->fetchAtIndex(1);
        terms = second ? second->asList() : nullptr;
        if (!terms) return kBUXStatusMalformed;
        label = symbol->value();
        if (count >= 3) {
            if (DUVCNumber* number = list->fetchAtIndex(2)->asNumber()) value = truthOf(number);
        }
        if (count >= 4) frame = list->fetchAtIndex(3)->asFrame();
    } else {
        // Used without a null check, because DUVFPrimitivePublishList lets only symbols and
        // functors through to this function. A new caller has to make the same test first.
        DUVCFunc* functor = first->asFunc();
        label = functor->label()->value();
        terms = functor->terms();
        if (count >= 2) {
            DUVCNumber* number = list->fetchAtIndex(1)->asNumber();
            if (!number) return kBUXStatusMalformed;
            value = truthOf(number);
        }
        if (count >= 3) {
            frame = list->fetchAtIndex(2)->asFrame();
            if (!frame) return kBUXStatusMalformed;
        }
    }
    DUVCFrame* copy = nullptr;
    // The copy is made only when a frame was given, so a null copy here means that copying failed
    // and not that the frame was absent.
    if (frame && !(copy = frame->copy())) return kBUXStatusNoMemory;
    DUVCStatement* statement = DUVCStatement::statementWithLabel_terms_andValue_ancillary(label, terms, value, copy);
    if (!statement) return kBUXStatusNoMemory;
    *out = statement;
    return kBUXStatusOK;
}

}  // namespace

uint32_t DUVFPrimitiveAssert(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return changeKnowledge(substrate, predicate, results, Operation::Assert);
}

// Compares function addresses, so another primitive that has to wait for its providers must be
// added here by its entry point.
bool DUVFPrimitiveAwaitsProviders(DUVTPrimitiveFunction function) {
    return function == DUVFPrimitiveAssert || function == DUVFPrimitiveSilentAssert;
}

uint32_t DUVFPrimitiveSilentAssert(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                                   BUXCObjectDeque* results, uint8_t*) {
    return changeKnowledge(substrate, predicate, results, Operation::Whisper);
}

uint32_t DUVFPrimitiveRepeal(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return changeKnowledge(substrate, predicate, results, Operation::Repeal);
}

uint32_t DUVFPrimitiveBundle(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return changeKnowledge(substrate, predicate, results, Operation::Bundle);
}

// Both descriptions are read and both statements built before the substrate gets either, so a
// fault in the new one leaves the old one in place. For the terms [f(a)] and [f(b), 0.5] the old
// statement has the value 1.0 and the new one 0.5.
uint32_t DUVFPrimitiveChange(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) != 2) return kBUXStatusMalformed;
    DUVCList* before = DUVFPrimitiveTerm(predicate, 0)->asList();
    DUVCList* after = DUVFPrimitiveTerm(predicate, 1)->asList();
    if (!before || !after) {
        BUXFConsoleRefuse("change : sorry, the terms must be both be lists");
        return kBUXStatusMalformed;
    }
    if (before->count() == 0 || after->count() == 0) return kBUXStatusMalformed;
    // The old side is read by the repeal rules, so its functor may be a pattern and a frame after
    // it is ignored. The new side is read by the assert rules and its functor must be final.
    Description old;
    uint32_t status = describe(before, Shape::Repeal, &old);
    if (status != kBUXStatusOK) return status;
    Description replacement;
    status = describe(after, Shape::Assert, &replacement);
    if (status != kBUXStatusOK) return status;
    DUVCStatement* oldStatement = statementOf(old);
    DUVCStatement* newStatement = statementOf(replacement);
    if (!oldStatement || !newStatement) return kBUXStatusNoMemory;
    bool taken = substrate && substrate->change_with_silent(oldStatement, newStatement, false);
    return DUVFPrimitiveAnswerTest(results, predicate, taken);
}

uint32_t DUVFPrimitiveDefine(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return changeRule(substrate, predicate, results, true);
}

uint32_t DUVFPrimitiveRevoke(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    return changeRule(substrate, predicate, results, false);
}

uint32_t DUVFPrimitiveForget(DUVCSubstrate* substrate, DUVBElemental*, DUVCPredicate* predicate,
                             BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    uint64_t count = DUVFPrimitiveTermCount(predicate);
    if (count == 0) return kBUXStatusMalformed;
    // Each label is checked just before it is forgotten and not all of them up front, so the order
    // of the terms decides what is already gone when a bad one ends the call.
    for (uint64_t i = 0; i < count; i++) {
        DUVCSymbol* label = DUVFPrimitiveTerm(predicate, i)->asSymbol();
        if (!label) return kBUXStatusMalformed;
        if (substrate) substrate->forget(label->value());
    }
    return DUVFPrimitiveAnswerAppend(results, predicate, nullptr, 1.0f);
}

// Needs a substrate, whose configuration gives the squib its time to live. The owner may be null,
// and the squib then goes out without a source.
uint32_t DUVFPrimitivePublishDeque(DUVCSubstrate* substrate, DUVBElemental* owner, BUXCString* label,
                                   BUXCObjectDeque* group) {
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statements_andTTL(label, group, substrate->configs()->mTTL);
    if (!squib) return kBUXStatusNoMemory;
    return substrate->publish_source(squib, owner ? owner->guid() : nullptr) ? kBUXStatusOK : kBUXStatusNoMemory;
}

// Groups fill independently by label. With sspr 8 and 20 statements of one label, the 8th and the
// 16th each send a squib, and the last 4 stay in the map for DUVFPrimitivePublish to flush.
uint32_t DUVFPrimitivePublishAppend(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCStatement* statement,
                                    BUXCObjectMap* groups, uint64_t sspr) {
    BUXCString* label = statement->label();
    BUXCObjectDeque* group = static_cast<BUXCObjectDeque*>(groups->fetchForKey(label));
    if (!group) {
        group = BUXCObjectDeque::dequeWithCapacity(8);
        if (!group || groups->store_forKey(group, label) != kBUXStatusOK) return kBUXStatusNoMemory;
    }
    uint32_t status = group->append(statement);
    if (status != kBUXStatusOK) return status;
    // The count is at least 1 after the append, so an sspr of 0 is never reached and the whole
    // group waits for the final flush.
    if (group->count() != sspr) return kBUXStatusOK;
    // The squib holds the group it publishes, so the label starts a new one.
    status = DUVFPrimitivePublishDeque(substrate, owner, label, group);
    if (status != kBUXStatusOK) return status;
    BUXCObjectDeque* fresh = BUXCObjectDeque::dequeWithCapacity(8);
    // If no fresh group can be stored, the label is taken out of the map. Otherwise the published
    // group would stay there, take further statements and be sent again by the final flush. The
    // status is still OK because the statements have gone out.
    if (!fresh || groups->store_forKey(fresh, label) != kBUXStatusOK) groups->removeForKey(label);
    return kBUXStatusOK;
}

// Walks the description depth first. The first term decides how a list is read: a list there means
// that every element must be a list with descriptions of its own, while a symbol or functor makes
// the whole list one statement. So f(a), 0.5 is one statement, and [f(a)], [g(b), 0.5] are two.
uint32_t DUVFPrimitivePublishList(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCList* description,
                                  BUXCObjectMap* groups, uint64_t sspr) {
    DUVBTerm* first = description->fetchAtIndex(0);
    if (!first) return kBUXStatusMalformed;
    if (first->isList()) {
        // Counts this level of the recursion for as long as the loop runs, so nesting that is too
        // deep ends as malformed instead of exhausting the stack.
        DUVTTermDepthGuard depth;
        if (!depth.ok()) return kBUXStatusMalformed;
        for (uint64_t i = 0; i < description->count(); i++) {
            DUVCList* nested = description->fetchAtIndex(i)->asList();
            if (!nested) return kBUXStatusMalformed;
            uint32_t status = DUVFPrimitivePublishList(substrate, owner, nested, groups, sspr);
            // An error ends the whole walk. Groups that filled up earlier have already been
            // published, while those still filling are dropped with the map.
            if (status != kBUXStatusOK) return status;
        }
        return kBUXStatusOK;
    }
    if (!first->isSymbol() && !first->isFunc()) return kBUXStatusMalformed;
    DUVCStatement* statement = nullptr;
    uint32_t status = declared(description, &statement);
    if (status != kBUXStatusOK) return status;
    return DUVFPrimitivePublishAppend(substrate, owner, statement, groups, sspr);
}

// The options are looked up before the terms are checked, so without a substrate or its options
// the result is a failure even for a malformed predicate. The predicate's own term list serves as
// the outermost description.
uint32_t DUVFPrimitivePublish(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                              BUXCObjectDeque* results, uint8_t*) {
    BUXCDictionary* globals = substrate ? substrate->globals() : nullptr;
    BUXCDictionary* options =
        globals ? dynamic_cast<BUXCDictionary*>(globals->objectForKey(BUX_STR("options"))) : nullptr;
    if (!options) return kBUXStatusFailure;
    if (!predicate || !results || DUVFPrimitiveTermCount(predicate) == 0) return kBUXStatusMalformed;
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    // The reference owns the map, so every return below releases it along with the groups still
    // inside.
    BUXTRef<BUXCObjectMap> groups = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(2) : nullptr);
    if (!groups) return kBUXStatusNoMemory;
    uint64_t sspr = options->uintForKey_withDefault(BUX_STR("sspr"), 8);
    uint32_t status = DUVFPrimitivePublishList(substrate, owner, predicate->terms(), groups.get(), sspr);
    if (status != kBUXStatusOK) return status;
    for (uint64_t i = 0; i < groups->count(); i++) {
        BUXBObject* key = nullptr;
        BUXCObjectDeque* group = static_cast<BUXCObjectDeque*>(groups->fetchAtIndex_key(i, &key));
        // A label whose last group was sent exactly when it filled up has an empty one in its
        // place, and no empty squib is published for it.
        if (!group || group->count() == 0) continue;
        if (DUVFPrimitivePublishDeque(substrate, owner, static_cast<BUXCString*>(key), group) != kBUXStatusOK) break;
    }
    return DUVFPrimitiveAnswerTest(results, predicate, true);
}
