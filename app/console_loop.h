// The console main loop, the console primitives and the file watcher's callback.
//
// The loop runs on the main thread until gQuit is set. It never blocks while nobody types: it
// polls the keyboard, runs commands queued by "console.exec", serves line reads asked for by
// "console.gets", hands changed files to reload tasks and otherwise sleeps 5 ms. ESC opens the
// "?- " prompt; the line is a slash command or a question for the console questioner.
#pragma once

#include <cstdint>
#include <span>

#include "reasoning/primitives/primitive.h"
#include "reasoning/primitives/table.h"

class BUXBFSEntry;
class BUXCString;

// "console.gets": offloaded only; waits for a line typed at the ">- " prompt and answers it.
uint32_t QORFPrimitiveConsoleGets(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);
// "console.puts": prints its terms as one line, strings without their quotes.
uint32_t QORFPrimitiveConsolePuts(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);
// "console.exec": queues an atom or functor term to be run as a command by the main loop.
uint32_t QORFPrimitiveConsoleExec(DUVCSubstrate* substrate, DUVBElemental* owner, DUVCPredicate* predicate,
                                  BUXCObjectDeque* results, uint8_t* flags);

// The console primitives, each under its name: the rows the program adds to the substrate's
// built-in table at start-up.
std::span<const DUVTPrimitiveRow> QORFConsolePrimitiveTable();

// The watcher's change callback: queues the entry's path for a reload.
void QROFFileChangedCB(BUXBFSEntry* entry, void* context);

// Reads a line typed at "?- " as a question and sends it to the questioner, revoking the
// previous question first. Prints "sorry, %s" when it does not read.
void QORFAskQuestion(BUXCString* line);

// Runs the main loop until gQuit is set.
//
// At a terminal, ESC opens the prompt and a question typed while another streams revokes it;
// lines pasted together are taken one by one. With standard input not a terminal (a pipe or a
// file), each line is taken as if typed at the prompt (a leading ESC is skipped) and echoed as the
// prompt shows it, once the question before it has settled and the command before it has
// finished; the end of input ends the session in the same turn. Ended that way, or by /bye in a
// pipe, every answer given is written before the program ends.
void QORFMainLoop();

// Ends the session at once (an interrupt or a termination signal; safe in a signal handler): the
// loop leaves at its next pass, answers not yet written are dropped, and the process ends within
// a short grace time whatever its output's reader does.
void QORFQuitAtOnce();
