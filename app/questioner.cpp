// The console questioner.
#include "app/questioner.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "app/answer_lines.h"
#include "app/settle_watch.h"
#include "bux/console.h"
#include "bux/lexicon.h"
#include "bux/toolbox.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(QORCDerivation);
BUX_IMPLEMENT_CLASS(QORCQuestioner);

namespace {

// An answer already printed is printed again only when its truth moved by at least this much
// (the single-precision 0.001, widened).
const double kAnswerMargin = static_cast<double>(0.001f);
// How long a printed answer keeps its repeats quiet, in seconds.
const double kAnswerLifetime = 5.0;
// The room of the answer line kept between answers.
constexpr size_t kLineRoomKept = 4096;
// The room a number of the line's tail is written in, and the tail's: " := ", the truth, " (",
// the time, ") " and the count.
constexpr size_t kNumberRoom = 64;
constexpr size_t kTailRoom = 4 + kNumberRoom + 2 + kNumberRoom + 2 + 12;

}  // namespace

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
    if (!iDerivations) {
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

void QORCQuestioner::onAttached() {
    super::onAttached();
    QORFStartWatchingQuestions(this);
}

void QORCQuestioner::onDetached() {
    QORFEndWatchingQuestions();
    super::onDetached();
}

void QORCQuestioner::onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) {
    if (!context) return;
    QORFWatchQuestion(this, context);
    QORCDerivation* record = QORCDerivation::derivationWithPrototype_andStamp(prototype, stamp);
    if (record) iDerivations->storeObject_forKey(record, context);
    iLatest = nullptr;
    iLatestRecord = nullptr;
    iCount = 0;
}

bool QORCQuestioner::derive_withContext(DUVCPrototype* prototype, DUVCContext* context) {
    // The knowledge as the question starts: what it solves may be kept for later questions only
    // when nothing changed until it settled.
    uint64_t changes = substrate() ? substrate()->knowledgeChanges() : 0;
    bool pending = super::derive_withContext(prototype, context);
    BUXTRef<BUXCGuid> root = pending ? rootOfContext(context) : nullptr;
    if (root && substrate()) substrate()->noteQuestionStarted(root.get(), changes);
    QORFNoteQuestionRoot(context, root.get());
    return pending;
}

// A question revoked (given up, replaced by the next one, or ended with the program) is wanted
// by nobody: every solver stops working for it, not only the questioner.
bool QORCQuestioner::revoke(DUVCContext* context) {
    BUXTRef<BUXCGuid> root = context ? rootOfContext(context) : nullptr;
    if (root && substrate()) substrate()->abandonRoot(root.get());
    return super::revoke(context);
}

void QORCQuestioner::onRevoking(DUVCContext* context) {
    QORFForgetQuestion(context);
    if (context) iDerivations->remove(context);
    iLatest = nullptr;
    iLatestRecord = nullptr;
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
    // A stream of answers is of one question: its record is looked up once.
    if (context != iLatest.get()) {
        iLatest = BUXTRef<DUVCContext>::retain(context);
        iLatestRecord = BUXTRef<QORCDerivation>::retain(static_cast<QORCDerivation*>(iDerivations->objectForKey(context)));
    }
    QORCDerivation* record = iLatestRecord.get();
    if (!record) return;
    // The line is made in the questioner's own text: a stream of answers allocates nothing for
    // it, and a long answer does not keep its room. Its terms' text, with the statement's hash,
    // also tells a repeat.
    QORTAnswerText& line = iLine;
    line.clear();
    if (line.capacity() > kLineRoomKept) line.trim(kLineRoomKept);
    if (!line.append("-> ", 3) || !QORFAppendTermsText(line, statement)) return;
    // The key is the one QORFAnswerKey makes, read from the line being made.
    std::string_view key = QORFKeyOfTermsText(line.view().substr(3));
    if (seen(statement, key, now)) return;
    const float truth = statement->value();
    // False answers are printed only for questions without variables.
    DUVCList* entry = record->proto() ? record->proto()->entrypoint() : nullptr;
    if (!(truth > 0.0f) && entry && entry->count() > 0) return;
    // The rest of the line, " := 1.00 (0.012) 7", is written in place.
    char* const tail = line.room(kTailRoom);
    if (!tail) return;
    char* at = tail;
    std::memcpy(at, " := ", 4);
    at += 4;
    // A stream's answers mostly share a truth: its text is made once.
    uint32_t bits;
    std::memcpy(&bits, &truth, sizeof bits);
    if (iTruthLength == 0 || bits != iTruthBits) {
        size_t written = QORFFormatFixed(iTruthText, sizeof(iTruthText), static_cast<double>(truth), 2);
        if (written == 0) return;
        iTruthBits = bits;
        iTruthLength = static_cast<uint32_t>(written);
    }
    std::memcpy(at, iTruthText, iTruthLength);
    at += iTruthLength;
    std::memcpy(at, " (", 2);
    at += 2;
    size_t written = QORFFormatFixed(at, kNumberRoom, now - record->stamp(), 3);
    if (written == 0) return;
    at += written;
    std::memcpy(at, ") ", 2);
    at += 2;
    std::to_chars_result counted = std::to_chars(at, tail + kTailRoom, iCount + 1);
    if (counted.ec != std::errc()) return;
    line.advance(static_cast<size_t>(counted.ptr - tail));
    // A question given up prints nothing more; the line that says so waits for this answer.
    QORTPrintingAnswer printing;
    if (!printing.printable(context)) return;
    iCount++;
    printing.count(iCount);
    if (iCount == 1) {
        // The first answer is written at once: the question's asker waits for it, and handing
        // it to the printer would add that thread's wake-up to its latency. The lines after it
        // go to the printer, so they keep their order behind it.
        BUXCString* first = BUXCString::alloc();
        if (first) first = first->initWithBytes_length(line.chars(), line.length());
        if (first) {
            BUXFConsoleOutput(first);
            first->release();
        }
    } else {
        // The rest go to the console's printer, which writes them in large writes: this worker
        // goes on deriving instead of waiting for the terminal.
        BUXFConsoleOutputLater(line.chars(), line.length());
    }
}
