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
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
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

// What a query finds, duplicates kept.
std::multiset<std::string> found(DUVCSoup* soup, const char* query) {
    BUXCObjectDeque* all = BUXCObjectDeque::deque();
    EXPECT_TRUE(soup->collect_withSubstrate_into(goal(query), nullptr, all));
    std::multiset<std::string> out;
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
        const std::multiset<std::string> walked = found(soup, "k(:a, :b)");
        if (walked.count(cut)) model.insert(cut);
        else model.erase(cut);
        EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), model);
        // Every counted statement is walked, and none twice.
        EXPECT_EQ(soup->count(), walked.size());
        EXPECT_EQ(soup->count(), model.size());
        // The index answers alike.
        for (int value : {0, 3, 7}) {
            std::set<std::string> expected;
            for (const std::string& s : model)
                if (s.compare(0, 4, "k(" + std::to_string(value) + ",") == 0) expected.insert(s);
            const std::multiset<std::string> indexed = found(soup, ("k(" + std::to_string(value) + ", :b)").c_str());
            EXPECT_EQ(indexed, std::multiset<std::string>(expected.begin(), expected.end()));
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

namespace {

std::string fileImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeImage(const std::string& path, const std::string& bytes) {
    unlink(path.c_str());  // a fresh file: no soup still open sees it
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The pieces of a file a cut can write or not: the chunk store's header, then each block.
struct Piece {
    size_t offset, size;
};

std::vector<Piece> changedPieces(const std::string& before, const std::string& after) {
    std::vector<Piece> pieces;
    const size_t block = size_t{kBUXChunkBlockHeaderSize} + kDUVSoupBlockPayload;
    for (size_t at = 0; at < after.size();) {
        const size_t size = at == 0 ? size_t{kBUXChunkStoreHeaderSize} : std::min(block, after.size() - at);
        if (at + size > before.size() || before.compare(at, size, after, at, size) != 0) pieces.push_back({at, size});
        at += size;
    }
    return pieces;
}

}  // namespace

// An operation cut short leaves any part of its writes in the file, with the busy mark set (it
// goes out first). Each such file opens repaired into the soup before or after the operation:
// every counted statement is walked once, and the index answers alike.
TEST(SoupKill, EveryPartOfAnOperationOpensWhole) {
    TempFolder folder;
    const std::string path = folder / "whole.soup", cutPath = folder / "cut.soup";
    struct Operation {
        const char* name;
        std::function<bool(DUVCSoup*)> run;
    };
    const Operation operations[] = {
        {"repeal", [](DUVCSoup* soup) { return soup->repeal(statementOf(13)); }},
        {"assert", [](DUVCSoup* soup) { return soup->assert_(statementOf(40)); }},
        {"optimize", [](DUVCSoup* soup) { soup->optimize(); return true; }},
    };
    // Where the busy word of the soup header (chunk 1, word 5) lies in the file.
    const size_t busyAt = kBUXChunkStoreHeaderSize + kBUXChunkBlockHeaderSize + 20;
    auto walk = [](DUVCSoup* soup) { return found(soup, "k(:a, :b)"); };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        std::string before, after;
        std::multiset<std::string> was, is;
        {
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            unlink(path.c_str());
            DUVCSoup* soup = DUVCSoup::soupWithPath(str(path));
            ASSERT_NE(soup, nullptr);
            ASSERT_TRUE(soup->createIndexWith(0));
            for (uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(soup->assert_(statementOf(i)));
            was = walk(soup);
            before = fileImage(path);
            ASSERT_TRUE(operation.run(soup));
            is = walk(soup);
            after = fileImage(path);
            pool->release();
        }
        const std::vector<Piece> changed = changedPieces(before, after);
        ASSERT_FALSE(changed.empty());
        // Each piece alone, all but each one, and the pieces up to and from each one (by offset).
        std::vector<std::vector<bool>> cuts;
        for (size_t i = 0; i < changed.size(); ++i) {
            std::vector<bool> alone(changed.size(), false), allBut(changed.size(), true), upTo(changed.size()),
                from(changed.size());
            alone[i] = true;
            allBut[i] = false;
            for (size_t j = 0; j < changed.size(); ++j) {
                upTo[j] = j <= i;
                from[j] = j >= i;
            }
            cuts.insert(cuts.end(), {alone, allBut, upTo, from});
        }
        for (const std::vector<bool>& cut : cuts) {
            std::string bytes = before;
            bytes.resize(after.size());
            std::string written;
            for (size_t i = 0; i < changed.size(); ++i) {
                // Blocks past the old end are new chunks: they go out before anything names them.
                if (cut[i] || changed[i].offset >= before.size()) {
                    bytes.replace(changed[i].offset, changed[i].size, after, changed[i].offset, changed[i].size);
                    written += std::to_string(changed[i].offset) + " ";
                }
            }
            bytes[busyAt] = 1;
            SCOPED_TRACE("written: " + written);
            writeImage(cutPath, bytes);
            BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
            DUVCSoup* soup = DUVCSoup::soupWithPath(str(cutPath));
            ASSERT_NE(soup, nullptr);
            EXPECT_TRUE(soup->wasRepaired());
            EXPECT_TRUE(soup->isValid());
            EXPECT_TRUE(soup->validate());
            const std::multiset<std::string> walked = walk(soup);
            EXPECT_TRUE(walked == was || walked == is) << walked.size() << " statements walked";
            EXPECT_EQ(soup->count(), walked.size());
            for (int value = 0; value < 10; ++value) {
                std::multiset<std::string> expected;
                for (const std::string& s : walked)
                    if (s.compare(0, 4, "k(" + std::to_string(value) + ",") == 0) expected.insert(s);
                EXPECT_EQ(found(soup, ("k(" + std::to_string(value) + ", :b)").c_str()), expected);
            }
            pool->release();
        }
    }
}
