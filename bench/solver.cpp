// The solver end to end, beside SWI-Prolog (and CLIPS for forward chaining) computing the same
// answers with the same fuzzy truth (the least truth over a rule's premises), in the same run:
//
// - AncestorOneSource: a chain of 1,000 parents, #ancestor(p0, :y): 999 answers; and
//   AncestorOneSourceLeft, the same question with the rule written left-recursively.
// - AncestorAllPairs: a chain of 300 parents, #ancestor(:x, :y): 44,850 answers.
// - LeftRecursiveReach: #reach(n0, :y) with a left-recursive rule over a fixed random graph of
//   10,000 nodes and 50,000 edges.
//
// Recursion is measured against SWI-Prolog twice: plainly consulted (right recursion, which
// plain Prolog needs), and tabled as a Prolog user would table it (`SWIPrologTabled_*`: left
// recursion with `max` answer subsumption, so that each pair keeps its best truth as a fuzzy
// conclusion does). The one-source ancestor is also measured against tabled SWI-Prolog with the
// right-recursive rule quor's first form uses (`SWIPrologTabledRight_*`), so that each form meets
// its own. The reach has only the tabled peer: untabled, left recursion does not end.
// - Join: r(:x) :- #a(:x), #b(:x) over 10,000 facts each: 10,000 answers.
// - ForwardClosure: the ancestor closure of a 500-chain published as statements (124,750), and of
//   a 1,000-chain (499,500), beside CLIPS deriving the same facts with (run).
//
// Our figures are wall time from the question (or the first published statement) to the last
// answer, on a substrate with four workers (the forward closure also reports the shutdown that
// follows it, outside its time, as `shutdown_s`). Each case of ours runs in a child process of
// its own, as each baseline's run starts clean (Child); a question case asks once untimed first
// and waits for each question's teardown before the next is asked (quorRun). The baselines time
// themselves inside their process (their start-up and loading are not counted, as ours are not).
// Each run of a baseline is one process that repeats the work and reports the mean. Peak memory
// (`peak_mb`, forward closure) is each side's own process's. `cpu_ms` is the CPU time a question
// took on all of the side's threads, beside its wall time (ours counts the workers' spinning).
//
// Settings from the environment: QUOR_BENCH_WORKERS=<n>, the substrate's workers (4 by default);
// QUOR_BENCH_IN_PROCESS=1, a case of ours runs in this process instead of a child, so that a tool
// following one process (`valgrind --tool=callgrind`, `perf stat -e instructions`) counts the
// program's own path (run one case at a time so: the cases then share a heap); QUOR_BENCH_ASKS=<n>,
// the timed questions of a question case. bench/instructions.sh puts them together: the
// instructions per question of the question cases under callgrind on one worker, for one binary or
// for two and their ratio (two runs of one binary agree to within about 0.15 %), the figure to
// judge a change by where wall times move by half between minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "active/scheduler.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/inferrer.h"
#include "reasoning/solver/observer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

// Counts the conclusions of the current question and wakes the waiter at the target. The hook runs
// on the questioner's worker, one answer at a time: the count is kept without a lock (a lock an
// answer was harness cost in every timed answer), and the lock is taken only to wake the waiter.
class BenchQuestioner : public DUVBInferrer {
    BUX_CLASS(BenchQuestioner, DUVBInferrer)

public:
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override {
        if (!statement || !context || !(statement->value() > 0.0f)) return;
        DUVCContext* current = iContext.load(std::memory_order_acquire);
        if (!current || (context != current && context->compareTo(current) != 0)) return;
        uint64_t count = iCount.load(std::memory_order_relaxed) + 1;
        iCount.store(count, std::memory_order_release);
        if (count < iTarget.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> guard(iMutex);
        iDone.notify_all();
    }
    void expect(DUVCContext* context, uint64_t target) {
        std::lock_guard<std::mutex> guard(iMutex);
        iContext.store(nullptr, std::memory_order_release);
        iCount.store(0, std::memory_order_relaxed);
        iTarget.store(target, std::memory_order_relaxed);
        iContext.store(context, std::memory_order_release);
    }
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(iMutex);
        return iDone.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return iCount.load(std::memory_order_acquire) >= iTarget.load(std::memory_order_relaxed);
        });
    }
    uint64_t count() { return iCount.load(std::memory_order_acquire); }

