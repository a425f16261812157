/*
 * Drives fact holders on a live substrate and turns their answers into text that tests can
 * compare. World joins a substrate and a probe; a test attaches a holder, makes the probe consume
 * a label and asks under the probe's guid, and the probe stores what is delivered to it. Because
 * the work happens on other threads, replies are read only after settling, which sends empty
 * synchronous items through the holder's worker and then the probe's. The text helpers share one
 * knowledge reader behind one mutex.
 */
#include "holders/holders_support.h"

#include <cstring>

#include "bux/array.h"
#include "bux/binary_coder.h"
#include "bux/list.h"
#include "bux/pointer.h"
#include "bux/stream.h"
#include "reasoning/knowledge/reader.h"

BUX_IMPLEMENT_CLASS(HoldersProbe);

// ---------------------------------------------------------------------------------------------
// Probe

void HoldersProbe::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    std::lock_guard<std::mutex> guard(iMutex);
    // The list takes its own reference, so the reply outlives this delivery until forget() or the
    // probe's end.
    iReplies.push_back(BUXTRef<DUVCReply>::retain(reply));
}

void HoldersProbe::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) {
    std::lock_guard<std::mutex> guard(iMutex);
    iSquibs.push_back(BUXTRef<DUVCSquib>::retain(squib));
}

void HoldersProbe::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid*) {
    std::lock_guard<std::mutex> guard(iMutex);
    iShifts.push_back(BUXTRef<DUVCShift>::retain(shift));
}

// Writes one mark for each attached or detached entry, not one for each shift: a shift with flags
// 2 and two attached entries gives "+2+2". Within a shift the joins come before the leaves. The
// label must match exactly, case included.
std::string HoldersProbe::shiftsOf(const char* label) {
    std::lock_guard<std::mutex> guard(iMutex);
    std::string out;
    for (const auto& shift : iShifts) {
        if (strcmp(shift->label()->chars(), label) != 0) continue;
        for (uint64_t i = 0; i < shift->attached()->count(); ++i) out += "+" + std::to_string(shift->flags());
        for (uint64_t i = 0; i < shift->detached()->count(); ++i) out += "-" + std::to_string(shift->flags());
    }
    return out;
}

std::vector<DUVCReply*> HoldersProbe::repliesFor(DUVCContext* context) {
    std::lock_guard<std::mutex> guard(iMutex);
    std::vector<DUVCReply*> found;
    for (const auto& reply : iReplies) {
        if (reply->context() && reply->context()->compareTo(context) == 0) {
            // Each pointer handed out carries a pooled reference of its own, so a caller may go on
            // using the vector after forget() has cleared the lists. Replies without a context are
            // passed over.
            found.push_back(BUXFAutorelease(static_cast<DUVCReply*>(reply->retain())));
        }
    }
    return found;
}

std::vector<DUVCSquib*> HoldersProbe::squibs() {
    std::lock_guard<std::mutex> guard(iMutex);
    std::vector<DUVCSquib*> found;
    for (const auto& squib : iSquibs) found.push_back(BUXFAutorelease(static_cast<DUVCSquib*>(squib->retain())));
    return found;
}

std::vector<DUVCReply*> HoldersProbe::replies() {
    std::lock_guard<std::mutex> guard(iMutex);
    std::vector<DUVCReply*> found;
    for (const auto& reply : iReplies) found.push_back(BUXFAutorelease(static_cast<DUVCReply*>(reply->retain())));
    return found;
}

void HoldersProbe::forget() {
    std::lock_guard<std::mutex> guard(iMutex);
    iReplies.clear();
    iSquibs.clear();
    iShifts.clear();
}


namespace holders {

namespace {

// Made on first use and kept for the whole process. Each caller holds readerMutex() from before
// the read until it has its result.
DUVCReader* sharedReader() {
    static DUVCReader* reader = DUVCReader::new_();
    return reader;
}

std::mutex& readerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The argument wraps a bare pointer to a function object in the frame of onWorker's caller. That
// frame is still there only because onWorker schedules synchronously; an asynchronous item would
// run on a dangling pointer.
bool runWork(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
             BUXCDictionary*, BUXBObject*) {
    auto* work = static_cast<const std::function<void()>*>(static_cast<BUXCPointer*>(argument)->value());
    (*work)();
    return true;
}

// Does no work: the synchronous call returning is the signal that the worker has come this far in
// its queue.
bool nothing(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
             BUXBObject*) {
    return true;
}

}  // namespace

BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }

