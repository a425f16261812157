// Helpers of the solver tests: clauses written as knowledge text, a recording host for the
// goal-solving functions, and a few primitives with known answers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/goal_solving.h"
#include "reasoning/terms/terms.h"

namespace solvertest {

// A statement from its text ("a(1) := 0.8"), pooled.
DUVCStatement* fact(const char* text);
// A question: the goals' text ("#a(:x), #b(:x)"), its entry point made of their variables.
DUVCPrototype* question(const char* goals);
// A fresh context, and an incoming query of a goal under it (a fresh one by default).
inline DUVCContext* newContext() { return DUVCContext::context(); }
inline DUVCQuery* incoming(const char* goal, DUVCContext* context = nullptr) {
    DUVCPrototype* q = question(goal);
    return DUVCQuery::queryWithPredicate_context_andTTL(q->predicates()->fetchAtIndex(0),
                                                       context ? context : newContext(), 10.0f);
}
// A rule: the entry point ("[:x, :y]") and the body.
DUVCPrototype* rule(const char* entry, const char* body, bool cutting = false);
// The printed form ("<none>" for nothing).
std::string show(BUXBObject* object);

// Primitives with known answers, registered by the host under these names:
// none (no answer), zero (itself, 0.0), yes (itself, 1.0), pick (pick(1) and pick(2), 1.0),
// firstonly (itself 1.0, then itself 0.0), hush and break (the flags, itself 1.0; break with a
// true argument only), bad (12), oops (7), full (2).
void registerTestPrimitives(std::map<std::string, DUVTPrimitiveFunction>& table);

// A host that records everything the solver sends. Sends never deliver anything by themselves:
// the test hands replies and offloaded results back.
class RecordingHost : public DUVTBFSolverHost {
public:
    explicit RecordingHost(const char* label = "r");
    ~RecordingHost();

    DUVTTermSources* bfSources() override { return iSources; }
    DUVCSubstrate* bfSubstrate() override { return nullptr; }
    DUVBElemental* bfElemental() override { return nullptr; }
    BUXCString* bfLabel() override { return iLabel; }
    DUVTPrimitiveFunction bfPrimitiveForLabel(BUXCString* label) override;
    bool bfInquire(DUVCQuery* query, uint64_t* joins) override;
    uint64_t bfJoinStamp(BUXCGuid*, BUXCString*) override { return joinStamp; }
    bool bfInquiresTogether(BUXCString* label) override { return together.count(label->chars()) != 0; }
    bool bfInquireAll(BUXCString* label, BUXCObjectArray* queries, uint64_t* joins) override;
    bool bfAskHere(BUXCString* label, std::vector<DUVTQueriesEntry>& entries, double stamp, uint64_t* joins,
                   uint64_t* whole) override;
    bool bfInquireTarget(DUVCQuery* query, BUXCGuid* target) override;
    bool bfAnswer(DUVCReply* reply) override;
    bool bfAnswerQuestion(DUVCReply* reply) override;
    BUXTRef<BUXCGuid> bfRootOf(BUXCGuid* asker) override;
    bool bfKeepAnswers(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) override;
    bool bfKeepClimbed(DUVTBFSolverClimbed&& item) override;
    bool bfClimbs() override { return climbs; }
    bool bfPublish(DUVCSquib* squib) override;
    bool bfNeglect(DUVCScrap* scrap) override;
    bool bfOffload(DUVCBFSolverAction* action) override;
    float bfTTL() override { return iTTL; }
    float bfGrace() override { return 0.5f; }
    void bfPublished(DUVCStatement* statement, DUVCContext* context) override;
    void bfAnswered(DUVCQuery*) override { iAnswered++; }

    // A reply to a sub-query with the statements' texts.
    DUVCReply* replyTo(DUVCQuery* query, std::vector<const char*> statements);
    // Runs the offloaded actions in order and hands each back to the solver.
    void runActions(DUVTBFSolverPrivate* record);

    DUVTBFSolverPrivate* record = nullptr;
    std::map<std::string, DUVTPrimitiveFunction> primitives;
    std::vector<BUXTRef<DUVCQuery>> queries;
    std::vector<BUXTRef<BUXCGuid>> targets;  // of queries sent to one provider, in order
    std::vector<BUXTRef<DUVCReply>> replies;
    std::vector<BUXTRef<DUVCSquib>> squibs;
    std::vector<BUXTRef<DUVCScrap>> scraps;
    std::vector<size_t> queriesBeforeScrap;  // for each scrap, the count of queries sent before it
    std::vector<BUXTRef<DUVCBFSolverAction>> actions;
    std::vector<std::string> published;  // printed statements, in order
    // The question another solver's record asks for, as the substrate would tell it: none, the
    // asker itself (the question's own record) or `otherRoot` (a record of a sub-query).
    enum class Roots { kNone, kAskerIsRoot, kOther } roots = Roots::kNone;
    BUXTRef<BUXCGuid> otherRoot;
    // The positions among `replies` of those sent as a question's first reply (bfAnswerQuestion).
    std::vector<size_t> questionReplies;
    // When set, answers for the solver's own records are kept (in order) instead of replied.
    bool keepsAnswers = false;
    struct KeptAnswers {
        BUXTRef<DUVCBFSolverQuery> asker;
        uint64_t goal;
        BUXTRef<BUXCObjectArray> statements;
    };
    std::vector<KeptAnswers> kept;
    // When set too, answers may climb past levels (kept in order).
    bool climbs = false;
    std::vector<DUVTBFSolverClimbed> climbed;
    // Labels whose sub-queries may travel together; each set sent together is also in `queries`
    // (in order), its size in `inquiries`, and its goals learn `joins` as the count of joins.
    std::set<std::string> together;
    std::vector<size_t> inquiries;
    // Labels whose gathered sub-queries a fact holder answers in full by a call: they are recorded
    // in `queries` as well, told answered so, and the test hands their answers back.
    std::set<std::string> here;
    uint64_t joins = 0;
    // Added to `joins` after each set sent together (a provider joining between two sets).
    uint64_t joinsPerSet = 0;
    // Every provider's join stamp.
    uint64_t joinStamp = 0;
    int iAnswered = 0;
    float iTTL = 15.0f;

    // The printed predicates of the queries sent, in order.
    std::vector<std::string> queryTexts() const;
    // The printed statements of the replies sent, in order.
    std::vector<std::string> replyTexts() const;

private:
    DUVCTermMaps* iSources = nullptr;
    BUXCString* iLabel = nullptr;
};

}  // namespace solvertest
