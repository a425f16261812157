// The watch over console questions: when a question has settled, giving it up, and handing what
// it held back to the system.
#include "app/settle_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include "active/work_tally.h"
#include "app/questioner.h"
#include "bux/console.h"
#include "bux/object_memory.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"

// The console question is watched from its derivation until it settles. It settles when nothing
// of its own work is under way: the work tally it was asked under (active/work_tally.h) counts
// every item, offloaded call and kept-aside piece of work that the question caused, directly or
// through the work that followed from it, and is done once the last of them ended. Replies,
// sub-queries and offloaded answers all travel as items, so by then every elemental the question
// reached has answered all it will, and a question nothing answers settles at once; background
// work of others (a ticker's ticks, the pulse) is counted on no tally and never holds it. A
// question asked under no tally settles when the whole program is quiet: no worker serves or
// holds an item and no offloaded call runs, at two looks with nothing served between them. The
// watcher looks when the scheduler tells it that its last busy worker went idle, and now and
// then on its own, for the tally, the offloader and the question's time to live. It is given up,
// with one line that says so and how many answers were printed, when it is still at work at its
// time to live (the substrate's ttl, when its records stop asking), when a record of it left a
// sub-query unasked for lack of time, or when it adds more than its bound (the substrate's
// "memory") to the program's resident memory. A given-up question prints nothing more, and it
// is revoked, so that no solver works for it any more; what it held is handed back to the system
// once the program is quiet (what was let go of by then after half a second at the latest), and
// the next question starts once that first give-back is done, so that each question's bound
// counts that question alone (what a large question's solvers let go of later, on their turns
// while the next question runs, is handed back as that one starts, and once more when the program
// is next quiet with no question open; while it is busy, every five seconds, up to a minute after
// the give-up).
// Records of it that outlive the revoke go at its time to live, and what they held is handed
// back once more then; in between, and afterwards, the watcher sleeps.
namespace {

// How often the watcher looks while a question is open without being told that the workers went
// idle: soon after the question starts, then less and less often up to the longest wait between
// looks. And how often it reads the memory.
constexpr auto kFirstSettleLook = std::chrono::microseconds(250);
constexpr auto kSettleLook = std::chrono::milliseconds(2);
constexpr double kMemoryReadS = 0.02;
// Seconds past a question's time to live by which every record of it has expired (a pulse).
constexpr double kLastExpiry = 1.0;
// Seconds after a question was given up by which what it held is handed back, quiet or not; how
// often it is handed back again while the program is still busy after that (on a loaded machine
// its solvers may let go of its records for longer); and by which it is handed back a last time
// if the program has not been quiet by then.
constexpr double kGiveBackWithinS = 0.5;
constexpr double kGiveBackLastS = 5.0;
constexpr double kGiveBackCapS = 60.0;

// Resident memory of the process in bytes; 0 when it cannot be read. Read at every question's
// start and now and then while it runs, so the file stays open and each read is one call: the
// kernel makes the text afresh for a read from its start.
uint64_t residentBytes() {
    static const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const long page = sysconf(_SC_PAGESIZE);
    if (file < 0 || page <= 0) return 0;
    char text[128];
    const ssize_t length = pread(file, text, sizeof(text) - 1, 0);
    if (length <= 0) return 0;
    // "size resident shared ...": the second number.
    const char* at = text;
    const char* end = text + length;
    uint64_t numbers[2] = {0, 0};
    for (uint64_t& number : numbers) {
        while (at < end && *at == ' ') at++;
        if (at == end || *at < '0' || *at > '9') return 0;
        while (at < end && *at >= '0' && *at <= '9') number = number * 10 + static_cast<uint64_t>(*at++ - '0');
    }
    return numbers[1] * static_cast<uint64_t>(page);
}

struct SettleWatch {
    std::mutex mLock;
    std::condition_variable mChanged;
    std::thread mThread;
    bool mStop = false;
    // The question watched (retained) and what it is measured against; all under mLock.
    DUVCContext* mQuestion = nullptr;
    bool mSettled = true;
    // A question was given up: what it held is handed back once the program is quiet, or by
    // mGiveBackBy and then again once quiet, meanwhile every kGiveBackLastS (mGiveBackLast) up to
    // mGiveBackCap; and once more at
    // mExpiryGiveBackAt (0: not), when its last records expired. A next question waits only
    // for the first give-back after the question was given up (mGiveBackHolds): its records go
    // a piece at a time on their solvers' turns, for seconds after a large question, while the
    // next one runs; the expiry's give-back holds nothing either.
    bool mGiveBackDue = false;
    bool mGiveBackHolds = false;
    bool mGivenBackEarly = false;
    double mGiveBackBy = 0;
    double mGiveBackLast = 0;
    double mGiveBackCap = 0;
    double mExpiryGiveBackAt = 0;
    double mDeadline = 0;
    uint64_t mBaseline = 0;
    bool mBaselineWanted = false;  // the watcher reads the baseline, off the questioner's worker
    uint64_t mBound = 0;
    QORCQuestioner* mQuestioner = nullptr;  // attached while the watcher runs
    BUXTRef<BUXCGuid> mRoot;                // the root of the question's records, once derived
    BUXTRef<TUJCWorkTally> mTally;          // the work tally the question was asked under, if any
    TUJCActiveScheduler* mScheduler = nullptr;
    TUJCActiveOffloader* mOffloader = nullptr;
    // The question given up: its answers are no longer printed. The questioner marks itself
    // printing around each answer, so that the line comes after every answer it counts.
    std::atomic<DUVCContext*> mGivenUp{nullptr};
    std::atomic<bool> mPrinting{false};
    std::atomic<uint32_t> mAnswers{0};
    // The question closed by the console (QORFCloseQuestion): its answers are no longer printed
    // either. Held under mLock while it is the one closed, so that its address names no other.
    std::atomic<DUVCContext*> mClosed{nullptr};
    BUXTRef<DUVCContext> mClosedHeld;
    // Set while a question is open or being drained: only then do the scheduler's idle notices
    // count. Under mLock, mIdleNotices counts them.
    std::atomic<bool> mListening{false};
    uint64_t mIdleNotices = 0;
};

SettleWatch gWatch;

// Marks the question closed (under mLock): none of its answers is printed from now on.
void markClosed(SettleWatch& watch, DUVCContext* question) {
    watch.mClosedHeld = BUXTRef<DUVCContext>::retain(question);
    watch.mClosed.store(question, std::memory_order_seq_cst);
}

// Whether the program has nothing to do at this moment; `turns` counts the workers' wakes.
bool programIdle(SettleWatch& watch, uint64_t* turns) {
    bool idle = watch.mScheduler && watch.mScheduler->idleWithTurns(turns);
    return idle && (!watch.mOffloader || watch.mOffloader->idle());
}

// Whether the program is quiet: idle at two looks with nothing served between them.
bool programQuiet(SettleWatch& watch) {
    uint64_t first = 0, second = 0;
    return programIdle(watch, &first) && programIdle(watch, &second) && first == second;
}

// Whether nothing of the question's own work is under way (under mLock): its tally is done, or,
// asked under none, the program is quiet.
bool questionQuiet(SettleWatch& watch) {
    return watch.mTally ? watch.mTally->done() : programQuiet(watch);
}

// The scheduler's last busy worker went idle: the watcher looks at once.
void noticeIdle(void*) {
    SettleWatch& watch = gWatch;
    if (!watch.mListening.load(std::memory_order_seq_cst)) return;
    {
        std::lock_guard<std::mutex> guard(watch.mLock);
        watch.mIdleNotices++;
    }
    watch.mChanged.notify_all();
}

// What was freed is to be handed back (under the lock); `holds`: a next question waits for the
// first give-back.
void dueGiveBack(SettleWatch& watch, bool holds) {
    const double now = BUXFNowInS();
    watch.mGiveBackDue = true;
    watch.mGiveBackHolds = holds;
    watch.mGivenBackEarly = false;
    watch.mGiveBackBy = now + kGiveBackWithinS;
    watch.mGiveBackLast = now + kGiveBackLastS;
    watch.mGiveBackCap = now + kGiveBackCapS;
}

// Gives the question up (under the lock): prints the line once, after its printed answers.
void giveUp(SettleWatch& watch, const char* reason) {
    DUVCContext* question = watch.mQuestion;
    watch.mGivenUp.store(question, std::memory_order_seq_cst);
    while (watch.mPrinting.load(std::memory_order_seq_cst)) std::this_thread::yield();
    char line[96];
    int length = snprintf(line, sizeof(line), "given up at its %s after %u answers", reason,
                          watch.mAnswers.load(std::memory_order_seq_cst));
    if (length > 0) BUXFConsoleOutputLater(line, static_cast<size_t>(length));
    watch.mSettled = true;
    dueGiveBack(watch, true);
    watch.mExpiryGiveBackAt = watch.mDeadline + kLastExpiry;
    QORCQuestioner* questioner = watch.mQuestioner;
    DUVCSubstrate* substrate = questioner ? questioner->substrate() : nullptr;
    // The solvers stop working for it at once, without waiting for the revoke to reach the
    // questioner: its worker may be the one a solver keeps busy with the question's backlog.
    if (watch.mRoot && substrate) substrate->abandonRoot(watch.mRoot.get());
    // Nothing kept from earlier questions outlives a question given up.
    if (substrate) substrate->noteKnowledgeChange();
    DUVCBleep* revoke =
        substrate ? DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, question, nullptr) : nullptr;
    if (revoke) substrate->message_target(revoke, questioner->guid());
    BUXFConsoleWake();
}

