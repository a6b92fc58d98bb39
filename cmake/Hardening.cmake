# zirven_hardening: the code generation that the launcher and the tool always
# carry, whatever the preset or build type, so that a plain "cmake -B b"
# build makes the same template launcher as a preset's. Warnings and
# sanitizers are the presets' business.

add_library(zirven_hardening INTERFACE)
target_compile_options(zirven_hardening INTERFACE -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # Landing pads (endbr64) for indirect branches.
  target_compile_options(zirven_hardening INTERFACE -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  # Its counterpart: branch target identification and return address signing.
  target_compile_options(zirven_hardening INTERFACE -mbranch-protection=standard)
endif()
