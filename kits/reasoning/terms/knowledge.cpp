/*
 * Holds labelled sets of clauses and a wrapper that joins such a set with a frame of properties. A
 * knowledge keeps prototypes and statements in two deques, finds facts by scanning the statements
 * in order, and can be copied or passed through a coder. A manifesto adds the property frame and
 * takes its label from the caller or from the knowledge. An initializer that fails releases the
 * receiver and answers null, so its caller must not release it again; the factories answer
 * autoreleased objects. The object lock covers only the source string, not the deques.
 */
#include "reasoning/terms/knowledge.h"

#include <algorithm>

#include "bux/coder.h"
#include "bux/release_pool.h"

BUX_IMPLEMENT_CLASS(DUVCKnowledge, &BUXPEncodable, &BUXPCopyable);
// Only copying is declared here: unlike a knowledge, a manifesto has no coder form.
BUX_IMPLEMENT_CLASS(DUVCManifesto, &BUXPCopyable);

namespace {

// Room a decoded deque starts with: the count read from the stream is not trusted with an
// allocation; the deque grows as the elements actually arrive.
constexpr uint64_t kDecodedRoomMax = 64;

// The deque comes back owned by the caller, who must adopt or release it.
BUXCObjectDeque* newDeque(uint64_t capacity) {
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    return deque ? deque->initWithCapacity(capacity) : nullptr;
}

}  // namespace

// --- knowledge: life cycle ---

DUVCKnowledge* DUVCKnowledge::initWithLabel_prototypes_andStatements(BUXCString* label, BUXCObjectDeque* prototypes,
                                                                    BUXCObjectDeque* statements) {
    // The deques are retained, not copied, so a later change the caller makes to them shows in
    // this knowledge. Their elements are not checked here, which is why the scans below test each
    // element's class.
    if (!label || !prototypes || !statements || !super::init()) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    iPrototypes.reset(prototypes);
    iStatements.reset(statements);
    return this;
}

DUVCKnowledge* DUVCKnowledge::initWithLabel(BUXCString* label) {
    // These references keep the new deques alive during the call, in which the initializer takes
    // references of its own. If an allocation fails, the null deque is refused there and the
    // receiver is released.
    BUXTRef<BUXCObjectDeque> prototypes = BUXTRef<BUXCObjectDeque>::adopt(newDeque(8));
    BUXTRef<BUXCObjectDeque> statements = BUXTRef<BUXCObjectDeque>::adopt(newDeque(8));
    return initWithLabel_prototypes_andStatements(label, prototypes, statements);
}

DUVCKnowledge* DUVCKnowledge::initWithStatement(DUVCStatement* statement) {
    if (!statement || !initWithLabel(statement->label())) {
        // Release only when the statement is null, because initWithLabel was then never called;
        // when it was called and failed, it has already released the receiver.
        if (!statement) release();
        return nullptr;
    }
    if (iStatements->append(statement) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    return this;
}

// Both kinds of copy get deques of their own. A shallow copy shares the clauses with the original,
// while a deep one asks the deques for deep copies. The label is shared either way, and the source
// is not carried over.
DUVCKnowledge* DUVCKnowledge::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass()) || !super::init()) {
        release();
        return nullptr;
    }
    auto* other = static_cast<DUVCKnowledge*>(source);
    BUXCObjectDeque* prototypes = deep ? other->iPrototypes->deepCopy() : other->iPrototypes->copy();
    BUXCObjectDeque* statements = deep ? other->iStatements->deepCopy() : other->iStatements->copy();
    if (!prototypes || !statements) {
        release();
        return nullptr;
    }
    iLabel = other->iLabel;
    iPrototypes.reset(prototypes);
    iStatements.reset(statements);
    return this;
}

DUVCKnowledge* DUVCKnowledge::copy() {
    DUVCKnowledge* knowledge = alloc();
    return knowledge ? BUXFAutorelease(knowledge->initWithCopy_deep(this, false)) : nullptr;
}

DUVCKnowledge* DUVCKnowledge::deepCopy() {
    DUVCKnowledge* knowledge = alloc();
    return knowledge ? BUXFAutorelease(knowledge->initWithCopy_deep(this, true)) : nullptr;
}

