#include "tools/vellhost/Command.h"

namespace {

// A function-local table: commands register from static objects in other files, whose order is not fixed.
std::vector<CCommandInfo>& Table()
{
    static std::vector<CCommandInfo> table;
    return table;
}

}  // namespace

CCommand::CCommand(const CCommandInfo& info)
{
    Table().push_back(info);
}

const std::vector<CCommandInfo>& CCommand::All()
{
    return Table();
}