// Hands what was freed back to the system: both allocators (the small blocks' spans and the C
// library's heaps). Called with the lock held, which it lets go meanwhile: the main thread asks
// whether a question has settled, and a question may start.
// `last`: nothing more is waited for; the next question starts once it is done.
void giveBack(SettleWatch& watch, std::unique_lock<std::mutex>& guard, bool last) {
    if (watch.mStop) return;
    guard.unlock();
    BUXFSmallBlockGiveBack();
    malloc_trim(0);
    guard.lock();
    watch.mGiveBackHolds = false;
    BUXFConsoleWake();
    if (!last) {
        watch.mGivenBackEarly = true;
        return;
    }
    watch.mGiveBackDue = false;
}

// The question was found quiet (under the lock): it has settled, unless work of it was left
// undone for lack of time, which gives it up at its time to live even when the rest of it ended
// before the question's own time ran out.
void settleQuiet(SettleWatch& watch) {
    DUVCSubstrate* substrate = watch.mQuestioner ? watch.mQuestioner->substrate() : nullptr;
    if (watch.mRoot && substrate && substrate->isRootOutOfTime(watch.mRoot.get())) {
        giveUp(watch, "time to live");
    } else {
        // Every record of it is complete: what it solved may answer later questions.
        if (watch.mRoot && substrate) substrate->noteQuestionSettled(watch.mRoot.get());
        watch.mSettled = true;
        BUXFConsoleWake();
    }
}

