// The command line's values as vell-agentd takes them: its --name value pairs, and the shapes each option's value
// must have before anything is done with it.
#pragma once

#include "platform/Platform.h"

#include <map>
#include <string>
#include <vector>

namespace Agentd {

// --name value pairs; every option takes a value, none may repeat, and only the allowed ones are taken.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& allowed,
                  std::map<std::string, std::string>& options, std::string& error);
// The option's value, or false with the usage's complaint that it is missing.
bool Required(const std::map<std::string, std::string>& options, const char* name, std::string& value,
              std::string& error);
bool ValidHostName(const std::string& name);
// Seconds with a fraction, low to high, as milliseconds.
bool ParseSeconds(const std::string& text, double low, double high, unsigned& ms);
// A dotted IPv4 address, or a DNS name of labels of letters, digits and '-' (not at either end) joined by '.'.
bool ValidAdvertiseHost(const std::string& host);
// HOST[:PORT], PORT 1..65535; without one, port stays 0 (the engine's own).
bool ParseAdvertise(const std::string& text, std::string& host, USHORT& port);
// A whole number, low to high.
bool ParseCount(const std::string& text, unsigned long low, unsigned long high, unsigned long& value);

}  // namespace Agentd
