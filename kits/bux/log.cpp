/*
 * Builds each log line in two formatting passes, first the time prefix around the caller's format,
 * then the caller's arguments, and hands it to the route or to standard output. One mutex guards
 * the time mode, the route and the whole writing of a line.
 */
#include "bux/log.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex* gLogMutex = nullptr;
uint32_t gTimeMode = 1;
double gStartTime = 0;
BUXTLogRoute gRoute = nullptr;

double nowInSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Serialises lines even before the start-up hook ran or after the exit hook freed the mutex.
std::mutex& fallbackMutex() {
    // Never deleted, so logging still works while static objects are being destroyed at exit.
    static std::mutex* m = new std::mutex();
    return *m;
}

std::mutex& logMutex() { return gLogMutex ? *gLogMutex : fallbackMutex(); }

}  // namespace

void BUXFLogStartupHook() {
    gStartTime = nowInSeconds();
    if (!gLogMutex) gLogMutex = new std::mutex();
}

void BUXFLogExitHook() {
    std::mutex* m = gLogMutex;
    // Cleared before the delete so that later calls pick the fallback mutex.
    gLogMutex = nullptr;
    delete m;
}

double BUXFLogStartTime() { return gStartTime; }

void BUXFLogSetTimeMode(uint32_t mode) {
    std::lock_guard<std::mutex> guard(logMutex());
    gTimeMode = mode;
}

uint32_t BUXFLogGetTimeMode() {
    std::lock_guard<std::mutex> guard(logMutex());
    return gTimeMode;
}

void BUXFLogSetRoute(BUXTLogRoute route) {
    std::lock_guard<std::mutex> guard(logMutex());
    gRoute = route;
}

void BUXFLogWithList(const char* format, va_list args) {
    if (!format) return;
    char formatBuffer[256];
    char lineBuffer[512];
    std::lock_guard<std::mutex> guard(logMutex());

    // The caller's format goes into the prefix format, so its directives stay live for the
    // second formatting pass with the caller's arguments.
    switch (gTimeMode) {
        case 0: {
            double now = nowInSeconds();
            time_t seconds = static_cast<time_t>(now);
            struct tm local;
            localtime_r(&seconds, &local);
            // Rounded down because %03.0f would round 999.6 up to 1000 and print four digits.
            double millis = std::floor((now - static_cast<double>(seconds)) * 1000.0);
            if (millis > 999.0) millis = 999.0;
            if (millis < 0.0) millis = 0.0;
            snprintf(formatBuffer, sizeof(formatBuffer), "%02d-%02d-%04d %02d:%02d:%02d.%03.0f %s\n",
                     local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                     local.tm_sec, millis, format);
            break;
        }
        case 1:
            // At 12.3456 s, "x=%d" becomes "    12.346 x=%d". The prefix holds no percent sign, so
            // the second pass copies it unchanged. Before the start-up hook the start time is 0
            // and the prefix counts from the epoch.
            snprintf(formatBuffer, sizeof(formatBuffer), "%10.3f %s\n", nowInSeconds() - gStartTime, format);
            break;
        default:
            // Any mode other than 0 and 1 lands here, as the setter stores values unchecked.
            snprintf(formatBuffer, sizeof(formatBuffer), "%s\n", format);
            break;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(lineBuffer, sizeof(lineBuffer), formatBuffer, args);
#pragma GCC diagnostic pop

    // The mutex is still held and is not recursive, so a route that logs or calls a setter here
    // would deadlock.
    if (gRoute && gRoute(lineBuffer)) return;
    fputs(lineBuffer, stdout);
    // Flushed per line so that output shows at once even when standard output is a file or pipe.
    fflush(stdout);
}

void BUXFLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BUXFLogWithList(format, args);
    va_end(args);
}