void watchQuestions() {
    SettleWatch& watch = gWatch;
    // The bleep that revokes a question given up is made here.
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    bool idleBefore = false;
    uint64_t turnsBefore = 0;
    uint64_t noticesSeen = 0;
    double nextMemoryRead = 0;
    std::chrono::microseconds look = kFirstSettleLook;
    std::unique_lock<std::mutex> guard(watch.mLock);
    while (!watch.mStop) {
        if (watch.mSettled && !watch.mGiveBackDue) {
            watch.mListening.store(false, std::memory_order_seq_cst);
            idleBefore = false;
            look = kFirstSettleLook;
            if (watch.mExpiryGiveBackAt == 0) {
                watch.mChanged.wait(guard);
                continue;
            }
            // Nothing to look at until the given-up question's last records expire.
            const double at = watch.mExpiryGiveBackAt;
            const double wait = at - BUXFNowInS();
            if (wait > 0) {
                watch.mChanged.wait_for(guard, std::chrono::duration<double>(wait), [&] {
                    return watch.mStop || !watch.mSettled || watch.mExpiryGiveBackAt != at;
                });
                continue;
            }
            watch.mExpiryGiveBackAt = 0;
            dueGiveBack(watch, false);
            watch.mListening.store(true, std::memory_order_seq_cst);
            continue;
        }
        if (watch.mBaselineWanted) {
            // Read without the lock, which the questioner's worker takes while it derives; what a
            // question given up before held is handed back first, so that it does not count.
            // That give-back is not the last before the cap: on a loaded machine the solvers may
            // still be letting go of the given-up question's records, and what they let go of
            // after it is handed back once the program is quiet (or every kGiveBackLastS).
            DUVCContext* watched = watch.mQuestion;
            if (watch.mGiveBackDue) giveBack(watch, guard, BUXFNowInS() >= watch.mGiveBackCap);
            guard.unlock();
            uint64_t baseline = residentBytes();
            guard.lock();
            if (watch.mQuestion == watched && watch.mBaselineWanted) {
                watch.mBaseline = baseline;
                watch.mBaselineWanted = false;
            }
            continue;
        }
        // A look that found the program idle is checked by a second one at once: the turns
        // counted between them tell whether anything was served in the meantime.
        if (!idleBefore) {
            DUVCContext* watched = watch.mQuestion;
            bool told = watch.mChanged.wait_for(guard, look, [&] {
                return watch.mStop || watch.mIdleNotices != noticesSeen || watch.mQuestion != watched;
            });
            if (watch.mQuestion != watched) {
                look = kFirstSettleLook;
            } else if (!told) {
                look = std::min<std::chrono::microseconds>(look * 2, kSettleLook);
            }
        }
        if (watch.mStop) break;
        if (watch.mSettled && !watch.mGiveBackDue) continue;
        noticesSeen = watch.mIdleNotices;
        uint64_t turns = 0;
        bool idle = programIdle(watch, &turns);
        // The program is quiet when it was idle at this look and the one before with nothing
        // served between them. An open question with a tally is quiet when the tally is done;
        // one without, when the program is. A question given up waits for the program: the
        // revoke that lets go of its records is work of no tally, and its tally is done as soon
        // as its queued work was dropped, before anything of it was freed.
        const bool programWasQuiet = idle && idleBefore && turns == turnsBefore;
        const bool byProgram = watch.mSettled || !watch.mTally;
        bool quiet = byProgram ? programWasQuiet : watch.mTally->done();
        idleBefore = byProgram && idle && !quiet;
        turnsBefore = turns;
        if (watch.mSettled) {
            // Given up: what it held is handed back once its work has stopped, and meanwhile
            // what it has let go of so far.
            const double now = BUXFNowInS();
            const bool early = !watch.mGivenBackEarly && now >= watch.mGiveBackBy;
            if (quiet || early || now >= watch.mGiveBackLast) {
                // Still busy at mGiveBackLast: what was let go of so far goes back, and the
                // watcher looks for quiet again, until the cap.
                const bool last = quiet || (!early && now >= watch.mGiveBackCap);
                if (!quiet && !early) watch.mGiveBackLast = now + kGiveBackLastS;
                giveBack(watch, guard, last);
                idleBefore = false;
            }
        } else if (quiet) {
            settleQuiet(watch);
        } else if (BUXFNowInS() > watch.mDeadline) {
            giveUp(watch, "time to live");
        } else if (!watch.mBaselineWanted && BUXFNowInS() >= nextMemoryRead) {
            nextMemoryRead = BUXFNowInS() + kMemoryReadS;
            uint64_t resident = residentBytes();
            if (resident > watch.mBaseline && resident - watch.mBaseline > watch.mBound) giveUp(watch, "memory bound");
        }
        if (pool) pool->sink();
    }
    guard.unlock();
    if (pool) pool->release();
}

}  // namespace

