/*
 * Keeps each thread's current tally as an unretained thread-local pointer; scopes set it and put
 * the previous one back, so they must end in reverse order.
 */
#include "active/work_tally.h"

#include "bux/object.h"

BUX_IMPLEMENT_CLASS(TUJCWorkTally);

namespace {
thread_local TUJCWorkTally* tWorkTally = nullptr;
}  // namespace

TUJCWorkTally* TUJCWorkTally::tally() {
    TUJCWorkTally* made = alloc();
    return BUXFAutorelease(made ? static_cast<TUJCWorkTally*>(made->init()) : nullptr);
}

TUJCWorkTally* TUJFCurrentWorkTally() { return tWorkTally; }

TUJTWorkScope::TUJTWorkScope(TUJCWorkTally* tally) : iOuter(tWorkTally) { tWorkTally = tally; }

TUJTWorkScope::~TUJTWorkScope() { tWorkTally = iOuter; }
