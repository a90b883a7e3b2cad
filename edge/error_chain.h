// The daemon's error value: a message with the chain of causes below it.
// Context added on the way up becomes the new message; the old message moves
// to the front of the causes.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvostore {
class Error;
}

namespace orvod {

class ErrorChain {
 public:
  ErrorChain() = default;
  explicit ErrorChain(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // The system's message for `code`, no context.
  static ErrorChain from_errno(int err);
  static ErrorChain from_code(std::error_code code);
  // The store error's message over its source (the system's or the
  // database's message), when it has one. Defined in the daemon's library,
  // which links the store; the edge programs never see a store error.
  static ErrorChain from_store(const orvostore::Error& e);

  // Wraps this error under `outer`.
  ErrorChain context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The fatal-exit form: "Error: " and the message, then, with causes, a
  // blank line, "Caused by:" and the causes indented (numbered from 0 when
  // there are two or more). Ends with a newline.
  std::string fatal_text() const;
  // The one-line form: the message and every cause joined by ": ".
  std::string one_line() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;  // outermost first
};

}  // namespace orvod
