/*
 * Builds clauses from knowledge text and plays the host's side of the solver, so that a test can
 * drive goal solving step by step. The text helpers share one reader and abort on text that cannot
 * be read, which spares tests from checking for null. The host hands itself to a solver record,
 * looks up primitives by label and stores what the solver sends in vectors. Nothing moves on by
 * itself: a test reads those vectors, builds replies with replyTo and calls runActions to return
 * offloaded work.
 */
#include "solver_support.h"

#include <cstdio>
#include <cstdlib>

#include "bux/array.h"
#include "bux/string.h"
#include "reasoning/messages/messages.h"

namespace solvertest {
namespace {

// The reader is made on the first call and kept for the rest of the process; later calls return
// the same pointer, even if making it gave null.
DUVCReader* sharedReader() {
    static DUVCReader* reader = [] {
        DUVCReader* made = DUVCReader::alloc();
        return made ? made->init() : nullptr;
    }();
    return reader;
}

[[noreturn]] void fail(const char* what, const char* text) {
    std::fprintf(stderr, "solver tests: cannot read %s \"%s\"\n", what, text);
    std::abort();
}

// Keeps the goal's label but takes the terms from the text, which must read as a list such as
// "[1]" because the cast is unchecked.
DUVCStatement* answerWith(DUVCPredicate* predicate, const char* terms, float value) {
    BUXCString* error = nullptr;
    auto* list = static_cast<DUVCList*>(sharedReader()->readTermFromString_error(BUXCString::stringWithChars(terms), &error));
    return DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), list, value);
}

// Reuses the goal's own terms, so the answer has the form of what was asked. False means that no
// statement was made or that the append did not return kBUXStatusOK.
bool appendItself(DUVCPredicate* predicate, BUXCObjectDeque* results, float value) {
    DUVCStatement* answer = DUVCStatement::statementWithLabel_terms_andValue(predicate->label(), predicate->terms(), value);
    return answer && results->append(answer) == kBUXStatusOK;
}

uint32_t primNone(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 0; }
uint32_t primZero(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t*) {
    appendItself(p, r, 0.0f);
    return 0;
}
uint32_t primYes(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t*) {
    appendItself(p, r, 1.0f);
    return 0;
}
// Ignores the goal's argument: whatever was asked, the statements 1 and 2 are appended in that
// order, both with value 1.0.
uint32_t primPick(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t*) {
    r->append(answerWith(p, "[1]", 1.0f));
    r->append(answerWith(p, "[2]", 1.0f));
    return 0;
}
uint32_t primFirstOnly(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t*) {
    appendItself(p, r, 1.0f);
    appendItself(p, r, 0.0f);
    return 0;
}
// The flag is or-ed in, which keeps bits already set by the caller.
uint32_t primHush(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t* flags) {
    *flags |= kDUVPrimitiveHush;
    appendItself(p, r, 1.0f);
    return 0;
}
// A missing or non-numeric argument returns kBUXStatusMalformed before flags or results are
// touched. With a number, the answer is appended either way: break(1) also sets the flag, break(0)
// leaves it alone.
uint32_t primBreak(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* p, BUXCObjectDeque* r, uint8_t* flags) {
    DUVBTerm* argument = p->terms()->fetchAtIndex(0);
    DUVCNumber* number = argument ? argument->asNumber() : nullptr;
    if (!number) return kBUXStatusMalformed;
    if (number->value()->bool_()) *flags |= kDUVPrimitiveBreak;
    appendItself(p, r, 1.0f);
    return 0;
}
// This and the next three return a nonzero status and append nothing, so a test sees the effect of
// the status alone.
uint32_t primBad(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 12; }
uint32_t primOops(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 7; }
uint32_t primFull(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) { return 2; }
uint32_t primMany(DUVCSubstrate*, DUVBElemental*, DUVCPredicate*, BUXCObjectDeque*, uint8_t*) {
    return kBUXStatusTooMany;
}

}  // namespace

DUVCStatement* fact(const char* text) {
    BUXCString* error = nullptr;
    DUVCStatement* s = sharedReader()->readStatementFromString_error(BUXCString::stringWithChars(text), &error);
    if (!s) fail("statement", text);
    return s;
}

