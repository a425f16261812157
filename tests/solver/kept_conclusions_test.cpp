// The conclusions a kept solving holds: none, a lone one kept in place, or many in a block, as
// the records held them; each reads back as it was sent (terms, value, as a statement), before and
// after its statements are made, after it was moved, and lets go of everything it held.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "reasoning/solver/kept_solvings.h"
#include "solver_support.h"

using namespace solvertest;

namespace {

// The i-th conclusion sent: two terms, one, or a list of three; a few values.
DUVCStatement* sentAt(int i) {
    std::string n = std::to_string(i);
    std::string value = i % 4 == 3 ? "0.25" : "1";
    switch (i % 3) {
        case 0: return fact(("r(k" + n + ", \"s" + n + "\") := " + value).c_str());
        case 1: return fact(("r(k" + n + ") := " + value).c_str());
        default: return fact(("r(k" + n + ", " + n + ", [a, b]) := " + value).c_str());
    }
}

TEST(KeptConclusions, ReadBackAsSentInEveryFormAndLetGoOfThem) {
    struct Case {
        int count;
        bool reserved;  // room asked for first, as a question's end does
    };
    // None, a lone one in place, a few, more than a small block holds, and grown one at a time.
    const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {120, true}, {1, false}, {9, false}};
    BUXCString* label = BUX_STR("r");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.reserved ? " reserved" : " grown"));
        std::vector<BUXTRef<DUVCStatement>> sent;
        std::vector<uint32_t> before;
        for (int i = 0; i < c.count; ++i) {
            sent.push_back(BUXTRef<DUVCStatement>::retain(sentAt(i)));
            before.push_back(sent.back()->terms()->fetchAtIndex(0)->retainCount());
        }
        {
            DUVTKeptConclusions kept;
            if (c.reserved) kept.reserve(sent.size());
            for (auto& each : sent) {
                DUVTSentConclusion conclusion;
                conclusion.mHeld.hold(each.get(), label, false);
                conclusion.mValue = each->value();
                kept.push_back(conclusion);
            }
            ASSERT_EQ(kept.size(), sent.size());
            EXPECT_GE(kept.capacity(), sent.size());
            auto readsAsSent = [&](const DUVTKeptConclusions& read, const char* when) {
                SCOPED_TRACE(when);
                for (size_t i = 0; i < sent.size(); ++i) {
                    DUVCList* terms = sent[i]->terms();
                    ASSERT_EQ(read.termCount(i), terms->count()) << i;
                    for (uint64_t p = 0; p < terms->count(); ++p)
                        EXPECT_TRUE(DUVFTermEquals(read.termAt(i, p), terms->fetchAtIndex(p))) << i << " at " << p;
                    EXPECT_EQ(read.termAt(i, terms->count()), nullptr) << i;
                    EXPECT_EQ(show(read.statementAt(i, label).get()), show(sent[i].get())) << i;
                }
            };
            readsAsSent(kept, "as held");
            DUVTKeptConclusions moved(std::move(kept));
            EXPECT_EQ(kept.size(), 0u);
            readsAsSent(moved, "moved");
            ASSERT_TRUE(moved.makeStatements(label));
            readsAsSent(moved, "made");
            if (c.count != 0) {
                ASSERT_NE(moved.statements(), nullptr);
                for (size_t i = 0; i < sent.size(); ++i)
                    EXPECT_EQ(show(moved.statements()[i].get()), show(sent[i].get())) << i;
            }
            kept = std::move(moved);
            readsAsSent(kept, "made and moved back");
        }
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i]->terms()->fetchAtIndex(0)->retainCount(), before[i]) << i;
    }
}

}  // namespace
