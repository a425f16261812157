/*
 * Supplies an elemental that writes each callback it receives into a list of text lines, and a
 * host that owns the substrate it is attached to. A test creates the host, attaches a recorder,
 * optionally registers it as consumer of a label, and then waits for lines with a given prefix.
 * The list is guarded by a mutex, so callbacks may add lines on one thread while a test polls on
 * another.
 */
#include "primitives/elemental_support.h"

#include <chrono>
#include <thread>

#include "bux/guid.h"
#include "bux/release_pool.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"

BUX_IMPLEMENT_CLASS(PrimitiveRecorder);

namespace {

std::string printedObject(BUXBObject* object) {
    BUXCString* text = object ? object->toString() : nullptr;
    return text ? text->chars() : "<none>";
}

// A null deque gives an empty string, and two statements are joined as "a; b".
std::string printedStatements(BUXCObjectDeque* statements) {
    std::string text;
    for (uint64_t i = 0; statements && i < statements->count(); i++) {
        if (i) text += "; ";
        text += printedObject(statements->fetchAtIndex(i));
    }
    return text;
}

}  // namespace

// A null label or alias is passed on as null rather than as an empty string.
PrimitiveRecorder* PrimitiveRecorder::make(const char* label, const char* alias) {
    PrimitiveRecorder* recorder = alloc();
    if (!recorder) return nullptr;
    return static_cast<PrimitiveRecorder*>(recorder->initWithGuid_label_alias_andProperties(
        BUXCGuid::staticGuid(), label ? BUXCString::stringWithChars(label) : nullptr,
        alias ? BUXCString::stringWithChars(alias) : nullptr, nullptr));
}

void PrimitiveRecorder::record(const std::string& line) {
    std::lock_guard<std::mutex> guard(iMutex);
    iEvents.push_back(line);
}

// Returns a copy made under the lock, so callers can walk through it while new lines arrive.
std::vector<std::string> PrimitiveRecorder::events() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iEvents;
}

std::vector<std::string> PrimitiveRecorder::events(const char* prefix) {
    std::vector<std::string> matching;
    std::string start(prefix);
    // Filters the copy without holding the lock. The mutex is not recursive, so taking it here as
    // well as in events() would deadlock.
    for (const std::string& line : events()) {
        if (line.compare(0, start.size(), start) == 0) matching.push_back(line);
    }
    return matching;
}

// Waits until at least count matching lines exist, counted since the last clear(), and gives up
// after about ten seconds. The count is tested before the clock, so lines that are already there
// succeed at once.
bool PrimitiveRecorder::waitFor(const char* prefix, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events(prefix).size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PrimitiveRecorder::clear() {
    std::lock_guard<std::mutex> guard(iMutex);
    iEvents.clear();
}

bool PrimitiveRecorder::onAssertedStatement(DUVCStatement* statement) {
    record("assert " + printedObject(statement));
    return true;
}

bool PrimitiveRecorder::onRepealedStatement(DUVCStatement* statement) {
    record("repeal " + printedObject(statement));
    return true;
}

bool PrimitiveRecorder::onDefinedPrototype(DUVCPrototype* prototype) {
    record("define " + printedObject(prototype));
    return true;
}

bool PrimitiveRecorder::onRevokedPrototype(DUVCPrototype* prototype) {
    record("revoke " + printedObject(prototype));
    return true;
}

bool PrimitiveRecorder::onLoadingKnowledge(DUVCKnowledge* knowledge) {
    record("inject " + printedStatements(knowledge ? knowledge->statements() : nullptr));
    return true;
}

// The number of statements comes before their text, as in "squib 2 a; b"; a null deque counts as
// 0.
void PrimitiveRecorder::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) {
    BUXCObjectDeque* statements = squib->statements();
    record("squib " + std::to_string(statements ? statements->count() : 0) + " " + printedStatements(statements));
}

void PrimitiveRecorder::onDetached() { record("detached"); }

namespace prim {

Host::Host(bool withOptions) {
    if (withOptions) {
        iOptions = BUXCDictionary::alloc()->initWithCapacity(4);
        iOptions->storeUint_forKey(8, BUX_STR("sspr"));
    }
    DUVCSubstrate* substrate = DUVCSubstrate::alloc();
    iSubstrate = substrate ? substrate->initWithSetup_andOptions(&kSubstrateSetup, iOptions) : nullptr;
}

Host::~Host() {
    if (iSubstrate) {
        // The substrate is shut down before its reference is dropped, and the options it was set
        // up with are released last.
        iSubstrate->shutdown();
        iSubstrate->release();
    }
    if (iOptions) iOptions->release();
}

// Without a substrate this returns false instead of dereferencing null, and consume() does the
// same.
bool Host::attach(DUVBElemental* elemental) { return iSubstrate && iSubstrate->attach_async(elemental, false); }

bool Host::consume(DUVBElemental* elemental, const char* label) {
    return iSubstrate &&
           iSubstrate->disclose_withGuid_andFlags(BUXCString::stringWithChars(label), elemental->guid(), kDUVShiftConsumer);
}

}  // namespace prim
