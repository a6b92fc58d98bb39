// Where a per-run launch unpacks: a fresh directory named by the built-in
// template, for a bundle below a directory that only the user can write in.
#pragma once

// Names extraction_dir for a run of the built-in per-run template. A plain
// payload gets "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}". A bundle gets the
// same name below "{TEMP}/zirven-<uid>" (a relative TMPDIR taken from the
// working directory), which a walk from "/" through descriptors makes (mode
// 0700) or finds: the user's own, writable by nobody else, on a file system
// whose owners the kernel vouches for, with every component above it the
// user's or root's. Its programs keep naming the directory after the
// launcher removed it (loader slots, gconv modules, $ORIGIN), and there
// nobody else can make that name again. Ends the process with status 2 and
// one line naming the component at fault and why when it fails that rule or
// cannot be made, and, before anything is made, when the bundle's lists or
// filled files cannot hold the directory's path (refuse_unfit_directory);
// aborts like name_extraction_directory_from when a name does not fit.
void name_per_run_directory();
