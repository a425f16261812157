// Sessions with the real quor program: started in a scratch folder of its own (where it finds
// its configuration and writes its history), driven through pipes or on a pseudo-terminal, and
// read as a user would read it. Every wait is bounded and ends as soon as the awaited text shows;
// a wait for printed text runs out once the program has printed nothing for the patience.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

namespace e2e {

// How long any one wait may last before the test gives up (emulated and sanitized runs are slow).
std::chrono::milliseconds patience();

// A scratch folder, removed with everything in it at the end of the test.
class Scratch {
public:
    Scratch();
    ~Scratch();
    std::string path(const std::string& name = "") const;
    // Writes a file (relative to the folder), making its folders.
    std::string write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string iPath;
};

class Quor {
public:
    enum class Mode { Pipes, Terminal };

    // Starts the program in the folder with the arguments; false when it could not be started.
    // With pipes, a non-empty `errors` names a file in the folder that takes its standard error
    // (otherwise it is the test's own), and a non-empty `inputFile` is standard input instead of
    // a pipe.
    Quor(Mode mode, const std::string& folder, const std::vector<std::string>& arguments,
         const std::string& errors = "", const std::string& inputFile = "");
    ~Quor();
    bool started() const { return iPid > 0; }
    // The process started (the emulator, when the program runs under one).
    pid_t pid() const { return iPid; }

    // Sends bytes as typed (on a terminal) or written into standard input (pipes).
    void send(const std::string& bytes);
    // ESC, the line and its end: one question or command at the "?- " prompt.
    void type(const std::string& line);
    // Closes standard input (pipes only): the program sees the end of its input.
    void closeInput();
    // Closes the reading end of standard output (pipes only): the program's reader goes away.
    // Nothing more is read; `finish` still waits for the program to end.
    void closeOutput();
    // Sends the interrupt: the interrupt key on a terminal, the signal otherwise.
    void interrupt();
    // Sends a signal to the program (SIGKILL ends it at once, as a crash would).
    void signal(int number);

    // Waits until the text has been printed `times` times; false when the program printed nothing
    // for the patience (or printed for six times as long without it), or ended first.
    bool waitFor(const std::string& text, int times = 1);
    // Waits until at least `count` printed lines start with the prefix.
    bool waitForLines(const std::string& prefix, size_t count);
    // Waits until the program has started: its banner printed and, on a terminal, the hint about
    // the ESC key after it (a script has no keys to press, and is not told of them).
    bool ready();
    // Waits until the files named on the command line are loaded and each rule block of `labels`
    // has its solver attached (a question asked before would find no provider).
    bool solversReady(std::initializer_list<const char*> labels);
    // Keeps reading for the whole window; what was printed meanwhile (carriage returns removed).
    std::string printedWithin(std::chrono::milliseconds window);
    // Waits for the program to end; its exit status, or -1 when it had to be killed.
    int finish();
    // As finish, taking the output a byte a millisecond, as a slow reader would.
    int finishReadingSlowly();
    // Keeps from reading for the window, then reads a byte a millisecond for as long again.
    void readSlowly(std::chrono::milliseconds window);
    // The program's resident memory in kilobytes, or -1 when it cannot be read.
    long residentKB() const;
    // Everything printed so far, carriage returns removed.
    const std::string& output() const { return iText; }
    // The printed lines (after the program ended, or so far).
    std::vector<std::string> lines() const;
    // On a terminal: whether it is in its ordinary (canonical, echoing) mode.
    bool terminalRestored() const;

private:
    // Reads with `read` until the program ends, or kills it when the patience runs out (false).
    bool awaitEnd(const std::function<void()>& read);
    bool readSome(int timeoutMs);
    bool readByte(int timeoutMs);
    int count(const std::string& text) const;

    Mode iMode;
    pid_t iPid = -1;
    int iIn = -1;   // pipes: the program's standard input
    int iOut = -1;  // pipes: its standard output; terminal: the master side
    std::string iText;
    bool iEnded = false;
    int iStatus = -1;
};

// Printed lines with every measured time replaced: "(0.012)" becomes "(T)", "in 0.003s" becomes
// "in Ts".
std::string maskTimes(const std::string& text);

// The lines of a text that start with a prefix, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

// "-> ( a ) := 1.00 (0.012) 3" without the elapsed time and the number.
std::string withoutTimeAndNumber(const std::string& line);

// What one question printed, and the queries the program counted while it ran.
struct Asked {
    std::vector<std::string> answers;  // sorted, without times and numbers
    long long queries = -1;
    long long published = -1;  // statements published meanwhile (forward conclusions among them)
};

// Asks questions one by one, each followed by "/stats": the console runs that line once the
// question has settled, so everything the question printed comes before its statistics line.
class Asker {
public:
    explicit Asker(Quor& quor) : iQuor(quor) {}
    Asked ask(const std::string& question);

private:
    Quor& iQuor;
    size_t iStats = 0;
    long long iQueries = 0;
    long long iPublished = 0;
};

}  // namespace e2e
