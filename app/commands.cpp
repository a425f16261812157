// The command dispatcher and the commands of the main thread.
#include "app/commands.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "active/scheduler.h"
#include "app/imports.h"
#include "app/observer.h"
#include "app/routines.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/terms.h"

namespace {

// --- Symbol commands ------------------------------------------------------------------------

bool commandBye() {
    // Only raises the flag and returns. The true result lets the line enter the history, as it
    // does for the other symbol commands except `/history.cls`.
    gQuit.store(true);
    return true;
}

bool commandCpus() {
    BUXFConsolePrintf("host has %u CPUs", BUXFQueryCPUCount());
    return true;
}

bool commandMem() {
    BUXTProcStats stats;
    // When the figures can't be had, nothing is printed and the line still counts as run.
    if (BUXFGetProcStats(&stats)) BUXFConsolePrintf("mem : peak: %u live: %u", stats.mPeakMemory, stats.mCurrentMemory);
    return true;
}

// Submits a console routine with the substrate as its context.
void submit(BUXTOffloaderFunction routine, BUXBObject* argument) {
    // A failed submit is reported here and not passed on, so callers carry on the same way whether
    // or not the routine was queued.
    if (!gShell.offloader->submit_withCode_context_argument(routine, BUXTCode{}, gShell.substrate, argument))
        BUXFConsoleRefuse("sorry, out of memory.");
}

bool commandStats() {
    submit(QORFCommandStat, nullptr);
    return true;
}

// Looks for a scan with the same routine, empty code, substrate context and null argument that
// `submit` passes below. The two calls must keep naming the same four values, or a running scan
// would go unnoticed.
bool commandScan() {
    // One scan at a time: a second one would only print the same lines twice.
    if (gShell.offloader->check_withCode_context_argument(QORFCommandScan, BUXTCode{}, gShell.substrate, nullptr))
        BUXFConsoleRefuse("sorry, this command is already running.");
    else
        submit(QORFCommandScan, nullptr);
    return true;
}

bool commandWipe() {
    submit(QORFCommandWipe, nullptr);
    return true;
}

bool commandList() {
    submit(QORFCommandList, nullptr);
    return true;
}

bool commandHistoryClear() {
    // Answers false so that the line which cleared the history is not itself put into it.
    BUXFConsoleHistoryClear();
    return false;
}

// --- Functor commands -----------------------------------------------------------------------

void printUsage(const char* name);

// Each string term of a /load, /unload or /reload in order; the others are reported and skipped,
// and the command's form follows them.
BUXCObjectDeque* stringTerms(DUVCList* terms, const char* command) {
    uint64_t count = terms ? terms->count() : 0;
    // The capacity is kept at 1 or more even for an empty list. Null from here means only that the
    // deque could not be made; a list without a single string gives an empty deque instead.
    BUXCObjectDeque* paths = BUXCObjectDeque::dequeWithCapacity(count ? count : 1);
    if (!paths) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVCString* path = term ? term->asString() : nullptr;
        if (!path) {
            // The index counts from 0, so in `/load("a", b, "c")` the refusal names term 1. The
            // cast makes the 64-bit index match `%u`.
            BUXFConsoleRefuse("%s: term %u isn't a string.", command, static_cast<unsigned>(i));
            continue;
        }
        paths->append(path->value());
    }
    // Fewer paths than terms means some were skipped. The form is printed once after all the
    // refusals, however many there were, and the good paths are still returned: two of them in the
    // example of `"a", b, "c"`.
    if (paths->count() < count) printUsage(command);
    return paths;
}

void commandLoad(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "load");
    if (!paths) {
        BUXFConsoleRefuse("sorry, out of memory.");
        return;
    }
    // The deque may be empty here, when no term was a string; the refusals and the form have been
    // printed by then.
    QORFSubmitLoads(paths, false);
}

void commandUnload(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "unload");
    if (!paths) {
        BUXFConsoleRefuse("sorry, out of memory.");
        return;
    }
    // Each path is a submission of its own, so one that fails is reported and the rest are still
    // tried.
    for (uint64_t i = 0; i < paths->count(); i++) {
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandUnload, BUXTCode{}, gShell.substrate,
                                                                paths->fetchAtIndex(i)))
            BUXFConsoleRefuse("sorry, out of memory.");
    }
}

