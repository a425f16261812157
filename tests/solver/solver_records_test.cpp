// The solver's record keeping: the goal list of a record (stable positions, the first goal held
// in the list itself) and the table of records by GUID (open addressing, backward-shift deletion),
// checked against a plain model over long mixed runs of filing, look-ups and removals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "bux/release_pool.h"
#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/solver_records.h"
#include "solver_support.h"

using solvertest::fact;
using solvertest::question;
using solvertest::rule;

// Reads a forward-wait table's times due (the table's friend).
struct DUVTForwardWaitTableProbe {
    static bool dueEmpty(const DUVTForwardWaitTable& table) { return table.iDue.empty(); }
    // The entries the times due take (a run of starts counts once).
    static uint64_t dueEntries(const DUVTForwardWaitTable& table) { return table.iDue.entries(); }
};

namespace {

// A record owned by the test (count 1 while nobody else holds it).
BUXTRef<DUVCBFSolverQuery> newRecord() {
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    return BUXTRef<DUVCBFSolverQuery>::adopt(made ? made->initWithPredicate(nullptr) : nullptr);
}

BUXTRef<DUVCBFSolverGoal> newGoal() {
    DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
    return BUXTRef<DUVCBFSolverGoal>::adopt(made ? static_cast<DUVCBFSolverGoal*>(made->init()) : nullptr);
}

// An equal GUID in an object of its own: look-ups compare bytes, not objects.
BUXTRef<BUXCGuid> sameGuid(DUVCBFSolverQuery* record) {
    BUXCGuid* made = BUXCGuid::alloc();
    return BUXTRef<BUXCGuid>::adopt(made ? made->initWithBytes(record->guid()->bytes()) : nullptr);
}

}  // namespace

// A goal started by a statement holds it in the answer slot of its origin only; a copy shares it
// and owns its own slots and bindings.
TEST(SolverRecords, GoalsStartedByAStatementAndTheirCopies) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCPrototype* r = rule("[:x]", "#f(:x), @m(:x), #l(:x)");
    DUVCStatement* m = fact("m(1)");
    struct Case {
        uint64_t offset;
        bool made;
        bool forward;
    } cases[] = {{0, true, true}, {1, true, false}, {2, true, false}, {3, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
        BUXTRef<DUVCBFSolverGoal> goal =
            BUXTRef<DUVCBFSolverGoal>::adopt(made ? made->initWithStatement_offset_andPrototype(m, c.offset, r) : nullptr);
        ASSERT_EQ(goal != nullptr, c.made);
        if (!goal) continue;
        EXPECT_EQ(goal->walksForward(), c.forward);
        EXPECT_EQ(goal->origin(), c.offset);
        EXPECT_EQ(goal->offset(), c.offset);
        EXPECT_EQ(goal->statement(), m);
        for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(goal->answerAt(i), i == c.offset ? m : nullptr);
        goal->setIndex(7);
        goal->markCut();
        goal->hush();
        BUXTRef<DUVCBFSolverGoal> copy = BUXTRef<DUVCBFSolverGoal>::retain(goal->copy());
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->statement(), m);
        EXPECT_EQ(copy->origin(), goal->origin());
        EXPECT_EQ(copy->walksForward(), goal->walksForward());
        EXPECT_TRUE(copy->hushed());
        EXPECT_EQ(copy->index(), 0u);
        EXPECT_FALSE(copy->isCut());
        uint64_t other = c.offset == 0 ? 2 : 0;
        copy->storeAnswerAt(fact("f(1)"), other);
        EXPECT_EQ(goal->answerAt(other), nullptr);
        copy->bindings()->store_forLabel(DUVCSymbol::symbolWithChars("a"), BUX_STR("x"));
        EXPECT_EQ(goal->bindings()->count(), 0u);
    }
    // A goal of a question or a query was started by no statement.
    DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
    BUXTRef<DUVCBFSolverGoal> asked =
        BUXTRef<DUVCBFSolverGoal>::adopt(made ? made->initWithContext_andPrototype(nullptr, r) : nullptr);
    ASSERT_TRUE(asked);
    asked->storeAnswerAt(m, 0);
    EXPECT_EQ(asked->statement(), nullptr);
    pool->release();
}

TEST(SolverRecords, GoalPositionsStayPutAsTheListGrows) {
    BUXTRef<DUVCBFSolverQuery> record = newRecord();
    ASSERT_TRUE(record);
    std::vector<BUXTRef<DUVCBFSolverGoal>> goals;
    // Positions 0..9, with 3 and 7 left empty at once (goals that concluded in place).
    for (int i = 0; i < 10; ++i) {
        if (i == 3 || i == 7) {
            ASSERT_TRUE(record->appendEmptyGoal());
            goals.emplace_back();
            continue;
        }
        goals.push_back(newGoal());
        ASSERT_TRUE(record->appendGoal(goals.back().get()));
        EXPECT_EQ(goals.back()->index(), static_cast<uint32_t>(i));
        EXPECT_EQ(goals.back()->retainCount(), 2u);
    }
    record->emptyGoalAtIndex(5);
    EXPECT_EQ(goals[5]->retainCount(), 1u);
    record->emptyGoalAtIndex(99);  // beyond the list: nothing
    ASSERT_EQ(record->goalCount(), 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        bool empty = i == 3 || i == 5 || i == 7;
        EXPECT_EQ(record->goalAtIndex(i), empty ? nullptr : goals[i].get()) << i;
    }
    EXPECT_EQ(record->goalAtIndex(10), nullptr);
    // The record lets go of the goals it still holds.
    record = nullptr;
    for (auto& goal : goals) {
        if (goal) {
            EXPECT_EQ(goal->retainCount(), 1u);
        }
    }

    // A single goal, then emptied: the list holds nothing more.
    BUXTRef<DUVCBFSolverQuery> one = newRecord();
    BUXTRef<DUVCBFSolverGoal> goal = newGoal();
    ASSERT_TRUE(one->appendGoal(goal.get()));
    EXPECT_EQ(one->goalAtIndex(0), goal.get());
    one->emptyGoalAtIndex(0);
    EXPECT_EQ(one->goalAtIndex(0), nullptr);
    EXPECT_EQ(one->goalCount(), 1u);
    EXPECT_EQ(goal->retainCount(), 1u);
}