void QORFStartWatchingQuestions(QORCQuestioner* questioner) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    gWatch.mQuestioner = questioner;
    gWatch.mStop = false;
    if (!gWatch.mThread.joinable()) {
        // Made on the questioner's worker, the watcher would start on that worker's CPU when
        // workers are pinned: the worker takes the main thread's CPUs while it makes it.
        cpu_set_t own, all;
        const bool moved = sched_getaffinity(0, sizeof(own), &own) == 0 &&
                           sched_getaffinity(getpid(), sizeof(all), &all) == 0 &&
                           sched_setaffinity(0, sizeof(all), &all) == 0;
        gWatch.mThread = std::thread(watchQuestions);
        if (moved) sched_setaffinity(0, sizeof(own), &own);
    }
}

void QORFEndWatchingQuestions() {
    QORFStopWatchingQuestions();
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    gWatch.mQuestioner = nullptr;
    gWatch.mListening.store(false, std::memory_order_seq_cst);
    if (gWatch.mScheduler) gWatch.mScheduler->setIdleNotice(nullptr, nullptr);
    gWatch.mScheduler = nullptr;
    gWatch.mOffloader = nullptr;
    gWatch.mSettled = true;
    gWatch.mGiveBackDue = false;
    gWatch.mGiveBackHolds = false;
    gWatch.mExpiryGiveBackAt = 0;
    if (gWatch.mQuestion) gWatch.mQuestion->release();
    gWatch.mQuestion = nullptr;
    gWatch.mRoot = nullptr;
    gWatch.mTally = nullptr;
    gWatch.mClosed.store(nullptr, std::memory_order_seq_cst);
    gWatch.mClosedHeld = nullptr;
}

