/*
 * Loads the PEM test certificate and key into OpenSSL objects and a server SSL_CTX, and sets the
 * signal mask connection threads need.
 */
#include "testkit/tls_server_setup.hpp"

#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <signal.h>

namespace varn::testkit {

std::pair<X509*, EVP_PKEY*> read_certificate_and_key(const TestCertificates& certificates) {
  // The BIOs read the caller's strings in place, without a copy, and are freed before the function
  // returns.
  BIO* cert_bio = BIO_new_mem_buf(certificates.cert_pem.data(), static_cast<int>(certificates.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(certificates.key_pem.data(), static_cast<int>(certificates.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return {cert, key};
}

SSL_CTX* tls_server_context(const TestCertificates& certificates, std::string_view server) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  auto [cert, key] = read_certificate_and_key(certificates);
  // A text that did not parse shows up here as null; the && order keeps null from reaching the
  // SSL_CTX calls.
  const bool ready = context != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context took its own references.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ready) {
    // Accepts null, so it also covers a context that was never created.
    SSL_CTX_free(context);
    throw std::runtime_error(std::string(server) + "'s TLS context does not build");
  }
  return context;
}

void block_sigpipe_in_this_thread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE goes to the thread that made the write, so that thread's mask is enough.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace varn::testkit
