// The plug-in descriptor as a host must read it, written out independently of the product's own constant.
#pragma once

#include <string>

// The thirteen lines, each ended by a line feed.
inline std::string ExpectedDescriptor()
{
    static const char* const kLines[] = {
        "<?xml version=\"1.0\" standalone=\"no\" ?>",
        "<plugin version=\"1\">",
        "<service>",
        "<serviceid>E8BD7F9A-B361-445a-AAD4-536819EDCBE3</serviceid>",
        "<clsid>A5F11693-F923-4fb7-AFF3-BDDDB60507AB</clsid>",
        "<iids>",
        "<iid>6A667045-3D0A-4aaa-B2ED-B4F3719E07A9</iid>",
        "</iids>",
        "<optinguids>",
        "<optinguid>ADA54029-100F-4baf-B1F7-C0F278BFD250</optinguid>",
        "</optinguids>",
        "</service>",
        "</plugin>",
    };
    std::string text;
    for (const char* line : kLines)
        text += std::string(line) + "\n";
    return text;
}
