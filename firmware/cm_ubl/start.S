@ Start stub: the boot ROM jumps here (0x20000400, Thumb) with an unknown
@ stack pointer. Layout is fixed, tests patch it: 0 ldr, 2 mov sp, 4 bl,
@ 8 b ., 12 the stack top literal.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .start, "ax"
    .global _start
    .thumb_func
_start:
    ldr r0, 1f
    mov sp, r0
    bl cm_ubl_main
0:  b 0b
    .balign 4
1:  .word __stack_top
