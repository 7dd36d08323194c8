/*
 * Names error kinds, tells a database that failed from one that refused, and puts context in front
 * of an error's text while its kind and code stay. The copying Wrap hands its copy to the moving
 * one, which builds the text.
 */
#include "datastore/error.h"

namespace datastore {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NoRows: return "no rows";
    case ErrorKind::Unique: return "unique";
    case ErrorKind::ForeignKey: return "foreign key";
    case ErrorKind::Constraint: return "constraint";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Connection: return "connection";
    case ErrorKind::Argument: return "argument";
    case ErrorKind::Conversion: return "conversion";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::InUse: return "in use";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Bound: return "bound";
    case ErrorKind::Unanswered: return "unanswered";
    case ErrorKind::Unsure: return "unsure";
    case ErrorKind::Full: return "full";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

bool Fault(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Busy:
    case ErrorKind::Connection:
    case ErrorKind::Unanswered:
    case ErrorKind::Unsure:
    case ErrorKind::Full: return true;
    // A kind not listed above counts as a refusal, so a new kind of database failure has to be
    // added there.
    default: return false;
  }
}

Error Error::Wrap(std::string_view context) const& {
  Error e = *this;
  // The move picks the && overload; without it this function would call itself without end.
  return std::move(e).Wrap(context);
}

Error Error::Wrap(std::string_view context) && {
  std::string t;
  // The 2 is for ": ": a context of 19 characters before a text of 21 reserves 42.
  t.reserve(context.size() + 2 + text.size());
  t.append(context).append(": ").append(text);
  return Error{kind, std::move(t), code};
}

}  // namespace datastore
