// The control port's TLS as clients of every kind meet it: the daemon itself refusing a client that offers only CBC,
// RSA key exchange or an old version, and the policy on its own with an RSA key too, so that a refused RSA key
// exchange is the policy's doing and not the daemon's P-256 key's.
#include "agentd/TlsPolicy.h"
#include "tests/agentd/DaemonFixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

struct CSslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct CSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CSslCtxPtr = std::unique_ptr<SSL_CTX, CSslCtxFree>;
using CSslPtr = std::unique_ptr<SSL, CSslFree>;

class CFdPair {
public:
    ~CFdPair()
    {
        for (int fd : m_fd) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    int m_fd[2] = {-1, -1};
};

// What a client offers. The security level is lowered so that the client offers what a careless or old peer
// would; the server's own settings decide.
struct COffer {
    const char* what;
    int maxVersion;
    const char* tls12Ciphers;  // nullptr: OpenSSL's default
    const char* expected;      // the suite agreed on, or nullptr when the server must refuse
};

CSslCtxPtr ClientContext(const COffer& offer)
{
    CSslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return nullptr;
    std::string ciphers = std::string(offer.tls12Ciphers ? offer.tls12Ciphers : "DEFAULT") + ":@SECLEVEL=0";
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), offer.maxVersion) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
        return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// The suite a handshake over fd agreed on, or "" when it failed.
std::string Handshake(SSL_CTX* ctx, int fd)
{
    CSslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return "";
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return "";
    }
    return SSL_get_cipher_name(ssl.get());
}

class TlsPolicy : public DaemonFixture {
protected:
    std::string HandshakeWithDaemon(const COffer& offer)
    {
        CSslCtxPtr ctx = ClientContext(offer);
        if (!ctx) {
            ADD_FAILURE() << "the test client takes no " << offer.what;
            return "";
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CFdPair owner;
        owner.m_fd[0] = fd;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
            ADD_FAILURE() << "cannot reach the control port";
            return "";
        }
        return Handshake(ctx.get(), fd);
    }
};

