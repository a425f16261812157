// Console routines on the console offloader: statistics, scan, wipe, list, delete, create,
// kindle, freeze, peek, poke and tells.
#include "app/routines.h"

#include <cinttypes>

#include "active/scheduler.h"
#include "app/shell.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "bux/user_file.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/terms.h"

namespace {

// A release pool for the length of one routine.
class RoutinePool {
public:
    // Every routine below opens with one of these, so its many early returns need no cleanup of
    // their own: leaving the scope releases the pool, and with it what the calls in between
    // autoreleased.
    RoutinePool() : iPool(BUXCAutoreleasePool::new_()) {}
    ~RoutinePool() {
        if (iPool) iPool->release();
    }

private:
    // Owned. May be null when no pool could be made, and the routine then runs without one of its
    // own.
    BUXCAutoreleasePool* iPool;
};

// The command's terms: count and the term at an index (nothing past the end).
uint64_t termCount(BUXBObject* argument) {
    // The cast is unchecked, so a non-null argument must be a term. A null argument, a term that
    // is no functor and a functor without a list all count as zero terms.
    DUVCFunc* functor = argument ? static_cast<DUVBTerm*>(argument)->asFunc() : nullptr;
    DUVCList* terms = functor ? functor->terms() : nullptr;
    return terms ? terms->count() : 0;
}

// Since a missing term comes back as null, callers test the result before asking for its kind; an
// absent term and one of the wrong kind then end in the same refusal.
DUVBTerm* termAt(BUXBObject* argument, uint64_t index) {
    DUVCFunc* functor = argument ? static_cast<DUVBTerm*>(argument)->asFunc() : nullptr;
    DUVCList* terms = functor ? functor->terms() : nullptr;
    return terms && index < terms->count() ? terms->fetchAtIndex(index) : nullptr;
}

// The GUID a target names: a GUID atom's value, or a string holding a GUID's text. `isGuid`
// tells whether the target was of either kind (a string that does not parse still was).
BUXCGuid* targetGuid(DUVBTerm* target, bool* isGuid) {
    *isGuid = false;
    // A null target is allowed and passes for one that names no GUID. QORFCommandTells relies on
    // this, as it checks its target only after this call.
    if (!target) return nullptr;
    if (DUVCGuid* guid = target->asGuid()) {
        *isGuid = true;
        return guid->value();
    }
    if (DUVCString* text = target->asString()) {
        *isGuid = true;
        // Text that does not parse gives null while `isGuid` stays true, so callers answer
        // "unknown target" and do not go on to try the string as a label.
        return BUXCGuid::guidFromString(text->value());
    }
    return nullptr;
}

// Takes the tail as a `%s` argument, so a percent sign in it is printed as it stands. The casts
// make the arguments match `%lld` and `%ju` whatever integer types the statistics use.
void printStatsLine(const char* prefix, const DUVTSubstrateStats& stats, int64_t took, const char* tail) {
    BUXFConsolePrintf("%s : e:%u k:%u s:%u p:%u u:%.2lf t:%lld q:%ju r:%ju z:%ju%s", prefix, stats.mElementals,
                      stats.mKnowledges, stats.mStatements, stats.mPrototypes, stats.mUptime,
                      static_cast<long long>(took), static_cast<uintmax_t>(stats.mQueries),
                      static_cast<uintmax_t>(stats.mReplies), static_cast<uintmax_t>(stats.mPublished), tail);
}

// Queries the statistics; `took` receives the milliseconds the query took.
void queryStats(DUVCSubstrate* substrate, DUVTSubstrateStats* stats, int64_t* took) {
    // The clock is read on both sides of the query, so the time is that of the whole call, any
    // waiting in it included.
    int64_t before = static_cast<int64_t>(BUXFNowInMS());
    *stats = DUVTSubstrateStats{};
    substrate->queryStats(stats);
    *took = static_cast<int64_t>(BUXFNowInMS()) - before;
}

}  // namespace

// Like the routines after it, this returns true in every case: a failure is told on the console,
// not by the return value.
bool QORFCommandStat(BUXTCode, void* context, BUXBObject*) {
    RoutinePool pool;
    DUVTSubstrateStats stats;
    int64_t took = 0;
    queryStats(static_cast<DUVCSubstrate*>(context), &stats, &took);
    printStatsLine("stats", stats, took, "");
    return true;
}

