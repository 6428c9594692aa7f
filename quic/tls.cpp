// GnuTLS for QUIC: the TLS session of a connection, the transport parameters and the protocol
// names in TLS extensions, and the peer's certificate check.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "quic/internal.h"

namespace quic {

void ensureGnuTLS() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

namespace {

connImpl* connOf(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<connImpl*>(ref->user_data);
}

int secretFunc(gnutls_session_t s, gnutls_record_encryption_level_t glevel, const void* rx,
               const void* tx, size_t len) {
  connImpl* c = connOf(s);
  auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  if (rx && ngtcp2_crypto_derive_and_install_rx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                    static_cast<const uint8_t*>(rx), len) != 0) {
    return -1;
  }
  if (tx && ngtcp2_crypto_derive_and_install_tx_key(c->conn, nullptr, nullptr, nullptr, level,
                                                    static_cast<const uint8_t*>(tx), len) != 0) {
    return -1;
  }
  return 0;
}

int readFunc(gnutls_session_t s, gnutls_record_encryption_level_t glevel,
             gnutls_handshake_description_t htype, const void* data, size_t len) {
  if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  connImpl* c = connOf(s);
  auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  int rv = ngtcp2_conn_submit_crypto_data(c->conn, level, static_cast<const uint8_t*>(data), len);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(c->conn, rv);
    return -1;
  }
  return 0;
}

int alertFunc(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
              gnutls_alert_description_t desc) {
  ngtcp2_conn_set_tls_alert(connOf(s)->conn, uint8_t(desc));
  return 0;
}

// Transport parameters travel in a TLS extension. The grease-QUIC-bit parameter is removed in
// both directions: a peer that never sees it never clears the fixed bit towards us, and without
// the peer's we never clear it towards the peer.
int tpRecv(gnutls_session_t s, const uint8_t* data, size_t len) {
  connImpl* c = connOf(s);
  Bytes b(data, data + len);
  size_t n = stripTransportParam(b.data(), b.size(), kGreaseQUICBitParam);
  int rv = ngtcp2_conn_decode_remote_transport_params(c->conn, b.data(), n);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(c->conn, rv);
    return -1;
  }
  return 0;
}

int tpSend(gnutls_session_t s, gnutls_buffer_t ext) {
  connImpl* c = connOf(s);
  uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, buf, sizeof(buf));
  if (n < 0) return -1;
  size_t m = stripTransportParam(buf, size_t(n), kGreaseQUICBitParam);
  if (gnutls_buffer_append_data(ext, buf, m) != 0) return -1;
  return int(m);
}

// Protocol names (ALPN). GnuTLS's own ALPN handler takes at most 8 names of at most 31 bytes
// each and cannot be replaced, and some applications offer more and longer names. So the full
// lists also travel in a private-use extension in the ALPN wire format, while the standard
// extension carries the names that fit (a peer that knows only ALPN sees a normal offer). The
// server chooses in a hook that runs before GnuTLS parses the client's hello: the first of its
// own names that the client offers (in the private extension when present, else in ALPN); no
// shared name, or no offer at all, fails the handshake with the no_application_protocol alert
// (transport error 0x178). It answers in the extensions the client used; the client requires
// an answer that is one of its own names. The list format itself is in wire.h.
constexpr unsigned kALPNExtension = 16;
constexpr unsigned kFullALPNExtension = 0xFF41;  // private use
constexpr size_t kGnuTLSMaxProtocols = 8;
constexpr size_t kGnuTLSMaxProtocolName = 31;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

int fullALPNSend(gnutls_session_t s, gnutls_buffer_t ext) {
  connImpl* c = connOf(s);
  if (c->server && c->alpn.empty()) return 0;
  Bytes b = encodeProtocols(c->server ? std::vector<std::string>{c->alpn} : c->tls.protocols);
  if (gnutls_buffer_append_data(ext, b.data(), b.size()) != 0) return GNUTLS_E_MEMORY_ERROR;
  return int(b.size());
}

int fullALPNRecv(gnutls_session_t s, const uint8_t* data, size_t len) {
  connImpl* c = connOf(s);
  if (c->server) return 0;  // the hook on the client's hello has chosen already
  std::vector<std::string> names;
  if (!decodeProtocols(data, len, names)) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
  if (names.size() != 1 || !contains(c->tls.protocols, names[0])) {
    return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
  }
  c->alpn = names[0];
  return 0;
}