DUVCKnowledge* DUVCKnowledge::knowledgeWithLabel(BUXCString* label) {
    DUVCKnowledge* knowledge = alloc();
    return knowledge ? BUXFAutorelease(knowledge->initWithLabel(label)) : nullptr;
}

DUVCKnowledge* DUVCKnowledge::knowledgeWithStatement(DUVCStatement* statement) {
    DUVCKnowledge* knowledge = alloc();
    return knowledge ? BUXFAutorelease(knowledge->initWithStatement(statement)) : nullptr;
}

DUVCKnowledge* DUVCKnowledge::knowledgeWithLabel_prototypes_andStatements(BUXCString* label,
                                                                         BUXCObjectDeque* prototypes,
                                                                         BUXCObjectDeque* statements) {
    DUVCKnowledge* knowledge = alloc();
    return knowledge ? BUXFAutorelease(knowledge->initWithLabel_prototypes_andStatements(label, prototypes, statements))
                     : nullptr;
}

// --- knowledge: source ---

BUXCString* DUVCKnowledge::source() {
    // The string is retained while the lock is held. Otherwise a setSource on another thread could
    // drop the last reference between reading the pointer and retaining it.
    BUXTObjectLockGuard guard(this);
    BUXCString* source = iSource.get();
    return source ? BUXFAutorelease(static_cast<BUXCString*>(source->retain())) : nullptr;
}

void DUVCKnowledge::setSource(BUXCString* source) {
    // Declared outside the locked block so that the previous string is released only after the
    // lock is dropped; whatever its release sets off does not run under the lock.
    BUXTRef<BUXCString> old;
    {
        BUXTObjectLockGuard guard(this);
        old = std::move(iSource);
        iSource.reset(source);
    }
}

// --- knowledge: finding facts ---

bool DUVFKnowledgeStatementMatch(DUVCStatement* held, DUVCStatement* statement) {
    return held && held->isSameFactAs(statement);
}

// Scans from the front and stops at the first match, so the cost grows with the number of
// statements. The match is handed out without a retain, and without a match held is left
// untouched.
bool DUVCKnowledge::contains_statement(DUVCStatement* statement, DUVCStatement** held) {
    if (!statement) return false;
    uint64_t count = iStatements->count();
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* object = iStatements->fetchAtIndex(i);
        if (!object || !object->isSubclassOfClass(DUVCStatement::staticClass())) continue;
        auto* candidate = static_cast<DUVCStatement*>(object);
        if (DUVFKnowledgeStatementMatch(candidate, statement)) {
            if (held) *held = candidate;
            return true;
        }
    }
    return false;
}

// The value handed out is that of the statement held here, not of the one passed in; the two can
// differ while both count as the same fact.
bool DUVCKnowledge::contains_value(DUVCStatement* statement, float* value) {
    DUVCStatement* held = nullptr;
    if (!contains_statement(statement, &held)) return false;
    if (value) *value = held->value();
    return true;
}

bool DUVCKnowledge::contains(DUVCStatement* statement) { return contains_statement(statement, nullptr); }

// Adds to whatever the deque already holds. On false, the labels of earlier prototypes may already
// have been added.
bool DUVCKnowledge::collectAllPrototypesPredicateLabels(BUXCObjectDeque* labels) {
    if (!labels) return false;
    uint64_t count = iPrototypes->count();
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* object = iPrototypes->fetchAtIndex(i);
        if (!object || !object->isSubclassOfClass(DUVCPrototype::staticClass())) continue;
        if (!static_cast<DUVCPrototype*>(object)->predicates()->addAllUniqueLabels(labels)) return false;
    }
    return true;
}

// --- knowledge: coder form ---

