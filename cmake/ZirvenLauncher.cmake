# zirven_add_launcher(<target> BLOB <file> [HOST_LIBC])
#
# Makes an executable launcher that carries <file> unchanged as its payload
# blob. The blob is assembled into a read-only section of its own; the
# launcher's libraries (launcher/CMakeLists.txt) are linked as they are, never
# recompiled, through the interface target zirven_launcher_link: static
# against musl when ZIRVEN_STATIC_LAUNCHER is on, else against the build's C
# library. HOST_LIBC asks for the latter in any case (zirven_launcher_link_host).

function(zirven_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "HOST_LIBC" "BLOB" "")
  if(NOT ARG_BLOB)
    message(FATAL_ERROR "zirven_add_launcher: BLOB is required")
  endif()
  set(link zirven_launcher_link)
  if(ARG_HOST_LIBC)
    set(link zirven_launcher_link_host)
  endif()
  get_filename_component(ZIRVEN_BLOB_FILE "${ARG_BLOB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_target_property(payload_assembly zirven_launcher_link_common ZIRVEN_PAYLOAD_ASSEMBLY)
  set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${target}.payload.S")
  configure_file("${payload_assembly}" "${assembly}" @ONLY)
  set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${ZIRVEN_BLOB_FILE}")
  add_executable(${target} "${assembly}")
  target_link_libraries(${target} PRIVATE ${link})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
