/*
 * Gathers the distinct, variable-free answers to one pattern and reports how many it holds. The
 * pattern and two lists that must fit its arity come from the properties, and construction fails
 * if they are missing or do not fit. The "acquires" flash asks the pattern under a new context,
 * replies to that context fill the statement table, and the pulse prints the count when it has
 * changed. The "practice" flash stops consuming the pattern's label, and "cleanup" empties the
 * table. Until an "acquires" has succeeded there is no current query, so replies and pulses do
 * nothing.
 */
#include "reasoning/elementals/generalizer.h"

#include <cstring>

#include "bux/array.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/knowledge.h"

BUX_IMPLEMENT_CLASS(DUVBGeneralizer, &BUXPEncodable);

namespace {

template <class T>
T* failed(T* self) {
    self->release();
    return nullptr;
}

bool isAtom(DUVBTerm* term) { return term && term->isAtom(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shape rules

bool DUVFGeneralizerListIsAtomic(DUVCList* list, uint64_t* count) {
    // The count is the full length of the list even when the answer is false, since it is set
    // before the loop; DUVFGeneralizerGFListCheck relies on that. An empty or null list passes
    // with a count of 0.
    uint64_t n = list ? list->count() : 0;
    if (count) *count = n;
    for (uint64_t i = 0; i < n; ++i) {
        if (!isAtom(list->fetchAtIndex(i))) return false;
    }
    return true;
}

// True when each element is itself a list. As with the atomic check, an empty list passes and the
// count is the full length.
bool DUVFGeneralizerListIsListic(DUVCList* list, uint64_t* count) {
    uint64_t n = list ? list->count() : 0;
    if (count) *count = n;
    for (uint64_t i = 0; i < n; ++i) {
        DUVBTerm* element = list->fetchAtIndex(i);
        if (!element || !element->asList()) return false;
    }
    return true;
}

// Accepts two shapes. Either both lists are flat with one atom for each pattern term, or
// generalize is a list of such rows and formatting stays flat. For arity 2, [a, b] with [x, y]
// passes, and so does [[a, b], [c, d]] with [x, y]; [[a, b], [c]] fails on its second row, which
// has one atom.
bool DUVFGeneralizerGFListCheck(DUVCList* generalize, DUVCList* formatting, uint32_t arity) {
    if (!generalize || !formatting) return false;
    if (!generalize->isFinal() || !formatting->isFinal()) return false;
    uint64_t generalizeCount = 0;
    uint64_t formattingCount = 0;
    bool generalizeAtomic = DUVFGeneralizerListIsAtomic(generalize, &generalizeCount);
    bool formattingAtomic = DUVFGeneralizerListIsAtomic(formatting, &formattingCount);
    if (generalizeAtomic && formattingAtomic) return generalizeCount == arity && formattingCount == arity;
    // From here on only nested rows with a flat formatting list remain. An empty generalize list
    // counts as flat, so it was settled above and passes only for arity 0.
    if (generalizeAtomic || !formattingAtomic) return false;
    if (formattingCount != arity) return false;
    if (!DUVFGeneralizerListIsListic(generalize, &generalizeCount)) return false;
    for (uint64_t i = 0; i < generalizeCount; ++i) {
        uint64_t inner = 0;
        // The listic check above has proved each element to be a list, so the conversion needs no
        // test of its own.
        DUVCList* row = generalize->fetchAtIndex(i)->asList();
        if (!DUVFGeneralizerListIsAtomic(row, &inner) || inner != arity) return false;
    }
    return true;
}

// Keeps a fact only if it is final, has the pattern's number of terms and consists of atoms. For
// arity 2, p(a, b) passes, while p(a) and p(a, [b]) do not.
bool DUVFGeneralizerStatementCheck(DUVCStatement* statement, uint32_t arity) {
    if (!statement || !statement->isFinal()) return false;
    DUVCList* terms = statement->terms();
    if (terms->count() != arity) return false;
    uint64_t n = 0;
    return DUVFGeneralizerListIsAtomic(terms, &n);
}

// ---------------------------------------------------------------------------------------------
// Construction

bool DUVBGeneralizer::setUpPrivate() {
    iPrivate.mOwner = this;
    DUVCFrame* properties = existingProperties();
    if (!properties) return false;
    DUVBTerm* query = properties->fetchForString(BUX_STR("query"));
    DUVCFunc* functor = query ? query->asFunc() : nullptr;
    if (!functor) return false;
    iPrivate.mPattern =
        BUXTRef<DUVCPredicate>::retain(DUVCPredicate::predicateWithLabel_terms(functor->label()->value(), functor->terms()));
    DUVBTerm* generalize = properties->fetchForString(BUX_STR("generalize"));
    DUVBTerm* formatting = properties->fetchForString(BUX_STR("formatting"));
    iPrivate.mGeneralize = BUXTRef<DUVCList>::retain(generalize ? generalize->asList() : nullptr);
    iPrivate.mFormatting = BUXTRef<DUVCList>::retain(formatting ? formatting->asList() : nullptr);
    BUXCObjectMap* statements = BUXCObjectMap::alloc();
    iPrivate.mStatements = BUXTRef<BUXCObjectMap>::adopt(statements ? statements->initWithCapacity(8) : nullptr);
    iPrivate.mReported = 0;
    if (!iPrivate.mPattern || !iPrivate.mGeneralize || !iPrivate.mFormatting || !iPrivate.mStatements) return false;
    // Must come last: arity() reads the pattern retained above and would give 0 without it.
    return DUVFGeneralizerGFListCheck(iPrivate.mGeneralize.get(), iPrivate.mFormatting.get(), arity());
}

DUVBGeneralizer* DUVBGeneralizer::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                         BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVBGeneralizer* DUVBGeneralizer::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!setUpPrivate()) return failed(this);
    return this;
}

DUVBGeneralizer* DUVBGeneralizer::initWithManifesto(DUVCManifesto* manifesto) {
    // No super initializer has run here, so the object has to be released. Past this point the
    // delegated initializer deals with its own failures.
    if (!manifesto) return failed(this);
    return initWithGuid_label_alias_andProperties(BUXCGuid::staticGuid(), manifesto->label(),
                                                  DUVFManifestoAlias(manifesto), manifesto->properties());
}

// ---------------------------------------------------------------------------------------------
// Accessors

uint32_t DUVBGeneralizer::arity() const {
    return iPrivate.mPattern ? (uint32_t)iPrivate.mPattern->terms()->count() : 0;
}

BUXCObjectDeque* DUVBGeneralizer::statements() {
    // Gives an empty deque instead of null when there is no table, so callers can walk the result
    // untested.
    return iPrivate.mStatements ? iPrivate.mStatements->allObjects() : BUXCObjectDeque::deque();
}

uint64_t DUVBGeneralizer::countStatements() const {
    return iPrivate.mStatements ? iPrivate.mStatements->count() : 0;
}

// ---------------------------------------------------------------------------------------------
// Flashes

void DUVBGeneralizer::onCleanupWithArgs(DUVCList*) {}
void DUVBGeneralizer::onValidateWithArgs(DUVCList*) {}

// Stops consuming the label but keeps the statements gathered so far.
void DUVBGeneralizer::onPracticeWithArgs(DUVCList*) {
    DUVCSubstrate* substrate = this->substrate();
    if (substrate && iPrivate.mPattern) {
        substrate->withhold_withGuid_andFlags(iPrivate.mPattern->label(), guid(), kDUVShiftConsumer);
    }
}

void DUVBGeneralizer::onAcquiresWithArgs(DUVCList*) {
    if (!iPrivate.mPattern) return;
    // The old query goes first, so if a step below fails no query is current and late replies to
    // the earlier one are ignored.
    iPrivate.mQuery = nullptr;
    DUVCSubstrate* substrate = this->substrate();
    if (!substrate) return;
    DUVCContext* context = DUVCContext::context();
    DUVCQuery* query = context ? DUVCQuery::queryWithPredicate_context_andTTL(iPrivate.mPattern.get(), context,
                                                                               substrate->configs()->mTTL)
                               : nullptr;
    if (!query) return;
    iPrivate.mQuery = BUXTRef<DUVCQuery>::retain(query);
    // Registered as a consumer before the question is asked, so the answers have somewhere to go.
    substrate->disclose_withGuid_andFlags(iPrivate.mPattern->label(), guid(), kDUVShiftConsumer);
    substrate->inquire_source(query, guid());
    iPrivate.mStatements->clear();
}

void DUVBGeneralizer::onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid*) {
    DUVCFunc* functor = flash ? flash->functor() : nullptr;
    if (!functor) return;
    const char* name = functor->label()->chars();
    // A flash without terms hands its handler null and not an empty list.
    DUVCList* args = functor->terms()->count() > 0 ? functor->terms() : nullptr;
    if (strcmp(name, "acquires") == 0) {
        onAcquiresWithArgs(args);
    } else if (strcmp(name, "practice") == 0) {
        onPracticeWithArgs(args);
    } else if (strcmp(name, "validate") == 0) {
        onValidateWithArgs(args);
    } else if (strcmp(name, "cleanup") == 0) {
        onCleanupWithArgs(args);
        iPrivate.mStatements->clear();
        // Reset together with the table, so that the next pulse sees 0 equal to 0 and prints
        // nothing.
        iPrivate.mReported = 0;
    } else {
        BUXCString* label = this->label();
        BUXFConsoleRefuse("%s : unknown flash received", label ? label->chars() : "");
    }
}

