// Steps of the launch sequence that belong to the launcher core.
#pragma once

// Drops inherited ZIRVEN_ONEFILE_START, _TIME_US and _RANDOM, and sets
// ZIRVEN_ONEFILE_PARENT to this process's id.
void prepare_environment();

// The extraction directory's template that the tool packed into the
// settings, or the built-in one when it packed none.
const char* extraction_template();

// Expands extraction_template() into extraction_dir; a cached template (one
// without a per-run token) into cached_dir instead, setting cached_copy
// (falling back to the built-in template when it cannot be expanded).
void name_extraction_directory();

// From now on the clean-up removes extraction_dir, whoever runs it.
void enable_cleanup();
