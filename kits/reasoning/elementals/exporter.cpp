/*
 * Turns export flashes into running tasks that write a pattern's answers to a file. A flash is
 * checked and becomes a task, which is stored under a fresh query context before the pattern is
 * asked; each reply finds its task again through that context. Delimited tasks write their rows as
 * replies come in, while JSON tasks gather values and write once at the end. The pulse closes a
 * task that has been idle too long, gives its label registration back and removes it from the
 * table. The label counts and the task table are shared by all these steps, so every start that
 * registers a label must be matched by one release.
 */
#include "reasoning/elementals/exporter.h"

#include <strings.h>

#include <cerrno>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "json/writer.h"
#include "reasoning/elementals/patterns.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVBExporterTask);
BUX_IMPLEMENT_CLASS(DUVCCSVExporterTask);
BUX_IMPLEMENT_CLASS(DUVCJSONExporterTask);
BUX_IMPLEMENT_CLASS(DUVCExporter);

namespace {

// Releases the half-built object and gives null, so an initializer can fail in one statement. A
// subclass whose super initializer returned null must return null itself and not call this,
// because the object has already been released there.
template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

// Counted over the whole export and not per reply: replies of 30 and 30 rows give one progress
// line, after row 50.
constexpr uint32_t kProgressLines = 50;

// Two null labels count as equal, a null and a non-null one do not. The pointer test comes first
// and spares the text comparison for a shared string.
bool sameText(BUXCString* a, BUXCString* b) { return a == b || (a && b && a->compareTo(b) == 0); }

// Null until launch has given the task its query.
BUXCString* patternLabelOf(DUVBExporterTask* task) {
    DUVCQuery* query = task->query();
    return query ? query->predicate()->label() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::vector<uint32_t> DUVFExporterColumnsFromList(DUVCList* list) {
    // Elements that are not numbers are skipped without leaving a gap, so [2, x, 0] gives the
    // positions 2 and 0. A null list gives an empty vector, which writeStatements reads as every
    // term.
    std::vector<uint32_t> columns;
    for (uint64_t i = 0, n = list ? list->count() : 0; i < n; ++i) {
        DUVCNumber* number = list->fetchAtIndex(i) ? list->fetchAtIndex(i)->asNumber() : nullptr;
        if (number) columns.push_back((uint32_t)number->uint());
    }
    return columns;
}

// Strings take their own path because toString gives the knowledge text form, which would put
// quotes into paths, delimiters and fields.
BUXCString* DUVFExporterTermToChars(DUVBTerm* term) {
    if (!term) return nullptr;
    if (DUVCString* string = term->asString()) return string->text();
    return term->toString();
}

// Match function for the sweep at the end of onPulsated: true removes the entry. A null entry is
// kept.
bool DUVFExporterDiscardQueries(BUXBObject* task, void*) {
    return task && static_cast<DUVBExporterTask*>(task)->discard();
}

// ---------------------------------------------------------------------------------------------
// Tasks

DUVBExporterTask* DUVBExporterTask::initWithFunc_file(DUVCFunc* func, BUXCString* path) {
    if (!super::init()) return nullptr;
    if (!func || !path) return failed(this);
    iFunc = BUXTRef<DUVCFunc>::retain(func);
    iTimeout = kDUVPatternTimeout;
    iTimeStamp = BUXFNowInS();
    // Taken here because the task is made while the flash is being handled, when the current hold
    // is still that of the command which sent it. The member keeps it until the task is destroyed,
    // so removing the task from the table is what lets waiting work go on.
    iWork = TUJTWorkHold::current();
    return this;
}

void DUVBExporterTask::setQuery(DUVCQuery* query) { iQuery = BUXTRef<DUVCQuery>::retain(query); }

DUVCCSVExporterTask* DUVCCSVExporterTask::initWithFunc_file_andColumns(DUVCFunc* func, BUXCString* path,
                                                                      DUVCList* columns, int* error) {
    // Cleared first, so that a failure in the super initializer reaches the caller as 0 and is
    // reported as lack of memory, not as a file error.
    if (error) *error = 0;
    if (!super::initWithFunc_file(func, path)) return nullptr;
    iType = kDelimited;
    iCArray = DUVFExporterColumnsFromList(columns);
    iReplacement = std::make_unique<BUXTFileReplacement>();
    if (!iReplacement->begin(path->chars())) {
        if (error) *error = iReplacement->error();
        return failed(this);
    }
    // Borrowed from the replacement, which owns the stream; this class never closes it itself.
    iFile = iReplacement->file();
    return this;
}

void DUVCCSVExporterTask::dealloc() {
    // An export that never finished leaves the target as it was.
    iFile = nullptr;
    // The borrowed stream pointer is cleared before its owner goes, so nothing can write through
    // it afterwards.
    iReplacement.reset();
    super::dealloc();
}

// Ends writing whatever the outcome: with iFile null, a later writeStatements returns at once. The
// error is written only on failure, and EBADF stands in when there is no replacement to ask.
bool DUVCCSVExporterTask::finish(int* error) {
    iFile = nullptr;
    if (iReplacement && iReplacement->commit()) return true;
    *error = iReplacement ? iReplacement->error() : EBADF;
    return false;
}

void DUVCCSVExporterTask::writeStatements(BUXCObjectArray* statements) {
    if (!iFile || !statements) return;
    // The third term of the flash's functor, which startDelimited has already checked to be a
    // string. The functor is retained by the task, so it can be read again for each reply.
    BUXCString* delimiterText = DUVFExporterTermToChars(iFunc->terms()->fetchAtIndex(2));
    const char* delimiter = delimiterText ? delimiterText->chars() : "";
    for (uint64_t s = 0, n = statements->count(); s < n; ++s) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(s));
        if (!statement) continue;
        DUVCList* terms = statement->terms();
        // Positions count from 0 and set both the choice and the order of fields. With columns [2,
        // 0] and delimiter ";", the terms (a, b, c) give "c;a"; with truth values on and a truth
        // of 1 the line becomes "c;a;1.00".
        uint64_t fields = iCArray.empty() ? terms->count() : iCArray.size();
        for (uint64_t f = 0; f < fields; ++f) {
            // A selected position beyond the statement's terms is an empty field.
            DUVBTerm* term = iCArray.empty() ? terms->fetchAtIndex(f) : terms->fetchAtIndex(iCArray[f]);
            // A string's text is written from the term itself (a fact's string may hold it).
            if (DUVCString* string = term ? term->asString() : nullptr) {
                fputs(string->chars(), iFile);
            } else if (BUXCString* text = term ? DUVFExporterTermToChars(term) : nullptr) {
                fputs(text->chars(), iFile);
            }
            // Without truth values the delimiter stands only between fields. With them it also
            // follows the last field, to part it from the number that ends the line.
            if (iTValues || f + 1 < fields) fputs(delimiter, iFile);
        }
        if (iTValues) fprintf(iFile, "%0.2f", (double)statement->value());
        fputc('\n', iFile);
        ++iSCount;
        if (iSCount % kProgressLines == 0) BUXFConsolePrintf("export.csv : wrote %u lines ...", iSCount);
    }
    // One flush for each reply, not for each row.
    fflush(iFile);
}

