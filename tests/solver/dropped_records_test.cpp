// The records a question's end lets go of: freed at once where the host gives no turn for it, else
// set aside out of every table and freed a slice a turn, so that the next question's work does not
// wait behind the freeing.
#include <gtest/gtest.h>

#include <string>

#include "solver_support.h"

using namespace solvertest;

namespace {

// A host that tells whether it gives the solver turns of its own to free records in.
class FreeingHost : public RecordingHost {
public:
    bool bfFreeLater() override {
        ++asked;
        return later;
    }
    bool later = false;
    int asked = 0;
};

// A question of the host's own label whose first sub-query's record asks `more` more sub-queries
// of other constants: a question of `more` + 2 records. Returns the question's context.
DUVCContext* askWithRecords(FreeingHost& host, int more) {
    DUVCContext* asking = DUVCContext::context();
    EXPECT_TRUE(DUVFBFSolverDerive(host.record, question("#r(a, :y)"), asking));
    DUVCQuery* first = host.queries.back();
    DUVCPrototype* parent = rule("[:x, :y]", "#p(:x, :y)");
    DUVFBFSolverExecuteWithQuery(host.record, parent, first);
    for (int i = 0; i < more; ++i) {
        std::string goal = "#r(c" + std::to_string(i) + ", :y)";
        DUVCPredicate* predicate = question(goal.c_str())->predicates()->fetchAtIndex(0);
        DUVCContext* context =
            DUVCContext::contextWithGuid_andCode(first->context()->guid(), BUXTCode::make(100 + i, 0, 0));
        DUVFBFSolverExecuteWithQuery(host.record, parent,
                                     DUVCQuery::queryWithPredicate_context_andTTL(predicate, context, 10.0f));
    }
    return asking;
}

TEST(DroppedRecords, AreFreedAtOnceOrSetAsideAndFreedInSlices) {
    struct Case {
        const char* name;
        bool later;
        int more;
    };
    for (const Case& c : {Case{"at once", false, 3}, Case{"later, one slice", true, 3},
                          Case{"later, several slices", true, 600}}) {
        SCOPED_TRACE(c.name);
        FreeingHost host;
        host.later = c.later;
        DUVCContext* asking = askWithRecords(host, c.more);
        DUVFBFSolverRevoke(host.record, asking);
        // Gone from every table at once, either way.
        EXPECT_FALSE(DUVFBFSolverUncoverQuery(host.record, nullptr, asking));
        EXPECT_EQ(host.asked, 1);
        if (!c.later) {
            EXPECT_TRUE(host.record->dropped.empty());
            continue;
        }
        const size_t held = host.record->dropped.size();
        EXPECT_EQ(held, static_cast<size_t>(c.more) + 2);
        // Nothing else holds them: the slices free them.
        for (auto& record : host.record->dropped) EXPECT_EQ(record->retainCount(), 1u);
        // A second question ending meanwhile joins the records waiting; the turn is asked once.
        DUVFBFSolverRevoke(host.record, askWithRecords(host, 1));
        EXPECT_EQ(host.record->dropped.size(), held + 3);
        EXPECT_EQ(host.asked, 1);
        size_t turns = 0, before = host.record->dropped.size();
        bool more = true;
        while (more) {
            more = DUVFBFSolverFreeDropped(host.record);
            ++turns;
            // Each turn frees something and at most a slice.
            size_t after = host.record->dropped.size();
            EXPECT_LT(after, before);
            EXPECT_LE(before - after, 256u);
            before = after;
            ASSERT_LT(turns, 1000u);
        }
        EXPECT_TRUE(host.record->dropped.empty());
        EXPECT_GE(turns, (held + 3 + 255) / 256);
        // The next question's end asks for a turn again.
        DUVFBFSolverRevoke(host.record, askWithRecords(host, 0));
        EXPECT_EQ(host.asked, 2);
    }
}

}  // namespace
