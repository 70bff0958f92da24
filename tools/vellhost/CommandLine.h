// What every vellhost command reads its arguments with: the value after an option, and one strict number parser,
// so that a number means the same to each command ("010" is ten everywhere, "0x10" a mistake everywhere).
#pragma once

#include <string>
#include <vector>

// The value after args[i], consumed; false when there is none or it is empty.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string& out);

// Decimal digits only, from low to high: no sign, no base prefix, no spaces. False (value untouched) otherwise.
bool ParseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& value);
