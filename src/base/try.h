// TRY: hands a failure on to the caller.
//
//   auto db = TRY(Open(path));    // a Result<T>: its value, or return its error
//   TRY(db->Exec("VACUUM"));      // an Error: nothing, or return it
//
// The enclosing function (or lambda) returns Error or Result<U>; the error is returned as it is,
// without a new context (write Error::Wrap by hand where the caller needs one). The operand is
// evaluated once. Built on a statement expression (GCC and Clang), as is usual for this idiom.
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace murmel::try_detail {

inline bool Failed(const Error& e) { return !e.ok(); }
template <typename T>
bool Failed(const Result<T>& r) {
  return !r.ok();
}

inline Error TakeError(Error& e) { return std::move(e); }
template <typename T>
Error TakeError(Result<T>& r) {
  return r.error();
}

inline void TakeValue(Error&) {}
template <typename T>
T TakeValue(Result<T>& r) {
  return std::move(r).value();
}

}  // namespace murmel::try_detail

// The operand must be a temporary (a call's return value): TRY takes its value.
#define TRY(expr)                                                     \
  __extension__({                                                     \
    static_assert(!std::is_lvalue_reference_v<decltype((expr))>,      \
                  "TRY takes a call's result, not a named variable"); \
    auto murmel_try_result_ = (expr);                                 \
    if (::murmel::try_detail::Failed(murmel_try_result_))             \
      return ::murmel::try_detail::TakeError(murmel_try_result_);     \
    ::murmel::try_detail::TakeValue(murmel_try_result_);              \
  })
