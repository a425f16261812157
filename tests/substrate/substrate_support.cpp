#include "substrate_support.h"

#include <chrono>
#include <thread>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/deque.h"
#include "reasoning/terms/statement.h"

namespace sub {

BUX_IMPLEMENT_CLASS(Recorder);
BUX_IMPLEMENT_CLASS(TestHolder);
// Both are made by name (a manifesto's class, a frozen folder, the "lettered" option) like the
// elementals they stand in for.
DUV_ELEMENTAL_STANDS_ALONE(Recorder);
DUV_ELEMENTAL_STANDS_ALONE(TestHolder);

namespace {

std::mutex gHoldersMutex;
// Strong references: a listed holder outlives the substrate that made it, until forget() drops the
// list.
std::vector<BUXTRef<TestHolder>> gHolders;

std::string statementText(DUVCStatement* statement) {
    // The printed statement without its truth value.
    BUXCString* printed = statement ? statement->toString() : nullptr;
    std::string text = printed ? printed->chars() : "?";
    // Cuts at the first " :=", so a fact on ann compares as "likes(ann)". Without that mark,
    // find() gives npos and the whole text is kept.
    return text.substr(0, text.find(" :="));
}

bool settleFunction(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                    BUXBObject*) {
    return true;
}

}  // namespace

std::string text(BUXCString* string) { return string ? string->chars() : ""; }

std::string text(BUXCGuid* guid) {
    BUXCString* printed = guid ? guid->toString() : nullptr;
    return printed ? printed->chars() : "";
}

BUXCString* str(const char* chars) { return BUXCString::stringWithChars(chars); }

// --- recorder ---

Recorder* Recorder::make(const char* label, const char* alias) {
    Recorder* recorder = alloc();
    if (!recorder) return nullptr;
    // The recorder is autoreleased, so a caller that needs it beyond the pool must hold a
    // reference. A missing label or alias is passed on as null, not as an empty string.
    return BUXFAutorelease(static_cast<Recorder*>(recorder->initWithGuid_label_alias_andProperties(
        BUXCGuid::staticGuid(), label ? str(label) : nullptr, alias ? str(alias) : nullptr, nullptr)));
}

void Recorder::add(const Event& event) {
    std::lock_guard<std::mutex> guard(iMutex);
    iEvents.push_back(event);
    // Wakes all waiters, as each may wait for a different kind or count.
    iChanged.notify_all();
}

std::vector<Event> Recorder::events() {
    std::lock_guard<std::mutex> guard(iMutex);
    // Returns a copy, so a test can walk it while hooks go on appending.
    return iEvents;
}

size_t Recorder::count(char kind) {
    std::lock_guard<std::mutex> guard(iMutex);
    size_t n = 0;
    for (const Event& event : iEvents) n += event.mKind == kind;
    return n;
}

bool Recorder::waitFor(char kind, size_t n, int ms) {
    std::unique_lock<std::mutex> guard(iMutex);
    // The predicate is tested before any waiting, so events recorded earlier count and a time-out
    // yields false. It counts by itself because count() would lock iMutex again, which this thread
    // already holds.
    return iChanged.wait_for(guard, std::chrono::milliseconds(ms), [&] {
        size_t seen = 0;
        for (const Event& event : iEvents) seen += event.mKind == kind;
        return seen >= n;
    });
}

std::vector<std::string> Recorder::taken() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iTaken;
}

void Recorder::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) {
    bool attached = shift->attached()->count() != 0;
    add({'h', text(shift->label()), text(source), shift->flags(), attached});
}

void Recorder::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) {
    add({'x', text(scrap->label()), text(source), static_cast<uint32_t>(scrap->awaiting()->count()), false});
}

void Recorder::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) {
    add({'r', text(reply->label()), text(source), static_cast<uint32_t>(reply->statements()->count()), false});
}

void Recorder::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) {
    // Sleeps before recording and without the lock: the 'q' event appears only once the delay is
    // over, and other threads can still record meanwhile.
    if (uint32_t delay = mQueryDelayUS.load()) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    add({'q', text(query->label()), text(source), 1, false});
}

void Recorder::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) {
    add({'s', text(squib->label()), text(source), static_cast<uint32_t>(squib->statements()->count()), false});
}

