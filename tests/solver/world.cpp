/*
 * Builds the in-process engine that the solver tests drive, and the elementals that record what
 * passes through it. The elementals' handlers store what they receive under a mutex of their own,
 * and the test thread reads it back through getters that return copies under the same mutex. World
 * starts a substrate, attaches a questioner and an observer, and talks to them in messages. A test
 * loads knowledge, asks a question and collects the answers by the context that ask() returned.
 * Since messages are handled asynchronously, World waits either by running an empty job on one
 * elemental or by polling against a deadline.
 */
#include "world.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>

#include "active/work_tally.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/stream.h"
#include "bux/toolbox.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/goal_solving.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(SolverTestQuestioner, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(SolverTestObserver, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(SolverTestProvider, &BUXPEncodable);

// Both objects are retained because the test reads them long after this call has returned. A
// publication lacking either one is dropped, so conclusionsFor() can compare contexts without a
// null check.
void SolverTestQuestioner::onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) {
    if (!statement || !context) return;
    std::lock_guard<std::mutex> guard(iMutex);
    iConclusions.emplace_back(BUXTRef<DUVCContext>::retain(context), BUXTRef<DUVCStatement>::retain(statement));
}

void SolverTestQuestioner::onRevoking(DUVCContext*) {
    std::lock_guard<std::mutex> guard(iMutex);
    iRevokings++;
}

// A reply unpacked from a set must not count again, so it is counted only while iInReplies is
// false. A set of three replies followed by a single one gives 2 messages, not 4 or 5.
void SolverTestQuestioner::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) {
    if (!iInReplies) {
        std::lock_guard<std::mutex> guard(iMutex);
        iReplyMessages++;
    }
    super::onReceivedReply_withSource(reply, source);
}

void SolverTestQuestioner::onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) {
    {
        std::lock_guard<std::mutex> guard(iMutex);
        iReplyMessages++;
    }
    // The flag tells onReceivedReply_withSource that its replies come out of a set. The earlier
    // value is put back rather than false, so a nested call would not clear it too early. The
    // mutex is already released here because the handlers reached through the base class lock it
    // again, and a std::mutex cannot be locked twice by one thread.
    bool was = iInReplies;
    iInReplies = true;
    super::onReceivedReplies_withSource(replies, source);
    iInReplies = was;
}

int SolverTestQuestioner::replyMessages() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iReplyMessages;
}

size_t SolverTestQuestioner::conclusionCount() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iConclusions.size();
}

int SolverTestQuestioner::revokings() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iRevokings;
}

std::vector<BUXTRef<DUVCStatement>> SolverTestQuestioner::conclusionsFor(DUVCContext* context) {
    std::lock_guard<std::mutex> guard(iMutex);
    std::vector<BUXTRef<DUVCStatement>> found;
    // Contexts are matched by comparison and not by pointer, so another object that compares equal
    // finds the same conclusions. The order of publication is kept, and repeated conclusions stay
    // in.
    for (auto& [c, s] : iConclusions)
        if (c->compareTo(context) == 0) found.push_back(s);
    return found;
}

void SolverTestObserver::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) {
    BUXCObjectDeque* statements = squib ? squib->statements() : nullptr;
    if (!statements) return;
    std::lock_guard<std::mutex> guard(iMutex);
    // One entry is stored for each statement, with a placeholder when it has no text, so the
    // number of entries equals the number of statements published.
    for (uint64_t i = 0; i < statements->count(); ++i) {
        BUXCString* text = statements->fetchAtIndex(i)->toString();
        iPublished.push_back(text ? text->chars() : "<none>");
    }
}

void SolverTestObserver::onReceivedQuery_withSource(DUVCQuery*, BUXCGuid*) {
    std::lock_guard<std::mutex> guard(iMutex);
    iQueries++;
}

void SolverTestObserver::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    std::lock_guard<std::mutex> guard(iMutex);
    // A missing reply, or one without statements, is stored as 0, so the sizes stay in step with
    // the replies received.
    iReplySizes.push_back(reply && reply->statements() ? reply->statements()->count() : 0);
}