private:
    std::mutex iMutex;
    std::condition_variable iDone;
    std::atomic<DUVCContext*> iContext{nullptr};
    std::atomic<uint64_t> iCount{0};
    std::atomic<uint64_t> iTarget{0};
};
BUX_IMPLEMENT_CLASS(BenchQuestioner, &BUXPEncodable);

// Counts the statements published on the labels it observes.
class BenchObserver : public DUVBObserver {
    BUX_CLASS(BenchObserver, DUVBObserver)

public:
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) override {
        uint64_t n = squib && squib->statements() ? squib->statements()->count() : 0;
        std::lock_guard<std::mutex> guard(iMutex);
        iCount += n;
        if (iCount >= iTarget) iDone.notify_all();
    }
    void expect(uint64_t target) {
        std::lock_guard<std::mutex> guard(iMutex);
        iCount = 0;
        iTarget = target;
    }
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(iMutex);
        return iDone.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return iCount >= iTarget; });
    }

private:
    std::mutex iMutex;
    std::condition_variable iDone;
    uint64_t iCount = 0;
    uint64_t iTarget = 0;
};
BUX_IMPLEMENT_CLASS(BenchObserver, &BUXPEncodable);

namespace {

constexpr uint32_t kWorkers = 4;

// The workers of the substrate: kWorkers, or QUOR_BENCH_WORKERS when set (a profile on one
// worker shows a round trip's cost without the other workers' spinning).
uint32_t workers() {
    const char* given = std::getenv("QUOR_BENCH_WORKERS");
    long n = given ? std::strtol(given, nullptr, 10) : 0;
    return n > 0 && n <= 64 ? static_cast<uint32_t>(n) : kWorkers;
}

BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }

bool nothing(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
             BUXBObject*) {
    return true;
}

