/*
 * Builds and renders the daemon's error chains. The factories turn a system message into a chain
 * with no causes, and context() pushes a new message on the outside. Both renderers walk the chain
 * from the message through the causes, outermost first.
 */
#include "edge/error_chain.h"

#include <cstring>

#include <fmt/format.h>

namespace orvod {

ErrorChain ErrorChain::from_errno(int err) { return ErrorChain(std::strerror(err)); }

ErrorChain ErrorChain::from_code(std::error_code code) { return ErrorChain(code.message()); }

// Example: message "open failed" with causes ["No such file"]; context("loading") leaves the
// message "loading" over the causes ["open failed", "No such file"].
ErrorChain ErrorChain::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

namespace {

// Continuation lines of a multi-line cause line up under its text.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string ErrorChain::fatal_text() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  // A width of 5 plus ": " makes 7 columns, so continuation lines indented by 7 sit under the
  // cause's text.
  const bool numbered = causes_.size() >= 2;
  for (size_t i = 0; i < causes_.size(); ++i) {
    if (numbered) {
      out += fmt::format("{:>5}: ", i);
      append_indented(out, causes_[i], std::string(7, ' '));
    } else {
      out += "    ";
      append_indented(out, causes_[i], std::string(4, ' '));
    }
    out += "\n";
  }
  return out;
}

std::string ErrorChain::one_line() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

}  // namespace orvod
