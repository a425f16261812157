// The console questioner and observer.
#include "app/questioner.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <system_error>
#include <utility>

#include "bux/console.h"
#include "bux/lexicon.h"
#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(QORCDerivation);
BUX_IMPLEMENT_CLASS(QORCQuestioner);
BUX_IMPLEMENT_CLASS(QORCObserver);

namespace {

// An answer already printed is printed again only when its truth moved by at least this much
// (the single-precision 0.001, widened).
const double kAnswerMargin = static_cast<double>(0.001f);
// How long a printed answer keeps its repeats quiet, in seconds.
const double kAnswerLifetime = 5.0;

}  // namespace

// --- Answers --------------------------------------------------------------------------------

namespace {

// Appends the value as printf's "%.<precision>f" would write it (to_chars is exact in the same
// way, without the format's parsing).
bool appendFixed(BUXCStringBuilder* builder, double value, int precision) {
    char text[64];
    std::to_chars_result result = std::to_chars(text, text + sizeof(text) - 1, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) return false;
    *result.ptr = '\0';
    return builder->appendWithChars(text) == kBUXStatusOK;
}

// An answer's key from its terms' text "( ... )": the brackets tell no answer from another.
std::string_view keyOfTermsText(std::string_view terms) {
    return terms.size() >= 4 ? terms.substr(2, terms.size() - 4) : terms;
}

}  // namespace

bool QORFAppendHeadlessTerms(BUXCStringBuilder* builder, DUVCStatement* statement) {
    if (!builder || !statement) return false;
    if (builder->appendWithChars("( ") != kBUXStatusOK) return false;
    DUVCList* terms = statement->terms();
    uint64_t count = terms ? terms->count() : 0;
    for (uint64_t i = 0; i < count; i++) {
        if (i && builder->appendWithChars(" , ") != kBUXStatusOK) return false;
        builder->appendWithObject(terms->fetchAtIndex(i));
    }
    return builder->appendWithChars(" )") == kBUXStatusOK;
}

std::string_view QORFAnswerKey(BUXCStringBuilder* builder, DUVCStatement* statement) {
    if (!builder) return {};
    builder->clear();
    if (!QORFAppendHeadlessTerms(builder, statement)) return {};
    return keyOfTermsText(std::string_view(builder->chars(), static_cast<size_t>(builder->length())));
}

bool QORFAppendHeadlessStatement(BUXCStringBuilder* builder, DUVCStatement* statement) {
    if (!QORFAppendHeadlessTerms(builder, statement) || builder->appendWithChars(" := ") != kBUXStatusOK) return false;
    return appendFixed(builder, static_cast<double>(statement->value()), 2);
}

// --- Answers printed lately -----------------------------------------------------------------

