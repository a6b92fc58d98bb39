# zirven_add_onefile(<name> APPDIR <dir> MAIN <relpath> [OUTPUT <file>]
#                    [EXTRACT_TO <template> | CACHE] [ARCH <machine>]
#                    [DEPENDS <targets or files>...])
#
# Packs the application directory <dir> into one executable file that runs
# <relpath> (relative to <dir>) when started. The file is <name> in
# CMAKE_RUNTIME_OUTPUT_DIRECTORY when that is set, else in
# ${CMAKE_CURRENT_BINARY_DIR}/bin, unless OUTPUT says otherwise. <name> also
# becomes a target, built by default, whose property ZIRVEN_ONEFILE_FILE holds
# the file's path. List in DEPENDS whatever puts files into <dir>, so that
# packing follows them.
#
# EXTRACT_TO <template> sets the directory that the file unpacks into when it
# starts (zirven pack --extract-to; write tokens as {TEMP}, {PID}, ...); CACHE
# makes it unpack once into the user's cache directory and reuse that copy
# (zirven pack --cache). Without either, each run unpacks into a fresh
# directory under TMPDIR and removes it afterwards.
#
# ARCH names the machine that the file starts on (zirven pack --arch, one of
# ZIRVEN_MACHINES: x86_64, aarch64) when <relpath> is no ELF program, a
# script for instance; an ELF program's own machine chooses it otherwise,
# and ARCH may only repeat that.

function(zirven_add_onefile name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CACHE" "APPDIR;MAIN;OUTPUT;EXTRACT_TO;ARCH" "DEPENDS")
  if(NOT ARG_APPDIR OR NOT ARG_MAIN)
    message(FATAL_ERROR "zirven_add_onefile(${name}): APPDIR and MAIN are required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zirven_add_onefile(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(extract_options)
  if("EXTRACT_TO" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "zirven_add_onefile(${name}): EXTRACT_TO needs a template")
  elseif(ARG_CACHE AND DEFINED ARG_EXTRACT_TO)
    message(FATAL_ERROR "zirven_add_onefile(${name}): EXTRACT_TO and CACHE exclude each other")
  elseif(ARG_CACHE)
    set(extract_options --cache)
  elseif(DEFINED ARG_EXTRACT_TO)
    set(extract_options --extract-to "${ARG_EXTRACT_TO}")
  endif()
  set(arch_options)
  list(JOIN ZIRVEN_MACHINES ", " machines)
  if("ARCH" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "zirven_add_onefile(${name}): ARCH needs one of ${machines}")
  elseif(DEFINED ARG_ARCH)
    if(NOT ARG_ARCH IN_LIST ZIRVEN_MACHINES)
      message(FATAL_ERROR "zirven_add_onefile(${name}): ARCH ${ARG_ARCH} is none of ${machines}")
    endif()
    set(arch_options --arch "${ARG_ARCH}")
  endif()
  get_filename_component(app_dir "${ARG_APPDIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_OUTPUT)
    get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  elseif(CMAKE_RUNTIME_OUTPUT_DIRECTORY AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY STREQUAL CMAKE_CURRENT_BINARY_DIR)
    set(output "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}")
  else()
    # Not beside the target itself: a file and a target of one name in one
    # directory clash in Ninja.
    set(output "${CMAKE_CURRENT_BINARY_DIR}/bin/${name}")
  endif()
  set(depends zirven::zirven ${ARG_DEPENDS})
  if(TARGET zirven_launcher_template)
    # Inside zirven's own build the template can change without the tool.
    list(APPEND depends zirven_launcher_template)
  endif()
  # The aarch64 one where ARCH asks for it: a main of this machine needs
  # only its own, so that the example (make demo) waits for no second tree.
  if(TARGET zirven_launcher_template_aarch64 AND ARG_ARCH STREQUAL "aarch64")
    list(APPEND depends zirven_launcher_template_aarch64)
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND zirven::zirven pack "${app_dir}" --main "${ARG_MAIN}" -o "${output}" ${extract_options} ${arch_options}
    DEPENDS ${depends}
    COMMENT "Packing ${app_dir} into ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES ZIRVEN_ONEFILE_FILE "${output}")
endfunction()