void QORFWatchQuestion(QORCQuestioner* questioner, DUVCContext* question) {
    DUVCSubstrate* substrate = questioner->substrate();
    const DUVTSubstrateConfigs* configs = substrate ? substrate->configs() : nullptr;
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (question) question->retain();
    if (gWatch.mQuestion) gWatch.mQuestion->release();
    gWatch.mQuestion = question;
    gWatch.mSettled = false;
    // What a question given up before still holds is handed back before this one is measured
    // (mGiveBackDue stays); its records' expiry is this question's time.
    gWatch.mExpiryGiveBackAt = 0;
    gWatch.mRoot = nullptr;
    // Derived in an item of the work it was asked under.
    gWatch.mTally = BUXTRef<TUJCWorkTally>::retain(TUJFCurrentWorkTally());
    // A question closed before this one was revoked before this one came: nothing of it is
    // printed any more (this one, closed before it was derived, stays closed).
    if (gWatch.mClosed.load(std::memory_order_seq_cst) != question) {
        gWatch.mClosed.store(nullptr, std::memory_order_seq_cst);
        gWatch.mClosedHeld = nullptr;
    }
    gWatch.mGivenUp.store(nullptr, std::memory_order_seq_cst);
    gWatch.mAnswers.store(0, std::memory_order_relaxed);
    double lifetime = configs ? static_cast<double>(configs->mTTL) : 15.0;
    gWatch.mDeadline = BUXFNowInS() + lifetime;
    gWatch.mBaseline = 0;
    gWatch.mBaselineWanted = true;
    gWatch.mBound = (configs ? static_cast<uint64_t>(configs->mMemory) : 1024u) << 20;
    TUJBActiveRuntime* runtime = substrate ? substrate->runtime() : nullptr;
    gWatch.mScheduler = runtime ? runtime->scheduler() : nullptr;
    gWatch.mOffloader = runtime ? runtime->offloader() : nullptr;
    if (gWatch.mScheduler) gWatch.mScheduler->setIdleNotice(noticeIdle, nullptr);
    gWatch.mListening.store(true, std::memory_order_seq_cst);
    gWatch.mChanged.notify_all();
}

