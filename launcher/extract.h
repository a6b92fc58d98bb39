// Entry extraction: one entry of the decoded stream becomes a file or a
// symbolic link below the extraction directory.
#pragma once

// Reads one entry and puts it on disk. Returns true once it is written,
// false after the empty name that ends the stream (having written nothing).
// Every failure ends the process with its message and status 2.
bool extract_next_entry();
