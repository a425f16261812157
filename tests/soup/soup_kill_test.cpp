// A child process asserts and repeals statements in an indexed soup and is killed at a random
// moment; the parent reopens the file (repairing what the cut operation left), validates it and
// checks that every finished operation is there: each acknowledged assert is found (by a full
// walk and through the index), each acknowledged repeal is gone, and nothing else appeared. The
// operation that was cut short may have happened or not; what the file says becomes the truth for
// the next round, in which a new child goes on with the same file.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "reasoning/soup/soup.h"
#include "soup/soup_support.h"

using namespace souptest;

namespace {

// Operation i: every third repeals what the one before asserted, the others assert k(i % 10, i).
bool isRepeal(uint32_t i) { return i % 3 == 2; }
uint32_t subjectOf(uint32_t i) { return isRepeal(i) ? i - 1 : i; }
std::string textOf(uint32_t i) { return "k(" + std::to_string(i % 10) + ", " + std::to_string(i) + ")"; }
DUVCStatement* statementOf(uint32_t i) {
    DUVBTerm* terms[] = {DUVCNumber::numberWithSint(i % 10), DUVCNumber::numberWithSint(i)};
    return DUVCStatement::statementWithLabel_terms_andValue(str("k"), DUVCList::listWithTerms_length(terms, 2), 1);
}

[[noreturn]] void runChild(const std::string& path, uint32_t first, int out) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCSoup* soup = DUVCSoup::alloc()->initWithPath(str(path));
    if (!soup) _exit(3);
    for (uint32_t i = first;; ++i) {
        BUXCAutoreleasePool* step = BUXCAutoreleasePool::new_();
        DUVCStatement* s = statementOf(subjectOf(i));
        const bool ok = isRepeal(i) ? soup->repeal(s) : soup->assert_(s);
        if (step) step->release();
        if (!ok) _exit(4);
        if (write(out, &i, sizeof i) != sizeof i) _exit(5);
        if (i % 97 == 0) soup->optimize();
    }
    (void)pool;
}

std::set<std::string> found(DUVCSoup* soup, const char* query) {
    BUXCObjectDeque* all = BUXCObjectDeque::deque();
    EXPECT_TRUE(soup->collect_withSubstrate_into(goal(query), nullptr, all));
    std::set<std::string> out;
    for (uint64_t i = 0; i < all->count(); ++i) {
        DUVCStatement* s = static_cast<DUVCStatement*>(all->atIndex(i));
        out.insert("k(" + show(s->terms()->fetchAtIndex(0)) + ", " + show(s->terms()->fetchAtIndex(1)) + ")");
    }
    return out;
}

}  // namespace

TEST(SoupKill, FinishedOperationsSurviveKills) {
    TempFolder folder;
    const std::string path = folder / "killed.soup";
    {
        DUVCSoup* soup = DUVCSoup::soupWithPath(str(path));
        ASSERT_NE(soup, nullptr);
        ASSERT_TRUE(soup->createIndexWith(0));
    }
    std::mt19937 random(20261214);
    std::set<std::string> model;  // what the file must hold
    uint32_t next = 0;
    int repaired = 0;
    // 25 rounds, and more (up to 100) while fewer than 100 operations were done: a slow machine
    // (a sanitizer build under load) does fewer operations before each kill.
    for (int round = 0; round < 25 || (next <= 100u && round < 100); ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            runChild(path, next, fds[1]);
        }
        close(fds[1]);
        // Let the child get going (the machine may be busy), then kill it at a random moment.
        pollfd ready{fds[0], POLLIN, 0};
        poll(&ready, 1, 5000);
        usleep(std::uniform_int_distribution<useconds_t>(500, 30000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
        // Every operation acknowledged before the kill.
        uint32_t done;
        while (read(fds[0], &done, sizeof done) == sizeof done) {
            ASSERT_EQ(done, next);
            const std::string text = textOf(subjectOf(done));
            if (isRepeal(done)) model.erase(text);
            else model.insert(text);
            ++next;
        }
        close(fds[0]);

        DUVCSoup* soup = DUVCSoup::soupWithPath(str(path));
        ASSERT_NE(soup, nullptr);
        repaired += soup->wasRepaired();
        ASSERT_TRUE(soup->isValid());
        ASSERT_TRUE(soup->validate());
        // The operation cut short: whichever way it went, the file decides.
        const std::string cut = textOf(subjectOf(next));
        std::set<std::string> all = found(soup, "k(:a, :b)");
        if (all.count(cut)) model.insert(cut);
        else model.erase(cut);
        EXPECT_EQ(all, model);
        EXPECT_EQ(soup->count(), model.size());
        // The index answers alike.
        for (int value : {0, 3, 7}) {
            std::set<std::string> expected;
            for (const std::string& s : model)
                if (s.compare(0, 4, "k(" + std::to_string(value) + ",") == 0) expected.insert(s);
            EXPECT_EQ(found(soup, ("k(" + std::to_string(value) + ", :b)").c_str()), expected);
        }
        ++next;  // the next child starts after the cut operation
        if (isRepeal(next) && !model.count(textOf(subjectOf(next)))) {
            // The next repeal's statement never made it in: let the next child assert it first.
            while (isRepeal(next)) ++next;
        }
    }
    // Not a requirement, but a kill test that never lands mid-operation tests little.
    RecordProperty("repaired", repaired);
    EXPECT_GT(next, 100u);
}
