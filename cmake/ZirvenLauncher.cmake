# zirven_add_launcher(<target> BLOB <file> [HOST_LIBC])
#
# Makes an executable launcher that carries <file> unchanged as its payload
# blob. The blob is assembled into a read-only section of its own; the
# launcher's libraries (launcher/CMakeLists.txt) are linked as they are, never
# recompiled: static against musl when ZIRVEN_STATIC_LAUNCHER is on, else
# against the build's C library. HOST_LIBC asks for the latter in any case.

function(zirven_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "HOST_LIBC" "BLOB" "")
  if(NOT ARG_BLOB)
    message(FATAL_ERROR "zirven_add_launcher: BLOB is required")
  endif()
  get_filename_component(ZIRVEN_BLOB_FILE "${ARG_BLOB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${target}.payload.S")
  configure_file("${ZIRVEN_BLOB_TEMPLATE}" "${assembly}" @ONLY)
  set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${ZIRVEN_BLOB_FILE}")
  add_executable(${target} "${assembly}")
  if(ARG_HOST_LIBC)
    target_link_libraries(${target} PRIVATE ${ZIRVEN_LAUNCHER_HOST_LINK_LIBRARIES})
    target_link_options(${target} PRIVATE ${ZIRVEN_LAUNCHER_HOST_LINK_OPTIONS})
  else()
    target_link_libraries(${target} PRIVATE ${ZIRVEN_LAUNCHER_LINK_LIBRARIES})
    target_link_options(${target} PRIVATE ${ZIRVEN_LAUNCHER_LINK_OPTIONS})
  endif()
  set_target_properties(${target} PROPERTIES
    LINKER_LANGUAGE C
    LINK_DEPENDS "${ZIRVEN_PAYLOAD_LINKER_SCRIPT}")
endfunction()
