#pragma once
// What trov refuses of a caller's input: one exception type, `InvalidInput`,
// which reaches Python as ValueError. Its two kinds name where the input
// failed (Arrow data, saved bytes); fatal assertions are `qel::Panic`.

#include <stdexcept>
#include <string>

namespace trov_arrow {

/// Input that trov refuses: names that are not UTF-8, non-finite
/// decisions, options out of range, parts that do not fit together, ...
class InvalidInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Arrow data that cannot be read (structural faults, failed streams).
class ArrowError : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

/// The decoder's error kinds, each with its fixed text.
enum class CodecError { UnexpectedEnd, BadVarint, BadUtf8, BadOption, BadVariant };
const char* to_string(CodecError e);

/// Bytes that cannot be saved or loaded as a model.
class TrovError : public InvalidInput {
 public:
  static TrovError forest_not_saved() {
    return TrovError("Cannot serialize model, when forest is not saved");
  }
  static TrovError serialization(CodecError e) {
    return TrovError(std::string("Codec error while converting model to/from bytes: ") +
                     to_string(e));
  }
  /// Bytes that decode but do not describe a model: `what` says how.
  static TrovError malformed(const std::string& what) {
    return TrovError("Malformed model bytes: " + what);
  }

 private:
  explicit TrovError(const std::string& text) : InvalidInput(text) {}
};

}  // namespace trov_arrow
