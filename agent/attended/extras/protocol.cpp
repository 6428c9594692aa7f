/*
 * Translates errors between local causes, the ten shared problems, interface words and stream
 * reset codes. On the way out, endStream takes its code from streamCode, which reduces the error
 * through fileProblem; on the way in, streamProblem turns a peer's reset code back into an error.
 * Both directions index streamProblems, so its order must agree on the two sides.
 */
#include "agent/attended/extras/protocol.h"

#include <cerrno>

#include "base/context.h"
#include "quic/quic.h"

namespace attended {
namespace {

// The index of the problem that err is or wraps, or -1.
int problemIndex(const base::Error& err) {
  const auto& all = streamProblems();
  for (size_t i = 0; i < all.size(); i++) {
    if (base::Is(err, all[i])) return int(i);
  }
  return -1;
}

}  // namespace

// ---- Error mapping ----

base::Error fileProblem(const base::Error& err) {
  if (!err) return {};
  // Checked before errno, so a wrapped problem keeps its meaning; the bare table entry is
  // returned, which problemWord needs to match.
  if (int i = problemIndex(err); i >= 0) return streamProblems()[size_t(i)];
  switch (err.Errno()) {
    case ENOENT:
      return ErrNotFound;
    case EACCES:
    case EPERM:
      return ErrNoAccess;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExists;
    case ENOSPC:
    case EDQUOT:
      return ErrNoSpace;
    default:
      return ErrFailed;
  }
}

std::string FileCode(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, ErrSessionEnded)) return "ended";
  return std::string(problemWord(fileProblem(err)));
}

uint64_t streamCode(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return streamCancelled;
  auto p = fileProblem(err);
  int i = problemIndex(p);
  // ENOSPC becomes ErrNoSpace, index 5, code 21.
  return firstProblemCode + uint64_t(i < 0 ? 7 : i);
}

base::Error streamProblem(const base::Error& err) {
  const auto* se = base::As<quic::StreamError>(err);
  if (!se || !se->remote) return err;
  // Code 25 is index 9, the last; 26 falls through to ErrFailed.
  if (se->code >= firstProblemCode && se->code < firstProblemCode + 10) {
    return streamProblems()[size_t(se->code - firstProblemCode)];
  }
  if (se->code == streamCancelled) return base::ErrCanceled;
  return ErrFailed;
}

void endStream(quic::Stream& stream, const base::Error& err) {
  if (!err) {
    // A stream already reset by the peer has nothing left to close.
    stream.Finish(streamDone);
    return;
  }
  uint64_t code = streamCode(err);
  stream.CancelWrite(code);
  stream.CancelRead(code);
}

}  // namespace attended