// Samples in a loop, each round compared with the one before. On an idle substrate it prints four
// lines: the first sample, which has nothing to match, and then three quiet ones. With fast
// queries that takes about three quarters of a second.
bool QORFCommandScan(BUXTCode, void* context, BUXBObject*) {
    RoutinePool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    uint64_t lastQueries = 0, lastReplies = 0, lastPublished = 0;
    // No real count is expected to equal this, so the first sample does not pass for an unchanged
    // one even when all the counters are still zero.
    uint32_t lastStatements = UINT32_MAX;
    double lastSample = 0;
    uint32_t unchanged = 0;
    for (bool first = true;; first = false) {
        DUVTSubstrateStats stats;
        int64_t took = 0;
        queryStats(substrate, &stats, &took);
        // Taken after the query returns, so the span between two samples covers the snooze and the
        // later query, which is the time in which the counters moved.
        double sampled = BUXFNowInS();
        // Tested after the query, which may have taken a while, and before printing: the sample in
        // hand is dropped, but the closing line is still printed.
        if (gQuit.load()) break;
        if (first) {
            printStatsLine("scan", stats, took, "");
        } else {
            // Rates are averages since the previous sample: 50 more queries in 0.25 s show as
            // qps:200.0. Both rates stay 0 when no time has passed, which also avoids a division
            // by zero.
            float seconds = static_cast<float>(sampled - lastSample);
            float qps = 0, rps = 0;
            if (seconds > 0 && stats.mQueries != lastQueries)
                qps = static_cast<float>(stats.mQueries - lastQueries) / seconds;
            if (seconds > 0 && stats.mReplies != lastReplies)
                rps = static_cast<float>(stats.mReplies - lastReplies) / seconds;
            char tail[64];
            snprintf(tail, sizeof tail, " (qps:%0.1f rps:%0.1f)", static_cast<double>(qps), static_cast<double>(rps));
            printStatsLine("scan", stats, took, tail);
        }
        // A dirty substrate is not quiet even when its counters stand still, so the scan goes on
        // until that clears. Uptime and the elemental, knowledge and prototype counts play no
        // part.
        bool quiet = !stats.mDirty && stats.mStatements == lastStatements && stats.mQueries == lastQueries &&
                     stats.mReplies == lastReplies && stats.mPublished == lastPublished;
        // The quiet samples must be consecutive: after two quiet ones a single change sets the
        // count back to 0, and three more are needed.
        unchanged = quiet ? unchanged + 1 : 0;
        if (unchanged > 2) break;
        lastQueries = stats.mQueries;
        lastReplies = stats.mReplies;
        lastPublished = stats.mPublished;
        lastStatements = stats.mStatements;
        lastSample = sampled;
        // The query's own time counts towards the quarter second: one of 40 ms is followed by a
        // snooze of 210 ms, one of 250 ms or more by none. The test also keeps the difference from
        // going negative before the cast to unsigned.
        if (took < 250) BUXFSnoozeMS(static_cast<uint32_t>(250 - took));
    }
    BUXFConsolePrintf("scan : completed.");
    return true;
}

bool QORFCommandWipe(BUXTCode, void* context, BUXBObject*) {
    RoutinePool pool;
    double started = BUXFNowInS();
    if (static_cast<DUVCSubstrate*>(context)->wipe())
        BUXFConsolePrintf("wipe : completed in %0.3fs", BUXFNowInS() - started);
    else
        BUXFConsoleRefuse("wipe : failed.");
    return true;
}

bool QORFCommandList(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    // Only the presence of an argument matters here; its terms are not read.
    BUXCObjectDeque* rows = argument ? substrate->listAll() : substrate->list();
    if (!rows) {
        BUXFConsoleRefuse("list : failed.");
        return true;
    }
    for (uint64_t i = 0; i < rows->count(); i++) {
        // A row is a tuple of identifier, class name, label and alias, in that order. The
        // identifier is turned into text, while the other three are cast unchecked and must be
        // strings or null. A missing identifier or class name prints as "?".
        BUXCObjectTuple* row = static_cast<BUXCObjectTuple*>(rows->fetchAtIndex(i));
        BUXCString* guid = row->fetchAtIndex(0) ? row->fetchAtIndex(0)->toString() : nullptr;
        BUXCString* className = static_cast<BUXCString*>(row->fetchAtIndex(1));
        BUXCString* label = static_cast<BUXCString*>(row->fetchAtIndex(2));
        BUXCString* alias = static_cast<BUXCString*>(row->fetchAtIndex(3));
        // An elemental with neither label nor alias shows "-" in the label's place.
        const char* labelText = label ? label->chars() : "-";
        if (alias)
            BUXFConsolePrintf("list : %s %s\t%s (%s)", guid ? guid->chars() : "?", className ? className->chars() : "?",
                              labelText, alias->chars());
        else
            BUXFConsolePrintf("list : %s %s\t%s", guid ? guid->chars() : "?", className ? className->chars() : "?",
                              labelText);
    }
    // The total is printed for two rows or more. A single row stands alone, and an empty list
    // prints nothing.
    if (rows->count() > 1)
        BUXFConsolePrintf("list : %u elementals listed in %0.3fs", static_cast<unsigned>(rows->count()),
                          BUXFNowInS() - started);
    return true;
}