std::vector<DUVCManifesto*> manifestos(const char* text, const char* source) {
    std::lock_guard<std::mutex> guard(readerMutex());
    std::vector<DUVCManifesto*> all;
    size_t length = strlen(text);
    BUXCMemoryIO* stream = BUXCMemoryIO::alloc();
    // The stream reads the text in place, so the text has to stay put until the read below is
    // over.
    stream = stream ? stream->initWithBytesNoCopy_length(const_cast<char*>(text), length) : nullptr;
    if (!stream) return all;
    BUXCString* error = nullptr;
    BUXCObjectList* list = sharedReader()->readFromStream_source_error(stream, source ? str(source) : nullptr, &error);
    stream->release();
    EXPECT_TRUE(list) << (error ? error->chars() : "no list") << " in " << text;
    if (!list) return all;
    // The callback captures nothing and reaches the vector through the context pointer. The vector
    // takes no references; its pointers are borrowed from the list.
    list->iterateWithFunction_andContext(
        [](BUXBObject* object, void* context) {
            static_cast<std::vector<DUVCManifesto*>*>(context)->push_back(static_cast<DUVCManifesto*>(object));
        },
        &all);
    return all;
}

DUVCManifesto* manifesto(const char* text, const char* source) {
    // manifestos() takes the reader mutex itself. Locking here as well would deadlock, as the
    // mutex is not recursive.
    std::vector<DUVCManifesto*> all = manifestos(text, source);
    return all.empty() ? nullptr : all.front();
}

DUVCStatement* statement(const char* text) {
    std::lock_guard<std::mutex> guard(readerMutex());
    BUXCString* error = nullptr;
    DUVCStatement* result = sharedReader()->readStatementFromString_error(str(text), &error);
    EXPECT_TRUE(result) << (error ? error->chars() : "") << " in " << text;
    return result;
}

DUVCPredicate* goal(const char* text) {
    std::lock_guard<std::mutex> guard(readerMutex());
    BUXCString* error = nullptr;
    DUVCPredicates* goals = sharedReader()->readInquiringFromString_error(str(text), &error);
    EXPECT_TRUE(goals) << (error ? error->chars() : "") << " in " << text;
    // Further goals in the question are dropped.
    return goals ? static_cast<DUVCPredicate*>(goals->deque()->fetchAtIndex(0)) : nullptr;
}

DUVBTerm* term(const char* text) {
    std::lock_guard<std::mutex> guard(readerMutex());
    BUXCString* error = nullptr;
    DUVBTerm* result = sharedReader()->readTermFromString_error(str(text), &error);
    EXPECT_TRUE(result) << (error ? error->chars() : "") << " in " << text;
    return result;
}

std::string show(BUXBObject* object) {
    if (!object) return "<none>";
    BUXCString* text = object->toString();
    return text ? text->chars() : "<unprintable>";
}

std::string show(DUVCReply* reply) {
    std::string out;
    BUXCObjectArray* statements = reply ? reply->statements() : nullptr;
    for (uint64_t i = 0, n = statements ? statements->count() : 0; i < n; ++i) {
        if (i) out += "|";
        std::string text = show(statements->fetchAtIndex(i));
        const std::string whole = " := 1.00";
        // Compares the printed ending, so "n(7) := 1.00" becomes "n(7)" while "n(7) := 0.50" stays
        // whole.
        if (text.size() > whole.size() && text.compare(text.size() - whole.size(), whole.size(), whole) == 0) {
            text.resize(text.size() - whole.size());
        }
        out += text;
    }
    return out;
}

BUXBObject* roundTrip(BUXBObject* object) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 256);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::encoder();
    if (!memory || !encoder || !encoder->beginWithTarget(memory)) return nullptr;
    bool written = encoder->encodeObject(object);
    // Ends the encoding whether or not the object could be written, before the result is judged.
    encoder->cease();
    if (!written) return nullptr;
    // After writing from the start, the position is the number of bytes written; a second stream
    // over just those bytes begins reading at the first.
    BUXCMemoryIO* source = BUXCMemoryIO::memoryWithBytes_length(memory->bytes(), memory->position());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    if (!source || !decoder || !decoder->beginWithSource(source)) return nullptr;
    BUXBObject* read = decoder->decodeObject();
    decoder->cease();
    return read;
}

