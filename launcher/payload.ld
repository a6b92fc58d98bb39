/* Passed to the linker of every launcher (-Wl,-T,<this file>), on top of its
   default script. The payload section goes after everything else that is
   loaded, on a page of its own: the linker then gives it a read-only PT_LOAD
   of its own, last by address and last among the loaded bytes of the file.
   The zirven tool relies on that: it fills a template launcher in by growing
   this one segment and shifting only what follows it in the file (section
   names, symbols, the section header table), which nothing loads. */
SECTIONS
{
  . = ALIGN(CONSTANT (MAXPAGESIZE));
  .zirven.payload : { KEEP (*(.zirven.payload)) }
}
INSERT AFTER .bss;
