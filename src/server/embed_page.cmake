# Turns the phone page's files (web/dist) into a C++ source, so the page works from the build
# tree and from the package alike with no files to find at run time.
#   cmake -DDIST=<web/dist> -DLABELS=<vcp.json> -DOUT=<page_assets.cpp> -P embed_page.cmake
# Script, style and icons get their content hash in their names and may be cached for good; the
# page and the manifest keep fixed names and refer to the hashed ones.

set(hashed app.js:text/javascript style.css:text/css icon.svg:image/svg+xml icon-192.png:image/png)
set(fixed "index.html:/:text/html" "manifest.webmanifest:/manifest.webmanifest:application/manifest+json"
          "vcp.json:/vcp.json:application/json")

set(decls "")
set(entries "")
set(counter 0)

function(kv_embed name path type immutable file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  if(hexlen EQUAL 0)
    set(array "0x00")
    set(size 0)
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${hex}")
    math(EXPR size "${hexlen} / 2")
  endif()
  math(EXPR n "${counter} + 1")
  set(counter ${n} PARENT_SCOPE)
  # A gzip copy made here, once, for browsers that take it (all do); kept only when it is smaller.
  get_filename_component(base ${file} NAME)
  set(gz ${outdir}/${base}.gz)
  file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${file} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(SIZE ${gz} gzsize)
  if(gzsize LESS size)
    file(READ ${gz} gzhex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," gzarray "${gzhex}")
  else()
    set(gzarray "0x00")
    set(gzsize 0)
  endif()
  set(decls "${decls}const unsigned char a${n}[] = {${array}};\nconst unsigned char z${n}[] = {${gzarray}};\n" PARENT_SCOPE)
  set(entries "${entries}    assets.push_back(make(\"${path}\", \"${type}\", a${n}, ${size}, ${immutable}, z${n}, ${gzsize}));\n" PARENT_SCOPE)
endfunction()

get_filename_component(outdir ${OUT} DIRECTORY)
set(substitutions "")
foreach(item IN LISTS hashed)
  string(REPLACE ":" ";" parts "${item}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  if(type MATCHES "^text/")
    set(type "${type}; charset=utf-8")
  endif()
  file(SHA256 ${DIST}/${name} digest)
  string(SUBSTRING "${digest}" 0 12 short)
  string(REGEX REPLACE "^([^.]*)\\.(.*)$" "\\1.${short}.\\2" hashed_name "${name}")
  list(APPEND substitutions "${name}=/assets/${hashed_name}")
  kv_embed(${name} "/assets/${hashed_name}" "${type}" true ${DIST}/${name})
endforeach()

get_filename_component(outdir ${OUT} DIRECTORY)
foreach(item IN LISTS fixed)
  string(REPLACE ":" ";" parts "${item}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 type)
  if(type MATCHES "^text/")
    set(type "${type}; charset=utf-8")
  endif()
  if(name STREQUAL "vcp.json")
    file(READ ${LABELS} text)
  else()
    file(READ ${DIST}/${name} text)
  endif()
  foreach(s IN LISTS substitutions)
    string(REPLACE "=" ";" kv "${s}")
    list(GET kv 0 from)
    list(GET kv 1 to)
    string(REPLACE "{{${from}}}" "${to}" text "${text}")
  endforeach()
  file(WRITE ${outdir}/page_${name} "${text}")
  kv_embed(${name} "${path}" "${type}" false ${outdir}/page_${name})
endforeach()

file(WRITE ${OUT}.tmp "// Generated from web/dist by embed_page.cmake; do not edit.
#include \"server/page_assets.h\"

namespace kestrovane {
namespace {
${decls}
HttpPage::Asset make(const char* path, const char* type, const unsigned char* data, std::size_t size, bool immutable,
                     const unsigned char* gz, std::size_t gzSize) {
    return {path, type, std::string(reinterpret_cast<const char*>(data), size), immutable,
            std::string(reinterpret_cast<const char*>(gz), gzSize)};
}
}  // namespace

std::vector<HttpPage::Asset> pageAssets() {
    std::vector<HttpPage::Asset> assets;
${entries}    return assets;
}

}  // namespace kestrovane
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
