// The console's own elementals: the questioner, which derives the questions typed at the console
// and prints each new answer as it arrives, and the observer (alias "spy"), which prints the
// traffic of the labels the user watches. Neither is ever frozen, and neither writes anything
// when knowledge is saved.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bux/lexicon.h"
#include "reasoning/solver/inferrer.h"
#include "reasoning/solver/observer.h"
#include "reasoning/terms/statement.h"

// One console question: its prototype and the time its deriving bleep was made.
class QORCDerivation : public BUXBObject {
    BUX_CLASS(QORCDerivation, BUXBObject)

public:
    QORCDerivation* initWithPrototype_andStamp(DUVCPrototype* prototype, double stamp);
    static QORCDerivation* derivationWithPrototype_andStamp(DUVCPrototype* prototype, double stamp);
    DUVCPrototype* proto() const { return iProto.get(); }
    double stamp() const { return iStamp; }

private:
    BUXTRef<DUVCPrototype> iProto;
    double iStamp = 0;
};

// The answers a questioner printed lately, so that a repeat is not printed again. An answer is
// known by its statement's hash and the text of its terms, and noted with its truth and the time
// it was printed; notes leave in the order they were made, once older than the lifetime. It keeps
// a few dozen bytes an answer and never the statement itself, so a stream of a million answers
// does not hold a million statements alive. One thread uses it; it takes no lock.
class QORTPrintedAnswers {
public:
    // True when the answer was noted (and not forgotten yet) with a truth nearer than the margin
    // (strictly: the single-precision difference, widened, below it): nothing changes then.
    // Otherwise the answer is noted as printed at `now`, replacing a note of it with another truth
    // (its lifetime starts again), and the answer is false, also when there is no memory to note it.
    bool seen(uint32_t hash, std::string_view text, float truth, double margin, double now);
    // Notes the answer as printed at `now` (no earlier than any note made before), replacing a
    // note of it with whatever truth; nothing changes when there is no memory for it.
    void note(uint32_t hash, std::string_view text, float truth, double now);
    // Forgets the notes made more than `lifetime` seconds before `now`.
    void expire(double now, double lifetime);
    void clear();
    // Answers known.
    size_t count() const { return iUsed; }

private:
    // 16 bytes. The note's text lies in its block, right after the text of the note before it
    // there (the block's first text starts the block's text).
    struct Note {
        float age;        // the stamp less the block's first stamp, rounded up (never forgotten early)
        uint32_t hash;
        float truth;
        uint32_t end;     // where the text ends in its block's text, with kLive set while no newer
                          // note of the same answer replaced it
    };
    static_assert(sizeof(Note) == 16, "a note is 16 bytes");
    static constexpr uint32_t kLive = 0x80000000u;
    // The notes, oldest first, in blocks allocated whole (a million answers make a thousand
    // allocations, not one every dozen notes). A block's texts lie end to end in one buffer of
    // its own, which leaves with the block.
    static constexpr size_t kNotesPerBlock = 1024;
    struct Block {
        Note notes[kNotesPerBlock];
        double base = 0;       // the stamp of the block's first note
        char* text = nullptr;  // malloc'd; grows while the block fills, cut to size once full
        size_t used = 0;
        size_t room = 0;
        Block() {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block();
    };
    // The slot of the answer's live note, or of the empty slot where it would go.
    size_t find(uint32_t hash, std::string_view text) const;
    Block& blockOf(uint64_t sequence) const {
        return *iBlocks[static_cast<size_t>((sequence - iBlockBase) / kNotesPerBlock)];
    }
    Note& noteAt(uint64_t sequence) const {
        return blockOf(sequence).notes[static_cast<size_t>((sequence - iBlockBase) % kNotesPerBlock)];
    }
    std::string_view textOf(uint64_t sequence) const;
    double stampOf(uint64_t sequence) const { return blockOf(sequence).base + static_cast<double>(noteAt(sequence).age); }
    // A slot holds the note's sequence number (modulo kSequences, plus one); 0 is an empty slot.
    // The hash is the note's: a probe reads the notes it passes (at most half the slots are
    // taken), and the table is half the size it would be with the hash beside each number.
    uint32_t slotValue(uint64_t sequence) const;
    uint64_t sequenceOf(uint32_t slot) const;
    uint32_t hashOf(uint32_t slot) const { return noteAt(sequenceOf(slot)).hash; }
    bool grow();
    void removeSlot(size_t slot);
    // Notes the answer in place of the slot's note, or in the empty slot where it would go.
    void noteIn(size_t slot, uint32_t hash, std::string_view text, float truth, double now);
    // Notes the answer as the next note, its text in the note's block; false without memory.
    bool pushNote(uint32_t hash, std::string_view text, float truth, double now);
    void cutText(Block& block);
    void popNote();

    std::deque<std::unique_ptr<Block>> iBlocks;
    uint64_t iBlockBase = 0;        // the sequence number of the first note of iBlocks.front()
    uint64_t iFirst = 0;            // the oldest note's sequence number
    uint64_t iNext = 0;             // the next note's sequence number
    std::vector<uint32_t> iSlots;   // open addressing by hash
    size_t iUsed = 0;
};

// The answers a questioner printed lately for one question, told by the question's own record:
// its set of conclusions sent holds, in the order they were heard, every answer the questioner
// heard for it, a fact once per truth. A note is then an entry of that set, and the notes keep no
// copy of the answer: only when the entries were heard (a stamp for each run of a millisecond,
// the latest time in it, so that a note may be forgotten late but never early) and which entries
// are no notes (a repeat within the margin is not noted, and an entry held but never heard is
// none). A stream of a million answers costs a few kilobytes; the record is held while notes of
// it live. One thread uses it; it takes no lock.
class QORTRecordNotes {
public:
    QORTRecordNotes() = default;
    QORTRecordNotes(const QORTRecordNotes&) = delete;
    QORTRecordNotes& operator=(const QORTRecordNotes&) = delete;