DUVCJSONExporterTask* DUVCJSONExporterTask::initWithFunc_file(DUVCFunc* func, BUXCString* path) {
    if (!super::initWithFunc_file(func, path)) return nullptr;
    iType = kJSON;
    YOXCArray* array = YOXCArray::alloc();
    iArray = BUXTRef<YOXCArray>::adopt(array ? array->initWithCapacity(8) : nullptr);
    if (!iArray) return failed(this);
    return this;
}

// One-term statements add a bare value and longer ones add a row: p(1) and p(2) gather as [1, 2],
// while p(1, a) and p(2, b) gather as two inner arrays. A term that has no JSON value is left out,
// which makes its row shorter. Values pile up across replies until writeDocument runs.
void DUVCJSONExporterTask::gatherStatements(BUXCObjectArray* statements) {
    for (uint64_t s = 0, n = statements ? statements->count() : 0; s < n; ++s) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(s));
        if (!statement) continue;
        DUVCList* terms = statement->terms();
        if (terms->count() == 1) {
            if (YOXBValue* value = DUVFJSONEncodeValue(terms->fetchAtIndex(0))) iArray->append(value);
            continue;
        }
        // A statement without terms still gets an empty row; the capacity is kept at 1 or more for
        // it.
        YOXCArray* row = YOXCArray::arrayWithCapacity(terms->count() ? terms->count() : 1);
        if (!row) continue;
        for (uint64_t t = 0, count = terms->count(); t < count; ++t) {
            if (YOXBValue* value = DUVFJSONEncodeValue(terms->fetchAtIndex(t))) row->append(value);
        }
        iArray->append(row);
    }
}

