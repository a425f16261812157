// The one log call of the program: a printf-style line with a time prefix on standard output.
#pragma once

#include <cstdarg>
#include <cstdint>

// Time modes: 0 local date and time, 1 seconds since start (the initial mode), 2 no prefix.
void BUXFLogSetTimeMode(uint32_t mode);
uint32_t BUXFLogGetTimeMode();

void BUXFLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BUXFLogWithList(const char* format, va_list args);

// Where a finished log line goes while the console is started. The console installs a route
// that queues the line while a prompt is open (and returns true), or returns false to let the
// log print the line itself. Called under the log mutex.
typedef bool (*BUXTLogRoute)(const char* line);
void BUXFLogSetRoute(BUXTLogRoute route);

// Start-up and exit hooks of the log: record the start time and make the mutex; free it.
void BUXFLogStartupHook();
void BUXFLogExitHook();
// Seconds since the epoch recorded by the start-up hook.
double BUXFLogStartTime();
