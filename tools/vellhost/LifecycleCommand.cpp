// vellhost lifecycle: binds the plug-in to a recording agent and runs one registration's whole life in order:
// Register, QueryVellStatus, ReRegister, UnRegister, release. Each call prints its result by name and value, and
// every poll the plug-in makes while it waits for the agent to stop prints a line, since such a wait may take up to
// a minute.
//
// As with vellhost register, the password comes from an environment variable or from standard input, never from
// the command line, and is never printed.
#include "agent/recording/RecordingAgent.h"
#include "platform/Bstr.h"
#include "platform/TraceSession.h"
#include "plugin/IVell.h"
#include "tools/vellhost/Account.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/CommandLine.h"
#include "tools/vellhost/HostBinding.h"
#include "tools/vellhost/HostModule.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kUsage[] =
    "usage: vellhost lifecycle [MODULE] --server HOST --user NAME (--password-env VAR | --password-stdin)\n"
    "                          [--port N] [--transport udp|tcp] [--uri-param PARAM] [--agent-name NAME]\n"
    "                          [--stop-polls N] [--reason N] [--generator-error N] [--trace LEVEL]\n"
    "  --stop-polls N       the recording agent reports 'not stopped yet' for N polls after each stop\n"
    "  --reason N           the rouse reason it reports to QueryVellStatus\n"
    "  --generator-error N  the generator error it reports\n";

// The recording agent, telling the user about each poll of a stop wait as it arrives.
class CProgressAgent : public CRecordingAgent {
protected:
    // Follows a stop wait as a small state machine: kStopAgent opens it, each kAgentGetStatus
    // within it counts as a poll, and the first other call closes it. The sequence stop, status,
    // status, start prints polls 1 and 2 and then "ended after 2 poll(s)". A status call outside a
    // wait prints nothing.
    void OnCall(Op op) override
    {
        if (op == kStopAgent) {
            m_bWaiting = true;
            m_polls = 0;
            std::printf("  StopAgent: waiting for the agent to stop\n");
        } else if (op == kAgentGetStatus && m_bWaiting) {
            ++m_polls;
            std::printf("  waiting for the agent to stop: poll %u\n", m_polls);
        } else if (m_bWaiting) {
            m_bWaiting = false;
            std::printf("  the stop wait ended after %u poll(s)\n", m_polls);
        }
        // Without the flush, output to a pipe or file would stay in the buffer and the progress
        // lines would appear only after the wait.
        std::fflush(stdout);
    }

private:
    // True from a StopAgent until the first call that is neither a stop nor a status query.
    bool m_bWaiting = false;
    // Polls since the latest StopAgent, which sets it back to 0.
    unsigned m_polls = 0;
};

// The parsed command line. The zeros are the defaults for options not given; for traceLevel, 0
// means no trace, a value the parser does not accept from the user.
struct CLifecycleOptions {
    std::string path;
    CAccountOptions account;
    unsigned long stopPolls = 0;
    unsigned long reason = 0;
    unsigned long generatorError = 0;
    unsigned long traceLevel = 0;
};

