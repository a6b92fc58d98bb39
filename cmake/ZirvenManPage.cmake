# Makes the manual page zirven(1) with help2man from the tool's own --help and
# --version, so that the page never disagrees with the tool. Run as a script:
#   cmake -DZIRVEN=<tool> -DHELP2MAN=<help2man> -DINCLUDE=<docs/zirven.h2m>
#         -DOUTPUT=<zirven.1> -P ZirvenManPage.cmake
# The subcommands' --help goes into a section of its own, written beside
# OUTPUT; INCLUDE adds the hand-written sections.

set(commands pack blob link list verify extract clean)
set(page "[COMMANDS]\nEach command takes \\fB\\-\\-help\\fR as well.\n")
foreach(command IN LISTS commands)
  execute_process(COMMAND "${ZIRVEN}" ${command} --help
    RESULT_VARIABLE result OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "zirven ${command} --help failed (${result}): ${err}")
  endif()
  # Shown as it is, in roff: backslashes and hyphens escaped, and no line
  # may start a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND page ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(WRITE "${output_dir}/zirven-commands.h2m" "${page}")

execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
    "--name=makes self-extracting launchers for Linux on x86-64 and aarch64"
    "--include=${output_dir}/zirven-commands.h2m" "--include=${INCLUDE}"
    "--output=${OUTPUT}" "${ZIRVEN}"
  RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "help2man failed (${result}): ${err}")
endif()
