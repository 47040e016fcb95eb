// Errors as values.
//
// An empty Error means success. A non-empty one carries a message, the errors it wraps (its
// causes) and an identity: sentinel errors are static Error objects, and Is() finds a sentinel
// anywhere in a chain of wrapping by identity, never by text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string message);
  // "context: cause"; the cause stays reachable through Is()/Unwrap().
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is given by the caller (which normally contains the cause's text
  // somewhere); the cause stays reachable. Used where the cause is not simply at the end.
  static Error WrapWithMessage(std::string message, const Error& cause);
  // A system error from an errno value: "context: strerror(errnum)", Code() gives errnum.
  static Error FromErrno(std::string_view context, int errnum);
  // An error carrying a numeric code (an errno or a platform code) found again by Code().
  static Error WithCode(std::string message, int code);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The message; empty for success.
  const std::string& message() const;
  // The directly wrapped errors (empty for a leaf).
  std::vector<Error> Unwrap() const;
  // The first non-zero code found in this error or its causes (depth first), else 0.
  int Code() const;

  // Identity comparison: true when both are the same error object (or both success).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend bool Is(const Error& err, const Error& target);
  friend Error JoinErrors(const std::vector<Error>& errs);
};

// True when target (by identity) is err or is wrapped anywhere inside it.
bool Is(const Error& err, const Error& target);

// Joins the non-empty errors: their messages on separate lines, all of them reachable through
// Is(). No non-empty error gives success; exactly one gives that error unchanged.
Error JoinErrors(const std::vector<Error>& errs);
template <typename... E>
Error Join(const E&... errs) {
  return JoinErrors(std::vector<Error>{errs...});
}

}  // namespace murmel
