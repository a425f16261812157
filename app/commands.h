// The command dispatcher: a console line starting with "/" is read as one term, a symbol (a
// command without arguments) or a functor whose terms are the arguments; terms queued by
// "console.exec" come the same way without the slash. Names compare without regard to case.
//
// Commands are the rows of one table (commands.cpp), the single list of them: the dispatcher
// finds a command's row by name, and "/?" lists the rows in the table's order. A new command is a
// new row. Quick commands run on the main thread, everything that touches the elementals as a
// routine on the console offloader.
#pragma once

#include <cstdint>
#include <span>

class BUXCString;
class DUVBTerm;
class DUVCFunc;
class DUVCList;

// A command's form without arguments: answers whether its line enters the console history.
typedef bool (*QORTSymbolCommand)();
// A command's form with arguments: the functor typed and its terms.
typedef void (*QORTFunctorCommand)(DUVCFunc* functor, DUVCList* terms);
// The check of a functor command's terms: nothing when they are of the kinds the command takes,
// else the refusal to print (the command's form follows it). A missing term counts as the wrong
// kind.
typedef const char* (*QORTCommandCheck)(DUVCList* terms);

// A term count without an upper bound.
constexpr uint32_t kQORCommandAnyCount = UINT32_MAX;

// One row of the command table. A row without runners is a heading of the "/?" list (the families
// "/import" and "/export" above their members): it is listed, never run, and a line naming it is
// an unknown command.
struct QORTCommandRow {
    const char* name;
    const char* usage;            // every form of the command, printed as "usage: %s" after a refusal
    QORTSymbolCommand symbol;     // the form without arguments; none when the command needs some
    QORTFunctorCommand functor;   // the form with arguments; none when the command takes none
    uint32_t minTerms;            // the term counts the functor form takes
    uint32_t maxTerms;
    const char* countRefusal;     // said for another count; none for the general line
    QORTCommandCheck check;       // the kinds of the terms; none when any will do

    bool isCommand() const { return symbol || functor; }
};

// The command table, in the order "/?" lists it.
std::span<const QORTCommandRow> QORFCommandTable();

// Runs a command term. False when the line that gave it is not to enter the console history
// (a symbol that names no command, and the command that clears the history).
bool QORFDispatchCommand(DUVBTerm* term);

// Runs a command line's text (after the "/"): read whole as one term and dispatched. Text after
// the term is refused with the reader's "sorry" line, and the command's form when the term names
// one. False when the line is not to enter the console history.
bool QORFRunCommandText(BUXCString* text);

// Prints the list of supported commands ("/?"): a line "\t/<name>" for each row of the table, in
// its order, and a closing note.
void QORFPrintHelp();
