// An in-process engine for the solver tests: a substrate on a real scheduler with several
// workers, knowledge loaded from text through the substrate, a questioner (an inferrer) that
// records every conclusion it publishes, and an observer that records the statements published
// on chosen labels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "reasoning/solver/inferrer.h"
#include "reasoning/solver/observer.h"
#include "reasoning/substrate/substrate.h"

// Records the conclusions of its questions (outside a namespace: the class registry names it).
class SolverTestQuestioner : public DUVBInferrer {
    BUX_CLASS(SolverTestQuestioner, DUVBInferrer)

public:
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override;
    void onRevoking(DUVCContext* context) override;
    // Counted as messages, then taken as ever.
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) override;
    // Like the console's questioner, it is no part of the knowledge frozen or listed.
    bool encodable() override { return false; }
    // The conclusions published for the context, in order.
    std::vector<BUXTRef<DUVCStatement>> conclusionsFor(DUVCContext* context);
    int revokings();
    // All conclusions so far, of every question.
    size_t conclusionCount();
    // The reply messages received so far (a set of replies counts once).
    int replyMessages();

private:
    std::mutex iMutex;
    std::vector<std::pair<BUXTRef<DUVCContext>, BUXTRef<DUVCStatement>>> iConclusions;
    int iRevokings = 0;
    int iReplyMessages = 0;
    bool iInReplies = false;  // taking a set of replies, each read back as a reply of its own
};

// Records the squibs of the labels it observes.
class SolverTestObserver : public DUVBObserver {
    BUX_CLASS(SolverTestObserver, DUVBObserver)

public:
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    // Queries and replies that came together, counted as messages, and then taken one by one.
    void onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) override;
    void onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    bool encodable() override { return false; }
    std::vector<std::string> published();
    // The contexts withdrawn by the scraps seen.
    uint64_t scrapped();
    int queries();
    // Messages that carried several queries or replies.
    int together();
    // The statement counts of the replies seen, in order.
    std::vector<size_t> replySizes();

private:
    std::mutex iMutex;
    std::vector<std::string> iPublished;
    std::vector<size_t> iReplySizes;
    int iQueries = 0;
    int iTogether = 0;
    uint64_t iScrapped = 0;
};

// A provider of its label that answers nothing and counts the queries it receives, and the
// messages that carried several of them; it also notes the consumers that join and leave its label.
class SolverTestProvider : public DUVBElemental {
    BUX_CLASS(SolverTestProvider, DUVBElemental)

public:
    static SolverTestProvider* providerWithLabel(const char* label);
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;
    bool encodable() override { return false; }
    int queries();
    int together();
    // The consumers told of, in order: "+" for one that joined, "-" for one that left.
    std::string consumerShifts();
    // For each shift that told of a consumer leaving, the work tally it was received under.
    std::vector<const void*> leavingTallies();
    // The contexts withdrawn by the scraps received.
    uint64_t scrapped();
    // The goals asked, printed, with " ttl?" after one whose time to live is not in (0, 15] or
    // whose stamp is not the asker's clock's.
    std::vector<std::string> goals();

private:
    std::mutex iMutex;
    int iQueries = 0;
    int iTogether = 0;
    uint64_t iScrapped = 0;
    std::vector<std::string> iGoals;
    std::string iConsumerShifts;
    std::vector<const void*> iLeavingTallies;
};

namespace solvertest {

// Seconds on the monotonic clock, which bounds the tests' own waits: a test clock that holds the
// program's time still does not hold them.
double waitClock();

// A question's answer as the console prints it: "( ann , bob ) := 0.80".
std::string answerLine(DUVCStatement* statement);

struct WorldSetup {
    uint32_t threads = 4;
    float ttl = 15.0f;
};

class World {
public:
    explicit World(WorldSetup setup = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ok() const { return iSubstrate && iQuestioner && iObserver; }
    DUVCSubstrate* substrate() const { return iSubstrate; }
    SolverTestQuestioner* questioner() const { return iQuestioner; }
    SolverTestObserver* observer() const { return iObserver; }

    // Loads every block of the text (or of the file) through the substrate and waits until the
    // elementals made for them are attached. False when the text does not read.
    bool load(const std::string& text);
    bool loadFile(const std::string& path);
    // Freezes every encodable elemental into the folder; the number frozen, or -1 on failure.
    int freeze(const std::string& folder);
    // Kindles the folder and waits until `expected` elementals more are attached.
    bool kindle(const std::string& folder, int expected);
    // Observes a label (the observer records its squibs).
    void observe(const char* label);

    // Sends the question to the questioner under a fresh context (returned).
    DUVCContext* ask(const char* question);
    void revoke(DUVCContext* context);
    // The answers of a question as printed lines, once `expected` distinct lines arrived (then a
    // short wait for more) or the time ran out. False answers are left out for questions with
    // variables, as the console leaves them out.
    std::vector<std::string> answers(DUVCContext* context, size_t expected, bool hasVariables,
                                     double timeout = 10.0);
    // Waits until the elemental has handled everything sent to it so far.
    void settle(DUVBElemental* elemental);
    // The query records that solvers (the questioner among them) keep for askers: questions and
    // queries still served, and those of ended questions not let go of yet. Forward-chaining
    // starts, which wait for their time to live whatever is asked, are not counted.
    uint64_t askerRecords();
    // What the solvers' records keep at their goals' positions, over every record of every
    // solver: whole goals, and branches that wait on a sub-query kept without a goal (compact,
    // or as the answer they took).
    struct KeptGoals {
        uint64_t mGoals = 0;
        uint64_t mWaiting = 0;
    };
    KeptGoals keptGoals();

private:
    bool loadManifestos(BUXCObjectList* manifestos);

    DUVCSubstrate* iSubstrate = nullptr;
    SolverTestQuestioner* iQuestioner = nullptr;
    SolverTestObserver* iObserver = nullptr;
    size_t iElementals = 0;
};

}  // namespace solvertest
