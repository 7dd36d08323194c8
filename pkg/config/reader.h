// The merged configuration: TOML layers merged key by key, keys matched without regard to case,
// and sections decoded into records by key with the usual text conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/config/error.h"

namespace config {

// Where one key's value goes, and so which conversion applies.
using Target = std::variant<std::string*, bool*, std::int64_t*, std::uint32_t*, std::vector<std::string>*>;

// One key of a section (dotted below the section, any case) and its destination.
struct Field {
  std::string_view key;
  Target target;
};

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Forgets every layer.
  void Reset();

  // Parses `text` as TOML and merges it over the configuration held. A later value replaces an
  // earlier one only when both have the same TOML type (lists are replaced whole); the others are
  // dropped and returned as "dotted.key: <why>". On a parse error nothing changes; `source` names the
  // text in the error.
  Result<std::vector<std::string>> Merge(std::string_view text, std::string_view source);

  // Merge of a file's content; an unreadable file fails with "open <path>: <reason>".
  Result<std::vector<std::string>> MergeFile(const std::string& path);

  // Whether the dotted key names a table.
  bool HasTable(std::string_view dotted) const;

  // Decodes the table at `section` (dotted) into the fields. A section that is absent leaves
  // every field untouched; so does a key that is absent. A value that cannot be converted fails.
  Result<void> Decode(std::string_view section, std::span<const Field> fields) const;

  // Reads one dotted key into `target`; gives false when the key is absent.
  Result<bool> Get(std::string_view dotted, Target target) const;

  // The merged configuration as TOML text (keys in lower case).
  std::string Text() const;

  // Every key that holds a value (not a table), dotted and in lower case.
  std::vector<std::string> Keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide merged configuration, filled by LoadConfig and read-only afterwards.
Reader& Merged();

}  // namespace config
