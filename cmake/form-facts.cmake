# The main window as stored, written out at build time for the Python tests and scripts
# (form1.json) and the benchmark floors (form1_layout.h), so that its size and places are written
# only in src/form1_description.h. form-facts runs on the build machine, so a cross build compiles
# it with the build machine's own compiler.
if(CMAKE_CROSSCOMPILING)
  find_program(PELORIN_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
else()
  set(PELORIN_HOST_CXX ${CMAKE_CXX_COMPILER})
endif()
set(PELORIN_FORM_FACTS ${CMAKE_BINARY_DIR}/form1.json)
set(PELORIN_FORM_LAYOUT_DIR ${CMAKE_BINARY_DIR}/form-facts)
add_custom_command(
  OUTPUT ${PELORIN_FORM_FACTS} ${PELORIN_FORM_LAYOUT_DIR}/form1_layout.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELORIN_FORM_LAYOUT_DIR}
  COMMAND ${PELORIN_HOST_CXX} -std=c++20 -Wall -Wextra -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_SOURCE_DIR}/platform/window
          ${PROJECT_SOURCE_DIR}/cmake/form_facts.cpp -o ${PELORIN_FORM_LAYOUT_DIR}/form-facts
  COMMAND ${PELORIN_FORM_LAYOUT_DIR}/form-facts ${PELORIN_FORM_FACTS} ${PELORIN_FORM_LAYOUT_DIR}/form1_layout.h
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/form_facts.cpp ${PROJECT_SOURCE_DIR}/src/form1_description.h
          ${PROJECT_SOURCE_DIR}/src/variants.h ${PROJECT_SOURCE_DIR}/platform/window/ui.h
  COMMENT "Writing the stored window's facts" VERBATIM)
add_custom_target(form_facts ALL DEPENDS ${PELORIN_FORM_FACTS} ${PELORIN_FORM_LAYOUT_DIR}/form1_layout.h)
