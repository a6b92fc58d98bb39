// Read-only protection of the data that relocation writes.
#pragma once

// Makes the launcher's PT_GNU_RELRO range read-only (the GOT, .data.rel.ro,
// init and fini arrays). A dynamic loader does this before main; the start of
// a static-pie executable relocates the same data and leaves it writable, so
// the launcher does it itself, first thing. Does nothing where the file has no
// such range; a refusal of the kernel is ignored (the range stays as it was).
void protect_relocated_data();
