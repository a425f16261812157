// Pieces shared by the console's two sources: `console.cpp` (the console lock, the transcript, the
// terminal, keys, prompts and the line queue) and `console_printer.cpp` (lines handed over for
// later and the printer thread that writes them). Not for use outside the console.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

class BUXCObjectQueue;

namespace buxconsole {

// --- console.cpp --------------------------------------------------------------------------------

// The lock over the whole console state (see console.cpp). The printer's own lock is taken
// inside it, never the other way round.
std::recursive_mutex& consoleMutex();
// Writes to the transcript, checking each time; flushes it. Under the console lock.
void transcriptWrite(const char* bytes, size_t length);
void transcriptFlush();
// Flushes standard output, noting a reader that is gone.
void flushStdout();
// The reader of standard output is gone: noted once, with a wake.
void noteOutputGone();
// A deadline to end the process is armed (`BUXFConsoleEndWithin`): the program is quitting at
// once, and nothing waits for the output's reader any more.
bool quittingAtOnce();

// --- console_printer.cpp ------------------------------------------------------------------------

// Starts the printer thread with the later text emptied and unmuted; stops it (never under the
// console lock: the printer takes it).
void startPrinter();
void stopPrinter();
// Writes everything waiting for the printer (under the console lock, no prompt open).
void writeAllLater();
// Ends a line the printer wrote only in part before anything else is shown. Under the console
// lock.
void finishOpenLine();
// Starts a fresh line ahead of everything waiting to be written (after a prompt whose showing was
// cut short). Under the console lock.
void startFreshLine();
// While a prompt is open: what waits joins the queue, ahead of the line queued next. Under the
// console lock.
void queueLater(BUXCObjectQueue* queue);
// The prompt opened or closed (under the console lock): the printer holds back or goes on.
void notePromptOpen(bool open);
// Hands the lines that waited for a prompt to the printer, ahead of the later text (they are in
// the transcript already); false (nothing done) without a printer or memory.
bool holdForPrinter(const std::string& text);
// The lines queued while a prompt was open have been printed: they no longer count towards the
// backlog producers wait for.
void queuedLinesPrinted();

}  // namespace buxconsole
