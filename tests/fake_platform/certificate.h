#pragma once

#include <string>

namespace ruda::fake {

struct PemPair {
  std::string certificate;  // empty when making it failed
  std::string private_key;
};

inline constexpr char kLoopbackNames[] = "IP:127.0.0.1,DNS:localhost";

// A new self-signed server certificate (EC P-256, SHA-256, valid from an hour ago for 30 days)
// for the given subject alternative names, usable directly as the client's trust anchor. Any
// thread.
PemPair MakeSelfSignedCertificate(const std::string& names = kLoopbackNames);

}  // namespace ruda::fake
