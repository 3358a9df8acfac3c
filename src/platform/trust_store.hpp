#pragma once
// TLS certificates are checked against the system's own trust store: the
// OpenSSL default paths on Linux (or SSL_CERT_FILE / SSL_CERT_DIR), the ROOT
// system store on Windows, the keychain's anchors on macOS.

namespace korvane::platform {

/// Adds the system's trusted roots to an OpenSSL SSL_CTX*. Returns false
/// when none could be loaded.
bool load_system_trust(void* ssl_ctx);

/// Tells a libcurl easy handle (CURL*) to use the system's trusted roots.
void use_system_trust(void* curl_easy);

}  // namespace korvane::platform
