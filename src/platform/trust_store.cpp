#include "platform/trust_store.hpp"

#include "platform/environment.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: wincrypt needs its types.
#include <wincrypt.h>
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace korvane::platform {

#if defined(_WIN32)

bool load_system_trust(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return false;
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system, nullptr); c;
       c = CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(system, 0);
  // SSL_CERT_FILE / SSL_CERT_DIR still count when a tester sets them.
  SSL_CTX_set_default_verify_paths(ctx);
  return added > 0;
}

void use_system_trust(void* curl_easy) {
  curl_easy_setopt(static_cast<CURL*>(curl_easy), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

#elif defined(__APPLE__)

bool load_system_trust(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  CFArrayRef anchors = nullptr;
  int added = 0;
  if (SecTrustCopyAnchorCertificates(&anchors) == errSecSuccess && anchors) {
    for (CFIndex i = 0, n = CFArrayGetCount(anchors); i < n; ++i) {
      auto cert = (SecCertificateRef)CFArrayGetValueAtIndex(anchors, i);
      CFDataRef data = SecCertificateCopyData(cert);
      if (!data) continue;
      const unsigned char* der = CFDataGetBytePtr(data);
      X509* x = d2i_X509(nullptr, &der, CFDataGetLength(data));
      if (x) {
        if (X509_STORE_add_cert(store, x) == 1) ++added;
        X509_free(x);
      }
      CFRelease(data);
    }
    CFRelease(anchors);
  }
  SSL_CTX_set_default_verify_paths(ctx);
  return added > 0;
}

void use_system_trust(void* curl_easy) {
  // Secure Transport or an OpenSSL build with the keychain: both honour it.
  curl_easy_setopt(static_cast<CURL*>(curl_easy), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

#else

bool load_system_trust(void* ssl_ctx) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1;
}

// libcurl's OpenSSL build already reads the system bundle, but not
// SSL_CERT_FILE / SSL_CERT_DIR, which the link's OpenSSL takes in place of
// the system's file and folder: without them here a tester's own root (a
// private backend's, a TLS-inspecting proxy's) let the link connect while
// every record failed on the certificate.
void use_system_trust(void* curl_easy) {
  auto* handle = static_cast<CURL*>(curl_easy);
  if (const auto file = get_env("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file->c_str());
  }
  if (const auto dir = get_env("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir->c_str());
  }
}

#endif

}  // namespace korvane::platform