// The slashes keep reply boundaries visible: an empty reply followed by one with m(a, 9) gives
// "/m(a, 9)". No replies and a single empty reply both give "", so a test that must tell them
// apart has to count.
std::string shape(const std::vector<DUVCReply*>& replies) {
    std::string out;
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i) out += "/";
        out += show(replies[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// World

World::World(WorldSetup setup) {
    // Works on a copy, so the pulse of one world does not leak into the shared defaults.
    DUVTSubstrateSetup substrateSetup = kSubstrateSetup;
    substrateSetup.mPulse = setup.pulse;
    BUXCDictionary* options = BUXCDictionary::dictionaryWithCapacity(4);
    options->storeReal_forKey(setup.ttl, str("ttl"));
    options->storeReal_forKey(setup.grace, str("grace"));
    DUVCSubstrate* substrate = DUVCSubstrate::alloc();
    iSubstrate = substrate ? substrate->initWithSetup_andOptions(&substrateSetup, options) : nullptr;
    if (!iSubstrate) return;
    Probe* probe = Probe::alloc();
    iProbe = probe ? static_cast<Probe*>(probe->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr,
                                                                                        nullptr, nullptr))
                   : nullptr;
    if (iProbe && !iSubstrate->attach_async(iProbe, false)) {
        // Clearing the pointer makes ok() false and keeps the destructor from releasing the probe
        // twice.
        iProbe->release();
        iProbe = nullptr;
    }
}

World::~World() {
    // Shutdown comes first, while the probe and the attached elementals are still referenced; the
    // substrate's own reference goes last. The null checks cover a world whose construction
    // stopped early.
    if (iSubstrate) iSubstrate->shutdown();
    iAttached.clear();
    if (iProbe) iProbe->release();
    if (iSubstrate) iSubstrate->release();
}

bool World::attach(DUVBElemental* elemental) {
    if (!elemental || !iSubstrate->attach_async(elemental, false)) return false;
    // detach() leaves this reference in place, so a test can still inspect a holder after
    // detaching it, or attach it again.
    iAttached.push_back(BUXTRef<DUVBElemental>::retain(elemental));
    // The attach hooks run on the elemental's worker: wait for them.
    return onWorker(elemental, [] {});
}

bool World::detach(DUVBElemental* elemental) { return iSubstrate->detach_async(elemental, false); }

void World::consume(const char* label) {
    iSubstrate->disclose_withGuid_andFlags(str(label), iProbe->guid(), kDUVShiftConsumer);
}

void World::provide(const char* label) {
    iSubstrate->disclose_withGuid_andFlags(str(label), iProbe->guid(), kDUVShiftProvider);
}

DUVCContext* World::ask(DUVCPredicate* goal, float ttl) {
    DUVCContext* context = DUVCContext::context();
    askWithContext(goal, context, ttl);
    return context;
}

DUVCContext* World::ask(const char* goalText, float ttl) { return ask(goal(goalText), ttl); }

void World::askWithContext(DUVCPredicate* goal, DUVCContext* context, float ttl) {
    DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal, context, ttl);
    // A failed assertion leaves only this function: ask() still returns its context, and the test
    // goes on, marked as failed.
    ASSERT_TRUE(query);
    ASSERT_TRUE(iSubstrate->inquire_source(query, iProbe->guid()));
}

void World::settle(std::initializer_list<DUVBElemental*> elementals) {
    // The substrate's deliveries run at a higher priority than a caller's, so a synchronous
    // delivery of nothing to an elemental runs after everything queued to it before.
    TUJCActiveScheduler* scheduler = iSubstrate->scheduler();
    for (DUVBElemental* elemental : elementals) {
        scheduler->schedule_withCode_function_argument_async(elemental->guid(), kNullActiveCode, nothing, nullptr,
                                                             false);
    }
    // The probe comes last because replies sent by the elementals are by then queued ahead of this
    // item. With an empty list, only the probe's queue is waited for.
    scheduler->schedule_withCode_function_argument_async(iProbe->guid(), kNullActiveCode, nothing, nullptr, false);
}

void World::settleWalks(DUVBLettered* holder) {
    // Starts above zero so that at least one round runs before the count is known.
    uint64_t left = 1;
    // The bound turns a walk that never ends into a failed expectation instead of a hang. Each
    // settle also passes through the probe's worker, which has to come round for a walk that waits
    // on the probe's echoes.
    for (int i = 0; i < 10000 && left; ++i) {
        settle({holder});
        // The walks belong to the holder's worker, so they are counted there; the call is
        // synchronous, so writing to the local by reference is sound.
        onWorker(holder, [&] {
            DUVTLetteredPrivate* record = holder->internals();
            left = record->mWalks.count();
        });
    }
    EXPECT_EQ(left, 0u);
    // The replies of the last turn reach the probe.
    settle({holder});
}

std::vector<DUVCReply*> World::answers(DUVBElemental* holder, const char* goalText) {
    // The fresh context keeps replies to earlier questions out of the result, even without a
    // forget() in between.
    DUVCContext* context = ask(goalText);
    settle({holder});
    // Subclasses of the lettered holder pass this check too. Settling once is not enough for them,
    // since a walk spreads its answers over several turns.
    if (holder->isSubclassOfClass(DUVBLettered::staticClass())) settleWalks(static_cast<DUVBLettered*>(holder));
    return iProbe->repliesFor(context);
}

bool World::onWorker(DUVBElemental* elemental, const std::function<void()>& work) {
    BUXCPointer* pointer = BUXCPointer::pointerWithValue(const_cast<std::function<void()>*>(&work));
    return iSubstrate->scheduler()->schedule_withCode_function_argument_async(elemental->guid(), kNullActiveCode,
                                                                             runWork, pointer, false);
}

}  // namespace holders
