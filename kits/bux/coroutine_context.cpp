#include "bux/coroutine_context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(BUX_CORO_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(BUX_CORO_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The creation under way: the function and argument of the context being made, the new context
// and the creator's. Only one creation at a time in the process (callers serialise).
coro_func coro_init_func = nullptr;
void* coro_init_arg = nullptr;
coro_context* new_coro = nullptr;
coro_context* create_coro = nullptr;

#if defined(BUX_CORO_ASAN)
// The context that switched last on this thread: whoever arrives in a context records the
// bounds of the stack it came from there, so that a later switch back can announce them.
thread_local coro_context* tSwitchedFrom = nullptr;

void coroArrived(void* fakeStack) {
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (tSwitchedFrom) {
        tSwitchedFrom->stackBottom = bottom;
        tSwitchedFrom->stackSize = size;
    }
}
#endif

// The entry routine of every new context. The creator switches in once: it takes the function
// and argument into its own frame and switches straight back. The first later switch into the
// context continues here and runs the function.
void coro_init() {
#if defined(BUX_CORO_ASAN)
    coroArrived(nullptr);
#endif
    coro_func function = coro_init_func;
    void* argument = coro_init_arg;
    coro_switch(new_coro, create_coro);
    function(argument);
    abort();
}

}  // namespace

#if defined(BUX_CORO_ASAN) || defined(BUX_CORO_TSAN)
void coro_switch(coro_context* from, coro_context* to) {
#if defined(BUX_CORO_ASAN)
    tSwitchedFrom = from;
    __sanitizer_start_switch_fiber(&from->fakeStack, to->stackBottom, to->stackSize);
#endif
#if defined(BUX_CORO_TSAN)
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
    coro_transfer(from, to);
#if defined(BUX_CORO_ASAN)
    coroArrived(from->fakeStack);
#endif
}
#endif

void coro_destroy(coro_context* ctx) {
#if defined(BUX_CORO_TSAN)
    if (ctx->ownsFiber && ctx->tsanFiber) __tsan_destroy_fiber(ctx->tsanFiber);
#endif
    ctx->tsanFiber = nullptr;
    ctx->ownsFiber = false;
}

void coro_create(coro_context* ctx, coro_func function, void* argument, void* sptr, size_t ssze) {
    ctx->sp = nullptr;
    ctx->fakeStack = nullptr;
    ctx->stackBottom = nullptr;
    ctx->stackSize = 0;
    ctx->tsanFiber = nullptr;
    ctx->ownsFiber = false;
    if (!function) {
#if defined(BUX_CORO_TSAN)
        // The calling thread's own stack, or whatever the caller runs on now.
        ctx->tsanFiber = __tsan_get_current_fiber();
#endif
        return;
    }

    coro_context creator = {nullptr, nullptr, nullptr, 0, nullptr, false};
#if defined(BUX_CORO_TSAN)
    creator.tsanFiber = __tsan_get_current_fiber();
    ctx->tsanFiber = __tsan_create_fiber(0);
    ctx->ownsFiber = true;
#endif
    coro_init_func = function;
    coro_init_arg = argument;
    new_coro = ctx;
    create_coro = &creator;

    // The first frame, laid out as coro_transfer leaves a suspended one: zeroed registers under
    // the entry routine's address, and above it a return address into abort.
    uintptr_t top = (reinterpret_cast<uintptr_t>(sptr) + ssze) & ~static_cast<uintptr_t>(15);
    void** slots = reinterpret_cast<void**>(top);
    void* entry = reinterpret_cast<void*>(&coro_init);
    void* abortAddress = reinterpret_cast<void*>(&abort);
#if defined(__x86_64__)
    // rbp rbx r12 r13 r14 r15 (6 words), then the entry as return address; the abort address
    // above it is the entry routine's own return address, with the stack at 8 mod 16 as a
    // called function expects.
    slots[-1] = abortAddress;
    slots[-2] = entry;
    for (int i = 3; i <= 8; i++) slots[-i] = nullptr;
    ctx->sp = &slots[-8];
#elif defined(__arm__)
    // d8-d15 (16 words), r4-r11 (8 words), lr = entry; above that two words (one the abort
    // address) so that the stack is 8-aligned when the entry routine starts.
    slots[-1] = abortAddress;
    slots[-2] = nullptr;
    slots[-3] = entry;
    for (int i = 4; i <= 27; i++) slots[-i] = nullptr;
    ctx->sp = &slots[-27];
#else
#error "coroutines: no context switch for this processor"
#endif
    ctx->stackBottom = sptr;
    ctx->stackSize = ssze;

    coro_switch(create_coro, new_coro);
    new_coro = nullptr;
    create_coro = nullptr;
}

bool coro_stack_alloc(coro_stack* stack, size_t words) {
    stack->sptr = nullptr;
    stack->ssze = 0;
    if (words == 0) words = kBUXCoroutineDefaultStackWords;
    long pageSize = sysconf(_SC_PAGESIZE);
    size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    size_t guard = kBUXCoroutineGuardPages * page;
    if (words > (SIZE_MAX - guard - page) / sizeof(void*)) return false;
    size_t size = (words * sizeof(void*) + page - 1) / page * page;

    // Read-write only: a coroutine's stack never holds code.
    void* base = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, guard, PROT_NONE) != 0) {
        munmap(base, size + guard);
        return false;
    }
    stack->sptr = static_cast<char*>(base) + guard;
    stack->ssze = size;
    return true;
}

void coro_stack_free(coro_stack* stack) {
    if (!stack->sptr) return;
    long pageSize = sysconf(_SC_PAGESIZE);
    size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    size_t guard = kBUXCoroutineGuardPages * page;
#if defined(BUX_CORO_ASAN)
    // Frames left on a stack that is given up without unwinding stay poisoned; clear them so a
    // later mapping at the same address starts clean.
    __asan_unpoison_memory_region(stack->sptr, stack->ssze);
#endif
    munmap(static_cast<char*>(stack->sptr) - guard, stack->ssze + guard);
    stack->sptr = nullptr;
    stack->ssze = 0;
}