namespace {

// Writes the count and then the clauses, the order decodeClauses reads. The first failure stops
// it, with part of the data already given to the coder.
bool encodeClauses(BUXBEncoder* coder, BUXCObjectDeque* clauses) {
    uint64_t count = clauses->count();
    if (!coder->encodeUint64(count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        if (!coder->encodeObject(clauses->fetchAtIndex(i))) return false;
    }
    return true;
}

// Reads a count and that many objects of the class into a new deque; nothing on any failure.
BUXCObjectDeque* decodeClauses(BUXBDecoder* coder, BUXTClass* cls) {
    uint64_t count = 0;
    if (!coder->decodeUint64(&count)) return nullptr;
    // The starting room is the count when it is small, and is capped otherwise: 10 clauses get
    // room for 10, 1000 get 64, and none gets 8.
    BUXTRef<BUXCObjectDeque> clauses =
        BUXTRef<BUXCObjectDeque>::adopt(newDeque(count ? std::min(count, kDecodedRoomMax) : 8));
    if (!clauses) return nullptr;
    // What decoding leaves in the release pool is let go every few clauses, so that a large
    // knowledge reuses that memory instead of holding all of it until its end.
    constexpr uint64_t kClausesPerPool = 256;
    // The inner loop advances i, so each outer pass handles one batch: a count of 600 runs as 0 to
    // 255, 256 to 511 and 512 to 599, with a pool for each.
    for (uint64_t i = 0; i < count;) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        bool ok = true;
        for (uint64_t end = std::min(count, i + kClausesPerPool); ok && i < end; ++i) {
            BUXBObject* clause = coder->decodeObject();
            // The class is checked before the append, so the deque holds only clauses of the
            // expected kind. The append must come before the pool is released, since the deque's
            // reference is then what keeps the clause alive.
            ok = clause && clause->isSubclassOfClass(cls) && clauses->append(clause) == kBUXStatusOK;
        }
        // The pool is released before the failure check so that a failed batch does not leave it
        // open.
        if (pool) pool->release();
        if (!ok) return nullptr;
    }
    // Ownership passes to the caller; on the failure paths above, the reference drops the partly
    // filled deque instead.
    return clauses.detach();
}

}  // namespace

bool DUVCKnowledge::encodeWithCoder(BUXBEncoder* coder) {
    if (!coder) return false;
    // The source is read once, so the flag and the string written after it agree even if setSource
    // runs meanwhile. The order of label, flag, optional source, prototypes and statements must
    // stay the same as in initWithCoder.
    BUXCString* path = source();
    return coder->encodeObject(iLabel) && coder->encodeBool(path != nullptr) && (!path || coder->encodeObject(path)) &&
           encodeClauses(coder, iPrototypes) && encodeClauses(coder, iStatements);
}

DUVCKnowledge* DUVCKnowledge::initWithCoder(BUXBDecoder* coder) {
    if (!coder || !super::init()) {
        release();
        return nullptr;
    }
    BUXBObject* label = coder->decodeObject();
    bool sourced = false;
    if (!label || !label->isSubclassOfClass(BUXCString::staticClass()) || !coder->decodeBool(&sourced)) {
        release();
        return nullptr;
    }
    // A flagged source is taken as read: a source that does not come back leaves none.
    BUXBObject* path = sourced ? coder->decodeObject() : nullptr;
    if (path && !path->isSubclassOfClass(BUXCString::staticClass())) path = nullptr;
    // Prototypes come first in the stream. If they fail, the statements are not read, so the
    // single test of statements below covers both failures.
    BUXCObjectDeque* prototypes = decodeClauses(coder, DUVCPrototype::staticClass());
    BUXCObjectDeque* statements = prototypes ? decodeClauses(coder, DUVCStatement::staticClass()) : nullptr;
    if (!statements) {
        // The prototypes are still a plain owned pointer at this point, so they have to be
        // released by hand.
        if (prototypes) prototypes->release();
        release();
        return nullptr;
    }
    iLabel.reset(static_cast<BUXCString*>(label));
    iSource.reset(static_cast<BUXCString*>(path));
    // decodeClauses hands over ownership, so these are adopted; reset would take a second
    // reference and leak the deque. The label and source above are borrowed and therefore use
    // reset.
    iPrototypes = BUXTRef<BUXCObjectDeque>::adopt(prototypes);
    iStatements = BUXTRef<BUXCObjectDeque>::adopt(statements);
    return this;
}

// --- manifesto ---

