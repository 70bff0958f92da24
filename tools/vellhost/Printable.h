// Texts that came from the network are shown with anything but printable ASCII replaced, so that a peer cannot
// write control sequences to the user's terminal.
#pragma once

#include <string>

inline std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            c = '?';
    }
    return out;
}
