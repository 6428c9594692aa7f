// Certificate and key files of a coordinator.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>

#include "base/fs.h"
#include "tests/coordinator/coordinator.h"

namespace coordinator {

namespace {

// Joins the failed step and the library's own text for rv into one error. Callers get here only
// after testing that rv is negative.
base::Error gnutlsError(const std::string& what, int rv) {
  return base::NewError(what + ": " + gnutls_strerror(rv));
}

// Wraps DER bytes in base64 between BEGIN and END lines that carry the label. The const_cast is
// there because gnutls_datum_t has a non-const pointer; the input is only read.
base::Result<std::string> pem(const char* label, const base::Bytes& der) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), unsigned(der.size())};
  gnutls_datum_t out{};
  int rv = gnutls_pem_base64_encode2(label, &in, &out);
  if (rv < 0) return gnutlsError("encode PEM", rv);
  // The library allocated out.data, so the text is copied by its explicit size before gnutls_free
  // releases it.
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

}  // namespace

// Takes either file as PEM or DER and hands back DER in both cases, the key as PKCS#8, so callers
// never see which form was on disk.
base::Result<quic::Certificate> LoadCertificate(const std::string& certPath,
                                                const std::string& keyPath) {
  auto [certText, cerr] = base::fs::ReadFile(certPath, 1 << 20);
  if (cerr) return cerr;
  auto [keyText, kerr] = base::fs::ReadFile(keyPath, 1 << 20);
  if (kerr) return kerr;
  quic::Certificate out;

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(certText.data()), unsigned(certText.size())};
  int rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_PEM);
  // PEM is tried first. When both attempts fail, rv holds the DER attempt's code, and that is what
  // the error reports.
  if (rv < 0) rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER);
  if (rv < 0) {
    gnutls_x509_crt_deinit(crt);
    return gnutlsError("read certificate " + certPath, rv);
  }
  gnutls_datum_t der{};
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  // Released before rv is tested, so success and failure both free it; der is a separate buffer
  // and stays valid.
  gnutls_x509_crt_deinit(crt);
  if (rv < 0) return gnutlsError("read certificate " + certPath, rv);
  out.der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(keyText.data()), unsigned(keyText.size())};
  rv = gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  // The null password with the plain flag means that only unencrypted keys load.
  if (rv < 0)
    rv = gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv < 0) {
    gnutls_x509_privkey_deinit(key);
    return gnutlsError("read key " + keyPath, rv);
  }
  gnutls_datum_t p8{};
  rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &p8);
  gnutls_x509_privkey_deinit(key);
  if (rv < 0) return gnutlsError("read key " + keyPath, rv);
  out.key.assign(p8.data, p8.data + p8.size);
  gnutls_free(p8.data);
  return out;
}

base::Result<quic::Certificate> CreateCertificate(const std::string& certPath,
                                                  const std::string& keyPath) {
  quic::CertOptions o;
  o.commonName = "vavoziradad-coordinator";
  auto now = std::chrono::system_clock::now();
  // Starting an hour back lets a peer whose clock runs slightly behind accept the new certificate.
  o.notBefore = now - std::chrono::hours(1);
  o.notAfter = now + std::chrono::hours(24 * 365 * 10);
  o.serial =
      uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  o.extKeyUsage = quic::kExtKeyUsageServerAuth;
  auto [c, err] = quic::MakeCertificate(o);
  if (err) return err;
  auto [certPem, perr] = pem("CERTIFICATE", c.der);
  if (perr) return perr;
  auto [keyPem, kerr] = pem("PRIVATE KEY", c.key);
  if (kerr) return kerr;
  // The key goes first, so a failure here leaves no certificate without its key. Mode 0600 keeps
  // it readable by its owner only.
  if (auto werr = base::fs::WriteFileAtomic(keyPath, keyPem, 0600); werr) return werr;
  if (auto werr = base::fs::WriteFileAtomic(certPath, certPem, 0644); werr) return werr;
  return c;
}

}  // namespace coordinator