bool DUVCJSONExporterTask::writeDocument(BUXCString* patternLabel, int* error) {
    BUXCString* path = DUVFExporterTermToChars(iFunc->terms()->fetchAtIndex(0));
    YOXCFrame* document = nullptr;
    // Only a lone answer that is itself a frame becomes the document. A single number 5 for the
    // pattern p is still wrapped, as {"p": [5]}, and so are two frames.
    YOXBValue* only = iArray->count() == 1 ? iArray->atIndex(0) : nullptr;
    if (only && only->isFrame()) {
        document = only->asFrame();
    } else {
        document = YOXCFrame::frameWithCapacity(1);
        // With no label, or when the store fails, the document is dropped and the writer is not
        // called. The error then keeps the caller's value, and the 0 set in onPulsated tells this
        // case from a file error.
        if (document && (!patternLabel || document->store_forLabel(iArray.get(), patternLabel) != kBUXStatusOK)) {
            document = nullptr;
        }
    }
    YOXCWriter* writer = YOXCWriter::writer();
    return path && document && writer && writer->write_intoPath_error(document, path, error);
}

// ---------------------------------------------------------------------------------------------
// Construction

bool DUVCExporter::setUpPrivate() {
    iPrivate.mOwner = this;
    iPrivate.mAttached = false;
    BUXCObjectMap* counts = BUXCObjectMap::alloc();
    iPrivate.mLabelCounts = BUXTRef<BUXCObjectMap>::adopt(counts ? counts->initWithCapacity(8) : nullptr);
    BUXCObjectMap* tasks = BUXCObjectMap::alloc();
    iPrivate.mTasks = BUXTRef<BUXCObjectMap>::adopt(tasks ? tasks->initWithCapacity(8) : nullptr);
    return iPrivate.mLabelCounts && iPrivate.mTasks;
}

DUVCExporter* DUVCExporter::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                   BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVCExporter* DUVCExporter::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVCExporter* DUVCExporter::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

bool DUVCExporter::encodeWithCoder(BUXBEncoder* coder) { return super::encodeWithCoder(coder); }

DUVCExporter* DUVCExporter::exporterWithAlias(BUXCString* alias) {
    DUVCExporter* made = DUVCExporter::alloc();
    made = made ? made->initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), nullptr, alias, nullptr) : nullptr;
    return made ? BUXFAutorelease(made) : nullptr;
}

bool DUVCExporter::onSavingKnowledge(DUVCWriter*) { return true; }

// ---------------------------------------------------------------------------------------------
// Attach and detach

