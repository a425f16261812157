// The command dispatcher: a console line starting with "/" is read as one term, a symbol (a
// command without arguments) or a functor whose terms are the arguments; terms queued by
// "console.exec" come the same way without the slash. Names compare without regard to case.
//
// Commands are rows of two tables (symbol commands, functor commands) tried in order; a new
// command is a new row. Quick commands run on the main thread, everything that touches the
// elementals as a routine on the console offloader.
#pragma once

class BUXCString;
class DUVBTerm;

// Runs a command term. False when the line that gave it is not to enter the console history
// (a symbol that names no command, and the command that clears the history).
bool QORFDispatchCommand(DUVBTerm* term);

// Runs a command line's text (after the "/"): read whole as one term and dispatched. Text after
// the term is refused with the reader's "sorry" line, and the command's form when the term names
// one. False when the line is not to enter the console history.
bool QORFRunCommandText(BUXCString* text);

// Prints the list of supported commands ("/?").
void QORFPrintHelp();