DUVCPrototype* question(const char* goals) {
    BUXCString* error = nullptr;
    DUVCPredicates* body = sharedReader()->readInquiringFromString_error(BUXCString::stringWithChars(goals), &error);
    if (!body) fail("goals", goals);
    DUVCPrototype* made = DUVCPrototype::prototypeWithPredicates(body);
    if (!made) fail("question", goals);
    return made;
}

// The entry text must read as a list. The asList check comes before the cast to DUVCList and stops
// the test on any other term.
DUVCPrototype* rule(const char* entry, const char* body, bool cutting) {
    BUXCString* error = nullptr;
    DUVBTerm* term = sharedReader()->readTermFromString_error(BUXCString::stringWithChars(entry), &error);
    if (!term || !term->asList()) fail("entry point", entry);
    DUVCPredicates* goals = sharedReader()->readInquiringFromString_error(BUXCString::stringWithChars(body), &error);
    if (!goals) fail("body", body);
    DUVCPrototype* made = DUVCPrototype::prototypeWithEntryPoint_predicates_andFlags(
        static_cast<DUVCList*>(term), goals, cutting ? kDUVPrototypeCut : 0);
    if (!made) fail("rule", body);
    return made;
}

// Returns a std::string copy, so the text stays usable after the printed BUXCString is gone.
std::string show(BUXBObject* object) {
    BUXCString* text = object ? object->toString() : nullptr;
    return text ? text->chars() : "<none>";
}

void registerTestPrimitives(std::map<std::string, DUVTPrimitiveFunction>& table) {
    table["none"] = primNone;
    table["zero"] = primZero;
    table["yes"] = primYes;
    table["pick"] = primPick;
    table["firstonly"] = primFirstOnly;
    table["hush"] = primHush;
    table["break"] = primBreak;
    table["bad"] = primBad;
    table["oops"] = primOops;
    table["full"] = primFull;
    table["many"] = primMany;
}

// The sources, label and primitives are filled in before the record is made, because making it
// receives this host and may call back into it.
RecordingHost::RecordingHost(const char* label) {
    iSources = DUVCTermMaps::alloc()->initWithConstants_volatiles(nullptr, nullptr);
    iLabel = BUXCString::alloc()->initWithChars(label);
    registerTestPrimitives(primitives);
    record = DUVFBFSolverPrivateMake(this);
}

// The record goes first, while the sources and label it can reach through the host still exist.
RecordingHost::~RecordingHost() {
    DUVFBFSolverPrivateFree(record);
    if (iSources) iSources->release();
    if (iLabel) iLabel->release();
}

DUVTPrimitiveFunction RecordingHost::bfPrimitiveForLabel(BUXCString* label) {
    auto found = primitives.find(label->chars());
    return found == primitives.end() ? nullptr : found->second;
}

bool RecordingHost::bfInquire(DUVCQuery* query, uint64_t* joins) {
    *joins = 0;
    queries.push_back(BUXTRef<DUVCQuery>::retain(query));
    return true;
}

// The count is reported before it grows: with joins at 3 and joinsPerSet at 2, this set is told 3
// and the next one 5.
bool RecordingHost::bfInquireAll(BUXCString*, BUXCObjectArray* sent, uint64_t* joinsOut) {
    *joinsOut = joins;
    joins += joinsPerSet;
    for (uint64_t i = 0; i < sent->count(); ++i)
        queries.push_back(BUXTRef<DUVCQuery>::retain(static_cast<DUVCQuery*>(sent->fetchAtIndex(i))));
    inquiries.push_back(sent->count());
    return true;
}

bool RecordingHost::bfAskHere(BUXCString* label, std::vector<DUVTQueriesEntry>& entries, double stamp,
                              uint64_t* joinsOut, uint64_t* whole) {
    *joinsOut = joins;
    *whole = 0;
    // Refusing here leaves the entries unmoved and the whole count at 0, so the caller still holds
    // its goals.
    if (here.count(label->chars()) == 0) return false;
    // The size is taken before the entries are moved into the set, since the vector can't be
    // relied on for it afterwards.
    uint64_t n = entries.size();
    BUXTRef<DUVCQueries> set =
        BUXTRef<DUVCQueries>::retain(DUVCQueries::queriesWithLabel_entries_stamp(label, std::move(entries), stamp));
    for (uint64_t i = 0; set && i < n; ++i) queries.push_back(set->makeQueryAtIndex(i));
    *whole = n;
    return true;
}

