// The cached mode: a template without a per-run token names one directory
// for every run of this payload. The first run unpacks into a private staging
// directory beside it and renames that into place in one step, so a directory
// under the final name is always complete; later runs decode nothing and
// replace the launcher with the program (exec in place).
#pragma once

// Called once extraction_dir is named. May exec or end the process: for a
// cached template, execs a complete copy in place and does not return; ends
// the run with status 2 when the copy is damaged (its program missing or not
// executable); else makes a staging directory beside the copy and names it
// extraction_dir.
// The copy is trusted only when a walk from "/" through descriptors, one
// component at a time without following links, finds every component owned
// by the user (above the copy also root) and writable by nobody else (above
// the copy, a sticky directory may be). Where it is not, or the location is
// unusable (no home, a cache root the user cannot write, a path so long that
// an entry below the staging directory could pass 4095 bytes), falls back
// silently to a per-run directory named by the built-in template. Does
// nothing for a per-run template.
void exec_cached_copy_or_stage(int argc, char** argv);

// Called once the staging directory is complete. May exec or end the
// process: flushes the staging directory to disk, judges it by the same
// rule, renames it to the final name and execs the program there in place
// after walking to it again; ends the run with the damaged copy's message,
// status 2, when that walk no longer finds it complete, and with the
// unplaced bundle's message, status 2 (the staging copy removed), when a
// bundle whose slots name the final directory cannot be put there. A
// run that loses the rename to a concurrent first run removes its staging
// copy and execs the winner's when that passes the rule. Returns only for a
// per-run template, or when the copy could not be put in place or used: the
// run then goes on from the staging directory as a per-run one, which is
// removed afterwards.
void settle_and_exec_cached_copy(int argc, char** argv);
