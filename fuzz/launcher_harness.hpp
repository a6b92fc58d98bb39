// Runs the launcher's own extraction code on one input at a time, inside one
// fuzzing process.
//
// The core is built with ZIRVEN_FUZZING: its fatal ends (bad data, a file
// that cannot be written, a path that would be too long) come to
// fuzzing_end_of_run here, which unwinds to the start of the run instead of
// ending the process. Everything the launcher would leave to its exit (the
// registry's copies, the decoder and its window, an open output stream) is
// released between inputs, and the extraction tree is removed.
//
// The streams are arbitrary, and a payload may name "../x" or write through
// a symbolic link it made before: the launcher trusts its payload and would
// do so. So that a fuzzing run never touches anything outside its scratch
// directory, the link of every fuzz target wraps the calls that create or
// remove something (fopen, mkdir, symlink, unlink) and refuses, with EACCES,
// any path that leaves the scratch directory or passes through a symbolic
// link; fwrite stops with ENOSPC once a run has written 1 MiB, so that a
// small frame that decodes to gigabytes costs no disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zirven_fuzz {

// How one run ended.
struct RunEnd {
    bool fatal = false; // the launcher would have exited
    int status = 0;     // the status it would have exited with
};

// Extracts the blob (as the launcher hands it to its reader: "QZY", then a
// frame) into a fresh extraction directory below the scratch directory,
// then removes it and resets the launcher's state. settings is the
// launcher's settings section (zirven::SETTINGS_SIZE bytes, as the tool
// encodes them), decoded through the launcher's decode_settings; nullptr
// for a template launcher's all-zero one.
RunEnd extract_blob(const unsigned char* blob, size_t size, const char* settings = nullptr);

// The scratch directory of this process, made on first use and removed at exit.
const char* scratch_directory();

} // namespace zirven_fuzz
