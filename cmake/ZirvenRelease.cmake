# The tool as one file per machine, made by this build's zirven from its own
# parts (scripts/make-release.sh): build/release/zirven-x86_64 and, where the
# aarch64 parts are built, build/release/zirven-aarch64. Not part of "all":
# "make release" (or the target zirven_release) makes them.
#
# Sets ZIRVEN_RELEASE_DIR (the deliverables alone) and
# ZIRVEN_RELEASE_WORK_DIR (what making them needs: the arm64 root); the
# target zirven_release.

set(ZIRVEN_RELEASE_DIR "${PROJECT_BINARY_DIR}/release")
set(ZIRVEN_RELEASE_WORK_DIR "${PROJECT_BINARY_DIR}/release-work")
if(NOT ZIRVEN_STATIC_LAUNCHER OR NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # A sanitized build's tool and launchers are no release.
  return()
endif()

set(release_commands)
set(release_arguments "${ZIRVEN_RELEASE_DIR}" "${ZIRVEN_RELEASE_WORK_DIR}" "$<TARGET_FILE:zirven>" "${PROJECT_BINARY_DIR}/lib/zirven"
  "$<TARGET_FILE:zirven>")
if(TARGET zirven_launcher_template_aarch64)
  # The aarch64 tool, built once by the cross compiler in the aarch64 tree.
  list(APPEND release_commands COMMAND "${CMAKE_COMMAND}" --build "${ZIRVEN_AARCH64_DIR}" --target zirven)
  list(APPEND release_arguments "${ZIRVEN_AARCH64_DIR}/bin/zirven")
endif()
add_custom_target(zirven_release
  ${release_commands}
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-release.sh" ${release_arguments}
  DEPENDS zirven
  COMMENT "Packing the tool as one file per machine into ${ZIRVEN_RELEASE_DIR}"
  USES_TERMINAL)
if(TARGET zirven_launcher_template_aarch64)
  add_dependencies(zirven_release zirven_launcher_template_aarch64)
endif()
