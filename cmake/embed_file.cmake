# Writes OUT, a C++ source that defines vellora::embedded::NAME as the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace vellora::embedded {\n"
  "namespace {\n"
  "const unsigned char data[] = {${bytes} 0};\n"
  "}\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(data), ${size});\n"
  "}  // namespace vellora::embedded\n")
