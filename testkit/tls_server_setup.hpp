#pragma once
// What the testkit's hand-written TLS servers set up the same way: the test certificate as
// OpenSSL objects, a server context that serves it, and connection threads that survive a write
// to a client that left.

#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "testkit/test_ca.hpp"

namespace varn::testkit {

// The test certificate and its key; either is null when its text does not read. The caller frees both.
std::pair<X509*, EVP_PKEY*> read_certificate_and_key(const TestCertificates& certificates);

// A TLS server context serving the test certificate, owned by the caller (SSL_CTX_free). Throws
// std::runtime_error "<server>'s TLS context does not build" when it does not.
SSL_CTX* tls_server_context(const TestCertificates& certificates, std::string_view server);

// Blocks SIGPIPE in the calling thread: a write to a client that left fails with EPIPE there
// instead of ending the test process.
void block_sigpipe_in_this_thread();

}  // namespace varn::testkit
