#include "active/object.h"

#include <new>
#include <utility>

#include "active/scheduler.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/object_map.h"
#include "bux/object_table.h"
#include "bux/shelf.h"
#include "bux/string.h"

BUX_IMPLEMENT_CLASS(TUJCActiveObjectContext);
BUX_IMPLEMENT_CLASS(TUJBActiveObject);

namespace {

constexpr uint32_t kCoroutineStateCall = 1;
constexpr uint32_t kCoroutineStateQuit = 3;

// The coroutine interface of an object held in a waiting list or the coroutine map.
TUJTActiveCoroutine* coroutineOf(BUXBObject* object) { return dynamic_cast<TUJTActiveCoroutine*>(object); }

// Takes the coroutine off the list registered for the code, if any; an emptied list leaves
// the index.
void unregisterWaiter(BUXCObjectIndex* waiting, const BUXTCode& code, BUXBObject* coroutine) {
    auto* list = static_cast<BUXCObjectList*>(waiting->fetchForKey(code));
    if (!list) return;
    list->remove(coroutine);
    if (list->count() == 0) waiting->removeForKey(code);
}

// Appends the coroutine to the waiting list of the code, making the list when there is none.
// `made` tells whether the list could be had at all.
bool registerWaiter(BUXCObjectIndex* waiting, const BUXTCode& code, BUXBObject* coroutine, bool* made) {
    auto* list = static_cast<BUXCObjectList*>(waiting->fetchForKey(code));
    if (!list) {
        BUXCObjectList* fresh = BUXCObjectList::alloc();
        fresh = fresh ? fresh->initWithCapacity(8) : nullptr;
        if (!fresh) {
            *made = false;
            return false;
        }
        uint32_t status = waiting->store_forKey(fresh, code);
        fresh->release();
        if (status != kBUXStatusOK) {
            *made = false;
            return false;
        }
        list = fresh;
    }
    *made = true;
    if (list->append(coroutine) == kBUXStatusOK) return true;
    if (list->count() == 0) waiting->removeForKey(code);
    return false;
}

// True when the code at position i already appears before it.
bool repeatsEarlierCode(const BUXTCode* codes, uint64_t i) {
    for (uint64_t j = 0; j < i; j++) {
        if (codes[j] == codes[i]) return true;
    }
    return false;
}

bool containsCode(const BUXTCode* codes, uint64_t count, const BUXTCode& code) {
    for (uint64_t i = 0; i < count; i++) {
        if (codes[i] == code) return true;
    }
    return false;
}

// Tells every coroutine that waits in the context to quit and unbinds it, then clears the
// waiting index. A coroutine that quits takes itself off its lists, so the loop ends.
void quitWaiting(TUJCActiveObjectContext* context) {
    BUXCObjectIndex* waiting = context->iWaiting;
    while (waiting->count() > 0) {
        auto* list = static_cast<BUXCObjectList*>(waiting->fetchAtIndex(0));
        BUXBObject* first = list ? list->head() : nullptr;
        if (!first) {
            // An empty list left behind: drop it so that the loop goes on.
            waiting->removeAtIndex(0);
            continue;
        }
        BUXTRef<BUXBObject> held = BUXTRef<BUXBObject>::retain(first);
        TUJTActiveCoroutine* coroutine = coroutineOf(first);
        if (coroutine) {
            coroutine->quit();
            coroutine->onDetached();
        }
        // A coroutine that did not take itself off (it was not suspended in a wait) is taken
        // off here, so that nobody is told twice.
        if (waiting->count() > 0 && waiting->fetchAtIndex(0) == list && list->head() == first) {
            list->removeHead();
            if (list->count() == 0) waiting->removeAtIndex(0);
        }
    }
    waiting->clear();
}

// Lets go of every coroutine started under the context, one at a time, each after it left the
// map. A coroutine suspended in a wait that nothing ends (a wait for no code at all) holds the
// context in its frame; let go of, it is told to quit as it goes and lets go of the context in
// turn, where releasing the context alone would keep both.
void releaseStarted(TUJCActiveObjectContext* context) {
    BUXCObjectMap* started = context->iCoroutines;
    while (started->count() > 0) {
        BUXTRef<BUXBObject> coroutine = BUXTRef<BUXBObject>::retain(started->fetchAtIndex(0));
        started->removeAtIndex(0);
    }
}

}  // namespace