// Prints the problem above the full usage text and returns 2, which ParseOptions passes on and
// RunLifecycle returns as the exit code.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellhost lifecycle: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// 0 when the options are complete, else the exit code of the usage message already printed.
int ParseOptions(const std::vector<std::string>& args, CLifecycleOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Gives false both for a missing value and for one out of range, so each option needs a
        // single message that fits both cases.
        auto number = [&](unsigned long low, unsigned long high, unsigned long& out) {
            std::string text;
            return TakeValue(args, i, text) && ParseNumber(text, low, high, out);
        };
        std::string problem;
        // The account options are tried first. kBad ends the parse with the problem it filled in,
        // kTaken means the argument is dealt with, and anything else falls through to this
        // command's own options.
        AccountOption account = ParseAccountOption(args, i, options.account, problem);
        if (account == AccountOption::kBad)
            return Usage(problem);
        if (account == AccountOption::kTaken)
            continue;
        if (option == "--stop-polls") {
            if (!number(0, 1000, options.stopPolls))
                return Usage("--stop-polls must be 0 to 1000");
        } else if (option == "--reason") {
            if (!number(0, ULONG_MAX, options.reason))
                return Usage("--reason needs a number");
        } else if (option == "--generator-error") {
            if (!number(0, ULONG_MAX, options.generatorError))
                return Usage("--generator-error needs a number");
        } else if (option == "--trace") {
            if (!number(1, 5, options.traceLevel))
                return Usage("the trace level must be 1 to 5");
        } else if (!option.empty() && option[0] == '-') {
            return Usage("unknown option " + option);
        } else if (options.path.empty()) {
            // The first argument that is no option is the module; a second one is refused below.
            options.path = option;
        } else {
            return Usage("only one module may be given");
        }
    }
    // Options may come in any order, so what is missing can be told only after the last argument.
    std::string missing = MissingAccountOption(options.account);
    if (!missing.empty())
        return Usage(missing);
    if (options.path.empty())
        options.path = CHostModule::DefaultPath();
    return 0;
}

// Prints one line about what the agent still holds. The text in when opens the sentence, as in
// "after Register, the agent holds nothing".
void PrintHeld(const char* when, const CRecordingAgent& agent)
{
    CRecordingAgent::CLedger held = agent.Held();
    if (held.Empty()) {
        std::printf("%s, the agent holds nothing\n", when);
        return;
    }
    std::printf("%s, the agent holds %u agent(s), %u document(s), %u generator(s), %u credential(s), %u filter(s); "
                "%u started\n",
                when, static_cast<unsigned>(held.agents.size()), static_cast<unsigned>(held.documents.size()),
                static_cast<unsigned>(held.generators.size()), static_cast<unsigned>(held.credentials.size()),
                static_cast<unsigned>(held.filters.size()), static_cast<unsigned>(held.started.size()));
}

// Runs the four calls on a bound object; true when each succeeded and nothing is left with the agent.
bool RunCalls(CPluginBinding& binding, CProgressAgent& agent, const CAccountOptions& account,
              CSecretText& password)
{
    // Only a failed Register ends the sequence early. After that, ok gathers the results while the
    // calls go on, so UnRegister still gets to clean up when QueryVellStatus or ReRegister has
    // failed. Report stands to the left of && so that it runs, and prints, even when ok is already
    // false.
    IVell* vell = binding.Vell();
    std::printf("Register %s:%u %s as %s\n", account.server.c_str(), account.port,
                account.transport == ZUN_TCP ? "TCP" : "UDP", account.user.c_str());
    HRESULT hr = RegisterAccount(vell, account, password);
    bool ok = binding.Report("Register", hr);
    // The recorded credential holds the password: the log of calls goes at once.
    agent.ClearCalls();
    PrintHeld("after Register", agent);
    if (!ok)
        return false;

    // The outputs start with defined values and are printed only when the call succeeded.
    ZUN_AGENT_VELL_REQUEST reason = ZUN_AGENT_NO_REQUEST;
    ULONG generatorError = 0;
    CBstr notification;
    hr = vell->QueryVellStatus(&reason, &generatorError, notification.Put());
    ok = binding.Report("QueryVellStatus", hr) && ok;
    if (SUCCEEDED(hr)) {
        // A null string is shown as "null" because BstrToUtf8 would turn it into empty text, the
        // same as for an empty string.
        std::printf("  VellReason %d, GenErrorCode 0x%08X, NotificationData %s\n", static_cast<int>(reason),
                    static_cast<unsigned>(generatorError),
                    notification ? BstrToUtf8(notification.Get()).c_str() : "null");
    }

    std::printf("ReRegister: stop, wait, start\n");
    // Flushed before the call, so the heading is visible while ReRegister blocks in its stop wait.
    std::fflush(stdout);
    ok = binding.Report("ReRegister", vell->ReRegister()) && ok;

    std::printf("UnRegister: stop, wait, remove everything\n");
    std::fflush(stdout);
    ok = binding.Report("UnRegister", vell->UnRegister()) && ok;
    PrintHeld("after UnRegister", agent);
    // Success codes alone are not enough: an object left with the agent after UnRegister makes the
    // run fail.
    return ok && agent.Held().Empty();
}

