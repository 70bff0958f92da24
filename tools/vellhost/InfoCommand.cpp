// vellhost info: loads the plug-in, shows its descriptor and whether it may be unloaded, and optionally what it
// traced meanwhile.
#include "platform/Bstr.h"
#include "tools/vellhost/Command.h"
#include "tools/vellhost/CommandLine.h"
#include "tools/vellhost/HostModule.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Returns 2, the code for a wrong command line, so that callers can print and return in one
// statement; failures at run time give 1.
int Usage(const char* problem)
{
    std::fprintf(stderr, "vellhost info: %s\nusage: vellhost info [MODULE] [--trace LEVEL]\n", problem);
    return 2;
}

int RunInfo(const std::vector<std::string>& args)
{
    std::string path;
    // 0 means no trace was asked for; ParseNumber's range of 1 to 5 keeps a user from giving it.
    int traceLevel = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--trace") {
            std::string v;
            unsigned long level = 0;
            if (!TakeValue(args, i, v))
                return Usage("--trace needs a level");
            if (!ParseNumber(v, 1, 5, level))
                return Usage("the trace level must be 1 to 5");
            traceLevel = static_cast<int>(level);
        } else if (!args[i].empty() && args[i][0] == '-') {
            return Usage(("unknown option " + args[i]).c_str());
        } else if (path.empty()) {
            path = args[i];
        } else {
            return Usage("only one module may be given");
        }
    }
    if (path.empty())
        path = CHostModule::DefaultPath();

    CTraceCapture trace;
    if (traceLevel && !trace.Start(traceLevel)) {
        std::fprintf(stderr, "vellhost info: cannot make a file for the trace\n");
        return 1;
    }

    int exitCode = 0;
    {
        // The module lives in its own block so that its destructor unloads the plug-in before
        // trace.Finish below, and the lines traced during the detach are captured too.
        CHostModule module;
        std::string error;
        if (!module.Load(path, error)) {
            std::fprintf(stderr, "vellhost info: cannot load %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        std::printf("module: %s\n", module.Path().c_str());

        CBstr config;
        HRESULT hr = module.Exports().DllGetPluginConfig(config.Put());
        if (SUCCEEDED(hr)) {
            // The byte count is that of the BSTR itself, not of the UTF-8 text printed after it,
            // so the two may differ.
            std::printf("descriptor (%u bytes):\n%s", ::SysStringByteLen(config.Get()),
                        BstrToUtf8(config.Get()).c_str());
        } else {
            std::printf("descriptor: DllGetPluginConfig failed, %s\n", HResultText(hr).c_str());
            // A failed descriptor makes the exit code 1 but does not stop the command, so the
            // unload answer and the trace are still shown.
            exitCode = 1;
        }
        // Freed here, while the plug-in that supplied the string is still loaded.
        config.Free();

        // The answer is only shown: "must stay loaded" leaves the exit code as it is.
        hr = module.Exports().DllCanUnloadNow();
        std::printf("DllCanUnloadNow: %s (%s)\n", HResultText(hr).c_str(),
                    hr == S_OK ? "may be unloaded" : "must stay loaded");
    }

    if (traceLevel) {
        std::vector<std::pair<int, std::string>> lines = trace.Finish();
        std::printf("trace at level %d: %u line(s)\n", traceLevel, static_cast<unsigned>(lines.size()));
        for (const auto& line : lines)
            std::printf("  %d  %s\n", line.first, line.second.c_str());
    }
    return exitCode;
}

// Nothing refers to this object by name; constructing it at program start is what makes the
// command known to main.
const CCommand kInfo({"info", "info [MODULE] [--trace LEVEL]",
                      "show the plug-in's descriptor, whether it may be unloaded, and its trace", RunInfo});

}  // namespace
