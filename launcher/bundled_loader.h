// Bundles that carry their own loader: every bundled executable names it
// through an interpreter slot that the launcher fills once it knows where
// the bundle lies; and the environment that points a bundled libc at its
// gconv modules. Whether a payload is such a bundle: settings.h.
#pragma once

// The directory that the program runs from: the final one of a cached copy,
// else the extraction directory.
const char* program_directory();

// For an executable file just written (open for reading and writing at fd;
// target_path names it): when it is an ELF file whose PT_INTERP holds a
// relative name, that name becomes "<directory>/<name>", where the directory
// is the final one of a cached copy, else the extraction directory. Any
// other file is left as it is. May end the process: a path that does not
// fit the slot ends the run with its own line, status 2; read and write
// failures end it as an unpacking failure. Records that a slot names the
// cached copy's final directory.
void point_at_bundled_loader(int fd);

// True once a slot, or a filled entry (extract.cpp), names the cached copy's
// final directory: the copy must then run from there and nowhere else.
bool loader_slots_name_final_directory();

// Why the bundle cannot run from directory, or nullptr when it can: a
// MESSAGE_UNFIT_* text. A bundle that sets lists of directories (its gconv
// modules' variable, the packed environment) never runs from a directory
// that holds their separator, ':', for which no reader of those lists has an
// escape: the part before it would be read as a directory of its own, which
// anybody may have made (/tmp/job-10 of /tmp/job-10:00). A filled entry's
// format must be able to spell every byte of it (zirven::escape_directory).
const char* directory_unfit_for_bundle(const char* directory);

// Ends the process with exit_with_unfit_directory when the bundle cannot
// run from directory (directory_unfit_for_bundle); built_in says that the
// built-in per-run template named it. Called before the directory, or
// anything below it, is made.
void refuse_unfit_directory(const char* directory, bool built_in);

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
