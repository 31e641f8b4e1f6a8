# Runs PROGRAM with ARGS (blank-separated) and writes what it prints to
# OUTPUT (cmake -P): how the build makes the files the program writes about
# itself (its completion scripts and its manual page). A failure fails the
# build with the program's message, and leaves no OUTPUT behind.
separate_arguments(args UNIX_COMMAND "${ARGS}")
# What the builder's environment holds for the tool is not the build's.
foreach(variable DMTAVLIN_DB DMTAVLIN_USER DMTAVLIN_WAIT)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "'${PROGRAM} ${ARGS}' failed (${result}): ${errors}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
