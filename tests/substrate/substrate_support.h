// Helpers of the substrate tests: elementals that record what reaches them, a fact holder that
// takes every statement and knowledge block it is offered, term and message makers, and a
// fixture that runs a real substrate on a real scheduler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bux/thread_support.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/knowledge.h"

namespace sub {

// What reached a recorder. Kinds: 'q' query, 'r' reply, 's' squib, 'x' scrap, 'b' bleep,
// 'f' flash, 'h' shift, 't' tick, 'p' pulse, 'a' attached, 'd' detached, 'A' asserted (taken),
// 'R' repealed, 'L' knowledge loaded, 'D' rule defined, 'V' rule revoked.
struct Event {
    char mKind;
    std::string mLabel;   // the message's label (shifts: the label; ticks: empty)
    std::string mSource;  // the sender's GUID text, empty when none
    uint32_t mValue;      // shift flags, tick id, statement count, ...
    bool mAttached;       // shifts: a joining GUID
};

std::string text(BUXCString* string);
std::string text(BUXCGuid* guid);

// An elemental that records its hooks. The offer hooks take what `mTakes...` says.
class Recorder : public DUVBElemental {
    BUX_CLASS(Recorder, DUVBElemental)

public:
    // A new recorder (handed to the release pool) with a fresh GUID.
    static Recorder* make(const char* label, const char* alias = nullptr);

    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) override;
    void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) override;
    bool onAssertedStatement(DUVCStatement* statement) override;
    bool onRepealedStatement(DUVCStatement* statement) override;
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;
    bool onDefinedPrototype(DUVCPrototype* prototype) override;
    bool onRevokedPrototype(DUVCPrototype* prototype) override;
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    void onTicked(uint32_t timer) override;
    void onPulsated() override;
    void onAttached() override;
    void onDetached() override;
    bool encodable() override { return mEncodable; }

    void add(const Event& event);
    std::vector<Event> events();
    size_t count(char kind);
    // Waits (at most `ms`) until `count(kind)` reaches n.
    bool waitFor(char kind, size_t n, int ms = 10000);
    // The texts of the statements taken by onAssertedStatement, in order.
    std::vector<std::string> taken();

    std::atomic<bool> mTakesStatements{false};
    std::atomic<bool> mTakesRepeals{false};
    std::atomic<bool> mTakesKnowledge{false};
    std::atomic<bool> mTakesRules{false};
    std::atomic<bool> mEncodable{true};
    std::atomic<uint32_t> mStatements{0};  // reported by onQueryingStatistics
    std::atomic<uint32_t> mPrototypes{0};  // reported by onQueryingStatistics
    std::atomic<uint32_t> mQueryDelayUS{0};  // time each query takes
    std::atomic<uint32_t> mSubstrateRefs{0};  // the substrate's retain count seen by the last knowledge offer
    std::string mTakeTerm;                    // set before attaching: take only statements of this term

private:
    std::mutex iMutex;
    std::condition_variable iChanged;
    std::vector<Event> iEvents;
    std::vector<std::string> iTaken;
};

// The fact holder the substrate makes for what nobody takes (given as the option "lettered"):
// a recorder that takes every statement and knowledge block of its label. Every holder made is
// listed, so a test can find the ones the substrate made.
class TestHolder : public Recorder {
    BUX_CLASS(TestHolder, Recorder)

public:
    TestHolder* initWithManifesto(DUVCManifesto* manifesto) override;
    // The statements of the manifesto's knowledge followed by those taken since.
    std::vector<std::string> held();
    static std::vector<BUXTRef<TestHolder>> made();
    static void forget();

private:
    std::vector<std::string> iInitial;
};

// Terms and messages.
DUVCStatement* fact(const char* label, const char* term, float value = 1.0f);
DUVCSquib* squib(const char* label, std::initializer_list<const char*> terms);
DUVCQuery* query(const char* label, const char* term);
DUVCReply* reply(const char* label, std::initializer_list<const char*> terms);
DUVCScrap* scrap(const char* label, uint32_t contexts);
BUXCString* str(const char* chars);

// A substrate on two workers (no CPU pinning, short spin window), pulse off unless asked.
class SubstrateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the fixture's substrate with one made from the setup and options given.
    DUVCSubstrate* make(uint32_t pulse = 0, BUXCDictionary* options = nullptr, uint32_t burstSize = 1024,
                        float burstTimeout = 0.25f);
    // A recorder attached synchronously (its attach hook has run).
    Recorder* attached(const char* label, const char* alias = nullptr);
    // Waits until every worker has served what was queued before (a synchronous no-op over
    // every elemental).
    void settle();

    DUVTSubstrateSetup mSetup{};
    BUXTRef<DUVCSubstrate> mSubstrate;
};

}  // namespace sub
