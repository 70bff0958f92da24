# What the vellhost check scripts share: running the program (under EMULATOR on the win32 build) and checking its
# exit code and output. Included by the Check*.cmake scripts, which ctest calls with VELLHOST, PLUGIN and EMULATOR.

# run_vellhost(ARGS... [INPUT FILE]): sets code, out and err in the caller's scope, CR LF folded to LF.
function(run_vellhost)
  cmake_parse_arguments(R "" "INPUT" "" ${ARGN})
  set(input_args)
  if(R_INPUT)
    set(input_args INPUT_FILE ${R_INPUT})
  endif()
  execute_process(COMMAND ${EMULATOR} ${VELLHOST} ${R_UNPARSED_ARGUMENTS} ${input_args}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  set(code "${code}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_code want)
  if(NOT code STREQUAL "${want}")
    message(FATAL_ERROR "exit code ${code}, expected ${want}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

function(expect_in text what)
  string(FIND "${${text}}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing in ${text}: [${what}]\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

function(expect_not_in text what)
  string(FIND "${${text}}" "${what}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "unexpected in ${text}: [${what}]\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()
