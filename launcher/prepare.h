// Steps of the launch sequence that belong to the launcher core.
#pragma once

// Ends the process with status 2 and one line when it runs with privileges
// that whoever started it lacks: the kernel's AT_SECURE (set-user-ID,
// set-group-ID, file capabilities, a security module's transition), or real
// and effective ids that differ. Reads no variable and writes nothing
// before: a launcher made set-user-ID would otherwise take TMPDIR, HOME and
// its directories from its caller and run what the caller put there with the
// file owner's rights. Keeps the effective user id in launcher_state.user,
// which every later check of an owner compares with.
void refuse_elevated_privileges();

// Decodes the packed settings section into launcher_state.settings
// (decode_settings), once, before anything reads them.
void take_settings(const char* section);

// Ends the process with "Error, couldn't decode attached data.", status 2,
// when the decoded settings are damaged: by the one rule of
// zirven/settings_rules.h, which verify holds packed files to as well.
void refuse_damaged_settings();

// Drops inherited ZIRVEN_ONEFILE_START, _TIME_US and _RANDOM, and sets
// ZIRVEN_ONEFILE_PARENT to this process's id.
void prepare_environment();

// Expands the packed extraction template (settings.extraction_template)
// into extraction_dir; a cached template (one without a per-run token) into
// cached_dir instead, setting cached_copy (falling back to the built-in
// template when it cannot be expanded). Ends the process when the directory
// cannot be named: SIGABRT for a template that does not expand
// (abort_with_unexpanded_template), status 2 for a bundle's unsafe per-user
// directory (name_per_run_directory) and for a per-run directory that the
// bundle's lists or filled files cannot hold (refuse_unfit_directory). A
// cached copy that they cannot hold falls back (exec_cached_copy_or_stage).
void name_extraction_directory();

// From now on the clean-up removes extraction_dir, whoever runs it.
void enable_cleanup();
