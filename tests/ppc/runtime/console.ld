/* Places a fixture at the console's addresses, as a game's main.dol is laid out. */
SECTIONS
{
  . = 0x80003100;
  .text : { *(.text .text.*) }
  . = ALIGN(32);
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(32);
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(32);
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) *(.got2) }
}
