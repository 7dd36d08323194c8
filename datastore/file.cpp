#include "datastore/file.h"

#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

namespace datastore {
namespace {

using Rurove::model::File;

constexpr std::string_view kSearch[] = {"filename", "content_type"};

// The content column takes no NULL: an empty file is stored as empty bytes.
Status bind_file(const google::protobuf::Message& msg, Params& params) {
  const auto* f = google::protobuf::DynamicCastToGenerated<File>(&msg);
  if (f == nullptr) return fail(ErrorKind::Conversion, "not a file: " + msg.GetTypeName());
  params.set("data", Blob{f->data()});
  return {};
}

Family make_family() {
  Family f = TableFamily({File::descriptor(), "file", "file", "files"});
  f.search = kSearch;
  f.bind = bind_file;
  return f;
}

Result<std::string> sha256_hex(std::string_view data) { return Sha256Hex(data, "cannot hash the file's content"); }

}  // namespace

const Family& FileFamily() {
  static const Family f = make_family();
  return f;
}

Result<File> CreateOrUpdateFile(Executor& db, File file, std::optional<std::uint32_t> id) {
  // The size and the digest describe the content stored, never what a caller claims.
  auto digest = sha256_hex(file.data());
  if (!digest) return fail(std::move(digest.error()).Wrap(FileFamily().texts.create));
  file.set_length(static_cast<std::int64_t>(file.data().size()));
  file.set_sha256(std::move(*digest));
  file.clear_deleted_at();
  if (auto s = Write(db, FileFamily(), file, id); !s) return std::unexpected(std::move(s.error()));
  return file;
}

}  // namespace datastore
