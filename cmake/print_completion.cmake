# Writes the completion script the built tool prints for one shell.
#   cmake -DTOOL=path/to/ze-local -DSHELL_NAME=bash -DOUTPUT=file -P print_completion.cmake
# The tool reads a configuration before it runs a command; --config /dev/null
# (a name with no extension, which is never read) keeps the builder's own
# configuration, and a missing HOME, out of the build. The warning that it
# is not read is kept from the build's output unless the command fails.
execute_process(
  COMMAND "${TOOL}" --config /dev/null completion "${SHELL_NAME}"
  OUTPUT_FILE "${OUTPUT}"
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${TOOL} completion ${SHELL_NAME} failed: ${status}\n${errors}")
endif()
