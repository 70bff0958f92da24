// The control port's TLS settings, apart from the server that uses them so that they are tested on their own.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace Agentd {

// Sets ctx up as the control port serves: TLS 1.2 or later with only AEAD suites with forward secrecy (those of
// agent/remote/TlsSuites.h), chosen in the server's order, without renegotiation or session resumption. False when
// OpenSSL refuses one of them; the context must not be used then.
bool ApplyServerTlsPolicy(SSL_CTX* ctx);

}  // namespace Agentd
