# vellora_embed(TARGET FILE...) compiles each file into TARGET as a
# `const std::string_view` named after the file (see embedded.h of the user),
# e.g. step_1.sql becomes vellora::embedded::step_1_sql.
set(VELLORA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(vellora_embed target)
  foreach(file IN LISTS ARGN)
    get_filename_component(abs "${file}" ABSOLUTE)
    get_filename_component(stem "${file}" NAME)
    string(MAKE_C_IDENTIFIER "${stem}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}.cc")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNAME=${ident} -P ${VELLORA_EMBED_SCRIPT}
      DEPENDS "${abs}" "${VELLORA_EMBED_SCRIPT}"
      COMMENT "Embedding ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endforeach()
endfunction()
