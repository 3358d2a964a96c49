# Writes OUT, a C++ source that embeds every file under DIR (with .incbin) and
# defines vellora::desktop::EmbeddedPageFiles(). Each file's digest is written
# into the source too, so a compiler cache never reuses an object built from
# other contents.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(asm "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${DIR}/${rel}")
  file(SIZE "${abs}" size)
  file(SHA256 "${abs}" digest)
  set(sym "vellora_page_file_${index}")
  string(APPEND asm
    "__asm__(\".section .rodata\\n.balign 16\\n.globl ${sym}\\n.hidden ${sym}\\n${sym}:\\n"
    ".incbin \\\"${abs}\\\"\\n.byte 0\\n.previous\\n\");  // sha256 ${digest}\n"
    "extern \"C\" const char ${sym}[];\n")
  string(APPEND entries "      {\"${rel}\", std::string_view(${sym}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR}; do not edit.\n"
  "#include <map>\n#include <string>\n#include <string_view>\n\n"
  "${asm}\n"
  "namespace vellora::desktop {\n"
  "std::map<std::string, std::string_view, std::less<>> EmbeddedPageFiles() {\n"
  "  return {\n${entries}  };\n}\n"
  "}  // namespace vellora::desktop\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
