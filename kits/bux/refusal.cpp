/*
 * Counts each refusal in an atomic before its line is printed; relaxed order suffices because the
 * total guards no other data.
 */
#include "bux/refusal.h"

#include <atomic>

#include "bux/console.h"

namespace {
std::atomic<uint64_t> gRefusals{0};
}  // namespace

void BUXFConsoleRefuse(const char* format, ...) {
    BUXFNoteRefusal();
    va_list args;
    va_start(args, format);
    BUXFConsolePrintfWithList(format, args);
    va_end(args);
}

void BUXFNoteRefusal() { gRefusals.fetch_add(1, std::memory_order_relaxed); }

uint64_t BUXFRefusalCount() { return gRefusals.load(std::memory_order_relaxed); }
