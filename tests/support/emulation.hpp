// Running aarch64 programs on this x86-64 machine: qemu-user through
// binfmt_misc, which makes the kernel start every aarch64 ELF file under the
// emulator, the launcher's execve of the packed program included (qemu-user
// alone would not follow that execve).
#pragma once

#include <optional>
#include <string>

namespace zirven_test {

// Why aarch64 programs cannot run here, or nothing when they can. Registers
// qemu-aarch64 with binfmt_misc when it is not yet: as root, mounts the file
// system and registers the emulator of qemu-user-static with the F flag (the
// kernel keeps it open, so that it also works in a chroot) and the P flag
// (argv[0] reaches the program as it was given). The registration lasts until
// the machine restarts. Decided once per test program.
std::optional<std::string> aarch64_emulation_unavailable();

} // namespace zirven_test