// The goal list over many pages agrees with a plain array of positions through appends (goals
// and empty positions), emptying, goals put back in place and waiting branches kept as their
// answers (in place of what is there, at an empty position, at the end as a join places them):
// what each position holds, the next position in use, and who holds whom.
TEST(SolverRecords, GoalListAgreesWithAModelOverManyPages) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXTRef<DUVCBFSolverQuery> record = newRecord();
    ASSERT_TRUE(record);
    std::vector<BUXTRef<DUVCBFSolverGoal>> parents = {newGoal(), newGoal()};
    BUXTRef<DUVCStatement> answer = BUXTRef<DUVCStatement>::retain(fact("a(1)"));
    struct Held {
        BUXTRef<DUVCBFSolverGoal> mGoal;  // a goal at the position
        bool mWaiting = false;            // a branch kept as its answer
        size_t mParent = 0;
        uint64_t mJoins = 0;
    };
    std::vector<Held> model;
    std::mt19937 random(7);
    auto check = [&](int step) {
        ASSERT_EQ(record->goalCount(), model.size()) << step;
        uint64_t next = record->goalCount();
        for (uint64_t i = model.size(); i-- > 0;) {
            const Held& held = model[i];
            EXPECT_EQ(record->goalAtIndex(i), held.mGoal.get()) << step << " at " << i;
            DUVTBFSolverGoalList::Waiting waiting;
            ASSERT_EQ(record->waitingAtIndex(i, &waiting), held.mWaiting) << step << " at " << i;
            if (held.mWaiting) {
                EXPECT_EQ(waiting.mParent, parents[held.mParent].get()) << step << " at " << i;
                EXPECT_EQ(waiting.mJoins, held.mJoins) << step << " at " << i;
                EXPECT_EQ(waiting.mAnswer, answer.get());
            }
            if (held.mGoal || held.mWaiting) next = i;
            EXPECT_EQ(record->nextGoalInUse(i), next) << step << " at " << i;
        }
    };
    size_t goals = 0;
    for (int step = 0; step < 4000; ++step) {
        int what = static_cast<int>(random() % 10);
        uint64_t at = model.empty() ? 0 : random() % model.size();
        if (what < 4 || model.empty()) {
            Held held;
            if (what % 2 == 0) held.mGoal = newGoal();
            if (held.mGoal) {
                ASSERT_TRUE(record->appendGoal(held.mGoal.get()));
                EXPECT_EQ(held.mGoal->index(), model.size());
                ++goals;
            } else {
                ASSERT_TRUE(record->appendEmptyGoal());
            }
            model.push_back(std::move(held));
            // A join's branch takes the empty position it appended, after every one in use.
            if (!model.back().mGoal && random() % 2 == 0) {
                size_t parent = random() % 2;
                uint64_t joins = random() % 2;
                uint64_t last = model.size() - 1;
                if (record->placeAnswerAtIndex(last, parents[parent].get(), answer.get(), joins, {}))
                    model[last] = Held{nullptr, true, parent, joins};
            }
        } else if (what < 6) {
            record->emptyGoalAtIndex(at);
            model[at] = Held();
        } else if (what < 8) {
            if (what == 6 && !model[at].mGoal && !model[at].mWaiting) continue;
            // a branch waiting in place of what is there (or at an empty position), where its
            // page takes it
            size_t parent = random() % 2;
            uint64_t joins = random() % 2;
            if (record->placeAnswerAtIndex(at, parents[parent].get(), answer.get(), joins, {}))
                model[at] = Held{nullptr, true, parent, joins};
        } else {
            if (!model[at].mGoal && !model[at].mWaiting) continue;
            model[at] = Held{newGoal()};
            record->placeGoalAtIndex(at, model[at].mGoal.get());
        }
        if (step % 97 == 0) check(step);
    }
    check(-1);
    EXPECT_GT(goals, 100u);
    EXPECT_GT(model.size(), 300u);
    // Each goal is held by the list and the model; the record lets go of all it holds.
    for (const Held& held : model) {
        if (held.mGoal) {
            EXPECT_EQ(held.mGoal->retainCount(), 2u);
        }
    }
    record = nullptr;
    for (const Held& held : model) {
        if (held.mGoal) {
            EXPECT_EQ(held.mGoal->retainCount(), 1u);
        }
    }
    for (auto& parent : parents) EXPECT_EQ(parent->retainCount(), 1u);
    EXPECT_EQ(answer->retainCount(), 2u);  // the model's and the pool's
    model.clear();
    pool->release();
}

