/* Passed to the linker of static launchers on top of payload.ld. Nothing
   unwinds through a launcher: it has no exceptions, no threads to cancel and
   no backtraces of its own, and its own objects are compiled without unwind
   tables. The tables that the C library's and zstd's objects bring would be
   about a fifteenth of every packed file's fixed cost, so they go. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) }
}
INSERT AFTER .bss;
