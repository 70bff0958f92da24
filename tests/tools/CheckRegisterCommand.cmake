# vellhost register --dry-run against the built product: what the agent was given, printed in full except for the
# password, which reaches the plug-in from the environment or standard input and appears nowhere in the output.
# Called by ctest with VELLHOST, PLUGIN and EMULATOR.
set(password "Tr0ub4dor&3-xyzzy")
include(${CMAKE_CURRENT_LIST_DIR}/VellhostChecks.cmake)

macro(run_register)
  run_vellhost(register ${ARGN})
endmacro()

function(expect_no_password)
  string(FIND "${out}${err}" "${password}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the password appears in the output")
  endif()
  # Nor any longer piece of it.
  string(SUBSTRING "${password}" 0 8 head)
  string(SUBSTRING "${password}" 8 -1 tail)
  foreach(part "${head}" "${tail}")
    string(FIND "${out}${err}" "${part}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "a piece of the password appears in the output: [${part}]")
    endif()
  endforeach()
endfunction()

# From an environment variable, with the plug-in's trace at its most detailed level.
set(ENV{VELLHOST_REGISTER_TEST_PASSWORD} "${password}")
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --port 5070 --user alice --uri-param rinstance=7f3a
             --password-env VELLHOST_REGISTER_TEST_PASSWORD --agent-name register-test-agent --trace 5)
expect_code(0)
expect_no_password()
foreach(line
    "agent name: register-test-agent\n"
    "account: 192.0.2.7:5070 UDP, user name \"alice\", URI parameter \"rinstance=7f3a\", password ********\n"
    "Register: S_OK (0x00000000)\n"
    "agent: AddNetAgent(0, 0, 3, \"register-test-agent\") -> 0x"
    "486 document: 71 bytes (start line 23, headers 48, body 0) -> 0x"
    "    SIP/2.0 486 Busy Here\\r\\n\n    User-Agent: Varno(R) Lumetra Vell Plugin Agent\\r\\n\n"
    "register generator: SipAgentAddRegisterGenerator(agent 0x"
    "target: 192.0.2.7 (9 bytes), transport 0 (UDP), port 5070\n"
    "intervals: NAT keep-alive 30, retransmit 30\n"
    "    REGISTER sip:192.0.2.7 SIP/2.0\\r\\n\n    Via: SIP/2.0/UDP "
    ";transport=UDP;rinstance=7f3a>\\r\\n\n    To: <sip:alice@192.0.2.7>\\r\\n\n"
    "    Expires: 3600\\r\\n\n"
    "    Content-Length: 0\\r\\n\n    \\r\\n\n"
    "credential: type 1, 2 parts, user name \"alice\" (5 bytes), password ******** -> 0x"
    "filter: SipAgentAddFilter(agent 0x"
    ", 0, 1, action {document 0x"
    ", 4}, 0, 6, \"INVITE\") -> 0x"
    "start: StartAgent(agent 0x"
    "UnRegister: S_OK (0x00000000)\n"
    "agent items left: 0\n"
    "DllCanUnloadNow: S_OK (0x00000000)\n"
    "  4  SipServerUserName: alice\n")
  expect_in(out "${line}")
endforeach()

# From standard input, one line; TCP.
set(input "${CMAKE_CURRENT_BINARY_DIR}/vellhost-register-password.txt")
file(WRITE "${input}" "${password}\n")
run_register(--dry-run ${PLUGIN} --server 127.0.0.1 --transport tcp --user bob --password-stdin --trace 5
             INPUT "${input}")
file(REMOVE "${input}")
expect_code(0)
expect_no_password()
expect_in(out "account: 127.0.0.1:5060 TCP, user name \"bob\", URI parameter (none), password ********\n")
expect_in(out "    Contact: <sip:bob@")
expect_in(out ";transport=TCP;>\\r\\n\n")
expect_in(out "credential: type 1, 2 parts, user name \"bob\" (3 bytes), password ********")

# Never from the command line, and the refusal does not repeat it.
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice "--password=${password}")
expect_code(2)
expect_no_password()
expect_in(err "a password is not taken from the command line")
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice --password "${password}")
expect_code(2)
expect_no_password()

# The account options are those of every command that registers one.
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice --password-stdin --port 0)
expect_code(2)
expect_in(err "--port takes 1 to 65535")
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice --password-stdin --uri rinstance=7f3a)
expect_code(2)
expect_in(err "unknown option --uri")

# Only a dry run is offered, and the password must come from exactly one place.
run_register(${PLUGIN} --server 192.0.2.7 --user alice --password-stdin)
expect_code(2)
expect_in(err "only --dry-run is supported")
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice)
expect_code(2)
expect_in(err "exactly one of --password-env VAR and --password-stdin")
unset(ENV{VELLHOST_REGISTER_TEST_UNSET})
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user alice --password-env VELLHOST_REGISTER_TEST_UNSET)
expect_code(1)
expect_in(err "the variable VELLHOST_REGISTER_TEST_UNSET is not set")

# A refusal by the plug-in is shown with what the agent got: nothing.
run_register(--dry-run ${PLUGIN} --server 192.0.2.7 --user "alice\tx" --password-env VELLHOST_REGISTER_TEST_PASSWORD)
expect_code(1)
expect_no_password()
expect_in(out "Register: E_INVALID_PARAMETERS (0x80042002)\nthe agent was given:\nUninitialize")