bool DUVFExporterDiscloseLabel(DUVTExporterPrivate* record, BUXCString* label, uint8_t flags) {
    // Goes through the shared counts, so a second export of the same label adds to the count and
    // the registration lasts until the last one is done.
    return DUVFPatternDiscloseLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

bool DUVFExporterWithholdLabel(DUVTExporterPrivate* record, BUXCString* label, uint8_t flags) {
    return DUVFPatternWithholdLabel(record->mLabelCounts.get(), record->mOwner, label, flags);
}

void DUVCExporter::onAttached() {
    super::onAttached();
    iPrivate.mAttached = true;
}

void DUVCExporter::onDetached() {
    // The labels are withdrawn while the elemental is still attached, before the super call.
    // Clearing the table then drops the tasks, and a delimited task that goes this way discards
    // its temporary file and leaves the target untouched.
    DUVFPatternWithholdAll(iPrivate.mLabelCounts.get(), this, kDUVShiftConsumer);
    iPrivate.mTasks->clear();
    iPrivate.mAttached = false;
    super::onDetached();
}

// ---------------------------------------------------------------------------------------------
// Starting exports

void DUVCExporter::onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid*) {
    DUVCFunc* func = flash ? flash->functor() : nullptr;
    DUVCSymbol* name = func ? func->label() : nullptr;
    if (!name) return;
    if (strcmp(name->chars(), "export.csv") == 0) {
        startDelimited(func);
    } else if (strcmp(name->chars(), "export.json") == 0) {
        startJSON(func);
    }
}

// Stores the task, asks the query and undoes both the registration and the table entry if the
// inquiry fails. On success the registration stays until onPulsated or onDetached gives it back.
bool DUVCExporter::launch(DUVBExporterTask* task, DUVCFunc* pattern, DUVCFrame* options, const char* name) {
    DUVCSubstrate* substrate = this->substrate();
    BUXCString* patternLabel = pattern->label() ? pattern->label()->value() : nullptr;
    DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(patternLabel, pattern->terms());
    // A new context for each export serves as its key, so two exports of the same pattern run side
    // by side without mixing their replies.
    DUVCContext* context = DUVCContext::context();
    DUVCQuery* query = predicate && context && substrate
                           ? DUVCQuery::queryWithPredicate_context_andTTL(predicate, context, substrate->configs()->mTTL)
                           : nullptr;
    // A missing substrate leaves the query null too, so the code below can use the substrate
    // without a further test. The task goes into the table before anything is asked, so that a
    // reply can be matched from the first one on.
    if (!query || iPrivate.mTasks->store_forKey(task, context) != kBUXStatusOK) {
        BUXFConsoleRefuse("%s : sorry, out of memory", name);
        return false;
    }
    task->setQuery(query);
    task->setTimeout(DUVFPatternTimeout(options, kDUVPatternTimeout));
    if (task->type() == DUVBExporterTask::kDelimited) {
        // Only a symbol spelling yes, in upper or lower case, turns truth values on. This happens
        // before the inquiry because the setting must hold from the first row.
        DUVBTerm* truth = options ? options->fetchForString(BUX_STR("truth")) : nullptr;
        DUVCSymbol* symbol = truth ? truth->asSymbol() : nullptr;
        static_cast<DUVCCSVExporterTask*>(task)->setTruthValues(symbol && strcasecmp(symbol->chars(), "yes") == 0);
    }
    // The label is consumed before the question goes out, so the answers have a registered
    // receiver. The inquiry also fills in the task's count of provider joins, which
    // onReceivedShift_withSource needs later.
    bool disclosed = DUVFExporterDiscloseLabel(&iPrivate, patternLabel, kDUVShiftConsumer);
    if (disclosed && substrate->inquire_source_joins(query, guid(), task->routedJoinsOut())) return true;
    // Given back only if it was taken; otherwise the count would drop for another export of the
    // same label.
    if (disclosed) DUVFExporterWithholdLabel(&iPrivate, patternLabel, kDUVShiftConsumer);
    iPrivate.mTasks->removeForKey(context);
    BUXFConsoleRefuse("%s : sorry, some error occured.", name);
    return false;
}

