// vellhost: a small host for the plug-in. Each command lives in its own file and registers itself (Command.h).
#include "tools/vellhost/Command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The commands register during static initialization, whose order across source files is not
// fixed, so the list is sorted by name for a steady display. The sort works on a copy and leaves
// the registry alone.
std::vector<CCommandInfo> Sorted()
{
    std::vector<CCommandInfo> commands = CCommand::All();
    std::sort(commands.begin(), commands.end(),
              [](const CCommandInfo& a, const CCommandInfo& b) { return std::strcmp(a.name, b.name) < 0; });
    return commands;
}

void PrintUsage(std::FILE* out)
{
    std::fprintf(out, "usage: vellhost COMMAND [ARGS...]\n\ncommands:\n");
    std::fprintf(out, "  %-40s %s\n", "help", "show this list");
    std::fprintf(out, "  %-40s %s\n", "--version", "print the version");
    for (const CCommandInfo& c : Sorted())
        std::fprintf(out, "  %-40s %s\n", c.usage, c.summary);
}

}  // namespace

int main(int argc, char** argv)
{
    // A missing command is an error, so the list goes to standard error with code 2; when asked
    // for with help it goes to standard output with code 0.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--version" || name == "version") {
        std::printf("vellhost %s\n", VELL_VERSION_TEXT);
        return 0;
    }
    if (name == "help" || name == "--help" || name == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    // The command gets only what follows its name: "vellhost info a.so --trace 2" passes "a.so",
    // "--trace" and "2". Its return value becomes the exit code.
    for (const CCommandInfo& c : CCommand::All()) {
        if (name == c.name)
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "vellhost: unknown command '%s'; 'vellhost help' lists the commands\n", name.c_str());
    return 2;
}
