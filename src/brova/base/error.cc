/*
 * Builds immutable error records and walks the chain they form: Wrap makes a record that points at
 * its cause's record, while Detail and Is follow those links from the outermost record inwards
 * until one has no cause.
 */
#include "brova/base/error.h"

namespace brova {

Error Error::New(std::string message, std::source_location where) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, where}));
}

Error Error::Wrap(std::string message, Error cause, std::source_location where) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_), where}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

std::string Error::Detail() const {
  if (!rep_) return "<nil>";
  std::string out = rep_->message;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    out += "\n  ";
    out += r->where.file_name();
    out += ':';
    out += std::to_string(r->where.line());
    out += " (";
    out += r->where.function_name();
    out += ')';
  }
  return out;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An absent target matches just an absent error, so err.Is(Error()) asks whether there was no
  // error.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace brova
