// Test elementals of the processor tests, on the fact holders' world (holders/holders_support.h).
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "active/action.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/processor.h"

// The pause between two scripted replies, spent off the worker.
class ProcessorsPause : public TUJBActiveAction {
    BUX_CLASS(ProcessorsPause, TUJBActiveAction)

public:
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;

    BUXTRef<DUVCQuery> mQuery;
    uint32_t mMs = 0;
    size_t mNext = 0;
};

// A provider that answers every query of its label with a script of replies, each a list of
// statements, all at once or one every `pause` ms; then it lets the query go.
class ProcessorsScript : public DUVBProcessor {
    BUX_CLASS(ProcessorsScript, DUVBProcessor)

public:
    void onProcessQuery(DUVCQuery* query) override;
    void onScrappedQuery(DUVCQuery* query) override;
    void onPaused(ProcessorsPause* pause);
    static void buxRegisterMethods(BUXTClass* cls);

    // Statements in knowledge text: "likes(ann, tea) := 0.5".
    static ProcessorsScript* script(const char* label, std::initializer_list<std::vector<const char*>> replies,
                                    uint32_t pause = 0);

    // With `mOnCue`, a query waits for the test: each `cue` (on the worker) sends the next reply;
    // false when none is left or the query has gone.
    bool cue();

    std::vector<BUXTRef<BUXCObjectArray>> mReplies;
    uint32_t mPause = 0;
    bool mOnCue = false;
    std::atomic<int> mAsked{0};
    std::atomic<int> mScrapped{0};

private:
    void answerFrom(DUVCQuery* query, size_t next);

    BUXTRef<DUVCQuery> iCued;
    size_t iCueNext = 0;
};

namespace processors {

// Waits (at most `seconds` on the monotonic clock, so a test clock holds no wait) until the probe
// holds at least `count` replies for the context.
std::vector<DUVCReply*> awaitReplies(holders::World& world, DUVCContext* context, size_t count,
                                     double seconds = 5.0);
// A fresh path in the test's temporary directory.
std::string tempPath(const char* name);
std::string readFile(const std::string& path);

}  // namespace processors
