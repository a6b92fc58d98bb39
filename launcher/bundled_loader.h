// Bundles that carry their own loader: every bundled executable names it
// through an interpreter slot that the launcher fills once it knows where
// the bundle lies; and the environment that points a bundled libc at its
// gconv modules. Whether a payload is such a bundle: settings.h; the
// directory that both name: bundle_directory.h.
#pragma once

// For an executable file just written (open for reading and writing at fd;
// target_path names it): when it is an ELF file whose PT_INTERP holds a
// relative name, that name becomes "<directory>/<name>", where the directory
// is the final one of a cached copy, else the extraction directory. Any
// other file is left as it is. May end the process: a path that does not
// fit the slot ends the run with its own line, status 2; read and write
// failures end it as an unpacking failure. A filled slot names the
// program's directory (note_text_names_program_directory).
void point_at_bundled_loader(int fd);

// For a bundle carrying gconv modules, sets BUNDLE_GCONV_VARIABLE to their
// directory below the directory that the program runs from (the cached
// copy's final one, or the extraction directory), unless that path would
// not fit; for another bundle, removes that variable. Then sets the packed
// environment (settings.environment), every "{BUNDLE}" in it replaced by
// that directory. Leaves the environment alone
// for a payload without either. Ends the process with "Error, couldn't
// decode attached data." for a damaged list or a text without a name and
// "=", and with "Error, couldn't allocate memory." when the texts cannot be
// had; both status 2.
void prepare_bundle_environment();