// Short goal lists (a level of a recursion: its rules' goals and a branch or two) agree with a
// plain array of positions as they are kept in one small block and as they move to pages: goals,
// empty positions, positions emptied and filled again, waiting branches kept as their answers
// (which a small block does not keep: the list moves to pages for them), compact entries and
// goals kept as their rule (with their count of joins), any of them withdrawn by a cut, checked
// after every step; and the record lets go of all of it.
TEST(SolverRecords, ShortGoalListsAgreeWithAModelAsTheyGrowToPages) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXTRef<DUVCBFSolverGoal> parent = newGoal();
    BUXTRef<DUVCStatement> answer = BUXTRef<DUVCStatement>::retain(fact("a(1)"));
    BUXTRef<DUVCPrototype> kept = BUXTRef<DUVCPrototype>::retain(rule("[:x]", "#b(:x)"));
    enum Kind { kEmpty, kGoal, kAnswer, kBranch, kFirst };
    std::mt19937 random(11);
    int moved = 0;
    for (int list = 0; list < 300; ++list) {
        BUXTRef<DUVCQuery> asked;
        BUXTRef<DUVCBFSolverQuery> record = newRecord();
        ASSERT_TRUE(record);
        std::vector<Kind> kinds;
        std::vector<bool> cut;
        std::vector<BUXTRef<DUVCBFSolverGoal>> goals;
        const uint64_t joins = 5 + static_cast<uint64_t>(list);
        auto check = [&](int step) {
            ASSERT_EQ(record->goalCount(), kinds.size()) << list << "." << step;
            uint64_t next = kinds.size();
            for (uint64_t i = kinds.size(); i-- > 0;) {
                Kind kind = kinds[i];
                EXPECT_EQ(record->goalAtIndex(i), kind == kGoal ? goals[i].get() : nullptr) << list << "." << step << " at " << i;
                DUVTBFSolverGoalList::Waiting waiting;
                const DUVTWaitingFirst* first = nullptr;
                bool isWaiting = record->waitingAtIndex(i, &waiting, &first);
                EXPECT_EQ(isWaiting, kind == kAnswer || kind == kBranch) << list << "." << step << " at " << i;
                if (isWaiting) {
                    EXPECT_EQ(waiting.mParent, parent.get());
                    EXPECT_EQ(waiting.mAnswer, answer.get());
                    EXPECT_EQ(waiting.mCut, cut[i]) << list << "." << step << " at " << i;
                }
                EXPECT_EQ(first != nullptr, kind == kFirst) << list << "." << step << " at " << i;
                if (first) {
                    EXPECT_EQ(first->mRule, kept.get());
                    EXPECT_EQ(first->joins(), joins);
                    EXPECT_EQ(first->cut(), cut[i]) << list << "." << step << " at " << i;
                }
                EXPECT_EQ(record->emptyAtIndex(i), kind == kEmpty) << list << "." << step << " at " << i;
                if (kind != kEmpty) next = i;
                EXPECT_EQ(record->nextGoalInUse(i), next) << list << "." << step << " at " << i;
            }
        };
        int steps = 2 + static_cast<int>(random() % 9);
        for (int step = 0; step < steps; ++step) {
            int what = static_cast<int>(random() % 9);
            uint64_t at = kinds.empty() ? 0 : random() % kinds.size();
            if (what < 3 || kinds.empty()) {
                goals.emplace_back();
                cut.push_back(false);
                if (what == 0) {
                    ASSERT_TRUE(record->appendEmptyGoal());
                    kinds.push_back(kEmpty);
                } else {
                    goals.back() = newGoal();
                    ASSERT_TRUE(record->appendGoal(goals.back().get()));
                    EXPECT_EQ(goals.back()->index(), kinds.size());
                    kinds.push_back(kGoal);
                }
            } else if (what == 8) {
                // a waiting branch or a goal kept as its rule withdrawn by a cut
                record->cutWaitingAtIndex(at);
                if (kinds[at] == kAnswer || kinds[at] == kBranch || kinds[at] == kFirst) cut[at] = true;
            } else if (what == 3) {
                record->emptyGoalAtIndex(at);
                kinds[at] = kEmpty;
                cut[at] = false;
                goals[at] = nullptr;
            } else if (what == 4) {
                goals[at] = newGoal();
                record->placeGoalAtIndex(at, goals[at].get());
                kinds[at] = kGoal;
                cut[at] = false;
            } else if (what == 5) {
                if (record->placeAnswerAtIndex(at, parent.get(), answer.get(), 0, {})) {
                    kinds[at] = kAnswer;
                    cut[at] = false;
                    goals[at] = nullptr;
                    ++moved;
                }
            } else if (what == 6) {
                DUVTWaitingBranch* branch = DUVTWaitingBranch::make(0);
                ASSERT_NE(branch, nullptr);
                parent->retain();
                branch->mParent = parent.get();
                answer->retain();
                branch->mAnswer = answer.get();
                record->placeBranchAtIndex(at, branch);
                kinds[at] = kBranch;
                cut[at] = false;
                goals[at] = nullptr;
            } else {
                DUVTWaitingFirst* first = DUVTWaitingFirst::make(kept.get(), joins, 0);
                ASSERT_NE(first, nullptr);
                record->placeFirstAtIndex(at, first);
                kinds[at] = kFirst;
                cut[at] = false;
                goals[at] = nullptr;
            }
            check(step);
        }
        for (uint64_t i = 0; i < goals.size(); ++i) {
            if (goals[i]) {
                EXPECT_EQ(goals[i]->retainCount(), 2u) << list << " at " << i;
            }
        }
        record = nullptr;
        for (auto& goal : goals) {
            if (goal) {
                EXPECT_EQ(goal->retainCount(), 1u);
            }
        }
    }
    EXPECT_GT(moved, 50);
    EXPECT_EQ(parent->retainCount(), 1u);
    EXPECT_EQ(answer->retainCount(), 2u);  // the test's and the pool's
    pool->release();
}

