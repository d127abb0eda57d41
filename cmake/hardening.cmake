# The hardening of the release builds, which the linux and windows presets switch on: on Linux,
# Debian's own flags as dpkg-buildflags gives them at configure time (stack protector,
# _FORTIFY_SOURCE, format security, full RELRO with BIND_NOW, PIE) and control-flow protection on
# amd64; for Windows, the stack
# protector and fortified calls, whose checks mingw-w64 takes from libssp, linked statically.
# They go before the user's own CFLAGS, CXXFLAGS and LDFLAGS (CMAKE_<LANG>_FLAGS), so those win.
# Optimisation and debug information stay the build type's.
option(PELORIN_HARDENING "Build with the release hardening flags (dpkg-buildflags on Linux)" OFF)
if(NOT PELORIN_HARDENING)
  return()
endif()

if(WIN32)
  set(compile_flags "-fstack-protector-strong -D_FORTIFY_SOURCE=2")
  # The driver links libssp for the stack protector; -static keeps its DLL away from every program.
  set(link_flags "-fstack-protector-strong -static")
else()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "PELORIN_HARDENING reads its flags from dpkg-buildflags: install dpkg-dev "
                        "(scripts/setup does), or configure with -DPELORIN_HARDENING=OFF")
  endif()
  # Every hardening feature, then whatever the caller asks of dpkg-buildflags itself.
  set(dpkg_env "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
               "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
  foreach(name CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # From the source folder, so that its -ffile-prefix-map maps the same folder as release.cmake.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${dpkg_env} ${DPKG_BUILDFLAGS} --get ${name}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE ${name}
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
    endif()
  endforeach()
  # Control-flow protection (dpkg's hardening=+branch on amd64 from Debian 13), where this
  # release's dpkg-buildflags does not ask for it yet and the compiler has it.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection PELORIN_HAS_CF_PROTECTION)
  if(PELORIN_HAS_CF_PROTECTION AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64"
     AND NOT CXXFLAGS MATCHES "-fcf-protection")
    string(APPEND CXXFLAGS " -fcf-protection")
    string(APPEND CFLAGS " -fcf-protection")
  endif()
  set(compile_flags "${CPPFLAGS} ${CXXFLAGS}")
  set(c_compile_flags "${CPPFLAGS} ${CFLAGS}")
  set(link_flags "${LDFLAGS}")
endif()
if(NOT DEFINED c_compile_flags)
  set(c_compile_flags "${compile_flags}")
endif()

# AddressSanitizer checks the calls _FORTIFY_SOURCE would replace, and the two clash.
if("$ENV{CFLAGS} ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
  string(REGEX REPLACE "-D_FORTIFY_SOURCE=[0-9]*" "" compile_flags "${compile_flags}")
  string(REGEX REPLACE "-D_FORTIFY_SOURCE=[0-9]*" "" c_compile_flags "${c_compile_flags}")
endif()

set(CMAKE_CXX_FLAGS "${compile_flags} ${CMAKE_CXX_FLAGS}")
# C is enabled later (bench/); on the first configure its flags are still only the user's CFLAGS.
if(DEFINED CACHE{CMAKE_C_FLAGS})
  set(CMAKE_C_FLAGS "${c_compile_flags} $CACHE{CMAKE_C_FLAGS}")
else()
  set(CMAKE_C_FLAGS "${c_compile_flags} $ENV{CFLAGS}")
endif()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${link_flags} ${CMAKE_${kind}_LINKER_FLAGS}")
endforeach()