int RunLifecycle(const std::vector<std::string>& args)
{
    // Looked for before the options are parsed, so --help works without the required account
    // options. The text goes to standard output with exit code 0, unlike the usage after an error.
    for (const std::string& arg : args) {
        if (arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
    }
    CLifecycleOptions options;
    if (int code = ParseOptions(args, options))
        return code;
    CSecretText password;
    // The password is read before the trace is started and the plug-in loaded, so a bad password
    // source ends the command with neither begun.
    if (!ReadPassword("lifecycle", options.account, password))
        return 1;

    CTraceCapture trace;
    if (options.traceLevel && !trace.Start(static_cast<int>(options.traceLevel))) {
        std::fprintf(stderr, "vellhost lifecycle: cannot make a file for the trace\n");
        return 1;
    }

    // Both start as failures, so a step that is not reached, such as the calls after a failed
    // Bind, cannot give exit code 0.
    bool ok = false;
    HRESULT unload = E_FAIL;
    {
        // Declared first in this block and therefore destroyed last: the binding and the agent are
        // gone before the plug-in is unloaded.
        CHostModule module;
        std::string error;
        if (!module.Load(options.path, error)) {
            std::fprintf(stderr, "vellhost lifecycle: cannot load %s: %s\n", options.path.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\nagent name: %s\n", module.Path().c_str(), options.account.agentName.c_str());

        CComPtr<CProgressAgent> agent;
        agent.Attach(new CProgressAgent);
        // The agent gets its simulated behaviour before Bind, so it is in place for the first call
        // the plug-in makes.
        agent->SetPollsUntilStopped(static_cast<unsigned>(options.stopPolls));
        agent->SetReason(static_cast<ULONG>(options.reason));
        agent->SetGeneratorError(static_cast<ULONG>(options.generatorError));
        {
            // This inner block ends the binding's life, and with it the release, before the checks
            // that follow.
            CPluginBinding binding(stdout);
            if (binding.Bind(module.Exports(), agent.Get(), options.account.agentName))
                ok = RunCalls(binding, *agent.Get(), options.account, password);
            // A registration left behind by a failed call is torn down by the release itself.
        }
        // Asked once more after the release, and what is left now counts against the result even
        // if every call succeeded.
        PrintHeld("after the release", *agent.Get());
        ok = ok && agent->Held().Empty();
        agent.Release();
        // Asked after the plug-in object is released, since a live object is a reason to stay
        // loaded, and while the module is still loaded, since the export is code inside it.
        unload = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s\n", HResultText(unload).c_str());
    }
    // The calls are over, so the password is wiped here and does not stay in memory while the
    // trace is read and printed.
    password.Wipe();

    if (options.traceLevel) {
        // The module's block has closed, so the trace includes what the plug-in wrote during its
        // detach.
        std::vector<std::pair<int, std::string>> lines = trace.Finish();
        std::printf("trace at level %lu: %u line(s)\n", options.traceLevel, static_cast<unsigned>(lines.size()));
        for (const auto& line : lines)
            std::printf("  %d  %s\n", line.first, line.second.c_str());
    }
    // Compared with S_OK and not tested with SUCCEEDED, because S_FALSE, the answer for "not yet",
    // is a success code too. Four good calls followed by S_FALSE therefore give exit code 1.
    return ok && unload == S_OK ? 0 : 1;
}

const CCommand kLifecycle({"lifecycle", "lifecycle [MODULE] --server HOST --user NAME (--password-env VAR | "
                           "--password-stdin) [--stop-polls N] ... (--help for all)",
                           "run Register, QueryVellStatus, ReRegister and UnRegister against a recording agent",
                           RunLifecycle});

}  // namespace