// --- TUJCActiveObjectContext ---

TUJCActiveObjectContext* TUJCActiveObjectContext::initWithScheduler_andIdentifier(TUJCActiveScheduler* scheduler,
                                                                                  BUXBObject* identifier) {
    if (!init()) return nullptr;
    iScheduler = scheduler;
    iIdentifier.reset(identifier);
    BUXCObjectIndex* index = BUXCObjectIndex::alloc();
    iWaiting = BUXTRef<BUXCObjectIndex>::adopt(index ? index->initWithCapacity(16) : nullptr);
    BUXCObjectMap* map = iWaiting ? BUXCObjectMap::alloc() : nullptr;
    iCoroutines = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(8) : nullptr);
    if (!iCoroutines) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveObjectContext::dealloc() {
    iIdentifier = nullptr;
    iCoroutines = nullptr;
    iWaiting = nullptr;
    super::dealloc();
}

void TUJCActiveObjectContext::forgetCoroutine(TUJTActiveCoroutine* coroutine) {
    if (!coroutine) return;
    BUXTRef<BUXBObject> held = BUXTRef<BUXBObject>::retain(coroutine->activeCoroutineObject());
    uint64_t lists = iWaiting->count();
    for (uint64_t i = 0; i < lists; i++) {
        BUXTCode code;
        auto* list = static_cast<BUXCObjectList*>(iWaiting->fetchAtIndex_key(i, &code));
        if (list && list->contains(held)) {
            list->remove(held);
            if (list->count() == 0) iWaiting->removeForKey(code);
            break;
        }
    }
    iCoroutines->remove(held);
}

// --- TUJBActiveObject ---

struct TUJBActiveObject::Private {
    BUXTRef<TUJCActiveObjectContext> mSingle;
    BUXTRef<BUXCObjectShelf> mShelf;
};

TUJBActiveObject* TUJBActiveObject::init() {
    if (!super::init()) return nullptr;
    iPrivate = new (std::nothrow) Private();
    if (!iPrivate) {
        BUXBObject::dealloc();
        return nullptr;
    }
    return this;
}

void TUJBActiveObject::dealloc() {
    delete iPrivate;
    iPrivate = nullptr;
    super::dealloc();
}

void TUJBActiveObject::onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*, BUXTCode,
                                                                           BUXBObject*, BUXCDictionary*, BUXBObject*) {}
void TUJBActiveObject::onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler*, BUXBObject*, BUXTCode,
                                                                        BUXBObject*, BUXCDictionary*) {}
void TUJBActiveObject::onDetachedOf_as_withAncillary(TUJCActiveScheduler*, BUXBObject*, BUXCDictionary*) {}
void TUJBActiveObject::onAttachedTo_as_withAncillary(TUJCActiveScheduler*, BUXBObject*, BUXCDictionary*) {}

BUXTRef<TUJCActiveObjectContext> TUJBActiveObject::contextForScheduler(TUJCActiveScheduler* scheduler) {
    if (!iPrivate) return nullptr;
    BUXTObjectLockGuard guard(this);
    if (iPrivate->mSingle) return iPrivate->mSingle;
    if (iPrivate->mShelf && scheduler) {
        return BUXTRef<TUJCActiveObjectContext>::retain(
            static_cast<TUJCActiveObjectContext*>(iPrivate->mShelf->fetchForKey(scheduler)));
    }
    return nullptr;
}

BUXTRef<TUJCActiveObjectContext> TUJBActiveObject::currentContext() {
    return contextForScheduler(TUJCActiveScheduler::current());
}

