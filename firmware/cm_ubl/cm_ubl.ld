/* The loader runs where the boot ROM puts it and is exactly 1768 bytes, as
 * the download tool carries it. Variables live on the stack, at the top of
 * RAM, away from the code (values as in cm_hw.h). */
ENTRY(_start)

MEMORY
{
    IMAGE (rwx) : ORIGIN = 0x20000400, LENGTH = 1768
}

__stack_top = 0x20010000;

SECTIONS
{
    .text :
    {
        KEEP(*(.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = 1768;
    } > IMAGE =0x00

    .ram (NOLOAD) :
    {
        *(.data .data.*)
        *(.bss .bss.*)
        *(COMMON)
    } > IMAGE

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}

ASSERT(SIZEOF(.ram) == 0, "the loader keeps no static variables: it has no start-up copy")
