# orvanite_embed_assets(<target> DIR <dir> FUNCTION <name> NAMESPACE <ns> [DEPENDS <files or targets...>])
# Adds to <target> a generated source holding every file under <dir>,
# Brotli-compressed, behind `std::span<const EmbeddedAsset> <ns>::<name>()`.
find_program(BROTLI_EXECUTABLE brotli REQUIRED)

function(orvanite_embed_assets target)
  cmake_parse_arguments(E "" "DIR;FUNCTION;NAMESPACE" "DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_assets.cpp")
  file(GLOB_RECURSE present CONFIGURE_DEPENDS "${E_DIR}/*")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${E_DIR} -DOUTPUT=${out} -DFUNCTION=${E_FUNCTION}
            -DNAMESPACE=${E_NAMESPACE} -DBROTLI=${BROTLI_EXECUTABLE}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake ${present} ${E_DEPENDS}
    COMMENT "Compressing and embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
