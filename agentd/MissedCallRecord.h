// One caller a host missed while it slept, as the store keeps it: the caller's URI and display name (untrusted
// text from a From header), the first and the last call, and how many calls (new transactions) came.
#pragma once

#include <cstdint>
#include <string>

namespace Agentd {

struct CMissedCallRecord {
    // The store's; a record written anew gets a new one, larger than every id before, so ids order the records by
    // their last change and a host's fetch can name what it has taken. 0: not stored yet.
    int64_t id = 0;
    std::string uri;          // as libosip2 writes the From URI back; empty when the From could not be read
    std::string displayName;  // unquoted; empty when none
    int64_t first = 0;        // Unix seconds
    int64_t last = 0;
    uint32_t attempts = 0;

    // The caller's fields in one order, for whoever writes or reads them (the store's columns); the id is the
    // store's own and stays out.
    template <class Io>
    void Fields(Io& io)
    {
        io.Text("uri", uri);
        io.Text("display_name", displayName);
        io.Int("first_call", first);
        io.Int("last_call", last);
        io.U32("attempts", attempts);
    }
};

}  // namespace Agentd
