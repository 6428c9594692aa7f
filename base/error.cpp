/*
 * Supplies the representations behind Error handles and the functions that search them. An error
 * is a chain: a wrapper holds its cause, and Timeout, Errno and Is walk from the outermost link
 * inwards until one answers or the chain ends. Representations are shared and never changed after
 * construction, so copies of a handle can refer to the same one.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {
namespace {

class fixedError final : public ErrorRep {
 public:
  fixedError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Text() const override { return text_; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

class wrapError final : public ErrorRep {
 public:
  // The cause is held by value, so the pointer Cause returns stays valid as long as this
  // representation lives.
  wrapError(Error cause, std::string text, bool prefix)
      : cause_(std::move(cause)), text_(std::move(text)), prefix_(prefix) {}
  // Message recurses through the chain: "outer" around "inner" around "x" reads "outer: inner: x".
  // Without the prefix the cause's text is left out, though Cause still leads to it.
  std::string Text() const override { return prefix_ ? text_ + ": " + cause_.Message() : text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string text_;
  bool prefix_;
};

class sysError final : public ErrorRep {
 public:
  sysError(std::string op, int errnum, std::vector<std::string> paths)
      : op_(std::move(op)), errnum_(errnum), paths_(std::move(paths)) {}
  std::string Text() const override {
    std::string s = op_;
    for (const auto& p : paths_) s += " " + p;
    char buf[256];
    // This is the GNU strerror_r, which may return a static string and leave buf untouched, so
    // only the returned pointer is used.
    const char* msg = strerror_r(errnum_, buf, sizeof buf);
    s += ": ";
    s += msg;
    return s;
  }
  bool Timeout() const override {
    // EAGAIN counts because a socket with a receive or send timeout reports its expiry that way.
    return errnum_ == ETIMEDOUT || errnum_ == EAGAIN || errnum_ == EWOULDBLOCK;
  }
  int Errno() const override { return errnum_; }
  bool Matches(const Error& target) const override {
    switch (errnum_) {
      case ENOENT:
        return target.Same(ErrNotExist);
      case EEXIST:
      // A non-empty folder in the way counts as something that already exists.
      case ENOTEMPTY:
        return target.Same(ErrExist);
      case EACCES:
      case EPERM:
        return target.Same(ErrPermission);
      case EINVAL:
        return target.Same(ErrInvalid);
      default:
        return false;
    }
  }

 private:
  std::string op_;
  int errnum_;
  std::vector<std::string> paths_;
};

}  // namespace

bool ErrorRep::Matches(const Error&) const { return false; }

bool Error::Timeout() const {
  for (const Error* e = this; e && *e; e = e->rep()->Cause()) {
    if (e->rep()->Timeout()) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e && *e; e = e->rep()->Cause()) {
    if (int n = e->rep()->Errno()) return n;
  }
  return 0;
}

Error NewError(std::string text, bool timeout) {
  return Error(std::make_shared<fixedError>(std::move(text), timeout));
}

Error Wrap(const Error& cause, std::string context) {
  // An empty cause stays empty, so a result can be wrapped without first testing it for success.
  if (!cause) return Error();
  return Error(std::make_shared<wrapError>(cause, std::move(context), true));
}

Error WrapAs(const Error& cause, std::string text) {
  if (!cause) return Error();
  return Error(std::make_shared<wrapError>(cause, std::move(text), false));
}

Error SysError(std::string op, int errnum, std::vector<std::string> paths) {
  return Error(std::make_shared<sysError>(std::move(op), errnum, std::move(paths)));
}

Error Errno(std::string op, std::vector<std::string> paths) {
  // errno is read only here, so nothing that may change it should run between the failed call and
  // this one.
  return SysError(std::move(op), errno, std::move(paths));
}

bool Is(const Error& err, const Error& target) {
  // An empty target asks whether err is a success; the loop below could never match it.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->rep()->Cause()) {
    if (e->Same(target) || e->rep()->Matches(target)) return true;
  }
  return false;
}

}  // namespace base
