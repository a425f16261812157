// coro_transfer(from, to) for 32-bit Arm with hardware floating point (AAPCS, VFP variant).
//
// Pushes the callee-saved core registers r4-r11 with the link register and the callee-saved
// floating-point registers d8-d15, keeps the stack pointer in from->sp, takes the stack pointer
// of to->sp, pops what was saved there and branches to the restored link register (bx, so a
// Thumb return address works). A context made by coro_create holds zeroed registers and the
// address of its entry routine in the link register's slot.
//
// Saved frame, from the stored stack pointer upward: d8..d15 (64 bytes), r4..r11, lr.

#if defined(__arm__)
    .syntax unified
    .fpu    vfpv3-d16
    .arm
    .text
    .globl  coro_transfer
    .type   coro_transfer, %function
    .p2align 2
coro_transfer:
    push    {r4-r11, lr}
    vpush   {d8-d15}
    str     sp, [r0]
    ldr     sp, [r1]
    vpop    {d8-d15}
    pop     {r4-r11, lr}
    bx      lr
    .size   coro_transfer, .-coro_transfer
#endif

// The stack of a program that links this object is never executable.
    .section .note.GNU-stack,"",%progbits
