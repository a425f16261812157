// Test main: every test runs with a release pool on the main thread, drained after the test, and
// under a watchdog: a test still running past its limit prints the stacks of all its threads
// and aborts the program, so that a hang fails that test at once and shows where it stuck.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

// Prints every thread's stack of this process with gdb, where it is installed.
void printStacks() {
    std::string pid = std::to_string(getpid());
    pid_t child = fork();
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr);
        _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
}

// The watchdog's state, shared with its thread and kept past exit: GoogleTest destroys its
// listeners at exit while the thread still waits.
struct WatchState {
    std::chrono::seconds limit;
    std::mutex mutex;
    std::condition_variable changed;
    std::string name;
    std::chrono::steady_clock::time_point deadline{};
    bool running = false;

    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!running) {
                changed.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < deadline) {
                changed.wait_until(lock, deadline);
                continue;
            }
            fprintf(stderr, "\n%s still runs after %llds: the stacks of its threads follow\n", name.c_str(),
                    static_cast<long long>(limit.count()));
            fflush(stderr);
            printStacks();
            fprintf(stderr, "%s hung\n", name.c_str());
            fflush(stderr);
            abort();
        }
    }
};

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds limit) : iState(new WatchState()) {
        iState->limit = limit;
        WatchState* state = iState;
        std::thread([state] { state->watch(); }).detach();
    }

private:
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard<std::mutex> guard(iState->mutex);
        iState->name = std::string(info.test_suite_name()) + "." + info.name();
        iState->deadline = std::chrono::steady_clock::now() + iState->limit;
        iState->running = true;
        iState->changed.notify_one();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> guard(iState->mutex);
        iState->running = false;
        iState->changed.notify_one();
    }

    WatchState* iState;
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
