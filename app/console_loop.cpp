// The console main loop, the console primitives and the file watcher's callback.
#include "app/console_loop.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "app/commands.h"
#include "app/imports.h"
#include "app/questioner.h"
#include "app/routines.h"
#include "app/settle_watch.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "active/work_tally.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/fs.h"
#include "bux/offloader.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/terms.h"

namespace {

constexpr int kKeyEscape = 27;

// When the current question was asked (main thread only).
double gAskedAt = 0;

// Guards gReadString between the main loop and "console.gets".
std::mutex gReadLock;

// Stores a new line for "console.gets" (retained), releasing one nobody took.
void setReadString(BUXCString* line) {
    std::lock_guard<std::mutex> guard(gReadLock);
    if (line) line->retain();
    if (gReadString) gReadString->release();
    gReadString = line;
}

// Takes the stored line (the caller releases it).
BUXCString* takeReadString() {
    std::lock_guard<std::mutex> guard(gReadLock);
    BUXCString* line = gReadString;
    gReadString = nullptr;
    return line;
}

// An answer statement carrying the predicate's own terms.
uint32_t answerWithTerms(DUVCPredicate* predicate, BUXCObjectDeque* results, float value) {
    DUVCStatement* answer = DUVFMakeStatementWithTerms(predicate->label(), predicate->terms(), value);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

// Publishes "console.keypress"(code) for a key other than ESC.
void publishKeyPress(int key) {
    DUVCSubstrate* substrate = gShell.substrate;
    BUXCString* label = BUX_STR("console.keypress");
    DUVCStatement* statement =
        DUVFMakeStatementWithTerm(label, DUVCNumber::numberWithUint(static_cast<unsigned char>(key)), 1.0f);
    DUVCSquib* squib =
        statement ? DUVCSquib::squibWithLabel_statement_andTTL(label, statement, substrate->configs()->mTTL) : nullptr;
    if (squib) substrate->publish_source(squib, nullptr);
}

// Hands every changed file waiting in the reload queue to its own reload task; true when any was.
bool handOverChangedFiles() {
    if (!gFSWatcher) return false;
    BUXCObjectTuple* tuple = nullptr;
    bool handed = false;
    while (BUXCString* path = static_cast<BUXCString*>(QORFQueuePop(gRLoadQueue))) {
        handed = true;
        if (!tuple) tuple = BUXCObjectTuple::tupleWithObjects(gShell.substrate, gShell.cache, nullptr);
        if (!tuple) {
            BUXFConsoleRefuse("sorry, out of memory.");
            continue;
        }
        tuple->retain();
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandReload, BUXTCode{}, tuple, path)) {
            tuple->release();
            BUXFConsoleRefuse("sorry, out of memory.");
        }
    }
    return handed;
}

// Whether the -q text may run now: once the command line's loads have completed.
bool pendingQuestionReady() {
    if (!gShell.pendingQuestion) return false;
    return !gShell.startupBatch || gShell.startupBatch->pending() == 0;
}

// Runs a command line (the text after "/"); false when the line is not to enter the history.
bool runCommandLine(BUXCString* line) {
    const char* rest = line->chars() + 1;
    if (strcmp(rest, "?") == 0) {
        QORFPrintHelp();
        return true;
    }
    BUXCString* text = BUXCString::stringWithChars(rest);
    if (!text) {
        BUXFConsoleRefuse("Out of memory");
        return true;
    }
    return QORFRunCommandText(text);
}

}  // namespace

// --- Console primitives ---------------------------------------------------------------------

uint32_t QORFPrimitiveConsoleGets(DUVCSubstrate*, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    if (owner) {
        BUXFConsoleRefuse("this primitive can only be used when offloaded");
        return answerWithTerms(predicate, results, 0.0f);
    }
    gRead.store(true);
    BUXFConsoleWake();
    // A reader still waiting when the program ends gives up, so that shutdown never waits on it.
    while (gRead.load()) {
        if (gQuit.load()) return answerWithTerms(predicate, results, 0.0f);
        BUXFSnoozeMS(150);
    }
    BUXCString* line = takeReadString();
    DUVCString* term = DUVCString::stringWithValue(line ? line : BUX_STR(""));
    if (line) line->release();
    if (!term) return kBUXStatusNoMemory;
    DUVCStatement* answer = DUVFMakeStatementWithTerm(predicate->label(), term, 1.0f);
    if (!answer) return kBUXStatusNoMemory;
    return results->append(answer) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNoMemory;
}

