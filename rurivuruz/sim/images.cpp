/*
 * Turns image data of six formats into 8-bit grey pixels and back. Decode picks a reader by the
 * message's format, and each reader checks the sizes the data declares before it allocates pixels
 * or copies them; Encode picks the matching writer and fills in the message's size fields. Convert
 * is one after the other, so no format needs to know another. Bad input ends in a Failure, and the
 * JPEG code first brings libjpeg's error jumps back to an ordinary return value. Resolution is
 * kept in pixels per inch, with 0 standing for unknown until Decode puts the caller's value in.
 */
#include "rurivuruz/sim/images.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include "rurivuruz/sim/failure.h"

namespace sim {
namespace {

namespace rmodel = ::Rurivuruz::model;

// Far above any fingerprint image, and small enough that a hostile header cannot make the
// simulator allocate gigabytes.
constexpr uint64_t kMaxPixels = 64ull << 20;
constexpr uint32_t kMaxSide = 65535;  // the records store each side in two bytes

[[noreturn]] void Bad(const std::string& text) { throw Failure(Code::kInvalidArgument, text); }

// Takes 64-bit sides so that the product cannot wrap. The pixel limit is 67,108,864: 8192x8192
// just passes, 8193x8192 does not, and 65535x65535 fails on the product although each side is
// allowed.
void CheckSize(uint64_t w, uint64_t h, const char* what) {
  if (w == 0 || h == 0) Bad(std::string(what) + " has no pixels");
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
    Bad(std::string(what) + " of " + std::to_string(w) + "x" + std::to_string(h) + " is too large");
  }
}

// A number the enum does not declare has no descriptor, so it is shown as digits.
std::string FormatName(int format) {
  const auto* v = rmodel::ImageFormat_descriptor()->FindValueByNumber(format);
  return v != nullptr ? v->name() : std::to_string(format);
}

// ---- PNG ----

GrayImage DecodePng(const std::string& data) {
  png_image img;
  // libpng's simplified interface expects a zeroed structure with the version set before the first
  // call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
    Bad(std::string("not a PNG image: ") + img.message);
  // The same limits as CheckSize, tested here first because the reader's state must be freed
  // before CheckSize throws. Nothing has been allocated for pixels at this point.
  if (img.width == 0 || img.height == 0 || img.width > kMaxSide || img.height > kMaxSide ||
      uint64_t{img.width} * img.height > kMaxPixels) {
    png_image_free(&img);
    CheckSize(img.width, img.height, "PNG image");
  }
  // Asks libpng to convert whatever the file holds to one grey byte per pixel. It must be set
  // before PNG_IMAGE_SIZE, which computes the buffer size from it.
  img.format = PNG_FORMAT_GRAY;
  GrayImage g;
  g.width = img.width;
  g.height = img.height;
  g.pixels.resize(PNG_IMAGE_SIZE(img));
  png_color white{255, 255, 255};  // transparent parts become paper
  // A row stride of 0 means rows packed without gaps, as GrayImage keeps them. No resolution is
  // read, so res stays 0 and Decode uses the caller's.
  if (!png_image_finish_read(&img, &white, g.pixels.data(), 0, nullptr))
    Bad(std::string("damaged PNG image: ") + img.message);
  return g;
}

// Writes in two passes: the first call has no buffer and only reports the size needed, the second
// fills a string of that size. The resolution does not go into the PNG data; Encode puts it in the
// message instead.
std::string EncodePng(const GrayImage& g) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = g.width;
  img.height = g.height;
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, g.pixels.data(), 0, nullptr)) {
    throw Failure(Code::kInternal, std::string("cannot write PNG: ") + img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, g.pixels.data(), 0, nullptr)) {
    throw Failure(Code::kInternal, std::string("cannot write PNG: ") + img.message);
  }
  // The second call sets size to the bytes really written, so the string is trimmed to it.
  out.resize(size);
  return out;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: JpegFail gets a pointer to this part and casts it back to the
  // whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default error_exit, which would end the process. libjpeg does not expect
// this function to return, so it saves the message and jumps to the setjmp of the running
// function.
void JpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages, so nothing is printed; only errors, which go through
// error_exit, stop the work.
void JpegQuiet(j_common_ptr, int) {}

