// A self-signed certificate and its EC P-256 key, made in memory for a TLS test server on
// loopback: valid from an hour ago for a day, with the subject alternative names given
// ("IP:127.0.0.1", "DNS:localhost,IP:127.0.0.1"). Written as PEM, it is the private authority a
// client trusts through OMBRIX_CA_FILE. Owned by the test that makes it; not thread-bound.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

namespace ombrix::testing {

class SelfSignedCertificate {
 public:
  SelfSignedCertificate(const std::string& common_name, const std::string& alt_names);
  ~SelfSignedCertificate();
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

  // Writes the certificate (not the key) as PEM; a failure fails the calling test.
  void write_pem(const std::filesystem::path& file) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace ombrix::testing