// Counts the message, then lets the base class hand out its queries. The inner scope ends the lock
// first, since onReceivedQuery_withSource takes the same mutex for each query.
void SolverTestObserver::onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) {
    {
        std::lock_guard<std::mutex> guard(iMutex);
        iTogether++;
    }
    super::onReceivedQueries_withSource(queries, source);
}

void SolverTestObserver::onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) {
    {
        std::lock_guard<std::mutex> guard(iMutex);
        iTogether++;
    }
    super::onReceivedReplies_withSource(replies, source);
}

void SolverTestObserver::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    std::lock_guard<std::mutex> guard(iMutex);
    iScrapped += awaiting ? awaiting->count() : 0;
}

uint64_t SolverTestObserver::scrapped() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iScrapped;
}

int SolverTestObserver::together() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iTogether;
}

// Returns null when the allocation or the initialiser fails. The result is autoreleased, so a
// caller that needs it for longer must hold a reference of its own.
SolverTestProvider* SolverTestProvider::providerWithLabel(const char* label) {
    SolverTestProvider* made = alloc();
    BUXCString* text = BUXCString::stringWithChars(label);
    made = made ? static_cast<SolverTestProvider*>(
                      made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), text, nullptr, nullptr))
                : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

void SolverTestProvider::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    BUXCString* text = query->predicate()->toString();
    std::string goal = text ? text->chars() : "";
    double age = BUXFNowInS() - query->stp();
    // Marks the goal text instead of failing here, so the test sees the problem in goals(). A ttl
    // of 15 with a stamp 0.2 s old leaves the goal as it is; a ttl of 0, or a stamp 11 s old, adds
    // the mark. One second of lead is allowed for a stamp slightly ahead of this clock.
    if (!(query->ttl() > 0.0f && query->ttl() <= 15.0f) || age < -1.0 || age > 10.0) goal += " ttl?";
    std::lock_guard<std::mutex> guard(iMutex);
    iQueries++;
    iGoals.push_back(goal);
}

std::vector<std::string> SolverTestProvider::goals() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iGoals;
}

void SolverTestProvider::onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source) {
    {
        std::lock_guard<std::mutex> guard(iMutex);
        iTogether++;
    }
    super::onReceivedQueries_withSource(queries, source);
}

void SolverTestProvider::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    std::lock_guard<std::mutex> guard(iMutex);
    iScrapped += awaiting ? awaiting->count() : 0;
}

void SolverTestProvider::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid*) {
    if (!shift || !(shift->flags() & kDUVShiftConsumer)) return;
    std::lock_guard<std::mutex> guard(iMutex);
    // One character is appended for each consumer, joined ones first: a shift with two attached
    // and one detached adds "++-". A missing list adds nothing.
    iConsumerShifts.append(shift->attached() ? shift->attached()->count() : 0, '+');
    iConsumerShifts.append(shift->detached() ? shift->detached()->count() : 0, '-');
    // The tally is read here because it belongs to the work being carried out at this moment;
    // asking later from the test thread would not give the one this shift was received under.
    if (shift->detached() && shift->detached()->count() != 0) iLeavingTallies.push_back(TUJFCurrentWorkTally());
}

std::vector<const void*> SolverTestProvider::leavingTallies() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iLeavingTallies;
}

std::string SolverTestProvider::consumerShifts() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iConsumerShifts;
}

uint64_t SolverTestProvider::scrapped() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iScrapped;
}

int SolverTestProvider::queries() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iQueries;
}

int SolverTestProvider::together() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iTogether;
}

std::vector<size_t> SolverTestObserver::replySizes() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iReplySizes;
}

std::vector<std::string> SolverTestObserver::published() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iPublished;
}

int SolverTestObserver::queries() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iQueries;
}

