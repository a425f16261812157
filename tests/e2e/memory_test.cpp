// Resident memory of a long session: a question asked after the answer of the one before leaves
// nothing behind, so many of them keep the program's size level; a runaway question given up at
// its memory bound hands what it held back to the system, and the next question's bound counts
// that question alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session.h"

using e2e::Quor;
using e2e::Scratch;

namespace {

// A size of the process's status in KiB ("VmRSS:" the resident size, "VmHWM:" its peak so far),
// or 0 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return 0;
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

}  // namespace

TEST(Memory, ManyPacedQuestionsKeepTheResidentSizeLevel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory aside (quarantine, shadow), so the resident size grows with
    // every allocation whatever the program keeps.
    GTEST_SKIP() << "the resident size is the sanitizer's here";
#endif
    Scratch folder;
    folder.write("quor.json", "{}");
    Quor quor(Quor::Mode::Pipes, folder.path(), {});
    ASSERT_TRUE(quor.ready()) << quor.output();
    constexpr int kWarm = 1000;
    constexpr int kQuestions = 10000;
    long warm = 0;
    for (int i = 1; i <= kQuestions; i++) {
        const std::string n = std::to_string(i);
        quor.type("eq(" + n + ", :v)");
        ASSERT_TRUE(quor.waitFor("-> ( " + n + " ) := 1.00")) << "question " << i;
        if (i == kWarm) warm = residentKiB(quor.pid());
    }
    long last = residentKiB(quor.pid());
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    ASSERT_GT(warm, 0);
    // A kilobyte kept per question would be 9 MiB here; the program's own pools grow in steps of
    // up to 2 MiB.
    EXPECT_LT(last - warm, 8 * 1024) << "KiB after " << kWarm << " questions: " << warm << ", after " << kQuestions
                                     << ": " << last;
}

TEST(Memory, ARunawayGivenUpAtItsMemoryBoundGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the resident size is the sanitizer's here";
#endif
    Scratch folder;
    // A time to live longer than the wait below: the question's records go because it was given
    // up, not because they expired.
    folder.write("quor.json",
                 R"({"substrate": {"memory": {"type": "uint", "data": 64}, "ttl": {"type": "real", "data": 120}}})");
    // A recursion without end, a record for each level.
    folder.write("knowledge.txt", "up {\n    (:n) :- add(:n, 1, :m), #up(:m);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
    ASSERT_TRUE(quor.solversReady({"up"})) << quor.output();
    const long before = residentKiB(quor.pid());
    quor.type("#up(0)");
    ASSERT_TRUE(quor.waitFor("given up at its memory bound after 0 answers")) << quor.output();
    const long peak = residentKiB(quor.pid());
    constexpr long kLeftKiB = 24 * 1024;
    long now = peak;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (now - before > kLeftKiB && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = residentKiB(quor.pid());
    }
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    ASSERT_GT(before, 0);
    EXPECT_GT(peak - before, 64 * 1024) << "KiB before " << before << ", at the bound " << peak;
    EXPECT_LE(now - before, kLeftKiB) << "KiB before " << before << ", at the bound " << peak << ", after " << now;
}

// The same runaway asked again right after it was given up starts from nothing of the one before:
// each question's bound counts what that question adds, so each reaches about the peak the first
// reached. Before, the next one ran first on the memory the one before had let go of, still held
// by the program: it grew by its bound over that, twice as many answers, then three times, and so
// on. The peak tells it whatever the pace of the answers' printing, which a loaded machine sets
// (the answers counted at the bound differed by half between questions at load 8).
TEST(Memory, EachQuestionsBoundCountsThatQuestionAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the resident size is the sanitizer's here";
#endif
    Scratch folder;
    folder.write("quor.json",
                 R"({"substrate": {"memory": {"type": "uint", "data": 64}, "ttl": {"type": "real", "data": 600}}})");
    // A left recursion that answers a new number at each level.
    folder.write("knowledge.txt", "up {\n    (0);\n    (:m) :- #up(:n), add(:n, 1, :m);\n}\n");
    Quor quor(Quor::Mode::Pipes, folder.path(), {"knowledge.txt"});
    ASSERT_TRUE(quor.solversReady({"up"})) << quor.output();
    constexpr int kQuestions = 3;
    // Each asked once the one before was given up and what it held went back: the program holds
    // the next question for that only so long (on a loaded machine the solvers let go of a
    // question's records for seconds, and the next one would run on what they let go of).
    const long before = residentKiB(quor.pid());
    std::vector<long> peaks;
    for (int i = 1; i <= kQuestions; i++) {
        quor.type("#up(:x)");
        ASSERT_TRUE(quor.waitFor("given up at its memory bound after ", i)) << quor.output().substr(0, 2000);
        peaks.push_back(statusKiB(quor.pid(), "VmHWM:") - before);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (residentKiB(quor.pid()) - before > 24 * 1024 && std::chrono::steady_clock::now() < deadline)
            quor.printedWithin(std::chrono::milliseconds(100));
    }
    quor.type("/bye");
    EXPECT_EQ(quor.finish(), 0);
    const std::string prefix = "given up at its memory bound after ";
    std::vector<long> answers;
    for (const std::string& line : e2e::linesStartingWith(quor.output(), prefix))
        answers.push_back(std::stol(line.substr(prefix.size())));
    ASSERT_EQ(answers.size(), static_cast<size_t>(kQuestions));
    // Its answers printed as it went, wherever the questioner's worker was.
    ASSERT_GT(answers[0], 1000);
    ASSERT_GT(peaks[0], 64 * 1024) << "KiB over the start at the first give-up";
    // What the program keeps between questions (blocks in pages not wholly free, a thread's own
    // lists) lets a later one go a little further, never by its bound again.
    for (int i = 1; i < kQuestions; i++)
        EXPECT_LT(peaks[i], peaks[0] * 3 / 2) << "KiB over the start at give-up " << i + 1 << ": " << peaks[i]
                                              << ", at the first " << peaks[0];
}
