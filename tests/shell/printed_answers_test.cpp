// The questioner's memory of the answers it printed lately: which answers count as repeats (the
// same fact, by hash and text, within the truth margin), how a changed truth replaces a note, and
// how notes expire in the order they were made, also when many answers share a hash. And the same
// memory told by the question's own record, which must decide as the table does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/answer_lines.h"
#include "app/printed_answers.h"
#include "app/record_notes.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/solver/solver_records.h"

namespace {

const double kMargin = static_cast<double>(0.001f);
const double kLifetime = 5.0;

}  // namespace

TEST(PrintedAnswers, RepeatsAreTheSameFactWithinTheMargin) {
    struct Step {
        const char* what;
        uint32_t hash;
        const char* text;
        float truth;
        bool seen;
    };
    const Step steps[] = {
        {"a new answer", 7, "( a )", 1.0f, false},
        {"the same answer", 7, "( a )", 1.0f, true},
        {"a truth within the margin", 7, "( a )", 1.0005f, true},
        {"a truth that moved", 7, "( a )", 0.5f, false},
        {"the moved truth is the one remembered", 7, "( a )", 0.5f, true},
        {"the first truth is no repeat now", 7, "( a )", 1.0f, false},
        {"another fact whose hash collides", 7, "( b )", 1.0f, false},
        {"the colliding fact again", 7, "( b )", 1.0f, true},
        {"the first fact is still known", 7, "( a )", 1.0f, true},
        {"the same text under another hash", 8, "( a )", 1.0f, false},
        {"an answer with no terms", 9, "(  )", 0.0f, false},
        {"its repeat", 9, "(  )", 0.0f, true},
    };
    QORTPrintedAnswers printed;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(printed.seen(step.hash, step.text, step.truth, kMargin, 1.0), step.seen);
    }
    EXPECT_EQ(printed.count(), 4u);
    printed.clear();
    EXPECT_EQ(printed.count(), 0u);
    EXPECT_FALSE(printed.seen(7, "( a )", 1.0f, kMargin, 2.0));
}

TEST(PrintedAnswers, NotesExpireOnceOlderThanTheLifetimeAndARenewedNoteLivesOn) {
    QORTPrintedAnswers printed;
    EXPECT_FALSE(printed.seen(1, "( a )", 1.0f, kMargin, 0.0));
    EXPECT_FALSE(printed.seen(2, "( b )", 1.0f, kMargin, 1.0));
    // ( a ) printed again with another truth at 3 s: its note is renewed.
    EXPECT_FALSE(printed.seen(1, "( a )", 0.5f, kMargin, 3.0));
    printed.expire(5.5, kLifetime);  // only the first note of ( a ) is due, and it was replaced
    EXPECT_EQ(printed.count(), 2u);
    printed.expire(6.5, kLifetime);  // ( b ) goes
    EXPECT_EQ(printed.count(), 1u);
    EXPECT_TRUE(printed.seen(1, "( a )", 0.5f, kMargin, 6.5));
    EXPECT_FALSE(printed.seen(2, "( b )", 1.0f, kMargin, 6.5));
    printed.expire(8.5, kLifetime);  // the renewed ( a ) goes; ( b ), noted again at 6.5, stays
    EXPECT_EQ(printed.count(), 1u);
    EXPECT_FALSE(printed.seen(1, "( a )", 0.5f, kMargin, 8.5));
    EXPECT_TRUE(printed.seen(2, "( b )", 1.0f, kMargin, 8.5));
}

// Many answers over a few hashes make long runs of neighbouring slots; forgetting the older half
// must leave every younger answer findable and no older one.
TEST(PrintedAnswers, ExpiringPartOfManyCollidingAnswersKeepsTheRestFindable) {
    const int kAnswers = 50000;
    QORTPrintedAnswers printed;
    auto text = [](int i) { return "( k" + std::to_string(i) + " )"; };
    auto hash = [](int i) { return static_cast<uint32_t>(i % 61); };
    for (int i = 0; i < kAnswers; i++) {
        ASSERT_FALSE(printed.seen(hash(i), text(i), 1.0f, kMargin, i < kAnswers / 2 ? 0.0 : 10.0)) << i;
    }
    ASSERT_EQ(printed.count(), static_cast<size_t>(kAnswers));
    printed.expire(12.0, kLifetime);
    ASSERT_EQ(printed.count(), static_cast<size_t>(kAnswers / 2));
    for (int i = kAnswers - 1; i >= 0; i--) {
        // A repeat changes nothing; an answer no longer known is noted again.
        ASSERT_EQ(printed.seen(hash(i), text(i), 1.0f, kMargin, 12.0), i >= kAnswers / 2) << i;
    }
    EXPECT_EQ(printed.count(), static_cast<size_t>(kAnswers));
}