namespace solvertest {
namespace {

BUXCString* str(const char* text) {
    return BUXCString::stringWithChars(text);
}

// An empty job. What matters is that it runs, since settle() uses it as a marker behind the work
// already queued for an elemental.
bool nothing(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
             BUXBObject*) {
    return true;
}

// Carries the running result through the plain context pointer of the list iteration.
struct Loading {
    DUVCSubstrate* substrate;
    size_t loaded;
    bool failed;
};

// A manifesto that fails does not stop the iteration; the others are still loaded, and the failure
// is remembered for loadManifestos().
void loadOne(BUXBObject* manifesto, void* context) {
    auto* loading = static_cast<Loading*>(context);
    if (loading->substrate->load(static_cast<DUVCManifesto*>(manifesto)))
        loading->loaded++;
    else
        loading->failed = true;
}

}  // namespace

// Terms are joined with " , " and the value is rounded to two decimals, so 0.804 prints as 0.80.
// Without terms the two brackets meet with both their spaces: "(  ) := 1.00". Tests compare these
// lines literally, so any change of spacing breaks them.
std::string answerLine(DUVCStatement* statement) {
    std::string line = "( ";
    DUVCList* terms = statement->terms();
    for (uint64_t i = 0; i < terms->count(); ++i) {
        if (i) line += " , ";
        BUXCString* text = terms->fetchAtIndex(i)->toString();
        line += text ? text->chars() : "<none>";
    }
    char value[32];
    std::snprintf(value, sizeof value, " ) := %.2f", static_cast<double>(statement->value()));
    return line + value;
}

// The substrate must exist before anything can be attached. If it cannot be made, the constructor
// returns with the other pointers still null and ok() answers false, so tests must check ok()
// before any other call.
World::World(WorldSetup setup) {
    DUVTSubstrateSetup substrateSetup = kSubstrateSetup;
    substrateSetup.mRuntime.mScheduler.mThreads = setup.threads;
    substrateSetup.mRuntime.mScheduler.mCPUMask = 0;
    BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(4);
    options->storeReal_forKey(setup.ttl, str("ttl"));
    DUVCSubstrate* substrate = DUVCSubstrate::alloc();
    iSubstrate = substrate ? substrate->initWithSetup_andOptions(&substrateSetup, options) : nullptr;
    if (!iSubstrate) return;
    SolverTestQuestioner* questioner = SolverTestQuestioner::alloc();
    if (questioner)
        questioner = static_cast<SolverTestQuestioner*>(
            questioner->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr, str("questioner"), nullptr));
    iQuestioner = questioner;
    SolverTestObserver* observer = SolverTestObserver::alloc();
    if (observer)
        observer = static_cast<SolverTestObserver*>(
            observer->initWithGuid_alias_labels_andProperties(BUXCGuid::staticGuid(), str("spy"), nullptr, nullptr));
    iObserver = observer;
    // iElementals is the number of elementals that the substrate should list. Only successful
    // attachments count, because the load and kindle waits compare the listing with this number.
    if (iQuestioner && iSubstrate->attach_async(iQuestioner, false)) iElementals++;
    if (iObserver && iSubstrate->attach_async(iObserver, false)) iElementals++;
    // Waits for both elementals to work off what attaching sent them, so a test starts with a
    // quiet engine.
    if (iQuestioner) settle(iQuestioner);
    if (iObserver) settle(iObserver);
}

// The substrate is shut down while the questioner and observer are still held, because its workers
// may be running their handlers until then. The substrate itself is released last.
World::~World() {
    if (iSubstrate) iSubstrate->shutdown();
    if (iQuestioner) iQuestioner->release();
    if (iObserver) iObserver->release();
    if (iSubstrate) iSubstrate->release();
}

// The final false asks for a call that is not asynchronous, so this returns only after the empty
// job has run for the elemental. It needs a substrate, so it must not be called when ok() is
// false.
void World::settle(DUVBElemental* elemental) {
    iSubstrate->scheduler()->schedule_withCode_function_argument_async(elemental->guid(), BUXTCode{}, nothing, nullptr,
                                                                      false);
}

