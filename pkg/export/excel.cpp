// The xlsx exporter over libxlsxwriter. The library writes workbooks to files only, so each
// exporter owns a private folder (mode 0700) for its file and the library's scratch files, reads
// the finished file back and removes the folder on every path.
#include <stdlib.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "internal/pkg/text/text.h"
#include "pkg/export/cell.h"
#include "pkg/export/export.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;

// Spreadsheet numbers are doubles: integers beyond 2^53 would change value, so they go as text.
constexpr uint64_t kExactInteger = uint64_t{1} << 53;

class excel final : public Exporter {
 public:
  ~excel() override {
    if (xlsx_ != nullptr) lxw_workbook_free(xlsx_);
    RemoveFolder();
  }

  static Result<std::unique_ptr<Exporter>> Make() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("could not find the temporary folder: " + ec.message());
    std::string tmpl = (base / "export-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700: other users cannot read or plant files in it.
    if (mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected("could not create a private temporary folder: " + std::string(std::strerror(errno)));
    }
    std::unique_ptr<excel> x(new excel(fs::path(tmpl)));
    lxw_workbook_options options{};
    options.tmpdir = x->scratch_.data();
    // Each row goes to the scratch file once the next one starts, and texts are written inline:
    // the workbook's memory stays that of one row, however many there are.
    options.constant_memory = LXW_TRUE;
    x->xlsx_ = workbook_new_opt(x->file_.c_str(), &options);
    if (x->xlsx_ == nullptr) return std::unexpected("could not create workbook");
    x->sheet_ = workbook_add_worksheet(x->xlsx_, "Sheet1");
    x->datetime_ = workbook_add_format(x->xlsx_);
    x->duration_ = workbook_add_format(x->xlsx_);
    if (x->sheet_ == nullptr || x->datetime_ == nullptr || x->duration_ == nullptr)
      return std::unexpected("could not create workbook");
    // Built-in number format 22: month/day/year hours:minutes; 21: hours:minutes:seconds.
    format_set_num_format_index(x->datetime_, 22);
    format_set_num_format_index(x->duration_, 21);
    return std::unique_ptr<Exporter>(std::move(x));
  }

  Result<std::string> Bytes() override {
    if (xlsx_ == nullptr) return std::unexpected("could not write to buffer: workbook already written");
    // workbook_close frees the workbook whatever it returns.
    const lxw_error err = workbook_close(xlsx_);
    xlsx_ = nullptr;
    if (err != LXW_NO_ERROR) {
      RemoveFolder();
      return std::unexpected("could not write to buffer: " + std::string(lxw_strerror(err)));
    }
    // Read at its own size: a file of many megabytes is held once, not grown by doubling.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file_, ec);
    std::ifstream in(file_, std::ios::binary);
    std::string data;
    if (!ec) data.resize(static_cast<std::size_t>(size));
    const bool read = !ec && in.read(data.data(), static_cast<std::streamsize>(data.size())) &&
                      in.gcount() == static_cast<std::streamsize>(data.size());
    RemoveFolder();
    if (!read) return std::unexpected("could not write to buffer: cannot read " + file_.filename().string());
    return data;
  }

  Status Cell(int column, int row, const Value& value) override {
    if (xlsx_ == nullptr) return std::unexpected("workbook already written");
    if (row < 0 || column < 0 || row >= LXW_ROW_MAX - 1 || column >= LXW_COL_MAX) {
      return std::unexpected("cell out of range: column " + std::to_string(column) + ", row " + std::to_string(row));
    }
    return Write(static_cast<lxw_row_t>(row + 1), static_cast<lxw_col_t>(column), value);
  }

  std::string ContentType() const override { return std::string(kExcelContentType); }
  std::string Extension() const override { return "xlsx"; }

  Status Header(std::span<const std::string> names) override {
    if (xlsx_ == nullptr) return std::unexpected("workbook already written");
    lxw_col_t column = 0;
    for (const std::string& name : names) {
      if (name.empty()) continue;
      if (column >= LXW_COL_MAX) return std::unexpected("too many columns");
      if (auto s = WriteText(0, column++, name); !s) return s;
    }
    return {};
  }

 private:
  explicit excel(fs::path dir) : dir_(std::move(dir)), file_(dir_ / "export.xlsx"), scratch_(dir_.string()) {}

  void RemoveFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }

  static Status Check(lxw_error err) {
    if (err == LXW_NO_ERROR) return {};
    return std::unexpected(std::string(lxw_strerror(err)));
  }

  Status WriteText(lxw_row_t row, lxw_col_t column, std::string_view text) {
    const std::string cell = CellText(text);
    return Check(worksheet_write_string(sheet_, row, column, cell.c_str(), nullptr));
  }

  Status WriteNumber(lxw_row_t row, lxw_col_t column, double v, lxw_format* format = nullptr) {
    // The sheet has no NaN or infinities; they keep their text.
    if (std::isnan(v)) return WriteText(row, column, "NaN");
    if (std::isinf(v)) return WriteText(row, column, v > 0 ? "+Inf" : "-Inf");
    return Check(worksheet_write_number(sheet_, row, column, v, format));
  }

  Status Write(lxw_row_t row, lxw_col_t column, const Value& value) {
    struct Visitor {
      excel& x;
      lxw_row_t row;
      lxw_col_t column;
      Status operator()(std::monostate) { return {}; }
      Status operator()(bool v) { return Check(worksheet_write_boolean(x.sheet_, row, column, v ? 1 : 0, nullptr)); }
      Status operator()(int64_t v) {
        const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (magnitude > kExactInteger) return x.WriteText(row, column, std::to_string(v));
        return x.WriteNumber(row, column, static_cast<double>(v));
      }
      Status operator()(uint64_t v) {
        if (v > kExactInteger) return x.WriteText(row, column, std::to_string(v));
        return x.WriteNumber(row, column, static_cast<double>(v));
      }
      Status operator()(double v) { return x.WriteNumber(row, column, v); }
      Status operator()(std::string_view v) { return x.WriteText(row, column, v); }
      Status operator()(Blob v) { return x.WriteText(row, column, text::EncodeBase64(v.bytes)); }
      Status operator()(DateTime v) {
        if (auto s = CheckDateTime(v); !s) return std::unexpected("could not parse timestamp: " + s.error());
        double serial = DateSerial(v);
        // Serials below 61 would show a day late: the format counts 29 February 1900, which never
        // was. Before 1900 there is no serial at all, so such moments keep their RFC 3339 text.
        if (serial < 2.0) {
          return x.WriteText(row, column, RFC3339(v));
        }
        if (serial < 61.0) serial -= 1.0;
        return Check(worksheet_write_number(x.sheet_, row, column, serial, x.datetime_));
      }
      Status operator()(Duration v) { return x.WriteNumber(row, column, DurationDays(v), x.duration_); }
    };
    return std::visit(Visitor{*this, row, column}, value);
  }

  fs::path dir_;
  fs::path file_;
  std::string scratch_;  // the library wants a mutable text for its scratch folder
  lxw_workbook* xlsx_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* datetime_ = nullptr;
  lxw_format* duration_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Exporter>> NewExcel() { return excel::Make(); }

}  // namespace exporter
