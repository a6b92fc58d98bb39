# Installs this build into a scratch prefix, builds a project of its own
# against it with find_package(zirven), and runs what that project packed.
# Variables: BUILD_DIR (this build), SOURCE_DIR (the outside project), WORK_DIR,
# WITH_AARCH64 (whether this build makes the aarch64 template, which a
# sanitizer build does not).

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/tmp")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

step("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
step("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
     "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DWITH_AARCH64=${WITH_AARCH64}")
step("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")

foreach(packed outside-app outside-app-named)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${WORK_DIR}/tmp" "${WORK_DIR}/build/bin/${packed}" hello
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 5 OR NOT out STREQUAL "greeter says hello\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${packed} ran wrongly: status ${result}\nstdout: ${out}\nstderr: ${err}")
  endif()
  file(GLOB leftovers "${WORK_DIR}/tmp/*")
  if(leftovers)
    message(FATAL_ERROR "${packed} left ${leftovers}")
  endif()
endforeach()
execute_process(COMMAND "${WORK_DIR}/prefix/bin/zirven" list "${WORK_DIR}/build/bin/outside-app-named"
  OUTPUT_VARIABLE listed)
if(NOT listed MATCHES "\nextract to: {TEMP}/outside_{PID} \\(a fresh directory per run")
  message(FATAL_ERROR "EXTRACT_TO did not reach the launcher:\n${listed}")
endif()
# The aarch64 template came along with the installation.
if(WITH_AARCH64)
  execute_process(COMMAND "${WORK_DIR}/prefix/bin/zirven" list "${WORK_DIR}/build/bin/outside-script-aarch64"
    OUTPUT_VARIABLE listed)
  if(NOT listed MATCHES "\narchitecture: aarch64\n")
    message(FATAL_ERROR "ARCH aarch64 did not give an aarch64 launcher:\n${listed}")
  endif()
endif()
if(NOT EXISTS "${WORK_DIR}/prefix/share/man/man1/zirven.1")
  message(FATAL_ERROR "no manual page installed")
endif()
# The bash completion, made from the parser: it knows every command and
# their options, with nothing kept by hand.
set(completion "${WORK_DIR}/prefix/share/bash-completion/completions/zirven")
if(NOT EXISTS "${completion}")
  message(FATAL_ERROR "no bash completion installed")
endif()
file(READ "${completion}" completion_text)
foreach(expected "    pack)\n" "--launcher-template" "    clean)\n" "--unused-days" "complete -F _zirven zirven")
  string(FIND "${completion_text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the bash completion lacks '${expected}':\n${completion_text}")
  endif()
endforeach()
foreach(other "zsh/vendor-completions/_zirven" "fish/vendor_completions.d/zirven.fish")
  if(NOT EXISTS "${WORK_DIR}/prefix/share/${other}")
    message(FATAL_ERROR "no completion installed at share/${other}")
  endif()
endforeach()
execute_process(COMMAND bash -n "${completion}" RESULT_VARIABLE syntax)
if(NOT syntax EQUAL 0)
  message(FATAL_ERROR "the bash completion is no valid bash")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed zirven packed and ran an outside project")