namespace {

// Atomic because solvers may be visited on several workers at once, each adding its own count.
std::atomic<uint64_t> gAskerRecords{0};

// Counts, on the solver's own worker, the records it keeps for askers.
bool countAskerRecords(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                       BUXCDictionary*, BUXBObject*) {
    // The job is scheduled for every active object, so those that are not solvers pass through
    // without counting.
    if (!object || !object->isSubclassOfClass(DUVBBFSolver::staticClass())) return true;
    DUVTBFSolverPrivate* solver = static_cast<DUVBBFSolver*>(object)->solverPrivate();
    if (!solver) return true;
    uint64_t count = 0;
    solver->queries.forEach([&](DUVCBFSolverQuery* record) {
        // A record with a context serves an asker; one without it is left out of the count.
        if (record->context()) ++count;
    });
    // Records of questions that ended, out of the tables but not let go of yet.
    for (const DUVTBFSolverDrop& drop : solver->drops)
        for (size_t i = drop.mNext; i < drop.mRecords.size(); ++i)
            if (drop.mRecords[i]->context()) ++count;
    gAskerRecords += count;
    return true;
}

std::atomic<uint64_t> gKeptGoals{0};
std::atomic<uint64_t> gKeptWaiting{0};

// Counts, on the solver's own worker, the goals and waiting branches its records keep.
bool countKeptGoals(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                    BUXCDictionary*, BUXBObject*) {
    if (!object || !object->isSubclassOfClass(DUVBBFSolver::staticClass())) return true;
    DUVTBFSolverPrivate* solver = static_cast<DUVBBFSolver*>(object)->solverPrivate();
    if (!solver) return true;
    uint64_t goals = 0;
    uint64_t waiting = 0;
    solver->queries.forEach([&](DUVCBFSolverQuery* record) {
        DUVTBFSolverGoalList::Waiting branch;
        // Steps only through the positions in use, until the returned index reaches goalCount(). A
        // whole goal is looked for first, so a position counts as a goal or as a waiting branch
        // but never as both.
        for (uint64_t i = record->nextGoalInUse(0); i < record->goalCount(); i = record->nextGoalInUse(i + 1)) {
            if (record->goalAtIndex(i))
                ++goals;
            else if (record->waitingAtIndex(i, &branch))
                ++waiting;
        }
    });
    gKeptGoals += goals;
    gKeptWaiting += waiting;
    return true;
}

}  // namespace

double waitClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The counter is cleared first and read after a scheduling call that is not asynchronous, so the
// visits have added their counts by then. It is shared by all worlds in the process, so two calls
// must not overlap.
uint64_t World::askerRecords() {
    gAskerRecords = 0;
    iSubstrate->scheduler()->scheduleAllWithCode_function_argument_async(BUXTCode{}, countAskerRecords, nullptr, false);
    return gAskerRecords;
}

// Works as askerRecords() does, with two counters cleared before one pass over the solvers.
World::KeptGoals World::keptGoals() {
    gKeptGoals = 0;
    gKeptWaiting = 0;
    iSubstrate->scheduler()->scheduleAllWithCode_function_argument_async(BUXTCode{}, countKeptGoals, nullptr, false);
    return KeptGoals{gKeptGoals, gKeptWaiting};
}

bool World::loadManifestos(BUXCObjectList* manifestos) {
    if (!manifestos) return false;
    Loading loading{iSubstrate, 0, false};
    manifestos->iterateWithFunction_andContext(loadOne, &loading);
    if (loading.failed) return false;
    // The target accumulates over the life of the world: two elementals from the constructor and
    // three manifestos loaded now make the wait end at 5. A later load of one waits for 6.
    iElementals += loading.loaded;
    // Loads attach asynchronously: wait until every elemental is listed.
    double until = waitClock() + 10.0;
    // Polls every 2 ms for at most 10 seconds, on the monotonic clock, so a held test clock cannot
    // stall the wait.
    while (waitClock() < until) {
        BUXCObjectDeque* all = iSubstrate->listAll();
        if (all && all->count() >= iElementals) return true;
        BUXFSnoozeMS(2);
    }
    return false;
}

