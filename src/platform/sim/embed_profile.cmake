# Turns every file under SRC_DIR into a C++ table of (relative path, bytes).
# Usage: cmake -DSRC_DIR=<dir> -DOUT=<file.cpp> -P embed_profile.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SRC_DIR}" "${SRC_DIR}/*")
list(SORT files)
set(decls "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${SRC_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "\\" "\\\\" cpath "${f}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND decls "static const unsigned char file_${i}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${cpath}\", file_${i}, ${size}ul},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the default machine profile; do not edit.\n"
  "namespace orvanite::platform::sim {\n"
  "struct EmbeddedFile { const char* path; const unsigned char* data; unsigned long size; };\n"
  "${decls}"
  "extern const EmbeddedFile EMBEDDED_DEFAULT_PROFILE[] = {\n${table}  {nullptr, nullptr, 0ul}};\n"
  "extern const unsigned long EMBEDDED_DEFAULT_PROFILE_COUNT = ${i};\n"
  "}  // namespace orvanite::platform::sim\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
