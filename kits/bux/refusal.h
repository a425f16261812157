// Refusals: the console lines that tell the user that a piece of work was refused or could not be
// done (a line that does not read, an unknown command, wrong arguments, a command or primitive
// that failed). They print as BUXFConsolePrintf prints and are counted, so that a program driven
// by a script can end with a status that tells whether anything went wrong.
#pragma once

#include <cstdarg>
#include <cstdint>

void BUXFConsoleRefuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Counts a refusal whose line is printed some other way.
void BUXFNoteRefusal();
// The refusals counted since the program started.
uint64_t BUXFRefusalCount();