void commandReload(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "reload");
    // The routine takes a single context object but is given both the substrate and the cache, so
    // the two travel in one tuple shared by all the paths.
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithObjects(gShell.substrate, gShell.cache, nullptr);
    if (!paths || !tuple) return;
    for (uint64_t i = 0; i < paths->count(); i++) {
        // One reference is taken for each submission, before the call, because a queued routine
        // may run on another thread before submit returns. On success it stays held for that
        // routine.
        tuple->retain();
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandReload, BUXTCode{}, tuple,
                                                                paths->fetchAtIndex(i))) {
            // No routine was queued, so the reference taken for it just above is given back here.
            tuple->release();
            BUXFConsoleRefuse("sorry, out of memory.");
        }
    }
}

// Commands whose routine takes the whole functor.
template <BUXTOffloaderFunction routine>
void commandRoutine(DUVCFunc* functor, DUVCList*) {
    // The routine is a template argument, so each table row gets a plain function that fits
    // `QORTFunctorCommand`. The terms are not passed separately because the routine can reach them
    // through the functor.
    submit(routine, functor);
}

// The exporter runs the query and writes the file; the command only hands it the functor.
void commandExport(DUVCFunc* functor, DUVCList*) {
    // Both export commands share this runner. The functor goes over whole, label included, so
    // nothing here depends on which of the two was typed.
    DUVCFlash* flash = DUVCFlash::flashWithFunctor(functor);
    // The exporter may be absent. That case, a flash that could not be made and a failed delivery
    // all end in the same refusal.
    BUXCGuid* exporter = gShell.exporter ? gShell.exporter->guid() : nullptr;
    if (!flash || !exporter || !gShell.substrate->flash_target(flash, exporter))
        BUXFConsoleRefuse("sorry, failed to contact exporter.");
}

void commandKnows(DUVCFunc*, DUVCList* terms) {
    // Fetched without a range or null test: the dispatcher has already held the count to exactly 1
    // and run `checkKnows`. A call from elsewhere would have to make sure of both first.
    DUVBTerm* term = terms->fetchAtIndex(0);
    BUXBObject* key = nullptr;
    if (DUVCGuid* guid = term->asGuid()) {
        key = guid->value();
    } else if (DUVCSymbol* symbol = term->asSymbol()) {
        key = symbol->value();
    } else if (DUVCString* text = term->asString()) {
        // A string is read as the text of a GUID, not as a label. One that is not a GUID is
        // answered "no" rather than refused, since its kind was right and it names nothing.
        key = BUXCGuid::guidFromString(text->value());
        if (!key) {
            BUXFConsolePrintf("no");
            return;
        }
    } else {
        BUXFConsoleRefuse("sorry, expecting a symbol, a string or a guid as argument");
        return;
    }
    BUXFConsolePrintf(gShell.substrate->scheduler()->knows(key) ? "yes" : "no");
}

