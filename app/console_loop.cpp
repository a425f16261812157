// The console main loop, the console primitives and the file watcher's callback.
#include "app/console_loop.h"

#include <mutex>

#include "app/commands.h"
#include "app/questioner.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/fs.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/terms.h"

namespace {

constexpr int kKeyEscape = 27;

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
            BUXFConsolePrintf("sorry, out of memory.");
            continue;
        }
        tuple->retain();
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandReload, BUXTCode{}, tuple, path)) {
            tuple->release();
            BUXFConsolePrintf("sorry, out of memory.");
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
        BUXFConsolePrintf("Out of memory");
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
        BUXFConsolePrintf("this primitive can only be used when offloaded");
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
        BUXFConsolePrintf("console.exec : term can only be an atom or a functor");
        return answerWithTerms(predicate, results, 0.0f);
    }
    if (!QORFQueuePush(gExecsQueue, term)) return kBUXStatusNoMemory;
    BUXFConsoleWake();
    return answerWithTerms(predicate, results, 1.0f);
}

void QROFFileChangedCB(BUXBFSEntry* entry, void*) {
    if (entry && entry->fullPath() && QORFQueuePush(gRLoadQueue, entry->fullPath())) BUXFConsoleWake();
}

// --- Questions ------------------------------------------------------------------------------

void QORFAskQuestion(BUXCString* line) {
    BUXCString* error = nullptr;
    DUVCPredicates* predicates = gShell.reader->readWholeInquiringFromString_error(line, &error);
    DUVCPrototype* prototype = predicates ? DUVCPrototype::prototypeWithPredicates(predicates) : nullptr;
    if (!prototype) {
        BUXFConsolePrintf("sorry, %s", error ? error->chars() : "unknown error");
        return;
    }
    BUXCGuid* questioner = gShell.questioner->guid();
    if (gShell.question) {
        DUVCBleep* revoke = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 2, 0), gShell.question, nullptr);
        if (revoke) gShell.substrate->message_target(revoke, questioner);
        gShell.question->release();
        gShell.question = nullptr;
    }
    DUVCContext* context = DUVCContext::context();
    if (!context) {
        BUXFConsolePrintf("sorry, out of memory.");
        return;
    }
    gShell.question = context;
    context->retain();
    DUVCBleep* derive = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 1, 0), context, prototype);
    if (derive) gShell.substrate->message_target(derive, questioner);
}

// --- The loop -------------------------------------------------------------------------------

namespace {

// How long an idle pass waits for a key or a wake: a line asked for by "console.gets" and a
// changed file wake the loop at once, and these bound the wait all the same. A -q question
// waiting for the command line's files is looked at more often.
constexpr uint32_t kIdleWaitMS = 150;
constexpr uint32_t kStartupWaitMS = 5;

// Waits for the next key, queued command, line request or changed file, or for a while.
void waitIdle() {
    BUXFConsoleWaitForInput(gShell.pendingQuestion ? kStartupWaitMS : kIdleWaitMS);
}

// The program is quitting: the answers of the current question are no longer printed (a long
// stream ends at once), and the question is revoked so that its derivation stops instead of
// keeping the elementals busy while the substrate shuts down.
void endQuestion() {
    BUXFConsoleMuteLater();
    if (!gShell.question) return;
    DUVCBleep* revoke =
        DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, 2, 0), gShell.question, nullptr);
    if (revoke) gShell.substrate->message_target(revoke, gShell.questioner->guid());
}

}  // namespace

void QORFMainLoop() {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool();
    while (!gQuit.load()) {
        BUXBObject* popped = QORFQueuePop(gExecsQueue);
        DUVBTerm* term = popped ? static_cast<DUVBTerm*>(popped) : nullptr;
        bool question = pendingQuestionReady();
        bool takeLine = false;
        if (!question && !term) {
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
            } else if (key != kKeyEscape) {
                publishKeyPress(key);
            } else {
                takeLine = true;
            }
        }
        if (question || term || takeLine) {
            BUXCString* line = nullptr;
            if (question) {
                line = gShell.pendingQuestion;
                gShell.pendingQuestion = nullptr;
                BUXFAutorelease(line);
                BUXFConsolePrintf("?- %s", line->chars());
            } else if (!term) {
                if (!BUXFConsolePrompt(BUX_STR("?- "), &line) || line->length() == 0) line = nullptr;
            }
            bool remember = true;
            if (term) {
                QORFDispatchCommand(term);
            } else if (line && line->chars()[0] == '/') {
                remember = runCommandLine(line);
            } else if (line) {
                QORFAskQuestion(line);
            }
            if (line && remember && !gQuit.load()) BUXFConsoleHistoryAdd(line);
        }
        if (pool) pool->sink();
    }
    endQuestion();
    if (pool) pool->sink();
}
