#pragma once
// Fatal assertions of the engine and everything built on it.
//
// A fatal assertion stops the whole operation with a fixed message. It is
// thrown as `Panic` and travels unchanged to the Python boundary, where it
// becomes `PanicException`. `cause` keeps the message of a failure that was
// replaced by a more general one (a worker's own message behind "a scoped
// thread panicked") so that it stays reachable for debugging.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qel {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::string cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}

  /// A failure replacing `cause`, whose message and exception stay reachable.
  static Panic wrapping(std::string message, std::exception_ptr cause) {
    Panic p(std::move(message), describe(cause));
    p.cause_exception_ = std::move(cause);
    return p;
  }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& cause() const noexcept { return cause_; }
  /// The replaced exception itself, when there is one.
  const std::exception_ptr& cause_exception() const noexcept { return cause_exception_; }

 private:
  static std::string describe(const std::exception_ptr& e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "unknown failure";
    }
    return {};
  }

  std::string message_;
  std::string cause_;
  std::exception_ptr cause_exception_;
};

[[noreturn]] inline void panic(std::string message) {
  throw Panic(std::move(message));
}

/// Thrown by workers that stopped because the operation was cancelled.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the operation was cancelled"; }
};

// The failures are kept out of line, so that the checks themselves inline
// into the loops that make them.
[[noreturn, gnu::cold, gnu::noinline]] inline void assertion_failed(const char* what) {
  panic(std::string("assertion failed: ") + what);
}

[[noreturn, gnu::cold, gnu::noinline]] inline void index_out_of_bounds(std::uint64_t index,
                                                                       std::uint64_t len,
                                                                       const char* what) {
  panic(std::string("index out of bounds: the len is ") + std::to_string(len) +
        " but the index is " + std::to_string(index) + " (" + what + ")");
}

/// Stops with "assertion failed: <what>" unless `condition` holds.
inline void check(bool condition, const char* what) {
  if (!condition) [[unlikely]]
    assertion_failed(what);
}

/// Bounds check for an index that input could push out of range.
inline void check_index(std::uint64_t index, std::uint64_t len, const char* what) {
  if (index >= len) [[unlikely]]
    index_out_of_bounds(index, len, what);
}

/// The engine's error value; only the rebuild of saved trees produces it.
enum class QelError { WalkAggregationFailure };

inline const char* to_string(QelError) {
  return "WalkAggregationFailure";
}

}  // namespace qel
