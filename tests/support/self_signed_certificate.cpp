/*
 * Builds a self-signed X.509 v3 certificate: a fresh EC P-256 key, serial 1, subject CN from
 * common_name, issuer equal to subject, and a subjectAltName extension parsed from alt_names in
 * OpenSSL's configuration syntax, signed with SHA-256 by its own key. The object owns the key and
 * the certificate and frees both on destruction.
 */
#include "support/self_signed_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace ombrix::testing {

SelfSignedCertificate::SelfSignedCertificate(const std::string& common_name,
                                             const std::string& alt_names) {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  cert_ = X509_new();
  // The value 2 means version 3, which extensions require.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  // Offsets in seconds from now: one hour back, one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // cert_ is both issuer and subject, as the certificate signs itself.
  X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names.c_str());
  X509_add_ext(cert_, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert_, key_, EVP_sha256());
}

SelfSignedCertificate::~SelfSignedCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

void SelfSignedCertificate::write_pem(const std::filesystem::path& file) const {
  std::FILE* out = std::fopen(file.c_str(), "w");
  // On failure ASSERT_NE returns from this void function, so fclose never gets a null file.
  ASSERT_NE(out, nullptr) << file;
  EXPECT_EQ(PEM_write_X509(out, cert_), 1);
  std::fclose(out);
}

}  // namespace ombrix::testing
