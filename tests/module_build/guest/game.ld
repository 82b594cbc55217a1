/* A small game laid out like a console main.dol: code, read-only data, data
 * with the static-constructor table, BSS. */
SECTIONS
{
  . = 0x80003100;
  .text : { *(.text.sdk) *(.text .text.*) }
  . = ALIGN(32);
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(32);
  /* Ordinary data first, so the output section stays PROGBITS. */
  .data : {
    *(.data .data.* .sdata .sdata.*)
    __init_array_start = .;
    KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    __init_array_end = .;
  }
  . = ALIGN(32);
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) *(.got2) *(.fixup) }
}
