// The machine layer under the coroutines: saved execution contexts, the switch between them, the
// creation of a context on a fresh stack, and stacks with inaccessible guard pages below them.
//
// `coro_transfer` is written in assembly for each processor (coroutine_switch_x86_64.S,
// coroutine_switch_arm.S). It pushes the callee-saved registers on the current stack, stores the
// stack pointer in `from`, loads the one of `to`, pops the registers saved there and returns into
// the code that was suspended in `to`. Nothing else is switched: no signal mask, no
// floating-point control state, no thread identity.
//
// Code that switches uses `coro_switch`, which is `coro_transfer` plus the notices that
// AddressSanitizer and ThreadSanitizer need to follow a change of stacks (nothing extra in
// other builds), and gives a context up with `coro_destroy`.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BUX_CORO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUX_CORO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BUX_CORO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BUX_CORO_TSAN 1
#endif
#endif

// One saved execution context. `sp` is the saved stack pointer and must stay the first field
// (the switch reads and writes it at offset 0). The other fields serve sanitizer builds only:
// the bounds of the stack this context runs on and AddressSanitizer's fake-stack handle; the
// ThreadSanitizer fiber of the context and whether the context made it.
struct coro_context {
    void* sp;
    void* fakeStack;
    const void* stackBottom;
    size_t stackSize;
    void* tsanFiber;
    bool ownsFiber;
};

// A stack: its lowest usable address and its usable size in bytes.
struct coro_stack {
    void* sptr;
    size_t ssze;
};

// The function a context runs. It must never return: the process aborts when it does.
typedef void (*coro_func)(void* argument);

extern "C" void coro_transfer(coro_context* from, coro_context* to);

// With a null function: an empty context, which only serves to switch away from the calling
// thread's own stack and back. Otherwise prepares the stack so that the first switch into the
// context calls function(argument) on that stack. Uses process-wide state: callers serialise
// creation (the coroutine class does it under its class lock).
void coro_create(coro_context* ctx, coro_func function, void* argument, void* sptr, size_t ssze);
// Gives up a context that will never be switched into again (its sanitizer state; nothing in
// other builds).
void coro_destroy(coro_context* ctx);

// Maps a stack of `words` pointer-sized words (0 gives 262144), rounded up to whole pages,
// readable and writable (never executable), with 4 inaccessible pages below it. False, with
// `sptr` null, when the size is impossible or the mapping fails.
bool coro_stack_alloc(coro_stack* stack, size_t words);
// Unmaps the stack and its guard pages; nothing when `sptr` is null.
void coro_stack_free(coro_stack* stack);

// The number of inaccessible pages below every stack.
enum : size_t { kBUXCoroutineGuardPages = 4, kBUXCoroutineDefaultStackWords = 262144 };

#if defined(BUX_CORO_ASAN) || defined(BUX_CORO_TSAN)
void coro_switch(coro_context* from, coro_context* to);
#else
inline void coro_switch(coro_context* from, coro_context* to) { coro_transfer(from, to); }
#endif
