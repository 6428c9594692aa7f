/*
 * Carries out admission on a QUIC stream and, when no step fails, hands that stream to the session
 * callback. authorize builds the contexts that tie the caller, the request and the connection
 * together, then calls admitRequest. That function chooses its steps from the negotiated protocol
 * name and from whether the exchange holds a verifier. On the way out authorize unties the
 * contexts in a fixed order, and outcome decides whether the caller sees the step's error or the
 * reason the connection was lost.
 */
#include <cstdio>

#include "agent/attended/link/admission.h"
#include "agent/attended/link/either.h"
#include "agent/attended/link/lan.h"
#include "agent/attended/link/password.h"
#include "quic/quic.h"

namespace attended {

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

plainStream::plainStream(std::shared_ptr<quic::Stream> s, std::shared_ptr<quic::Connection> c,
                         std::string m)
    : stream(std::move(s)), conn(std::move(c)), media(std::move(m)) {}

base::Result<size_t> plainStream::Read(base::MutableByteView buf) { return stream->Read(buf); }
base::Result<size_t> plainStream::Write(base::ByteView data) { return stream->Write(data); }
base::Error plainStream::Close() { return stream->Close(); }
base::Error plainStream::SetDeadline(base::TimePoint t) { return stream->SetDeadline(t); }
base::Error plainStream::SetReadDeadline(base::TimePoint t) { return stream->SetReadDeadline(t); }
base::Error plainStream::SetWriteDeadline(base::TimePoint t) { return stream->SetWriteDeadline(t); }
void plainStream::CancelRead(uint64_t code) { stream->CancelRead(code); }
void plainStream::CancelWrite(uint64_t code) { stream->CancelWrite(code); }
const base::Context& plainStream::Context() const { return stream->Context(); }
int64_t plainStream::ID() const { return stream->ID(); }

keyingExporter exporterOf(const quic::Connection& conn) {
  quic::ConnectionState st = conn.State();
  // The state is captured by value, so the returned exporter holds no reference to conn.
  return [st](std::string_view label, std::optional<base::ByteView> context, size_t length) {
    return st.ExportKeyingMaterial(label, context, length);
  };
}

base::Error outcome(const base::Context& sessionCtx, const quic::Connection& conn,
                    base::Error err) {
  // If the caller's own context has ended, err stands as it is. The connection's cause replaces it
  // only while that context is live and Lost accepts the cause.
  if (!err || sessionCtx.IsDone()) return err;
  const base::Context& cc = conn.Context();
  if (!cc.IsDone()) return err;
  base::Error cause = cc.Cause();
  if (Lost(cause)) return cause;
  return err;
}

namespace {

// The stream's deadline follows the request's.
void requestDeadline(quic::Stream& s, const base::Context& requestCtx) {
  if (auto d = requestCtx.Deadline()) (void)s.SetDeadline(*d);
}

base::Error admitRequest(const base::Context& sctx, const base::Context& requestCtx,
                         const base::Context& actx, const std::shared_ptr<quic::Connection>& conn,
                         const std::shared_ptr<quic::Stream>& stream, const Confirm& confirm,
                         const Session& session, const passwordExchange& ex) {
  keyingExporter tls = exporterOf(*conn);
  auto [code, cerr] = confirmationCode(tls);
  if (cerr) return ErrDeclined;
  if (!confirm || !session) return ErrDeclined;

  std::string name = conn->State().negotiatedProtocol;
  bool hasVerifier = !ex.verifier.empty();
  bool password = endsWith(name, suffixScram);
  bool login = endsWith(name, suffixLogin);
  // An end with a verifier declines a name without suffixScram, or one whose login ending differs
  // from ex.login, before any user is asked. A login name therefore has to end in suffixScram as
  // well.
  if (hasVerifier && (!password || login != ex.login)) return ErrDeclined;
  if (ex.login && !hasVerifier) return ErrDeclined;

  quic::Stream& s = *stream;
  // The admission steps read and write through the same wrapper the session gets.
  plainStream io(stream, conn, name);
  // This branch does not reach the final byte exchange below: the result of admit or enter, plus a
  // check of actx, decides. The questions are asked inside those calls, so the stream deadline is
  // set before them.
  if (name.size() >= suffixEither.size() && endsWith(name, suffixEither)) {
    if (!hasVerifier && !ex.prompt) return ErrDeclined;
    requestDeadline(s, requestCtx);
    // Both users see the confirmation code with their question, so they can compare it.
    base::Error err =
        hasVerifier ? admit(ex, actx, tls, io, confirm, code) : enter(ex, actx, tls, io, code);
    if (err) return err;
    if (actx.IsDone()) return ErrDeclined;
  } else {
    std::string shown = login ? "" : code;
    std::string typed;
    if (password && !hasVerifier) {
      if (!ex.prompt) return ErrDeclined;
      auto [pw, ok] = ex.prompt(actx, shown);
      if (!ok) return ErrDeclined;
      typed = std::move(pw);
    }
    // The host asks its user; the viewer asks whether to keep waiting for that answer.
    if (!login && !confirm(actx, shown)) return ErrDeclined;
    if (actx.IsDone()) return ErrDeclined;
    // The deadline is a point in time, not a span, so the time users took to answer has already
    // been spent from it.
    requestDeadline(s, requestCtx);
    if (password) {
      // If actx ends during this wait, authenticate is skipped, checked stays false and no strike
      // is recorded.
      if (hasVerifier && login) waitStrikes(ex.strikes, actx);
      // Only a proof that was checked counts for the back-off: a request that ended during
      // the wait, or before its proof arrived, says nothing about the password.
      bool checked = false;
      base::Error err =
          actx.IsDone() ? ErrPasswordFailed : ex.authenticate(tls, io, typed, &checked);
      // Recorded before actx is looked at again, so a checked proof counts even when the request
      // ended in the meantime.
      if (hasVerifier && login && checked) recordStrike(ex.strikes, !err);
      if (err || actx.IsDone()) return ErrPasswordFailed;
    }
    if (hasVerifier && login) {
      // In login mode the host's user is asked only after the proof has passed, and
      // PasswordVerified is true in the context the callback gets. A viewer holds no verifier and
      // skips this.
      if (!confirm(withFlag(actx, verifiedKey), "") || actx.IsDone()) return ErrDeclined;
    }
    const uint8_t mine = 0x02;
    // Each end writes before it reads, so neither waits for the other to start. The byte goes out
    // only after an end's own checks have passed; any other answer, such as 0x01, declines.
    if (s.Write(base::ByteView(&mine, 1)).err) return ErrDeclined;
    uint8_t theirs = 0;
    if (base::ReadFull(s, base::MutableByteView(&theirs, 1)) || theirs != 0x02 || actx.IsDone()) {
      return ErrDeclined;
    }
  }
  (void)s.SetDeadline(base::TimePoint{});
  plainStream ps(stream, conn, conn->State().negotiatedProtocol);
  // The session gets sctx rather than actx, so the end of the request's time limit does not end an
  // admitted session.
  return session(sctx, ps);
}

}  // namespace

base::Error authorize(const base::Context& sessionCtx, const base::Context& requestCtx,
                      const std::shared_ptr<quic::Connection>& conn,
                      const std::shared_ptr<quic::Stream>& stream, const Confirm& confirm,
                      const Session& session, const passwordExchange& ex) {
  auto [sctx, cancelSession] = base::WithCancel(sessionCtx);
  // sctx ends with the caller's context or with the connection. actx ends with the request or with
  // sctx, so a lost connection also cuts admission short.
  base::StopFunc untieConn = base::AfterFunc(conn->Context(), cancelSession);
  // A weak pointer keeps this callback from prolonging the connection's life.
  std::weak_ptr<quic::Connection> weak = conn;
  base::StopFunc untieClose = base::AfterFunc(sctx, [weak, sctx] {
    if (auto c = weak.lock()) (void)c->CloseWithError(0, CloseReason(sctx));
  });
  auto [actx, cancelAdmission] = base::WithCancel(requestCtx);
  base::StopFunc untieAdmission = base::AfterFunc(sctx, cancelAdmission);

  base::Error err = admitRequest(sctx, requestCtx, actx, conn, stream, confirm, session, ex);

  untieAdmission();
  cancelAdmission();
  // This must come before cancelSession, or that last cancel would close the connection, which is
  // left to the caller once authorize returns.
  untieClose();
  untieConn();
  // An end with a verifier keeps ErrPasswordFailed even if the connection broke too, so a failed
  // password is not reported as a lost link.
  bool keep = !ex.verifier.empty() && base::Is(err, ErrPasswordFailed);
  // outcome gets sessionCtx because sctx also ends with the connection, and would make it keep err
  // just when the loss cause matters.
  base::Error result = keep ? err : outcome(sessionCtx, *conn, err);
  cancelSession();
  return result;
}

}  // namespace attended
