/*
 * Splits a command line into name and value pairs and checks the text of single values, with no
 * state between calls. A handler first calls ParseOptions, then Required for what it cannot do
 * without, then the check that fits each value. The checks return only true or false, so the
 * caller words the complaint.
 */
#include "agentd/CommandOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Agentd {

// --name value pairs; every option takes a value, none may repeat, and only the allowed ones are taken.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& allowed,
                  std::map<std::string, std::string>& options, std::string& error)
{
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        bool known = false;
        for (const std::string& a : allowed)
            known = known || a == name;
        if (!known) {
            error = "unknown option " + name;
            return false;
        }
        // The next argument is the value whatever it looks like: "--state --host x" gives --state
        // the value "--host" and then stops at the unknown option "x".
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        if (options.count(name)) {
            error = name + " is given twice";
            return false;
        }
        options[name] = argv[++i];
    }
    return true;
}

bool Required(const std::map<std::string, std::string>& options, const char* name, std::string& value,
              std::string& error)
{
    auto it = options.find(name);
    // An empty value, as in --state "", counts as missing.
    if (it == options.end() || it->second.empty()) {
        error = std::string(name) + " is required";
        return false;
    }
    value = it->second;
    return true;
}

bool ValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

bool ParseSeconds(const std::string& text, double low, double high, unsigned& ms)
{
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // *end refuses trailing text such as "5s". The range test is written as a negation so that
    // "nan", which strtod accepts, fails too.
    if (text.empty() || !end || *end || !(value >= low && value <= high))
        return false;
    // Adding 0.5 rounds to the nearest millisecond: 2.7506 becomes 2751.1 and is cut to 2751.
    ms = static_cast<unsigned>(value * 1000 + 0.5);
    return true;
}

// A dotted IPv4 address, or a DNS name of labels of letters, digits and '-' (not at either end) joined by '.'.
// It goes into every REGISTER's Via and Contact as it is, so nothing else may pass.
bool ValidAdvertiseHost(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    // Digits and dots alone must form a whole IPv4 address; "1.2.3" would otherwise pass below as
    // three labels.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr address{};
        return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    }
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The empty label also refuses "a..b" and a name that ends in a dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// HOST[:PORT], PORT 1..65535; without one, port stays 0 (the engine's own).
bool ParseAdvertise(const std::string& text, std::string& host, USHORT& port)
{
    // The first colon splits, so "a:1:2" leaves "1:2", which the digit check refuses.
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = 0;
    if (!ValidAdvertiseHost(host))
        return false;
    if (colon == std::string::npos)
        return true;
    std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
    if (number < 1 || number > 65535)
        return false;
    port = static_cast<USHORT>(number);
    return true;
}

bool ParseCount(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    // Nine digits at most fit a 32-bit unsigned long. The digit check also keeps out signs and
    // spaces, which strtoul would accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

}  // namespace Agentd
