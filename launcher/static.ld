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

/* The C library's own zero-initialised data (the environment pointer, its
   thread's block, its locks) goes before the launcher's state, onto the
   page that .data begins and the state's first fields share: every start
   touches all of them. Behind the state, those 2.7 KB straddled a page
   boundary of their own, two page faults more for every start (about
   12 us each on a virtual machine). */
SECTIONS
{
  .bss.libc (NOLOAD) : { *libc.a:*(.bss .bss.* COMMON) }
}
INSERT BEFORE .bss;