DUVCManifesto* DUVCManifesto::initWithParts(BUXCString* label, DUVCFrame* properties, DUVCKnowledge* knowledge) {
    // Only the label is required here. The properties and knowledge may be null, as initWithLabel
    // passes them; initializers that need them check before calling.
    if (!label || !super::init()) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    iProperties.reset(properties);
    iKnowledge.reset(knowledge);
    return this;
}

DUVCManifesto* DUVCManifesto::initWithLabel(BUXCString* label) { return initWithParts(label, nullptr, nullptr); }

DUVCManifesto* DUVCManifesto::initWithLabel_andProperties(BUXCString* label, DUVCFrame* properties) {
    // initWithParts would accept the null frame, so it is refused here, and the receiver is
    // released because no other initializer has done so.
    if (!properties) {
        release();
        return nullptr;
    }
    return initWithParts(label, properties, nullptr);
}

DUVCManifesto* DUVCManifesto::initWithLabel_properties_andKnowledge(BUXCString* label, DUVCFrame* properties,
                                                                   DUVCKnowledge* knowledge) {
    if (!properties || !knowledge) {
        release();
        return nullptr;
    }
    return initWithParts(label, properties, knowledge);
}

DUVCManifesto* DUVCManifesto::initWithKnowledge_andProperties(DUVCKnowledge* knowledge, DUVCFrame* properties) {
    if (!knowledge || !properties) {
        release();
        return nullptr;
    }
    // The null check above has to come first, because the label is read from the knowledge.
    return initWithParts(knowledge->label(), properties, knowledge);
}

DUVCManifesto* DUVCManifesto::initWithKnowledge(DUVCKnowledge* knowledge) {
    // Starts with an empty property frame. If it cannot be made, the null is refused by the next
    // initializer, which also releases the receiver.
    DUVCFrame* properties = DUVCFrame::frame();
    return initWithKnowledge_andProperties(knowledge, properties);
}

// The source must have both a frame and a knowledge, otherwise the copy is null. The deep flag has
// no effect: both parts are copied with copy, so their terms and clauses stay shared with the
// original.
DUVCManifesto* DUVCManifesto::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<DUVCManifesto*>(source);
    DUVCFrame* properties = other->iProperties ? other->iProperties->copy() : nullptr;
    DUVCKnowledge* knowledge = other->iKnowledge ? other->iKnowledge->copy() : nullptr;
    if (!properties || !knowledge) {
        release();
        return nullptr;
    }
    return initWithParts(other->iLabel, properties, knowledge);
}

DUVCManifesto* DUVCManifesto::copy() {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithCopy_deep(this, false)) : nullptr;
}

// Gives the same result as copy, since initWithCopy_deep ignores the flag.
DUVCManifesto* DUVCManifesto::deepCopy() {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithCopy_deep(this, true)) : nullptr;
}

DUVCManifesto* DUVCManifesto::manifestoWithLabel(BUXCString* label) {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithLabel(label)) : nullptr;
}

DUVCManifesto* DUVCManifesto::manifestoWithLabel_andProperties(BUXCString* label, DUVCFrame* properties) {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithLabel_andProperties(label, properties)) : nullptr;
}

DUVCManifesto* DUVCManifesto::manifestoWithLabel_properties_andKnowledge(BUXCString* label, DUVCFrame* properties,
                                                                        DUVCKnowledge* knowledge) {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithLabel_properties_andKnowledge(label, properties, knowledge))
                     : nullptr;
}

// The manifesto takes the knowledge's label and shares the knowledge itself, so changes to that
// object show through both.
DUVCManifesto* DUVCManifesto::manifestoWithKnowledge(DUVCKnowledge* knowledge) {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithKnowledge(knowledge)) : nullptr;
}

DUVCManifesto* DUVCManifesto::manifestoWithKnowledge_andProperties(DUVCKnowledge* knowledge, DUVCFrame* properties) {
    DUVCManifesto* manifesto = alloc();
    return manifesto ? BUXFAutorelease(manifesto->initWithKnowledge_andProperties(knowledge, properties)) : nullptr;
}
