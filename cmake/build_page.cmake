# Builds the page (ui/) into a folder of the build tree, never into the source tree. Run by the
# build (cmake -P) whenever a file of ui/ changes:
#   cmake -DUI_DIR=<ui/> -DWORK_DIR=<build>/page -DNPM=<npm> -P build_page.cmake
# WORK_DIR receives a copy of ui/ without node_modules/ and dist/, its own node_modules/ (npm ci,
# run again only when package-lock.json changes) and the built page in WORK_DIR/dist.
cmake_minimum_required(VERSION 3.25)
foreach(var UI_DIR WORK_DIR NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${WORK_DIR}")

# The locked dependencies: installed again only when the lock file differs from the one that
# made WORK_DIR/node_modules.
set(installed_lock "${WORK_DIR}/node_modules/.ombrix-installed-lock.json")
set(need_install TRUE)
if(EXISTS "${installed_lock}")
  file(SHA256 "${UI_DIR}/package-lock.json" wanted)
  file(SHA256 "${installed_lock}" installed)
  if(wanted STREQUAL installed)
    set(need_install FALSE)
  endif()
endif()
file(COPY "${UI_DIR}/package.json" "${UI_DIR}/package-lock.json" DESTINATION "${WORK_DIR}")
if(need_install)
  message(STATUS "Installing the page's locked dependencies (npm ci) in ${WORK_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WORK_DIR} (${result}): the page's dependencies come "
                        "from the npm registry, which must be reachable for the first build")
  endif()
  file(COPY_FILE "${UI_DIR}/package-lock.json" "${installed_lock}")
endif()

# The sources, afresh: a file deleted from ui/ must not linger in the copy.
file(GLOB top_entries LIST_DIRECTORIES true RELATIVE "${UI_DIR}" "${UI_DIR}/*" "${UI_DIR}/.*")
foreach(entry IN LISTS top_entries)
  if(entry MATCHES "^(\\.|\\.\\.|node_modules|dist|package\\.json|package-lock\\.json)$")
    continue()
  endif()
  file(REMOVE_RECURSE "${WORK_DIR}/${entry}")
  file(COPY "${UI_DIR}/${entry}" DESTINATION "${WORK_DIR}")
endforeach()

execute_process(
  COMMAND "${NPM}" run build
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page's build (npm run build in ${WORK_DIR}) failed (${result})")
endif()
