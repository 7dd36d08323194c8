// The xlsx exporter over libxlsxwriter. The library writes workbooks to files only, so each
// exporter owns a private folder (mode 0700) for its file and the library's scratch files, reads
// the finished file back and removes the folder on every path.
//
// The scratch space is about twice the sheet's XML (the rows' file, and the sheet assembled from
// it at the end) plus the finished file: some 1.8 KB a row for users with every column. The
// library does not check its writes to the scratch files, so a full folder can leave a sheet cut
// short inside a workbook it calls finished: the rows' stream is checked before the end and the
// finished sheet's length after it, and either failure is said as the folder being full.
#include <stdlib.h>
#include <sys/statvfs.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Less free space than this in the scratch folder after a failed write: the folder is full.
constexpr std::uintmax_t kScratchSlack = std::uintmax_t{1} << 20;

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
      return std::unexpected("could not create a private temporary folder in " + base.string() + ": " +
                             std::string(std::strerror(errno)));
    }
    std::unique_ptr<excel> x(new excel(base, fs::path(tmpl)));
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
    // The rows written so far are in the sheet's scratch file: a write there that failed is seen
    // on its stream, and its length is the least the finished sheet holds.
    std::uintmax_t rows_bytes = 0;
    if (FILE* rows = sheet_->optimize_tmpfile; rows != nullptr) {
      errno = 0;
      const bool failed = std::fflush(rows) != 0 || std::ferror(rows) != 0;
      const int why = errno;
      const long at = std::ftell(rows);
      if (at > 0) rows_bytes = static_cast<std::uintmax_t>(at);
      if (failed) {
        lxw_workbook_free(xlsx_);
        xlsx_ = nullptr;
        return Fail(ScratchFailed(base_, ScratchFull(dir_, why) ? ENOSPC : why, rows_bytes, true));
      }
    }
    // workbook_close frees the workbook whatever it returns.
    errno = 0;
    const lxw_error err = workbook_close(xlsx_);
    const int why = errno;
    xlsx_ = nullptr;
    if (err != LXW_NO_ERROR) {
      if (ScratchFull(dir_, why)) return Fail(ScratchFailed(base_, ENOSPC, rows_bytes, false));
      return Fail("could not write to buffer: " + std::string(lxw_strerror(err)));
    }
    // A sheet shorter than its rows lost writes that failed unseen: the folder was full then,
    // though the library's scratch files are gone by now.
    auto sheet = ZipEntrySize(file_, "xl/worksheets/sheet1.xml");
    if (!sheet) return Fail("could not write to buffer: " + sheet.error());
    if (*sheet < rows_bytes) return Fail(ScratchFailed(base_, ENOSPC, rows_bytes, false));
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
  excel(fs::path base, fs::path dir)
      : base_(std::move(base)), dir_(std::move(dir)), file_(dir_ / "export.xlsx"), scratch_(dir_.string()) {}

  std::unexpected<std::string> Fail(std::string why) {
    RemoveFolder();
    return std::unexpected(std::move(why));
  }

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
    if (text.empty()) return WriteEmptyText(row, column);
    const std::string cell = CellText(text);
    return Check(worksheet_write_string(sheet_, row, column, cell.c_str(), nullptr));
  }

  // The library takes an empty string for no cell at all, where an empty text is a string cell
  // all the same (a reader tells "" from nothing). A one-letter text is written and its letter
  // taken away while the cell still waits in the current row (constant memory keeps the row's
  // cells by column until the next row starts); the row then goes out as an empty inline string.
  Status WriteEmptyText(lxw_row_t row, lxw_col_t column) {
    if (auto s = Check(worksheet_write_string(sheet_, row, column, "-", nullptr)); !s) return s;
    lxw_cell* cell = sheet_->array == nullptr ? nullptr : sheet_->array[column];
    if (cell == nullptr || cell->row_num != row || cell->col_num != column || cell->type != INLINE_STRING_CELL ||
        cell->u.string == nullptr) {
      return std::unexpected("could not write an empty text: the cell is not held");
    }
    cell->u.string[0] = '\0';
    return {};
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

  fs::path base_;  // the temporary folder, named when it is full
  fs::path dir_;
  fs::path file_;
  std::string scratch_;  // the library wants a mutable text for its scratch folder
  lxw_workbook* xlsx_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* datetime_ = nullptr;
  lxw_format* duration_ = nullptr;
};

}  // namespace

bool ScratchFull(const std::filesystem::path& folder, int error) {
  if (error == ENOSPC || error == EDQUOT) return true;
  // The library's own writes leave no errno behind them: the folder's free space tells.
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return false;
  return static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize < kScratchSlack ||
         (fs.f_files != 0 && fs.f_favail == 0);
}

std::string ScratchFailed(const std::filesystem::path& base, int error, std::uintmax_t rows_bytes, bool while_writing) {
  const std::string folder = "the temporary folder " + base.string();
  if (error != 0 && error != ENOSPC && error != EDQUOT)
    return "could not write to buffer: a write to " + folder + " failed: " + std::strerror(error);
  std::string text = "could not write to buffer: " + folder + " is full";
  // Twice the rows' text and the finished file, in whole megabytes.
  const std::uintmax_t need = (2 * rows_bytes + rows_bytes / 8 + (1 << 20) - 1) >> 20;
  if (rows_bytes > 0) {
    text += std::string(": this export needs ") + (while_writing ? "more than " : "about ") + std::to_string(need) +
            " MB there";
  }
  return text + " (twice its sheet's text, and the file; TMPDIR names the folder)";
}

Result<std::uintmax_t> ZipEntrySize(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The end record (22 bytes and a comment of at most 64 KiB) names the central directory.
  const std::streamoff tail = std::min<std::streamoff>(size, 22 + 0xffff);
  std::string end(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  if (!in.read(end.data(), tail)) return std::unexpected("cannot read " + file.string());
  auto u16 = [](const char* p) { return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8; };
  auto u32 = [&](const char* p) { return u16(p) | u16(p + 2) << 16; };
  const std::size_t at = end.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string::npos || at + 22 > end.size()) return std::unexpected(file.string() + " is no zip file");
  const std::uint32_t entries = u16(&end[at + 10]), directory_size = u32(&end[at + 12]);
  std::string directory(directory_size, '\0');
  in.seekg(u32(&end[at + 16]));
  if (!in.read(directory.data(), directory_size)) return std::unexpected("cannot read " + file.string());
  for (std::size_t p = 0, i = 0; i < entries && p + 46 <= directory.size(); ++i) {
    const char* e = &directory[p];
    if (u32(e) != 0x02014b50) break;
    const std::size_t name_size = u16(e + 28);
    if (p + 46 + name_size > directory.size()) break;
    if (std::string_view(e + 46, name_size) == name) return std::uintmax_t{u32(e + 24)};
    p += 46 + name_size + u16(e + 30) + u16(e + 32);
  }
  return std::unexpected(file.string() + " holds no " + std::string(name));
}

Result<std::unique_ptr<Exporter>> NewExcel() { return excel::Make(); }

}  // namespace exporter