void Recorder::onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) {
    add({'b', "", text(source), bleep->uid(), false});
}

void Recorder::onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) {
    add({'f', text(flash->functor()->label()->value()), text(source), 0, false});
}

bool Recorder::onAssertedStatement(DUVCStatement* statement) {
    if (!mTakesStatements) return false;
    std::string printed = statementText(statement);
    // The term must be the whole argument list: "ann" accepts "likes(ann)" but refuses "likes(ann,
    // bob)". A refused statement leaves no event.
    if (!mTakeTerm.empty() && printed.find("(" + mTakeTerm + ")") == std::string::npos) return false;
    {
        // The text is stored before the 'A' event, so a test woken by that event finds it in
        // taken(). The block ends before add(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(iMutex);
        iTaken.push_back(printed);
    }
    add({'A', text(statement->label()), "", 1, false});
    return true;
}

bool Recorder::onRepealedStatement(DUVCStatement* statement) {
    if (!mTakesRepeals) return false;
    add({'R', text(statement->label()), "", 1, false});
    return true;
}

bool Recorder::onLoadingKnowledge(DUVCKnowledge* knowledge) {
    // Noted before the refusal below, so an offer that is turned down updates it too.
    if (substrate()) mSubstrateRefs = substrate()->retainCount();
    if (!mTakesKnowledge) return false;
    {
        // One lock spans the whole block of knowledge, so its statements stay adjacent in iTaken;
        // it is released before add() locks again.
        std::lock_guard<std::mutex> guard(iMutex);
        BUXCObjectDeque* statements = knowledge->statements();
        for (uint64_t i = 0; i < statements->count(); i++) {
            iTaken.push_back(statementText(static_cast<DUVCStatement*>(statements->atIndex(i))));
        }
    }
    add({'L', text(knowledge->label()), "", static_cast<uint32_t>(knowledge->statements()->count()), false});
    return true;
}

bool Recorder::onDefinedPrototype(DUVCPrototype*) {
    if (!mTakesRules) return false;
    add({'D', "", "", 1, false});
    return true;
}

bool Recorder::onRevokedPrototype(DUVCPrototype*) {
    if (!mTakesRules) return false;
    add({'V', "", "", 1, false});
    return true;
}

void Recorder::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    // Assigned rather than added, so earlier contents of these three fields are replaced.
    stats->mKnowledges = 1;
    stats->mStatements = mStatements;
    stats->mPrototypes = mPrototypes;
}

void Recorder::onTicked(uint32_t timer) { add({'t', "", "", timer, false}); }
void Recorder::onPulsated() { add({'p', "", "", 0, false}); }
void Recorder::onAttached() { add({'a', "", "", 0, false}); }
void Recorder::onDetached() { add({'d', "", "", 0, false}); }

// --- holder ---

TestHolder* TestHolder::initWithManifesto(DUVCManifesto* manifesto) {
    // A failed base initialisation returns before the holder is listed, so made() never shows it.
    if (!DUVBElemental::initWithManifesto(manifesto)) return nullptr;
    mTakesStatements = true;
    mTakesKnowledge = true;
    if (DUVCKnowledge* knowledge = manifesto->knowledge()) {
        BUXCObjectDeque* statements = knowledge->statements();
        for (uint64_t i = 0; i < statements->count(); i++) {
            iInitial.push_back(statementText(static_cast<DUVCStatement*>(statements->atIndex(i))));
        }
    }
    // Listing comes last: a test that finds the holder through made() sees its flags and iInitial
    // complete. held() can then read iInitial without a lock, since nothing changes it afterwards.
    std::lock_guard<std::mutex> guard(gHoldersMutex);
    gHolders.push_back(BUXTRef<TestHolder>::retain(this));
    return this;
}

std::vector<std::string> TestHolder::held() {
    std::vector<std::string> all = iInitial;
    for (const std::string& statement : taken()) all.push_back(statement);
    return all;
}

std::vector<BUXTRef<TestHolder>> TestHolder::made() {
    std::lock_guard<std::mutex> guard(gHoldersMutex);
    // The copied references keep the holders alive for the caller even after forget().
    return gHolders;
}

void TestHolder::forget() {
    std::lock_guard<std::mutex> guard(gHoldersMutex);
    gHolders.clear();
}

// --- terms and messages ---

