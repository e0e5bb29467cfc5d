#pragma once

#include <string>

namespace ruda::fake {

struct PemPair {
  std::string certificate;  // empty when making it failed
  std::string private_key;
};

// A new self-signed server certificate (EC P-256, SHA-256, valid from an hour ago for 30 days)
// for 127.0.0.1 and localhost, usable directly as the client's trust anchor. Any thread.
PemPair MakeSelfSignedCertificate();

}  // namespace ruda::fake