struct protocolOffer {
  bool full = false, plain = false, malformed = false;
  std::vector<std::string> fullNames, plainNames;
};

int offerExtension(void* ctx, unsigned id, const unsigned char* data, unsigned size) {
  auto* o = static_cast<protocolOffer*>(ctx);
  if (id == kFullALPNExtension) {
    o->full = true;
    o->malformed |= !decodeProtocols(data, size, o->fullNames);
  } else if (id == kALPNExtension) {
    o->plain = true;
    o->malformed |= !decodeProtocols(data, size, o->plainNames);
  }
  return 0;
}

int chooseProtocol(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  connImpl* c = connOf(s);
  c->alpn.clear();
  protocolOffer o;
  int rv = gnutls_ext_raw_parse(&o, offerExtension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  if (rv < 0) return rv;
  if (o.malformed) return GNUTLS_E_UNEXPECTED_EXTENSIONS_LENGTH;
  const auto& offered = o.full ? o.fullNames : o.plainNames;
  for (const auto& p : c->tls.protocols) {
    if (contains(offered, p)) {
      c->alpn = p;
      break;
    }
  }
  if (c->alpn.empty()) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  if (o.plain && contains(o.plainNames, c->alpn) && c->alpn.size() <= kGnuTLSMaxProtocolName) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(c->alpn.data()), unsigned(c->alpn.size())};
    if ((rv = gnutls_alpn_set_protocols(s, &d, 1, 0)) < 0) return rv;
  }
  return 0;
}

// The client, when the server's Finished arrives (its encrypted extensions have been read by
// then): an answer must have come.
int requireProtocol(gnutls_session_t s, unsigned, unsigned, unsigned incoming,
                    const gnutls_datum_t*) {
  if (!incoming) return 0;
  connImpl* c = connOf(s);
  if (c->alpn.empty()) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s, &p) == 0) {
      c->alpn.assign(reinterpret_cast<char*>(p.data), p.size);
    }
  }
  if (c->alpn.empty() || !contains(c->tls.protocols, c->alpn)) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

int verifyFunc(gnutls_session_t s) { return connOf(s)->verifyPeer(); }

}  // namespace

base::Result<std::shared_ptr<credHolder>> makeCred(const TLSConfig& tls) {
  ensureGnuTLS();
  gnutls_certificate_credentials_t cred;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return base::NewError(std::string("quic: credentials: ") + gnutls_strerror(rv));
  if (tls.certificate) {
    auto [crt, err] = importCert(tls.certificate->der);
    if (err) {
      gnutls_certificate_free_credentials(cred);
      return err;
    }
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t kd{const_cast<uint8_t*>(tls.certificate->key.data()),
                      unsigned(tls.certificate->key.size())};
    rv =
        gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) rv = gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_crt_deinit(crt);
    if (rv < 0) {
      gnutls_certificate_free_credentials(cred);
      return base::NewError(std::string("quic: certificate key: ") + gnutls_strerror(rv));
    }
  }
  // Always verify in our own callback: with no trust store and no callback GnuTLS would accept
  // any certificate.
  gnutls_certificate_set_verify_function(cred, verifyFunc);
  auto h = std::make_shared<credHolder>();
  h->cred = cred;
  return h;
}