DUVCStatement* fact(const char* label, const char* term, float value) {
    DUVCList* terms = DUVCList::listWithTerms(DUVCSymbol::symbolWithValue(str(term)), nullptr);
    return DUVCStatement::statementWithLabel_terms_andValue(str(label), terms, value);
}

DUVCSquib* squib(const char* label, std::initializer_list<const char*> terms) {
    BUXCObjectDeque* statements = BUXCObjectDeque::dequeWithCapacity(terms.size());
    // Each term becomes its own statement, so three terms are recorded as one 's' event with value
    // 3.
    for (const char* term : terms) statements->append(fact(label, term));
    return DUVCSquib::squibWithLabel_statements_andTTL(str(label), statements, 15.0f);
}

DUVCQuery* query(const char* label, const char* term) {
    DUVCList* terms = DUVCList::listWithTerms(DUVCSymbol::symbolWithValue(str(term)), nullptr);
    return DUVCQuery::queryWithPredicate_context_andTTL(DUVCPredicate::predicateWithLabel_terms(str(label), terms),
                                                        DUVCContext::context(), 15.0f);
}

DUVCReply* reply(const char* label, std::initializer_list<const char*> terms) {
    BUXCObjectArray* statements = BUXCObjectArray::arrayWithCapacity(terms.size());
    for (const char* term : terms) statements->append(fact(label, term));
    return DUVCReply::replyWithLabel_statements_context_andTTL(str(label), statements, DUVCContext::context(), 15.0f);
}

DUVCScrap* scrap(const char* label, uint32_t contexts) {
    BUXCObjectArray* awaiting = BUXCObjectArray::arrayWithCapacity(contexts);
    // Only the number of contexts shows up in a recorder: scrap("likes", 2) arrives as an 'x'
    // event with value 2.
    for (uint32_t i = 0; i < contexts; i++) awaiting->append(DUVCContext::context());
    return DUVCScrap::scrapWithLabel_awaiting(str(label), awaiting);
}

// --- fixture ---

void SubstrateTest::SetUp() {
    TestHolder::forget();
    mSetup = kSubstrateSetup;
    mSetup.mRuntime.mScheduler.mCPUMask = 0;
    mSetup.mRuntime.mScheduler.mSpins = 50;
    mSetup.mRuntime.mOffloader.mCPUMask = 0;
}

void SubstrateTest::TearDown() {
    // Shutdown precedes the release, and the holders are forgotten last so that any made up to
    // then are dropped too. A test that never called make() has no substrate here.
    if (mSubstrate) mSubstrate->shutdown();
    mSubstrate = nullptr;
    TestHolder::forget();
}

DUVCSubstrate* SubstrateTest::make(uint32_t pulse, BUXCDictionary* options, uint32_t burstSize, float burstTimeout) {
    // The previous substrate is shut down and released before its successor is built, so one test
    // may call make() repeatedly.
    if (mSubstrate) mSubstrate->shutdown();
    mSubstrate = nullptr;
    mSetup.mPulse = pulse;
    mSetup.mBurstSize = burstSize;
    mSetup.mBurstTimeout = burstTimeout;
    DUVCSubstrate* substrate = DUVCSubstrate::alloc();
    // adopt() takes over the reference from alloc without another retain. If allocation or
    // initialisation fails, mSubstrate stays null and make() returns null, which callers should
    // check.
    mSubstrate = BUXTRef<DUVCSubstrate>::adopt(substrate ? substrate->initWithSetup_andOptions(&mSetup, options) : nullptr);
    return mSubstrate.get();
}

Recorder* SubstrateTest::attached(const char* label, const char* alias) {
    Recorder* recorder = Recorder::make(label, alias);
    // The false asks for a synchronous attach. EXPECT is used because gtest's fatal ASSERT macros
    // need a function returning void; after a failure the test therefore carries on.
    EXPECT_TRUE(mSubstrate->attach_async(recorder, false));
    return recorder;
}

void SubstrateTest::settle() {
    // The final false makes the call block until the broadcast group has been served; the function
    // itself does nothing, as only the waiting matters.
    mSubstrate->scheduler()->coalesce_withFunction_argument_sequentially_async(mSubstrate->broadcastGroup(),
                                                                               settleFunction, nullptr, false, false);
}

}  // namespace sub
