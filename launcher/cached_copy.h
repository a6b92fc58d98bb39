// The cached mode: a template without a per-run token names one directory
// for every run of this payload. The first run unpacks into a private staging
// directory beside it and renames that into place in one step, so a directory
// under the final name is always complete; later runs decode nothing and
// replace the launcher with the program (exec in place).
#pragma once

// Called once extraction_dir is named. For a cached template: execs a
// complete copy in place and does not return; ends the run with status 2
// when the copy is damaged (its program missing or not executable); else
// names a staging directory beside the copy as extraction_dir. When the
// copy's location is unusable (no home, a read-only or foreign cache root, a
// final path that is not a directory of the user's), falls back silently to
// a per-run directory named by the built-in template. Does nothing for a
// per-run template.
void use_cached_copy(int argc, char** argv);

// Called once the staging directory is complete: flushes it to disk, renames
// it to the final name and execs the program there in place. A run that
// loses the rename to a concurrent first run removes its staging copy and
// execs the winner's. Returns only for a per-run template, or when the copy
// could not be put in place: the run then goes on from the staging directory
// as a per-run one, which is removed afterwards.
void settle_cached_copy(int argc, char** argv);