// A null from the reader, the stream or the parse ends in false, the last because loadManifestos()
// refuses a null list. The reader's error text is not passed on.
bool World::load(const std::string& text) {
    DUVCReader* reader = DUVCReader::reader();
    BUXCMemoryIO* memory =
        BUXCMemoryIO::memoryWithBytes_length(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    BUXCString* error = nullptr;
    return reader && memory && loadManifestos(reader->readFromStream_source_error(memory, str("test"), &error));
}

bool World::loadFile(const std::string& path) {
    DUVCReader* reader = DUVCReader::reader();
    BUXCString* error = nullptr;
    return reader && loadManifestos(reader->readFromPath_error(str(path.c_str()), &error));
}

// The elementals are listed before freezing, and their count can be handed to kindle() as it is. A
// failure gives -1, which kindle() refuses.
int World::freeze(const std::string& folder) {
    BUXCObjectDeque* frozen = iSubstrate->list();
    if (!frozen || !iSubstrate->freeze(str(folder.c_str()))) return -1;
    return static_cast<int>(frozen->count());
}

// A negative count is refused before the folder is touched. The target is raised only once
// kindling has succeeded, so a failed attempt does not make later waits expect elementals that
// never come.
bool World::kindle(const std::string& folder, int expected) {
    if (expected < 0 || !iSubstrate->kindle(str(folder.c_str()))) return false;
    iElementals += static_cast<size_t>(expected);
    double until = waitClock() + 10.0;
    while (waitClock() < until) {
        BUXCObjectDeque* all = iSubstrate->listAll();
        if (all && all->count() >= iElementals) return true;
        BUXFSnoozeMS(2);
    }
    return false;
}

void World::observe(const char* label) {
    BUXCString* name = str(label);
    SolverTestObserver* observer = iObserver;
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, nullptr, name);
    iSubstrate->message_target(bleep, observer->guid());
    // Without this wait, a squib published right after the call could arrive before the observer
    // knows the label and go unrecorded.
    settle(observer);
}

// Returns null when the text does not read as a question. It does not wait for the questioner:
// conclusions arrive later and are found by the returned context, which is also what revoke()
// needs.
DUVCContext* World::ask(const char* question) {
    DUVCReader* reader = DUVCReader::reader();
    BUXCString* error = nullptr;
    DUVCPredicates* goals = reader ? reader->readInquiringFromString_error(str(question), &error) : nullptr;
    DUVCPrototype* prototype = goals ? DUVCPrototype::prototypeWithPredicates(goals) : nullptr;
    if (!prototype) return nullptr;
    DUVCContext* context = DUVCContext::context();
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepAddCode, context, prototype);
    iSubstrate->message_target(bleep, iQuestioner->guid());
    return context;
}

void World::revoke(DUVCContext* context) {
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(kDUVBleepRemoveCode, context, nullptr);
    iSubstrate->message_target(bleep, iQuestioner->guid());
    // When this returns, the questioner has handled the removal, so the test can look at its
    // effects at once.
    settle(iQuestioner);
}

// Returns the distinct lines in order of first arrival. Running out of time is not reported as an
// error: the caller gets the lines there are and compares them with what it expected.
std::vector<std::string> World::answers(DUVCContext* context, size_t expected, bool hasVariables, double timeout) {
    std::vector<std::string> lines;
    // Rebuilds the lines from scratch on each run, because conclusions keep arriving between runs.
    // Three conclusions that print as "( ann ) := 1.00" twice and "( bob ) := 1.00" once give two
    // lines.
    auto collect = [&] {
        lines.clear();
        std::set<std::string> seen;
        for (auto& statement : iQuestioner->conclusionsFor(context)) {
            if (hasVariables && !(statement->value() > 0.0f)) continue;
            std::string line = answerLine(statement.get());
            if (seen.insert(line).second) lines.push_back(line);
        }
    };
    double until = waitClock() + timeout;
    // The body runs at least once, even with a timeout of 0. The count covers the conclusions of
    // every question, so reaching it only makes a look worthwhile; the number of distinct lines
    // for this context decides.
    do {
        // the lines are made only once enough conclusions arrived
        if (iQuestioner->conclusionCount() >= expected) {
            collect();
            if (lines.size() >= expected) break;
        }
        BUXFSnoozeMS(5);
    } while (waitClock() < until);
    // anything more than expected arrives soon after
    BUXFSnoozeMS(expected ? 100 : 300);
    collect();
    return lines;
}

}  // namespace solvertest