// A branch kept as its last answer after an earlier branch is read through that one as it is
// kept at the time: a branch kept as its answer, an entry of its own, or a goal (a branch made a
// goal again while answers are taken). Only a branch it can be read through takes one after it;
// its cut mark and count of joins are its own, and the record lets go of its answer.
TEST(SolverRecords, ABranchKeptAfterAnotherIsReadThroughIt) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXTRef<DUVCBFSolverQuery> record = newRecord();
    ASSERT_TRUE(record);
    BUXTRef<DUVCBFSolverGoal> root = newGoal(), woken = newGoal(), again = newGoal();
    BUXTRef<DUVCStatement> first = BUXTRef<DUVCStatement>::retain(fact("e(1, 2)"));
    BUXTRef<DUVCStatement> last = BUXTRef<DUVCStatement>::retain(fact("e(2, 3)"));
    uint32_t lastHeld = last->retainCount();
    const DUVTBFSolverGoalList::Bound x{{BUX_STR("x")}, {0}, 1}, z{{BUX_STR("z")}, {1}, 1};
    ASSERT_TRUE(record->appendGoal(root.get()));
    while (record->goalCount() < 10) ASSERT_TRUE(record->appendEmptyGoal());
    // 1: a branch kept as its answer; 2: an entry of its own; 3: a goal; 4: an entry that keeps
    // the most answers; 9: empty
    ASSERT_TRUE(record->placeAnswerAtIndex(1, root.get(), first.get(), 5, x));
    auto entry = [&](uint32_t taken) {
        DUVTWaitingBranch* made = DUVTWaitingBranch::make(0, taken);
        root->retain();
        made->mParent = root.get();
        for (uint32_t i = 0; i < taken; ++i) {
            first->retain();
            (i == 0 ? made->mAnswer : made->more()[i - 1]) = first.get();
        }
        made->mJoins = 5;
        return made;
    };
    record->placeBranchAtIndex(2, entry(1));
    record->placeGoalAtIndex(3, woken.get());
    record->placeBranchAtIndex(4, entry(DUVTWaitingBranch::kTakenMax));
    if (sizeof(uintptr_t) != 8) {
        // A 32-bit slot has no room for the distance back: every such branch gets an entry.
        EXPECT_FALSE(record->placeAfterAtIndex(5, 1, last.get(), 9, z));
        record = nullptr;
        EXPECT_EQ(last->retainCount(), lastHeld);
        pool->release();
        return;
    }

    struct Case {
        uint64_t at, from;
        bool taken;
        DUVCBFSolverGoal* parent;  // what it is read as
        uint32_t answers;
    };
    const Case cases[] = {
        {5, 1, true, root.get(), 2}, {6, 2, true, root.get(), 2}, {7, 3, true, woken.get(), 1},
        {8, 4, false, nullptr, 0},  // no room for one more answer
        {8, 9, false, nullptr, 0},  // nothing there
        {8, 5, false, nullptr, 0},  // itself kept after another
        {8, 8, false, nullptr, 0},  // not earlier
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.at * 100 + each.from);
        ASSERT_EQ(record->placeAfterAtIndex(each.at, each.from, last.get(), 9, z), each.taken);
        DUVTBFSolverGoalList::Waiting waiting;
        if (!each.taken) {
            EXPECT_FALSE(record->waitingAtIndex(each.at, &waiting));
            continue;
        }
        ASSERT_TRUE(record->waitingAtIndex(each.at, &waiting));
        EXPECT_EQ(waiting.mParent, each.parent);
        EXPECT_EQ(waiting.mJoins, 9u);
        ASSERT_EQ(waiting.taken(), each.answers);
        EXPECT_EQ(waiting.takenAt(each.answers - 1), last.get());
        if (each.answers == 2) {
            EXPECT_EQ(waiting.takenAt(0), first.get());
        }
    }
    // A page takes the count of joins and the bindings of its first branch kept after another.
    EXPECT_FALSE(record->placeAfterAtIndex(8, 1, last.get(), 10, z));
    EXPECT_FALSE(record->placeAfterAtIndex(8, 1, last.get(), 9, x));
    // Farther back than the entry can tell.
    while (record->goalCount() < 70000) ASSERT_TRUE(record->appendEmptyGoal());
    EXPECT_FALSE(record->placeAfterAtIndex(69999, 1, last.get(), 9, z));

    // The earlier branch made a goal again, then kept as its answer again: read through each.
    DUVTBFSolverGoalList::Waiting waiting;
    record->placeGoalAtIndex(1, again.get());
    ASSERT_TRUE(record->waitingAtIndex(5, &waiting));
    EXPECT_EQ(waiting.mParent, again.get());
    EXPECT_EQ(waiting.taken(), 1u);
    ASSERT_TRUE(record->placeAnswerAtIndex(1, root.get(), first.get(), 5, x));
    ASSERT_TRUE(record->waitingAtIndex(5, &waiting));
    EXPECT_EQ(waiting.mParent, root.get());
    EXPECT_EQ(waiting.taken(), 2u);

    // A cut marks the branch it reaches, not the one read through nor those after it.
    record->cutWaitingAtIndex(1);
    for (uint64_t at : {1, 5, 6}) {
        ASSERT_TRUE(record->waitingAtIndex(at, &waiting));
        EXPECT_EQ(waiting.mCut, at == 1) << at;
    }
    record->cutWaitingAtIndex(5);
    ASSERT_TRUE(record->waitingAtIndex(5, &waiting));
    EXPECT_TRUE(waiting.mCut);

    EXPECT_EQ(last->retainCount(), lastHeld + 3);
    record = nullptr;
    EXPECT_EQ(last->retainCount(), lastHeld);
    EXPECT_EQ(root->retainCount(), 1u);
    pool->release();
}

