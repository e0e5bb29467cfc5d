/*
 * Builds a throwaway self-signed EC server certificate with OpenSSL and returns it and its key as
 * PEM text. Every OpenSSL object is held by a unique_ptr with its matching free function, so each
 * early return of an empty pair releases whatever was made so far.
 */
#include "certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ruda::fake {
namespace {

// Wraps an OpenSSL free function as a deleter, so each unique_ptr alias below frees its object
// with the right call.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, which lets the "hash" subject key identifier
  // be computed from its own key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy, so the parsed extension is freed by ExtPtr whether adding
  // succeeded or not.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

PemPair MakeSelfSignedCertificate(const std::string& names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return {};
  X509* x = cert.get();
  // A random serial, so that clients caching certificates by issuer and serial never mix up
  // two fake servers of one test run.
  BnPtr serial(BN_new());
  // 63 random bits keep the serial positive and within eight bytes.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) {
    return {};
  }
  X509_NAME* name = X509_get_subject_name(x);
  const auto* organisation = reinterpret_cast<const unsigned char*>("ruda fake platform");
  const auto* common_name = reinterpret_cast<const unsigned char*>("localhost");
  // Version value 2 means an X.509 v3 certificate, which the extensions below need; starting an
  // hour back lets a client whose clock lags by up to an hour accept it.
  if (X509_set_version(x, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) ||
      X509_set_pubkey(x, key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, organisation, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 ||
      !AddExtension(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(x, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(x, NID_subject_key_identifier, "hash") ||
      !AddExtension(x, NID_subject_alt_name, names.c_str()) ||
      X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    return {};
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return {};
  }
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace ruda::fake
