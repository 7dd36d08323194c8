// The status of each failure of the database, as a known and as an unknown caller reads it.
#include "api/storestatus.h"

#include <gtest/gtest.h>

#include <string>

#include "datastore/bound.h"

namespace api {
namespace {

using datastore::ErrorKind;

// One failure and both of its readings; the code must be the same for the two callers, only the
// message may differ.
struct Case {
  const char* name;
  ErrorKind kind;
  std::string text;
  grpc::StatusCode code;
  std::string known;    // the message a caller the server knows reads
  std::string unknown;  // the message of a caller it does not know yet
};

TEST(StoreStatus, EachFailureOfTheDatabaseAnswersTheStatusAClientActsOn) {
  // Holds none of the headline's words, so the known caller reads the headline, a colon and then
  // this text.
  const std::string lost = "cannot get user row: Error 2013 (HY000): Lost connection to server during query";
  // Already contains kNoAnswer, the headline of its kind, so the known caller must get it back
  // without a second copy in front.
  const std::string cut =
      "cannot add: " + std::string(datastore::kNoAnswer) + ": " + std::string(datastore::kNotStored);
  // Names kNoAnswer where the headline of Unsure has kUnreachable; the shared words are
  // kMayBeStored, and finding them is enough to leave the text as it is.
  const std::string unsure =
      "cannot commit transaction: " + std::string(datastore::kNoAnswer) + ": " + std::string(datastore::kMayBeStored);
  const std::string full = "cannot add: " + std::string(datastore::kFull) + ": " + std::string(datastore::kNotStored);
  const std::string conflict = "cannot get userAccount row: Error 1213 (40001): Deadlock found when trying to get lock";
  // Some expected messages are spelled out instead of built from the constants, so a change to the
  // wording clients read fails here. The conflict row expects the headline for both callers, and
  // the last row expects the full text for both, since INTERNAL is not shortened.
  const Case cases[] = {
      {"lost connection", ErrorKind::Connection, lost, grpc::StatusCode::UNAVAILABLE,
       "the database did not answer: " + lost, "the database did not answer"},
      {"cut at the deadline", ErrorKind::Unanswered, cut, grpc::StatusCode::DEADLINE_EXCEEDED, cut,
       std::string(datastore::kNoAnswer)},
      {"commit unanswered", ErrorKind::Unsure, unsure, grpc::StatusCode::DEADLINE_EXCEEDED, unsure,
       "the database did not answer: the write may have been stored"},
      {"full", ErrorKind::Full, full, grpc::StatusCode::UNAVAILABLE, full, std::string(datastore::kFull)},
      {"conflict", ErrorKind::Busy, conflict, grpc::StatusCode::UNAVAILABLE, std::string(datastore::kTryAgain),
       std::string(datastore::kTryAgain)},
      {"a fault of the records", ErrorKind::Other, "cannot get user row: no such column", grpc::StatusCode::INTERNAL,
       "cannot get user row: no such column", "cannot get user row: no such column"},
  };
  for (const Case& c : cases) {
    const datastore::Error e = datastore::MakeError(c.kind, c.text, 0);
    // The short form stands for a known caller: it passes the error's own text with the details
    // on.
    const grpc::Status known = StoreStatus(e);
    EXPECT_EQ(known.error_code(), c.code) << c.name;
    EXPECT_EQ(known.error_message(), c.known) << c.name;
    const grpc::Status unknown = StoreStatus(e, e.text, false);
    EXPECT_EQ(unknown.error_code(), c.code) << c.name;
    EXPECT_EQ(unknown.error_message(), c.unknown) << c.name;
  }
}

// A handler's own INTERNAL answer under a call whose store failed answers as that failure; one
// under a call whose store did not fail stays as it was.
TEST(StoreStatus, AnInternalAnswerOverAFailedStoreNamesTheFailure) {
  grpc::Status untouched(grpc::StatusCode::INTERNAL, "the terminal read no card");
  {
    // Faults are noted for the call in progress, which this bound stands for; the block limits its
    // life so that the check after it runs outside the call.
    const datastore::WaitBound bound(std::chrono::system_clock::now() + std::chrono::seconds(5),
                                     std::chrono::seconds(5), true);
    // Nothing is noted yet, so a failure that is not the store's, here a card reader's, must keep
    // its code.
    ExplainStoreFailure(untouched, true);
    EXPECT_EQ(untouched.error_code(), grpc::StatusCode::INTERNAL);
    const datastore::Error lost =
        datastore::MakeError(ErrorKind::Connection, "cannot get user row: Error 2006 (HY000): Server has gone away");
    datastore::Faults::Note(lost);
    // Carries the database's text as a handler would pass it on; the text lacks the headline,
    // which therefore appears in front of it below.
    grpc::Status answered(grpc::StatusCode::INTERNAL, lost.text);
    ExplainStoreFailure(answered, true);
    EXPECT_EQ(answered.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answered.error_message(), "the database did not answer: " + lost.text);
  }
  // The fault noted inside the block must not reach an answer given after the bound has ended.
  grpc::Status after(grpc::StatusCode::INTERNAL, "another call");
  ExplainStoreFailure(after, true);
  EXPECT_EQ(after.error_code(), grpc::StatusCode::INTERNAL);
}

}  // namespace
}  // namespace api
