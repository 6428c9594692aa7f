// Errors as values.
//
// An Error is a cheap, copyable handle. The empty Error means success; any other Error is
// true in a boolean context:
//
//   if (auto err = DoIt(); err) return err;
//
// Fixed errors are made once and compared by identity, never by text:
//
//   inline const base::Error ErrInvalidDesktopID = base::NewError("invalid desktop ID");
//   if (base::Is(err, ErrInvalidDesktopID)) ...
//
// Wrapping adds context and keeps the cause visible to Is and As:
//
//   return base::Wrap(err, "load device ID");     // "load device ID: <cause>"
//
// Operating-system errors carry the operation, the paths and errno (SysError); Is matches them
// against ErrNotExist, ErrExist and ErrPermission by errno. Timeout() tells a network timeout.
//
// Components with errors that carry data (close codes, stream codes) derive from ErrorRep and
// reach them back with As<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// The representation behind a non-empty Error. Derive to carry typed data.
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The full text, including the causes' texts where the error wraps one.
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
  // True for errors that report a timeout (deadlines, idle timeouts).
  virtual bool Timeout() const { return false; }
  // Lets an error claim to be another fixed error (beyond identity), as SysError does for
  // ErrNotExist by errno.
  virtual bool Matches(const Error& target) const;
  // errno of an operating-system error, 0 otherwise.
  virtual int Errno() const { return 0; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The text; "" for success.
  std::string Message() const { return rep_ ? rep_->Text() : std::string(); }
  // True when this error or one it wraps reports a timeout.
  bool Timeout() const;
  // errno of the first operating-system error in the chain, 0 if none.
  int Errno() const;

  const ErrorRep* rep() const { return rep_.get(); }
  // Identity: the same made error (or both empty).
  bool Same(const Error& other) const { return rep_ == other.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// A fixed error with the given text; compare the result by identity. `timeout` marks it as a
// timeout for Timeout().
Error NewError(std::string text, bool timeout = false);

// "context: cause"; empty when cause is empty.
Error Wrap(const Error& cause, std::string context);
// An error with its own text that still is its cause for Is and As (the cause's text is not
// repeated). Useful when a fixed error is reported with a different message.
Error WrapAs(const Error& cause, std::string text);

// An operating-system error: "op path1 path2: strerror(errnum)".
Error SysError(std::string op, int errnum, std::vector<std::string> paths = {});
// SysError for the current errno.
Error Errno(std::string op, std::vector<std::string> paths = {});

// Reports whether err or any error it wraps is target (identity, or ErrorRep::Matches).
bool Is(const Error& err, const Error& target);

// Finds the first error in the chain whose representation is a T.
template <class T>
const T* As(const Error& err) {
  const Error* e = &err;
  while (e && *e) {
    if (auto* t = dynamic_cast<const T*>(e->rep())) return t;
    e = e->rep()->Cause();
  }
  return nullptr;
}

// Errors shared by every component.
inline const Error ErrEOF = NewError("EOF");
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
inline const Error ErrClosed = NewError("use of closed connection");
inline const Error ErrDeadline = NewError("i/o timeout", /*timeout=*/true);
inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");
inline const Error ErrInvalid = NewError("invalid argument");
inline const Error ErrShortWrite = NewError("short write");

}  // namespace base
