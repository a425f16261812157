// The raw console: the terminal layer of the interactive shell.
//
// Once started, standard input runs without line buffering and echo (when it is a terminal) so
// that single keys can be polled; a prompt reads one line through the line editor with history.
// While a prompt is open, every line that any thread outputs, prints or logs waits in a queue and
// is printed, in order, when the prompt closes, so nothing breaks into the line being typed. An
// optional transcript file receives the console's output and every prompt with its answer (log
// lines are not copied there).
//
// Without a started console, output, printing and logging print directly on standard output.
// Keys are polled and prompts opened by the main thread only; any thread may output.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "bux/object.h"

// Starts the console once: opens the transcript (truncating it) when a path is given, makes the
// line queue and enters raw mode. True when started or already started; false when the transcript
// cannot be opened or memory runs out (nothing is left started then).
bool BUXFConsoleInit(const char* transcriptPath);
// The cause (an errno value) of the transcript's failure: it did not open (BUXFConsoleInit
// answered false), or a write to it failed (a full disk, a device that takes nothing), which
// closes it and is said once on standard error while the console goes on without it. 0 while
// it works, or without one.
int BUXFConsoleTranscriptError();
// Ends the console: flushes and closes the transcript, drops the line queue and restores the
// terminal settings. Returns the result of restoring them (0 when there was nothing to restore);
// no effect and 0 when the console is not started.
int BUXFConsoleExit();
// Whether the console is started.
bool BUXFConsoleIsStarted();

// The character waiting on standard input, read without waiting, when the console is started and
// no prompt is open; otherwise 0.
int BUXFConsoleIsKeyPressed();
// Waits, at most `timeoutMs` milliseconds, until a key waits on standard input (when the console
// is started, no prompt is open and the input has not ended) or `BUXFConsoleWake` is called, so
// that a loop polling the keyboard sleeps only while there is nothing to do. The reader of
// standard output going away ends it too (see `BUXFConsoleOutputGone`). True when woken, a key
// waits or the output's reader is gone (or a signal interrupted the wait), false when the time
// ran out.
bool BUXFConsoleWaitForInput(uint32_t timeoutMs);
// As `BUXFConsoleWaitForInput`, leaving standard input out: only a wake, the output's reader
// going away or the time ends it.
bool BUXFConsoleWaitForWake(uint32_t timeoutMs);
// Whether bytes wait on standard input now (a line pasted at a terminal, say).
bool BUXFConsoleInputWaiting();
// The longest console line taken: a longer one is refused with its length.
constexpr uint64_t kBUXConsoleLineLimit = uint64_t(1) << 20;
// Reads standard input without waiting and without the line editor, taking no byte past the end
// of the line, so that whatever follows stays for whoever reads next: for input that is not a
// terminal. A line is read in large steps (the bytes are looked at before they are taken), and one
// call reads at most about a megabyte of it, so that the caller's loop looks at its own flags
// between steps. `Line` with a new string of the line (in the current release pool, its newline
// and a CR before it cut) in `line`; `Waiting` when the line is not complete yet (what came so
// far is kept for the next call); `Ended` at the end of input (a last line without a newline
// comes first, as a line); `TooLong` for a line longer than `kBUXConsoleLineLimit`, which is read
// to its end and dropped without being kept, its length in `refusedLength`.
enum class BUXTConsoleRead { Line, Waiting, Ended, TooLong };
BUXTConsoleRead BUXFConsoleReadLine(BUXCString** line, uint64_t* refusedLength = nullptr);
// Arms a deadline: when the process still runs `timeoutMs` milliseconds from now with standard
// output taking nothing (a reader that does not keep up, or none at all), it ends at once with
// status 0, the terminal's settings put back, whatever its threads are waiting for; while output
// can still be written it is looked at again after as long. The first deadline armed holds. Safe
// from a signal handler; nothing before the console was first started.
void BUXFConsoleEndWithin(uint32_t timeoutMs);
// Whether the reader of standard output has gone (a pipe whose reading end was closed, a terminal
// hung up): noted when a write fails for it, when a wait for input or a prompt sees it (they end
// early then), or found by this call. While the console is started, SIGPIPE (when it has its
// default action) is ignored, so that such a write fails instead of ending the process; a write
// that finds the reader gone also calls `BUXFConsoleWake`.
bool BUXFConsoleOutputGone();
// Ends the current or next `BUXFConsoleWaitForInput` early; safe from any thread and from a
// signal handler. Nothing before the console was first started.
void BUXFConsoleWake();
// Shows the prompt and reads one line with the line editor. True with a new string of the line
// (in the current release pool) in `line`; false, `line` untouched, at end of input, on an
// interrupt, once the output's reader is gone, or without opening once a deadline to end is armed
// (`BUXFConsoleEndWithin`). A line the printer left written in part is finished first, however
// long the reader takes, so that nothing the prompt shows lands inside it. Lines queued meanwhile
// are printed once the prompt closes, on a line of their own. The line is not added to the
// history: the caller decides that.
bool BUXFConsolePrompt(BUXCString* prompt, BUXCString** line);
// Whether the last prompt gave no line because the input ended: the end-of-input key (Ctrl-D)
// at an empty line of a terminal, or the end of piped input; false after an interrupt.
bool BUXFConsolePromptEnded();

// Prints the string as one console line (a newline is added), or queues it while a prompt is open.
void BUXFConsoleOutput(BUXCString* string);
// Formats one console line and prints it like `BUXFConsoleOutput`.
void BUXFConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BUXFConsolePrintfWithList(const char* format, va_list args);
// Prints what is queued when no prompt is open, flushes standard output and the transcript, then
// drains the calling thread's current release pool.
void BUXFConsoleFlush();

// Hands one console line (without its newline) to the console's printer thread, which writes the
// lines handed over in large writes: for streams of lines from threads that must not wait for the
// terminal. The line keeps its place among every other console line (whoever prints next writes
// these first; a prompt that opens queues them), and is treated like `BUXFConsoleOutput` in all
// else. The caller waits only while a large backlog (megabytes) is still unwritten and no prompt
// is open. Without a started console the line is printed at once.
void BUXFConsoleOutputLater(const char* chars, size_t length);
// Drops the lines handed over and not written yet, stops a write under way at its next piece, and
// drops every line handed over from now until the console ends: for a program that is quitting.
void BUXFConsoleMuteLater();

// The line editor's history; every call does nothing and reports failure (false, 0) when the
// console is not started.
void BUXFConsoleHistoryAdd(BUXCString* line);
// Sets the most lines the history keeps: 1, or 0 for a count below 1 (nothing changes then).
int BUXFConsoleHistorySetCapacity(uint32_t count);
bool BUXFConsoleHistoryLoad(BUXCString* path);
bool BUXFConsoleHistorySave(BUXCString* path);
bool BUXFConsoleHistoryClear();
