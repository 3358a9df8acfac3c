// A throw-away certificate for https/wss tests, made with OpenSSL directly so
// that no openssl program needs to be installed.

#include "devbackend/dev_backend.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace korvane::devbackend {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

std::unique_ptr<std::FILE, FileCloser> open_for_writing(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot write " + file.string());
  return f;
}

}  // namespace

void write_self_signed_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                                   const std::vector<std::string>& more_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
  // added below.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The start lies an hour back, so a client whose clock runs slightly behind still accepts the
  // certificate; it ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // The name belongs to the certificate and must not be freed here. Using it as the issuer as well
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& more : more_names) names += ",DNS:" + more;
  add_extension(cert.get(), NID_subject_alt_name, names.c_str());
  // The signature covers the fields and extensions, so signing comes after they are all set.
  // X509_sign returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  auto key_out = open_for_writing(key_file);
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  check(PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
  auto cert_out = open_for_writing(cert_file);
  check(PEM_write_X509(cert_out.get(), cert.get()) == 1, "writing the certificate");
}

}  // namespace korvane::devbackend