// A substrate with the knowledge loaded, a questioner and an observer.
class Engine {
public:
    // `observed`: a label the observer watches (its squibs are counted), or nothing.
    explicit Engine(const std::string& knowledge, const char* observed = nullptr) {
        iPool = BUXCAutoreleasePool::new_();
        DUVTSubstrateSetup setup = kSubstrateSetup;
        setup.mRuntime.mScheduler.mThreads = workers();
        setup.mRuntime.mScheduler.mCPUMask = 0;
        BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(4);
        options->storeReal_forKey(60.0, str("ttl"));
        DUVCSubstrate* substrate = DUVCSubstrate::alloc();
        iSubstrate = substrate ? substrate->initWithSetup_andOptions(&setup, options) : nullptr;
        if (!iSubstrate) return;
        iQuestioner = BenchQuestioner::alloc();
        iQuestioner = static_cast<BenchQuestioner*>(
            iQuestioner->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr, str("q"), nullptr));
        BUXCObjectDeque* labels = nullptr;
        if (observed) {
            labels = BUXCObjectDeque::dequeWithCapacity(1);
            if (labels) labels->append(str(observed));
        }
        iObserver = BenchObserver::alloc();
        iObserver = static_cast<BenchObserver*>(
            iObserver->initWithGuid_alias_labels_andProperties(BUXCGuid::staticGuid(), str("o"), labels, nullptr));
        iSubstrate->attach_async(iQuestioner, false);
        iSubstrate->attach_async(iObserver, false);
        DUVCReader* reader = DUVCReader::reader();
        BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(knowledge.data(), knowledge.size());
        BUXCString* error = nullptr;
        BUXCObjectList* blocks = reader->readFromStream_source_error(memory, str("bench"), &error);
        size_t expected = 2;
        if (blocks) {
            blocks->iterateWithFunction_andContext(
                [](BUXBObject* manifesto, void* context) {
                    static_cast<Engine*>(context)->iSubstrate->load(static_cast<DUVCManifesto*>(manifesto));
                },
                this);
            expected += blocks->count();
        }
        double until = BUXFNowInS() + 30;
        while (BUXFNowInS() < until) {
            BUXCObjectDeque* all = iSubstrate->listAll();
            if (all && all->count() >= expected) break;
            BUXFSnoozeMS(5);
        }
        iPool->sink();
    }
    ~Engine() {
        if (iSubstrate) iSubstrate->shutdown();
        if (iQuestioner) iQuestioner->release();
        if (iObserver) iObserver->release();
        if (iSubstrate) iSubstrate->release();
        if (iReader) iReader->release();
        iPool->release();
    }
    bool ok() const { return iSubstrate && iQuestioner && iObserver; }

    // Asks and waits for `answers` conclusions; the seconds it took, or a negative value.
    double ask(const char* question, uint64_t answers) {
        // One reader for every question, as the program keeps one: a new reader builds its
        // tokenizer's tables again, millions of instructions that are not the question's.
        if (!iReader) iReader = DUVCReader::new_();
        BUXCString* error = nullptr;
        DUVCPredicates* goals = iReader ? iReader->readInquiringFromString_error(str(question), &error) : nullptr;
        DUVCPrototype* prototype = goals ? DUVCPrototype::prototypeWithPredicates(goals) : nullptr;
        DUVCContext* context = DUVCContext::context();
        if (!prototype || !context) return -1;
        iQuestioner->expect(context, answers);
        DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 0), context, prototype);
        double start = BUXFNowInS();
        iSubstrate->message_target(bleep, iQuestioner->guid());
        bool done = iQuestioner->wait(120.0);
        double seconds = BUXFNowInS() - start;
        DUVCBleep* revoke = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 2, 0), context, nullptr);
        iSubstrate->message_target(revoke, iQuestioner->guid());
        iSubstrate->scheduler()->schedule_withCode_function_argument_async(iQuestioner->guid(), BUXTCode{}, nothing,
                                                                          nullptr, false);
        iPool->sink();
        return done ? seconds : -1;
    }

    // Publishes the statements as one squib and waits until the observer has counted `published`
    // statements; the seconds it took, or a negative value.
    double publish(const char* label, BUXCObjectDeque* statements, uint64_t published) {
        DUVCSquib* squib = DUVCSquib::squibWithLabel_statements_andTTL(str(label), statements, 60.0f);
        if (!squib) return -1;
        iObserver->expect(published);
        double start = BUXFNowInS();
        iSubstrate->publish_source(squib, BUXCGuid::staticGuid());
        bool done = iObserver->wait(300.0);
        double seconds = BUXFNowInS() - start;
        iPool->sink();
        return done ? seconds : -1;
    }

    // Returns once every elemental has handled what was sent to it before, twice over, and the
    // workers have nothing left to serve: the question's revoke, and the scraps it sends on,
    // have been handled and its records freed. The passes over the elementals alone do not tell
    // it: they go at the scheduler's own priority, ahead of a scrap that waits on a worker they
    // reach before it is served, and the next question's time then held the records' teardown
    // (a right chain's 2.5 to 5 ms, on one worker in every question of some runs). The seconds
    // it took.
    double settle() {
        double start = BUXFNowInS();
        for (int round = 0; round < 2; ++round) iSubstrate->listAll();
        // Then idle at two looks with no wake between them, looked at again whenever the last
        // busy worker ends a wake (and every tenth of a second, for a wake that ended before the
        // notice was set): a poll would count its own instructions into bench/instructions.sh.
        TUJCActiveScheduler* scheduler = iSubstrate->scheduler();
        if (scheduler) scheduler->setIdleNotice(noticeIdle, this);
        for (double until = start + 30; scheduler && BUXFNowInS() < until;) {
            uint64_t notices = 0;
            {
                std::lock_guard<std::mutex> guard(iIdleMutex);
                notices = iIdleNotices;
            }
            uint64_t first = 0, second = 0;
            if (scheduler->idleWithTurns(&first) && scheduler->idleWithTurns(&second) && first == second) break;
            std::unique_lock<std::mutex> lock(iIdleMutex);
            iIdle.wait_for(lock, std::chrono::milliseconds(100), [&] { return iIdleNotices != notices; });
        }
        if (scheduler) scheduler->setIdleNotice(nullptr, nullptr);
        iPool->sink();
        return BUXFNowInS() - start;
    }

    DUVCSubstrate* substrate() const { return iSubstrate; }
    BenchObserver* observer() const { return iObserver; }
    void sink() { iPool->sink(); }

private:
    static void noticeIdle(void* context) {
        auto* engine = static_cast<Engine*>(context);
        std::lock_guard<std::mutex> guard(engine->iIdleMutex);
        engine->iIdleNotices++;
        engine->iIdle.notify_all();
    }

    BUXCAutoreleasePool* iPool = nullptr;
    DUVCSubstrate* iSubstrate = nullptr;
    std::mutex iIdleMutex;
    std::condition_variable iIdle;
    uint64_t iIdleNotices = 0;  // the scheduler's idle notices during a settle
    BenchQuestioner* iQuestioner = nullptr;
    BenchObserver* iObserver = nullptr;
    DUVCReader* iReader = nullptr;
};