uint32_t QORFPrimitiveConsolePuts(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                  uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    DUVCList* terms = predicate->terms();
    if (!terms || terms->count() == 0) return kBUXStatusMalformed;
    BUXCStringBuilder* builder = BUXCStringBuilder::builderWithCapacity(64);
    if (!builder) return kBUXStatusNoMemory;
    for (uint64_t i = 0; i < terms->count(); i++) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVCString* text = term ? term->asString() : nullptr;
        uint32_t status = text ? builder->append(text->value()) : builder->appendWithObject(term);
        if (status != kBUXStatusOK) return kBUXStatusNoMemory;
    }
    BUXFConsoleOutput(builder->toString());
    return answerWithTerms(predicate, results, 1.0f);
}

uint32_t QORFPrimitiveConsoleExec(DUVCSubstrate*, DUVBElemental*, DUVCPredicate* predicate, BUXCObjectDeque* results,
                                  uint8_t*) {
    if (!predicate || !results) return kBUXStatusMalformed;
    DUVCList* terms = predicate->terms();
    if (!terms || terms->count() != 1) return kBUXStatusMalformed;
    DUVBTerm* term = terms->fetchAtIndex(0);
    if (!term || !(term->asAtom() || term->asFunc())) {
        BUXFConsoleRefuse("console.exec : term can only be an atom or a functor");
        return answerWithTerms(predicate, results, 0.0f);
    }
    if (!QORFQueuePush(gExecsQueue, term)) return kBUXStatusNoMemory;
    BUXFConsoleWake();
    return answerWithTerms(predicate, results, 1.0f);
}

namespace {

const DUVTPrimitiveRow kConsolePrimitives[] = {
    {"console.gets", QORFPrimitiveConsoleGets},
    {"console.puts", QORFPrimitiveConsolePuts},
    {"console.exec", QORFPrimitiveConsoleExec},
};

}  // namespace

std::span<const DUVTPrimitiveRow> QORFConsolePrimitiveTable() { return kConsolePrimitives; }

void QROFFileChangedCB(BUXBFSEntry* entry, void*) {
    if (entry && entry->fullPath() && QORFQueuePush(gRLoadQueue, entry->fullPath())) BUXFConsoleWake();
}

// --- Questions ------------------------------------------------------------------------------

namespace {

// How long a question waits at most for what the one before it held to be handed back, and how
// often it looks meanwhile.
constexpr double kGiveBackWaitS = 10.0;
constexpr uint32_t kGiveBackLookMS = 20;

}  // namespace

void QORFAskQuestion(BUXCString* line) {
    // What a question given up held is handed back before the next one starts, so that the next
    // one's memory bound counts it alone.
    const double until = BUXFNowInS() + kGiveBackWaitS;
    while (QORFGivingBack() && !gQuit.load() && BUXFNowInS() < until) BUXFConsoleWaitForWake(kGiveBackLookMS);
    gAskedAt = BUXFNowInS();
    BUXCString* error = nullptr;
    DUVCPredicates* predicates = gShell.reader->readWholeInquiringFromString_error(line, &error);
    DUVCPrototype* prototype = predicates ? DUVCPrototype::prototypeWithPredicates(predicates) : nullptr;
    if (!prototype) {
        BUXFConsoleRefuse("sorry, %s", error ? error->chars() : "unknown error");
        return;
    }
    BUXCGuid* questioner = gShell.questioner->guid();
    if (gShell.question) {
        // The question before (at a terminal: a script closed it already) is revoked on no line's
        // work: what its end causes (its records dropped, which takes a solver many seconds after
        // a large question) is not this question's work, which must not wait for it to settle.
        TUJTWorkScope untallied(nullptr);
        QORFAbandonQuestion(gShell.question);
        DUVCBleep* revoke = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, gShell.question, nullptr);
        if (revoke) gShell.substrate->message_target(revoke, questioner);
        gShell.question->release();
        gShell.question = nullptr;
    }
    DUVCContext* context = DUVCContext::context();
    if (!context) {
        BUXFConsoleRefuse("sorry, out of memory.");
        return;
    }
    gShell.question = context;
    context->retain();
    DUVCBleep* derive = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, context, prototype);
    if (derive) gShell.substrate->message_target(derive, questioner);
}

// --- The loop -------------------------------------------------------------------------------

