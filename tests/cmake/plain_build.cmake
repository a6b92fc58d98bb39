# Configures the project the plain way (cmake -S -B, no preset, no build type,
# no flags from the environment), builds its template launcher, and reads the
# hardening off it: landing pads (endbr64) and stack-clash probes appear only
# in the launcher's own code (musl's and zstd's objects have none), and the
# launcher's objects call the stack protector's failure handler.

foreach(variable SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is required")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(ENV{CFLAGS} "")
set(ENV{CXXFLAGS} "")
set(ENV{LDFLAGS} "")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
    -DZIRVEN_BUILD_TESTS=OFF -DZIRVEN_BUILD_EXAMPLES=OFF)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}" --target zirven_launcher_template zirven_launcher_static)

set(template "${WORK_DIR}/lib/zirven/zirven-launcher-template")
run(objdump -d --no-show-raw-insn "${template}")
string(REGEX MATCHALL "endbr64" pads "${out}")
list(LENGTH pads pad_count)
if(pad_count EQUAL 0)
  message(FATAL_ERROR "the plain build's template has no endbr64: built without -fcf-protection")
endif()
string(REGEX MATCHALL "or[q]? +\\$0x0,\\(%rsp\\)" probes "${out}")
list(LENGTH probes probe_count)
if(probe_count EQUAL 0)
  message(FATAL_ERROR "the plain build's template has no stack probe: built without -fstack-clash-protection")
endif()

run(nm -u "${WORK_DIR}/lib/libzirven_launcher_static.a")
if(NOT out MATCHES "__stack_chk_fail")
  message(FATAL_ERROR "the plain build's launcher objects never call __stack_chk_fail: built without "
                      "-fstack-protector-strong")
endif()
message(STATUS "plain build: ${pad_count} landing pads, ${probe_count} stack probes, stack protector present")