// libjpeg reports errors by longjmp: the functions below keep only trivially destructible
// state between setjmp and the library calls, and the buffers they fill are set up before.
bool DecodeJpegInto(const std::string& data, GrayImage& g, std::string& error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  // setjmp returns 0 at first; after a JpegFail, control comes back here with 1. It has to be set
  // before the first libjpeg call that can fail.
  if (setjmp(err.jump)) {
    error = err.text;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Checked after the header is read and before pixels are allocated. It reports through error
  // instead of calling CheckSize, because a throw here would skip jpeg_destroy_decompress.
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > kMaxSide ||
      cinfo.image_height > kMaxSide || uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    std::snprintf(err.text, sizeof err.text, "JPEG image of %ux%u is too large or empty", cinfo.image_width,
                  cinfo.image_height);
    error = err.text;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Must come between jpeg_read_header, which sets a default output colour space, and
  // jpeg_start_decompress, which acts on it. With grey output each row is width bytes.
  cinfo.out_color_space = JCS_GRAYSCALE;
  g.width = cinfo.image_width;
  g.height = cinfo.image_height;
  if (cinfo.density_unit == 1) g.res = cinfo.X_density;
  // Unit 2 is dots per centimetre: 197 gives 500.38, plus 0.5 and cut to 500. With any other unit
  // than 1 or 2 res stays 0, and Decode uses the caller's value.
  if (cinfo.density_unit == 2) g.res = static_cast<uint32_t>(cinfo.X_density * 2.54 + 0.5);
  g.pixels.resize(size_t{g.width} * g.height);
  jpeg_start_decompress(&cinfo);
  // jpeg_read_scanlines advances output_scanline, so the row address has to be worked out again on
  // each turn.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = g.pixels.data() + size_t{cinfo.output_scanline} * g.width;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Throws only after DecodeJpegInto has returned and destroyed its libjpeg state, so no exception
// passes through the setjmp code.
GrayImage DecodeJpeg(const std::string& data) {
  GrayImage g;
  std::string error;
  if (!DecodeJpegInto(data, g, error)) Bad("not a JPEG image: " + error);
  return g;
}

// buf comes in null, so jpeg_mem_dest allocates the output itself; the caller owns it and frees it
// with std::free.
bool EncodeJpegInto(const GrayImage& g, unsigned char*& buf, unsigned long& len, std::string& error) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  if (setjmp(err.jump)) {
    error = err.text;
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = g.width;
  cinfo.image_height = g.height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // Needs in_color_space set already, and overwrites quality and density, so those two follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // JPEG stores the density in 16 bits. An unknown or larger resolution is left out, so the data
  // then carries none.
  if (g.res > 0 && g.res <= 65535) {
    cinfo.density_unit = 1;
    cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(g.res);
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's API takes non-const rows; it only reads them.
    JSAMPROW row = const_cast<JSAMPLE*>(g.pixels.data() + size_t{cinfo.next_scanline} * g.width);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::string EncodeJpeg(const GrayImage& g) {
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  std::string error;
  bool ok = EncodeJpegInto(g, buf, len, error);
  // Copies the result out and frees the buffer before the throw, so the buffer is released on
  // failure too.
  std::string out = ok ? std::string(reinterpret_cast<char*>(buf), len) : std::string();
  std::free(buf);
  if (!ok) throw Failure(Code::kInternal, "cannot write JPEG: " + error);
  return out;
}

// ---- BMP ----

uint32_t Le(const std::string& d, size_t at, int bytes) {
  // Reads a little-endian number by starting at the highest byte: 36 04 00 00 (hex) becomes 0x436,
  // or 1078. The caller must have checked that the bytes are there.
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
  return v;
}

void PutLe(std::string& d, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The weights add up to 1000 and 500 rounds to the nearest value. Equal parts come back unchanged,
// (1000v + 500) / 1000 = v, so the grey palette of EncodeBmp survives a round trip; pure red gives
// 76.
uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

GrayImage DecodeBmp(const std::string& d) {
  // 54 bytes are the 14-byte file header and the 40-byte info header. With them present, the fixed
  // positions read below are all inside the data.
  if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') Bad("not a BMP image");
  const uint32_t offset = Le(d, 10, 4);
  const uint32_t header = Le(d, 14, 4);
  // Longer info headers are accepted because they begin with the same 40 bytes. The sum is done in
  // 64 bits so that a huge header length cannot wrap past the check.
  if (header < 40 || 14 + uint64_t{header} > d.size()) Bad("BMP image with an unknown header");
  const auto width = static_cast<int32_t>(Le(d, 18, 4));
  const auto height = static_cast<int32_t>(Le(d, 22, 4));
  const uint32_t bpp = Le(d, 28, 2);
  const uint32_t compression = Le(d, 30, 4);
  const uint32_t ppm = Le(d, 38, 4);
  if (compression != 0) throw Failure(Code::kUnimplemented, "compressed BMP images are not supported");
  if (bpp != 8 && bpp != 24 && bpp != 32)
    throw Failure(Code::kUnimplemented, std::to_string(bpp) + "-bit BMP images are not supported");
  // INT32_MIN is refused because it has no positive counterpart, and the height is negated below.
  if (width <= 0 || height == 0 || height == INT32_MIN) Bad("BMP image has no pixels");
  // A negative height means the rows are stored from the top down.
  const bool top_down = height < 0;
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(top_down ? -height : height);
  CheckSize(w, h, "BMP image");
  // Rows are padded to a multiple of four bytes: 37 pixels of 24 bits take 111 bytes, and (111 +
  // 3) / 4 * 4 gives 112.
  const uint64_t stride = (uint64_t{w} * bpp / 8 + 3) / 4 * 4;
  // The offset is compared first, so the subtraction cannot go below zero.
  if (offset > d.size() || stride * h > d.size() - offset) Bad("BMP image is cut short");
  uint8_t palette[256] = {};
  if (bpp == 8) {
    uint32_t colours = Le(d, 46, 4);
    // In BMP a count of 0 means the full palette. Larger counts are cut to the 256 entries one
    // byte can pick; with fewer, the entries left over stay black.
    if (colours == 0 || colours > 256) colours = 256;
    const uint64_t at = 14 + uint64_t{header};
    // The palette must end before the pixels start. As the offset was found to lie within the
    // data, this also keeps the palette reads inside it.
    if (at + uint64_t{colours} * 4 > offset) Bad("BMP image without its palette");
    for (uint32_t i = 0; i < colours; ++i) {
      const size_t p = at + size_t{i} * 4;
      // BMP stores blue, green, red, so the bytes are passed in reverse.
      palette[i] = Luma(static_cast<uint8_t>(d[p + 2]), static_cast<uint8_t>(d[p + 1]), static_cast<uint8_t>(d[p]));
    }
  }
  GrayImage g;
  g.width = w;
  g.height = h;
  // Pixels per metre to pixels per inch: 19685 gives 499.999, which rounds to 500. A stored 0
  // stays 0.
  g.res = static_cast<uint32_t>(ppm * 0.0254 + 0.5);
  g.pixels.resize(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    // Brings the rows into top-first order: in a bottom-up image 23 rows high, output row 0 is
    // read from stored row 22.
    const size_t row = offset + static_cast<size_t>(stride) * (top_down ? y : h - 1 - y);
    uint8_t* out = g.pixels.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      if (bpp == 8) {
        out[x] = palette[static_cast<uint8_t>(d[row + x])];
      } else {
        const size_t p = row + size_t{x} * (bpp / 8);
        out[x] = Luma(static_cast<uint8_t>(d[p + 2]), static_cast<uint8_t>(d[p + 1]), static_cast<uint8_t>(d[p]));
      }
    }
  }
  return g;
}

// 8-bit with a grey palette, rows bottom up, each padded to four bytes.
std::string EncodeBmp(const GrayImage& g) {
  const uint32_t stride = (g.width + 3) / 4 * 4;
  // The pixels start at byte 1078, after the file header, the info header and 256 palette entries
  // of four bytes.
  const uint32_t offset = 14 + 40 + 256 * 4;
  const uint32_t ppm = static_cast<uint32_t>(g.res / 0.0254 + 0.5);
  std::string d;
  d.reserve(offset + size_t{stride} * g.height);
  d += "BM";
  PutLe(d, offset + stride * g.height, 4);
  PutLe(d, 0, 4);
  PutLe(d, offset, 4);
  PutLe(d, 40, 4);
  PutLe(d, g.width, 4);
  PutLe(d, g.height, 4);
  PutLe(d, 1, 2);
  PutLe(d, 8, 2);
  PutLe(d, 0, 4);
  PutLe(d, stride * g.height, 4);
  PutLe(d, ppm, 4);
  PutLe(d, ppm, 4);
  PutLe(d, 256, 4);
  PutLe(d, 0, 4);
  // Entry i has blue, green and red all equal to i and a zero fourth byte, so a pixel's value is
  // also its palette index.
  for (uint32_t i = 0; i < 256; ++i) PutLe(d, i | (i << 8) | (i << 16), 4);
  // Counts down from height - 1 to 0. The test comes before the decrement, so the unsigned y ends
  // the loop at 0 and a height of 0 writes no rows.
  for (uint32_t y = g.height; y-- > 0;) {
    d.append(reinterpret_cast<const char*>(g.pixels.data()) + size_t{y} * g.width, g.width);
    d.append(stride - g.width, '\0');
  }
  return d;
}

// ---- finger image records ----

uint64_t Be(const std::string& d, size_t at, int bytes) {
  // Big-endian, the byte order of the finger image records. The result has 64 bits because the
  // record length takes six bytes.
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
  return v;
}

void PutBe(std::string& d, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The general header differs only in the ANSI one's four-byte CBEFF product id after the
// record length: 32 bytes (ISO/IEC 19794-4:2005) against 36 (ANSI INCITS 381-2004). One finger
// image header of 14 bytes follows.
constexpr size_t kFingerHeader = 14;
size_t GeneralHeader(bool ansi) { return ansi ? 36 : 32; }

GrayImage DecodeRecord(const std::string& d, bool ansi) {
  const char* what = ansi ? "ANSI INCITS 381 record" : "ISO/IEC 19794-4 record";
  const size_t gh = GeneralHeader(ansi);
  // The size test comes first: it covers both headers, so the fixed positions read below exist.
  // The comparison takes in the zero byte that ends the mark.
  if (d.size() < gh + kFingerHeader || std::memcmp(d.data(), "FIR\0", 4) != 0) Bad(std::string("not an ") + what);
  if (std::memcmp(d.data() + 4, "010\0", 4) != 0)
    throw Failure(Code::kUnimplemented, std::string(what) + " of another version");
  const uint64_t length = Be(d, 8, 6);
  // The data may be longer than the record says; the bytes after its length are not read, since
  // the image block is held to that length below.
  if (length > d.size() || length < gh + kFingerHeader) Bad(std::string(what) + " with a wrong length");
  // Fields after the product id sit at the same distance from base in both kinds. In an ISO record
  // the image count is byte 18, the scale 19, the horizontal image resolution 24, the depth 28 and
  // the compression 29.
  const size_t base = ansi ? 18 : 14;  // after the product id in an ANSI record
  const uint64_t scale = Be(d, base + 5, 1);
  const uint64_t hres = Be(d, base + 10, 2);
  const uint64_t depth = Be(d, base + 14, 1);
  const uint64_t compression = Be(d, base + 15, 1);
  if (Be(d, base + 4, 1) == 0) Bad(std::string(what) + " holds no image");
  const uint64_t block = Be(d, gh, 4);
  const uint64_t w = Be(d, gh + 9, 2);
  const uint64_t h = Be(d, gh + 11, 2);
  // The lower bound keeps block - kFingerHeader from wrapping, the upper one keeps the image
  // inside the record. Only the first image is read, whatever the count.
  if (block < kFingerHeader || gh + block > length) Bad(std::string(what) + " with a wrong image length");
  const std::string body = d.substr(gh + kFingerHeader, static_cast<size_t>(block - kFingerHeader));
  GrayImage g;
  switch (compression) {
    case 0:  // uncompressed, no bit packing
      if (depth != 8)
        throw Failure(Code::kUnimplemented, std::string(what) + " of " + std::to_string(depth) + "-bit pixels");
      CheckSize(w, h, what);
      if (body.size() != w * h) Bad(std::string(what) + " with a wrong pixel count");
      g.width = static_cast<uint32_t>(w);
      g.height = static_cast<uint32_t>(h);
      g.pixels.assign(body.begin(), body.end());
      break;
    // For JPEG and PNG the size comes from the stream itself, not from the image header's two side
    // fields.
    case 3: g = DecodeJpeg(body); break;
    case 5: g = DecodePng(body); break;
    default: {
      static const char* names[] = {"raw", "bit-packed", "WSQ", "JPEG", "JPEG 2000", "PNG"};
      throw Failure(Code::kUnimplemented,
                    std::string(what) + " with " +
                        (compression < 6 ? names[compression] : std::to_string(compression).c_str()) +
                        " compression is not supported");
    }
  }
  // The record's resolution replaces one found in an embedded JPEG. Scale 2 is per centimetre, so
  // 197 becomes 500.
  g.res = static_cast<uint32_t>(scale == 2 ? hres * 2.54 + 0.5 : hres);
  return g;
}

std::string EncodeRecord(const GrayImage& g, bool ansi) {
  // A record has no "unknown" resolution; 500 ppi is what finger scanners deliver.
  const uint32_t res = g.res > 0 && g.res <= 65535 ? g.res : 500;
  const size_t gh = GeneralHeader(ansi);
  // The block length includes its own 14-byte header: 37x23 pixels make 851 + 14 = 865, and an ISO
  // record of 897 bytes.
  const uint64_t block = kFingerHeader + g.pixels.size();
  std::string d;
  d.reserve(gh + block);
  // The explicit length keeps the zero byte, which a plain append would take as the end of the
  // text.
  d.append("FIR\0", 4);
  d.append("010\0", 4);
  PutBe(d, gh + block, 6);
  if (ansi) PutBe(d, 0, 4);  // CBEFF product id: none
  PutBe(d, 0, 2);            // capture device
  PutBe(d, 0, 2);            // acquisition level
  PutBe(d, 1, 1);            // one finger
  PutBe(d, 1, 1);            // pixels per inch
  // The same value goes into the horizontal and vertical scan resolution, then the horizontal and
  // vertical image resolution; DecodeRecord reads the third.
  PutBe(d, res, 2);
  PutBe(d, res, 2);
  PutBe(d, res, 2);
  PutBe(d, res, 2);
  PutBe(d, 8, 1);  // bits per pixel
  PutBe(d, 0, 1);  // uncompressed
  PutBe(d, 0, 2);
  PutBe(d, block, 4);
  PutBe(d, 0, 1);  // finger position unknown
  PutBe(d, 1, 1);  // views
  PutBe(d, 1, 1);  // view number
  PutBe(d, 0, 1);  // quality
  PutBe(d, 0, 1);  // live-scan plain
  // Two bytes hold a side of up to 65535, the limit CheckSize sets on reading.
  PutBe(d, g.width, 2);
  PutBe(d, g.height, 2);
  PutBe(d, 0, 1);
  d.append(reinterpret_cast<const char*>(g.pixels.data()), g.pixels.size());
  return d;
}

}  // namespace

GrayImage Decode(const rmodel::Image& image) {
  const std::string& d = image.data();
  if (d.empty()) Bad("the image has no data");
  GrayImage g;
  switch (image.format()) {
    case rmodel::FINGER_RAW:
      if (image.bpp() != 0 && image.bpp() != 8)
        throw Failure(Code::kUnimplemented,
                      "raw images of " + std::to_string(image.bpp()) + " bits per pixel are not supported");
      // Raw data has no header, so the message's width and height are the only source of the size,
      // and the data must match them to the byte.
      CheckSize(image.width(), image.height(), "raw image");
      if (d.size() != uint64_t{image.width()} * image.height()) {
        Bad("raw image of " + std::to_string(image.width()) + "x" + std::to_string(image.height()) + " needs " +
            std::to_string(uint64_t{image.width()} * image.height()) + " bytes, has " + std::to_string(d.size()));
      }
      g.width = image.width();
      g.height = image.height();
      g.pixels.assign(d.begin(), d.end());
      break;
    case rmodel::FINGER_PNG: g = DecodePng(d); break;
    case rmodel::FINGER_JPEG: g = DecodeJpeg(d); break;
    case rmodel::FINGER_BMP: g = DecodeBmp(d); break;
    case rmodel::FINGER_ISO_19794_4: g = DecodeRecord(d, false); break;
    case rmodel::FINGER_ANSI_381: g = DecodeRecord(d, true); break;
    default: Bad("image format " + FormatName(image.format()) + " is not an image format");
  }
  // The caller's resolution stands where the data carries none.
  if (g.res == 0) g.res = image.res();
  return g;
}

// Fills width, height and resolution for every format, not just raw, so that Decode can read the
// result back even where the data itself carries no size or resolution.
rmodel::Image Encode(const GrayImage& g, rmodel::ImageFormat format) {
  rmodel::Image out;
  out.set_format(format);
  switch (format) {
    case rmodel::FINGER_RAW: out.set_data(std::string(g.pixels.begin(), g.pixels.end())); break;
    case rmodel::FINGER_PNG: out.set_data(EncodePng(g)); break;
    case rmodel::FINGER_JPEG: out.set_data(EncodeJpeg(g)); break;
    case rmodel::FINGER_BMP: out.set_data(EncodeBmp(g)); break;
    case rmodel::FINGER_ISO_19794_4: out.set_data(EncodeRecord(g, false)); break;
    case rmodel::FINGER_ANSI_381: out.set_data(EncodeRecord(g, true)); break;
    default: Bad("image format " + FormatName(format) + " is not an image format");
  }
  out.set_size(static_cast<uint32_t>(out.data().size()));
  out.set_width(g.width);
  out.set_height(g.height);
  out.set_res(g.res);
  out.set_bpp(8);
  return out;
}

// Always goes through grey pixels, so converting to the same format still encodes anew; for JPEG
// that loses a little each time.
rmodel::Image Convert(const rmodel::Image& image, rmodel::ImageFormat format) { return Encode(Decode(image), format); }

}  // namespace sim