// The share table finds a record by its question's root and an equal predicate (the same up to
// the names of its variables) and by nothing else, and never files a predicate that may not be
// shared (a constrained variable). Each step follows one of another root or predicate, as a
// level's look-up and filing follow the level before: what the table keeps of the last pair
// must be of that pair.
TEST(SolverRecords, TheShareTableFindsARecordByItsRootAndQuestionOnly) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    // One predicate object per text: a record is filed with the very predicate just looked up.
    std::map<std::string, DUVCPredicate*> goals;
    auto goalOf = [&](const char* text) {
        DUVCPredicate*& goal = goals[text];
        if (!goal) goal = question(text)->predicates()->fetchAtIndex(0);
        return goal;
    };
    BUXTRef<DUVCBFSolverQuery> rootA = newRecord(), rootB = newRecord();
    BUXCGuid* roots[] = {rootA->guid(), rootB->guid()};
    DUVTBFSolverShareTable table;
    std::vector<BUXTRef<DUVCBFSolverQuery>> filed;
    auto file = [&](int root, const char* text) {
        DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
        BUXTRef<DUVCBFSolverQuery> record = BUXTRef<DUVCBFSolverQuery>::adopt(made ? made->initWithPredicate(goalOf(text)) : nullptr);
        record->setRoot(roots[root]);
        bool stored = table.store(record.get());
        filed.push_back(record);
        return stored;
    };
    struct Step {
        char kind;         // 'f' files a record, 'l' looks one up, 'r' removes the record filed as `expected`
        int root;
        const char* goal;
        int expected;      // filed: 1 or 0; looked up: the index of the record found in `filed`, or -1
    };
    const Step steps[] = {
        {'l', 0, "#p(a, :x)", -1},
        {'f', 0, "#p(a, :x)", 1},
        {'l', 0, "#p(a, :y)", 0},
        {'l', 1, "#p(a, :x)", -1},
        {'l', 0, "#p(b, :x)", -1},
        {'f', 0, "#p(:x ? [gt(1)], :y)", 0},
        {'l', 0, "#p(:x ? [gt(1)], :y)", -1},
        {'l', 0, "#p(a, :z)", 0},
        {'f', 1, "#p(a, :x)", 1},
        {'l', 1, "#p(a, :w)", 2},
        {'l', 0, "#p(a, :w)", 0},
        {'f', 0, "#p(a, :v)", 0},
        // A repeated variable: the same question under other names, not the one with two.
        {'f', 0, "#q(:x, a, :x)", 1},
        {'l', 0, "#q(:y, a, :y)", 4},
        {'l', 0, "#q(:x, a, :y)", -1},
        {'f', 0, "#q(:x, a, :y)", 1},
        {'l', 0, "#q(:u, a, :w)", 5},
        {'l', 0, "#q(:w, a, :w)", 4},
        // A record removed is found by the key it was filed under: gone from the look-ups.
        {'r', 0, "", 4},
        {'l', 0, "#q(:y, a, :y)", -1},
        {'l', 0, "#q(:u, a, :w)", 5},
        {'r', 0, "", 0},
        {'l', 0, "#p(a, :y)", -1},
        // Ground terms of other objects: equal strings, not a symbol of the same text.
        {'f', 0, "#r(\"t\", :x)", 1},
        {'l', 0, "#r(\"t\", :y)", 6},
        {'l', 0, "#r(t, :y)", -1},
        {'l', 0, "#r(\"u\", :y)", -1},
        {'f', 0, "#r(t, :x)", 1},
        {'l', 0, "#r(t, :y)", 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(1, step.kind) + " " + std::to_string(step.root) + " " + step.goal);
        if (step.kind == 'f') {
            EXPECT_EQ(file(step.root, step.goal), step.expected == 1);
            continue;
        }
        if (step.kind == 'r') {
            table.remove(filed[static_cast<size_t>(step.expected)].get());
            continue;
        }
        DUVCBFSolverQuery* found = table.fetch(roots[step.root], goalOf(step.goal));
        EXPECT_EQ(found, step.expected < 0 ? nullptr : filed[static_cast<size_t>(step.expected)].get());
    }
    table.clear();
    pool->release();
}

TEST(SolverRecords, TheTableByGuidAgreesWithAModelOverLongRuns) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    // Small tables wrap their runs around the end, large ones grow and shrink: a few sizes of
    // live set, each driven through a long random mix of operations.
    for (size_t live : {6u, 40u, 3000u}) {
        SCOPED_TRACE(live);
        std::mt19937 random(static_cast<uint32_t>(live));
        DUVTBFSolverQueryTable table;
        std::map<DUVCBFSolverQuery*, BUXTRef<DUVCBFSolverQuery>> model;
        std::vector<BUXTRef<DUVCBFSolverQuery>> gone;
        auto check = [&] {
            ASSERT_EQ(table.count(), model.size());
            std::set<DUVCBFSolverQuery*> seen;
            table.forEach([&](DUVCBFSolverQuery* record) { EXPECT_TRUE(seen.insert(record).second); });
            EXPECT_EQ(seen.size(), model.size());
            for (auto& [record, held] : model) {
                EXPECT_EQ(table.fetch(sameGuid(record).get()), record);
                EXPECT_TRUE(record->isFiled());
                EXPECT_EQ(record->retainCount(), 2u);
            }
            for (auto& record : gone) {
                EXPECT_EQ(table.fetch(record->guid()), nullptr);
                EXPECT_FALSE(record->isFiled());
                EXPECT_EQ(record->retainCount(), 1u);
            }
        };
        for (int round = 0; round < 6; ++round) {
            while (model.size() < live) {
                BUXTRef<DUVCBFSolverQuery> record = newRecord();
                ASSERT_TRUE(table.store(record.get()));
                ASSERT_TRUE(table.store(record.get()));  // filing it again changes nothing
                model.emplace(record.get(), record);
            }
            check();
            // Remove about half, one by one, by equal GUIDs.
            std::vector<DUVCBFSolverQuery*> order;
            for (auto& entry : model) order.push_back(entry.first);
            std::shuffle(order.begin(), order.end(), random);
            for (size_t i = 0; i < order.size() / 2; ++i) {
                table.remove(sameGuid(order[i]).get());
                gone.push_back(std::move(model[order[i]]));
                model.erase(order[i]);
            }
            check();
            // Remove a random third at once.
            table.removeIf([&](DUVCBFSolverQuery* record) {
                if (random() % 3 != 0) return false;
                gone.push_back(std::move(model[record]));
                model.erase(record);
                return true;
            });
            check();
            if (gone.size() > 2000) gone.erase(gone.begin(), gone.begin() + 1000);
        }
        // A record filed under the GUID of another takes its place; the other is let go.
        if (!model.empty()) {
            BUXTRef<DUVCBFSolverQuery> old = std::move(model.begin()->second);
            model.erase(model.begin());
            DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
            BUXTRef<DUVCBFSolverQuery> twin = BUXTRef<DUVCBFSolverQuery>::adopt(
                made ? made->initWithPredicate_guid_andStamp(nullptr, sameGuid(old.get()).get(), 0.0) : nullptr);
            ASSERT_TRUE(twin);
            ASSERT_TRUE(table.store(twin.get()));
            EXPECT_EQ(table.fetch(old->guid()), twin.get());
            EXPECT_FALSE(old->isFiled());
            EXPECT_EQ(old->retainCount(), 1u);
            model.emplace(twin.get(), std::move(twin));
            check();
        }
        // Draining hands over every record once and leaves them unfiled.
        std::set<DUVCBFSolverQuery*> drained;
        table.drain([&](DUVCBFSolverQuery* record) { EXPECT_TRUE(drained.insert(record).second); });
        EXPECT_EQ(drained.size(), model.size());
        for (auto& entry : model) gone.push_back(std::move(entry.second));
        model.clear();
        check();
    }
    pool->release();
}

