/*
 * Builds a throwaway two-level P-256 certificate chain in memory: a self-signed authority, then a
 * server certificate signed with the authority's key. The constructor must make the authority
 * first, since its subject and key go into the server certificate, and it keeps the authority's
 * PEM text for clients to trust. The object owns the keys and certificates and frees them in its
 * destructor.
 */
#include "tests/fakes/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace fakes {
namespace {

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  must(k != nullptr, "key generation");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  must(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(c, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within eight bytes: a first byte of 0xff becomes
  // 0x7f and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Starting an hour back tolerates a peer clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above; X509_sign returns the
  // signature's size, or 0 on failure.
  must(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return c;
}

}  // namespace

TestCA::TestCA() {
  ca_key_ = newKey();
  ca_cert_ = newCert(ca_key_, "vavoziradad test authority", nullptr, nullptr, true);
  server_key_ = newKey();
  server_cert_ = newCert(server_key_, "127.0.0.1", ca_cert_, ca_key_, false);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca_cert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  ca_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

TestCA::~TestCA() {
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

const TestCA& TestCA::Shared() {
  static TestCA* ca = new TestCA();  // lives for the process
  return *ca;
}

}  // namespace fakes