bool QORFCommandDelete(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    uint64_t count = termCount(argument);
    // Terms are checked and removed one by one, with no way back: if the second of three names no
    // elemental, the first is already gone and the third is not tried.
    for (uint64_t i = 0; i < count; i++) {
        DUVBTerm* term = termAt(argument, i);
        if (!term || !term->asAtom()) {
            BUXFConsoleRefuse("delete: sorry, expecting a symbol or a string as argument");
            return true;
        }
        if (!substrate->remove(term)) {
            BUXCString* text = term->toString();
            BUXFConsoleRefuse("delete : sorry, no elemental is %s", text ? text->chars() : "that target");
            return true;
        }
    }
    BUXFConsolePrintf("delete : completed in %0.3fs", BUXFNowInS() - started);
    return true;
}

// Accepts a label alone, a label with a class or a frame, or a label, a class and a frame with an
// optional number of copies. All forms are first brought down to `properties` and `copies`, from
// which the manifestos are then made.
bool QORFCommandCreate(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    uint64_t count = termCount(argument);
    DUVCSymbol* label = termAt(argument, 0) ? termAt(argument, 0)->asSymbol() : nullptr;
    if (!label) {
        BUXFConsoleRefuse("create : sorry, expecting a symbol as first argument");
        return true;
    }
    // Null when the label stands alone; it is used only in the branches where the count proves
    // that it exists.
    DUVBTerm* second = termAt(argument, 1);
    DUVCFrame* properties = nullptr;
    uint64_t copies = 1;
    if (count == 2) {
        // A bare class name is shorthand for a frame whose one entry is "class".
        if (DUVCSymbol* className = second->asSymbol()) {
            properties = DUVCFrame::frameWithCapacity(1);
            if (!properties || properties->store_forString(className, BUX_STR("class")) != kBUXStatusOK) {
                BUXFConsoleRefuse("create : sorry, out of memory");
                return true;
            }
        } else if (DUVCFrame* frame = second->asFrame()) {
            // Passed on as given: in this form no class is stored into the frame.
            properties = frame;
        } else {
            BUXFConsoleRefuse("create : sorry, expecting a symbol or a frame as 2nd argument");
            return true;
        }
    } else if (count > 2) {
        DUVCSymbol* className = second->asSymbol();
        if (!className) {
            BUXFConsoleRefuse("create : sorry, expecting a symbol or a frame as 2nd argument");
            return true;
        }
        // More than two terms are known to exist here, so the third can be asked for its kind
        // without a null test.
        properties = termAt(argument, 2)->asFrame();
        if (!properties || properties->store_forString(className, BUX_STR("class")) != kBUXStatusOK) {
            BUXFConsoleRefuse("create : sorry, out of memory");
            return true;
        }
        // The dispatcher took only a whole count from 1 to 4096.
        DUVCNumber* number = termAt(argument, 3) ? termAt(argument, 3)->asNumber() : nullptr;
        // Without a fourth term `copies` keeps its 1, and the single-elemental path below is
        // taken.
        if (number) copies = number->value()->uint();
    }

    // `properties` may be null only on this path. More than one copy needs a fourth term, and that
    // form has already refused a null frame, so the loop further down uses the frame untested.
    if (copies == 1) {
        DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel(label->value());
        // A failed knowledge block leaves the manifesto null too, so the one test after this
        // covers both allocations.
        DUVCManifesto* manifesto =
            !knowledge ? nullptr
            : properties ? DUVCManifesto::manifestoWithKnowledge_andProperties(knowledge, properties)
                         : DUVCManifesto::manifestoWithKnowledge(knowledge);
        if (!manifesto) {
            BUXFConsoleRefuse("create : sorry, out of memory");
            return true;
        }
        // "okay" once the new elemental answers to its label: a command typed next finds it.
        BUXFConsolePrintf(substrate->load_async(manifesto, false) ? "create : okay." : "create : sorry, this didn't work");
        return true;
    }
    // Each copy gets a knowledge block and a frame of its own; the first failure ends the loop.
    for (uint64_t i = 0; i < copies; i++) {
        // A pool for each round frees that copy's temporaries before the next one starts;
        // otherwise those of up to 4096 copies would pile up until the routine ends.
        BUXCAutoreleasePool* round = BUXCAutoreleasePool::new_();
        DUVCKnowledge* knowledge = DUVCKnowledge::knowledgeWithLabel(label->value());
        DUVCFrame* frame = knowledge ? properties->copy() : nullptr;
        DUVCManifesto* manifesto = frame ? DUVCManifesto::manifestoWithKnowledge_andProperties(knowledge, frame) : nullptr;
        bool loaded = manifesto && substrate->load_async(manifesto, false);
        // The outcome is already held in `loaded`; the knowledge, frame and manifesto must not be
        // touched after this release.
        if (round) round->release();
        // Copies loaded before the failure stay: if the fourth of ten fails, three remain.
        if (!loaded) {
            BUXFConsoleRefuse("create : sorry, this didn't work");
            return true;
        }
        // A quit between two copies ends the routine with neither "okay" nor a refusal; the copies
        // already loaded are left as they are.
        if (gQuit.load()) return true;
    }
    BUXFConsolePrintf("create : okay.");
    return true;
}

