// The benchmark drivers run the real program with the settings they say they run it with. Builds
// are compared side by side under names of their own (quor-before, quor-after), and a program
// by itself reads the settings file named after its file name: a driver that wrote quor.json and
// left the program to find it measured a renamed build with the default time to live and memory
// bound, and reported its give-ups as the generous run's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/session.h"

using e2e::Scratch;

namespace {

// Runs a shell command line: everything it printed, and its exit status.
std::string run(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, read);
    *status = pclose(pipe);
    return output;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// The real workloads' driver given a memory bound of 16 MB runs a renamed build with it: the
// chain of 50,000 links, which grows the program by far more, is given up at that bound (with
// the default bound of a gigabyte it is answered whole).
TEST(Bench, TheRealWorkloadsRunARenamedBuildWithTheirSettings) {
#if defined(QUOR_EMULATOR)
    GTEST_SKIP() << "the drivers run programs of this machine";
#endif
    if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 to run the driver";
    Scratch folder;
    std::error_code error;
    std::filesystem::create_symlink(QUOR_BINARY, folder.path("quor-renamed"), error);
    ASSERT_FALSE(error) << error.message();
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(e2e::patience()).count());
    // The driver keeps its files in a temporary folder: this test's own.
    const std::string command = "TMPDIR=" + quoted(folder.path()) + " python3 " +
                                quoted(std::string(QUOR_SOURCE_DIR) + "/bench/real.py") + " --quor " +
                                quoted(folder.path("quor-renamed")) +
                                " --only chain --sizes 50k --no-swipl --no-defaults --memory 16 --timeout " +
                                std::to_string(seconds) + " 2>&1";
    int status = 0;
    const std::string output = run(command, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("a memory bound of 16 MB"), std::string::npos) << output;
    EXPECT_NE(output.find("below the head: quor given up at its memory bound after "), std::string::npos) << output;
}
