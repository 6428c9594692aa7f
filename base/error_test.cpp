/*
 * Pins down the rules callers rely on when they pass errors around: identity instead of text,
 * causes that stay reachable through wrappers, errno mapped to fixed errors, and typed data
 * recovered from a chain. It also checks how Result carries either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace base {
namespace {

const Error errA = NewError("a went wrong");
// Has the text of errA but its own representation, so a comparison by text would show up as a
// failure.
const Error errSameText = NewError("a went wrong");

TEST(Error, FixedErrorsCompareByIdentity) {
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(errA);
  EXPECT_TRUE(Is(errA, errA));
  EXPECT_FALSE(Is(errA, errSameText)) << "same text is not the same error";
  EXPECT_FALSE(Is(Error(), errA));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, WrapKeepsCauseVisible) {
  Error w = Wrap(Wrap(errA, "inner"), "outer");
  EXPECT_EQ(w.Message(), "outer: inner: a went wrong");
  EXPECT_TRUE(Is(w, errA));
  EXPECT_FALSE(Is(w, errSameText));
  EXPECT_FALSE(Wrap(Error(), "nothing")) << "wrapping success is success";

  Error as = WrapAs(errA, "shown differently");
  EXPECT_EQ(as.Message(), "shown differently");
  EXPECT_TRUE(Is(as, errA));
}

TEST(Error, SystemErrors) {
  // Two paths, as a link has, must both appear in the message, in order.
  Error e = SysError("link", EEXIST, {"/tmp/a", "/tmp/b"});
  EXPECT_EQ(e.Message(), "link /tmp/a /tmp/b: File exists");
  EXPECT_EQ(e.Errno(), EEXIST);
  EXPECT_TRUE(Is(e, ErrExist));
  EXPECT_FALSE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(Wrap(SysError("open", ENOENT, {"/x"}), "load"), ErrNotExist));
  EXPECT_TRUE(Is(SysError("open", EACCES), ErrPermission));
  // EIO maps to no fixed error, so the number itself has to be reachable through the wrapper.
  EXPECT_EQ(Wrap(SysError("read", EIO), "x").Errno(), EIO);
}

TEST(Error, TimeoutFlag) {
  EXPECT_TRUE(ErrDeadline.Timeout());
  EXPECT_TRUE(Wrap(ErrDeadline, "read").Timeout());
  EXPECT_TRUE(SysError("recv", ETIMEDOUT).Timeout());
  EXPECT_FALSE(errA.Timeout());
  EXPECT_FALSE(Error().Timeout());
}

// A typed error carrying data, reached with As.
class codeError final : public ErrorRep {
 public:
  explicit codeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, AsFindsTypedErrors) {
  // The typed error sits one level down, so As has to pass the wrapper before the cast succeeds.
  Error e = Wrap(Error(std::make_shared<codeError>(42)), "closed");
  const codeError* c = As<codeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 42);
  EXPECT_EQ(e.Message(), "closed: code 42");
  // A chain without the type gives a null pointer, not some other representation.
  EXPECT_EQ(As<codeError>(errA), nullptr);
}

TEST(Result, StructuredBinding) {
  // Both returns convert to Result: an Error fills the error half and leaves the value at 0, an
  // int fills the value and leaves the error empty.
  auto f = [](bool fail) -> Result<int> {
    if (fail) return errA;
    return 7;
  };
  auto [v, err] = f(false);
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(err);
  auto [v2, err2] = f(true);
  EXPECT_EQ(v2, 0);
  EXPECT_TRUE(Is(err2, errA));
}

}  // namespace
}  // namespace base
