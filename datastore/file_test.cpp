/*
 * Checks how files are stored: CreateOrUpdateFile writes them, and the generic Get, List and
 * Delete work on them through FileFamily(). The sample file claims a wrong length and digest, so
 * the tests pass only if both are computed from the content. What a write answers is compared as a
 * whole message with the row read back, so the two cannot drift apart unnoticed. Stamps are
 * checked against a clock reading taken just before the call.
 */
#include "datastore/file.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "datastore/testing.h"
#include "datastore/update/update.h"

namespace datastore {
namespace {

namespace rm = Rurove::model;
using ::testing::ElementsAre;
using testing::EqualsProto;

const std::string kNoRows(kNoRowsText);

// Rounded down because stamps are kept in whole seconds. With a reading of 100.7, a stamp of 100
// made in the same second would seem to lie before it.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lists in id order; a non-empty text adds a `#search` filter, an empty one leaves the list
// unfiltered.
rm::Query by_id(std::string search = "") {
  rm::Query q;
  q.set_limit(100);
  q.add_sorters()->set_property("id");
  if (!search.empty()) {
    auto* f = q.add_filters();
    f->set_property("#search");
    f->set_value(std::move(search));
  }
  return q;
}

// A complete user file without an id. Its three bytes of content are the input of kAbcDigest, so
// the two must be changed together.
rm::File photo() {
  rm::File f;
  f.set_object_type(rm::FILE_OBJECT_TYPE_USER);
  f.set_object_id(12);
  f.set_filename("portrait.jpg");
  f.set_data(std::string("abc", 3));
  f.set_content_type("image/jpeg");
  // The length is given because the bytes include a zero; built from the bare literal, the string
  // would end after two bytes instead of six.
  f.set_thumbnail(std::string("\xff\xd8\x00\x01\xff\xd9", 6));
  // What a caller claims is not what is stored.
  f.set_length(999);
  f.set_sha256("not the digest");
  return f;
}

// SHA-256 of the bytes `abc`, in the lower-case hex the store writes.
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Needs the file table empty at the start of a test, as the totals and id lists below are exact.
class FileStore : public testing::StoreTest {
 protected:
};

TEST_P(FileStore, ACreatedFileHasItsIdStampsAndTheSizeAndDigestOfItsContent) {
  // Read before the write, so the creation stamp can only be equal or later.
  const std::int64_t before = now_seconds();
  auto made = CreateOrUpdateFile(pool_, photo(), std::nullopt);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_NE(made->id(), 0u);
  EXPECT_EQ(made->length(), 3);
  EXPECT_EQ(made->sha256(), kAbcDigest);
  EXPECT_GE(made->created_at().seconds(), before);
  EXPECT_EQ(made->created_at().nanos(), 0);
  // A create stamps both times with the same value.
  EXPECT_THAT(made->updated_at(), EqualsProto(made->created_at()));
  EXPECT_FALSE(made->has_deleted_at());

  // Read back as answered, content and thumbnail in full, in the list and alone.
  auto one = Get<Rurove::model::File>(pool_, FileFamily(), made->id());
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_THAT(*one, EqualsProto(*made));
  auto page = List<Rurove::model::File>(pool_, FileFamily(), by_id());
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->total, 1);
  EXPECT_THAT(page->data[0], EqualsProto(*made));

