# Installation, the CMake package and the Debian package.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZIRVEN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zirven" CACHE STRING "Where the CMake package goes")

install(TARGETS zirven EXPORT zirvenTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT zirven)
# The tool makes every launcher from the template of its machine, which it
# looks for beside itself in ../lib/zirven: each one that this tree makes.
foreach(machine IN LISTS ZIRVEN_MACHINES)
  if(ZIRVEN_TEMPLATE_BUILT_${machine})
    install(PROGRAMS "${ZIRVEN_TEMPLATE_BUILT_${machine}}" DESTINATION lib/zirven COMPONENT zirven)
  endif()
endforeach()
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
# The manual page and the shell completions, made by the tool from its own
# parser ('zirven manual', 'zirven completion SHELL'). Not where the tool is
# built for another machine: it cannot run here.
if(NOT CMAKE_CROSSCOMPILING)
  set(zirven_man_page "${PROJECT_BINARY_DIR}/share/man/man1/zirven.1")
  set(zirven_completions
    "${PROJECT_BINARY_DIR}/share/bash-completion/completions/zirven"
    "${PROJECT_BINARY_DIR}/share/zsh/vendor-completions/_zirven"
    "${PROJECT_BINARY_DIR}/share/fish/vendor_completions.d/zirven.fish")
  add_custom_command(
    OUTPUT "${zirven_man_page}" ${zirven_completions}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/share/man/man1"
      "${PROJECT_BINARY_DIR}/share/bash-completion/completions" "${PROJECT_BINARY_DIR}/share/zsh/vendor-completions"
      "${PROJECT_BINARY_DIR}/share/fish/vendor_completions.d"
    COMMAND sh -c "\"$0\" manual > \"$1\" && \"$0\" completion bash > \"$2\" && \"$0\" completion zsh > \"$3\" && \"$0\" completion fish > \"$4\""
      "$<TARGET_FILE:zirven>" "${zirven_man_page}" ${zirven_completions}
    DEPENDS zirven
    COMMENT "Making the manual page zirven(1) and the shell completions"
    VERBATIM)
  add_custom_target(zirven_man_page ALL DEPENDS "${zirven_man_page}" ${zirven_completions})
  install(FILES "${zirven_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT zirven)
  install(FILES "${PROJECT_BINARY_DIR}/share/bash-completion/completions/zirven"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" COMPONENT zirven)
  install(FILES "${PROJECT_BINARY_DIR}/share/zsh/vendor-completions/_zirven"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" COMPONENT zirven)
  install(FILES "${PROJECT_BINARY_DIR}/share/fish/vendor_completions.d/zirven.fish"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d" COMPONENT zirven)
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
