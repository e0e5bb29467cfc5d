#pragma once

// The system's trusted certificate authorities, for every TLS client of the process (HTTP
// requests and WebSocket connections trust the same store).

struct x509_store_st;

namespace ruda::net {

// Adds the system store to `store` as its hashed directory, whose certificates are read when a
// chain needs one (a few kilobytes instead of the whole parsed bundle, about a megabyte); the
// bundle file itself where the directory holds no hashed names. SSL_CERT_FILE and SSL_CERT_DIR
// are honoured as OpenSSL's default paths honour them. False when nothing could be added (the
// store then trusts only what is added to it otherwise). Any thread.
bool AddSystemTrust(x509_store_st* store);

}  // namespace ruda::net