void DUVCExporter::startDelimited(DUVCFunc* func) {
    DUVCList* terms = func->terms();
    if (terms->count() < 4) {
        BUXFConsoleRefuse("export.csv : at least 4 terms expected.");
        return;
    }
    DUVBTerm* path = terms->fetchAtIndex(0);
    DUVCFunc* pattern = terms->fetchAtIndex(1) ? terms->fetchAtIndex(1)->asFunc() : nullptr;
    DUVBTerm* delimiter = terms->fetchAtIndex(2);
    DUVCList* columns = terms->fetchAtIndex(3) ? terms->fetchAtIndex(3)->asList() : nullptr;
    // The column list must be present but may be empty, which selects every term. A fifth term
    // that is not a frame is treated as no options.
    if (!path || !path->isString() || !pattern || !delimiter || !delimiter->isString() || !columns) {
        BUXFConsoleRefuse("export.csv : sorry, mismatched expected terms");
        return;
    }
    DUVCFrame* options = terms->count() > 4 && terms->fetchAtIndex(4) ? terms->fetchAtIndex(4)->asFrame() : nullptr;
    DUVCCSVExporterTask* task = DUVCCSVExporterTask::alloc();
    int error = 0;
    BUXCString* file = path->asString()->value();
    task = task ? task->initWithFunc_file_andColumns(func, file, columns, &error) : nullptr;
    // Takes over the reference from alloc. After a successful launch the table keeps the task
    // alive beyond this method; after a failed one this is the last reference, and its end
    // discards the temporary file.
    BUXTRef<DUVCCSVExporterTask> held = BUXTRef<DUVCCSVExporterTask>::adopt(task);
    if (!task) {
        if (error)
            BUXFConsoleRefuse("export.csv : sorry, cannot write %s -> %s", file->chars(), BUXFFileErrorText(error));
        else
            BUXFConsoleRefuse("export.csv : sorry, out of memory");
        return;
    }
    launch(task, pattern, options, "export.csv");
}

void DUVCExporter::startJSON(DUVCFunc* func) {
    DUVCList* terms = func->terms();
    if (terms->count() < 2) {
        BUXFConsoleRefuse("export.json : at least 2 terms expected.");
        return;
    }
    DUVBTerm* path = terms->fetchAtIndex(0);
    DUVCFunc* pattern = terms->fetchAtIndex(1) ? terms->fetchAtIndex(1)->asFunc() : nullptr;
    if (!path || !path->isString() || !pattern) {
        BUXFConsoleRefuse("export.json : sorry, mismatched expected terms");
        return;
    }
    DUVCFrame* options = terms->count() > 2 && terms->fetchAtIndex(2) ? terms->fetchAtIndex(2)->asFrame() : nullptr;
    // The document is written when the answers stop coming: a file it could never replace is
    // refused now rather than after the wait.
    int error = 0;
    BUXCString* file = path->asString()->value();
    if (!BUXFCanReplaceFile(file->chars(), &error)) {
        BUXFConsoleRefuse("export.json : sorry, cannot write %s -> %s", file->chars(), BUXFFileErrorText(error));
        return;
    }
    DUVCJSONExporterTask* task = DUVCJSONExporterTask::alloc();
    task = task ? task->initWithFunc_file(func, path->asString()->value()) : nullptr;
    BUXTRef<DUVCJSONExporterTask> held = BUXTRef<DUVCJSONExporterTask>::adopt(task);
    if (!task) {
        BUXFConsoleRefuse("export.json : sorry, out of memory");
        return;
    }
    launch(task, pattern, options, "export.json");
}

// ---------------------------------------------------------------------------------------------
// Running exports

void DUVCExporter::onReceivedShift_withSource(DUVCShift* shift, BUXCGuid*) {
    // Only a provider joining can bring new answers, and only it is asked: those already there
    // have answered, and asking them again would write their rows twice.
    if (!shift || !(shift->flags() & kDUVShiftProvider)) return;
    BUXCObjectMap* tasks = iPrivate.mTasks.get();
    for (uint64_t i = 0, n = tasks->count(); i < n; ++i) {
        auto* task = static_cast<DUVBExporterTask*>(tasks->fetchAtIndex(i));
        if (!task || task->discard() || !sameText(patternLabelOf(task), shift->label())) continue;
        // The join count recorded at launch goes along so that a provider which already got the
        // query when it was first routed can be told from a new one.
        DUVFPatternRestate(substrate(), shift, task->query(), guid(), task->routedJoins());
    }
}

