// The command dispatcher and the commands of the main thread.
#include "app/commands.h"

#include <strings.h>

#include "active/scheduler.h"
#include "app/imports.h"
#include "app/questioner.h"
#include "app/routines.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/terms.h"

namespace {

// --- Symbol commands ------------------------------------------------------------------------

// What a symbol command answers: whether its line enters the history.
typedef bool (*SymbolCommand)();

bool commandBye() {
    gQuit.store(true);
    return true;
}

bool commandCpus() {
    BUXFConsolePrintf("host has %u CPUs", BUXFQueryCPUCount());
    return true;
}

bool commandMem() {
    BUXTProcStats stats;
    if (BUXFGetProcStats(&stats)) BUXFConsolePrintf("mem : peak: %u live: %u", stats.mPeakMemory, stats.mCurrentMemory);
    return true;
}

// Submits a console routine with the substrate as its context.
void submit(BUXTOffloaderFunction routine, BUXBObject* argument) {
    if (!gShell.offloader->submit_withCode_context_argument(routine, BUXTCode{}, gShell.substrate, argument))
        BUXFConsolePrintf("sorry, out of memory.");
}

bool commandStats() {
    submit(QORFCommandStat, nullptr);
    return true;
}

bool commandScan() {
    // One scan at a time: a second one would only print the same lines twice.
    if (gShell.offloader->check_withCode_context_argument(QORFCommandScan, BUXTCode{}, gShell.substrate, nullptr))
        BUXFConsolePrintf("sorry, this command is already running.");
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
    BUXFConsoleHistoryClear();
    return false;
}

struct SymbolRow {
    const char* name;
    SymbolCommand run;
};

const SymbolRow kSymbolCommands[] = {
    {"bye", commandBye},   {"cpus", commandCpus}, {"mem", commandMem},   {"stats", commandStats},
    {"scan", commandScan}, {"wipe", commandWipe}, {"list", commandList}, {"history.cls", commandHistoryClear},
};

// --- Functor commands -----------------------------------------------------------------------

typedef void (*FunctorCommand)(DUVCFunc* functor, DUVCList* terms);

// Each string term of a /load, /unload or /reload in order; the others are reported and skipped.
BUXCObjectDeque* stringTerms(DUVCList* terms, const char* command) {
    uint64_t count = terms ? terms->count() : 0;
    BUXCObjectDeque* paths = BUXCObjectDeque::dequeWithCapacity(count ? count : 1);
    if (!paths) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVCString* path = term ? term->asString() : nullptr;
        if (!path) {
            BUXFConsolePrintf("%s: term %u isn't a string.", command, static_cast<unsigned>(i));
            continue;
        }
        paths->append(path->value());
    }
    return paths;
}

void commandLoad(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "load");
    if (!paths) {
        BUXFConsolePrintf("sorry, out of memory.");
        return;
    }
    QORFSubmitLoads(paths, false);
}

void commandUnload(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "unload");
    if (!paths) {
        BUXFConsolePrintf("sorry, out of memory.");
        return;
    }
    for (uint64_t i = 0; i < paths->count(); i++) {
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandUnload, BUXTCode{}, gShell.substrate,
                                                                paths->fetchAtIndex(i)))
            BUXFConsolePrintf("sorry, out of memory.");
    }
}

void commandReload(DUVCFunc*, DUVCList* terms) {
    BUXCObjectDeque* paths = stringTerms(terms, "reload");
    BUXCObjectTuple* tuple = BUXCObjectTuple::tupleWithObjects(gShell.substrate, gShell.cache, nullptr);
    if (!paths || !tuple) return;
    for (uint64_t i = 0; i < paths->count(); i++) {
        tuple->retain();
        if (!gShell.offloader->submit_withCode_context_argument(QORFCommandReload, BUXTCode{}, tuple,
                                                                paths->fetchAtIndex(i))) {
            tuple->release();
            BUXFConsolePrintf("sorry, out of memory.");
        }
    }
}

// Commands whose routine takes the whole functor.
template <BUXTOffloaderFunction routine>
void commandRoutine(DUVCFunc* functor, DUVCList*) {
    submit(routine, functor);
}

// The exporter runs the query and writes the file; the command only hands it the functor.
void commandExport(DUVCFunc* functor, DUVCList*) {
    DUVCFlash* flash = DUVCFlash::flashWithFunctor(functor);
    BUXCGuid* exporter = gShell.exporter ? gShell.exporter->guid() : nullptr;
    if (!flash || !exporter || !gShell.substrate->flash_target(flash, exporter))
        BUXFConsolePrintf("sorry, failed to contact exporter.");
}

void commandKnows(DUVCFunc*, DUVCList* terms) {
    DUVBTerm* term = terms->fetchAtIndex(0);
    BUXBObject* key = nullptr;
    if (DUVCGuid* guid = term->asGuid()) {
        key = guid->value();
    } else if (DUVCSymbol* symbol = term->asSymbol()) {
        key = symbol->value();
    } else if (DUVCString* text = term->asString()) {
        key = BUXCGuid::guidFromString(text->value());
        if (!key) {
            BUXFConsolePrintf("no");
            return;
        }
    } else {
        BUXFConsolePrintf("sorry, expecting a symbol, a string or a guid as argument");
        return;
    }
    BUXFConsolePrintf(gShell.substrate->scheduler()->knows(key) ? "yes" : "no");
}

