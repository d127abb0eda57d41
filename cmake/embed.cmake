# embed_file(INPUT OUTPUT SYMBOL): writes INPUT's bytes into the C++ source OUTPUT as the array
# SYMBOL and its length SYMBOL_size, at configure time; a change to INPUT reconfigures.
function(embed_file input output symbol)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from ${input}.\n#include <cstddef>\n\
extern const unsigned char ${symbol}[] = {${bytes}};\n\
extern const std::size_t ${symbol}_size = ${size};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
