// The questioner's memory of the answers it printed lately: which answers count as repeats (the
// same fact, by hash and text, within the truth margin), how a changed truth replaces a note, and
// how notes expire in the order they were made, also when many answers share a hash.
#include <gtest/gtest.h>

#include <string>

#include "app/questioner.h"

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