// Texts of every length, from none to longer than a block's first room for texts, over many
// blocks of notes: each stays findable by its exact text, also once the blocks before it are
// gone, and no longer or shorter text of the same hash passes for it.
TEST(PrintedAnswers, TextsOfAnyLengthStayFindableAcrossBlocks) {
    const size_t kLengths[] = {0, 1, 7, 3000, 40000};
    const int kAnswers = 5000;
    auto text = [&](int i) {
        std::string t = std::to_string(i) + ":";
        t.resize(kLengths[i % 5] + t.size(), static_cast<char>('a' + i % 26));
        return t;
    };
    auto hash = [](int i) { return static_cast<uint32_t>(i % 3); };
    QORTPrintedAnswers printed;
    for (int i = 0; i < kAnswers; i++) {
        ASSERT_FALSE(printed.seen(hash(i), text(i), 1.0f, kMargin, i < kAnswers / 2 ? 0.0 : 10.0)) << i;
    }
    for (int i = 0; i < kAnswers; i++) {
        std::string t = text(i);
        ASSERT_TRUE(printed.seen(hash(i), t, 1.0f, kMargin, 10.0)) << i;
        ASSERT_FALSE(printed.seen(hash(i), t.substr(0, t.size() - 1), 0.0f, kMargin, 10.0)) << i;
    }
    printed.expire(12.0, kLifetime);
    for (int i = kAnswers - 1; i >= 0; i--) {
        ASSERT_EQ(printed.seen(hash(i), text(i), 1.0f, kMargin, 12.0), i >= kAnswers / 2) << i;
    }
}

// A note's time is kept to less than a millisecond, and never earlier than it was: at exactly the
// lifetime after it the answer is still known, a millisecond later it is not, whatever the time
// between it and the first note of its block.
TEST(PrintedAnswers, ANoteLivesItsWholeLifetimeAndNoLonger) {
    const double kStart = 100000.0;
    const double kAfterFirst[] = {0.0, 0.1, 0.7, 3.3, 1234.567, 86400.3};
    for (double after : kAfterFirst) {
        SCOPED_TRACE(after);
        QORTPrintedAnswers printed;
        const double stamp = kStart + after;
        ASSERT_FALSE(printed.seen(1, "first", 1.0f, kMargin, kStart));
        ASSERT_FALSE(printed.seen(2, "later", 1.0f, kMargin, stamp));
        printed.expire(stamp + kLifetime, kLifetime);
        EXPECT_TRUE(printed.seen(2, "later", 1.0f, kMargin, stamp + kLifetime));
        printed.expire(stamp + kLifetime + 0.001, kLifetime);
        EXPECT_EQ(printed.count(), 0u);
    }
}

// --- Notes told by the question's record -------------------------------------------------------

namespace {

DUVCReader* reader() {
    static DUVCReader* made = [] {
        DUVCReader* r = DUVCReader::alloc();
        return r ? r->init() : nullptr;
    }();
    return made;
}

DUVCStatement* answer(const std::string& terms, float truth) {
    BUXCString* error = nullptr;
    std::string text = "p(" + terms + ") := " + std::to_string(truth);
    DUVCStatement* read = reader()->readStatementFromString_error(BUXCString::stringWithChars(text.c_str()), &error);
    // The text rounds the truth; the statement keeps it exactly.
    if (read) read->setValue(truth);
    return read;
}

// What the questioner hears of a question's record, told two ways: by the notes the record backs
// and by the table (as it does when the record cannot tell). Both must print the same answers.
struct Step {
    enum Kind { kHeard, kUnheard, kPulse, kMove };
    Kind kind;
    double time;
    std::string terms;  // of an answer
    float truth;
};

class TwoWays {
public:
    TwoWays() : iOwner(BUXTRef<BUXCString>::adopt(BUXCString::alloc()->initWithChars("record"))) {}
    ~TwoWays() { iNotes.clear(); }