  // An empty file is stored as empty content, with the digest of nothing.
  rm::File empty;
  empty.set_object_type(rm::FILE_OBJECT_TYPE_LOG);
  empty.set_content_type("text/plain");
  // A false claim again: the stored length has to be 0, not 5.
  empty.set_length(5);
  auto nothing = CreateOrUpdateFile(pool_, empty, std::nullopt);
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_EQ(nothing->length(), 0);
  EXPECT_EQ(nothing->sha256(), kEmptyDigest);
  auto stored = Get<Rurove::model::File>(pool_, FileFamily(), nothing->id());
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_THAT(*stored, EqualsProto(*nothing));
}

TEST_P(FileStore, AnUpdateKeepsTheCreationRestampsAndNeverStoresADeletion) {
  auto made = CreateOrUpdateFile(pool_, photo(), std::nullopt);
  ASSERT_TRUE(made) << made.error().text;
  // As if created long ago, so the update's own stamp is told apart.
  ASSERT_TRUE(pool_.Exec("UPDATE file SET created_at = ?, updated_at = ? WHERE id = ?",
                         {Value(DateTime{std::chrono::seconds(1600000000)}),
                          Value(DateTime{std::chrono::seconds(1600000000)}), Value(made->id())}));

  // Carries values an update must not take over: another id, a deletion time and a creation time
  // of 42.
  rm::File next = photo();
  next.set_id(555);  // the argument says which row
  next.set_data("a longer content");
  // An update stores the thumbnail as given, so clearing it here has to remove the stored one
  // instead of keeping it.
  next.clear_thumbnail();
  next.mutable_deleted_at()->set_seconds(1700000000);
  next.mutable_created_at()->set_seconds(42);
  const std::int64_t before = now_seconds();
  auto changed = CreateOrUpdateFile(pool_, next, made->id());
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->id(), made->id());
  // Neither the 42 of the message nor the present time: the creation time comes from the stored
  // row.
  EXPECT_EQ(changed->created_at().seconds(), 1600000000);
  EXPECT_GE(changed->updated_at().seconds(), before);
  EXPECT_FALSE(changed->has_deleted_at());
  // "a longer content" is 16 bytes, so the length was computed again for the new content.
  EXPECT_EQ(changed->length(), 16);

  auto stored = Get<Rurove::model::File>(pool_, FileFamily(), made->id());
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_THAT(*stored, EqualsProto(*changed));
  EXPECT_TRUE(stored->thumbnail().empty());

  auto missing = CreateOrUpdateFile(pool_, photo(), 4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NoRows));
  // The update fails on reading the row, and no new file is made under the unknown id.
  EXPECT_EQ(missing.error().text, "cannot update file 4242: cannot get file row: " + kNoRows);
}

TEST_P(FileStore, SearchMatchesTheNameOrTheContentTypeOnly) {
  struct In {
    std::string filename, content_type, data;
  };
  // "report" stands in a name, in a content and in a content type, one per file. Only the first
  // and the third may match, so the search does not look into the data.
  for (const In& in : std::vector<In>{{"report.pdf", "application/pdf", "x"},
                                      {"scan.png", "image/png", "report"},
                                      {"notes", "text/report", "y"}}) {
    rm::File f;
    f.set_object_type(rm::FILE_OBJECT_TYPE_LOG);
    f.set_filename(in.filename);
    f.set_content_type(in.content_type);
    f.set_data(in.data);
    ASSERT_TRUE(CreateOrUpdateFile(pool_, f, std::nullopt));
  }
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  for (const Case& c :
       std::vector<Case>{{"report", {"report.pdf", "notes"}}, {"image", {"scan.png"}}, {kEmptyDigest, {}}}) {
    SCOPED_TRACE(c.text);
    auto page = List<Rurove::model::File>(pool_, FileFamily(), by_id(c.text));
    ASSERT_TRUE(page) << page.error().text;
    std::vector<std::string> names;
    for (const auto& f : page->data) names.push_back(f.filename());
    // Compares the order too, which by_id fixes as the order of the ids.
    EXPECT_EQ(names, c.names);
  }
}

TEST_P(FileStore, DeleteIsHardAndAMissingIdSucceeds) {
  // Two files with the same content, so the test also shows that equal digests do not merge rows.
  auto a = CreateOrUpdateFile(pool_, photo(), std::nullopt);
  auto b = CreateOrUpdateFile(pool_, photo(), std::nullopt);
  // Both results are dereferenced below, so a failed create has to stop the test here.
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Delete(pool_, FileFamily(), a->id()));
  // The row is already gone, and the second delete must succeed all the same.
  ASSERT_TRUE(Delete(pool_, FileFamily(), a->id()));
  auto gone = Get<Rurove::model::File>(pool_, FileFamily(), a->id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "cannot get file row: " + kNoRows);
  auto page = List<Rurove::model::File>(pool_, FileFamily(), by_id());
  ASSERT_TRUE(page) << page.error().text;
  std::vector<std::uint32_t> ids;
  for (const auto& f : page->data) ids.push_back(f.id());
  EXPECT_THAT(ids, ElementsAre(b->id()));
}

DATASTORE_INSTANTIATE_STORE_TEST(FileStore);

}  // namespace
}  // namespace datastore