void commandHistoryLength(DUVCFunc*, DUVCList* terms) {
    DUVCNumber* number = terms->fetchAtIndex(0)->asNumber();
    if (!number) {
        BUXFConsoleRefuse("sorry, expecting number as argument");
        return;
    }
    uint64_t length = number->value()->uint();
    // Lengths beyond 32 bits are clamped rather than cut by the cast: 5000000000 becomes
    // 4294967295, where a bare cast would give 705032704. Lengths below 1 never get this far, as
    // `checkHistoryLength` refuses them.
    BUXFConsoleHistorySetCapacity(length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
}

void commandSpy(DUVCFunc*, DUVCList* terms) {
    // This command has no check in the table, so the kinds of its terms are tested here. The two
    // fetches are in range because its row asks for at least 2 terms.
    DUVCSymbol* mode = terms->fetchAtIndex(0)->asSymbol();
    DUVCSymbol* first = terms->fetchAtIndex(1)->asSymbol();
    if (!mode || !first) {
        BUXFConsoleRefuse("sorry, expecting at least 2 symbols");
        printUsage("spy");
        return;
    }
    BUXTCode code;
    if (strcasecmp(mode->chars(), "append") == 0) {
        code = kDUVBleepAddCode;
    } else if (strcasecmp(mode->chars(), "remove") == 0) {
        code = kDUVBleepRemoveCode;
    } else {
        BUXFConsoleRefuse("sorry, expecting 'append' or 'remove' as first argument");
        printUsage("spy");
        return;
    }
    // Set by both accepted modes; any other word returns before the code is used. The mode is
    // compared without regard to case, so `APPEND` works too.
    BUXBObject* payload = first->value();
    uint64_t count = terms->count();
    // The payload has two shapes: with two terms it is the one label's value, with more it is a
    // deque of the labels. `/spy(append, a, b)` has count 3, so the deque is made for 2 and filled
    // from index 1. The receiver has to accept both shapes.
    if (count > 2) {
        BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(count - 1);
        if (!labels) {
            BUXFConsoleRefuse("Out of memory");
            return;
        }
        bool onlySymbols = true;
        for (uint64_t i = 1; i < count; i++) {
            DUVCSymbol* label = terms->fetchAtIndex(i)->asSymbol();
            if (label) labels->append(label->value());
            else onlySymbols = false;
        }
        // The command is all or nothing: one term that is not a symbol stops it before any message
        // is sent, so the labels before it are not applied either.
        if (!onlySymbols) {
            BUXFConsoleRefuse("sorry, expecting only symbols");
            printUsage("spy");
            return;
        }
        payload = labels;
    }
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(code, nullptr, payload);
    // The change is asked for by a message to the observer's guid, not made here. A bleep that
    // could not be made and a message that could not be sent give the same refusal.
    if (!bleep || !gShell.substrate->message_target(bleep, gShell.observer->guid()))
        BUXFConsoleRefuse("sorry, out of memory.");
}

// --- Argument checks ------------------------------------------------------------------------
//
// Each answers nothing when a functor command's terms are of the kinds it takes, else the
// refusal to print (the command's form follows it). A missing term counts as the wrong kind.

DUVBTerm* termAt(DUVCList* terms, uint64_t index) {
    // Null stands for a null list as well as for an index past the end, which lets a check ask for
    // an optional term without looking at the count first.
    return terms && index < terms->count() ? terms->fetchAtIndex(index) : nullptr;
}
// The most elementals one /create makes.
constexpr uint32_t kCreateMostCopies = 4096;

// These helpers take the null that `termAt` gives for a missing term and answer false, so a
// missing term and one of the wrong kind are refused alike.
bool isSymbol(DUVBTerm* term) { return term && term->asSymbol(); }
bool isString(DUVBTerm* term) { return term && term->asString(); }
bool isFrame(DUVBTerm* term) { return term && term->asFrame(); }
bool isList(DUVBTerm* term) { return term && term->asList(); }
// A target: a symbol (a label or an alias), a string holding a GUID, or a GUID.
bool isTarget(DUVBTerm* term) { return term && (term->asSymbol() || term->asString() || term->asGuid()); }

const char* checkList(DUVCList* terms) {
    // Reached only by the form with an argument; a bare `/list` runs `commandList`. The word is
    // compared without regard to case, so `/list(ALL)` passes.
    DUVCSymbol* word = termAt(terms, 0) ? termAt(terms, 0)->asSymbol() : nullptr;
    return word && strcasecmp(word->chars(), "all") == 0 ? nullptr : "sorry, /list takes no argument but all";
}

const char* checkCreate(DUVCList* terms) {
    // The list is not null here: the dispatcher counts a null list as 0 terms, and the row's
    // minimum of 1 refuses that before any check runs.
    uint64_t count = terms->count();
    if (!isSymbol(termAt(terms, 0))) return "create : sorry, expecting a symbol as first argument";
    // With exactly two terms the second may be either the class or the properties. From three on
    // the properties have a place of their own, so the second must be the class.
    if (count == 2 && !isSymbol(termAt(terms, 1)) && !isFrame(termAt(terms, 1)))
        return "create : sorry, expecting a symbol or a frame as 2nd argument";
    if (count >= 3 && !isSymbol(termAt(terms, 1)))
        return "create : sorry, expecting a symbol or a frame as 2nd argument";
    if (count >= 3 && !isFrame(termAt(terms, 2))) return "create : sorry, out of memory";
    if (count == 4) {
        DUVCNumber* number = termAt(terms, 3)->asNumber();
        if (!number) return "create : sorry, expecting a number as 4th argument";
        // A count has a range, as the configuration's numbers have: a million elementals would
        // take the machine's memory long before they were made.
        double copies = number->value()->real();
        // Written as a negated "is in range" so that NaN, which fails every comparison, is refused
        // too. 4096 passes, 0 and 4097 fail the bounds, and 2.5 fails because its floor is 2.
        if (!(copies >= 1 && copies <= kCreateMostCopies && copies == std::floor(copies))) {
            static char refusal[128];
            snprintf(refusal, sizeof refusal, "create : sorry, the count %.15g is not a whole number from 1 to %u", copies,
                     kCreateMostCopies);
            // The buffer is static because the caller prints the text after this function has
            // returned. The next refusal made here overwrites it, so checks must stay on one
            // thread.
            return refusal;
        }
    }
    return nullptr;
}

const char* checkDelete(DUVCList* terms) {
    // Each term is checked before the command is submitted, so one bad target keeps the whole
    // `/delete` from running.
    for (uint64_t i = 0; i < terms->count(); i++)
        if (!termAt(terms, i)->asAtom()) return "delete: sorry, expecting a symbol or a string as argument";
    return nullptr;
}

const char* checkKindle(DUVCList* terms) {
    return isString(termAt(terms, 0)) ? nullptr : "kindle : sorry, expecting a string as first argument";
}

const char* checkFreeze(DUVCList* terms) {
    return isString(termAt(terms, 0)) ? nullptr : "freeze : sorry, expecting a string as first argument";
}

// A target of /save: a label, or a string holding a GUID; nothing when it is one, else the
// refusal that names it.
const char* saveTargetRefusal(DUVBTerm* term) {
    // Static so that the pointer returned from `c_str()` outlives the call. It holds only until
    // the next refusal is built, which is enough for the dispatcher, as it prints the text at
    // once.
    static std::string refusal;
    BUXCString* text = term ? term->toString() : nullptr;
    const char* shown = text ? text->chars() : "?";
    if (term && term->asSymbol()) return nullptr;
    if (DUVCString* string = term ? term->asString() : nullptr) {
        // A string is accepted only when it parses as a GUID; labels have to be given as symbols.
        if (BUXCGuid::guidFromString(string->value())) return nullptr;
        refusal = std::string("save : sorry, ") + shown + " is not a GUID";
        return refusal.c_str();
    }
    refusal = std::string("save : sorry, ") + shown + " is not a target (a label, a GUID string or a list of them)";
    return refusal.c_str();
}

const char* checkSave(DUVCList* terms) {
    if (!isString(termAt(terms, 0))) return "save: sorry, expecting a string as first argument";
    // Counts the targets themselves, whether given directly or inside a list, so that lists
    // without content can be told from real targets.
    uint64_t named = 0;
    for (uint64_t i = 1; i < terms->count(); i++) {
        DUVBTerm* term = termAt(terms, i);
        DUVCList* list = term ? term->asList() : nullptr;
        if (!list) {
            if (const char* refusal = saveTargetRefusal(term)) return refusal;
            named++;
            continue;
        }
        // Lists are opened one level deep. A list inside a list goes to `saveTargetRefusal`, which
        // takes only symbols and GUID strings, and is refused there.
        for (uint64_t j = 0; j < list->count(); j++, named++)
            if (const char* refusal = saveTargetRefusal(list->fetchAtIndex(j))) return refusal;
    }
    // Targets were given, in empty lists only: there is nothing to write.
    if (terms->count() > 1 && named == 0) return "save : sorry, the targets are empty lists: nothing to write";
    return nullptr;
}

const char* checkPeek(DUVCList* terms) {
    return isTarget(termAt(terms, 0)) && isSymbol(termAt(terms, 1)) ? nullptr : "peek : sorry, malformed call";
}

const char* checkPoke(DUVCList* terms) {
    // The value to write, the third term, may be of any kind; the row's count of exactly 3 makes
    // sure that it was given.
    return isTarget(termAt(terms, 0)) && isSymbol(termAt(terms, 1)) ? nullptr : "poke : sorry, malformed call";
}

const char* checkTells(DUVCList* terms) {
    if (!isTarget(termAt(terms, 0))) return "tells : sorry, expecting a symbol, string or a guid as first argument";
    // The second term may have the same two shapes that a console command has: a bare symbol, or a
    // functor with arguments.
    DUVBTerm* command = termAt(terms, 1);
    if (!command || !(command->asSymbol() || command->asFunc()))
        return "tells : sorry, the second argument must be a symbol or a functor";
    return nullptr;
}

const char* checkKnows(DUVCList* terms) {
    return isTarget(termAt(terms, 0)) ? nullptr : "sorry, expecting a symbol, a string or a guid as argument";
}

const char* checkHistoryLength(DUVCList* terms) {
    DUVCNumber* number = termAt(terms, 0)->asNumber();
    if (!number) return "sorry, expecting number as argument";
    // Refuses 0, negative numbers and fractions below 1 while the value is still a real, before
    // `commandHistoryLength` reads it as unsigned.
    if (number->value()->real() < 1) return "sorry, expecting a number of at least 1";
    return nullptr;
}

const char* checkImportJSON(DUVCList* terms) {
    // Only the two required terms are looked at; the kind of the optional flags is not tested
    // here.
    return isString(termAt(terms, 0)) && isSymbol(termAt(terms, 1))
               ? nullptr
               : "import.json : sorry, expecting a string and a symbol";
}

const char* checkImportTXT(DUVCList* terms) {
    return isString(termAt(terms, 0)) && isSymbol(termAt(terms, 1))
               ? nullptr
               : "import.txt : sorry, expecting a string, symbol and list";
}

const char* checkImportCSV(DUVCList* terms) {
    return isString(termAt(terms, 0)) && isSymbol(termAt(terms, 1)) && isList(termAt(terms, 3))
               ? nullptr
               : "import.csv : sorry, expecting a string, symbol and list";
}

const char* checkExportCSV(DUVCList* terms) {
    // The pattern must be a functor; a bare symbol is refused. The optional fifth term is not
    // tested here.
    DUVBTerm* pattern = termAt(terms, 1);
    return isString(termAt(terms, 0)) && pattern && pattern->asFunc() && isString(termAt(terms, 2)) &&
                   isList(termAt(terms, 3))
               ? nullptr
               : "export.csv : sorry, expecting a file, a pattern, a separator and a list of columns";
}

const char* checkExportJSON(DUVCList* terms) {
    // The optional third term is not tested here.
    DUVBTerm* pattern = termAt(terms, 1);
    return isString(termAt(terms, 0)) && pattern && pattern->asFunc()
               ? nullptr
               : "export.json : sorry, expecting a file and a pattern";
}

// --- The commands ---------------------------------------------------------------------------

const uint32_t kAny = kQORCommandAnyCount;

// In the order "/?" lists them; names compare without regard to case, and no two rows share one.
const QORTCommandRow kCommands[] = {
    {"create", "/create(label), /create(label, class), /create(label, {properties}) or "
               "/create(label, class, {properties}[, n])",
     nullptr, commandRoutine<QORFCommandCreate>, 1, 4, nullptr, checkCreate},
    {"delete", "/delete(target, ...)", nullptr, commandRoutine<QORFCommandDelete>, 1, kAny, nullptr, checkDelete},
    {"tells", "/tells(target, command)", nullptr, commandRoutine<QORFCommandTells>, 2, 2,
     "sorry, two arguments expected", checkTells},
    {"knows", "/knows(target)", nullptr, commandKnows, 1, 1, "sorry, single argument expected", checkKnows},
    {"stats", "/stats", commandStats, nullptr, 0, 0, nullptr, nullptr},
    {"cpus", "/cpus", commandCpus, nullptr, 0, 0, nullptr, nullptr},
    {"spy", "/spy(append, label, ...) or /spy(remove, label, ...)", nullptr, commandSpy, 2, kAny,
     "sorry, expecting two arguments", nullptr},
    {"history.len", "/history.len(n)", nullptr, commandHistoryLength, 1, 1, "sorry, single argument expected",
     checkHistoryLength},
    {"history.cls", "/history.cls", commandHistoryClear, nullptr, 0, 0, nullptr, nullptr},
    {"bye", "/bye", commandBye, nullptr, 0, 0, nullptr, nullptr},
    {"save", "/save(\"file\"[, target, ...])", nullptr, commandRoutine<QORFCommandSave>, 1, kAny, nullptr, checkSave},
    {"load", "/load(\"file\", ...)", nullptr, commandLoad, 1, kAny, nullptr, nullptr},
    {"kindle", "/kindle(\"folder\")", nullptr, commandRoutine<QORFCommandKindle>, 1, 1, nullptr, checkKindle},
    {"freeze", "/freeze(\"folder\")", nullptr, commandRoutine<QORFCommandFreeze>, 1, 1, nullptr, checkFreeze},
    {"wipe", "/wipe", commandWipe, nullptr, 0, 0, nullptr, nullptr},
    {"peek", "/peek(target, property)", nullptr, commandRoutine<QORFCommandPeek>, 2, 2,
     "sorry, two arguments expected", checkPeek},
    {"poke", "/poke(target, property, value)", nullptr, commandRoutine<QORFCommandPoke>, 3, 3,
     "sorry, three arguments expected", checkPoke},
    // The families' headings, listed where the list has always shown them.
    {"import", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
    {"export", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
    {"list", "/list or /list(all)", commandList, commandRoutine<QORFCommandList>, 1, 1,
     "sorry, /list takes no argument but all", checkList},
    {"mem", "/mem", commandMem, nullptr, 0, 0, nullptr, nullptr},
    {"scan", "/scan", commandScan, nullptr, 0, 0, nullptr, nullptr},
    {"unload", "/unload(\"file\", ...)", nullptr, commandUnload, 1, kAny, nullptr, nullptr},
    {"reload", "/reload(\"file\", ...)", nullptr, commandReload, 1, kAny, nullptr, nullptr},
    {"import.txt", "/import.txt(\"file\", label[, skip[, limit[, [flags]]]])", nullptr,
     commandRoutine<QORFCommandImportTXT>, 2, 5, "sorry, expecting at least 2 terms", checkImportTXT},
    {"import.json", "/import.json(\"file\", label[, [flags]])", nullptr, commandRoutine<QORFCommandImportJSON>, 2, 3,
     "sorry, expecting at least 2 terms", checkImportJSON},
    {"import.csv", "/import.csv(\"file\", label, \"separators\", [columns][, skip[, limit]])", nullptr,
     commandRoutine<QORFCommandImport>, 3, 6, "sorry, expecting at least 3 terms", checkImportCSV},
    {"export.csv", "/export.csv(\"file\", pattern, \"separator\", [columns][, {options}])", nullptr, commandExport, 4,
     5, "sorry, expecting at least 4 terms", checkExportCSV},
    {"export.json", "/export.json(\"file\", pattern[, {options}])", nullptr, commandExport, 2, 3,
     "sorry, expecting at least 2 terms", checkExportJSON},
};

// The row of the command of that name; none for a name that no command has (a heading's too).
const QORTCommandRow* findCommand(const char* name) {
    // Whole names are compared, so `import` does not match `import.csv`. Headings are skipped,
    // which also means that a row found here has a usage text to print. The pointer is into the
    // static table and stays valid.
    for (const QORTCommandRow& row : kCommands)
        if (row.isCommand() && strcasecmp(name, row.name) == 0) return &row;
    return nullptr;
}

void printUsage(const char* name) {
    // Prints nothing for a name that is no command, so callers need not look it up first.
    if (const QORTCommandRow* row = findCommand(name)) BUXFConsolePrintf("usage: %s", row->usage);
}

// The line said for a term count the command does not take.
void refuseCount(const QORTCommandRow& row) {
    // The open-ended case has to be told apart before the range, or `kAny` would be printed as a
    // number. By these branches `load` says "needs at least 1 argument", `kindle` "takes 1
    // argument" and `create` "takes 1 to 4 arguments".
    if (row.countRefusal)
        BUXFConsoleRefuse("%s", row.countRefusal);
    else if (row.maxTerms == kAny)
        BUXFConsoleRefuse("sorry, /%s needs at least %u argument%s", row.name, row.minTerms,
                          row.minTerms == 1 ? "" : "s");
    else if (row.minTerms == row.maxTerms)
        BUXFConsoleRefuse("sorry, /%s takes %u argument%s", row.name, row.minTerms, row.minTerms == 1 ? "" : "s");
    else
        BUXFConsoleRefuse("sorry, /%s takes %u to %u arguments", row.name, row.minTerms, row.maxTerms);
    BUXFConsolePrintf("usage: %s", row.usage);
}

// The name of the command a term would run: a symbol's text or a functor's label; none for other terms.
const char* commandName(DUVBTerm* term) {
    // The pointer returned belongs to the term's own string, so it is good only as long as the
    // term is.
    if (DUVCSymbol* symbol = term ? term->asSymbol() : nullptr) return symbol->value()->chars();
    if (DUVCFunc* functor = term ? term->asFunc() : nullptr) return functor->label()->value()->chars();
    return nullptr;
}

}  // namespace

// Symbols and functors take separate paths through the same table. The symbol path passes on the
// runner's answer about the history; the functor path answers true throughout, even for an unknown
// name or a refused call.
bool QORFDispatchCommand(DUVBTerm* term) {
    if (DUVCSymbol* symbol = term ? term->asSymbol() : nullptr) {
        const char* name = symbol->value()->chars();
        const QORTCommandRow* row = findCommand(name);
        if (!row) {
            BUXFConsoleRefuse("sorry, unknown command: '%s'", name);
            return false;
        }
        // A row may have both forms, as `list` does. The bare word runs the symbol form, and only
        // a command without one is told that it needs arguments.
        if (row->symbol) return row->symbol();
        BUXFConsoleRefuse("sorry, /%s needs arguments", row->name);
        BUXFConsolePrintf("usage: %s", row->usage);
        return true;
    }
    if (DUVCFunc* functor = term ? term->asFunc() : nullptr) {
        const char* name = functor->label()->value()->chars();
        const QORTCommandRow* row = findCommand(name);
        if (!row) {
            BUXFConsoleRefuse("sorry, unknown command: '%s'", name);
            return true;
        }
        if (!row->functor) {
            BUXFConsoleRefuse("sorry, /%s takes no arguments", row->name);
            BUXFConsolePrintf("usage: %s", row->usage);
            return true;
        }
        DUVCList* terms = functor->terms();
        uint64_t count = terms ? terms->count() : 0;
        // This test has to come before the check and the runner, as both fetch terms by index
        // without testing the list. Every row with a functor form has a minimum of at least 1, so
        // passing it also proves that `terms` is not null.
        if (count < row->minTerms || count > row->maxTerms) {
            refuseCount(*row);
            return true;
        }
        // The check runs before the runner, so a refused command has queued or sent nothing. Its
        // text is printed through "%s" because it can hold what the user typed, where a percent
        // sign would be read as a format.
        if (const char* refusal = row->check ? row->check(terms) : nullptr) {
            BUXFConsoleRefuse("%s", refusal);
            BUXFConsolePrintf("usage: %s", row->usage);
            return true;
        }
        row->functor(functor, terms);
        return true;
    }
    // Reached by a null term as well as by terms of other kinds, such as a number or a list.
    BUXFConsoleRefuse("sorry, dunno what to do with that");
    return true;
}

bool QORFRunCommandText(BUXCString* text) {
    BUXCString* error = nullptr;
    DUVBTerm* term = gShell.reader->readWholeTermFromString_error(text, &error);
    // The whole text must be one term. Nothing is dispatched when anything is left over, so a
    // command followed by stray text is not run.
    if (term) return QORFDispatchCommand(term);
    BUXFConsoleRefuse("sorry, %s", error ? error->chars() : "unknown error");
    // Text after a command: the command is named with its form, so the line can be typed again.
    const char* name = commandName(gShell.reader->readTermFromString_error(text, nullptr));
    // The second read was made only to find a name to help with; its term is never dispatched. For
    // `stats now` the line is refused, then the form of `/stats` is shown. A failed read gives a
    // null term, which `commandName` turns into a null name.
    if (name && findCommand(name)) printUsage(name);
    return true;
}

// The span covers the static table itself, not a copy, and takes its length from the array, so a
// new row shows up without a count to update.
std::span<const QORTCommandRow> QORFCommandTable() { return kCommands; }

void QORFPrintHelp() {
    BUXFConsolePrintf("supported commands:");
    // Headings are printed like commands, as the loop does not ask `isCommand`. Only the name is
    // used, since a heading's usage is null.
    for (const QORTCommandRow& row : kCommands) BUXFConsolePrintf("\t/%s", row.name);
    BUXFConsolePrintf("a command typed without the arguments it needs shows its form");
}
