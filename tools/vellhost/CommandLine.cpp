#include "tools/vellhost/CommandLine.h"

bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& out)
{
    if (i + 1 >= args.size() || args[i + 1].empty())
        return false;
    out = args[++i];
    return true;
}

bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    if (text.empty())
        return false;
    unsigned long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Refused before it could wrap, so that no long text comes out as a small number.
        if (digit > high || parsed > (high - digit) / 10)
            return false;
        parsed = parsed * 10 + digit;
    }
    if (parsed < low)
        return false;
    value = parsed;
    return true;
}
