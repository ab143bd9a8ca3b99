# Writes the short commit of the checkout SOURCE to OUTPUT, which keeps its time when the commit has
# not changed, so that nothing that depends on it is rebuilt. Run at every build.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${commit}\n")