namespace {

// How long an idle pass waits for a key or a wake: input, a line asked for by "console.gets", a
// queued command, a changed file, the interrupt and the output's reader going away all end the
// wait at once, so this only bounds it, long enough that an idle program hardly ever wakes. A -q
// question waiting for the command line's files is looked at more often, and so is a line waiting
// for the question or command before it.
constexpr uint32_t kIdleWaitMS = 1000;
constexpr uint32_t kStartupWaitMS = 5;
constexpr uint32_t kTurnWaitMS = 20;
// How long the program may take to end once told to end at once, before it ends regardless of
// what its output's reader does.
constexpr uint32_t kQuitGraceMS = 600;
// Past its time to live and this much more, a question no longer holds the next line back.
constexpr double kSettleGraceS = 2.0;

std::atomic<bool> gQuitAtOnce{false};

// The work of the last line run (main thread only): everything it caused anywhere in the program
// is counted on this tally (a question's derivation, an export until its file is written), and
// whether that line asked a question, which then settles by its own rules.
BUXTRef<TUJCWorkTally> gLineWork;
bool gLineAsked = false;

// A line's work came to an end: the loop looks at the turn again.
void lineWorkDone(void*) { BUXFConsoleWake(); }

// The work of the commands knowledge queued (console.exec): they run in the turn of the line that
// queued them, and the next line waits for what they set going as for that line's own work.
BUXTRef<TUJCWorkTally> gQueuedWork;

// The line's work, carried by each routine the line hands to the console offloader: the routine
// runs under the line's tally, so that what it sets going on the workers (the statements it
// publishes or asserts, the holders they spawn, the triggers they fire and whatever those assert)
// counts on the line. The next line runs once all of that has landed, not once the routine has
// merely returned.
class QORCLineWork : public BUXBObject {
    BUX_CLASS(QORCLineWork, BUXBObject)

public:
    TUJTWorkHold iHold;
};

BUX_IMPLEMENT_CLASS(QORCLineWork);

BUXBObject* takeLineWork(BUXTOffloaderFunction function) {
    TUJCWorkTally* tally = TUJFCurrentWorkTally();
    // A scan watches the substrate until it goes quiet and runs beside the lines after it.
    if (!tally || function == QORFCommandScan) return nullptr;
    QORCLineWork* work = QORCLineWork::alloc();
    if (!work || !work->init()) return nullptr;
    work->iHold = TUJTWorkHold(tally);
    return BUXFAutorelease(work);
}

void runWithLineWork(BUXBObject* carried, BUXTOffloaderFunction function, BUXTCode code, void* context,
                     BUXBObject* argument) {
    TUJTWorkScope scope(static_cast<QORCLineWork*>(carried)->iHold.tally());
    function(code, context, argument);
}

const BUXTOffloaderCarry kLineWorkCarry = {takeLineWork, runWithLineWork};

// Whether a line holds nothing but blanks and comments of the knowledge language: "//" to the end
// of the line, "/*" to the next "*/" ("/**/" is an empty one; one left open is not a comment but
// a line that does not read).
bool holdsNothing(const char* text) {
    for (const char* at = text;;) {
        while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\f') at++;
        if (*at == '\0' || (at[0] == '/' && at[1] == '/')) return true;
        if (at[0] != '/' || at[1] != '*') return false;
        const char* end = strstr(at + 2, "*/");
        if (!end) return false;
        at = end + 2;
    }
}

// Whether standard input has something the loop has not read: more of a line, or its end.
bool inputPending() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && p.revents != 0;
}

// Waits for the next key, queued command, line request or changed file, or for a while.
void waitIdle() {
    BUXFConsoleWaitForInput(gShell.pendingQuestion ? kStartupWaitMS : kIdleWaitMS);
}

// Whether the line before has had its turn: the command line's files are loaded, no command is
// still running on the console offloader nor has work under way (an export writing its file),
// and the current question has settled (or is long past its time to live).
bool turnIsOver() {
    if (gShell.startupBatch && gShell.startupBatch->pending() != 0) return false;
    if (gShell.offloader) {
        // A scan watches the substrate until it goes quiet, which it may never do: it runs beside
        // the lines after it, as a question's stream does not.
        uint64_t busy = gShell.offloader->busyCount();
        if (busy != 0 &&
            gShell.offloader->check_withCode_context_argument(QORFCommandScan, BUXTCode{}, gShell.substrate, nullptr))
            busy--;
        if (busy != 0) return false;
    }
    if (!gLineAsked && gLineWork && !gLineWork->done()) return false;
    if (gQueuedWork && !gQueuedWork->done()) return false;
    if (!gShell.question || QORFQuestionHasSettled(gShell.question)) return true;
    const double ttl = static_cast<double>(gShell.substrate->configs()->mTTL);
    if (BUXFNowInS() - gAskedAt <= ttl + kSettleGraceS) return false;
    // The watch did not give it up in time (its derivation came late, or the watcher was held):
    // the user is told here, before the next line closes it.
    QORFGiveUpUnsettled(gShell.question);
    return true;
}

