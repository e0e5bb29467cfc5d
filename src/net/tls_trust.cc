/*
 * Fills an OpenSSL store with the system's trusted CAs. SSL_CERT_FILE and SSL_CERT_DIR from the
 * environment come first; otherwise the default directory is loaded when HasHashedNames finds
 * hashed names in it, and the default bundle file when it finds none.
 */
#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ruda::net {
namespace {

// Names like "5ad8a5d6.0", as c_rehash and update-ca-certificates make them.
bool HasHashedNames(const std::string& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // find_first_not_of returning 8 means the first eight characters are lowercase hex digits;
    // with a dot at position 8 and more after it, "5ad8a5d6.0" passes.
    if (name.size() > 9 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8) {
      return true;
    }
  }
  return false;
}

const char* FromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool AddSystemTrust(x509_store_st* store) {
  const char* file = FromEnvironment(X509_get_default_cert_file_env());
  const char* dir = FromEnvironment(X509_get_default_cert_dir_env());
  bool added = false;
  if (file != nullptr) added = X509_STORE_load_file(store, file) == 1;
  const std::string directory = dir != nullptr ? dir : X509_get_default_cert_dir();
  // An explicit directory is loaded even without hashed names, and its result is ORed with the
  // file's.
  if (dir != nullptr || HasHashedNames(directory)) {
    added = X509_STORE_load_path(store, directory.c_str()) == 1 || added;
  } else if (file == nullptr) {
    added = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
  }
  ERR_clear_error();
  return added;
}

}  // namespace ruda::net
