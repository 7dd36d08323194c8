// The one error type of the store and its db layer.
//
// An Error carries a kind that callers test (a missing row, a unique-key clash, ...) and a
// readable text. Wrapping adds context in front ("cannot get user row: " + cause) and never
// changes the kind, so a caller can ask for NoRows through any number of contexts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/pkg/result/result.h"

namespace datastore {

enum class ErrorKind {
  Other,       // anything not listed below (SQL syntax, server errors, ...)
  NoRows,      // a single-row read found no row
  Unique,      // a unique key or primary key would be duplicated
  ForeignKey,  // a foreign key is violated
  Constraint,  // another constraint: NOT NULL, CHECK, ...
  Busy,        // the database is locked or a lock wait timed out
  Connection,  // cannot connect, or the connection was lost
  Argument,    // bad input to the layer: missing parameter, value out of range, bad DSN
  Conversion,  // a value or row does not fit its target (message field, getter type)
  Closed,      // the pool is closed, or the transaction is already finished
  InUse,       // a guarded delete kept a row that other rows still name
  TooLarge,    // a reply would pass what it may carry (see ReplyBudget)
  Invalid,     // a record's value its column cannot hold (see CheckColumns): the caller's input
  Bound,       // a request asks for more than the store's bounds allow (see QueryBounds)
  Unanswered,  // a wait for the database ended at the call's deadline (kNoAnswer)
  Unsure,      // a write's commit went out and its answer never came: it may have been stored
  Full,        // the database or its disk has no room left (kFull)
};

// The kind's name in lower case ("no rows", "unique", ...), for diagnostics.
std::string_view KindName(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  // The driver's own error number when there is one (SQLite extended result code,
  // MariaDB error number), else 0. Kept through wrapping like the kind.
  int code = 0;

  bool Is(ErrorKind k) const { return kind == k; }

  // "context: text", same kind and code.
  Error Wrap(std::string_view context) const&;
  Error Wrap(std::string_view context) &&;
};

// Whether the database failed to serve rather than refused what was asked: it could not be
// reached, lost the connection, cannot serve yet, did not answer in time, is full, or kept
// ending a write for the writes beside it. The call's answer names this cause (Faults::OfCall).
bool Fault(const Error& error);

// A value or the error in its place, which a caller cannot drop quietly.
template <class T>
using Result = result::Kept<T, Error>;
using Status = Result<void>;

inline Error MakeError(ErrorKind kind, std::string text, int code = 0) { return Error{kind, std::move(text), code}; }

// For `return fail(ErrorKind::Argument, "...");` in a function returning Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text, int code = 0) {
  return std::unexpected<Error>(Error{kind, std::move(text), code});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// `return WrapError(r, "cannot get user row");` where r holds an error.
template <class T>
std::unexpected<Error> WrapError(Result<T>& r, std::string_view context) {
  return std::unexpected<Error>(std::move(r.error()).Wrap(context));
}

// The start of a TooLarge error's own text: "received message larger than max (<n> vs. <max>)".
inline constexpr std::string_view kTooLargeText = "received message larger than max";

// The texts that say what happened to a call the database failed.
inline constexpr std::string_view kUnreachable = "the database did not answer";
inline constexpr std::string_view kMayBeStored = "the write may have been stored";
inline constexpr std::string_view kNotStored = "the write was not stored";
inline constexpr std::string_view kFull = "the database or disk is full";
inline constexpr std::string_view kTryAgain = "the write met other writes of the same records at once: try again";

// The text of a NoRows error.
inline constexpr std::string_view kNoRowsText = "no rows in result set";

}  // namespace datastore