// Other sends add to the queries only, so an index into targets need not match the same index in
// queries.
bool RecordingHost::bfInquireTarget(DUVCQuery* query, BUXCGuid* target) {
    queries.push_back(BUXTRef<DUVCQuery>::retain(query));
    targets.push_back(BUXTRef<BUXCGuid>::retain(target));
    return true;
}

bool RecordingHost::bfKeepAnswers(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) {
    if (!keepsAnswers) return false;
    kept.push_back({BUXTRef<DUVCBFSolverQuery>::retain(asker), goal, BUXTRef<BUXCObjectArray>::retain(statements)});
    return true;
}

// Needs both switches. The item is moved from only on acceptance, so a refused one is still intact
// for the caller.
bool RecordingHost::bfKeepClimbed(DUVTBFSolverClimbed&& item) {
    if (!keepsAnswers || !climbs) return false;
    climbed.push_back(std::move(item));
    return true;
}

bool RecordingHost::bfAnswer(DUVCReply* reply) {
    replies.push_back(BUXTRef<DUVCReply>::retain(reply));
    return true;
}

bool RecordingHost::bfAnswerQuestion(DUVCReply* reply) {
    // Taken before bfAnswer appends, so the size is the index the reply is about to get: with two
    // replies stored, 2 is recorded.
    questionReplies.push_back(replies.size());
    return bfAnswer(reply);
}

BUXTRef<BUXCGuid> RecordingHost::bfRootOf(BUXCGuid* asker) {
    switch (roots) {
        case Roots::kAskerIsRoot:
            return BUXTRef<BUXCGuid>::retain(asker);
        case Roots::kOther:
            return otherRoot;
        case Roots::kNone:
            break;
    }
    return nullptr;
}

bool RecordingHost::bfPublish(DUVCSquib* squib) {
    squibs.push_back(BUXTRef<DUVCSquib>::retain(squib));
    return true;
}

bool RecordingHost::bfNeglect(DUVCScrap* scrap) {
    scraps.push_back(BUXTRef<DUVCScrap>::retain(scrap));
    // Lets a test check order across two vectors: a scrap sent after three queries records 3.
    queriesBeforeScrap.push_back(queries.size());
    return true;
}

bool RecordingHost::bfOffload(DUVCBFSolverAction* action) {
    actions.push_back(BUXTRef<DUVCBFSolverAction>::retain(action));
    return true;
}

void RecordingHost::bfPublished(DUVCStatement* statement, DUVCContext*) {
    // Stores the printed text at once, so later changes to the statement don't show.
    published.push_back(show(statement));
}

// The reply takes its label and context from the query, tying it to that sub-query. An empty list
// gives a reply without statements.
DUVCReply* RecordingHost::replyTo(DUVCQuery* query, std::vector<const char*> statements) {
    BUXCObjectArray* array = BUXCObjectArray::arrayWithCapacity(statements.size() + 1);
    for (const char* text : statements) array->append(fact(text));
    return DUVCReply::replyWithLabel_statements_context_andTTL(query->label(), array, query->context(), 10.0f);
}

void RecordingHost::runActions(DUVTBFSolverPrivate* solver) {
    std::vector<BUXTRef<DUVCBFSolverAction>> pending;
    // Swapping empties the member first, so actions offloaded while these are handed back don't
    // disturb the loop; they wait for the next runActions call.
    pending.swap(actions);
    for (auto& action : pending) {
        // The outcome is set before the solver receives the action, so it can be read from it
        // there.
        action->setOutcome(action->onExecutedBy_withAncillary(nullptr, nullptr));
        DUVFBFSolverReceivedAction(solver, action.get());
    }
}

std::vector<std::string> RecordingHost::queryTexts() const {
    std::vector<std::string> texts;
    for (auto& query : queries) texts.push_back(show(query->predicate()));
    return texts;
}

// Flattens the replies: two replies with two and one statements give three texts, and a reply
// without statements leaves no trace. Use the replies themselves to count or separate them.
std::vector<std::string> RecordingHost::replyTexts() const {
    std::vector<std::string> texts;
    for (auto& reply : replies) {
        BUXCObjectArray* statements = reply->statements();
        for (uint64_t i = 0; i < statements->count(); ++i) texts.push_back(show(statements->fetchAtIndex(i)));
    }
    return texts;
}

}  // namespace solvertest