base::Error connImpl::initTLS() {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return base::NewError(std::string("quic: tls init: ") + gnutls_strerror(rv));
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0) {
    return base::NewError(std::string("quic: tls priority: ") + gnutls_strerror(rv));
  }
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred->cred)) < 0) {
    return base::NewError(std::string("quic: tls credentials: ") + gnutls_strerror(rv));
  }
  if (server) {
    gnutls_certificate_server_set_request(
        session, tls.requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  }
  gnutls_handshake_set_secret_function(session, secretFunc);
  gnutls_handshake_set_read_function(session, readFunc);
  gnutls_alert_set_read_function(session, alertFunc);
  rv = gnutls_session_ext_register(
      session, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
      GNUTLS_EXT_TLS, tpRecv, tpSend, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rv < 0) return base::NewError(std::string("quic: tls extension: ") + gnutls_strerror(rv));
  if (!tls.protocols.empty()) {
    if (!validProtocols(tls.protocols)) return base::NewError("quic: alpn: invalid protocol names");
    rv = gnutls_session_ext_register(
        session, "full ALPN", kFullALPNExtension, GNUTLS_EXT_TLS, fullALPNRecv, fullALPNSend,
        nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (rv < 0) return base::NewError(std::string("quic: alpn: ") + gnutls_strerror(rv));
    if (server) {
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                         chooseProtocol);
    } else {
      std::vector<gnutls_datum_t> names;
      for (const auto& p : tls.protocols) {
        if (p.size() > kGnuTLSMaxProtocolName || names.size() == kGnuTLSMaxProtocols) continue;
        names.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
      }
      if (!names.empty() &&
          (rv = gnutls_alpn_set_protocols(session, names.data(), unsigned(names.size()), 0)) < 0) {
        return base::NewError(std::string("quic: alpn: ") + gnutls_strerror(rv));
      }
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_PRE,
                                         requireProtocol);
    }
  }
  if (!server && !tls.serverName.empty()) {
    auto ip = Addr::FromIP(tls.serverName, 0);
    if (ip.err) {  // SNI carries DNS names only
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, tls.serverName.data(),
                             tls.serverName.size());
    }
  }
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<connImpl*>(r->user_data)->conn;
  };
  ref.user_data = this;
  gnutls_session_set_ptr(session, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return {};
}

int connImpl::verifyPeer() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    if (server && !tls.requireClientCert) return 0;
    certErr =
        base::Error(std::make_shared<CertificateError>("peer sent no certificate", base::Error()));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<Bytes> chain;
  for (unsigned i = 0; i < n; i++) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto fail = [&](std::string detail, base::Error cause = {}) {
    certErr = base::Error(std::make_shared<CertificateError>(std::move(detail), std::move(cause)));
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (!tls.insecureSkipVerify && (!server || tls.requireClientCert)) {
    std::vector<gnutls_x509_crt_t> crts;
    auto freeCrts = [&] {
      for (auto c : crts) gnutls_x509_crt_deinit(c);
      crts.clear();
    };
    for (auto& der : chain) {
      auto [crt, e] = importCert(der);
      if (e) {
        freeCrts();
        return fail("bad peer certificate");
      }
      crts.push_back(crt);
    }
    gnutls_x509_trust_list_t list;
    gnutls_x509_trust_list_init(&list, 0);
    if (tls.trusted.empty()) {
      gnutls_x509_trust_list_add_system_trust(list, 0, 0);
    } else {
      std::vector<gnutls_x509_crt_t> cas;
      for (auto& der : tls.trusted) {
        auto [crt, e] = importCert(der);
        if (!e) cas.push_back(crt);
      }
      gnutls_x509_trust_list_add_cas(list, cas.data(), unsigned(cas.size()), 0);
    }
    gnutls_typed_vdata_st vdata[1];
    vdata[0].type = GNUTLS_DT_KEY_PURPOSE_OID;
    vdata[0].data = reinterpret_cast<unsigned char*>(
        const_cast<char*>(server ? GNUTLS_KP_TLS_WWW_CLIENT : GNUTLS_KP_TLS_WWW_SERVER));
    vdata[0].size = 0;
    unsigned status = 0;
    int rv = gnutls_x509_trust_list_verify_crt2(list, crts.data(), unsigned(crts.size()), vdata, 1,
                                                0, &status, nullptr);
    gnutls_x509_trust_list_deinit(list, 1);
    std::string detail;
    if (rv < 0) {
      detail = gnutls_strerror(rv);
    } else if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
        detail.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
      } else {
        detail = "not trusted";
      }
    } else {
      // The leaf may be trusted by being one of the trusted certificates; check its validity
      // period and name here as well so a pinned certificate gets the full check.
      time_t now = time(nullptr);
      if (gnutls_x509_crt_get_activation_time(crts[0]) > now) {
        detail = "certificate is not yet valid";
      } else if (gnutls_x509_crt_get_expiration_time(crts[0]) < now) {
        detail = "certificate has expired";
      } else if (!server && !tls.serverName.empty() && !certMatchesName(crts[0], tls.serverName)) {
        detail = "certificate is not valid for " + tls.serverName;
      }
    }
    freeCrts();
    if (!detail.empty()) return fail(detail);
  }
  if (tls.verify) {
    base::Error e = tls.verify(chain);
    if (e) return fail("", e);
  }
  return 0;
}

}  // namespace quic
