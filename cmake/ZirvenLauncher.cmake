# zirven_add_launcher(<target> BLOB <file>)
#
# Makes an executable launcher that carries <file> unchanged as its payload
# blob. The blob is assembled into a read-only section of its own; the
# launcher's libraries are linked as they are, never recompiled.

cmake_path(SET ZIRVEN_BLOB_TEMPLATE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../launcher/payload.S.in")
set(ZIRVEN_BLOB_TEMPLATE "${ZIRVEN_BLOB_TEMPLATE}" CACHE INTERNAL "")
cmake_path(SET ZIRVEN_PAYLOAD_LINKER_SCRIPT NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../launcher/payload.ld")
set(ZIRVEN_PAYLOAD_LINKER_SCRIPT "${ZIRVEN_PAYLOAD_LINKER_SCRIPT}" CACHE INTERNAL "")

# Link options of every launcher, including the template that the zirven tool
# fills in. --as-needed keeps the C++ runtime out: the launcher needs only the
# C library. The linker script puts the payload section in a read-only segment
# of its own, after everything else that is loaded.
set(ZIRVEN_LAUNCHER_LINK_OPTIONS
  -Wl,--as-needed -Wl,-O1 -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--gc-sections
  "-Wl,-T,${ZIRVEN_PAYLOAD_LINKER_SCRIPT}"
  CACHE INTERNAL "")

function(zirven_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BLOB" "")
  if(NOT ARG_BLOB)
    message(FATAL_ERROR "zirven_add_launcher: BLOB is required")
  endif()
  get_filename_component(ZIRVEN_BLOB_FILE "${ARG_BLOB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${target}.payload.S")
  configure_file("${ZIRVEN_BLOB_TEMPLATE}" "${assembly}" @ONLY)
  set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${ZIRVEN_BLOB_FILE}")
  add_executable(${target} "${assembly}")
  target_link_libraries(${target} PRIVATE zirven_launcher_main)
  target_link_options(${target} PRIVATE ${ZIRVEN_LAUNCHER_LINK_OPTIONS})
  set_target_properties(${target} PROPERTIES
    LINKER_LANGUAGE C
    LINK_DEPENDS "${ZIRVEN_PAYLOAD_LINKER_SCRIPT}")
endfunction()