// Prints the cause alone, and accepts a null path. The closing "failed" line is left to the
// caller, as QORFCommandKindle does.
void QORFPrintKindleCause(BUXCString* path, int error) {
    BUXFConsolePrintf("kindle : sorry, cannot read %s -> %s", path ? path->chars() : "", DUVFFrozenErrorText(error));
}

bool QORFCommandKindle(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    double started = BUXFNowInS();
    DUVCString* path = termAt(argument, 0) ? termAt(argument, 0)->asString() : nullptr;
    if (!path) {
        BUXFConsoleRefuse("kindle : sorry, expecting a string as first argument");
        return true;
    }
    BUXFConsolePrintf("kindle : loading %s ...", path->chars());
    // Filled in by the substrate and read only when the kindle fails.
    int error = 0;
    if (static_cast<DUVCSubstrate*>(context)->kindle(path->value(), &error)) {
        BUXFConsolePrintf("kindle : completed in %.3fs.", BUXFNowInS() - started);
    } else {
        QORFPrintKindleCause(path->value(), error);
        BUXFConsoleRefuse("kindle : failed.");
    }
    return true;
}

bool QORFCommandFreeze(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    double started = BUXFNowInS();
    DUVCString* path = termAt(argument, 0) ? termAt(argument, 0)->asString() : nullptr;
    if (!path) {
        BUXFConsoleRefuse("freeze : sorry, expecting a string as first argument");
        return true;
    }
    int error = 0;
    if (static_cast<DUVCSubstrate*>(context)->freeze(path->value(), &error)) {
        BUXFConsolePrintf("freeze : completed in %.3fs.", BUXFNowInS() - started);
    } else {
        // The cause first: the folder's, its files', or a write that failed (a full disk, the
        // file-size limit).
        BUXFConsolePrintf("freeze : sorry, cannot write %s -> %s", path->chars(), DUVFFrozenErrorText(error));
        BUXFConsoleRefuse("freeze : failed.");
    }
    return true;
}

// A GUID target reads one elemental and prints one line; a symbol is taken as a label and prints a
// line for each value that has a text. A string is always treated as a GUID, so it never reaches
// the label path.
bool QORFCommandPeek(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVBTerm* target = termAt(argument, 0);
    DUVCSymbol* property = termAt(argument, 1) ? termAt(argument, 1)->asSymbol() : nullptr;
    if (!target || !property) {
        BUXFConsoleRefuse("peek : sorry, malformed call");
        return true;
    }
    const char* name = property->chars();
    bool isGuid = false;
    BUXCGuid* guid = targetGuid(target, &isGuid);
    // Tests the kind of target, not the GUID itself: a malformed GUID string has to be refused
    // here, and the null test below keeps it from the substrate.
    if (isGuid) {
        DUVBTerm* value = nullptr;
        if (!guid || !substrate->peek_target_value(property->value(), guid, &value)) {
            BUXFConsoleRefuse("peek : sorry, unknown target");
            return true;
        }
        // The elemental was found at this point, so a missing value gets a message of its own,
        // apart from that of an unknown target.
        BUXCString* text = value ? value->toString() : nullptr;
        if (text)
            BUXFConsolePrintf("peek : %s = %s", name, text->chars());
        else
            BUXFConsoleRefuse("peek: sorry, no value");
        return true;
    }
    DUVCSymbol* label = target->asSymbol();
    if (!label) {
        BUXFConsoleRefuse("peek : sorry, malformed call");
        return true;
    }
    BUXCObjectDeque* values = BUXCObjectDeque::dequeWithCapacity(4);
    if (!values) {
        BUXFConsoleRefuse("peek: sorry, out of memory");
        return true;
    }
    if (!substrate->peek_targets_values(property->value(), label->value(), values)) {
        BUXFConsoleRefuse("peek : sorry, unknown targets");
        return true;
    }
    // Values without a text are skipped silently, and the refusal comes only when not one line was
    // printed: with three values of which one has a text, that one is shown and nothing is said of
    // the others.
    uint64_t printed = 0;
    for (uint64_t i = 0; i < values->count(); i++) {
        BUXBObject* value = values->fetchAtIndex(i);
        BUXCString* text = value ? value->toString() : nullptr;
        if (!text) continue;
        BUXFConsolePrintf("peek : %s = %s", name, text->chars());
        printed++;
    }
    if (!printed) BUXFConsoleRefuse("peek: sorry, no value");
    return true;
}

