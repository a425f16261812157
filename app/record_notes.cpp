// The answers a questioner printed lately for one question, told by the question's own record.
#include "app/record_notes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>

#include "app/answer_lines.h"
#include "app/printed_answers.h"
#include "reasoning/solver/solver_conclusions.h"
#include "reasoning/terms/statement.h"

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

bool QORTRecordNotes::noneWithinMargin(float truth, double margin) const {
    if (iTruthCount > kTruths) return false;
    for (uint32_t i = 0; i < iTruthCount; i++) {
        // The test a note of the fact is put to in seen().
        float difference = std::fabs(iTruths[i] - truth);
        if (iTruths[i] != truth && margin > static_cast<double>(difference)) return false;
    }
    return true;
}

void QORTRecordNotes::noteTruth(float truth) {
    if (iTruthCount > kTruths) return;
    for (uint32_t i = 0; i < iTruthCount; i++)
        if (std::memcmp(&iTruths[i], &truth, sizeof truth) == 0) return;
    if (iTruthCount < kTruths) iTruths[iTruthCount] = truth;
    iTruthCount++;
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
    // The record holds a fact once per truth, so when no truth noted but the answer's own lies
    // within the margin of it, no note of its fact does either: the walk below, which has the
    // record's set index its facts, is left out. The truth counts as noted from here on, whatever
    // follows (a truth too many only makes a walk likelier).
    const float truth = iSet->valueOfEntry(at);
    const bool alone = truth == statement->value() && noneWithinMargin(truth, margin);
    noteTruth(truth);
    // Entries the record held since the last one heard were never heard: no notes.
    if (at > iNext && !markUnnoted(iNext, at)) return false;
    iNext = at + 1;
    // The answer's latest note: the latest entry before this one, of the same fact, noted and not
    // forgotten, that is the same answer (a fact is mostly answered once: the other values of it
    // are looked at only when there are any).
    if (!alone) {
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
        }, &walk, at);
        if (walk.failed) return false;
        std::sort(iOthers.begin(), iOthers.end(), std::greater<uint32_t>());
        for (uint32_t other : iOthers) {
            if (!noted(other)) continue;
            // The same answer as the table tells it: by the statement's hash and its terms' text.
            BUXTRef<DUVCStatement> held = iSet->statementAt(other, iLabel.get());
            if (!held) return false;
            if (held->hashCode() != statement->hashCode()) continue;
            std::string_view heldKey = QORFAnswerKey(iText, held.get());
            if (!heldKey.data()) return false;
            if (heldKey != key) continue;
            float difference = std::fabs(iSet->valueOfEntry(other) - statement->value());
            if (margin > static_cast<double>(difference)) {
                // A repeat: nothing changes, and the entry is no note (when even that cannot be kept,
                // it passes for a note of the run it falls in, within the margin of the one before).
                markUnnoted(at, at + 1);
                return true;
            }
            break;
        }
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
    size_t unnoted = 0;
    for (size_t r = 0; r < iRuns.size(); r++) {
        uint32_t end = r + 1 < iRuns.size() ? iRuns[r + 1].mFirst : iNext;
        for (uint32_t entry = iRuns[r].mFirst; entry < end; entry++) {
            while (unnoted < iUnnoted.size() && iUnnoted[unnoted].second <= entry) unnoted++;
            if (unnoted < iUnnoted.size() && iUnnoted[unnoted].first <= entry) continue;
            BUXTRef<DUVCStatement> statement = iSet->statementAt(entry, iLabel.get());
            if (!statement) continue;
            std::string_view key = QORFAnswerKey(iText, statement.get());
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
    // The memory of a long stream goes back; a question's few runs are cleared in place, as
    // making an empty deque allocates.
    if (iRuns.size() > kRunsKept) {
        std::deque<Run>().swap(iRuns);
    } else {
        iRuns.clear();
    }
    std::vector<std::pair<uint32_t, uint32_t>>().swap(iUnnoted);
    std::vector<uint32_t>().swap(iOthers);
    iTruthCount = 0;
    iText.clear();
    iText.trim(0);
}