void commandHistoryLength(DUVCFunc*, DUVCList* terms) {
    DUVCNumber* number = terms->fetchAtIndex(0)->asNumber();
    if (!number) {
        BUXFConsolePrintf("sorry, expecting number as argument");
        return;
    }
    uint64_t length = number->value()->uint();
    BUXFConsoleHistorySetCapacity(length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
}

void commandSpy(DUVCFunc*, DUVCList* terms) {
    DUVCSymbol* mode = terms->fetchAtIndex(0)->asSymbol();
    DUVCSymbol* first = terms->fetchAtIndex(1)->asSymbol();
    if (!mode || !first) {
        BUXFConsolePrintf("sorry, expecting at least 2 symbols");
        return;
    }
    uint32_t tag;
    if (strcasecmp(mode->chars(), "append") == 0) {
        tag = 1;
    } else if (strcasecmp(mode->chars(), "remove") == 0) {
        tag = 2;
    } else {
        BUXFConsolePrintf("sorry, expecting 'append' or 'remove' as first argument");
        return;
    }
    BUXBObject* payload = first->value();
    uint64_t count = terms->count();
    if (count > 2) {
        BUXCObjectDeque* labels = BUXCObjectDeque::dequeWithCapacity(count - 1);
        if (!labels) {
            BUXFConsolePrintf("Out of memory");
            return;
        }
        bool onlySymbols = true;
        for (uint64_t i = 1; i < count; i++) {
            DUVCSymbol* label = terms->fetchAtIndex(i)->asSymbol();
            if (label) labels->append(label->value());
            else onlySymbols = false;
        }
        if (!onlySymbols) {
            BUXFConsolePrintf("sorry, expecting only symbols");
            return;
        }
        payload = labels;
    }
    DUVCBleep* bleep = DUVCBleep::bleepWithCode_context_andPayload(BUXTCode::make(10, tag, 0), nullptr, payload);
    if (!bleep || !gShell.substrate->message_target(bleep, gShell.observer->guid()))
        BUXFConsolePrintf("sorry, out of memory.");
}

struct FunctorRow {
    const char* name;
    uint32_t minTerms;  // fewer terms are refused with the refusal below
    uint32_t maxTerms;  // more terms likewise; UINT32_MAX for no limit
    const char* refusal;
    FunctorCommand run;
};

const FunctorRow kFunctorCommands[] = {
    {"list", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandList>},
    {"import.txt", 2, UINT32_MAX, "sorry, expecting at least 2 terms", commandRoutine<QORFCommandImportTXT>},
    {"import.json", 2, UINT32_MAX, "sorry, expecting at least 2 terms", commandRoutine<QORFCommandImportJSON>},
    {"import.csv", 3, UINT32_MAX, "sorry, expecting at least 3 terms", commandRoutine<QORFCommandImport>},
    {"export.csv", 4, UINT32_MAX, "sorry, expecting at least 4 terms", commandExport},
    {"export.json", 2, UINT32_MAX, "sorry, expecting at least 2 terms", commandExport},
    {"create", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandCreate>},
    {"delete", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandDelete>},
    {"kindle", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandKindle>},
    {"freeze", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandFreeze>},
    {"save", 0, UINT32_MAX, nullptr, commandRoutine<QORFCommandSave>},
    {"load", 0, UINT32_MAX, nullptr, commandLoad},
    {"unload", 0, UINT32_MAX, nullptr, commandUnload},
    {"reload", 0, UINT32_MAX, nullptr, commandReload},
    {"peek", 2, 2, "sorry, two arguments expected", commandRoutine<QORFCommandPeek>},
    {"poke", 3, 3, "sorry, three arguments expected", commandRoutine<QORFCommandPoke>},
    {"tells", 2, 2, "sorry, two arguments expected", commandRoutine<QORFCommandTells>},
    {"knows", 1, 1, "sorry, single argument expected", commandKnows},
    {"history.len", 1, 1, "sorry, single argument expected", commandHistoryLength},
    {"spy", 2, UINT32_MAX, "sorry, expecting two arguments", commandSpy},
};

const char* const kHelpLines[] = {
    "\t/create", "\t/delete", "\t/tells",   "\t/knows",  "\t/stats", "\t/cpus",   "\t/spy",
    "\t/history.len", "\t/history.cls", "\t/bye", "\t/save", "\t/load", "\t/kindle", "\t/freeze",
    "\t/wipe", "\t/peek", "\t/poke", "\t/import", "\t/export", "\t/list",
};

}  // namespace

bool QORFDispatchCommand(DUVBTerm* term) {
    if (DUVCSymbol* symbol = term ? term->asSymbol() : nullptr) {
        const char* name = symbol->value()->chars();
        for (const SymbolRow& row : kSymbolCommands)
            if (strcasecmp(name, row.name) == 0) return row.run();
        BUXFConsolePrintf("sorry, unknown command: '%s'", name);
        return false;
    }
    if (DUVCFunc* functor = term ? term->asFunc() : nullptr) {
        const char* name = functor->label()->value()->chars();
        DUVCList* terms = functor->terms();
        uint64_t count = terms ? terms->count() : 0;
        for (const FunctorRow& row : kFunctorCommands) {
            if (strcasecmp(name, row.name) != 0) continue;
            if (count < row.minTerms || count > row.maxTerms) {
                BUXFConsolePrintf("%s", row.refusal);
                return true;
            }
            row.run(functor, terms);
            return true;
        }
        BUXFConsolePrintf("sorry, unknown command: '%s'", name);
        return true;
    }
    BUXFConsolePrintf("sorry, dunno what to do with that");
    return true;
}

void QORFPrintHelp() {
    BUXFConsolePrintf("supported commands:");
    for (const char* line : kHelpLines) BUXFConsolePrintf("%s", line);
}
