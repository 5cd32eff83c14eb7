# quenda_embed_frontend(<target> <folder>)
#
# Makes a static library <target> that defines quenda::embedded_frontend_table() over every file
# of <folder>. The generator runs at build time; adding, removing or editing a file of the folder
# rebuilds the table. The compressed contents go into the object file through .incbin, so the
# compiler only sees small tables however large the front end is.
include_guard(GLOBAL)

set(QUENDA_ASSETS_CONFIG_DIR "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(QUENDA_ASSETS_REPO_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# The generator includes what config may: the config layer's include root, or the repository
# where this file is used on its own (the asset benchmark).
if(DEFINED QUENDA_INCLUDE_ROOTS)
  set(QUENDA_ASSET_GEN_INCLUDE_ROOT "${QUENDA_INCLUDE_ROOTS}/config")
else()
  set(QUENDA_ASSET_GEN_INCLUDE_ROOT "${QUENDA_ASSETS_REPO_ROOT}")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(QUENDA_ASSET_GEN_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libsodium)

function(quenda_embed_frontend target folder)
  if(NOT TARGET quenda_asset_gen)
    add_executable(quenda_asset_gen
      "${QUENDA_ASSETS_CONFIG_DIR}/tools/asset_gen.cpp"
      "${QUENDA_ASSETS_CONFIG_DIR}/tools/asset_phf.cpp"
      "${QUENDA_ASSETS_REPO_ROOT}/platform/utf8.cpp"
      "${QUENDA_ASSETS_REPO_ROOT}/platform/error_text.cpp"
      "${QUENDA_ASSETS_REPO_ROOT}/platform/file_io.cpp")
    target_include_directories(quenda_asset_gen PRIVATE "${QUENDA_ASSET_GEN_INCLUDE_ROOT}")
    target_link_libraries(quenda_asset_gen PRIVATE PkgConfig::QUENDA_ASSET_GEN_DEPS Threads::Threads)
  endif()

  get_filename_component(folder "${folder}" ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${target}" name)
  set(out_dir "${CMAKE_BINARY_DIR}/generated/assets/${target}")
  set(outputs "${out_dir}/${name}.bin" "${out_dir}/${name}.cpp" "${out_dir}/${name}.S")

  # CONFIGURE_DEPENDS re-globs on every build. The list file changes only when the set of files
  # does, so that deleting a file regenerates the table as well (a new file would anyway).
  file(GLOB_RECURSE frontend_files CONFIGURE_DEPENDS FOLLOW_SYMLINKS LIST_DIRECTORIES false "${folder}/*")
  string(REPLACE ";" "\n" file_list "${frontend_files}\n")
  set(previous_list "")
  if(EXISTS "${out_dir}/files.txt")
    file(READ "${out_dir}/files.txt" previous_list)
  endif()
  if(NOT previous_list STREQUAL file_list)
    file(WRITE "${out_dir}/files.txt" "${file_list}")
  endif()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND quenda_asset_gen "${folder}" "${out_dir}" "${name}"
    DEPENDS quenda_asset_gen "${out_dir}/files.txt" ${frontend_files}
    COMMENT "Embedding front end ${folder}"
    VERBATIM)

  add_library(${target} STATIC "${out_dir}/${name}.cpp" "${out_dir}/${name}.S")
  # .incbin is invisible to dependency scanning.
  set_source_files_properties("${out_dir}/${name}.S" PROPERTIES OBJECT_DEPENDS "${out_dir}/${name}.bin")
  target_link_libraries(${target} PUBLIC quenda_config)
endfunction()
