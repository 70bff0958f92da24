# vellhost lifecycle against the built product: the four calls in order with their results by name and value, a
# line for each poll of a stop wait, nothing left with the agent, and the password nowhere in the output. Called by
# ctest with VELLHOST, PLUGIN and EMULATOR.
set(password "n0t-in-any-output")
set(input ${CMAKE_CURRENT_BINARY_DIR}/vellhost_lifecycle_password.txt)
include(${CMAKE_CURRENT_LIST_DIR}/VellhostChecks.cmake)

macro(run_lifecycle)
  run_vellhost(lifecycle ${ARGN})
endmacro()

set(wait
"  StopAgent: waiting for the agent to stop
  waiting for the agent to stop: poll 1
  waiting for the agent to stop: poll 2
  waiting for the agent to stop: poll 3
  the stop wait ended after 3 poll(s)
")

# The password from a variable; an agent that needs two more polls after each stop and reports a generator error.
set(ENV{VELL_LIFECYCLE_PASSWORD} "${password}")
run_lifecycle(${PLUGIN} --server 127.0.0.1 --user alice --password-env VELL_LIFECYCLE_PASSWORD --stop-polls 2
              --reason 2 --generator-error 5 --trace 4)
unset(ENV{VELL_LIFECYCLE_PASSWORD})
expect_code(0)
expect_in(out "Register 127.0.0.1:5060 UDP as alice\nRegister: S_OK (0x00000000)\n")
expect_in(out "after Register, the agent holds 1 agent(s), 1 document(s), 1 generator(s), 1 credential(s), 1 filter(s); 1 started\n")
expect_in(out "QueryVellStatus: S_OK (0x00000000)\n  VellReason 2, GenErrorCode 0x80040005, NotificationData null\n")
expect_in(out "ReRegister: stop, wait, start\n${wait}ReRegister: S_OK (0x00000000)\n")
expect_in(out "UnRegister: stop, wait, remove everything\n${wait}UnRegister: S_OK (0x00000000)\n")
expect_in(out "after UnRegister, the agent holds nothing\n")
expect_in(out "after the release, the agent holds nothing\nDllCanUnloadNow: S_OK (0x00000000)\n")
expect_in(out "  4  UnRegister StopAgent state 1 took 500 milliseconds\n")
expect_in(out "  4  UnRegister NetAgentRemoveGenerator 0 milliseconds\n")
expect_not_in(out "${password}")
expect_not_in(err "${password}")

# The password from standard input; an agent that stops at once still shows its one poll.
file(WRITE ${input} "${password}\n")
run_lifecycle(${PLUGIN} --server 127.0.0.1 --port 5070 --transport tcp --user bob --uri-param line=1 --password-stdin
              INPUT ${input})
file(REMOVE ${input})
expect_code(0)
expect_in(out "Register 127.0.0.1:5070 TCP as bob\nRegister: S_OK (0x00000000)\n")
expect_in(out "  VellReason 0, GenErrorCode 0x00000000, NotificationData null\n")
expect_in(out "  waiting for the agent to stop: poll 1\n  the stop wait ended after 1 poll(s)\nReRegister: S_OK (0x00000000)\n")
expect_in(out "UnRegister: S_OK (0x00000000)\n")
expect_not_in(out "${password}")

# A Register that fails ends the run there, with nothing left behind.
run_lifecycle(${PLUGIN} --server vell-lifecycle.invalid --user alice --password-env VELL_LIFECYCLE_UNSET)
expect_code(1)
expect_in(err "the variable VELL_LIFECYCLE_UNSET is not set")
set(ENV{VELL_LIFECYCLE_PASSWORD} "${password}")
run_lifecycle(${PLUGIN} --server vell-lifecycle.invalid --user alice --password-env VELL_LIFECYCLE_PASSWORD)
unset(ENV{VELL_LIFECYCLE_PASSWORD})
expect_code(1)
expect_in(out "Register: E_ADDRESS_RESOLUTION (0x80043006)\nafter Register, the agent holds nothing\n")
expect_not_in(out "ReRegister")
expect_in(out "DllCanUnloadNow: S_OK (0x00000000)\n")

# Refusals.
run_lifecycle(${PLUGIN} --server 127.0.0.1 --user alice --password "${password}")
expect_code(2)
expect_in(err "a password is not taken from the command line")
expect_not_in(out "Register")
run_lifecycle(${PLUGIN} --user alice --password-stdin)
expect_code(2)
expect_in(err "--server is required")
run_lifecycle(${PLUGIN} --server 127.0.0.1 --user alice)
expect_code(2)
expect_in(err "exactly one of --password-env VAR and --password-stdin")
# Numbers are decimal, as in every other command: a base prefix is a mistake, not another base.
run_lifecycle(${PLUGIN} --server 127.0.0.1 --user alice --password-env VELL_LIFECYCLE_PASSWORD --reason 0x2)
expect_code(2)
expect_in(err "--reason needs a number")
expect_not_in(out "Register")
