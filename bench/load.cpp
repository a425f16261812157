// Loading a knowledge file of 100,000 facts, beside CLIPS loading the same facts, in the same run.
//
// The file holds ten blocks p0 ... p9 of 10,000 facts each, "(s<i>, <i>) := 0.5;". Our figure is
// wall time from opening the file (as the /load command does: read every block, then load each
// through the substrate) until a question over the last fact of every block is answered, on a
// substrate with four workers; the making of the substrate is not counted. CLIPS loads the same
// facts as "(p<k> s<i> <i> 0.5)" with load-facts and times itself inside its process (its
// start-up is not counted).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "bux/dictionary.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/inferrer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

// Wakes the waiter when the current question has an answer of truth above 0.
class LoadQuestioner : public DUVBInferrer {
    BUX_CLASS(LoadQuestioner, DUVBInferrer)

public:
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override {
        if (!statement || !context || !(statement->value() > 0.0f)) return;
        std::lock_guard<std::mutex> guard(iMutex);
        if (!iContext || context->compareTo(iContext) != 0) return;
        iAnswered = true;
        iDone.notify_all();
    }
    void expect(DUVCContext* context) {
        std::lock_guard<std::mutex> guard(iMutex);
        iContext = context;
        iAnswered = false;
    }
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(iMutex);
        return iDone.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return iAnswered; });
    }
    bool encodable() override { return false; }

private:
    std::mutex iMutex;
    std::condition_variable iDone;
    DUVCContext* iContext = nullptr;
    bool iAnswered = false;
};
BUX_IMPLEMENT_CLASS(LoadQuestioner, &BUXPEncodable);

namespace {

constexpr int kFacts = 100000;
constexpr int kBlocks = 10;

BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }

std::string temporaryPath(const char* suffix) {
    char path[] = "/tmp/quor-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    std::remove(path);
    return std::string(path) + suffix;
}

// The knowledge file, written once for every run.
const std::string& knowledgeFile() {
    static std::string path = [] {
        std::string file = temporaryPath(".qor");
        std::ofstream out(file);
        for (int k = 0; k < kBlocks; ++k) {
            out << "p" << k << " {\n";
            for (int i = k; i < kFacts; i += kBlocks) out << "    (s" << i << ", " << i << ") := 0.5;\n";
            out << "}\n";
        }
        return file;
    }();
    return path;
}

// The last fact of every block, asked together.
std::string lastFactsQuestion() {
    std::string question;
    for (int k = 0; k < kBlocks; ++k) {
        int last = kFacts - kBlocks + k;
        if (k) question += ", ";
        question += "#p" + std::to_string(k) + "(s" + std::to_string(last) + ", :n" + std::to_string(k) + ")";
    }
    return question;
}

class Engine {
public:
    Engine() {
        DUVTSubstrateSetup setup = kSubstrateSetup;
        setup.mRuntime.mScheduler.mThreads = 4;
        setup.mRuntime.mScheduler.mCPUMask = 0;
        BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(4);
        options->storeReal_forKey(60.0, str("ttl"));
        DUVCSubstrate* substrate = DUVCSubstrate::alloc();
        iSubstrate = substrate ? substrate->initWithSetup_andOptions(&setup, options) : nullptr;
        if (!iSubstrate) return;
        LoadQuestioner* questioner = LoadQuestioner::alloc();
        iQuestioner = questioner ? static_cast<LoadQuestioner*>(questioner->initWithGuid_label_alias_andProperties(
                                       BUXCGuid::staticGuid(), nullptr, str("q"), nullptr))
                                 : nullptr;
        if (iQuestioner) iSubstrate->attach_async(iQuestioner, false);
    }
    ~Engine() {
        if (iSubstrate) iSubstrate->shutdown();
        if (iQuestioner) iQuestioner->release();
        if (iSubstrate) iSubstrate->release();
    }
    bool ok() const { return iSubstrate && iQuestioner; }

    // Loads the file and asks; the seconds until the answer, or a negative value.
    double loadAndAsk(const std::string& path, const std::string& question) {
        double start = BUXFNowInS();
        DUVCReader* reader = DUVCReader::reader();
        BUXCString* source = str(path.c_str());
        BUXCString* error = nullptr;
        if (!reader || !reader->beginFromPath(source)) return -1;
        bool loaded = iSubstrate->load_source_error(reader, source, &error);
        reader->cease();
        if (!loaded) return -1;
        // Loads attach asynchronously: ask once every block's holder is there.
        for (;;) {
            BUXCObjectDeque* all = iSubstrate->listAll();
            if (all && all->count() >= kBlocks + 1) break;
            if (BUXFNowInS() - start > 120) return -1;
            BUXFSnoozeMS(1);
        }
        DUVCPredicates* goals = reader->readInquiringFromString_error(str(question.c_str()), &error);
        DUVCPrototype* prototype = goals ? DUVCPrototype::prototypeWithPredicates(goals) : nullptr;
        DUVCContext* context = DUVCContext::context();
        if (!prototype || !context) return -1;
        iQuestioner->expect(context);
        iSubstrate->message_target(DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 0), context, prototype),
                                   iQuestioner->guid());
        bool answered = iQuestioner->wait(120.0);
        return answered ? BUXFNowInS() - start : -1;
    }

private:
    DUVCSubstrate* iSubstrate = nullptr;
    LoadQuestioner* iQuestioner = nullptr;
};

void Quor_Load100kFacts(benchmark::State& state) {
    const std::string& path = knowledgeFile();
    std::string question = lastFactsQuestion();
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        double seconds = -1;
        {
            Engine engine;
            if (engine.ok()) seconds = engine.loadAndAsk(path, question);
        }
        pool->release();
        if (seconds < 0) {
            state.SkipWithError("the facts were not all answerable");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["facts/s"] = benchmark::Counter(kFacts, benchmark::Counter::kIsIterationInvariantRate);
}

bool have(const char* program) {
    std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void CLIPS_Load100kFacts(benchmark::State& state) {
    if (!have("clips")) {
        state.SkipWithError("clips is not installed");
        return;
    }
    static std::string facts = [] {
        std::string file = temporaryPath(".fct");
        std::ofstream out(file);
        for (int k = 0; k < kBlocks; ++k) {
            for (int i = k; i < kFacts; i += kBlocks) out << "(p" << k << " s" << i << " " << i << " 0.5)\n";
        }
        return file;
    }();
    std::string script = temporaryPath(".clp");
    std::ofstream(script) << "(deffunction timed-load ()\n"
                             "  (bind ?s (time))\n"
                             "  (load-facts \"" << facts << "\")\n"
                             "  (bind ?e (time))\n"
                             "  (printout t (length$ (get-fact-list)) \" \" (- ?e ?s) crlf))\n"
                             "(timed-load)\n"
                             "(exit)\n";
    std::string command = "clips -f2 " + script + " 2>/dev/null";
    for (auto _ : state) {
        FILE* out = popen(command.c_str(), "r");
        unsigned long long count = 0;
        double seconds = 0;
        bool read = out && std::fscanf(out, "%llu %lf", &count, &seconds) == 2;
        if (out) pclose(out);
        // CLIPS counts its initial fact besides ours.
        if (!read || count < static_cast<unsigned long long>(kFacts)) {
            state.SkipWithError("clips did not load the facts");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::remove(script.c_str());
    state.counters["facts/s"] = benchmark::Counter(kFacts, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(Quor_Load100kFacts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CLIPS_Load100kFacts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