std::string chainFacts(int n) {
    std::string text = "parent {index = 0} {\n";
    for (int i = 0; i + 1 < n; ++i) text += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
    return text + "}\n";
}

const char* kAncestorRules =
    "ancestor {\n"
    "    (:x, :y) :- #parent(:x, :y);\n"
    "    (:x, :y) :- #parent(:x, :z), #ancestor(:z, :y);\n"
    "}\n";

// The same ancestor written left-recursively, as the tabled peer's rule is.
const char* kAncestorLeftRules =
    "ancestor {\n"
    "    (:x, :y) :- #parent(:x, :y);\n"
    "    (:x, :y) :- #ancestor(:x, :z), #parent(:z, :y);\n"
    "}\n";

std::string prologChain(int n) {
    std::string text;
    for (int i = 0; i + 1 < n; ++i)
        text += "parent(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ", 1.0).\n";
    text +=
        "ancestor(X, Y, T) :- parent(X, Y, T).\n"
        "ancestor(X, Y, T) :- parent(X, Z, T1), ancestor(Z, Y, T2), T is min(T1, T2).\n";
    return text;
}

// The same chain for tabled SWI-Prolog as a Prolog user would write it for tabling: left
// recursion, and `max` answer subsumption so that each pair keeps its best truth, as a fuzzy
// conclusion does. With `right`, the rule is the right-recursive one the untabled peer and quor's
// `kAncestorRules` use, so that each form is also measured against its own.
std::string prologChainTabled(int n, bool right = false) {
    std::string text = ":- table ancestor(_, _, max).\n";
    for (int i = 0; i + 1 < n; ++i)
        text += "parent(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ", 1.0).\n";
    text += "ancestor(X, Y, T) :- parent(X, Y, T).\n";
    text += right ? "ancestor(X, Y, T) :- parent(X, Z, T1), ancestor(Z, Y, T2), T is min(T1, T2).\n"
                  : "ancestor(X, Y, T) :- ancestor(X, Z, T1), parent(Z, Y, T2), T is min(T1, T2).\n";
    return text;
}

