// Start-up time of the quor program, measured from fork/exec: to the banner, and to the end of a
// session that only says /bye (no files loaded); the time from /bye to the end after loading
// many blocks; against a Prolog system started and halted at
// once (`swipl -g halt`) in the same run. Each run starts in an empty scratch folder, so no
// configuration or history is read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

// The scratch folder, removed with what the runs left in it when the program ends.
struct Scratch {
    std::string path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quor_bench_XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

const std::string& scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

// Starts a program in the scratch folder with pipes on its standard input and output.
Child start(const std::vector<std::string>& command) {
    Child child;
    const std::string& folder = scratchFolder();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        if (folder.empty() || chdir(folder.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

// Reads until the text shows (true) or the output ends (false).
bool readUntil(int fd, const char* text) {
    std::string seen;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.find(text) != std::string::npos) return true;
    }
}

// Waits for the child; its exit status, or -1.
int finish(Child& child) {
    if (child.in >= 0) close(child.in);
    char buffer[4096];
    while (read(child.out, buffer, sizeof buffer) > 0) {
    }
    close(child.out);
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_QuorToBanner(benchmark::State& state) {
    for (auto _ : state) {
        auto begin = Clock::now();
        Child child = start({QUOR_BINARY});
        bool shown = child.pid > 0 && readUntil(child.out, "Press the ESC key");
        auto end = Clock::now();
        if (child.in >= 0 && write(child.in, "\x1b/bye\n", 6) != 6) shown = false;
        if (finish(child) != 0 || !shown) {
            state.SkipWithError("quor did not start");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

void BM_QuorToBye(benchmark::State& state) {
    for (auto _ : state) {
        auto begin = Clock::now();
        Child child = start({QUOR_BINARY, "-q", "/bye"});
        int status = child.pid > 0 ? finish(child) : -1;
        auto end = Clock::now();
        if (status != 0) {
            state.SkipWithError("quor did not end with status 0");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

// From /bye to the end of a program that loaded n blocks of one fact each (every block its own
// label, so an elemental each): shutdown lets every elemental leave, and should take time in
// proportion to them (compare 10k with 40k).
void BM_QuorQuitAfterBlocks(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    std::string file = scratchFolder() + "/blocks" + std::to_string(blocks) + ".txt";
    {
        std::string text;
        for (int i = 0; i < blocks; i++) {
            std::string n = std::to_string(i);
            text.append("b").append(n).append(" {\n    (x").append(n).append(");\n}\n");
        }
        FILE* out = fopen(file.c_str(), "w");
        if (!out || fwrite(text.data(), 1, text.size(), out) != text.size()) {
            if (out) fclose(out);
            state.SkipWithError("cannot write the blocks");
            return;
        }
        fclose(out);
    }
    for (auto _ : state) {
        Child child = start({QUOR_BINARY, file});
        bool loaded = child.pid > 0 && readUntil(child.out, "load : loading completed");
        auto begin = Clock::now();
        if (child.in >= 0 && write(child.in, "\x1b/bye\n", 6) != 6) loaded = false;
        int status = child.pid > 0 ? finish(child) : -1;
        auto end = Clock::now();
        if (status != 0 || !loaded) {
            state.SkipWithError("quor did not load and end with status 0");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.counters["blocks"] = blocks;
}

void BM_SwiplHalt(benchmark::State& state) {
    for (auto _ : state) {
        auto begin = Clock::now();
        Child child = start({"swipl", "-g", "halt"});
        int status = child.pid > 0 ? finish(child) : -1;
        auto end = Clock::now();
        if (status != 0) {
            state.SkipWithError("swipl is not installed (package swi-prolog-nox)");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

}  // namespace

BENCHMARK(BM_QuorToBanner)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QuorToBye)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QuorQuitAfterBlocks)->Arg(10000)->Arg(40000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SwiplHalt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