void DUVCExporter::onReceivedScrap_withSource(DUVCScrap*, BUXCGuid*) {}
void DUVCExporter::onReceivedQuery_withSource(DUVCQuery*, BUXCGuid*) {}

void DUVCExporter::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    if (!reply || !reply->context()) return;
    // A reply whose context is no longer in the table belongs to a finished or dropped export and
    // is ignored.
    auto* task = static_cast<DUVBExporterTask*>(iPrivate.mTasks->fetchForKey(reply->context()));
    if (!task || task->discard()) return;
    // Any matching reply restarts the idle time, even one that carries no statements.
    task->setTimeStamp(BUXFNowInS());
    if (task->type() == DUVBExporterTask::kDelimited) {
        static_cast<DUVCCSVExporterTask*>(task)->writeStatements(reply->statements());
    } else {
        static_cast<DUVCJSONExporterTask*>(task)->gatherStatements(reply->statements());
    }
}

// Works in two passes: the loop finishes idle exports and marks them, and the sweep removes them
// afterwards. Removing inside the loop would shift the entries it is indexing.
void DUVCExporter::onPulsated() {
    BUXCObjectMap* tasks = iPrivate.mTasks.get();
    if (!tasks->count()) return;
    double now = BUXFNowInS();
    bool marked = false;
    for (uint64_t i = 0, n = tasks->count(); i < n; ++i) {
        BUXBObject* context = nullptr;
        auto* task = static_cast<DUVBExporterTask*>(tasks->fetchAtIndex_key(i, &context));
        // The difference is taken in double and only then narrowed, because a float could not hold
        // the full clock value finely enough. The test is strict: with a time-out of 0.5 an idle
        // time of exactly 0.5 s keeps the export for another pulse.
        if (!task || task->discard() || !((float)(now - task->timeStamp()) > task->timeout())) continue;
        BUXCString* patternLabel = patternLabelOf(task);
        if (task->type() == DUVBExporterTask::kDelimited) {
            // Without any reply the stamp is the task's making, just before its query's.
            double elapsed = task->timeStamp() - task->query()->stp();
            int error = 0;
            if (static_cast<DUVCCSVExporterTask*>(task)->finish(&error)) {
                BUXFConsolePrintf("export.csv : wrote %u lines in %.3fs.", task->lines(),
                                  elapsed > 0.0 ? elapsed : 0.0);
            } else {
                BUXCString* path = DUVFExporterTermToChars(task->func()->terms()->fetchAtIndex(0));
                BUXFConsoleRefuse("export.csv : sorry, cannot write %s -> %s", path ? path->chars() : "",
                                  BUXFFileErrorText(error));
            }
        } else {
            auto* json = static_cast<DUVCJSONExporterTask*>(task);
            BUXCString* path = DUVFExporterTermToChars(task->func()->terms()->fetchAtIndex(0));
            int error = 0;
            if (json->writeDocument(patternLabel, &error)) {
                BUXFConsolePrintf("export.json : wrote file %s", path ? path->chars() : "");
            } else if (error) {
                BUXFConsoleRefuse("export.json : sorry, cannot write %s -> %s", path ? path->chars() : "",
                                  BUXFFileErrorText(error));
            } else {
                BUXFConsoleRefuse("export.json : out of memory");
            }
        }
        // Scraps the query and gives the label's count back.
        DUVFPatternLetGo(iPrivate.mLabelCounts.get(), this, patternLabel, context);
        task->setDiscard(true);
        marked = true;
    }
    // Dropping the tasks also lets go of their work holds, which is why it follows the closing
    // lines printed above.
    if (marked) tasks->removeEachMatchWithFunction_andContext(DUVFExporterDiscardQueries, nullptr);
}
