# Script mode: compresses every file under ASSET_DIR with Brotli and writes a
# C++ source whose function FUNCTION (in namespace NAMESPACE) gives the table.
# -DASSET_DIR=... -DOUTPUT=... -DFUNCTION=... -DNAMESPACE=... -DBROTLI=...
file(GLOB_RECURSE files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)
get_filename_component(work "${OUTPUT}" DIRECTORY)
set(work "${work}/${FUNCTION}.br")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  set(br "${work}/${i}.br")
  execute_process(COMMAND "${BROTLI}" -c -q 11 "${ASSET_DIR}/${rel}"
                  OUTPUT_FILE "${br}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel}")
  endif()
  file(READ "${br}" hex HEX)
  file(SIZE "${br}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  string(APPEND arrays "const unsigned char asset_${i}[] = {\n${hex}\n};\n")
  string(APPEND entries "    {\"/${rel}\", asset_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "no assets under ${ASSET_DIR}")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${ASSET_DIR}. Do not edit.
#include <span>

#include \"framework/assets.h\"

namespace {
${arrays}
const orvanite::framework::EmbeddedAsset table[] = {
${entries}};
}  // namespace

namespace ${NAMESPACE} {
std::span<const orvanite::framework::EmbeddedAsset> ${FUNCTION}() { return table; }
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
