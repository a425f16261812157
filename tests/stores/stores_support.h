// Helpers of the store tests: files in a temporary folder, stores made from knowledge text,
// bounded waits for the answers of a query, and the console lines printed meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bux/temp_folder.h"
#include "bux/thread_support.h"
#include "holders/holders_support.h"
#include "reasoning/elementals/processor.h"

namespace stores {

inline void writeFile(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file) << path;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

inline std::string readFile(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
}

// The elemental of the class made from the manifesto text ("p {filepath = ...}"), pooled.
template <class T>
T* make(const char* text) {
    DUVCManifesto* made = holders::manifesto(text);
    return made ? T::storeWithManifesto(made) : nullptr;
}

// How many queries the processor still holds (read on its worker).
inline uint64_t pendingOf(holders::World& world, DUVBProcessor* processor) {
    uint64_t count = 0;
    world.onWorker(processor, [&] { count = processor->pendingQueries()->count(); });
    return count;
}

// Asks the goal and waits (bounded) until the processor is done with it; the replies.
inline std::vector<DUVCReply*> answers(holders::World& world, DUVBProcessor* processor, const char* goal) {
    DUVCContext* context = world.ask(goal);
    EXPECT_TRUE(threaded::waitFor([&] { return pendingOf(world, processor) == 0; })) << goal;
    world.settle({processor});
    return world.probe()->repliesFor(context);
}

// The number of statements of each reply: "16,16,8".
inline std::string batches(const std::vector<DUVCReply*>& replies) {
    std::string out;
    for (DUVCReply* reply : replies) {
        if (!out.empty()) out += ",";
        out += std::to_string(reply->statements()->count());
    }
    return out;
}

// What was printed on standard output while the function ran.
inline std::string printed(const std::function<void()>& function) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    function();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace stores
