# What `cmake --install` puts where, and the packages CPack makes of it: a .deb on Linux, a .zip
# for Windows. Installs only the program and its documents, never tests or benchmarks.
set(PELORIN_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

if(WIN32)
  # The zip holds the program and a short read-me at its top, nothing else.
  configure_file(${PROJECT_SOURCE_DIR}/res/README-windows.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS pelorin RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  include(GNUInstallDirs)
  install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian installs man pages compressed, with no name or time stamp inside (gzip -n).
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz)
  add_custom_command(OUTPUT ${man_page}
                     COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/pelorin.1 > ${man_page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/pelorin.1 VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # No desktop entry: a menu starts programs in the home folder, which holds no Data.

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps reads the libraries the binary links and names the packages that hold them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_PACKAGE_NAME Pelorin)
set(CPACK_PACKAGE_VERSION ${PELORIN_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelorin maintainers")
set(CPACK_PACKAGE_CONTACT "Pelorin maintainers <maintainers@pelorin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switch the active script between three prepared variants")
# Debian's control file wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Pelorin keeps one active script, Data/main.scm in the folder it is started"
       "in, and switches it between three prepared variants beside it:"
       "Data/org.main.scm, Data/vusk.main.scm and Data/qeb.main.scm. One small"
       "window with three buttons: a click copies that variant whole over main.scm"
       "in one atomic step, or says that the variant is missing.")
set(CPACK_STRIP_FILES ON)
include(CPack)