// The compact forward starts, found by their GUIDs' counts: filed and taken in any order (a start
// made a record again and kept compact again comes back below the newest), checked against a
// plain model; a GUID of another base, or one far beyond the run, is refused, not misfiled.
TEST(SolverRecords, CompactStartsAreFoundByTheirGuidsInAnyOrder) {
    auto guid = [](uint64_t base, uint64_t count) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &base, 8);
        std::memcpy(bytes.data() + 8, &count, 8);
        return bytes;
    };
    auto entry = [](const std::array<uint8_t, 16>& bytes) {
        DUVTForwardWait* wait = DUVTForwardWait::make(1);
        std::memcpy(wait->mGuid, bytes.data(), 16);
        return wait;
    };
    const uint64_t base = 0x5eed;
    DUVTForwardWaitTable table;
    std::map<uint64_t, DUVTForwardWait*> model;
    std::mt19937 random(7);
    auto check = [&] {
        ASSERT_EQ(table.count(), model.size());
        for (auto& [count, wait] : model) EXPECT_EQ(table.fetch(guid(base, count).data()), wait) << count;
        uint64_t seen = 0;
        uint64_t last = 0;
        table.forEach([&](DUVTForwardWait* wait) {
            uint64_t count = 0;
            std::memcpy(&count, wait->mGuid + 8, 8);
            EXPECT_TRUE(seen == 0 || count > last) << "oldest first";
            last = count;
            ++seen;
        });
        EXPECT_EQ(seen, model.size());
    };
    for (int round = 0; round < 40; ++round) {
        // new starts, counts rising with gaps (records kept whole in between)
        uint64_t next = model.empty() ? (uint64_t(1) << 40) + round : model.rbegin()->first + 1 + random() % 3;
        for (int i = 0; i < 50; ++i, next += 1 + random() % 3) {
            ASSERT_TRUE(table.store(entry(guid(base, next))));
            model[next] = table.fetch(guid(base, next).data());
        }
        // some taken (expired, or made records again), a few of them filed again
        std::vector<uint64_t> counts;
        for (auto& item : model) counts.push_back(item.first);
        std::shuffle(counts.begin(), counts.end(), random);
        for (size_t i = 0; i < counts.size() / 2; ++i) {
            DUVTForwardWait* taken = table.take(guid(base, counts[i]).data());
            ASSERT_EQ(taken, model[counts[i]]);
            if (i % 4 == 0) {
                ASSERT_TRUE(table.store(taken));
            } else {
                DUVTForwardWait::destroy(taken);
                model.erase(counts[i]);
            }
        }
        check();
        EXPECT_EQ(table.take(guid(base, 1).data()), nullptr);
    }
    struct Refused {
        const char* why;
        uint64_t base;
        int64_t offset;  // from the newest start filed
    };
    for (const Refused& c : {Refused{"another base", base + 1, 1}, Refused{"far beyond the run", base, int64_t(1) << 23},
                             Refused{"far before the run", base, -(int64_t(1) << 23)}}) {
        SCOPED_TRACE(c.why);
        auto bytes = guid(c.base, model.rbegin()->first + static_cast<uint64_t>(c.offset));
        DUVTForwardWait* wait = entry(bytes);
        EXPECT_FALSE(table.store(wait));
        EXPECT_EQ(table.fetch(bytes.data()), nullptr);
        DUVTForwardWait::destroy(wait);
        check();
    }
    uint64_t drained = 0;
    table.drain([&](DUVTForwardWait*) { ++drained; });
    EXPECT_EQ(drained, model.size());
    EXPECT_EQ(table.count(), 0u);
}

// Compact starts come due by the times filed: starts of consecutive GUIDs due together share an
// entry, and whatever the order and base they are filed in, each GUID comes out exactly once,
// never before its time less a millisecond and no more than a fifth of a second after it.
TEST(SolverRecords, CompactStartsComeDueOnceAndInTime) {
    auto guid = [](uint64_t base, uint64_t count) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &base, 8);
        std::memcpy(bytes.data() + 8, &count, 8);
        return bytes;
    };
    struct Filed {
        uint64_t base;
        uint64_t count;
        double due;
    };
    std::vector<Filed> filed;
    std::mt19937 random(11);
    double deadline = 100.0;
    uint64_t count = 1000;
    for (int i = 0; i < 4000; ++i) {
        switch (random() % 8) {
            case 0: deadline += 0.15; break;                          // a later squib
            case 1: count += 2 + random() % 5; break;                 // records kept whole between
            case 2: filed.push_back({0x77, count++, deadline}); continue;  // another base
            case 3: filed.push_back({0x5eed, count++, deadline - 0.5}); continue;  // due earlier
            default: break;
        }
        deadline -= 2e-5;  // a level deeper: the clock's drift
        double jitter = (static_cast<double>(random() % 2001) - 1000.0) * 1e-9;  // a float's rounding
        filed.push_back({0x5eed, count++, deadline + jitter});
    }
    DUVTForwardWaitTable table;
    for (const Filed& f : filed) ASSERT_TRUE(table.fileDue(guid(f.base, f.count).data(), f.due));
    std::map<std::pair<uint64_t, uint64_t>, double> out;
    uint8_t bytes[16];
    for (double now = 99.0; now < deadline + 1.0; now += 1e-4) {
        while (table.takeDue(now, 0.0f, bytes)) {
            uint64_t base = 0, at = 0;
            std::memcpy(&base, bytes, 8);
            std::memcpy(&at, bytes + 8, 8);
            ASSERT_TRUE(out.emplace(std::make_pair(base, at), now).second) << "came due twice: " << at;
        }
    }
    EXPECT_TRUE(DUVTForwardWaitTableProbe::dueEmpty(table));
    ASSERT_EQ(out.size(), filed.size());
    // a closure's starts, one after another, each level a little earlier (twenty milliseconds over
    // them all): one entry
    for (uint64_t i = 0; i < 10000; ++i) ASSERT_TRUE(table.fileDue(guid(0x5eed, 50000 + i).data(), 200.0 - 2e-6 * i));
    EXPECT_EQ(DUVTForwardWaitTableProbe::dueEntries(table), 1u);
    for (const Filed& f : filed) {
        double at = out[{f.base, f.count}];
        EXPECT_GE(at, f.due - 1.2e-3) << f.count;
        EXPECT_LE(at, f.due + 0.2 + 2e-4) << f.count;
    }
}