    // Whether the answer is printed (nothing, when the record held it already and sends nothing):
    // asserts that the notes and the table agree.
    std::optional<bool> take(const Step& step) {
        if (step.kind == Step::kPulse) {
            iTable.expire(step.time, kLifetime);
            iNotes.expire(step.time, kLifetime);
            if (iMoved) iMoved->expire(step.time, kLifetime);
            return std::nullopt;
        }
        if (step.kind == Step::kMove) {
            iMoved = std::make_unique<QORTPrintedAnswers>();
            iNotes.moveTo(*iMoved);
            EXPECT_EQ(iMoved->count(), iTable.count()) << "answers known once moved";
            return std::nullopt;
        }
        DUVCStatement* statement = answer(step.terms, step.truth);
        if (!statement) {
            ADD_FAILURE() << step.terms;
            return std::nullopt;
        }
        uint32_t held = iSet.count();
        if (iSet.checkOrHold(statement, 1e-7, BUX_STR("p"))) return std::nullopt;
        EXPECT_EQ(iSet.count(), held + 1) << "the record holds what it sends";
        if (step.kind == Step::kUnheard) return std::nullopt;
        DUVTPublishedEntry entry;
        entry.mRecord = iOwner.get();
        entry.mSet = &iSet;
        entry.mLabel = BUX_STR("p");
        entry.mEntry = held;
        QORTAnswerText text;
        std::string key(QORFAnswerKey(text, statement));
        bool table = iTable.seen(statement->hashCode(), key, statement->value(), kMargin, step.time);
        bool told;
        if (iMoved) {
            told = iMoved->seen(statement->hashCode(), key, statement->value(), kMargin, step.time);
        } else {
            if (!iNotes.active()) {
                EXPECT_TRUE(iNotes.start(entry));
            }
            EXPECT_TRUE(iNotes.follows(entry));
            told = iNotes.seen(statement, key, entry, kMargin, step.time);
        }
        EXPECT_EQ(told, table) << "( " << key << " ) := " << step.truth << " at " << step.time;
        return !told;
    }

private:
    DUVTConclusionSet iSet;
    BUXTRef<BUXCString> iOwner;
    QORTRecordNotes iNotes;
    QORTPrintedAnswers iTable;
    std::unique_ptr<QORTPrintedAnswers> iMoved;
};

}  // namespace

