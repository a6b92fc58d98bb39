// Files that several tests, and several test programs, use (packed files,
// programs built for them, pictures taken of them): each made once per run
// of the suite and kept in the build tree
// (ZIRVEN_TEST_PACKS), so that a test process that asks for what another
// already packed takes that file. ctest runs every test in a process of its
// own, where a cache in memory would serve one test alone.
//
// A run of ctest starts with the directory emptied (the fixture
// zirven_packed_fixtures of tests/CMakeLists.txt), so a pack never outlives
// the tool, template or programs of the machine it was made from; a test
// program run by hand also packs again whenever the tool or the template
// launcher changed since.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zirven_test {

// Makes a file of the suite's run once: name (a file name that says what
// the file depends on, the same in every test program that wants it) in
// ZIRVEN_TEST_PACKS, made by make, which writes the path that it is given
// and returns why it could not, or nothing. Concurrent callers, in one
// process or many, wait for one make. Returns the file, or nothing with
// make's reason in *error (a failure is not kept: the next caller tries
// again).
using Maker = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<std::filesystem::path> made_once(const std::string& name, const Maker& make, std::string* error);

// What name for made_once stands for text: text's 16 hex digits of FNV-1a
// after label.
std::string fixture_name(const std::string& label, const std::string& text);

// The file that `zirven pack <arguments> -o FILE` makes (arguments name
// what to pack and how, never -o), made on first use and readable by every
// user (mode 0755 up from the directory). Concurrent callers, in one
// process or many, wait for one pack. Returns the file, or nothing with the
// tool's error in *error when the pack failed (a failure is not kept: the
// next caller tries again).
std::optional<std::filesystem::path> packed_once(const std::vector<std::string>& arguments, std::string* error);

} // namespace zirven_test
