// A certificate authority made at run time for tests: its certificate (PEM, for the client
// to trust) and a server certificate it signed for 127.0.0.1, ::1 and localhost.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace fakes {

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // One authority per process, made on first use.
  static const TestCA& Shared();

  const std::string& ca_pem() const { return ca_pem_; }
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::string ca_pem_;
};

}  // namespace fakes
