// The exporter: writes the answers to a pattern into a file, driven by two flashes.
//
//   export.csv(path, pattern, delimiter, columns[, {tmo = s, truth = yes}])
//     one delimited line per answer statement, written as the answers arrive: the statement's
//     terms at the listed positions (every term for the empty list), strings without quotes and
//     other terms in knowledge text; with "truth" each field is followed by the delimiter and
//     the truth value ends the line ("%0.2f"). Progress every 50 lines, a closing line.
//   export.json(path, pattern[, {tmo = s}])
//     the answers gathered into one JSON document written when they stop coming: one value per
//     one-term statement, an array per longer one, under the pattern's label (a single frame
//     answer is the whole document).
//
// For each export the exporter asks the pattern under a fresh context, consumes the pattern's
// label (one registration per label however many exports run), and ends the export at the
// first pulse after no reply came for the idle time-out (0.5 s or "tmo"); the sub-query is then
// scrapped. A provider that joins the label while an export runs is asked too. An export counts
// on the work tally its flash came under until its closing line is printed, so whoever waits for
// that work (a script's next line, the end of its input) waits for the file. The exporter holds
// no knowledge, is never frozen and saves nothing. Everything runs on its worker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "active/work_tally.h"
#include "bux/object_map.h"
#include "bux/user_file.h"
#include "json/value.h"
#include "reasoning/substrate/elemental.h"

class DUVCExporter;
class DUVCFunc;
class DUVCList;

// One export.
class DUVBExporterTask : public BUXBObject {
    BUX_CLASS(DUVBExporterTask, BUXBObject)

public:
    enum : uint8_t { kDelimited = 1, kJSON = 2 };

    // Retains the functor; time-out 0.5 s, stamped now.
    DUVBExporterTask* initWithFunc_file(DUVCFunc* func, BUXCString* path);

    uint8_t type() const { return iType; }
    DUVCFunc* func() const { return iFunc.get(); }
    bool discard() const { return iDiscard; }
    void setDiscard(bool discard) { iDiscard = discard; }
    double timeStamp() const { return iTimeStamp; }
    void setTimeStamp(double stamp) { iTimeStamp = stamp; }
    DUVCQuery* query() const { return iQuery.get(); }
    void setQuery(DUVCQuery* query);
    float timeout() const { return iTimeout; }
    void setTimeout(float timeout) { iTimeout = timeout; }
    // The label's count of provider joins when the query was routed: a provider whose join stamp
    // is at most this got it.
    uint64_t routedJoins() const { return iRoutedJoins; }
    uint64_t* routedJoinsOut() { return &iRoutedJoins; }
    // Lines written (delimited text).
    uint32_t lines() const { return iSCount; }

protected:
    // The work tally of the command that started the export (active/work_tally.h), held until
    // the export is over: its file written (or not) and its closing line printed.
    TUJTWorkHold iWork;
    uint8_t iType = 0;
    BUXTRef<DUVCFunc> iFunc;
    bool iDiscard = false;
    double iTimeStamp = 0.0;
    BUXTRef<DUVCQuery> iQuery;
    float iTimeout = 0.5f;
    uint32_t iSCount = 0;
    uint64_t iRoutedJoins = 0;
};

class DUVCCSVExporterTask : public DUVBExporterTask {
    BUX_CLASS(DUVCCSVExporterTask, DUVBExporterTask)

public:
    // Reads the column positions (the list's number elements, in order) and begins replacing the
    // file: the lines go into a temporary file beside it, which becomes the file when the export
    // finishes (finish). Nothing when the file cannot be written (a folder, a device, a missing
    // folder), the cause then in *error (BUXFFileErrorText; 0 when memory ran out).
    DUVCCSVExporterTask* initWithFunc_file_andColumns(DUVCFunc* func, BUXCString* path, DUVCList* columns,
                                                      int* error = nullptr);
    // Drops the temporary file of an export that did not finish.
    void dealloc() override;

    void setTruthValues(bool truth) { iTValues = truth; }
    bool truthValues() const { return iTValues; }
    // Writes the statements' lines and flushes the file.
    void writeStatements(BUXCObjectArray* statements);
    // Puts the written file in place of the target; false with the cause in *error.
    bool finish(int* error);

private:
    std::vector<uint32_t> iCArray;  // empty: every term
    std::unique_ptr<BUXTFileReplacement> iReplacement;
    FILE* iFile = nullptr;  // the replacement's temporary file
    bool iTValues = false;
};

class DUVCJSONExporterTask : public DUVBExporterTask {
    BUX_CLASS(DUVCJSONExporterTask, DUVBExporterTask)

public:
    DUVCJSONExporterTask* initWithFunc_file(DUVCFunc* func, BUXCString* path);

    YOXCArray* array() const { return iArray.get(); }
    // Gathers the statements' JSON values.
    void gatherStatements(BUXCObjectArray* statements);
    // Writes the document to the functor's path, replacing the file whole; true when written,
    // else false with the cause in *error when it lies with the file (BUXFFileErrorText), 0
    // there for anything else.
    bool writeDocument(BUXCString* patternLabel, int* error = nullptr);

private:
    BUXTRef<YOXCArray> iArray;
};

struct DUVTExporterPrivate {
    DUVCExporter* mOwner = nullptr;       // not retained
    bool mAttached = false;
    BUXTRef<BUXCObjectMap> mLabelCounts;  // pattern label -> running exports of it
    BUXTRef<BUXCObjectMap> mTasks;        // query context -> DUVBExporterTask
};

class DUVCExporter : public DUVBElemental {
    BUX_CLASS(DUVCExporter, DUVBElemental)

public:
    // A provider joining the label of running exports is asked their queries.
    void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source) override;
    // "export.csv" and "export.json" start an export; other flashes are ignored.
    void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    // Finishes the exports idle for their time-out.
    void onPulsated() override;
    // Withdraws every label and drops every export (unfinished JSON documents are not written).
    void onDetached() override;
    void onAttached() override;
    // Writes nothing.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    bool encodable() override { return false; }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCExporter* initWithCoder(BUXBDecoder* coder) override;
    DUVCExporter* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);
    DUVCExporter* initWithManifesto(DUVCManifesto* manifesto) override;

    // A fresh GUID, no label, the alias, no properties; pooled.
    static DUVCExporter* exporterWithAlias(BUXCString* alias);

    BUXCObjectMap* tasks() const { return iPrivate.mTasks.get(); }
    BUXCObjectMap* labelCounts() const { return iPrivate.mLabelCounts.get(); }
    bool attached() const { return iPrivate.mAttached; }

private:
    bool setUpPrivate();
    void startDelimited(DUVCFunc* func);
    void startJSON(DUVCFunc* func);
    // Step 4 and 6 of a start: the query, the label and the inquiry; false (after cleaning up)
    // when the export cannot run. `tmo` and `truth` are applied in between.
    bool launch(DUVBExporterTask* task, DUVCFunc* pattern, DUVCFrame* options, const char* name);

    DUVTExporterPrivate iPrivate;
};

bool DUVFExporterDiscloseLabel(DUVTExporterPrivate* record, BUXCString* label, uint8_t flags);
bool DUVFExporterWithholdLabel(DUVTExporterPrivate* record, BUXCString* label, uint8_t flags);
// The unsigned values of the list's number elements, in order.
std::vector<uint32_t> DUVFExporterColumnsFromList(DUVCList* list);
// A string's text without quotes; any other term's knowledge text form.
BUXCString* DUVFExporterTermToChars(DUVBTerm* term);
bool DUVFExporterDiscardQueries(BUXBObject* task, void* context);