// A climb keeps its terms in the room it was made with: each term read back where it was put, the
// terms it holds retained once, and let go of when they are replaced and when it goes.
TEST(SolverRecords, AClimbHoldsItsTermsInItsOwnRoom) {
    DUVCStatement* made = fact("t(a, b)");
    DUVBTerm* a = made->terms()->fetchAtIndex(0);
    DUVBTerm* b = made->terms()->fetchAtIndex(1);
    uint32_t aCount = a->retainCount(), bCount = b->retainCount();
    struct Room {
        uint32_t terms, checks;
    };
    for (Room room : {Room{0, 0}, Room{2, 1}, Room{3, 0}, Room{9, 9}, Room{255, 255}}) {
        SCOPED_TRACE(testing::Message() << room.terms << " terms, " << room.checks << " checks");
        DUVTBFSolverClimb* climb = DUVTBFSolverClimb::make(room.terms, room.checks);
        ASSERT_NE(climb, nullptr);
        EXPECT_GE(DUVTBFSolverClimb::bytesFor(room.terms, room.checks), sizeof(DUVTBFSolverClimb));
        std::vector<DUVBTerm*> terms(room.terms), checkTerms(room.checks);
        std::vector<uint8_t> from(room.terms), checkAt(room.checks);
        uint32_t held = 0;
        for (uint32_t k = 0; k < room.terms; ++k) {
            terms[k] = k % 3 == 0 ? nullptr : k % 3 == 1 ? a : b;
            from[k] = static_cast<uint8_t>(254 - k);
            held += terms[k] == a;
        }
        for (uint32_t c = 0; c < room.checks; ++c) {
            checkTerms[c] = b;
            checkAt[c] = static_cast<uint8_t>(c);
        }
        // Twice: the terms it holds are taken again, each still held once.
        for (int pass = 0; pass < 2; ++pass)
            climb->assign(terms.data(), from.data(), room.terms, checkTerms.data(), checkAt.data(), room.checks);
        EXPECT_EQ(climb->mCount, room.terms);
        EXPECT_EQ(climb->mChecks, room.checks);
        for (uint32_t k = 0; k < room.terms; ++k) {
            EXPECT_EQ(climb->termAt(k), terms[k]) << k;
            EXPECT_EQ(climb->fromAt(k), from[k]) << k;
        }
        for (uint32_t c = 0; c < room.checks; ++c) {
            EXPECT_EQ(climb->checkTermAt(c), b) << c;
            EXPECT_EQ(climb->checkAt(c), c) << c;
        }
        EXPECT_EQ(a->retainCount(), aCount + held);
        // Fewer terms: the others are let go of.
        climb->assign(terms.data(), from.data(), std::min(room.terms, 2u), checkTerms.data(), checkAt.data(), 0);
        EXPECT_EQ(a->retainCount(), aCount + (room.terms >= 2 ? 1 : 0));
        EXPECT_EQ(b->retainCount(), bCount);
        DUVTBFSolverClimb::destroy(climb);
        EXPECT_EQ(a->retainCount(), aCount);
        EXPECT_EQ(b->retainCount(), bCount);
    }
    // Positions are bytes: no room for more.
    EXPECT_EQ(DUVTBFSolverClimb::make(256, 0), nullptr);
    EXPECT_EQ(DUVTBFSolverClimb::make(0, 256), nullptr);
}

