// Result<T>: a value and an error, returned together.
//
//   base::Result<ID> Load(const std::string& dir);
//   auto [id, err] = Load(dir);
//   if (err) return err;
//
// When err is set, value holds T's default (or whatever the function documents).
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e)                       // NOLINT: implicit by design
      requires(!std::is_same_v<T, Error>)
      : err(std::move(e)) {}
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace base
