/*
 * Keeps the process-wide tables of interned selectors and of classes by name. A BUXTClass enters
 * the registry in its constructor, gathers operations through addMethod, and answers inheritance,
 * protocol and method queries by walking from itself up its superclasses. Selectors compare by
 * pointer, since BUXFSelectorNamed keeps one record per name. Only the selector table has a lock
 * here, so addMethod and class registration must not overlap lookups on other threads.
 */
#include "bux/runtime.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "bux/object.h"

namespace {

// Interned selectors and registered classes. Both tables are filled while static
// initialisers run; selectors may still be interned later, so that table has a lock.
struct SelectorTable {
    std::mutex lock;
    std::unordered_map<std::string_view, BUXTSelectorRecord*> byName;
};

// Built on first use, because static initialisers of other sources may intern names before this
// one's have run, and never freed, so lookups still work during exit.
SelectorTable& selectors() {
    static SelectorTable* table = new SelectorTable();
    return *table;
}

std::unordered_map<std::string_view, BUXTClass*>& classRegistry() {
    static auto* registry = new std::unordered_map<std::string_view, BUXTClass*>();
    return *registry;
}

}  // namespace

// One lock covers the search and the insertion, so two threads interning the same new name get one
// record. The key views the strdup copy, as the caller's buffer may not last.
BUXTSelector BUXFSelectorNamed(const char* name) {
    if (!name) return nullptr;
    SelectorTable& table = selectors();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.byName.find(name);
    if (found != table.byName.end()) return found->second;
    char* copy = strdup(name);
    auto* record = new BUXTSelectorRecord{copy};
    table.byName.emplace(std::string_view(copy), record);
    return record;
}

BUXTProtocol::BUXTProtocol(const char* name, std::initializer_list<const BUXTProtocol*> adopts)
    : iName(name), iAdopts{}, iAdoptCount(0) {
    for (const BUXTProtocol* p : adopts) {
        // A fifth adoption finds iAdoptCount at 4 and is dropped without notice.
        if (p && iAdoptCount < sizeof(iAdopts) / sizeof(iAdopts[0])) iAdopts[iAdoptCount++] = p;
    }
}

// BUXPUniqueable includes BUXPObject by way of BUXPComparable. Nothing marks visited protocols, so
// adoptions must not form a cycle.
bool BUXTProtocol::includes(const BUXTProtocol* other) const {
    if (other == this) return true;
    for (unsigned i = 0; i < iAdoptCount; i++) {
        if (iAdopts[i]->includes(other)) return true;
    }
    return false;
}

BUX_DEFINE_PROTOCOL(BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPCopyable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPHashable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPComparable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPEncodable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPDisposable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPInvocable, &BUXPObject);
BUX_DEFINE_PROTOCOL(BUXPUniqueable, &BUXPComparable);
BUX_DEFINE_PROTOCOL(BUXPKeyable, &BUXPComparable, &BUXPHashable);

BUXTClass::BUXTClass(const char* name, BUXTClass* superclass, AllocFunction allocFn,
                     std::initializer_list<const BUXTProtocol*> protocols)
    : iName(name), iSuperclass(superclass), iAlloc(allocFn), iProtocols{}, iProtocolCount(0) {
    for (const BUXTProtocol* p : protocols) {
        if (p && iProtocolCount < sizeof(iProtocols) / sizeof(iProtocols[0])) iProtocols[iProtocolCount++] = p;
    }
    // The key only views iName, so the name must outlive the registry entry; a later class of the
    // same name replaces this one.
    classRegistry()[iName] = this;
}

BUXTClass* BUXTClass::classNamed(const char* name) {
    if (!name) return nullptr;
    auto& registry = classRegistry();
    auto found = registry.find(name);
    return found == registry.end() ? nullptr : found->second;
}

void BUXTClass::eachClass(void (*function)(BUXTClass* cls, void* context), void* context) {
    if (!function) return;
    for (const auto& entry : classRegistry()) function(entry.second, context);
}

bool BUXTClass::isSubclassOfClass(const BUXTClass* other) const {
    for (const BUXTClass* c = this; c; c = c->iSuperclass) {
        if (c == other) return true;
    }
    return false;
}

bool BUXTClass::conformsToProtocol(const BUXTProtocol* protocol) const {
    if (!protocol) return false;
    for (const BUXTClass* c = this; c; c = c->iSuperclass) {
        for (unsigned i = 0; i < c->iProtocolCount; i++) {
            if (c->iProtocols[i]->includes(protocol)) return true;
        }
    }
    return false;
}

// The nearest entry wins even when its implementation is null, so success is reported apart from
// imp: for a marked hook respondsToSelector is true while instanceMethodForSelector gives null.
bool BUXTClass::findMethod(BUXTSelector sel, BUXTImplementation* imp) const {
    if (!sel) return false;
    for (const BUXTClass* c = this; c; c = c->iSuperclass) {
        for (unsigned i = 0; i < c->iMethodCount; i++) {
            if (c->iMethods[i].sel == sel) {
                *imp = c->iMethods[i].imp;
                return true;
            }
        }
    }
    return false;
}

bool BUXTClass::respondsToSelector(BUXTSelector sel) const {
    BUXTImplementation imp;
    return findMethod(sel, &imp);
}

BUXTImplementation BUXTClass::instanceMethodForSelector(BUXTSelector sel) const {
    BUXTImplementation imp = nullptr;
    return findMethod(sel, &imp) ? imp : nullptr;
}

BUXBObject* BUXTClass::new_() const {
    BUXBObject* o = alloc();
    return o ? o->init() : nullptr;
}

void BUXTClass::addMethod(BUXTSelector sel, BUXTImplementation imp) {
    for (unsigned i = 0; i < iMethodCount; i++) {
        if (iMethods[i].sel == sel) {
            // Marking a hook with null leaves an implementation registered earlier in place.
            if (imp) iMethods[i].imp = imp;
            return;
        }
    }
    if (iMethodCount == iMethodCapacity) {
        // Capacity runs 0, 8, 16, 32: the ninth selector makes realloc grow the array, which may
        // move it.
        unsigned capacity = iMethodCapacity ? iMethodCapacity * 2 : 8;
        auto* grown = static_cast<Method*>(realloc(iMethods, capacity * sizeof(Method)));
        if (!grown) abort();
        iMethods = grown;
        iMethodCapacity = capacity;
    }
    iMethods[iMethodCount++] = Method{sel, imp};
}
