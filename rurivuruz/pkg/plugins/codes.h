// The numeric codes of a vendor SDK, shared by the drivers: each driver keeps a table from code to
// name, and a code reads as its name, or as its decimal number when the table has none; as an
// error it reads "%d: %s", the number and that text. A driver's code type is Code over its table,
// so codes of two SDKs are two types and an error finds its own (Error::As):
//
//   const CodeNames& ResultCodeNames();
//   using ResultCode = plugins::Code<&ResultCodeNames>;
//   ResultCode(-102).Error()  // "-102: BS_SDK_ERROR_CANNOT_CONNECT_SOCKET"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace rurivuruz::plugins {

using CodeNames = std::map<std::int32_t, std::string_view>;

std::string CodeText(const CodeNames& names, std::int32_t code);
std::string CodeError(const CodeNames& names, std::int32_t code);

template <const CodeNames& (*Names)()>
class Code {
 public:
  constexpr explicit Code(std::int32_t code) : code_(code) {}

  std::int32_t code() const noexcept { return code_; }
  // The code's name, or its decimal number when it has none.
  std::string String() const { return CodeText(Names(), code_); }
  // "%d: %s", the number and String().
  std::string Error() const { return CodeError(Names(), code_); }

  friend bool operator==(Code, Code) = default;

 private:
  std::int32_t code_;
};

}  // namespace rurivuruz::plugins
