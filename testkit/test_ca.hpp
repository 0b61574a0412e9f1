#pragma once
// A certificate authority and a server certificate for 127.0.0.1, 127.0.0.2 and localhost, made
// fresh with OpenSSL at run time, so no key ever sits in the tree.

#include <string>

namespace varn::testkit {

struct TestCertificates {
  std::string ca_pem;    // the CA certificate: what a client under test trusts
  std::string cert_pem;  // the server certificate, signed by the CA
  std::string key_pem;   // the server certificate's private key
};

// One set for the whole test process, made on first use.
const TestCertificates& test_certificates();

// A fresh set under a CA of its own: a server with it is "the wrong certificate" for a client
// that trusts test_certificates().ca_pem. Valid from an hour ago for `valid_days`.
TestCertificates make_test_certificates(long valid_days = 7);

}  // namespace varn::testkit