// A console line longer than the limit is refused with its length, as an import's long line is.
static_assert(kBUXConsoleLineLimit == QORTLineReader::kLineLimit, "console and import lines share their limit");
void refuseLongLine(uint64_t length) {
    BUXFConsoleRefuse("sorry, the line of %llu bytes %s", static_cast<unsigned long long>(length),
                      QORFLineRefusalText(QORTLineReader::Refusal::TooLong));
}

// Runs one line taken as typed at the "?- " prompt: a command line or a question. Its work is
// counted on a tally of its own, held while the line is handed on here.
void runLine(BUXCString* line) {
    TUJCWorkTally* tally = TUJCWorkTally::tally();
    if (tally) tally->setDoneNotice(lineWorkDone, nullptr);
    gLineWork = BUXTRef<TUJCWorkTally>::retain(tally);
    gLineAsked = line->chars()[0] != '/';
    bool remember = true;
    {
        TUJTWorkHold hold(tally);
        TUJTWorkScope scope(tally);
        if (!gLineAsked) {
            remember = runCommandLine(line);
        } else {
            QORFAskQuestion(line);
        }
    }
    if (remember && !gQuit.load()) BUXFConsoleHistoryAdd(line);
}

// Runs a command knowledge queued, its work counted on the queued commands' tally.
void runQueuedCommand(BUXBObject* queued) {
    if (!gQueuedWork) {
        TUJCWorkTally* tally = TUJCWorkTally::tally();
        if (tally) tally->setDoneNotice(lineWorkDone, nullptr);
        gQueuedWork = BUXTRef<TUJCWorkTally>::retain(tally);
    }
    TUJTWorkHold hold(gQueuedWork.get());
    TUJTWorkScope scope(gQueuedWork.get());
    QORFDispatchCommand(static_cast<DUVBTerm*>(queued));
}

// In a script the question before is closed once its turn is over and another line is about to
// run: what it might still be told (a provider joining its label, a ticker) is never printed
// under that line.
void closeQuestion() {
    if (!gShell.question) return;
    QORFCloseQuestion(gShell.question);
    gShell.question->release();
    gShell.question = nullptr;
}

// The -q text: echoed as the prompt shows a line, then run.
void runPendingQuestion() {
    BUXCString* line = gShell.pendingQuestion;
    gShell.pendingQuestion = nullptr;
    BUXFAutorelease(line);
    BUXFConsolePrintf("?- %s", line->chars());
    runLine(line);
}

// The program is quitting: the answers of the current question are no longer printed (a long
// stream ends at once), and the question is revoked so that its derivation stops instead of
// keeping the elementals busy while the substrate shuts down.
void endQuestion() {
    BUXFConsoleMuteLater();
    if (!gShell.question) return;
    DUVCBleep* revoke =
        DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, gShell.question, nullptr);
    if (revoke) gShell.substrate->message_target(revoke, gShell.questioner->guid());
}

// One pass with standard input not a terminal: each line is taken as if typed at the prompt once
// the line before has had its turn, and echoed as the prompt shows it. The end of input ends the
// session once the last line has had its turn.
void scriptedPass(bool& inputEnded) {
    if (gRead.load()) {
        BUXCString* line = nullptr;
        uint64_t length = 0;
        BUXTConsoleRead read = inputEnded ? BUXTConsoleRead::Ended : BUXFConsoleReadLine(&line, &length);
        if (read == BUXTConsoleRead::TooLong) {
            // "console.gets" waits on for a line it can take.
            refuseLongLine(length);
        } else if (read == BUXTConsoleRead::Line) {
            BUXFConsolePrintf(">- %s", line->chars());
            setReadString(line);
            gRead.store(false);
        } else if (read == BUXTConsoleRead::Ended) {
            // Nothing will answer the reader: the session ends.
            inputEnded = true;
            gQuit.store(true);
        } else {
            waitIdle();
        }
        return;
    }
    if (!turnIsOver()) {
        // The next line coming ends the wait as well: the turn is looked at again then, without
        // waiting for the questioner's wake. A line already there, or the input's end, waits for
        // the wake alone.
        if (!handOverChangedFiles()) {
            if (inputPending()) {
                BUXFConsoleWaitForWake(kTurnWaitMS);
            } else {
                BUXFConsoleWaitForInput(kTurnWaitMS);
            }
        }
        return;
    }
    // Commands the line queued (console.exec) as its turn ended run in that turn, before the next
    // line: the turn is looked at again after them.
    if (BUXBObject* queued = QORFQueuePop(gExecsQueue)) {
        runQueuedCommand(queued);
        return;
    }
    if (gShell.pendingQuestion) {
        closeQuestion();
        runPendingQuestion();
        return;
    }
    if (inputEnded) {
        gQuit.store(true);
        return;
    }
    BUXCString* line = nullptr;
    uint64_t length = 0;
    BUXTConsoleRead read = BUXFConsoleReadLine(&line, &length);
    if (read == BUXTConsoleRead::Ended) {
        inputEnded = true;
        return;
    }
    if (read == BUXTConsoleRead::TooLong) {
        refuseLongLine(length);
        return;
    }
    if (read == BUXTConsoleRead::Waiting) {
        if (!handOverChangedFiles()) waitIdle();
        return;
    }
    // A leading ESC, as a terminal's user would type it, is skipped; so is a line of blanks and
    // comments, without a word.
    if (line->chars()[0] == kKeyEscape) line = BUXCString::stringWithChars(line->chars() + 1);
    if (!line || holdsNothing(line->chars())) return;
    closeQuestion();
    BUXFConsolePrintf("?- %s", line->chars());
    runLine(line);
}

