# The desktop shell (GTK 3, WebKitGTK 4.1, dbusmenu for the tray) and the page's embedded assets.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# The build tool that turns a page build folder into a table of Brotli-compressed files.
add_executable(ombrix_embed_page_assets ${CMAKE_SOURCE_DIR}/tools/embed_page_assets.cpp)
target_compile_options(ombrix_embed_page_assets PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_embed_page_assets PRIVATE PkgConfig::BROTLI)

# ombrix_page_assets_library(TARGET PAGE_DIR [BUILT_BY FILE]): a library holding the page of
# PAGE_DIR, generated at build time (the build fails, naming the file, when the folder is missing or
# holds anything but index.html, one hashed script and one hashed stylesheet). BUILT_BY names the
# output of the command that builds PAGE_DIR during the build, when the page is not there yet.
function(ombrix_page_assets_library target page_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BUILT_BY" "")
  if(arg_BUILT_BY)
    set(page_files ${arg_BUILT_BY})
  else()
    if(NOT IS_DIRECTORY "${page_dir}")
      message(FATAL_ERROR "The page build folder ${page_dir} is missing. Point -DOMBRIX_PAGE_DIR "
                          "at a built page, leave it empty for the build to build ui/, or "
                          "configure with -DOMBRIX_DESKTOP=OFF.")
    endif()
    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${page_dir}/*")
  endif()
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

# ombrix_bridge_script_library(TARGET SCRIPT [BUILT_BY FILE]): a library defining kBridgeScript
# (desktop/bridge_script.hpp) as the text of SCRIPT, the page build's bridge.js, generated at build
# time. BUILT_BY names the output of the command that builds it during the build.
function(ombrix_bridge_script_library target script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BUILT_BY" "")
  if(NOT arg_BUILT_BY AND NOT EXISTS "${script}")
    message(FATAL_ERROR "The shell's script ${script} is missing: the page's build (npm run build "
                        "in ui/) writes it beside index.html.")
  endif()
  set(output ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ombrix_embed_page_assets --bridge "${script}" ${output}
    DEPENDS ombrix_embed_page_assets ${script} ${arg_BUILT_BY}
    COMMENT "Embedding the shell's script ${script}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC ombrix_core)
endfunction()

# The page the window embeds: a page built elsewhere when -DOMBRIX_PAGE_DIR names one, otherwise
# the build builds ui/ itself, into page/ of the build folder (npm ci, then the page's build), and
# again whenever a file of ui/ changes. The page build's bridge.js, the script the window injects
# before the page's own, is embedded apart (ombrix_bridge_script, linked into the desktop library,
# so the suites that serve a page of their own inject the real script too).
if(OMBRIX_PAGE_DIR)
  ombrix_page_assets_library(ombrix_page_assets "${OMBRIX_PAGE_DIR}")
  ombrix_bridge_script_library(ombrix_bridge_script "${OMBRIX_PAGE_DIR}/bridge.js")
else()
  set(page_work_dir ${CMAKE_BINARY_DIR}/page)
  set(ui_dir ${CMAKE_SOURCE_DIR}/ui)
  find_program(OMBRIX_NPM npm)
  find_program(OMBRIX_NODE node)
  set(node_version "")
  if(OMBRIX_NODE)
    execute_process(COMMAND "${OMBRIX_NODE}" --version OUTPUT_VARIABLE node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
  endif()
  if(NOT OMBRIX_NPM OR NOT OMBRIX_NODE OR node_version VERSION_LESS 20.19)
    message(FATAL_ERROR "Building the window's page needs node 20.19 or newer and npm (found: "
                        "node '${node_version}', npm '${OMBRIX_NPM}'); scripts/setup installs "
                        "them. Or point -DOMBRIX_PAGE_DIR at a page built elsewhere, or configure "
                        "with -DOMBRIX_DESKTOP=OFF for the headless program alone.")
  endif()
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui_dir}/src/* ${ui_dir}/scripts/*)
  file(GLOB ui_top_files CONFIGURE_DEPENDS ${ui_dir}/*.json ${ui_dir}/*.ts ${ui_dir}/*.js
       ${ui_dir}/*.html)
  set(page_index ${page_work_dir}/dist/index.html)
  set(page_bridge ${page_work_dir}/dist/bridge.js)
  add_custom_command(
    OUTPUT ${page_index} ${page_bridge}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ui_dir} -DWORK_DIR=${page_work_dir} -DNPM=${OMBRIX_NPM}
            -P ${CMAKE_SOURCE_DIR}/cmake/build_page.cmake
    DEPENDS ${ui_sources} ${ui_top_files} ${CMAKE_SOURCE_DIR}/cmake/build_page.cmake
    COMMENT "Building the page (ui/) into ${page_work_dir}/dist"
    USES_TERMINAL
    VERBATIM)
  ombrix_page_assets_library(ombrix_page_assets ${page_work_dir}/dist BUILT_BY ${page_index})
  ombrix_bridge_script_library(ombrix_bridge_script ${page_bridge} BUILT_BY ${page_index})
endif()

file(GLOB OMBRIX_DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/*.cpp)
add_library(ombrix_desktop STATIC ${OMBRIX_DESKTOP_SOURCES})
target_compile_options(ombrix_desktop PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_desktop PUBLIC ombrix_commands ombrix_update ombrix_linux ombrix_bridge_script PkgConfig::DESKTOP
                                            PkgConfig::BROTLI)
if(OMBRIX_DEV_SERVER)
  target_compile_definitions(ombrix_desktop PRIVATE OMBRIX_DEV_SERVER)
endif()
# WebKit's inspector and WebDriver automation (`ombrix --automation`): development and test
# (Debug) builds only, never a Release build.
target_compile_definitions(ombrix_desktop PRIVATE
  $<$<AND:$<NOT:$<CONFIG:Release>>,$<OR:$<CONFIG:Debug>,$<BOOL:${OMBRIX_DEV_SERVER}>>>:OMBRIX_WEB_DEVELOPER_TOOLS>)
