/* The stub audio driver laid out like a console main.dol: the SDK unit first, the driver and
 * its data, and two functions at the fixed addresses the jukebox calls by address. */
SECTIONS
{
  . = 0x80003100;
  .text : { *(.text.sdk) *(.text .text.*) }
  . = ALIGN(32);
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(32);
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(32);
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  . = 0x8018D6C0;
  .jbstart : { *(.jbstart) }
  . = 0x8019E620;
  .jbresume : { *(.jbresume) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu.attributes) *(.got2) *(.fixup) }
}
