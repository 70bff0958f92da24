#include "agentd/TlsPolicy.h"

#include "agent/remote/TlsSuites.h"

#include <openssl/ssl.h>

namespace Agentd {

bool ApplyServerTlsPolicy(SSL_CTX* ctx)
{
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, Remote::kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, Remote::kTls13Suites) != 1)
        return false;
    // Our clients never resume: a session cache or tickets would only keep secrets longer (a TLS 1.2 ticket key
    // opens every session it sealed, forward secrecy gone).
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return SSL_CTX_set_num_tickets(ctx, 0) == 1;
}

}  // namespace Agentd