// Chooses its target as QORFCommandPeek does, but prints nothing on success: only refusals show on
// the console.
bool QORFCommandPoke(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVBTerm* target = termAt(argument, 0);
    DUVCSymbol* property = termAt(argument, 1) ? termAt(argument, 1)->asSymbol() : nullptr;
    // A term of any kind will do; it is handed to the substrate without a check of its type.
    DUVBTerm* value = termAt(argument, 2);
    if (!target || !property || !value) {
        BUXFConsoleRefuse("poke : sorry, malformed call");
        return true;
    }
    bool isGuid = false;
    BUXCGuid* guid = targetGuid(target, &isGuid);
    if (isGuid) {
        if (!guid || !substrate->poke_target_value(property->value(), guid, value))
            BUXFConsoleRefuse("poke : sorry, unknown target");
        return true;
    }
    DUVCSymbol* label = target->asSymbol();
    if (!label) {
        BUXFConsoleRefuse("poke : sorry, malformed call");
        return true;
    }
    if (!substrate->poke_targets_value(property->value(), label->value(), value))
        BUXFConsoleRefuse("poke : sorry, unknown targets");
    return true;
}

// Builds the flash first, then tries the target as a GUID, as a label and last as an alias,
// stopping at the first that applies.
bool QORFCommandTells(BUXTCode, void* context, BUXBObject* argument) {
    RoutinePool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVBTerm* target = termAt(argument, 0);
    DUVBTerm* command = termAt(argument, 1);
    DUVCFunc* functor = command ? command->asFunc() : nullptr;
    // A command given as a bare symbol is wrapped into a functor of that name with an empty list
    // of terms, since a flash is made from a functor.
    if (!functor && command && command->asSymbol()) {
        DUVCList* none = DUVCList::list();
        functor = none ? DUVCFunc::funcWithLabel_terms(command->asSymbol(), none) : nullptr;
    }
    // This one null covers a missing command, one of the wrong kind and a failed allocation, all
    // of which get the same refusal.
    DUVCFlash* flash = functor ? DUVCFlash::flashWithFunctor(functor) : nullptr;
    if (!flash) {
        BUXFConsoleRefuse("tells : sorry, the second argument must be a symbol or a functor");
        return true;
    }
    bool isGuid = false;
    BUXCGuid* guid = targetGuid(target, &isGuid);
    if (isGuid) {
        if (!guid) BUXFConsoleRefuse("tells : sorry, unknown target");
        else substrate->flash_target(flash, guid);
        return true;
    }
    DUVCSymbol* label = target ? target->asSymbol() : nullptr;
    if (!label) {
        BUXFConsoleRefuse("tells : sorry, expecting a symbol, string or a guid as first argument");
        return true;
    }
    // Providers of the label take precedence: the name is looked up as an alias only when this
    // call returns false.
    if (substrate->flash_targets(flash, label->value())) return true;
    BUXBObject* aliased = substrate->scheduler() ? substrate->scheduler()->dealias(label->value()) : nullptr;
    // What an alias stands for is typed only as a general object, so its class is checked before
    // the cast; anything but a GUID counts as an unknown target.
    BUXCGuid* identifier = aliased && aliased->isSubclassOfClass(BUXCGuid::staticClass())
                               ? static_cast<BUXCGuid*>(aliased)
                               : nullptr;
    if (!identifier || !substrate->flash_target(flash, identifier)) BUXFConsoleRefuse("tells : sorry, unknown target");
    return true;
}
