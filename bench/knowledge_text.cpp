// Reading knowledge text: a generated file of 100,000 facts of three atoms each, in one block,
// read into statements (facts per second and bytes per second), and the same knowledge written
// back. When SWI-Prolog (swipl) is on the path, the same facts written as Prolog clauses are
// consulted by it for comparison: the time of a run that consults the file less the time of a run
// that consults an empty one, so that its start-up is not counted (benchmark only; nothing of quor
// uses it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bux/list.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/terms/knowledge.h"

namespace {

constexpr int kFacts = 100000;

// Three atoms a fact, drawn from vocabularies of different sizes so that interning meets both
// labels it has seen and labels it has not.
std::string Atom(const char* stem, uint32_t n) { return std::string(stem) + std::to_string(n); }

std::string FactTerms(int i) {
    uint32_t x = uint32_t(i) * 2654435761u;
    return Atom("person", x % 5000) + ", " + Atom("likes", x % 7) + ", " + Atom("thing", (x >> 8) % 20000);
}

// A folder of its own for the generated files, removed with them when the program ends.
char gFolder[64] = "/tmp";

void RemoveFolder() {
    for (const char* name : {"facts.txt", "strings.txt", "written.txt", "facts.pl", "empty.pl"})
        unlink((std::string(gFolder) + "/" + name).c_str());
    rmdir(gFolder);
}

const std::string& Folder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/quor_bench_kt_XXXXXX";
        if (mkdtemp(pattern)) {
            snprintf(gFolder, sizeof(gFolder), "%s", pattern);
            atexit(RemoveFolder);
        }
        return std::string(gFolder);
    }();
    return folder;
}

std::string WriteText(const std::string& name, const std::string& text) {
    std::string path = Folder() + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file) {
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
    return path;
}

// The quor file and its size in bytes.
const std::string& KnowledgeFile(size_t* size) {
    static size_t bytes = 0;
    static std::string path = [] {
        std::string text = "facts {\n";
        for (int i = 0; i < kFacts; ++i) text += "    (" + FactTerms(i) + ");\n";
        text += "}\n";
        bytes = text.size();
        return WriteText("facts.txt", text);
    }();
    *size = bytes;
    return path;
}

// Facts of three terms with a string among them, each string its own text (no two share one),
// held with an index as a catalogue of items is.
const std::string& StringsFile(size_t* size) {
    static size_t bytes = 0;
    static std::string path = [] {
        std::string text = "s {index = 0} {\n";
        for (int i = 0; i < kFacts; ++i) {
            std::string n = std::to_string(i);
            text += "    (k" + n + ", \"item number " + n + " of the catalogue\", " + n + ");\n";
        }
        text += "}\n";
        bytes = text.size();
        return WriteText("strings.txt", text);
    }();
    *size = bytes;
    return path;
}

uint64_t StatementsRead(BUXCObjectList* list) {
    if (!list || list->count() != 1) return 0;
    return static_cast<DUVCManifesto*>(list->atIndex(0))->knowledge()->statements()->count();
}

// Reads the file again and again; `freshReader`: each time with a new reader, so that its names
// and texts are interned afresh, as in a program that loads the file once.
void ReadFileRepeatedly(benchmark::State& state, const std::string& file, size_t size, bool freshReader) {
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    BUXCString* path = BUXCString::stringWithChars(file.c_str());
    DUVCReader* shared = freshReader ? nullptr : DUVCReader::reader();
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        DUVCReader* reader = shared ? shared : DUVCReader::reader();
        BUXCObjectList* list = reader->readFromPath_error(path, nullptr);
        if (StatementsRead(list) != uint64_t(kFacts)) state.SkipWithError("the facts did not read");
        benchmark::DoNotOptimize(list);
        pool->release();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFacts);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    outer->release();
}

void BM_ReadFacts(benchmark::State& state) {
    size_t size = 0;
    const std::string file = KnowledgeFile(&size);
    ReadFileRepeatedly(state, file, size, false);
}
BENCHMARK(BM_ReadFacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The string facts, each read by a new reader.
void BM_ReadStringFacts(benchmark::State& state) {
    size_t size = 0;
    const std::string file = StringsFile(&size);
    ReadFileRepeatedly(state, file, size, true);
}
BENCHMARK(BM_ReadStringFacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WriteFacts(benchmark::State& state) {
    size_t size = 0;
    BUXCAutoreleasePool* outer = BUXCAutoreleasePool::new_();
    BUXCObjectList* list =
        DUVCReader::reader()->readFromPath_error(BUXCString::stringWithChars(KnowledgeFile(&size).c_str()), nullptr);
    BUXCString* out = BUXCString::stringWithChars((Folder() + "/written.txt").c_str());
    if (StatementsRead(list) != uint64_t(kFacts)) state.SkipWithError("the facts did not read");
    for (auto _ : state) {
        if (!DUVCWriter::writer()->writeAny_intoPath(list, out)) state.SkipWithError("the facts were not written");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFacts);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    outer->release();
}
BENCHMARK(BM_WriteFacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// SWI-Prolog consulting the same facts, when it is installed.
bool HaveSwipl() { return std::system("command -v swipl > /dev/null 2>&1") == 0; }

double SecondsOf(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    auto end = std::chrono::steady_clock::now();
    if (status != 0) return -1;
    return std::chrono::duration<double>(end - start).count();
}

void BM_SwiplConsultFacts(benchmark::State& state) {
    if (!HaveSwipl()) {
        state.SkipWithError("swipl is not installed");
        return;
    }
    std::string text;
    for (int i = 0; i < kFacts; ++i) text += "likes(" + FactTerms(i) + ").\n";
    std::string facts = WriteText("facts.pl", text);
    std::string empty = WriteText("empty.pl", "");
    auto consult = [](const std::string& path) {
        return "swipl -q -g \"consult('" + path + "'),halt\" -t 'halt(1)' > /dev/null 2>&1";
    };
    for (auto _ : state) {
        double full = SecondsOf(consult(facts));
        double bare = SecondsOf(consult(empty));
        if (full < 0 || bare < 0) {
            state.SkipWithError("swipl failed");
            break;
        }
        state.SetIterationTime(full > bare ? full - bare : 0.0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFacts);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SwiplConsultFacts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
