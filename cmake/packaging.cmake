# What `cmake --install` puts where, and the packages CPack makes of it: a .deb on Linux, a .zip
# for Windows. Installs only the program and its documents, never tests or benchmarks. The
# documents that name the variants take them from src/variants.h (variants.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/variants.cmake)

if(WIN32)
  # The zip holds the program, a short read-me and the copyright statement the .deb carries (made
  # from LICENSE, see release.cmake), nothing else. The read-me's paragraphs that list the
  # variants are filled to its 79 columns.
  set(readme_template ${PROJECT_SOURCE_DIR}/res/README-windows.txt)
  file(READ ${readme_template} readme)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_template})
  pelorin_configure_filled(readme 79 "${readme}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/README.txt CONTENT "${readme}" NEWLINE_STYLE CRLF)
  # Substituted first, so that the licence terms' line ends become CRLF too.
  file(READ ${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/copyright.in)
  string(CONFIGURE "${copyright}" copyright @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt CONTENT "${copyright}" NEWLINE_STYLE CRLF)
  # The zip lists its members in install order: keep it sorted.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  install(TARGETS pelorin RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sorted-zip.cmake)
  set(CPACK_SYSTEM_NAME win64)
else()
  include(GNUInstallDirs)
  install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The screen-reader bridge, found relative to bin/ (see platform/accessibility/CMakeLists.txt); its
  # libraries (ATK, its AT-SPI bridge, GLib) come into Depends through dpkg-shlibdeps, as they do
  # for the toolkits that read to screen readers themselves.
  install(TARGETS pelorin-atk LIBRARY DESTINATION ${PELORIN_MODULE_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # Debian installs man pages and changelogs compressed, with no name or time stamp inside (gzip -n).
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/pelorin)
  foreach(document docs/pelorin.1 docs/changelog)
    get_filename_component(name ${document} NAME)
    configure_file(${PROJECT_SOURCE_DIR}/${document} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
    add_custom_command(OUTPUT ${name}.gz
                       COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${name} > ${name}.gz
                       DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name} VERBATIM)
    list(APPEND compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(compressed_documents ALL DEPENDS ${compressed})
  # One copyright statement for both packages, made from LICENSE (see release.cmake).
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${doc_dir})
  # The menu entry, which file managers also offer for folders ("Open With Pelorin"), and its
  # icon in every size the theme looks for, drawn from the Windows icon's picture (res/make-icon.py).
  configure_file(${PROJECT_SOURCE_DIR}/res/pelorin.desktop ${CMAKE_CURRENT_BINARY_DIR}/pelorin.desktop @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelorin.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  # AppStream's entry for software centres. Its id is reverse-DNS, as AppStream asks of an
  # application, in the project's own placeholder domain (pelorin.invalid); the menu entry keeps
  # its name, which users' file associations name. The release is the changelog's newest.
  set(PELORIN_APPSTREAM_ID invalid.pelorin.Pelorin)
  file(READ ${PROJECT_SOURCE_DIR}/docs/changelog changelog)
  if(NOT changelog MATCHES "^pelorin \\(([^)]+)\\)")
    message(FATAL_ERROR "docs/changelog does not begin with a pelorin (VERSION) entry")
  endif()
  set(PELORIN_RELEASE_VERSION ${CMAKE_MATCH_1})
  if(NOT changelog MATCHES "\n -- [^\n]*, ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "docs/changelog's newest entry has no signed date")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(month_name ${CMAKE_MATCH_2})
  set(year ${CMAKE_MATCH_3})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  math(EXPR month "${month} + 1")
  if(month LESS 10)
    set(month 0${month})
  endif()
  math(EXPR day "${day}")  # a signed date may write the day with its leading zero
  if(day LESS 10)
    set(day 0${day})
  endif()
  set(PELORIN_RELEASE_DATE ${year}-${month}-${day})
  configure_file(${PROJECT_SOURCE_DIR}/res/pelorin.metainfo.xml.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${PELORIN_APPSTREAM_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${PELORIN_APPSTREAM_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
  foreach(size 16 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/res/hicolor/${size}x${size}/apps/pelorin.png
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps reads the libraries the binary links and names the packages that hold them;
  # libacl and libattr, which the file layer opens at the first switch, are named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libacl1, libattr1")
  # The face the window is laid out for (Arial's metrics); without it the window grows round a wider one.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-liberation2)
endif()

set(CPACK_PACKAGE_NAME Pelorin)
set(CPACK_PACKAGE_VERSION ${PELORIN_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pelorin authors")
set(CPACK_PACKAGE_CONTACT ${PELORIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Debian's control file wants the long description in lines of at most 80 characters; filled to
# 76, each stays inside with the space dpkg puts before it.
pelorin_fill(CPACK_PACKAGE_DESCRIPTION 76
  "Pelorin keeps one active script, Data/main.scm in the folder it is started in, and switches
  it between ${PELORIN_VARIANT_COUNT_WORD} prepared variants beside it: ${PELORIN_VARIANT_PATHS}.
  One small window with ${PELORIN_VARIANT_COUNT_WORD} buttons: a click copies that variant whole
  over main.scm in one atomic step, or says that the variant is missing.")
set(CPACK_STRIP_FILES ON)
# Archive members are dated at the last commit, read when CPack runs, so a new commit needs no
# new configure; SOURCE_DATE_EPOCH set by the caller wins.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake)
include(CPack)
