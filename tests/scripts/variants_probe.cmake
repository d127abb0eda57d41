# cmake -DPELORIN_VARIANTS_HEADER=FILE -P variants_probe.cmake: the forms the documents take from
# FILE's variant table, a NAME=value line each.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/variants.cmake)
foreach(name COUNT_WORD PATHS WINDOWS_PATHS FIRST_CAPTION OTHER_CAPTIONS FIRST_MISSING_MESSAGE)
  message("${name}=${PELORIN_VARIANT_${name}}")
endforeach()
foreach(name NAMES_OR BUTTONS FILES)
  string(REPLACE "\n" "|" value "${PELORIN_MAN_VARIANT_${name}}")
  message("MAN_${name}=${value}")
endforeach()