// The replies that follow on from one record's, from its first entry on, form a run; the first
// that does not ends it for good. The run lives in the part a record makes when it needs it.
TEST(SolverRecords, ARecordsRunOfRepliesEndsWithTheFirstThatDoesNotFollowOn) {
    BUXTRef<DUVCBFSolverQuery> source = newRecord(), other = newRecord();
    BUXCGuid* A = source->guid();
    BUXCGuid* B = other->guid();
    struct Reply {
        BUXCGuid* by;
        uint32_t from, count;
        bool follows;
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
    };
    const Case cases[] = {
        {"one record's replies in order", {{A, 0, 3, true}, {A, 3, 2, true}, {A, 5, 1, true}}},
        {"a first reply past the first entry", {{A, 1, 2, false}, {A, 0, 1, false}}},
        {"another record's reply", {{A, 0, 2, true}, {B, 2, 1, false}, {A, 2, 1, false}}},
        {"a gap", {{A, 0, 2, true}, {A, 3, 1, false}, {A, 2, 1, false}}},
        {"a reply that names no entries", {{nullptr, 0, 4, false}, {A, 0, 1, true}, {nullptr, 1, 1, false}, {A, 1, 1, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BUXTRef<DUVCBFSolverQuery> record = newRecord();
        EXPECT_TRUE(record->holdsOnlyTheRun());
        for (const Reply& reply : c.replies) EXPECT_EQ(record->followsRun(reply.by, reply.from, reply.count), reply.follows);
        EXPECT_FALSE(record->hasFollowers());
        EXPECT_EQ(record->mergedUpTo(), 0u);
    }
    BUXTRef<DUVCBFSolverQuery> record = newRecord();
    EXPECT_TRUE(record->setMergedUpTo(0));
    EXPECT_EQ(record->mergedUpTo(), 0u);
    EXPECT_TRUE(record->setMergedUpTo(7));
    EXPECT_EQ(record->mergedUpTo(), 7u);
    EXPECT_TRUE(record->followers().empty());
}

// A record made for an incoming query counts the query's time to live from the query's stamp,
// once: the sub-query it sends has what the query had left, whatever the query spent on its way
// (each level of a deep recursion used to lose its query's time in transit a second time).
TEST(SolverRecords, ARecordOfAQueryCountsItsTimeFromTheQuerysStampOnce) {
    const struct {
        double spent;  // seconds between the query's stamp and its arrival
        float ttl;
    } cases[] = {{0.0, 10.0f}, {4.0, 10.0f}, {7.5, 10.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spent);
        solvertest::RecordingHost host;
        DUVCPrototype* asked = question("#r(:x)");
        DUVCQuery* query = DUVCQuery::alloc();
        if (query) {
            query = query->initWithPredicate_context_ttl_andStamp(asked->predicates()->fetchAtIndex(0),
                                                                  DUVCContext::context(), c.ttl,
                                                                  BUXFNowInS() - c.spent);
        }
        ASSERT_NE(query, nullptr);
        BUXTRef<DUVCQuery> held = BUXTRef<DUVCQuery>::adopt(query);
        ASSERT_TRUE(DUVFBFSolverExecuteWithQuery(host.record, rule("[:x]", "#a(:x)"), query));
        ASSERT_EQ(host.queries.size(), 1u);
        const float left = c.ttl - static_cast<float>(c.spent);
        EXPECT_LE(host.queries[0]->ttl(), left);
        EXPECT_GT(host.queries[0]->ttl(), left - 1.0f);
    }
}

// A record answers one thing: an incoming query (whose predicate, context and stamp it reads),
// a question's context or a forward start's predicate; it tells each apart and names nothing it
// was not made with.
TEST(SolverRecords, ARecordNamesWhatItWasMadeFor) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCPredicate* goal = question("#anc(a, :y)")->predicates()->fetchAtIndex(0);
    DUVCContext* context = DUVCContext::context();
    DUVCQuery* query = DUVCQuery::queryWithPredicate_context_andTTL(goal, context, 10.0f);
    DUVCContext* own = DUVCContext::context();
    struct Case {
        char made;  // 'q' a query, 'n' no query, 'c' a context, 'p' a predicate
        DUVCQuery* query;
        DUVCContext* context;
        DUVCPredicate* predicate;
    } cases[] = {{'q', query, context, goal}, {'n', nullptr, nullptr, nullptr}, {'c', nullptr, own, nullptr},
                 {'p', nullptr, nullptr, goal}};
    for (const Case& c : cases) {
        DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
        made = c.made == 'q'   ? made->initWithQuery(query)
               : c.made == 'n' ? made->initWithQuery(nullptr)
               : c.made == 'c' ? made->initWithContext(own)
                               : made->initWithPredicate(goal);
        BUXTRef<DUVCBFSolverQuery> record = BUXTRef<DUVCBFSolverQuery>::adopt(made);
        ASSERT_TRUE(record) << c.made;
        EXPECT_EQ(record->incomingQuery(), c.query) << c.made;
        EXPECT_EQ(record->context(), c.context) << c.made;
        EXPECT_EQ(record->predicate(), c.predicate) << c.made;
        if (c.query) {
            EXPECT_EQ(record->stamp(), query->stp());
        } else {
            EXPECT_GT(record->stamp(), 0.0) << c.made;
        }
    }
    pool->release();
}

// A record's row of held objects (its rules, the records made for its goals' sub-queries) keeps
// them in order however many it holds, whether room was asked for first or not, holds each
// once, and lets go of each once when cleared or dropped.
TEST(SolverRecords, ARowHoldsItsEntriesInOrderAndLetsGoOfEachOnce) {
    struct Case {
        uint32_t count;
        uint32_t reserved;  // room asked for first (0: none)
        bool cleared;       // cleared, else dropped
    } cases[] = {{0, 0, true}, {1, 0, true}, {1, 0, false}, {2, 0, true}, {2, 2, false},
                 {3, 0, false}, {1, 2, true}, {5, 1, true}, {9, 4, false}, {3, 1, false}};
    for (const Case& c : cases) {
        std::vector<BUXTRef<DUVCBFSolverQuery>> records;
        for (uint32_t i = 0; i < c.count; ++i) records.push_back(newRecord());
        {
            DUVTRecordRow<DUVCBFSolverQuery> row;
            if (c.reserved) row.reserve(c.reserved);
            for (auto& record : records) row.push_back(BUXTRef<DUVCBFSolverQuery>(record));
            ASSERT_EQ(row.size(), c.count);
            EXPECT_EQ(row.empty(), c.count == 0);
            uint32_t at = 0;
            for (const auto& held : row) {
                ASSERT_LT(at, c.count);
                EXPECT_EQ(held.get(), records[at].get()) << c.count << " at " << at;
                EXPECT_EQ(held->retainCount(), 2u);
                ++at;
            }
            EXPECT_EQ(at, c.count);
            if (c.cleared) {
                row.clear();
                EXPECT_TRUE(row.empty());
                EXPECT_EQ(row.begin(), row.end());
                for (auto& record : records) EXPECT_EQ(record->retainCount(), 1u) << c.count;
                // A cleared row takes entries again.
                if (c.count) row.push_back(BUXTRef<DUVCBFSolverQuery>(records[0]));
            }
        }
        for (auto& record : records) EXPECT_EQ(record->retainCount(), 1u) << c.count;
    }
}
