/* Read-only data before the code, in the segment of the headers and the symbol tables: three
   mapped segments (read-only, code, data) instead of four, code still the only executable
   part. Each segment is one more mmap when a program starts or loads a library. Added to the
   linker's own script with INSERT; what it names first, the later statements find taken. */
SECTIONS
{
  .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*) }
  .eh_frame : ONLY_IF_RO { KEEP (*(.eh_frame)) *(.eh_frame.*) }
  .gcc_except_table : ONLY_IF_RO { *(.gcc_except_table .gcc_except_table.*) }
}
INSERT AFTER .rela.plt;