TEST(RecordNotes, TellRepeatsAsTheTableDoes) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> printed;  // of each answer the record sends
    };
    using S = Step;
    const Case cases[] = {
        {"truths within the margin of the note, not of the repeat left unnoted",
         {{S::kHeard, 0, "a", 0.5f}, {S::kHeard, 0, "a", 0.5004f}, {S::kHeard, 0, "a", 0.5008f},
          {S::kHeard, 0, "a", 0.5012f}, {S::kHeard, 0, "a", 0.5016f}, {S::kHeard, 0, "a", 0.5f}},
         {true, false, false, true, false}},
        {"a truth that moved back to one already sent is not sent again",
         {{S::kHeard, 0, "a", 0.5f}, {S::kHeard, 0, "a", 0.9f}, {S::kHeard, 1, "a", 0.5f}, {S::kHeard, 1, "a", 0.9004f},
          {S::kHeard, 1, "a", 0.5004f}},
         {true, true, false, true}},
        {"the note of another fact, or of the same fact under another truth, keeps nothing quiet",
         {{S::kHeard, 0, "a, b", 0.5f}, {S::kHeard, 0, "b, a", 0.5004f}, {S::kHeard, 0, "a", 0.5004f},
          {S::kHeard, 0, "a, b", 0.5008f}},
         {true, true, true, false}},
        {"a note is forgotten at the pulse after its lifetime, not before",
         {{S::kHeard, 0, "a", 0.5f}, {S::kHeard, 6, "a", 0.5004f}, {S::kPulse, 6, "", 0},
          {S::kHeard, 6, "a", 0.5008f}, {S::kPulse, 11, "", 0}, {S::kHeard, 11, "a", 0.5012f},
          {S::kPulse, 11.25, "", 0}, {S::kHeard, 11.25, "a", 0.5016f}},
         {true, false, true, false, true}},
        {"a note made late in a short run of notes is not forgotten before its lifetime is over",
         {{S::kHeard, 0, "b", 0.5f}, {S::kHeard, 0.0005, "c", 0.5f}, {S::kPulse, 5.0003, "", 0},
          {S::kHeard, 5.0003, "c", 0.5004f}},
         {true, true, false}},
        {"a renewed note lives on while the one it replaced goes",
         {{S::kHeard, 0, "a", 0.5f}, {S::kHeard, 3, "a", 0.9f}, {S::kHeard, 3, "b", 1.0f}, {S::kPulse, 5.5, "", 0},
          {S::kHeard, 5.5, "a", 0.9004f}, {S::kHeard, 5.5, "a", 0.5004f}},
         {true, true, true, false, true}},
        {"an answer the record held but the questioner never heard is no note",
         {{S::kHeard, 0, "a", 0.5f}, {S::kUnheard, 0, "a", 0.9f}, {S::kHeard, 0, "a", 0.9004f},
          {S::kUnheard, 0, "b", 1.0f}, {S::kHeard, 0, "b", 0.9996f}},
         {true, true, true}},
        {"false answers are noted as any other",
         {{S::kHeard, 0, "a", 0.0f}, {S::kHeard, 0, "a", 0.0004f}, {S::kHeard, 0, "a", 1.0f}},
         {true, false, true}},
        {"notes handed to the table keep their answers quiet there and expire as they would have",
         {{S::kHeard, 0, "a", 0.5f}, {S::kHeard, 0, "a", 0.5004f}, {S::kHeard, 2, "b", 0.5f}, {S::kHeard, 2, "a", 0.9f},
          {S::kMove, 2, "", 0}, {S::kHeard, 2, "a", 0.9004f}, {S::kHeard, 2, "b", 0.5004f}, {S::kPulse, 6.5, "", 0},
          {S::kHeard, 6.5, "a", 0.9008f}, {S::kPulse, 7.5, "", 0}, {S::kHeard, 7.5, "b", 0.5008f}},
         {true, false, true, true, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoWays two;
        std::vector<bool> printed;
        for (const Step& step : c.steps)
            if (std::optional<bool> p = two.take(step)) printed.push_back(*p);
        EXPECT_EQ(printed, c.printed);
    }
}

// Long streams with pulses, answers never heard and the notes handed to the table halfway: at
// every answer the notes and the table decide alike. Over a few dozen facts whose truths move by
// less and by more than the margin, and over many facts answered with a few truths, where the
// notes tell most answers without looking at their fact's other truths and must still find the
// ones within the margin of another.
TEST(RecordNotes, AgreeWithTheTableOverALongStream) {
    struct Stream {
        const char* what;
        uint32_t facts;
        double pace;  // times the time steps between answers
        float (*truth)(const std::function<uint32_t(uint32_t)>& next);  // next(n): a draw below n
        size_t printed;                 // at least as many printed, and as many kept quiet
        size_t quiet;
    };
    const Stream streams[] = {
        // Truths 0.0001 apart: an answer is a repeat of a few of its fact's others, not of most (and
        // a fact has fewer values than one record holds).
        {"truths 0.0001 apart", 40, 1.0,
         [](const std::function<uint32_t(uint32_t)>& next) {
             return next(50) == 0 ? 0.0f : 0.5f + 0.0001f * static_cast<float>(next(80));
         },
         1000, 300},
        {"true answers, and two truths within the margin of each other", 400, 0.02,
         [](const std::function<uint32_t(uint32_t)>& next) {
             const float truths[] = {1.0f, 0.5f, 0.5004f};
             return truths[next(3)];
         },
         500, 100},
        {"true and false answers, and one within the margin of false", 400, 0.02,
         [](const std::function<uint32_t(uint32_t)>& next) {
             const float truths[] = {1.0f, 1.0f, 0.0f, 0.0004f};
             return truths[next(4)];
         },
         500, 100},
    };
    const double kSteps[] = {0.0, 0.0, 0.0, 0.001, 0.01, 0.1, 0.5};
    const int kAnswers = 8000;
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.what);
        uint32_t random = 12345;
        std::function<uint32_t(uint32_t)> next = [&](uint32_t n) {
            random = random * 1664525u + 1013904223u;
            return (random >> 8) % n;
        };
        TwoWays two;
        double now = 0.0;
        size_t printed = 0;
        size_t quiet = 0;
        for (int i = 0; i < kAnswers && !::testing::Test::HasFailure(); i++) {
            now += stream.pace * kSteps[next(7)];
            if (next(20) == 0) two.take({Step::kPulse, now, "", 0});
            if (i == kAnswers / 2) two.take({Step::kMove, now, "", 0});
            float truth = stream.truth(next);
            Step step{next(30) == 0 ? Step::kUnheard : Step::kHeard, now,
                      "k" + std::to_string(next(stream.facts)) + ", x", truth};
            if (std::optional<bool> p = two.take(step)) (*p ? printed : quiet)++;
        }
        // Both kinds of answer came often.
        EXPECT_GT(printed, stream.printed);
        EXPECT_GT(quiet, stream.quiet);
    }
}