void TUJBActiveObject::whenAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                       BUXCDictionary* ancillary) {
    if (iPrivate) {
        TUJCActiveObjectContext* context = TUJCActiveObjectContext::alloc();
        context = context ? context->initWithScheduler_andIdentifier(scheduler, identifier) : nullptr;
        if (context) {
            BUXTObjectLockGuard guard(this);
            if (!iPrivate->mSingle && !iPrivate->mShelf) {
                iPrivate->mSingle = BUXTRef<TUJCActiveObjectContext>::adopt(context);
                context = nullptr;
            } else {
                if (!iPrivate->mShelf) {
                    // A second scheduler: from now on every context sits in the shelf.
                    BUXCObjectShelf* shelf = BUXCObjectShelf::alloc();
                    shelf = shelf ? shelf->initWithCapacity(4) : nullptr;
                    if (shelf &&
                        shelf->store_forKey(iPrivate->mSingle, iPrivate->mSingle->iScheduler) == kBUXStatusOK) {
                        iPrivate->mShelf = BUXTRef<BUXCObjectShelf>::adopt(shelf);
                        iPrivate->mSingle = nullptr;
                    } else if (shelf) {
                        shelf->release();
                    }
                }
                if (iPrivate->mShelf) iPrivate->mShelf->store_forKey(context, scheduler);
            }
            if (context) context->release();
        }
    }
    onAttachedTo_as_withAncillary(scheduler, identifier, ancillary);
}

void TUJBActiveObject::whenDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                       BUXCDictionary* ancillary) {
    BUXTRef<TUJCActiveObjectContext> context;
    if (iPrivate) {
        BUXTObjectLockGuard guard(this);
        if (iPrivate->mSingle) {
            context = std::move(iPrivate->mSingle);
        } else if (iPrivate->mShelf) {
            context.reset(static_cast<TUJCActiveObjectContext*>(iPrivate->mShelf->fetchForKey(scheduler)));
            if (context) {
                iPrivate->mShelf->removeForKey(scheduler);
                if (iPrivate->mShelf->count() == 0) iPrivate->mShelf = nullptr;
            }
        }
    }
    if (context) {
        quitWaiting(context);
        releaseStarted(context);
        context = nullptr;
    }
    onDetachedOf_as_withAncillary(scheduler, identifier, ancillary);
}

bool TUJBActiveObject::resumeWaiting(TUJCActiveScheduler* scheduler, BUXTCode code, BUXBObject* argument,
                                     BUXCDictionary* ancillary) {
    BUXTRef<TUJCActiveObjectContext> context = contextForScheduler(scheduler);
    if (!context || context->iWaiting->count() == 0) return false;
    BUXTRef<BUXCObjectList> list =
        BUXTRef<BUXCObjectList>::retain(static_cast<BUXCObjectList*>(context->iWaiting->fetchForKey(code)));
    if (!list) return false;
    // The list leaves the index first: the resumed coroutines' own clean-up no longer finds it,
    // and one that waits for the same code again starts a new list.
    context->iWaiting->removeForKey(code);
    struct Resume {
        BUXTCode code;
        BUXBObject* argument;
        BUXCDictionary* ancillary;
        bool resumed;
    } resume = {code, argument, ancillary, false};
    list->iterateWithFunction_andContext(
        [](BUXBObject* object, void* ctx) {
            auto* r = static_cast<Resume*>(ctx);
            TUJTActiveCoroutine* coroutine = coroutineOf(object);
            if (coroutine && coroutine->callWithCode_argument_andAncillary(r->code, r->argument, r->ancillary)) {
                r->resumed = true;
            }
        },
        &resume);
    return resume.resumed;
}

void TUJBActiveObject::whenScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler,
                                                                           BUXBObject* identifier, BUXTCode code,
                                                                           BUXBObject* argument,
                                                                           BUXCDictionary* ancillary, BUXBObject* group) {
    if (resumeWaiting(scheduler, code, argument, ancillary)) return;
    onScheduledBy_as_withCode_argument_andAncillary_in(scheduler, identifier, code, argument, ancillary, group);
}

void TUJBActiveObject::whenScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler,
                                                                        BUXBObject* identifier, BUXTCode code,
                                                                        BUXBObject* argument,
                                                                        BUXCDictionary* ancillary) {
    if (resumeWaiting(scheduler, code, argument, ancillary)) return;
    onScheduledBy_as_withCode_argument_andAncillary(scheduler, identifier, code, argument, ancillary);
}

