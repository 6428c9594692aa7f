// Ed25519 self-signed certificates and certificate inspection with GnuTLS's X.509 API.
#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>

#include "base/scope.h"
#include "quic/internal.h"
#include "quic/quic.h"

namespace quic {

namespace {

// Creates self-signed Ed25519 certificates, reads the fields of existing ones, and checks whether
// a certificate covers a name or IP address. Certificates enter and leave the public functions as
// DER bytes; inside, importCert turns them into a GnuTLS handle, which a crtHolder then frees on
// every return path. GnuTLS reports failure as a negative code, which gtlsErr joins with the name
// of the failed step. The public functions call ensureGnuTLS before any other GnuTLS work, and
// importCert leaves that to its callers.
base::Error gtlsErr(const char* op, int rv) {
  return base::NewError(std::string("quic: ") + op + ": " + gnutls_strerror(rv));
}

// Must be the only owner of its handle, since a copy would free it twice.
struct crtHolder {
  gnutls_x509_crt_t crt = nullptr;
  ~crtHolder() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

}  // namespace

// On success the caller owns the handle and must free it; on failure it is freed here.
base::Result<gnutls_x509_crt_t> importCert(ByteView der) {
  gnutls_x509_crt_t crt;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return gtlsErr("x509 init", rv);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), unsigned(der.size())};
  rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  if (rv < 0) {
    gnutls_x509_crt_deinit(crt);
    return gtlsErr("parse certificate", rv);
  }
  return crt;
}

// Fills in an X.509 version 3 certificate, signs it with a fresh key and returns both as DER. Any
// step that fails ends the call with an error, so no partly filled certificate is returned.
base::Result<Certificate> MakeCertificate(const CertOptions& o) {
  ensureGnuTLS();
  gnutls_x509_privkey_t key = nullptr;
  crtHolder h;
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return gtlsErr("key init", rv);
  base::ScopeExit freeKey([&] { gnutls_x509_privkey_deinit(key); });
  if ((rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0)) < 0) {
    return gtlsErr("generate key", rv);
  }
  if ((rv = gnutls_x509_crt_init(&h.crt)) < 0) return gtlsErr("x509 init", rv);
  gnutls_x509_crt_t crt = h.crt;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return gtlsErr("set version", rv);
  uint8_t serial[9] = {0};  // leading zero keeps the number positive
  // Stores the number big-endian in bytes 1 to 8, with the lowest byte last.
  for (int i = 0; i < 8; i++) serial[8 - i] = uint8_t(o.serial >> (8 * i));
  // Drops leading zero bytes but keeps one where the next byte has its top bit set, as DER would
  // read that as negative. Serial 0x7f becomes the single byte 7f, while 0x80 becomes 00 80. At
  // least one byte remains, even for serial 0.
  size_t skip = 0;
  while (skip < 8 && serial[skip] == 0 && serial[skip + 1] < 0x80) skip++;
  if ((rv = gnutls_x509_crt_set_serial(crt, serial + skip, sizeof(serial) - skip)) < 0) {
    return gtlsErr("set serial", rv);
  }
  auto toTime = [](std::chrono::system_clock::time_point t) {
    // Certificate times are handed over in whole seconds; fractions are cut off.
    return time_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if ((rv = gnutls_x509_crt_set_activation_time(crt, toTime(o.notBefore))) < 0) {
    return gtlsErr("set validity", rv);
  }
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, toTime(o.notAfter))) < 0) {
    return gtlsErr("set validity", rv);
  }
  if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return gtlsErr("set key", rv);
  if (!o.commonName.empty()) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, o.commonName.data(),
                                       unsigned(o.commonName.size()));
    if (rv < 0) return gtlsErr("set subject", rv);
  }
  for (const auto& ip : o.ips) {
    uint8_t raw[16];
    std::string s(ip);
    unsigned n = 0;
    if (inet_pton(AF_INET, s.c_str(), raw) == 1) {
      n = 4;
    } else if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
      n = 16;
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(raw, mapped, 12) == 0) {
        std::memmove(raw, raw + 12, 4);
        n = 4;
      }
    } else {
      return base::Wrap(base::ErrInvalid, "quic: bad IP address \"" + s + "\"");
    }
    rv =
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, n, GNUTLS_FSAN_APPEND);
    if (rv < 0) return gtlsErr("set IP entry", rv);
  }
  for (const auto& dns : o.dnsNames) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns.data(),
                                              unsigned(dns.size()), GNUTLS_FSAN_APPEND);
    if (rv < 0) return gtlsErr("set DNS entry", rv);
  }
  unsigned ku = 0;
  if (o.keyUsage & kKeyUsageDigitalSignature) ku |= GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (o.keyUsage & kKeyUsageKeyEncipherment) ku |= GNUTLS_KEY_KEY_ENCIPHERMENT;
  if (o.keyUsage & kKeyUsageCertSign) ku |= GNUTLS_KEY_KEY_CERT_SIGN;
  // With no usage bits set the extension is left out altogether, which is different from an empty
  // one.
  if (ku && (rv = gnutls_x509_crt_set_key_usage(crt, ku)) < 0) return gtlsErr("set key usage", rv);
  if (o.extKeyUsage & kExtKeyUsageServerAuth) {
    if ((rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0) {
      return gtlsErr("set key purpose", rv);
    }
  }
  if (o.extKeyUsage & kExtKeyUsageClientAuth) {
    if ((rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0)) < 0) {
      return gtlsErr("set key purpose", rv);
    }
  }
  // The -1 means no limit on the length of the chain below this CA.
  if (o.isCA && (rv = gnutls_x509_crt_set_basic_constraints(crt, 1, -1)) < 0) {
    return gtlsErr("set basic constraints", rv);
  }
  // Signing comes after all the fields are set, because the signature covers them. Passing the
  // certificate as its own issuer makes it self-signed, and Ed25519 fixes its own hash, so no
  // digest is named.
  if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0)) < 0) {
    return gtlsErr("sign certificate", rv);
  }
  Certificate out;
  gnutls_datum_t d{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d)) < 0)
    return gtlsErr("export", rv);
  out.der.assign(d.data, d.data + d.size);
  // GnuTLS allocated this buffer, so it is copied out and released with gnutls_free before d is
  // used again.
  gnutls_free(d.data);
  // No password and the plain flag: the private key leaves here as unencrypted PKCS#8.
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                              &d)) < 0) {
    return gtlsErr("export key", rv);
  }
  out.key.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// Fails only when the DER cannot be parsed. A field that cannot be read afterwards keeps its
