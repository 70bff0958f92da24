// vellhost's commands: each file registers its own with a static CCommand, so commands stay independent.
#pragma once

#include <string>
#include <vector>

struct CCommandInfo {
    const char* name;
    const char* usage;    // one line: "info [MODULE] [--trace LEVEL]"
    const char* summary;  // what it does
    int (*run)(const std::vector<std::string>& args);  // args after the command name; returns the exit code
};

class CCommand {
public:
    explicit CCommand(const CCommandInfo& info);
    static const std::vector<CCommandInfo>& All();
};
