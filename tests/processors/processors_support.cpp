/*
 * Plays fixed replies to queries for the processor tests, and gives those tests a polling wait and
 * temporary files that are removed at exit. A query arrives in onProcessQuery and is either sent
 * through answerFrom or parked for cue. When a pause is set, answerFrom submits a ProcessorsPause
 * to the offloader and returns; onPaused then continues from the reply index that the action
 * carries, so progress lives in the action and not in the script. Running out of replies in
 * answerFrom discards the query, whereas cue leaves it pending.
 */
#include "processors/processors_support.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bux/array.h"
#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"

BUX_IMPLEMENT_CLASS(ProcessorsPause);
BUX_IMPLEMENT_CLASS(ProcessorsScript, &BUXPEncodable);

int32_t ProcessorsPause::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    BUXFSnoozeMS(mMs);
    return 0;
}

void ProcessorsScript::buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, ProcessorsScript, onPaused); }

ProcessorsScript* ProcessorsScript::script(const char* label, std::initializer_list<std::vector<const char*>> replies,
                                           uint32_t pause) {
    ProcessorsScript* made = ProcessorsScript::alloc();
    made = static_cast<ProcessorsScript*>(
        made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), holders::str(label), nullptr, nullptr));
    if (!made) return nullptr;
    for (const auto& reply : replies) {
        BUXCObjectArray* statements = BUXCObjectArray::arrayWithCapacity(reply.size() + 1);
        for (const char* text : reply) statements->append(holders::statement(text));
        made->mReplies.push_back(BUXTRef<BUXCObjectArray>::retain(statements));
    }
    made->mPause = pause;
    return BUXFAutorelease(made);
}

void ProcessorsScript::onProcessQuery(DUVCQuery* query) {
    if (mOnCue) {
        // A query that arrives while another is parked takes its place, and the script starts
        // again from reply 0.
        iCued = BUXTRef<DUVCQuery>::retain(query);
        iCueNext = 0;
    } else {
        answerFrom(query, 0);
    }
    // Counted last, so a test that sees the count rise knows the query is already parked or its
    // first reply sent.
    ++mAsked;
}

bool ProcessorsScript::cue() {
    if (!iCued || iCueNext >= mReplies.size() || !isPendingQuery(iCued.get())) return false;
    answersQuery_withStatements(iCued.get(), mReplies[iCueNext++].get());
    return true;
}

void ProcessorsScript::onScrappedQuery(DUVCQuery*) { ++mScrapped; }

void ProcessorsScript::answerFrom(DUVCQuery* query, size_t next) {
    for (; next < mReplies.size(); ++next) {
        // Reply 0 goes out without a wait. With three replies and a pause of 20, reply 1 follows
        // after 20 ms and reply 2 after 20 more.
        if (mPause && next > 0) {
            ProcessorsPause* pause = ProcessorsPause::new_();
            pause->mQuery = BUXTRef<DUVCQuery>::retain(query);
            pause->mMs = mPause;
            pause->mNext = next;
            substrate()->runtime()->offloader()->submit_andNotify_withSelector(pause, guid(), BUX_SEL(onPaused));
            pause->release();
            return;
        }
        answersQuery_withStatements(query, mReplies[next].get());
    }
    discardQuery(query);
}

void ProcessorsScript::onPaused(ProcessorsPause* pause) {
    DUVCQuery* query = pause->mQuery.get();
    // Scrapped or expired meanwhile: the script ends.
    if (!isPendingQuery(query)) return;
    // Sent here because answerFrom would see an index above 0 and pause again for the same reply,
    // without end.
    answersQuery_withStatements(query, mReplies[pause->mNext].get());
    answerFrom(query, pause->mNext + 1);
}

namespace processors {

std::vector<DUVCReply*> awaitReplies(holders::World& world, DUVCContext* context, size_t count, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<DUVCReply*> replies = world.probe()->repliesFor(context);
    while (replies.size() < count && std::chrono::steady_clock::now() < end) {
        BUXFSnoozeMS(10);
        replies = world.probe()->repliesFor(context);
    }
    return replies;
}

namespace {

// Removes the files of `tempPath` when the program ends.
struct TempFiles {
    ~TempFiles() {
        for (const std::string& path : paths) unlink(path.c_str());
    }
    std::vector<std::string> paths;
};

TempFiles& tempFiles() {
    static TempFiles files;
    return files;
}

}  // namespace

// Must be called while a test runs, since the test's name is part of the path. The serial keeps
// two calls with the same name apart, and the process id does so for programs running side by
// side.
std::string tempPath(const char* name) {
    static int serial = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = ::testing::TempDir() + "quor_" + std::to_string(getpid()) + "_" + info->name() + "_" +
                       std::to_string(++serial) + "_" + name;
    unlink(path.c_str());
    tempFiles().paths.push_back(path);
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace processors