// initial value in CertInfo.
base::Result<CertInfo> ParseCertificate(ByteView der) {
  ensureGnuTLS();
  auto [crt, err] = importCert(der);
  if (err) return err;
  // Takes over the handle from importCert, so it is freed when the function returns.
  crtHolder h{crt};
  CertInfo info;
  unsigned critical = 0, ca = 0;
  int pathlen = 0;
  if (gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, &pathlen) >= 0)
    info.isCA = ca != 0;
  info.ed25519 = gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519;
  if (info.ed25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    // An Ed25519 public key is a single value, delivered in x; y carries nothing to keep.
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      info.publicKey.assign(x.data, x.data + x.size);
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  // Exports the whole SubjectPublicKeyInfo, the algorithm together with the key, for any key type,
  // unlike publicKey above.
  gnutls_pubkey_t pub;
  if (gnutls_pubkey_init(&pub) >= 0) {
    if (gnutls_pubkey_import_x509(pub, crt, 0) >= 0) {
      gnutls_datum_t d{};
      if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d) >= 0) {
        info.spki.assign(d.data, d.data + d.size);
        gnutls_free(d.data);
      }
    }
    gnutls_pubkey_deinit(pub);
  }
  info.notBefore = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt));
  info.notAfter = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt));
  for (unsigned seq = 0;; seq++) {
    uint8_t buf[1024];
    // The call overwrites size with the entry's length, so it has to be reset to the full buffer
    // for each entry.
    size_t size = sizeof(buf);
    int t = gnutls_x509_crt_get_subject_alt_name(crt, seq, buf, &size, &critical);
    if (t == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (t < 0) continue;
    if (t == GNUTLS_SAN_DNSNAME) info.dnsNames.emplace_back(reinterpret_cast<char*>(buf), size);
    if (t == GNUTLS_SAN_IPADDRESS) info.ips.emplace_back(buf, buf + size);
  }
  unsigned status = 0;
  // Checks the certificate against itself as the only issuer. The return code says whether the
  // check ran, and status holds its verdict.
  int rv = gnutls_x509_crt_verify(
      crt, &crt, 1,
      GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
          GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS | GNUTLS_VERIFY_ALLOW_ANY_X509_V1_CA_CRT,
      &status);
  // Only the signature and the signer count. Expired or not yet valid certificates can still give
  // true, since time checks are switched off, so callers must compare notBefore and notAfter
  // themselves.
  info.selfSignatureValid = rv >= 0 && !(status & GNUTLS_CERT_SIGNATURE_FAILURE) &&
                            !(status & GNUTLS_CERT_SIGNER_NOT_FOUND);
  return info;
}

// Borrows the handle and does not free it. Text that parses as an IP address is compared with the
// certificate's IP entries as raw bytes; anything else is checked as a host name.
bool certMatchesName(gnutls_x509_crt_t crt, std::string_view name) {
  std::string s(name);
  uint8_t raw[16];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return gnutls_x509_crt_check_ip(crt, raw, 4, 0) != 0;
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, mapped, 12) == 0)
      return gnutls_x509_crt_check_ip(crt, raw + 12, 4, 0) != 0;
    return gnutls_x509_crt_check_ip(crt, raw, 16, 0) != 0;
  }
  return gnutls_x509_crt_check_hostname2(crt, s.c_str(), 0) != 0;
}

bool CertificateMatchesName(ByteView der, std::string_view nameOrIP) {
  ensureGnuTLS();
  auto [crt, err] = importCert(der);
  // A certificate that cannot be parsed matches no name; the parse error itself is not passed on.
  if (err) return false;
  crtHolder h{crt};
  return certMatchesName(crt, nameOrIP);
}

}  // namespace quic
