# Installation, the CMake package and the Debian package.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZIRVEN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zirven" CACHE STRING "Where the CMake package goes")

install(TARGETS zirven EXPORT zirvenTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT zirven)
# The tool makes every launcher from this template, which it looks for beside
# itself in ../lib/zirven.
install(PROGRAMS "$<TARGET_FILE:zirven_launcher_template>" DESTINATION lib/zirven COMPONENT zirven)
# And the one for aarch64 programs (cmake/ZirvenAarch64.cmake).
if(TARGET zirven_launcher_template_aarch64)
  install(PROGRAMS "${ZIRVEN_AARCH64_TEMPLATE_BUILT}" DESTINATION lib/zirven COMPONENT zirven)
endif()
# The path redirection library that bundles carry, for each machine built.
install(FILES "$<TARGET_FILE:zirven_redirect>" DESTINATION lib/zirven COMPONENT zirven)
if(TARGET zirven_redirect_aarch64)
  install(FILES "${PROJECT_BINARY_DIR}/lib/zirven/libzirven-redirect-aarch64.so" DESTINATION lib/zirven
          COMPONENT zirven)
endif()
install(EXPORT zirvenTargets NAMESPACE zirven:: DESTINATION "${ZIRVEN_INSTALL_CMAKEDIR}" COMPONENT zirven)

configure_package_config_file(cmake/zirvenConfig.cmake.in "${PROJECT_BINARY_DIR}/zirvenConfig.cmake"
  INSTALL_DESTINATION "${ZIRVEN_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zirvenConfigVersion.cmake" COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/zirvenConfig.cmake"
  "${PROJECT_BINARY_DIR}/zirvenConfigVersion.cmake"
  cmake/ZirvenOnefile.cmake
  DESTINATION "${ZIRVEN_INSTALL_CMAKEDIR}" COMPONENT zirven)
# The manual page, made from the tool's --help by help2man.
find_program(ZIRVEN_HELP2MAN help2man)
if(ZIRVEN_HELP2MAN)
  set(zirven_man_page "${PROJECT_BINARY_DIR}/share/man/man1/zirven.1")
  add_custom_command(
    OUTPUT "${zirven_man_page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/share/man/man1"
    COMMAND "${CMAKE_COMMAND}" "-DZIRVEN=$<TARGET_FILE:zirven>" "-DHELP2MAN=${ZIRVEN_HELP2MAN}"
      "-DINCLUDE=${PROJECT_SOURCE_DIR}/docs/zirven.h2m" "-DOUTPUT=${zirven_man_page}"
      -P "${PROJECT_SOURCE_DIR}/cmake/ZirvenManPage.cmake"
    DEPENDS zirven "${PROJECT_SOURCE_DIR}/docs/zirven.h2m" "${PROJECT_SOURCE_DIR}/cmake/ZirvenManPage.cmake"
    COMMENT "Making the manual page zirven(1)"
    VERBATIM)
  add_custom_target(zirven_man_page ALL DEPENDS "${zirven_man_page}")
  install(FILES "${zirven_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT zirven)
else()
  message(WARNING "help2man not found: the build makes no manual page (make deps installs it)")
endif()

# The bash completion, made by the tool from its own parser. Not where the
# tool is built for another machine: it cannot run here.
if(NOT CMAKE_CROSSCOMPILING)
  set(zirven_completion "${PROJECT_BINARY_DIR}/share/bash-completion/completions/zirven")
  add_custom_command(
    OUTPUT "${zirven_completion}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/share/bash-completion/completions"
    COMMAND sh -c "\"$0\" completion bash > \"$1\"" "$<TARGET_FILE:zirven>" "${zirven_completion}"
    DEPENDS zirven
    COMMENT "Making the bash completion of zirven"
    VERBATIM)
  add_custom_target(zirven_bash_completion ALL DEPENDS "${zirven_completion}")
  install(FILES "${zirven_completion}" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
          COMPONENT zirven)
endif()

install(FILES README.md docs/USAGE.md docs/BUNDLES.md docs/BEHAVIOUR.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT zirven OPTIONAL)

set(CPACK_PACKAGE_NAME zirven)
set(CPACK_PACKAGE_VENDOR "zirven developers")
set(CPACK_PACKAGE_CONTACT "zirven developers <dev@zirven.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY zirven)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries that shlibdeps finds: zirven pack --program and
# --bundle rewrite ELF files with Debian's patchelf.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "patchelf")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Packs an application directory into one self-extracting executable.\n The packed file unpacks into a fresh private directory, runs the\n application, passes back its exit status and removes the directory.")
set(CPACK_COMPONENTS_ALL zirven)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
include(CPack)