    // Whether notes of a record are kept.
    bool active() const { return iSet != nullptr; }
    // Starts the notes of the entry's record: no entry before the entry is noted.
    bool start(const DUVTPublishedEntry& entry);
    // Whether the entry is the kept record's, heard after every entry noted so far, so that the
    // notes tell whether it is a repeat.
    bool follows(const DUVTPublishedEntry& entry) const {
        return iSet && entry.mRecord == iRecord.get() && entry.mSet == iSet && entry.mEntry >= iNext;
    }
    // As QORTPrintedAnswers::seen, for the statement of the entry the record has just held (the
    // entry follows), `key` its terms' text as QORFAnswerKey makes it: true when the answer's
    // latest note lies within the margin; otherwise the entry is noted at `now`. False also when
    // there is no memory to note it.
    bool seen(DUVCStatement* statement, std::string_view key, const DUVTPublishedEntry& entry, double margin,
              double now);
    // Hands every note to the table, each as made at the latest time it may have been made, and
    // keeps none from then on.
    void moveTo(QORTPrintedAnswers& printed);
    // Forgets the notes made more than `lifetime` seconds before `now`; once none is left, the
    // record is let go.
    void expire(double now, double lifetime);
    void clear();

private:
    // Entries from `mFirst` (up to the next run's first) heard from `mStart` up to `mLast`.
    struct Run {
        uint32_t mFirst;
        double mStart;
        double mLast;
    };
    // Whether an entry before iNext and not before iFirst was noted.
    bool noted(uint32_t entry) const;
    // Entries [first, end) are no notes.
    bool markUnnoted(uint32_t first, uint32_t end);

    BUXTRef<BUXBObject> iRecord;
    const DUVTConclusionSet* iSet = nullptr;
    BUXTRef<BUXCString> iLabel;
    uint32_t iFirst = 0;  // entries before it are no notes (forgotten, or from before the start)
    uint32_t iNext = 0;   // the entry after the last one heard
    std::deque<Run> iRuns;
    // Ranges [first, end) of entries that are no notes, in order, none touching another.
    std::vector<std::pair<uint32_t, uint32_t>> iUnnoted;
    std::vector<uint32_t> iOthers;  // the other entries of a fact, while one is looked at
    BUXTRef<BUXCStringBuilder> iText;
};

class QORCQuestioner : public DUVBInferrer {
    BUX_CLASS(QORCQuestioner, DUVBInferrer)

public:
    QORCQuestioner* init() override;
    static QORCQuestioner* questioner();

    // The watcher runs while the questioner is attached.
    void onAttached() override;
    void onDetached() override;

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) override;
    // A question revoked asks and concludes nothing more anywhere.
    bool revoke(DUVCContext* context) override;
    // Notes the root of the question's records, by which they tell it that they ran out of time.
    bool derive_withContext(DUVCPrototype* prototype, DUVCContext* context) override;
    void onRevoking(DUVCContext* context) override;
    void onPulsated() override;
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override;
    // It acts on no reply itself: its questions' replies are taken as the plain solver takes them
    // (a question that asks a holder once per answer, as a negation does, takes a reply each).
    bool takesRepliesLean() const override { return true; }

private:
    BUXTRef<BUXCLexicon> iDerivations;  // context -> QORCDerivation
    uint32_t iCount = 0;                // answers printed for the current question
    // Answers printed lately: told by the question's record while it can tell them (one question
    // heard through its own record since the notes were last empty), else noted in a table.
    bool seen(DUVCStatement* statement, std::string_view key, double now);
    QORTRecordNotes iNotes;
    QORTPrintedAnswers iPrinted;
    BUXTRef<BUXCStringBuilder> iLine;   // the answer line being made
    // The context of the latest answer and its record (none when it has none), until the
    // records change.
    BUXTRef<DUVCContext> iLatest;
    BUXTRef<QORCDerivation> iLatestRecord;
};

class QORCObserver : public DUVBObserver {
    BUX_CLASS(QORCObserver, DUVBObserver)

public:
    static QORCObserver* observerWithAlias(BUXCString* alias);

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onObservedLabel_event(BUXCString* label, uint32_t event) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
};

// True once the console question with this context has settled: nothing of its own work is under
// way any more (the work tally it was asked under is done: every elemental it reached has
// answered all it will), or it was given up. Work of others (a ticker, another elemental's loop)
// does not hold it. Safe from any thread. When it becomes true the questioner wakes the console
// loop (BUXFConsoleWake).
bool QORFQuestionHasSettled(DUVCContext* question);
// True from the moment a console question is given up until what it held has been handed back to
// the system (half a second or so later). When it becomes false the questioner wakes the console
// loop.
bool QORFGivingBack();
// The program ends: the watch over console questions stops (nothing is handed back any more).
void QORFStopWatchingQuestions();

// Closes the console question with this context: no answer of it is printed from the moment this
// returns (one being printed is let finish first), and it is revoked. For the main thread.
void QORFCloseQuestion(DUVCContext* question);
