// Checks of option values that say what the option takes: a parse error
// reads "--level takes a whole number from 1 to 22, not 'abc'" once the
// command line names the option before the text.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zirven {

// A whole number from low to high, written in decimal digits alone.
CLI::Validator whole_number(long long low, long long high);

// One of values, spelled exactly; a near miss gets "did you mean".
CLI::Validator one_of(std::vector<std::string> values);

// The number of single-character edits from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to word within two edits; empty when none is.
std::string closest(std::string_view word, const std::vector<std::string>& candidates);

} // namespace zirven