namespace {

// Spreads a statement hash over the slots (the table's size is a power of two).
size_t slotOfHash(uint32_t hash, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Sequence numbers a slot tells apart: more than the notes there can ever be at once.
constexpr uint64_t kSequences = UINT32_MAX;
// The first room of a block's texts, which doubles as the block fills.
constexpr size_t kFirstTextRoom = size_t(16) << 10;
// The longest time from a block's first note to another of its notes, in seconds: a float keeps
// ages below it to 0.12 ms.
constexpr double kLongestAge = 1024.0;

}  // namespace

uint32_t QORTPrintedAnswers::slotValue(uint64_t sequence) const {
    return static_cast<uint32_t>(sequence % kSequences + 1);
}

uint64_t QORTPrintedAnswers::sequenceOf(uint32_t slot) const {
    uint64_t low = static_cast<uint64_t>(slot) - 1;
    return iFirst + (low + kSequences - iFirst % kSequences) % kSequences;
}

QORTPrintedAnswers::Block::~Block() { std::free(text); }

std::string_view QORTPrintedAnswers::textOf(uint64_t sequence) const {
    size_t at = static_cast<size_t>((sequence - iBlockBase) % kNotesPerBlock);
    const Block& block = blockOf(sequence);
    uint32_t start = at ? block.notes[at - 1].end & ~kLive : 0;
    return std::string_view(block.text + start, (block.notes[at].end & ~kLive) - start);
}

size_t QORTPrintedAnswers::find(uint32_t hash, std::string_view text) const {
    size_t mask = iSlots.size() - 1;
    for (size_t slot = slotOfHash(hash, mask);; slot = (slot + 1) & mask) {
        uint32_t value = iSlots[slot];
        if (value == 0) return slot;
        uint64_t sequence = sequenceOf(value);
        if (noteAt(sequence).hash != hash) continue;
        if (textOf(sequence) == text) return slot;
    }
}

bool QORTPrintedAnswers::grow() {
    size_t size = iSlots.empty() ? 1024 : iSlots.size() * 2;
    std::vector<uint32_t> slots;
    try {
        slots.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    slots.swap(iSlots);
    size_t mask = size - 1;
    for (uint32_t value : slots) {
        if (value == 0) continue;
        size_t slot = slotOfHash(hashOf(value), mask);
        while (iSlots[slot] != 0) slot = (slot + 1) & mask;
        iSlots[slot] = value;
    }
    return true;
}

bool QORTPrintedAnswers::seen(uint32_t hash, std::string_view text, float truth, double margin, double now) {
    if (text.size() >= kLive) return false;  // block texts are at most kLive - 1 bytes long
    size_t slot = iSlots.empty() ? 0 : find(hash, text);
    if (!iSlots.empty() && iSlots[slot] != 0) {
        const Note& note = noteAt(sequenceOf(iSlots[slot]));
        float difference = std::fabs(note.truth - truth);
        if (margin > static_cast<double>(difference)) return true;
    }
    noteIn(slot, hash, text, truth, now);
    return false;
}

void QORTPrintedAnswers::note(uint32_t hash, std::string_view text, float truth, double now) {
    if (text.size() >= kLive) return;
    noteIn(iSlots.empty() ? 0 : find(hash, text), hash, text, truth, now);
}

void QORTPrintedAnswers::noteIn(size_t slot, uint32_t hash, std::string_view text, float truth, double now) {
    if (iSlots.empty() || (iSlots[slot] == 0 && (iUsed + 1) * 2 > iSlots.size())) {
        if (!grow()) return;
        slot = find(hash, text);
    }
    if (!pushNote(hash, text, truth, now)) return;
    if (iSlots[slot] != 0) {
        noteAt(sequenceOf(iSlots[slot])).end &= ~kLive;
    } else {
        iUsed++;
    }
    iSlots[slot] = slotValue(iNext - 1);
}

bool QORTPrintedAnswers::pushNote(uint32_t hash, std::string_view text, float truth, double now) {
    size_t at = static_cast<size_t>((iNext - iBlockBase) % kNotesPerBlock);
    // A note long after the first of its block starts a new block, so that ages stay short
    // enough for a float to keep them to a tenth of a millisecond: the rest of the block is
    // filled with notes of no answer, which leave as any other.
    if (at != 0 && std::fabs(now - blockOf(iNext).base) >= kLongestAge) {
        Block& block = blockOf(iNext);
        Note none = block.notes[at - 1];
        none.hash = 0;
        none.truth = 0.0f;
        none.end &= ~kLive;
        for (; at < kNotesPerBlock; at++, iNext++) block.notes[at] = none;
        cutText(block);
        at = 0;
    }
    if (iNext - iBlockBase == iBlocks.size() * kNotesPerBlock) {
        try {
            iBlocks.push_back(std::make_unique<Block>());
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    Block& block = blockOf(iNext);
    if (block.room - block.used < text.size()) {
        size_t room = block.room ? block.room * 2 : kFirstTextRoom;
        if (room - block.used < text.size()) room = block.used + text.size();
        if (room >= kLive) room = kLive - 1;  // ends are 31-bit
        if (room - block.used < text.size()) return false;
        char* grown = static_cast<char*>(std::realloc(block.text, room));
        if (!grown) return false;
        block.text = grown;
        block.room = room;
    }
    if (at == 0) block.base = now;
    // The age as a float, rounded up: the note is never taken for older than it is.
    double age = now - block.base;
    float rounded = static_cast<float>(age);
    if (static_cast<double>(rounded) < age) rounded = std::nextafter(rounded, HUGE_VALF);
    if (!text.empty()) std::memcpy(block.text + block.used, text.data(), text.size());
    block.used += text.size();
    block.notes[at] = Note{rounded, hash, truth, static_cast<uint32_t>(block.used) | kLive};
    iNext++;
    if (at + 1 == kNotesPerBlock) cutText(block);
    return true;
}

// A full block takes no more texts: its buffer is cut to what they use.
void QORTPrintedAnswers::cutText(Block& block) {
    if (block.used == block.room) return;
    if (char* cut = static_cast<char*>(std::realloc(block.text, block.used ? block.used : 1))) {
        block.text = cut;
        block.room = block.used;
    }
}

void QORTPrintedAnswers::popNote() {
    iFirst++;
    if (iFirst - iBlockBase == kNotesPerBlock) {
        iBlocks.pop_front();
        iBlockBase += kNotesPerBlock;
    }
}

// Backward-shift deletion: the entries after the freed slot that would no longer be found from
// their home slot move up into it.
void QORTPrintedAnswers::removeSlot(size_t slot) {
    size_t mask = iSlots.size() - 1;
    size_t hole = slot;
    iSlots[hole] = 0;
    for (size_t next = (hole + 1) & mask; iSlots[next] != 0; next = (next + 1) & mask) {
        size_t home = slotOfHash(hashOf(iSlots[next]), mask);
        bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (reachable) continue;
        iSlots[hole] = iSlots[next];
        iSlots[next] = 0;
        hole = next;
    }
}

void QORTPrintedAnswers::expire(double now, double lifetime) {
    while (iFirst != iNext && now - stampOf(iFirst) > lifetime) {
        const Note& note = noteAt(iFirst);
        if (note.end & kLive) {
            removeSlot(find(note.hash, textOf(iFirst)));
            iUsed--;
        }
        popNote();
    }
    if (iFirst == iNext && !iBlocks.empty()) clear();
}

void QORTPrintedAnswers::clear() {
    std::deque<std::unique_ptr<Block>>().swap(iBlocks);
    iFirst = iNext = iBlockBase = 0;
    std::vector<uint32_t>().swap(iSlots);
    iUsed = 0;
}

// --- Answers printed lately, told by the question's record ----------------------------------

namespace {

// How long one run of entries is heard under one stamp: a note may outlive its lifetime by as
// much, never fall short of it.
constexpr double kRunSpan = 0.001;

}  // namespace

bool QORTRecordNotes::start(const DUVTPublishedEntry& entry) {
    clear();
    if (!entry.mRecord || !entry.mSet) return false;
    iRecord = BUXTRef<BUXBObject>::retain(entry.mRecord);
    iSet = entry.mSet;
    iLabel = BUXTRef<BUXCString>::retain(entry.mLabel);
    iFirst = iNext = entry.mEntry;
    return true;
}

bool QORTRecordNotes::noted(uint32_t entry) const {
    auto after = std::upper_bound(iUnnoted.begin(), iUnnoted.end(), entry,
                                  [](uint32_t e, const std::pair<uint32_t, uint32_t>& range) { return e < range.first; });
    return after == iUnnoted.begin() || std::prev(after)->second <= entry;
}

bool QORTRecordNotes::markUnnoted(uint32_t first, uint32_t end) {
    // Ranges come in order, after every range marked before.
    if (!iUnnoted.empty() && iUnnoted.back().second == first) {
        iUnnoted.back().second = end;
        return true;
    }
    try {
        iUnnoted.emplace_back(first, end);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool QORTRecordNotes::seen(DUVCStatement* statement, std::string_view key, const DUVTPublishedEntry& entry,
                           double margin, double now) {
    uint32_t at = entry.mEntry;
    // Entries the record held since the last one heard were never heard: no notes.
    if (at > iNext && !markUnnoted(iNext, at)) return false;
    iNext = at + 1;
    // The answer's latest note: the latest entry before this one, of the same fact, noted and not
    // forgotten, that is the same answer (a fact is mostly answered once: the other values of it
    // are looked at only when there are any).
    iOthers.clear();
    struct Walk {
        QORTRecordNotes* notes;
        uint32_t at;
        bool failed;
    } walk{this, at, false};
    iSet->forEachEntryOfFact(statement, iLabel.get(), [](void* context, uint32_t other) {
        auto* walk = static_cast<Walk*>(context);
        if (other >= walk->at || other < walk->notes->iFirst) return;
        try {
            walk->notes->iOthers.push_back(other);
        } catch (const std::bad_alloc&) {
            walk->failed = true;
        }
    }, &walk);
    if (walk.failed) return false;
    std::sort(iOthers.begin(), iOthers.end(), std::greater<uint32_t>());
    for (uint32_t other : iOthers) {
        if (!noted(other)) continue;
        // The same answer as the table tells it: by the statement's hash and its terms' text.
        BUXTRef<DUVCStatement> held = iSet->statementAt(other, iLabel.get());
        if (!held) return false;
        if (held->hashCode() != statement->hashCode()) continue;
        if (!iText) {
            BUXCStringBuilder* text = BUXCStringBuilder::alloc();
            iText = BUXTRef<BUXCStringBuilder>::adopt(text ? text->initWithCapacity(256) : nullptr);
            if (!iText) return false;
        }
        if (QORFAnswerKey(iText.get(), held.get()) != key) continue;
        float difference = std::fabs(iSet->valueOfEntry(other) - statement->value());
        if (margin > static_cast<double>(difference)) {
            // A repeat: nothing changes, and the entry is no note (when even that cannot be kept,
            // it passes for a note of the run it falls in, within the margin of the one before).
            markUnnoted(at, at + 1);
            return true;
        }
        break;
    }
    if (iRuns.empty() || now - iRuns.back().mStart > kRunSpan) {
        try {
            iRuns.push_back(Run{at, now, now});
        } catch (const std::bad_alloc&) {
            markUnnoted(at, at + 1);
            return false;
        }
    } else if (now > iRuns.back().mLast) {
        iRuns.back().mLast = now;
    }
    return false;
}

void QORTRecordNotes::moveTo(QORTPrintedAnswers& printed) {
    BUXCStringBuilder* text = BUXCStringBuilder::alloc();
    BUXTRef<BUXCStringBuilder> held = BUXTRef<BUXCStringBuilder>::adopt(text ? text->initWithCapacity(256) : nullptr);
    size_t unnoted = 0;
    for (size_t r = 0; held && r < iRuns.size(); r++) {
        uint32_t end = r + 1 < iRuns.size() ? iRuns[r + 1].mFirst : iNext;
        for (uint32_t entry = iRuns[r].mFirst; entry < end; entry++) {
            while (unnoted < iUnnoted.size() && iUnnoted[unnoted].second <= entry) unnoted++;
            if (unnoted < iUnnoted.size() && iUnnoted[unnoted].first <= entry) continue;
            BUXTRef<DUVCStatement> statement = iSet->statementAt(entry, iLabel.get());
            if (!statement) continue;
            std::string_view key = QORFAnswerKey(held.get(), statement.get());
            if (key.data()) printed.note(statement->hashCode(), key, statement->value(), iRuns[r].mLast);
        }
    }
    clear();
}

void QORTRecordNotes::expire(double now, double lifetime) {
    while (!iRuns.empty() && now - iRuns.front().mLast > lifetime) iRuns.pop_front();
    if (iRuns.empty()) {
        clear();
        return;
    }
    iFirst = iRuns.front().mFirst;
    size_t gone = 0;
    while (gone < iUnnoted.size() && iUnnoted[gone].second <= iFirst) gone++;
    if (gone) iUnnoted.erase(iUnnoted.begin(), iUnnoted.begin() + static_cast<ptrdiff_t>(gone));
}

void QORTRecordNotes::clear() {
    iRecord = nullptr;
    iSet = nullptr;
    iLabel = nullptr;
    iFirst = iNext = 0;
    std::deque<Run>().swap(iRuns);
    std::vector<std::pair<uint32_t, uint32_t>>().swap(iUnnoted);
    std::vector<uint32_t>().swap(iOthers);
    iText = nullptr;
}

// --- Settling: STAND-IN ---------------------------------------------------------------------
// STAND-IN, to be replaced by the questioner's own account of what the question reached: a
// question counts as settled once the questioner has heard nothing for it for a short while.
// It only knows the question derived last.

namespace {

constexpr double kStandInQuietS = 0.3;
std::atomic<DUVCContext*> gStandInQuestion{nullptr};
std::atomic<double> gStandInHeard{0.0};

void standInHeard(DUVCContext* context) {
    gStandInHeard.store(BUXFNowInS());
    gStandInQuestion.store(context);
}

}  // namespace

bool QORFQuestionHasSettled(DUVCContext* question) {
    return question && gStandInQuestion.load() == question && BUXFNowInS() - gStandInHeard.load() >= kStandInQuietS;
}

// --- Derivation record ----------------------------------------------------------------------

QORCDerivation* QORCDerivation::initWithPrototype_andStamp(DUVCPrototype* prototype, double stamp) {
    iProto = BUXTRef<DUVCPrototype>::retain(prototype);
    iStamp = stamp;
    return this;
}

QORCDerivation* QORCDerivation::derivationWithPrototype_andStamp(DUVCPrototype* prototype, double stamp) {
    QORCDerivation* record = alloc();
    return BUXFAutorelease(record ? record->initWithPrototype_andStamp(prototype, stamp) : nullptr);
}

// --- Questioner -----------------------------------------------------------------------------

QORCQuestioner* QORCQuestioner::init() {
    BUXCGuid* guid = BUXCGuid::staticGuid();
    if (!guid || !initWithGuid_label_alias_andProperties(guid, nullptr, BUX_STR("questioner"), nullptr)) return nullptr;
    BUXCLexicon* derivations = BUXCLexicon::alloc();
    iDerivations = BUXTRef<BUXCLexicon>::adopt(derivations ? derivations->initWithCapacity(2) : nullptr);
    BUXCStringBuilder* line = BUXCStringBuilder::alloc();
    iLine = BUXTRef<BUXCStringBuilder>::adopt(line ? line->initWithCapacity(256) : nullptr);
    if (!iDerivations || !iLine) {
        release();
        return nullptr;
    }
    return this;
}

QORCQuestioner* QORCQuestioner::questioner() {
    QORCQuestioner* questioner = alloc();
    return BUXFAutorelease(questioner ? questioner->init() : nullptr);
}

bool QORCQuestioner::onSavingKnowledge(DUVCWriter*) { return true; }

void QORCQuestioner::onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) {
    if (!context) return;
    QORCDerivation* record = QORCDerivation::derivationWithPrototype_andStamp(prototype, stamp);
    if (record) iDerivations->storeObject_forKey(record, context);
    iCount = 0;
    standInHeard(context);  // STAND-IN
}

void QORCQuestioner::onRevoking(DUVCContext* context) {
    if (context) iDerivations->remove(context);
    iPrinted.clear();
    iNotes.clear();
}

// The solver's own pulse work first: its query records (and the queue that times them out)
// expire, or every question asked would leave its trace behind for good.
void QORCQuestioner::onPulsated() {
    super::onPulsated();
    // Answers are noted in the order they were printed, all with the same lifetime, so the
    // ones due lead: a pulse looks at those only, never at every answer noted.
    if (iPrinted.count() != 0) iPrinted.expire(BUXFNowInS(), kAnswerLifetime);
    if (iNotes.active()) iNotes.expire(BUXFNowInS(), kAnswerLifetime);
}

// Whether the answer is a repeat of one printed lately; when not, it is noted as printed now.
// The question's record tells it while every answer heard since the notes were last empty came
// through that record in the order it held them; anything else (a second question's answers, an
// answer handed to a joined asker, one the record had no room for) moves the record's notes to
// the table, which decides from then on.
bool QORCQuestioner::seen(DUVCStatement* statement, std::string_view key, double now) {
    const DUVTPublishedEntry* entry = publishedEntry();
    if (iNotes.active() && !(entry && iNotes.follows(*entry))) iNotes.moveTo(iPrinted);
    if (entry && !iNotes.active() && iPrinted.count() == 0) iNotes.start(*entry);
    if (entry && iNotes.follows(*entry)) return iNotes.seen(statement, key, *entry, kAnswerMargin, now);
    return iPrinted.seen(statement->hashCode(), key, statement->value(), kAnswerMargin, now);
}

void QORCQuestioner::onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) {
    if (!context || !statement) return;
    double now = BUXFNowInS();
    QORCDerivation* record = static_cast<QORCDerivation*>(iDerivations->objectForKey(context));
    if (!record) return;
    standInHeard(context);  // STAND-IN
    // The line is made in the questioner's own builder: a stream of answers allocates nothing
    // for its text. Its terms' text, with the statement's hash, also tells a repeat.
    BUXCStringBuilder* line = iLine.get();
    line->clear();
    if (line->appendWithChars("-> ") != kBUXStatusOK || !QORFAppendHeadlessTerms(line, statement)) return;
    float truth = statement->value();
    // The key is the one QORFAnswerKey makes, read from the line being made.
    std::string_view key = keyOfTermsText(std::string_view(line->chars() + 3, static_cast<size_t>(line->length() - 3)));
    if (seen(statement, key, now)) return;
    // False answers are printed only for questions without variables.
    DUVCList* entry = record->proto() ? record->proto()->entrypoint() : nullptr;
    if (!(truth > 0.0f) && entry && entry->count() > 0) return;
    if (line->appendWithChars(" := ") != kBUXStatusOK || !appendFixed(line, static_cast<double>(truth), 2)) return;
    char count[16];
    std::to_chars_result counted = std::to_chars(count, count + sizeof(count) - 1, iCount + 1);
    if (counted.ec != std::errc()) return;
    *counted.ptr = '\0';
    if (line->appendWithChars(" (") != kBUXStatusOK || !appendFixed(line, now - record->stamp(), 3) ||
        line->appendWithChars(") ") != kBUXStatusOK || line->appendWithChars(count) != kBUXStatusOK)
        return;
    iCount++;
    if (iCount == 1) {
        // The first answer is written at once: the question's asker waits for it, and handing
        // it to the printer would add that thread's wake-up to its latency. The lines after it
        // go to the printer, so they keep their order behind it.
        BUXCString* first = BUXCString::alloc();
        if (first) first = first->initWithBytes_length(line->chars(), line->length());
        if (first) {
            BUXFConsoleOutput(first);
            first->release();
        }
    } else {
        // The rest go to the console's printer, which writes them in large writes: this worker
        // goes on deriving instead of waiting for the terminal.
        BUXFConsoleOutputLater(line->chars(), line->length());
    }
    // A long answer does not keep its room.
    if (line->capacity() > 4096) line->resize(256);
}

// --- Observer -------------------------------------------------------------------------------

QORCObserver* QORCObserver::observerWithAlias(BUXCString* alias) {
    QORCObserver* observer = alloc();
    return BUXFAutorelease(
        observer ? static_cast<QORCObserver*>(observer->initWithGuid_alias_labels_andProperties(
                       BUXCGuid::staticGuid(), alias, nullptr, nullptr))
                 : nullptr);
}

bool QORCObserver::onSavingKnowledge(DUVCWriter*) { return true; }

void QORCObserver::onObservedLabel_event(BUXCString* label, uint32_t event) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    if (event == 0)
        BUXFConsolePrintf("%s : observing %s", alias, label ? label->chars() : "");
    else if (event == 1)
        BUXFConsolePrintf("%s : ignoring %s", alias, label ? label->chars() : "");
}

void QORCObserver::onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectDeque* statements = squib ? squib->statements() : nullptr;
    uint64_t count = statements ? statements->count() : 0;
    for (uint64_t i = 0; i < count; i++)
        BUXFConsolePrintf("%s : S %s (%f)", alias, statements->fetchAtIndex(i)->toChars(),
                          static_cast<double>(squib->ttl()));
}

void QORCObserver::onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid*) {
    if (!query) return;
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXFConsolePrintf("%s : Q %s (%f)", alias, query->predicate()->toChars(), static_cast<double>(query->ttl()));
}

void QORCObserver::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectArray* statements = reply ? reply->statements() : nullptr;
    uint64_t count = statements ? statements->count() : 0;
    for (uint64_t i = 0; i < count; i++)
        BUXFConsolePrintf("%s : R %s (%f)", alias, statements->fetchAtIndex(i)->toChars(),
                          static_cast<double>(reply->ttl()));
}

void QORCObserver::onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid*) {
    const char* alias = this->alias() ? this->alias()->chars() : "";
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    uint64_t count = awaiting ? awaiting->count() : 0;
    for (uint64_t i = 0; i < count; i++) BUXFConsolePrintf("%s : T %s", alias, scrap->label()->chars());
}
