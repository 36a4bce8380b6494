# Writes the C++ table of the page build: one record per file of DIR, sorted by path, the bytes
# pulled in by the assembler (.incbin) so that large files cost no compile time.
# Usage: cmake -DDIR=<page build folder> -DOUT=<file.cpp> -P gen_spa_assets.cmake
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "gen_spa_assets: DIR and OUT are required")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT files COMPARE STRING)
if(NOT files)
  message(FATAL_ERROR "gen_spa_assets: no files in ${DIR}")
endif()

set(asm "")
set(recs "")
set(paths "")
set(i 0)
foreach(rel IN LISTS files)
  set(abs "${DIR}/${rel}")
  if(abs MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "gen_spa_assets: unusable path ${abs}")
  endif()
  file(SHA256 "${abs}" digest)
  string(REGEX REPLACE "(..)" "0x\\1," digest_bytes "${digest}")
  file(TIMESTAMP "${abs}" mtime "%s" UTC)
  string(APPEND asm
    "    \".section .rodata.qel_spa,\\\"a\\\"\\n\"\n"
    "    \".balign 16\\n\"\n"
    "    \"qel_spa_${i}:\\n\"\n"
    "    \".incbin \\\"${abs}\\\"\\n\"\n"
    "    \"qel_spa_${i}_end:\\n\"\n"
    "    \".byte 0\\n\"\n"
    "    \".previous\\n\"\n")
  string(APPEND decls "extern const char qel_spa_${i}[];\nextern const char qel_spa_${i}_end[];\n")
  string(APPEND recs
    "    {\"${rel}\", {qel_spa_${i}, static_cast<std::size_t>(qel_spa_${i}_end - qel_spa_${i})},\n"
    "     {${digest_bytes}}, ${mtime}u, ${mtime}u, std::nullopt},\n")
  string(APPEND paths "    \"${rel}\",\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from the page build by app/cmake/gen_spa_assets.cmake. Do not edit.
#include <cstddef>

#include \"qel_app/worker/assets.hpp\"

// Each file as its own pair of start and end symbols in read-only data.
__asm__(
${asm});

extern \"C\" {
${decls}}

namespace qel_app {

namespace {
const SpaRecord kRecords[] = {
${recs}};
constexpr std::string_view kPaths[] = {
${paths}};
}  // namespace

std::span<const SpaRecord> SpaAssets::records() { return kRecords; }
std::span<const std::string_view> SpaAssets::paths() { return kPaths; }

}  // namespace qel_app
")
# Only touch the output when it changes, so an unchanged page build recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