void DUVBGeneralizer::onReceivedReply_withSource(DUVCReply* reply, BUXCGuid*) {
    DUVCQuery* query = iPrivate.mQuery.get();
    // Only answers to the latest "acquires" count; each one makes its own context, so replies to
    // an earlier question fail this comparison.
    if (!query || !reply || !reply->context() || reply->context()->compareTo(query->context()) != 0) return;
    BUXCObjectArray* statements = reply->statements();
    BUXCObjectMap* table = iPrivate.mStatements.get();
    uint32_t n = arity();
    for (uint64_t i = 0, m = statements ? statements->count() : 0; i < m; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements->fetchAtIndex(i));
        if (!DUVFGeneralizerStatementCheck(statement, n)) continue;
        // Keyed by the statement itself: its hash chooses the bucket and its comparison (label
        // and terms) decides, so colliding facts are both kept and a repeated fact is not.
        if (!table->containsKey(statement)) table->store_forKey(statement, statement);
    }
}

void DUVBGeneralizer::onPulsated() {
    if (!iPrivate.mQuery) return;
    uint32_t count = (uint32_t)iPrivate.mStatements->count();
    // Prints only on a change: with 3 already reported, a reply that repeats known facts leaves
    // the count at 3 and the pulse stays silent.
    if (count == iPrivate.mReported) return;
    iPrivate.mReported = count;
    BUXCString* label = this->label();
    BUXFConsolePrintf("%s : received %u statements", label ? label->chars() : "", count);
}

void DUVBGeneralizer::onDetached() { super::onDetached(); }

void DUVBGeneralizer::onAttached() { super::onAttached(); }