// One pass at a terminal: keys are polled, ESC opens the prompt. Lines pasted together are taken
// one at a time, each once the line before has had its turn.
void terminalPass(bool& pasted) {
    if (BUXBObject* queued = QORFQueuePop(gExecsQueue)) {
        runQueuedCommand(queued);
        return;
    }
    if (pendingQuestionReady()) {
        runPendingQuestion();
        return;
    }
    bool takeLine = false;
    if (pasted) {
        if (!turnIsOver()) {
            BUXFConsoleWaitForWake(kTurnWaitMS);
            return;
        }
        pasted = false;
        takeLine = BUXFConsoleInputWaiting();
    }
    if (!takeLine) {
        int key = BUXFConsoleIsKeyPressed();
        if (key == 0) {
            if (gRead.load()) {
                setReadString(nullptr);
                BUXCString* line = nullptr;
                if (BUXFConsolePrompt(BUX_STR(">- "), &line)) {
                    setReadString(line);
                    gRead.store(false);
                } else {
                    // End of input: the prompt opens again at a later pass.
                    BUXFSnoozeMS(5);
                }
            } else if (!handOverChangedFiles()) {
                waitIdle();
            }
            return;
        }
        if (key != kKeyEscape) {
            publishKeyPress(key);
            return;
        }
    }
    BUXCString* line = nullptr;
    if (!BUXFConsolePrompt(BUX_STR("?- "), &line)) {
        // The end-of-input key at an empty line ends the session as /bye does.
        if (BUXFConsolePromptEnded()) gQuit.store(true);
        return;
    }
    // More typed already: the rest of a paste, taken line by line.
    pasted = BUXFConsoleInputWaiting();
    if (line->length() > kBUXConsoleLineLimit) {
        refuseLongLine(line->length());
    } else if (line->length() != 0) {
        runLine(line);
    }
}

}  // namespace

void QORFQuitAtOnce() {
    gQuitAtOnce.store(true);
    gQuit.store(true);
    BUXFConsoleWake();
    BUXFConsoleEndWithin(kQuitGraceMS);
}

void QORFMainLoop() {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool();
    if (gShell.offloader) gShell.offloader->setCarry(&kLineWorkCarry);
    const bool scripted = !isatty(STDIN_FILENO);
    bool inputEnded = false;
    bool pasted = false;
    while (!gQuit.load()) {
        // Nobody reads the output any more: the session ends as an interrupt ends it.
        if (BUXFConsoleOutputGone()) {
            QORFQuitAtOnce();
            break;
        }
        if (scripted) {
            BUXBObject* popped = QORFQueuePop(gExecsQueue);
            if (popped) {
                runQueuedCommand(popped);
            } else {
                scriptedPass(inputEnded);
            }
        } else {
            terminalPass(pasted);
        }
        if (pool) pool->sink();
    }
    if (scripted && !gQuitAtOnce.load()) {
        // Ended in its turn: the answers already given are all written first.
        BUXFConsoleFlush();
    } else {
        // Ended at once: an output nobody reads does not hold the program.
        BUXFConsoleEndWithin(kQuitGraceMS);
    }
    endQuestion();
    if (gShell.offloader) gShell.offloader->setCarry(nullptr);
    gLineWork = nullptr;
    gQueuedWork = nullptr;
    if (pool) pool->sink();
}
