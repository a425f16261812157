// The line editor the console reads its prompts with: one line with a prompt, and a history that
// the arrow keys walk through. It is libedit's readline layer behind the interface and the rules
// the console was written for:
//   - a line equal to the newest history entry is not added again;
//   - the history keeps at most 100 lines until told otherwise; a maximum below 1 is refused;
//   - the history file is plain text, one entry a line, written with mode 0600 and read here
//     (never in libedit's own encoded format);
//   - typed bytes beyond ASCII are kept: the editor runs under a UTF-8 character type for the
//     calling thread only, so the program's own string operations stay byte-wise.
// With standard input not a terminal a line is read without prompt, echo or read-ahead.
// The editor is used from one thread at a time (the console's main thread).
#pragma once

#include <cstdint>

// Reads one line showing the prompt. Returns a line allocated with malloc (free it with
// `linenoiseFree`), or nothing at end of input, when a signal interrupted the read, or when the
// reader of standard output went away meanwhile (a closed pipe).
char* linenoise(const char* prompt);
void linenoiseFree(void* line);
// Whether the last read gave nothing because the input ended: Ctrl-D at an empty line of a
// terminal (which echoes nothing), or the end of input that is not a terminal; false after an
// interrupt or the output's reader going away. Ctrl-D on a line with text does nothing. A lone ESC typed at the prompt is ignored;
// one that starts a key's sequence (an arrow) is kept.
bool linenoiseEnded();
// Whether everything the last read showed (its prompt, the echo of the keys, the line end)
// reached the terminal: one that took nothing while the prompt was open drops what did not fit,
// and the cursor may then stand anywhere on the line.
bool linenoiseShownWhole();

// Adds a line to the history: 1 when added, 0 when refused (nothing, or the newest entry).
int linenoiseHistoryAdd(const char* line);
// Sets the maximum number of lines kept, dropping the oldest ones beyond it: 1, or 0 (nothing
// changed) for a maximum below 1.
int linenoiseHistorySetMaxLen(int length);
// Writes the history to a file, one line each, mode 0600: 0, or -1 on failure.
int linenoiseHistorySave(const char* path);
// Adds every line of a file to the history (line ends cut at the first CR or LF): 0, or -1 when
// the file cannot be read.
int linenoiseHistoryLoad(const char* path);
// Forgets every history line; the history stays usable, empty, with its maximum unchanged.
void linenoiseHistoryFree();

// The number of lines in the history, and the line at an index (0 is the oldest), or nothing.
int linenoiseHistoryLength();
const char* linenoiseHistoryLine(int index);
