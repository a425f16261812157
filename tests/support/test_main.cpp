// Test main: every test runs with a release pool on the main thread, drained after the test, and
// under a watchdog: a test still running past its limit prints the stacks of all its threads
// and aborts the program, so that a hang fails that test at once and shows where it stuck.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bux/release_pool.h"

namespace {

class PoolDrainer : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
    }
};

// How long one test may run: QUOR_TEST_LIMIT seconds where set (0: no limit), else two minutes,
// more where the program runs several times slower (sanitized, emulated); always less than
// CTest's timeout of the suite, so that the stacks are printed before CTest stops the program.
std::chrono::seconds testLimit() {
    if (const char* set = getenv("QUOR_TEST_LIMIT")) return std::chrono::seconds(atoi(set));
#if defined(QUOR_TESTS_EMULATED)
    return std::chrono::seconds(420);
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return std::chrono::seconds(240);
#else
    return std::chrono::seconds(120);
#endif
}

// The test that runs, for the watchdog's message (written from the signal handler).
char gRunning[512];

// Prints every thread's stack of this process with gdb, where it is installed.
void printStacks() {
    char pid[24];
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    pid_t child = fork();
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt", nullptr);
        _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
}

void onHung(int) {
    const char head[] = "\nthe test still runs past its limit, the stacks of its threads follow: ";
    ssize_t ignored = write(STDERR_FILENO, head, sizeof head - 1);
    ignored = write(STDERR_FILENO, gRunning, strlen(gRunning));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    printStacks();
    abort();
}

// The watchdog is the process's real-time interval timer (no thread of its own: tests fork, and
// a child of a process with threads may not start any under ThreadSanitizer). Armed when a test
// starts, disarmed when it ends; a fork's child inherits no timer.
class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds limit) : iLimit(limit) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = onHung;
        sigaction(SIGALRM, &action, nullptr);
    }

private:
    void OnTestStart(const ::testing::TestInfo& info) override {
        snprintf(gRunning, sizeof gRunning, "%s.%s", info.test_suite_name(), info.name());
        alarm(static_cast<unsigned>(iLimit.count()));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

    std::chrono::seconds iLimit;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new PoolDrainer());
    if (std::chrono::seconds limit = testLimit(); limit.count() > 0) listeners.Append(new Watchdog(limit));
    int result = RUN_ALL_TESTS();
    if (pool) pool->release();
    return result;
}
