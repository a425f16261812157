// coro_transfer(from, to) for 64-bit x86 (System V calling convention).
//
// Pushes the callee-saved general registers, keeps the stack pointer in from->sp, takes the
// stack pointer of to->sp, pops the registers saved there and returns to the address below
// them. A context made by coro_create holds zeroed registers and the address of its entry
// routine in the same layout, so the first switch into it "returns" into that routine.
//
// Saved frame, from the stored stack pointer upward: r15 r14 r13 r12 rbx rbp return-address.

#if defined(__x86_64__)
    .text
    .globl  coro_transfer
    .type   coro_transfer, @function
    .p2align 4
coro_transfer:
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movq    %rsp, (%rdi)
    movq    (%rsi), %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .size   coro_transfer, .-coro_transfer
#endif

// The stack of a program that links this object is never executable.
    .section .note.GNU-stack,"",%progbits
