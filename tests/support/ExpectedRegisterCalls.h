// What Register must hand the agent, call by call and field by field, checked the same way for the plug-in linked
// into a test and for the shipped module loaded as a host loads it. The account is the one both suites register:
// alice at 192.0.2.7:5060 with the URI parameter rinstance=7f3a, from the host named vell-test-host.
#pragma once

#include "tests/support/BusyDocument.h"
#include "tests/support/ExpectedSip.h"
#include "tests/support/FakeNetAgent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// What differs between the registrations the suites make: the transport, the timers, the password.
struct CExpectedRegister {
    ULONG transport = 0;  // 0 UDP, 1 TCP
    std::string localAddress;  // as the product finds it, which under Wine is not what /etc/hosts says
    std::string password;
    std::string expires = "3600";  // the Expires header's value
    ULONG retransmitInterval = 30;
    ULONG natKeepaliveInterval = 30;
};

namespace ExpectedRegisterDetail {

inline uint32_t U32(const std::vector<BYTE>& raw, size_t offset)
{
    return raw[offset] | (raw[offset + 1] << 8) | (raw[offset + 2] << 16) |
           (static_cast<uint32_t>(raw[offset + 3]) << 24);
}

inline uint16_t U16(const std::vector<BYTE>& raw, size_t offset)
{
    return static_cast<uint16_t>(raw[offset] | (raw[offset + 1] << 8));
}

}  // namespace ExpectedRegisterDetail

// The six calls of a successful Register, in their order, with every record field; on the shipped 32-bit build,
// where pointers are 4 bytes, the raw records offset by offset as well.
inline void ExpectRegisterCalls(const CFakeNetAgent& agent, const CExpectedRegister& expected)
{
    using ExpectedRegisterDetail::U16;
    using ExpectedRegisterDetail::U32;
    EXPECT_EQ("AddNetAgent,AddSipDocument,SipAgentAddRegisterGenerator,SipAgentAddCredential,SipAgentAddFilter,"
              "StartAgent",
              agent.OpsText());
    const std::vector<CFakeNetAgent::CCall> calls = agent.Calls();
    ASSERT_EQ(6u, calls.size());
    const std::string transportText = expected.transport ? "TCP" : "UDP";
    const std::string& password = expected.password;

    const CFakeNetAgent::CCall& add = calls[0];
    ASSERT_EQ(4u, add.args.size());
    EXPECT_EQ((std::vector<ULONG>{0, 0, 3}), std::vector<ULONG>(add.args.begin(), add.args.begin() + 3));
    EXPECT_EQ("vell-test-host", add.text) << "the agent name from the host context's property 1";
    const AgentHandle hAgent = add.args[3];

    const CFakeNetAgent::CCall& doc = calls[1];
    EXPECT_EQ(ExpectedBusyText(), doc.text);
    EXPECT_EQ(BusyDocument::kStartLineLength, doc.document.StartLineLength);
    EXPECT_EQ(BusyDocument::kHeaderLength, doc.document.HeaderLength);
    EXPECT_EQ(BusyDocument::kBodyLength, doc.document.BodyLength);
    const AgentHandle hDocument = doc.args.back();

    const CFakeNetAgent::CCall& gen = calls[2];
    ASSERT_EQ(6u, gen.args.size());
    EXPECT_EQ((std::vector<ULONG>{hAgent, 1, 0, expected.natKeepaliveInterval, 1}),
              std::vector<ULONG>(gen.args.begin(), gen.args.end() - 1));
    EXPECT_EQ("192.0.2.7", gen.address);
    EXPECT_EQ(0u, gen.target.Reserved);
    EXPECT_EQ(expected.transport, gen.target.Transport);
    EXPECT_EQ(9u, gen.target.AddressLength);
    EXPECT_EQ(5060u, gen.target.Port);
    const std::string expectedText = ExpectedRegisterText("192.0.2.7", transportText, expected.localAddress, "alice",
                                                          "rinstance=7f3a", expected.expires);
    EXPECT_EQ(expectedText, gen.text);
    EXPECT_EQ(expectedText.size(), gen.message.Length);
    EXPECT_EQ(expected.retransmitInterval, gen.message.RetransmitInterval);
    EXPECT_EQ(1u, gen.message.Mode);
    EXPECT_EQ(1u, gen.message.Flag1);
    EXPECT_EQ(1u, gen.message.Flag2);

    const CFakeNetAgent::CCall& cred = calls[3];
    EXPECT_EQ(hAgent, cred.args[0]);
    EXPECT_EQ("alice", cred.text) << "the log's plain text is the user name part";
    EXPECT_EQ("alice" + password, CredentialText(cred));
    EXPECT_EQ(1u, cred.credential.CredentialType);
    EXPECT_EQ(2u, cred.credential.PartCount);
    EXPECT_EQ(5u, cred.credential.UserNameLength);
    EXPECT_EQ(password.size(), cred.credential.PasswordLength);
    EXPECT_EQ(5u + password.size(), cred.credential.TotalLength);

    const CFakeNetAgent::CCall& filter = calls[4];
    EXPECT_EQ((std::vector<ULONG>{hAgent, 0, 1, 0, 6}), std::vector<ULONG>(filter.args.begin(), filter.args.end() - 1));
    EXPECT_EQ("INVITE", filter.text);
    EXPECT_EQ(hDocument, filter.action.Document);
    EXPECT_EQ(4u, filter.action.Action);

    EXPECT_EQ((std::vector<ULONG>{hAgent, 1}), calls[5].args);

    if (sizeof(void*) != 4)
        return;
    ASSERT_EQ(16u, doc.raw.size());
    EXPECT_NE(0u, U32(doc.raw, 0));
    EXPECT_EQ(BusyDocument::kStartLineLength, U32(doc.raw, 4));
    EXPECT_EQ(BusyDocument::kHeaderLength, U32(doc.raw, 8));
    EXPECT_EQ(BusyDocument::kBodyLength, U32(doc.raw, 12));

    ASSERT_EQ(40u, gen.raw.size()) << "target then message";
    EXPECT_NE(0u, U32(gen.raw, 0));
    EXPECT_EQ(0u, U32(gen.raw, 4));
    EXPECT_EQ(expected.transport, U32(gen.raw, 8));
    EXPECT_EQ(9u, U32(gen.raw, 12));
    EXPECT_EQ(5060u, U16(gen.raw, 16));
    EXPECT_NE(0u, U32(gen.raw, 20 + 0));
    EXPECT_EQ(expectedText.size(), U32(gen.raw, 20 + 4));
    EXPECT_EQ(expected.retransmitInterval, U32(gen.raw, 20 + 8));
    EXPECT_EQ(1u, U32(gen.raw, 20 + 12));
    EXPECT_EQ(1u, gen.raw[20 + 16]);
    EXPECT_EQ(1u, gen.raw[20 + 17]);

    ASSERT_EQ(48u, cred.raw.size());
    EXPECT_NE(0u, U32(cred.raw, 0));
    EXPECT_EQ(1u, U32(cred.raw, 4));
    EXPECT_EQ(2u, U32(cred.raw, 8));
    EXPECT_EQ(5u, U32(cred.raw, 12));
    EXPECT_EQ(password.size(), U32(cred.raw, 16));
    EXPECT_EQ(5u + password.size(), U32(cred.raw, 44));

    ASSERT_EQ(8u, filter.raw.size());
    EXPECT_EQ(hDocument, U32(filter.raw, 0));
    EXPECT_EQ(4u, U32(filter.raw, 4));
}
