// The questioner's memory of the answers it printed lately, told by the question's own record of
// the conclusions it sent. Once the record can no longer tell them, its notes go to the table
// (printed_answers.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "app/answer_lines.h"
#include "bux/string.h"
#include "reasoning/solver/goal_solving.h"

class DUVCStatement;
class QORTPrintedAnswers;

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
    // Whether every truth heard is the very same as this one or outside its margin.
    bool noneWithinMargin(float truth, double margin) const;
    // Adds a truth heard to iTruths.
    void noteTruth(float truth);
    // Entries [first, end) are no notes.
    bool markUnnoted(uint32_t first, uint32_t end);

    BUXTRef<BUXBObject> iRecord;
    const DUVTConclusionSet* iSet = nullptr;
    BUXTRef<BUXCString> iLabel;
    uint32_t iFirst = 0;  // entries before it are no notes (forgotten, or from before the start)
    uint32_t iNext = 0;   // the entry after the last one heard
    std::deque<Run> iRuns;
    static constexpr size_t kRunsKept = 16;  // runs whose room a clear keeps
    // Ranges [first, end) of entries that are no notes, in order, none touching another.
    std::vector<std::pair<uint32_t, uint32_t>> iUnnoted;
    std::vector<uint32_t> iOthers;  // the other entries of a fact, while one is looked at
    // The distinct truths of the answers heard since the start, while there are at most kTruths
    // of them (a stream of answers mostly has one or two: true ones, and false ones of a failed
    // test); iTruthCount is above kTruths once there were more.
    static constexpr uint32_t kTruths = 4;
    float iTruths[kTruths] = {};
    uint32_t iTruthCount = 0;
    QORTAnswerText iText;  // the key of a note looked at
};
