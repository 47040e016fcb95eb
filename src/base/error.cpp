/*
 * Builds and searches immutable, shared error nodes. Each constructor allocates a node whose
 * address is the error's identity, and copies of an Error share it. Wrapping links the cause's
 * node into a new one, so Is() and Code() can walk down from any outer error to the original.
 */
#include "base/error.h"

#include <cstring>

namespace murmel {

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

// A cause that is success still yields a failure, with the context alone as its message.
Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  if (cause) {
    msg += ": ";
    msg += cause.message();
  }
  return WrapWithMessage(std::move(msg), cause);
}

Error Error::WrapWithMessage(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (cause.node_) n->causes.push_back(cause.node_);
  return Error(std::move(n));
}

// On Linux, context "open a" with errno 2 gives "open a: No such file or directory" and Code() 2.
Error Error::FromErrno(std::string_view context, int errnum) {
  char buf[256];
#ifdef _WIN32
  const char* text = strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "unknown error";
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
#endif
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += text;
  return WithCode(std::move(msg), errnum);
}

Error Error::WithCode(std::string message, int code) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

std::vector<Error> Error::Unwrap() const {
  std::vector<Error> out;
  if (node_)
    for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

int Error::Code() const {
  if (!node_) return 0;
  // Zero stands for "no code", so a plain wrapper passes on the code of what it wraps.
  if (node_->code != 0) return node_->code;
  for (const auto& c : node_->causes) {
    int code = Error(c).Code();
    if (code != 0) return code;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // Two successes match each other, but success never matches a real error.
  if (!err.node_ || !target.node_) return err.node_ == target.node_;
  if (err.node_ == target.node_) return true;
  for (const auto& c : err.node_->causes)
    if (Is(Error(c), target)) return true;
  return false;
}

Error JoinErrors(const std::vector<Error>& errs) {
  std::vector<const Error*> present;
  for (const auto& e : errs)
    if (e) present.push_back(&e);
  if (present.empty()) return Error();
  // Returned as it is, without a new node, so it keeps its identity for SameAs().
  if (present.size() == 1) return *present[0];
  auto n = std::make_shared<Error::Node>();
  // For A, success and B the message is "A", a newline, then "B". The new node has no code of its
  // own, so Code() looks in A first.
  for (const Error* e : present) {
    if (!n->message.empty()) n->message += "\n";
    n->message += e->message();
    n->causes.push_back(e->node_);
  }
  return Error(std::move(n));
}

}  // namespace murmel
