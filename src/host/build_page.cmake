# Builds the page (frontend/) with npm into a folder of the build tree and embeds it.
#   cmake -DFRONTEND=<frontend dir> -DDIST=<out dir> -DOUT=<file.cpp> -DNPM=<npm> -P build_page.cmake
# npm, and the tools it starts through "#!/usr/bin/env node", run on the Node found beside it.
get_filename_component(npm_dir ${NPM} DIRECTORY)
set(ENV{PATH} "${npm_dir}:$ENV{PATH}")
set(lock ${FRONTEND}/package-lock.json)
set(stamp ${FRONTEND}/node_modules/.package-lock.json)
if(NOT EXISTS ${stamp} OR ${lock} IS_NEWER_THAN ${stamp})
  message(STATUS "frontend: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed; run scripts/bootstrap")
  endif()
endif()
execute_process(COMMAND ${NPM} run --silent build -- --outDir ${DIST} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: the page build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${DIST} -DOUT=${OUT} -DFUNCTION=PageAssets
                -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: embedding the page failed")
endif()