TEST_F(TlsPolicy, TheDaemonAgreesOnlyToAeadSuitesWithForwardSecrecy)
{
    StartDaemon();
    const COffer offers[] = {
        {"TLS 1.2, RSA key exchange with CBC", TLS1_2_VERSION, "AES128-SHA", nullptr},
        {"TLS 1.2, ECDHE with CBC and SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", nullptr},
        {"TLS 1.2, ECDHE with CBC and SHA-2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384",
         nullptr},
        {"TLS 1.2, RSA key exchange with GCM", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", nullptr},
        {"TLS 1.2, DHE with GCM", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", nullptr},
        {"TLS 1.1 with everything", TLS1_1_VERSION, "ALL", nullptr},
        {"TLS 1.2, ECDHE with AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2, ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        // The server's order wins over a client that puts CBC first.
        {"TLS 1.2, everything, CBC first", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ALL",
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.3", TLS1_3_VERSION, nullptr, "TLS_AES_256_GCM_SHA384"},
    };
    for (const COffer& offer : offers) {
        SCOPED_TRACE(offer.what);
        EXPECT_EQ(offer.expected ? offer.expected : "", HandshakeWithDaemon(offer));
    }
}

// A self-signed certificate for key, enough for a server to serve.
bool UseIdentity(SSL_CTX* ctx, EVP_PKEY* key)
{
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509_NAME* name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
    return name && X509_set_version(certificate.get(), 2) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60) &&
           X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600) &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("policy"), -1,
                                      -1, 0) == 1 &&
           X509_set_issuer_name(certificate.get(), name) == 1 && X509_set_pubkey(certificate.get(), key) == 1 &&
           X509_sign(certificate.get(), key, EVP_sha256()) > 0 &&
           SSL_CTX_use_certificate(ctx, certificate.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
}

// A server with the policy and both an RSA and a P-256 key. Each handshake runs over a socket pair, both ends
// non-blocking and driven in turns on the test's thread.
class CPolicyServer {
public:
    bool Start()
    {
        m_ctx.reset(SSL_CTX_new(TLS_server_method()));
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        return m_ctx && rsa && ec && Agentd::ApplyServerTlsPolicy(m_ctx.get()) && UseIdentity(m_ctx.get(), rsa.get()) &&
               UseIdentity(m_ctx.get(), ec.get());
    }

    // The suite agreed on ("" when refused), and whether the client's session was taken up again.
    std::string Handshake(SSL_CTX* client, SSL_SESSION* resume, bool& resumed, SSL_SESSION** kept)
    {
        resumed = false;
        CFdPair pair;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.m_fd) != 0)
            return "";
        CSslPtr server(SSL_new(m_ctx.get()));
        CSslPtr ssl(SSL_new(client));
        if (!server || !ssl || SSL_set_fd(server.get(), pair.m_fd[0]) != 1 ||
            SSL_set_fd(ssl.get(), pair.m_fd[1]) != 1 || (resume && SSL_set_session(ssl.get(), resume) != 1))
            return "";
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(ssl.get());
        bool serverDone = false, clientDone = false;
        // Each round moves at least one flight, and a handshake has a handful: the bound only stops a stuck one.
        for (int round = 0; round < 50 && !(serverDone && clientDone); ++round) {
            if (!Step(server.get(), serverDone) || !Step(ssl.get(), clientDone)) {
                ERR_clear_error();
                return "";
            }
        }
        if (!(serverDone && clientDone))
            return "";
        // A byte each way, so that whatever the server sends after its handshake (TLS 1.3 tickets) has reached the
        // client before its session is kept.
        char byte = 'x';
        if (SSL_write(server.get(), &byte, 1) != 1)
            return "";
        for (int round = 0; round < 50 && SSL_read(ssl.get(), &byte, 1) != 1; ++round) {
            if (SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ)
                return "";
        }
        resumed = SSL_session_reused(ssl.get()) == 1;
        std::string suite = SSL_get_cipher_name(ssl.get());
        // A session closed without a close_notify is never offered again, by the client's own rule; shut down so
        // that only the server decides.
        SSL_shutdown(ssl.get());
        SSL_shutdown(server.get());
        if (kept)
            *kept = SSL_get1_session(ssl.get());
        return suite;
    }

private:
    static bool Step(SSL* ssl, bool& done)
    {
        if (done)
            return true;
        int r = SSL_do_handshake(ssl);
        if (r == 1) {
            done = true;
            return true;
        }
        int error = SSL_get_error(ssl, r);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    CSslCtxPtr m_ctx;
};

TEST(TlsPolicyAlone, RsaKeyExchangeIsRefusedEvenWithAnRsaKey)
{
    CPolicyServer server;
    ASSERT_TRUE(server.Start());
    const COffer offers[] = {
        {"RSA key exchange with GCM", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", nullptr},
        {"RSA key exchange with CBC", TLS1_2_VERSION, "AES128-SHA:AES256-SHA256", nullptr},
        {"ECDHE-RSA with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", nullptr},
        {"ECDHE-RSA with GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    for (const COffer& offer : offers) {
        SCOPED_TRACE(offer.what);
        CSslCtxPtr client = ClientContext(offer);
        ASSERT_TRUE(client);
        bool resumed = false;
        EXPECT_EQ(offer.expected ? offer.expected : "", server.Handshake(client.get(), nullptr, resumed, nullptr));
    }
}

TEST(TlsPolicyAlone, NoSessionIsTakenUpAgain)
{
    // A resumed TLS 1.2 session rests on a ticket key or a cached secret, not on a fresh ECDHE: none is offered.
    CPolicyServer server;
    ASSERT_TRUE(server.Start());
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        CSslCtxPtr client = ClientContext({"", version, nullptr, nullptr});
        ASSERT_TRUE(client);
        bool resumed = false;
        SSL_SESSION* session = nullptr;
        ASSERT_NE("", server.Handshake(client.get(), nullptr, resumed, &session));
        ASSERT_TRUE(session);
        std::string again = server.Handshake(client.get(), session, resumed, nullptr);
        SSL_SESSION_free(session);
        EXPECT_NE("", again);
        EXPECT_FALSE(resumed);
    }
}

}  // namespace
