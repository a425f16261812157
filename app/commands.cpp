// The command dispatcher and the commands of the main thread.
#include "app/commands.h"

#include <strings.h>

#include "app/shell.h"
#include "app/tasks.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/tuple.h"
#include "reasoning/terms/terms.h"

namespace {

// --- Symbol commands ------------------------------------------------------------------------

// What a symbol command answers: whether its line enters the history.
typedef bool (*SymbolCommand)();

bool commandBye() {
    gQuit.store(true);
    return true;
}

struct SymbolRow {
    const char* name;
    SymbolCommand run;
};

const SymbolRow kSymbolCommands[] = {
    {"bye", commandBye},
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

void commandSave(DUVCFunc* functor, DUVCList*) {
    if (!gShell.offloader->submit_withCode_context_argument(QORFCommandSave, BUXTCode{}, gShell.substrate, functor))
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
    {"save", 0, UINT32_MAX, nullptr, commandSave},
    {"load", 0, UINT32_MAX, nullptr, commandLoad},
    {"unload", 0, UINT32_MAX, nullptr, commandUnload},
    {"reload", 0, UINT32_MAX, nullptr, commandReload},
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
