// Walking a path from "/" one component at a time through descriptors, each
// judged before the next is opened: how the launcher reaches a directory
// that it reuses or keeps (a cached copy, a bundle's per-user directory)
// without another local user being able to lead it elsewhere.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

// A component on the way, opened with O_PATH: good for the *at calls, fstat
// and fstatfs, and needing no permission on the object.
struct Component {
    int fd = -1;
    struct stat status;
};

enum class Found { directory, other, missing, refused };

// Who may own a component. Above a kept directory, the user or root: root
// can change anything anyway. The kept directory and everything below it:
// the user alone, as the launcher made them.
enum class Owners { user_or_root, user };

// The rule for every component: not a link, owned as owners says, writable
// by nobody else, and on a file system whose owners the kernel vouches for
// (not FUSE, where whoever mounted it decides what owner each file
// reports). A sticky directory may be writable by others when owners is
// user_or_root (such as /tmp): they can add entries to it but cannot rename
// or remove one they do not own, and the next component must pass the rule
// too. Returns directory or other when fd passes, refused otherwise, with
// the reason in launcher_state.walk_fault (or walk_error).
Found judge_component(int fd, Owners owners, struct stat& status);

// Opens name in the directory at, without following a link, and judges it.
// With make, a missing name is made a directory (mode 0700) first. A
// component found (directory or other) is left open in next, for the caller
// to close; missing and refused leave nothing open. A name that cannot be
// opened or made is refused with its error in launcher_state.walk_error.
Found open_component(const Component& at, const char* name, Owners owners, bool make, Component& next);

// Room for one component of a path: NAME_MAX bytes and a NUL.
constexpr size_t NAME_SIZE = 256;

// The next component of the '/'-separated names from *cursor up to end,
// copied with a NUL into name, and *cursor moved to its end; empty and "."
// components are passed by, as the kernel passes them. Returns where the
// component starts in the path, nullptr at the end (a NUL ends the path
// too). A component longer
// than any name may be leaves name empty, for the caller to refuse as the
// kernel would (ENAMETOOLONG). The path itself is only read: a walk needs
// no copy of it, whose page of stack every start would pay for.
const char* next_name(const char** cursor, const char* end, char (&name)[NAME_SIZE]);

// Opens the directory named by the first length bytes of path (absolute, at
// most 4095 bytes; what follows them is not read) by a walk from "/",
// every component judged with owners user_or_root; with make, missing
// directories are made with mode 0700 on the way. Returns true with the
// directory open in found (the caller closes it); false, with nothing open,
// when a component is missing, is no directory, fails the rule or is "..",
// with the path up to it in launcher_state.walk_fault_path and the reason
// in walk_fault or walk_error.
bool open_walked_directory(const char* path, size_t length, bool make, Component& found);
