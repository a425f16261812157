// A small world for the fact-holder tests: a substrate on a real scheduler, a probe elemental that
// asks queries and records the replies and squibs it receives, and knowledge text read with the
// real knowledge reader. Everything made here is pooled unless said otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "reasoning/elementals/lettered.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

// An elemental that records what reaches it (outside the namespace: the class registry names it).
// Its lists are read under its own mutex.
class HoldersProbe : public DUVBElemental {
    BUX_CLASS(HoldersProbe, DUVBElemental)

public:
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;

    // The replies that carry the context, in arrival order.
    std::vector<DUVCReply*> repliesFor(DUVCContext* context);
    // Every reply, in arrival order.
    std::vector<DUVCReply*> replies();
    std::vector<DUVCSquib*> squibs();
    // The shifts of a label as "+2", "-2" (joined or left, with the role flags), in order.
    std::string shiftsOf(const char* label);
    void forget();

private:
    std::mutex iMutex;
    std::vector<BUXTRef<DUVCReply>> iReplies;
    std::vector<BUXTRef<DUVCSquib>> iSquibs;
    std::vector<BUXTRef<DUVCShift>> iShifts;
};

namespace holders {

using Probe = HoldersProbe;

BUXCString* str(const char* text);
// Every block of the knowledge text, in order (each knowledge's source set to `source`).
std::vector<DUVCManifesto*> manifestos(const char* text, const char* source = nullptr);
// The first block.
DUVCManifesto* manifesto(const char* text, const char* source = nullptr);
// "likes(ann, bob) := 0.5"
DUVCStatement* statement(const char* text);
// The first goal of a question: "#likes(:x, bob)".
DUVCPredicate* goal(const char* text);
DUVBTerm* term(const char* text);
// The printed form ("<none>" for nothing).
std::string show(BUXBObject* object);
// The printed statements of a reply, "likes(ann, bob)|likes(bob, ann) := 0.50" (a truth value
// of 1 left out).
std::string show(DUVCReply* reply);

// Options of a world.
struct WorldSetup {
    float ttl = 15.0f;
    float grace = 0.5f;
    uint32_t pulse = 500;  // ms; 0 = no pulse
};

class World {
public:
    explicit World(WorldSetup setup = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    DUVCSubstrate* substrate() const { return iSubstrate; }
    Probe* probe() const { return iProbe; }
    bool ok() const { return iSubstrate && iProbe; }

    // Attaches synchronously; the world keeps a reference until it ends.
    bool attach(DUVBElemental* elemental);
    bool detach(DUVBElemental* elemental);
    // Makes the probe a consumer of the label (its replies and squibs reach the probe).
    void consume(const char* label);
    // Makes the probe a provider of the label: the consumers' shifts of the label reach it.
    void provide(const char* label);

    // Sends the goal as a query from the probe under a fresh context (returned).
    DUVCContext* ask(DUVCPredicate* goal, float ttl = 15.0f);
    DUVCContext* ask(const char* goalText, float ttl = 15.0f);
    // Sends the query under the given context.
    void askWithContext(DUVCPredicate* goal, DUVCContext* context, float ttl = 15.0f);
    // Waits until everything the elementals were sent before has been handled and every reply
    // they sent meanwhile has reached the probe.
    void settle(std::initializer_list<DUVBElemental*> elementals);
    // Lets a lettered holder's walks in progress run to their end (each settle lets at least one
    // turn run) and their replies reach the probe.
    void settleWalks(DUVBLettered* holder);
    // Asks and settles, a lettered holder's walks to their end: the replies to the goal.
    std::vector<DUVCReply*> answers(DUVBElemental* holder, const char* goalText);

    // Runs the function on the elemental's worker and waits for it.
    bool onWorker(DUVBElemental* elemental, const std::function<void()>& work);

private:
    DUVCSubstrate* iSubstrate = nullptr;   // owned
    Probe* iProbe = nullptr;               // owned
    std::vector<BUXTRef<DUVBElemental>> iAttached;
};

// The object written by the binary coder and read back (pooled), or nothing.
BUXBObject* roundTrip(BUXBObject* object);

// The statements of all replies, printed and joined with "|", reply by reply with "/" between.
std::string shape(const std::vector<DUVCReply*>& replies);

}  // namespace holders
