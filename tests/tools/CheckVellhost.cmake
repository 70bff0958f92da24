# Runs one vellhost case and checks everything it must print. Called by ctest with VELLHOST, PLUGIN, EMULATOR, CASE.
include(${CMAKE_CURRENT_LIST_DIR}/VellhostChecks.cmake)
set(descriptor
"descriptor (706 bytes):
<?xml version=\"1.0\" standalone=\"no\" ?>
<plugin version=\"1\">
<service>
<serviceid>E8BD7F9A-B361-445a-AAD4-536819EDCBE3</serviceid>
<clsid>A5F11693-F923-4fb7-AFF3-BDDDB60507AB</clsid>
<iids>
<iid>6A667045-3D0A-4aaa-B2ED-B4F3719E07A9</iid>
</iids>
<optinguids>
<optinguid>ADA54029-100F-4baf-B1F7-C0F278BFD250</optinguid>
</optinguids>
</service>
</plugin>
DllCanUnloadNow: S_OK (0x00000000) (may be unloaded)
")

if(CASE STREQUAL "info")
  # The default module: the build tree's product.
  run_vellhost(info)
  expect_code(0)
  expect_in(out "${descriptor}")
  expect_not_in(out "trace at level")
elseif(CASE STREQUAL "info_trace")
  run_vellhost(info ${PLUGIN} --trace 4)
  expect_code(0)
  expect_in(out "${descriptor}")
  expect_in(out "trace at level 4: 1 line(s)\n  4  vell.dll 1.0.296.0 \n")
  # Level 4 holds back the entry traces of level 5.
  expect_not_in(out "DllGetPluginConfig(wchar_t **)")
  run_vellhost(info ${PLUGIN} --trace 5)
  expect_code(0)
  expect_in(out "  4  vell.dll 1.0.296.0 \n  5  long __stdcall DllGetPluginConfig(wchar_t **)\n")
elseif(CASE STREQUAL "bind")
  run_vellhost(bind ${PLUGIN} --agent-name bind-test-agent)
  expect_code(0)
  expect_in(out "agent name: bind-test-agent\n")
  foreach(step DllGetClassObject CreateInstance "QueryInterface(IVell)" Initialize GetRealms SetRealms Uninitialize)
    expect_in(out "${step}: S_OK (0x00000000)\n")
  endforeach()
  expect_in(out "realms asked for: 1 (the network agent)\n")
  expect_in(out "agent calls while bound: 0\n")
  expect_in(out "DllCanUnloadNow: S_OK (0x00000000)\n")
  run_vellhost(bind ${PLUGIN} --agent-name)
  expect_code(2)
  expect_in(err "--agent-name needs a name")
elseif(CASE STREQUAL "help")
  run_vellhost(help)
  expect_code(0)
  expect_in(out "info [MODULE] [--trace LEVEL]")
elseif(CASE STREQUAL "unknown")
  run_vellhost(no-such-command)
  expect_code(2)
  expect_in(err "unknown command 'no-such-command'")
  run_vellhost()
  expect_code(2)
  expect_in(err "usage: vellhost COMMAND")
elseif(CASE STREQUAL "bad_level")
  run_vellhost(info ${PLUGIN} --trace 9)
  expect_code(2)
  expect_in(err "the trace level must be 1 to 5")
  run_vellhost(info ${PLUGIN}.missing)
  expect_code(1)
  expect_in(err "cannot load")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