bool have(const char* program) {
    std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Writes the program to a temporary file, runs the command on it and reads "<count> <seconds>",
// then "<cpu seconds>" into `cpuSeconds` when given;
// `peakMB`, when given, takes the peak resident memory of the command's process (and of those it
// waited for), its own whatever ran before it.
bool runBaseline(const std::string& program, const std::string& suffix, const std::string& command,
                 uint64_t* count, double* seconds, double* peakMB = nullptr, double* cpuSeconds = nullptr) {
    char path[] = "/tmp/quor-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::string file = std::string(path) + suffix;
    std::rename(path, file.c_str());
    std::ofstream(file) << program;
    std::string line = command;
    for (size_t at; (at = line.find("%s")) != std::string::npos;) line.replace(at, 2, file);
    bool read = false;
    int ends[2];
    if (pipe(ends) == 0) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            dup2(ends[1], STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        FILE* out = child > 0 ? fdopen(ends[0], "r") : nullptr;
        if (out) {
            unsigned long long n = 0;
            double s = 0;
            read = std::fscanf(out, "%llu %lf", &n, &s) == 2;
            *count = n;
            *seconds = s;
            double c = 0;
            if (read && cpuSeconds && std::fscanf(out, "%lf", &c) == 1) *cpuSeconds = c;
            std::fclose(out);
        } else {
            close(ends[0]);
        }
        struct rusage usage {};
        if (child > 0 && wait4(child, nullptr, 0, &usage) == child && peakMB)
            *peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    std::remove(file.c_str());
    return read;
}

// SWI-Prolog: the goal's answers collected five times after one untimed run; prints the count,
// the mean wall seconds and the mean CPU seconds. A tabled program (`tabled`) starts each run
// with empty tables, so every run computes its answers anew, as ours does.
void swiplBaseline(benchmark::State& state, const std::string& clauses, const char* goal, uint64_t answers,
                   bool tabled = false) {
    if (!have("swipl")) {
        state.SkipWithError("swipl is not installed");
        return;
    }
    std::string program = clauses + "run(N, D, C) :- " + (tabled ? "abolish_all_tables, " : "") +
                          "statistics(cputime, C0), get_time(S), findall(x, (" + goal +
                          "), L), get_time(E), statistics(cputime, C1), length(L, N), D is E - S, C is C1 - C0.\n"
                          "main :- run(_, _, _), findall(D-C, (between(1, 5, _), run(_, D, C)), Ps), run(N, _, _),"
                          " pairs_keys_values(Ps, Ds, Cs), sum_list(Ds, T), sum_list(Cs, TC), M is T / 5, MC is TC / 5,"
                          " format('~w ~6f ~6f~n', [N, M, MC]).\n";
    double cpu = 0;
    for (auto _ : state) {
        uint64_t count = 0;
        double seconds = 0;
        if (!runBaseline(program, ".pl", "swipl -q -g main -t halt %s 2>/dev/null", &count, &seconds, nullptr, &cpu) ||
            count != answers) {
            state.SkipWithError("swipl did not give the answers");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["answers"] = static_cast<double>(answers);
    state.counters["cpu_ms"] = cpu * 1e3;
}

// CPU seconds this process has used so far, on all its threads (user and system): the workers'
// spinning counts, as a peer's CPU time counts everything it does.
double processCPUSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// True when QUOR_BENCH_IN_PROCESS is set to anything but "" or "0": a case of ours runs in this
// process instead of a child of its own (Child), so that a tool that follows one process, such as
// `valgrind --tool=callgrind` or `perf stat`, counts the program's own path.
bool inProcess() {
    const char* given = std::getenv("QUOR_BENCH_IN_PROCESS");
    return given && *given && std::strcmp(given, "0") != 0;
}

// The timed questions of a question case of ours: `fixed`, or QUOR_BENCH_ASKS when set. Two runs
// of a case with different counts tell the cost of one question apart from the loading and the
// untimed first question (bench/instructions.sh).
int asks(int fixed) {
    const char* given = std::getenv("QUOR_BENCH_ASKS");
    long n = given ? std::strtol(given, nullptr, 10) : 0;
    return n > 0 && n <= 1000 ? static_cast<int>(n) : fixed;
}

// A child process that writes figures to a pipe for this process to read in order. Each case
// of ours runs in one, so that no case's heap (the small-block lists never give memory back) or
// threads weigh on the next case's times and memory: after the all-pairs case the join took
// about twice as long as alone. This process starts no worker of its own, so it forks safely.
// In process (inProcess()) the work runs in place and its figures wait in a queue; the case's
// workers are gone before the next case starts, but its heap stays, so run one case at a time.
class Child {
public:
    using Put = std::function<bool(double)>;

    // Forks; the child runs `work`, which writes its figures with the function it is given
    // (false once the pipe is gone), and exits. False when no child could be made.
    bool start(const std::function<void(const Put&)>& work) {
        if (inProcess()) {
            work([&](double figure) {
                iFigures.push_back(figure);
                return true;
            });
            return true;
        }
        int ends[2];
        if (pipe(ends) != 0) return false;
        std::fflush(nullptr);
        iPid = fork();
        if (iPid < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        if (iPid == 0) {
            close(ends[0]);
            work([&](double figure) { return write(ends[1], &figure, sizeof figure) == sizeof figure; });
            _exit(0);
        }
        close(ends[1]);
        iFd = ends[0];
        return true;
    }
    // The next figure; false at the end of what the child wrote, or for a negative figure (a
    // failure).
    bool get(double* figure) {
        if (inProcess()) {
            if (iFigures.empty()) return false;
            *figure = iFigures.front();
            iFigures.pop_front();
            return *figure >= 0;
        }
        size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(figure);
        while (got < sizeof *figure) {
            ssize_t n = iFd < 0 ? 0 : read(iFd, bytes + got, sizeof *figure - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return *figure >= 0;
    }
    ~Child() {
        if (iFd >= 0) close(iFd);
        if (iPid > 0) waitpid(iPid, nullptr, 0);
    }

private:
    pid_t iPid = -1;
    int iFd = -1;
    std::deque<double> iFigures;  // in process: what the work wrote, not yet read
};

// Runs the question in a child process (Child). The child loads the knowledge, asks once
// untimed (reported as `first_ms`, as the baselines run their goal once before timing it), then
// asks the timed questions, each after the previous one's teardown (its revoke and the records
// it frees on the solvers' workers) has been waited for outside the time (the longest such wait
// is `teardown_ms`).
void quorRun(benchmark::State& state, const std::string& knowledge, const char* question, uint64_t answers) {
    const uint64_t timed = static_cast<uint64_t>(state.max_iterations);
    Child child;
    bool ok = child.start([&](const Child::Put& put) {
        Engine engine(knowledge);
        double first = engine.ok() ? engine.ask(question, answers) : -1;
        double settling = first < 0 ? 0 : engine.settle();
        bool going = put(first) && first >= 0;
        double cpu = 0;
        for (uint64_t i = 0; going && i < timed; ++i) {
            double before = processCPUSeconds();
            double seconds = engine.ask(question, answers);
            cpu += processCPUSeconds() - before;
            settling = std::max(settling, engine.settle());
            going = put(seconds) && seconds >= 0;
        }
        if (going) put(settling) && put(timed ? cpu / static_cast<double>(timed) : 0);
    });
    if (!ok) {
        state.SkipWithError("no child process");
        return;
    }
    double first = 0, settling = 0, cpu = 0;
    ok = child.get(&first);
    for (auto _ : state) {
        double seconds = 0;
        if (!ok || !child.get(&seconds)) {
            ok = false;
            state.SkipWithError("the answers did not all arrive");
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (ok) ok = child.get(&settling);
    if (ok) ok = child.get(&cpu);
    state.counters["answers"] = static_cast<double>(answers);
    if (ok) {
        state.counters["first_ms"] = first * 1e3;
        state.counters["teardown_ms"] = settling * 1e3;
        state.counters["cpu_ms"] = cpu * 1e3;
    }
}

// --- (1) ancestor over a chain of 1,000, one source ---

void Quor_AncestorOneSource(benchmark::State& state) {
    quorRun(state, chainFacts(1000) + kAncestorRules, "#ancestor(p0, :y)", 999);
}
void Quor_AncestorOneSourceLeft(benchmark::State& state) {
    quorRun(state, chainFacts(1000) + kAncestorLeftRules, "#ancestor(p0, :y)", 999);
}
void SWIProlog_AncestorOneSource(benchmark::State& state) {
    swiplBaseline(state, prologChain(1000), "ancestor(p0, _, _)", 999);
}

void SWIPrologTabled_AncestorOneSource(benchmark::State& state) {
    swiplBaseline(state, prologChainTabled(1000), "ancestor(p0, _, _)", 999, true);
}
void SWIPrologTabledRight_AncestorOneSource(benchmark::State& state) {
    swiplBaseline(state, prologChainTabled(1000, true), "ancestor(p0, _, _)", 999, true);
}

// --- (2) ancestor over a chain of 300, all pairs ---

void Quor_AncestorAllPairs(benchmark::State& state) {
    quorRun(state, chainFacts(300) + kAncestorRules, "#ancestor(:x, :y)", 44850);
}
void SWIProlog_AncestorAllPairs(benchmark::State& state) {
    swiplBaseline(state, prologChain(300), "ancestor(_, _, _)", 44850);
}

void SWIPrologTabled_AncestorAllPairs(benchmark::State& state) {
    swiplBaseline(state, prologChainTabled(300), "ancestor(_, _, _)", 44850, true);
}

// --- (2b) left-recursive reach over a random graph of 10,000 nodes and 50,000 edges, one source ---
//
// The edges are drawn by a fixed generator, so every run and both sides see the same graph; the
// answers are the nodes reachable from n0 (counted here by a breadth-first walk).

struct RandomGraph {
    static constexpr int kNodes = 10000;
    static constexpr int kEdges = 50000;
    std::vector<std::pair<int, int>> edges;
    uint64_t reachable = 0;

    RandomGraph() {
        uint64_t seed = 0x9e3779b97f4a7c15ull;
        auto next = [&] {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return static_cast<int>(seed % kNodes);
        };
        std::vector<std::vector<int>> out(kNodes);
        std::set<std::pair<int, int>> seen;
        while (static_cast<int>(edges.size()) < kEdges) {
            int a = next(), b = next();
            if (!seen.insert({a, b}).second) continue;
            edges.emplace_back(a, b);
            out[a].push_back(b);
        }
        std::vector<char> reached(kNodes, 0);
        std::vector<int> frontier{0};
        while (!frontier.empty()) {
            int at = frontier.back();
            frontier.pop_back();
            for (int to : out[at])
                if (!reached[to]) {
                    reached[to] = 1;
                    ++reachable;
                    frontier.push_back(to);
                }
        }
    }
};

const RandomGraph& randomGraph() {
    static const RandomGraph graph;
    return graph;
}

void Quor_LeftRecursiveReach(benchmark::State& state) {
    const RandomGraph& graph = randomGraph();
    std::string text = "edge {index = 0} {\n";
    for (auto [a, b] : graph.edges) text += "(n" + std::to_string(a) + ", n" + std::to_string(b) + ");\n";
    text +=
        "}\n"
        "reach {\n"
        "    (:x, :y) :- #edge(:x, :y);\n"
        "    (:x, :y) :- #reach(:x, :z), #edge(:z, :y);\n"
        "}\n";
    quorRun(state, text, "#reach(n0, :y)", graph.reachable);
}
void SWIPrologTabled_LeftRecursiveReach(benchmark::State& state) {
    const RandomGraph& graph = randomGraph();
    std::string text = ":- table reach(_, _, max).\n";
    for (auto [a, b] : graph.edges) text += "edge(n" + std::to_string(a) + ", n" + std::to_string(b) + ", 1.0).\n";
    text +=
        "reach(X, Y, T) :- edge(X, Y, T).\n"
        "reach(X, Y, T) :- reach(X, Z, T1), edge(Z, Y, T2), T is min(T1, T2).\n";
    swiplBaseline(state, text, "reach(n0, _, _)", graph.reachable, true);
}

// --- (3) a join over 10,000 facts each ---

std::string joinFacts() {
    std::string text = "a {\n";
    for (int i = 0; i < 10000; ++i) text += "(k" + std::to_string(i) + ");\n";
    text += "}\nb {index = 0} {\n";
    for (int i = 0; i < 10000; ++i) text += "(k" + std::to_string(i) + ") := 0.5;\n";
    return text + "}\nr {\n    (:x) :- #a(:x), #b(:x);\n}\n";
}

void Quor_Join(benchmark::State& state) {
    quorRun(state, joinFacts(), "#r(:x)", 10000);
}
void SWIProlog_Join(benchmark::State& state) {
    std::string clauses;
    for (int i = 0; i < 10000; ++i) clauses += "a(k" + std::to_string(i) + ", 1.0).\n";
    for (int i = 0; i < 10000; ++i) clauses += "b(k" + std::to_string(i) + ", 0.5).\n";
    clauses += "r(X, T) :- a(X, T1), b(X, T2), T is min(T1, T2).\n";
    swiplBaseline(state, clauses, "r(_, _)", 10000);
}

// --- (4) the ancestor closure of a 500-chain by forward chaining ---
//
// The chain's parent statements are published; each reaches the ancestor solver's first rule as a
// trigger. A solver never hears its own squibs, so a relay solver turns each ancestor statement
// into a link statement, whose trigger runs the second rule: the parent of its first term is asked
// of the fact holder (indexed on its second term) and the conclusion published.

// The peak resident memory of this process, in MB.
double ownPeakMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// The chain's length is the argument. The closure runs in a child process of its own (Child), so
// its time and its peak memory (`peak_mb`, the child's own) do not depend on the cases before it.
void Quor_ForwardClosure(benchmark::State& state) {
    const int chain = static_cast<int>(state.range(0));
    const uint64_t closure = uint64_t(chain) * (chain - 1) / 2;
    const uint64_t timed = static_cast<uint64_t>(state.max_iterations);
    std::string knowledge = "parent {index = 1} {\n";
    for (int i = 0; i + 1 < chain; ++i)
        knowledge += "(p" + std::to_string(i) + ", p" + std::to_string(i + 1) + ");\n";
    knowledge +=
        "}\n"
        "ancestor {\n"
        "    (:x, :y) :- @parent(:x, :y);\n"
        "    (:x, :y) :- @link(:z, :y), #parent(:x, :z);\n"
        "}\n"
        "link {\n"
        "    (:z, :y) :- @ancestor(:z, :y);\n"
        "}\n";
    // The child writes each run's seconds, then the peak memory and the shutdown's seconds.
    Child child;
    bool ok = child.start([&](const Child::Put& put) {
        auto engine = std::make_unique<Engine>(knowledge, "ancestor");
        bool going = engine->ok();
        for (uint64_t i = 0; going && i < timed; ++i) {
            BUXCObjectDeque* parents = BUXCObjectDeque::dequeWithCapacity(chain);
            for (int k = 0; parents && k + 1 < chain; ++k) {
                char a[16], b[16];
                std::snprintf(a, sizeof a, "p%d", k);
                std::snprintf(b, sizeof b, "p%d", k + 1);
                DUVCList* terms =
                    DUVCList::listWithTerms(DUVCSymbol::symbolWithChars(a), DUVCSymbol::symbolWithChars(b), nullptr);
                parents->append(DUVCStatement::statementWithLabel_terms_andValue(str("parent"), terms, 1.0f));
            }
            double seconds = parents ? engine->publish("parent", parents, closure) : -1;
            going = put(seconds) && seconds >= 0;
        }
        if (!going) {
            if (!engine->ok()) put(-1);
            return;
        }
        put(ownPeakMB());
        // Not part of the time above, but a user waits for it when quitting or unloading: the
        // shutdown that lets the closure's records go.
        double start = BUXFNowInS();
        engine.reset();
        put(BUXFNowInS() - start);
    });
    if (!ok) {
        state.SkipWithError("no child process");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (!child.get(&seconds)) {
            state.SkipWithError("the closure was not all published");
            return;
        }
        state.SetIterationTime(seconds);
    }
    double peak = 0, shutdown = 0;
    state.counters["statements"] = static_cast<double>(closure);
    if (child.get(&peak)) state.counters["peak_mb"] = peak;
    if (child.get(&shutdown)) state.counters["shutdown_s"] = shutdown;
}

// CLIPS: (reset) asserts the chain, (run) derives the closure; both timed, `runs` times.
void CLIPS_ForwardClosure(benchmark::State& state) {
    const int chain = static_cast<int>(state.range(0));
    const uint64_t closure = uint64_t(chain) * (chain - 1) / 2;
    if (!have("clips")) {
        state.SkipWithError("clips is not installed");
        return;
    }
    std::string program = "(deffacts chain";
    for (int i = 0; i + 1 < chain; ++i)
        program += " (parent p" + std::to_string(i) + " p" + std::to_string(i + 1) + " 1.0)";
    program +=
        ")\n"
        "(defrule r1 (parent ?x ?y ?t) => (assert (ancestor ?x ?y ?t)))\n"
        "(defrule r2 (parent ?x ?z ?t1) (ancestor ?z ?y ?t2) => (assert (ancestor ?x ?y (min ?t1 ?t2))))\n"
        "(deffunction once () (bind ?s (time)) (reset) (run) (- (time) ?s))\n"
        "(deffunction main () (once) (bind ?t 0.0) (loop-for-count 3 (bind ?t (+ ?t (once))))\n"
        "  (printout t (length$ (find-all-facts ((?f ancestor)) TRUE)) \" \" (/ ?t 3) crlf))\n"
        "(main)\n"
        "(exit)\n";
    double peak = 0;
    for (auto _ : state) {
        uint64_t count = 0;
        double seconds = 0;
        if (!runBaseline(program, ".clp", "clips -f2 %s < /dev/null 2>/dev/null", &count, &seconds, &peak) ||
            count != closure) {
            state.SkipWithError("clips did not derive the closure");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["statements"] = static_cast<double>(closure);
    state.counters["peak_mb"] = peak;
}

}  // namespace

BENCHMARK(Quor_AncestorOneSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(asks(5));
BENCHMARK(Quor_AncestorOneSourceLeft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(asks(5));
BENCHMARK(SWIProlog_AncestorOneSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SWIPrologTabled_AncestorOneSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SWIPrologTabledRight_AncestorOneSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Quor_AncestorAllPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(asks(2));
BENCHMARK(SWIProlog_AncestorAllPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SWIPrologTabled_AncestorAllPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Quor_LeftRecursiveReach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(asks(3));
BENCHMARK(SWIPrologTabled_LeftRecursiveReach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Quor_Join)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(asks(5));
BENCHMARK(SWIProlog_Join)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Quor_ForwardClosure)->Arg(500)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CLIPS_ForwardClosure)->Arg(500)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
