# The facts every release file shares, each set once: version, copyright, maintainer; and the
# flags that make two builds of one commit byte-identical wherever and whenever they run.
set(PELORIN_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
# Windows' version block and manifest want four numbers; a missing fourth is 0.
set(tweak ${PROJECT_VERSION_TWEAK})
if(tweak STREQUAL "")
  set(tweak 0)
endif()
set(PELORIN_WINDOWS_VERSION ${PELORIN_VERSION}.${tweak})
string(REPLACE "." "," PELORIN_WINDOWS_VERSION_LIST ${PELORIN_WINDOWS_VERSION})
set(PELORIN_MAINTAINER "The Pelorin authors <authors@pelorin.invalid>"
    CACHE STRING "Name and address in the packages' Maintainer field and the changelog")

# LICENSE is the one copy of the licence; the copyright line and the terms are read from it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE pelorin_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT pelorin_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)")
  message(FATAL_ERROR "LICENSE has no copyright line followed by the MIT terms")
endif()
set(PELORIN_COPYRIGHT ${CMAKE_MATCH_1})
# The terms as a Debian copyright file wants them: each line indented, empty lines as " .".
string(STRIP "${CMAKE_MATCH_2}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " PELORIN_LICENSE_TERMS " ${terms}")

# No build folder in a binary: __FILE__ and debug information name files relative to the tree.
# The build folder comes last so that it wins when it lies inside the source folder.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
if(WIN32)
  # A PE header otherwise carries the link time.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