void QORFNoteQuestionRoot(DUVCContext* question, BUXCGuid* root) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (question == gWatch.mQuestion) gWatch.mRoot.reset(root);
}

void QORFForgetQuestion(DUVCContext* question) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (!question || question != gWatch.mQuestion || gWatch.mSettled) return;
    gWatch.mSettled = true;
    BUXFConsoleWake();
}

void QORFAbandonQuestion(DUVCContext* question) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (!question || question != gWatch.mQuestion || !gWatch.mRoot || !gWatch.mQuestioner) return;
    if (DUVCSubstrate* substrate = gWatch.mQuestioner->substrate()) substrate->abandonRoot(gWatch.mRoot.get());
}

QORTPrintingAnswer::QORTPrintingAnswer() { gWatch.mPrinting.store(true, std::memory_order_seq_cst); }

QORTPrintingAnswer::~QORTPrintingAnswer() { gWatch.mPrinting.store(false, std::memory_order_seq_cst); }

bool QORTPrintingAnswer::printable(DUVCContext* question) const {
    return !(gWatch.mGivenUp.load(std::memory_order_seq_cst) == question ||
             gWatch.mClosed.load(std::memory_order_seq_cst) == question);
}

void QORTPrintingAnswer::count(uint32_t answers) const { gWatch.mAnswers.store(answers, std::memory_order_relaxed); }

bool QORFQuestionHasSettled(DUVCContext* question) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (!question || question != gWatch.mQuestion) return false;
    // The caller looks as the watcher would: a line waiting for its turn is taken as soon as the
    // program is quiet, without waiting for the watcher to be told and to wake the console.
    if (!gWatch.mSettled && gWatch.mListening.load(std::memory_order_seq_cst) && questionQuiet(gWatch))
        settleQuiet(gWatch);
    return gWatch.mSettled;
}

void QORFGiveUpUnsettled(DUVCContext* question) {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    if (!question || !gWatch.mQuestioner) return;
    if (question == gWatch.mQuestion) {
        if (!gWatch.mSettled) giveUp(gWatch, "time to live");
        return;
    }
    // Not derived yet (its questioner's worker was kept busy): nothing of it was printed, and it is
    // closed, so nothing of it will be; said once.
    if (gWatch.mClosed.load(std::memory_order_seq_cst) == question) return;
    markClosed(gWatch, question);
    static const char kLine[] = "given up at its time to live after 0 answers";
    BUXFConsoleOutputLater(kLine, sizeof(kLine) - 1);
}

void QORFCloseQuestion(DUVCContext* question) {
    QORCQuestioner* questioner = nullptr;
    {
        std::lock_guard<std::mutex> guard(gWatch.mLock);
        questioner = gWatch.mQuestioner;
        if (!question || !questioner) return;
        markClosed(gWatch, question);
    }
    // An answer being printed now is let finish; every one after it sees the question closed.
    while (gWatch.mPrinting.load(std::memory_order_seq_cst)) std::this_thread::yield();
    DUVCSubstrate* substrate = questioner->substrate();
    DUVCBleep* revoke =
        substrate ? DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, question, nullptr) : nullptr;
    if (revoke) substrate->message_target(revoke, questioner->guid());
}

bool QORFGivingBack() {
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    return gWatch.mGiveBackDue && gWatch.mGiveBackHolds;
}

void QORFStopWatchingQuestions() {
    {
        std::lock_guard<std::mutex> guard(gWatch.mLock);
        gWatch.mStop = true;
        gWatch.mChanged.notify_all();
    }
    if (gWatch.mThread.joinable()) gWatch.mThread.join();
    // Quitting never waits for the work of a question still at work: the substrate's last passes
    // drop its queued items instead of serving them.
    std::lock_guard<std::mutex> guard(gWatch.mLock);
    DUVCSubstrate* substrate = gWatch.mQuestioner ? gWatch.mQuestioner->substrate() : nullptr;
    if (!gWatch.mSettled && gWatch.mRoot && substrate) substrate->abandonRoot(gWatch.mRoot.get());
}
