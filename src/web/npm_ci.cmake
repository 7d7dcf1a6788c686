# cmake -DDIR=<npm project> -DNPM=<npm> [-DARGS=<more npm ci arguments>] -P npm_ci.cmake
# Runs `npm ci` in DIR when its package-lock.json is newer than the install
# in DIR/node_modules. Every build tree shares that node_modules, so the test
# is on the install itself, not on a stamp of this tree.
set(marker ${DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${marker} OR ${DIR}/package-lock.json IS_NEWER_THAN ${marker})
  message(STATUS "npm ci in ${DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error ${ARGS}
    WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
  file(TOUCH ${marker})
endif()
