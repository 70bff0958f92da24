// What the secrets test's cases in other files use of its watch.
#pragma once

#include <cstddef>

namespace Hardening {

// Searches every block freed during the current test for this text too. The text must outlive the
// test (static storage), so that adding it frees nothing.
void WatchAlso(const char* name, const char* text, size_t length);

}  // namespace Hardening