bool TUJBActiveObject::startCoroutine_withLabel(TUJTActiveCoroutine* coroutine, BUXCString* label) {
    if (!coroutine || !label) return false;
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (!context) return false;
    BUXBObject* object = coroutine->activeCoroutineObject();
    BUXCObjectMap* started = context->iCoroutines;
    if (started->containsKey(label) || started->contains(object)) return false;
    if (started->store_forKey(object, label) != kBUXStatusOK) return false;
    coroutine->onAttachedTo_as_withObject_andIdentifier(context->iScheduler, label, this, context->iIdentifier);
    coroutine->boot();
    return true;
}

bool TUJBActiveObject::ceaseCoroutine(TUJTActiveCoroutine* coroutine) {
    if (!coroutine) return false;
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (!context) return false;
    BUXTRef<BUXBObject> object = BUXTRef<BUXBObject>::retain(coroutine->activeCoroutineObject());
    if (!context->iCoroutines->contains(object)) return false;
    // A running coroutine cannot be switched into to quit, and letting it go could free the
    // stack it runs on.
    if (coroutine->isRunning()) return false;
    coroutine->quit();
    context->forgetCoroutine(coroutine);
    return true;
}

bool TUJBActiveObject::ceaseCoroutineWithLabel(BUXCString* label) {
    if (!label) return false;
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (!context) return false;
    BUXTRef<BUXBObject> object = BUXTRef<BUXBObject>::retain(context->iCoroutines->fetchForKey(label));
    TUJTActiveCoroutine* coroutine = object ? coroutineOf(object) : nullptr;
    if (!coroutine || coroutine->isRunning()) return false;
    coroutine->quit();
    context->forgetCoroutine(coroutine);
    return true;
}

void TUJBActiveObject::ceaseAllCoroutines() {
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (context) quitWaiting(context);
}

bool TUJBActiveObject::coroutine_await_argument_andAncillary(TUJTActiveCoroutine* coroutine, BUXTCode code,
                                                             BUXBObject** argument, BUXCDictionary** ancillary) {
    if (!coroutine) return false;
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (!context) return false;
    BUXBObject* object = coroutine->activeCoroutineObject();
    bool made = false;
    if (!registerWaiter(context->iWaiting, code, object, &made)) return false;
    // A delivery resumes every coroutine of the list it took out of the index, also one that
    // was told to quit meanwhile and now waits for something else: such a resumption with a
    // code it does not wait for is not its delivery, and it goes on waiting.
    uint32_t state;
    BUXTCode delivered{};
    do {
        state = coroutine->awaitCode_argument_andAncillary(&delivered, argument, ancillary);
    } while (state == kCoroutineStateCall && !(delivered == code));
    unregisterWaiter(context->iWaiting, code, object);
    return state != kCoroutineStateQuit;
}

bool TUJBActiveObject::coroutine_await_in_count_argument_andAncillary(TUJTActiveCoroutine* coroutine, BUXTCode* code,
                                                                      const BUXTCode* codes, uint64_t count,
                                                                      BUXBObject** argument,
                                                                      BUXCDictionary** ancillary) {
    if (!coroutine || (count > 0 && !codes)) return false;
    BUXTRef<TUJCActiveObjectContext> context = currentContext();
    if (!context) return false;
    BUXBObject* object = coroutine->activeCoroutineObject();
    bool registered = true;
    for (uint64_t i = 0; i < count; i++) {
        // A code given twice is registered once: one delivery resumes the coroutine once.
        if (repeatsEarlierCode(codes, i)) continue;
        bool made = false;
        if (!registerWaiter(context->iWaiting, codes[i], object, &made) && made) {
            registered = false;  // an append failed: stop registering
            break;
        }
        // A code whose list could not be made is skipped.
    }
    bool result = false;
    if (registered) {
        // Resumptions with a code it does not wait for are not its deliveries (see above); so a
        // wait for no code at all ends only when the coroutine is told to quit.
        uint32_t state;
        BUXTCode delivered{};
        do {
            state = coroutine->awaitCode_argument_andAncillary(&delivered, argument, ancillary);
        } while (state == kCoroutineStateCall && !containsCode(codes, count, delivered));
        result = state != kCoroutineStateQuit;
        if (result && code) *code = delivered;
    }
    for (uint64_t i = 0; i < count; i++) unregisterWaiter(context->iWaiting, codes[i], object);
    return result;
}
