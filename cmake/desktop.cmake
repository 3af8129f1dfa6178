# The desktop shell (GTK 3, WebKitGTK 4.1, dbusmenu for the tray) and the page's embedded assets.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# The build tool that turns a page build folder into a table of Brotli-compressed files.
add_executable(ombrix_embed_page_assets ${CMAKE_SOURCE_DIR}/tools/embed_page_assets.cpp)
target_compile_options(ombrix_embed_page_assets PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_embed_page_assets PRIVATE PkgConfig::BROTLI)

# ombrix_page_assets_library(TARGET PAGE_DIR): a library holding the page of PAGE_DIR, generated
# at build time (the build fails, naming the file, when the folder is missing or holds anything
# but index.html, one hashed script and one hashed stylesheet).
function(ombrix_page_assets_library target page_dir)
  if(NOT IS_DIRECTORY "${page_dir}")
    message(FATAL_ERROR "The page build folder ${page_dir} is missing. Build the page "
                        "(cd ui && npm ci && npm run build), point -DOMBRIX_PAGE_DIR at a built "
                        "page, or configure with -DOMBRIX_DESKTOP=OFF.")
  endif()
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${page_dir}/*")
  set(output ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ombrix_embed_page_assets "${page_dir}" ${output}
    DEPENDS ombrix_embed_page_assets ${page_files}
    COMMENT "Embedding the page of ${page_dir}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC ombrix_core)
endfunction()

ombrix_page_assets_library(ombrix_page_assets "${OMBRIX_PAGE_DIR}")

file(GLOB OMBRIX_DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/*.cpp)
add_library(ombrix_desktop STATIC ${OMBRIX_DESKTOP_SOURCES})
target_compile_options(ombrix_desktop PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_desktop PUBLIC ombrix_linux PkgConfig::DESKTOP PkgConfig::BROTLI)
if(OMBRIX_DEV_SERVER)
  target_compile_definitions(ombrix_desktop PRIVATE OMBRIX_DEV_SERVER)
endif()
# WebKit's inspector and WebDriver automation (`ombrix --automation`): development and test
# (Debug) builds only, never a Release build.
target_compile_definitions(ombrix_desktop PRIVATE
  $<$<AND:$<NOT:$<CONFIG:Release>>,$<OR:$<CONFIG:Debug>,$<BOOL:${OMBRIX_DEV_SERVER}>>>:OMBRIX_WEB_DEVELOPER_TOOLS>)
