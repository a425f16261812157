/*
 * Turns knowledge text into goals and terms, runs a primitive directly on a goal, and renders the
 * result as strings that tests can compare. Text goes through one shared reader into a goal; the
 * call then fills an Outcome with that goal, the answers, the status and the flags. Bindings are
 * not stored: asking for them unifies the chosen answer with the goal again in a new table, so an
 * Outcome needs its goal for as long as it is queried.
 */
#include "primitives/primitive_support.h"

#include <cstdio>
#include <cstdlib>

#include "bux/release_pool.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

namespace prim {

namespace {

// One reader for the whole test program (tests run on the main thread).
DUVCReader* reader() {
    // Built at the first read and kept until the program ends, so each later read goes through the
    // same reader object.
    static DUVCReader* sReader = DUVCReader::new_();
    return sReader;
}

// Has to be noreturn: predicate() and term() use the read result straight after their check. One
// bad text ends the whole run, not just its test.
[[noreturn]] void unreadable(const char* text, BUXCString* error) {
    std::fprintf(stderr, "test text does not read: %s (%s)\n", text, error ? error->chars() : "no message");
    std::abort();
}

// The answer unified with the predicate in a new table, as the solver does; nothing when they do
// not unify.
DUVCVariables* unified(const Outcome& outcome, uint64_t i) {
    DUVCStatement* statement = outcome.answer(i);
    // A null statement means an index past the end or an object that is no statement; a null
    // predicate means an Outcome that no call has filled.
    if (!statement || !outcome.predicate) return nullptr;
    DUVCVariables* table = DUVCVariables::variables();
    if (!DUVFUnifyPredicateWithStatement(outcome.sources, outcome.predicate.get(), statement, table, true))
        return nullptr;
    return table;
}

}  // namespace

DUVCStatement* Outcome::answer(uint64_t i) const {
    if (!answers || i >= answers->count()) return nullptr;
    return dynamic_cast<DUVCStatement*>(answers->fetchAtIndex(i));
}

float Outcome::value(uint64_t i) const {
    DUVCStatement* statement = answer(i);
    return statement ? statement->value() : -1.0f;
}

std::string Outcome::terms(uint64_t i) const {
    DUVCStatement* statement = answer(i);
    return statement ? show(statement->terms()) : "<none>";
}

std::string Outcome::bindings(uint64_t i) const {
    DUVCVariables* table = unified(*this, i);
    // An index past the end also gives "nomatch", because unified() returns null for both cases.
    if (!table) return "nomatch";
    std::string text;
    for (uint64_t k = 0; k < table->count(); k++) {
        BUXCString* key = nullptr;
        DUVBTerm* value = table->fetchAtIndex_label(k, &key);
        if (!key || key->chars()[0] == '_') continue;  // wildcards
        DUVBTerm* resolved = value;
        // A bound value can itself contain variables bound elsewhere in the table, so it is
        // resolved through the same table. When that fails, the raw value is put back, whatever
        // the call left in resolved.
        if (!DUVFSubstituteTerm(sources, value, table, &resolved)) resolved = value;
        // Tests the text and not k: if entry 0 is a skipped wildcard, testing k would start the
        // list with a comma.
        if (!text.empty()) text += ", ";
        text += key->chars();
        text += "=";
        text += show(resolved);
    }
    return text;
}

DUVBTerm* Outcome::bound(const char* variable, uint64_t i) const {
    DUVCVariables* table = unified(*this, i);
    if (!table) return nullptr;
    DUVBTerm* value = table->fetchForLabel(BUXCString::stringWithChars(variable));
    if (!value) return nullptr;
    DUVBTerm* resolved = value;
    if (!DUVFSubstituteTerm(sources, value, table, &resolved)) return value;
    return resolved;
}

DUVCPredicate* predicate(const char* text) {
    BUXCString* error = nullptr;
    DUVCPredicates* goals = reader()->readInquiringFromString_error(BUXCString::stringWithChars(text), &error);
    // Text that reads as two goals is rejected as well; error may then be null, which unreadable()
    // prints as "no message".
    if (!goals || goals->count() != 1) unreadable(text, error);
    return goals->fetchAtIndex(0);
}

DUVBTerm* term(const char* text) {
    BUXCString* error = nullptr;
    DUVBTerm* read = reader()->readTermFromString_error(BUXCString::stringWithChars(text), &error);
    if (!read) unreadable(text, error);
    return read;
}

Outcome callWith(DUVTPrimitiveFunction function, DUVCPredicate* goal, DUVCSubstrate* substrate,
                 DUVBElemental* owner, DUVTTermSources* sources) {
    Outcome outcome;
    outcome.predicate = BUXTRef<DUVCPredicate>::retain(goal);
    // Capacity 1 is only the starting size, so a primitive with more answers has to grow the
    // deque.
    outcome.answers = BUXTRef<BUXCObjectDeque>::adopt(BUXCObjectDeque::alloc()->initWithCapacity(1));
    outcome.sources = sources;
    // Runs last, because it writes into the deque and the flags byte that the Outcome already
    // holds.
    outcome.status = function(substrate, owner, goal, outcome.answers.get(), &outcome.flags);
    return outcome;
}

Outcome call(DUVTPrimitiveFunction function, const char* text, DUVCSubstrate* substrate, DUVBElemental* owner,
             DUVTTermSources* sources) {
    return callWith(function, predicate(text), substrate, owner, sources);
}

uint32_t callWithoutResults(DUVTPrimitiveFunction function, const char* text, DUVCSubstrate* substrate,
                            DUVBElemental* owner) {
    uint8_t flags = 0;
    return function(substrate, owner, predicate(text), nullptr, &flags);
}

std::string summary(const Outcome& outcome) {
    // Checked before the answers, so a failed call shows its status even if it left some answers
    // behind.
    if (outcome.status != kBUXStatusOK) return "status " + std::to_string(outcome.status);
    if (outcome.count() == 0) return "none";
    std::string text;
    for (uint64_t i = 0; i < outcome.count(); i++) {
        if (i) text += " | ";
        char value[32];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(outcome.value(i)));
        std::string bound = outcome.bindings(i);
        // An answer that does not unify loses its truth value in the text: the item is "nomatch"
        // alone, not "1 nomatch".
        if (bound == "nomatch") {
            text += "nomatch";
            continue;
        }
        text += value;
        if (!bound.empty()) text += " {" + bound + "}";
    }
    return text;
}

std::string show(BUXBObject* object) {
    if (!object) return "<none>";
    BUXCString* text = object->toString();
    return text ? text->chars() : "<unprintable>";
}

}  // namespace prim
