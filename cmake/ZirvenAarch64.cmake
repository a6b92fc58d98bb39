# The aarch64 template launcher, made on this machine: the launcher's sources
# built again by the cross compiler (cmake/toolchains/aarch64-linux-musl.cmake)
# in a second build tree, <build>/aarch64, that makes nothing but the template
# and the probe that the end-to-end tests pack for aarch64. The template is
# copied beside this build's own, as ZIRVEN_TEMPLATE_NAME_aarch64, where the
# tool looks for it and where installations keep it.
#
# The same tree builds the aarch64 tool when asked (target zirven there), for
# the one-file release (cmake/ZirvenRelease.cmake).
#
# Sets ZIRVEN_AARCH64_TEMPLATE_BUILT, ZIRVEN_AARCH64_DIR and, when built,
# ZIRVEN_AARCH64_PROBE; the target zirven_launcher_template_aarch64.

set(ZIRVEN_AARCH64_TEMPLATE_BUILT "${PROJECT_BINARY_DIR}/lib/zirven/${ZIRVEN_TEMPLATE_NAME_aarch64}")

set(aarch64_default OFF)
if(ZIRVEN_STATIC_LAUNCHER AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(aarch64_default ON)
endif()
option(ZIRVEN_AARCH64_TEMPLATE "Also build the aarch64 template launcher with the cross compiler" ${aarch64_default})
if(NOT ZIRVEN_AARCH64_TEMPLATE)
  return()
endif()

find_program(ZIRVEN_AARCH64_CC aarch64-linux-gnu-gcc)
if(NOT ZIRVEN_AARCH64_CC OR NOT EXISTS "/usr/lib/aarch64-linux-musl/rcrt1.o"
   OR NOT EXISTS "/usr/lib/aarch64-linux-gnu/libzstd.a")
  # Left out where they are missing (make deps leaves them out where they
  # would remove a package); CI (ZIRVEN_ALL_PARTS=1) requires them.
  if("$ENV{ZIRVEN_ALL_PARTS}" STREQUAL "1")
    message(FATAL_ERROR "The aarch64 template needs Debian's g++-aarch64-linux-gnu, musl-dev:arm64 and "
                        "libzstd-dev:arm64 ('make deps' installs them), or configure with -DZIRVEN_AARCH64_TEMPLATE=OFF")
  endif()
  message(WARNING "zirven: leaving out the aarch64 template and its tests: Debian's g++-aarch64-linux-gnu, "
                  "musl-dev:arm64 or libzstd-dev:arm64 is missing")
  return()
endif()

include(ExternalProject)
set(aarch64_dir "${PROJECT_BINARY_DIR}/aarch64")
set(ZIRVEN_AARCH64_DIR "${aarch64_dir}")
# The presets' warnings and checks hold there too.
ExternalProject_Add(zirven_launcher_template_aarch64
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${aarch64_dir}"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/aarch64-linux-musl.cmake"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    -DZIRVEN_LAUNCHER_ONLY=ON
    -DZIRVEN_RELEASE_TOOL=ON
    "-DZIRVEN_BUILD_TESTS=${ZIRVEN_BUILD_TESTS}"
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${aarch64_dir}" --target zirven_launcher_template
    $<$<BOOL:${ZIRVEN_BUILD_TESTS}>:zirven_probe_static>
  INSTALL_COMMAND "${CMAKE_COMMAND}" -E copy_if_different
    "${aarch64_dir}/lib/zirven/zirven-launcher-template" "${ZIRVEN_AARCH64_TEMPLATE_BUILT}"
  # Its own build tool decides what is out of date, from the same sources.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${ZIRVEN_AARCH64_TEMPLATE_BUILT}" "${aarch64_dir}/bin/zirven_probe_static"
  USES_TERMINAL_BUILD ON)
if(ZIRVEN_BUILD_TESTS)
  set(ZIRVEN_AARCH64_PROBE "${aarch64_dir}/bin/zirven_probe_static")
endif()
