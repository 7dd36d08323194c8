/*
 * Checks the image conversions by encoding a small generated picture and decoding it again,
 * without image files on disk. Formats that lose nothing must return the same pixels, while JPEG
 * is held to a tolerance. One test takes the finger image records apart byte by byte and builds a
 * record with PNG data from the pieces; another feeds in broken or unknown input and compares the
 * error codes.
 */
#include "rurivuruz/sim/images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rurivuruz/sim/failure.h"

namespace {

namespace rmodel = ::Rurivuruz::model;

// An odd width makes BMP rows need padding; the pattern has edges and gradients.
sim::GrayImage Sample() {
  sim::GrayImage g;
  // A BMP row then takes 40 bytes, three of them padding, which would show up as shifted pixels if
  // it were mishandled.
  g.width = 37;
  g.height = 23;
  g.res = 500;
  for (uint32_t y = 0; y < g.height; ++y) {
    for (uint32_t x = 0; x < g.width; ++x)
      g.pixels.push_back(static_cast<uint8_t>(((x * 7 + y * 3) % 256) ^ (x % 5 == 0 ? 0xFFu : 0u)));
  }
  return g;
}

TEST(SimImages, LosslessFormatsGiveThePixelsBack) {
  const sim::GrayImage g = Sample();
  // JPEG is left out because it does not return exact pixels; it has its own test below.
  for (auto format : {rmodel::FINGER_RAW, rmodel::FINGER_PNG, rmodel::FINGER_BMP, rmodel::FINGER_ISO_19794_4,
                      rmodel::FINGER_ANSI_381}) {
    SCOPED_TRACE(rmodel::ImageFormat_Name(format));
    rmodel::Image img = sim::Encode(g, format);
    EXPECT_EQ(img.format(), format);
    EXPECT_EQ(img.size(), img.data().size());
    EXPECT_EQ(img.width(), g.width);
    EXPECT_EQ(img.height(), g.height);
    EXPECT_EQ(img.bpp(), 8u);
    rmodel::Image carried;  // what a caller sends back: the data and its format, maybe no size
    carried.set_format(format);
    carried.set_data(img.data());
    // Raw is the one format whose data does not tell its own width and height.
    if (format == rmodel::FINGER_RAW) {
      carried.set_width(g.width);
      carried.set_height(g.height);
    }
    // PNG and raw data carry no resolution here, so the caller supplies it. The others get 0, so
    // the 500 expected below must come from the data itself; in BMP it passes through 19685 pixels
    // per metre.
    carried.set_res(format == rmodel::FINGER_PNG || format == rmodel::FINGER_RAW ? 500 : 0);
    sim::GrayImage back = sim::Decode(carried);
    EXPECT_EQ(back.width, g.width);
    EXPECT_EQ(back.height, g.height);
    EXPECT_EQ(back.res, 500u);
    EXPECT_EQ(back.pixels, g.pixels);
  }
  EXPECT_EQ(sim::Encode(g, rmodel::FINGER_RAW).size(), g.width * g.height);
}

TEST(SimImages, JpegKeepsSizeResolutionAndRoughlyThePixels) {
  sim::GrayImage g;
  g.width = 64;
  g.height = 48;
  g.res = 508;
  for (uint32_t y = 0; y < g.height; ++y) {
    // A smooth ramp from 0 to 252, which fits a byte and which JPEG keeps closely; the sharp edges
    // of Sample() would stray further.
    for (uint32_t x = 0; x < g.width; ++x) g.pixels.push_back(static_cast<uint8_t>(x * 4));
  }
  rmodel::Image img = sim::Encode(g, rmodel::FINGER_JPEG);
  ASSERT_GE(img.data().size(), 4u);
  // The two bytes that start every JPEG stream.
  EXPECT_EQ(img.data().substr(0, 2), "\xFF\xD8");
  sim::GrayImage back = sim::Decode(img);
  EXPECT_EQ(back.width, g.width);
  EXPECT_EQ(back.height, g.height);
  EXPECT_EQ(back.res, 508u);
  ASSERT_EQ(back.pixels.size(), g.pixels.size());
  // The bytes are promoted to int before the subtraction, so a negative difference is kept and abs
  // works as meant.
  for (size_t i = 0; i < g.pixels.size(); ++i) ASSERT_LE(std::abs(back.pixels[i] - g.pixels[i]), 8) << i;
}

TEST(SimImages, RecordHeaders) {
  const sim::GrayImage g = Sample();
  const std::string iso = sim::Encode(g, rmodel::FINGER_ISO_19794_4).data();
  const std::string ansi = sim::Encode(g, rmodel::FINGER_ANSI_381).data();
  const size_t pixels = g.pixels.size();
  ASSERT_EQ(iso.size(), 32 + 14 + pixels);
  ASSERT_EQ(ansi.size(), 36 + 14 + pixels);
  for (const std::string* r : {&iso, &ansi}) {
    // The literal is split because "\0" followed directly by "010" would be read as one longer
    // octal escape. The length 8 keeps both zero bytes in the string.
    EXPECT_EQ(r->substr(0, 8), std::string("FIR\0"
                                           "010\0",
                                           8));
    uint64_t length = 0;
    // The record length is six big-endian bytes, starting at byte 8 in both kinds.
    for (int i = 8; i < 14; ++i) length = length << 8 | static_cast<uint8_t>((*r)[i]);
    EXPECT_EQ(length, r->size());
  }
  // The pixels follow the headers unchanged.
  EXPECT_EQ(iso.substr(46), std::string(g.pixels.begin(), g.pixels.end()));
  EXPECT_EQ(ansi.substr(50), std::string(g.pixels.begin(), g.pixels.end()));

  // A record may carry PNG data: compression 5, the PNG stream as the image.
  std::string png = sim::Encode(g, rmodel::FINGER_PNG).data();
  // Keeps the 32-byte general header and the 14-byte image header, and drops the pixels.
  std::string rec = iso.substr(0, 46);
  // Byte 29 is the compression in an ISO record; an ANSI one has it four bytes later.
  rec[29] = 5;
  rec += png;
  // Both lengths have to follow the new data, or DecodeRecord refuses the record or cuts the PNG
  // stream. The block counts its own 14-byte header.
  const uint64_t len = rec.size(), block = 14 + png.size();
  for (int i = 0; i < 6; ++i) rec[8 + i] = static_cast<char>(len >> (8 * (5 - i)));
  for (int i = 0; i < 4; ++i) rec[32 + i] = static_cast<char>(block >> (8 * (3 - i)));
  rmodel::Image img;
  img.set_format(rmodel::FINGER_ISO_19794_4);
  img.set_data(rec);
  EXPECT_EQ(sim::Decode(img).pixels, g.pixels);
  // WSQ cannot be read here.
  rec[29] = 2;
  // Only the compression byte has changed, so the refusal must come from there and not from a
  // length check.
  img.set_data(rec);
  try {
    sim::Decode(img);
    ADD_FAILURE() << "read a WSQ record";
  } catch (const sim::Failure& f) {
    EXPECT_EQ(f.code(), sim::Code::kUnimplemented);
    EXPECT_NE(std::string(f.what()).find("WSQ"), std::string::npos) << f.what();
  }
}

TEST(SimImages, ConversionsChainThroughEveryFormat) {
  rmodel::Image img = sim::Encode(Sample(), rmodel::FINGER_RAW);
  for (auto format : {rmodel::FINGER_PNG, rmodel::FINGER_BMP, rmodel::FINGER_ISO_19794_4, rmodel::FINGER_ANSI_381,
                      rmodel::FINGER_RAW}) {
    // Each result is the next input, so a loss in any step would still be there in the raw data
    // compared at the end. JPEG is not part of the chain for that reason.
    img = sim::Convert(img, format);
    EXPECT_EQ(img.format(), format);
  }
  EXPECT_EQ(img.data(), sim::Encode(Sample(), rmodel::FINGER_RAW).data());
}

TEST(SimImages, RefusesWhatIsNoImage) {
  // The byte count is given apart from the sides, so that the two can disagree; 0 makes an image
  // without data.
  auto raw = [](uint32_t w, uint32_t h, size_t n) {
    rmodel::Image i;
    i.set_format(rmodel::FINGER_RAW);
    i.set_width(w);
    i.set_height(h);
    i.set_data(std::string(n, '\x80'));
    return i;
  };
  // Leaves width, height and resolution unset, so the data alone has to pass or fail.
  auto of = [](rmodel::ImageFormat f, const std::string& data) {
    rmodel::Image i;
    i.set_format(f);
    i.set_data(data);
    return i;
  };
  const std::string bmp = sim::Encode(Sample(), rmodel::FINGER_BMP).data();
  struct Case {
    const char* what;
    rmodel::Image image;
    sim::Code code;
  };
  // Each case is meant to trip one check. The 70000x1 image has the right number of bytes, so only
  // the side limit refuses it, and "BM" has the right mark but is shorter than the BMP headers.
  const std::vector<Case> cases = {
      {"raw of the wrong length", raw(4, 4, 15), sim::Code::kInvalidArgument},
      {"raw without a size", raw(0, 0, 16), sim::Code::kInvalidArgument},
      {"raw too large", raw(70000, 1, 70000), sim::Code::kInvalidArgument},
      {"no data", raw(4, 4, 0), sim::Code::kInvalidArgument},
      {"PNG garbage", of(rmodel::FINGER_PNG, "not a png at all"), sim::Code::kInvalidArgument},
      {"JPEG garbage", of(rmodel::FINGER_JPEG, "\xFF\xD8 not really"), sim::Code::kInvalidArgument},
      {"BMP garbage", of(rmodel::FINGER_BMP, "BM"), sim::Code::kInvalidArgument},
      {"BMP cut short", of(rmodel::FINGER_BMP, bmp.substr(0, bmp.size() - 10)), sim::Code::kInvalidArgument},
      {"ISO garbage", of(rmodel::FINGER_ISO_19794_4, std::string(60, 'x')), sim::Code::kInvalidArgument},
      {"unknown format", of(rmodel::UNKNOWN_ImageFormat, "x"), sim::Code::kInvalidArgument},
      {"undeclared format", of(static_cast<rmodel::ImageFormat>(99), "x"), sim::Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    try {
      sim::Decode(c.image);
      ADD_FAILURE() << c.what << " was read";
    } catch (const sim::Failure& f) {
      EXPECT_EQ(f.code(), c.code) << c.what << ": " << f.what();
    }
  }
  // Encode has its own check of the format, separate from the one in Decode.
  try {
    sim::Encode(Sample(), rmodel::UNKNOWN_ImageFormat);
    ADD_FAILURE() << "encoded into no format";
  } catch (const sim::Failure& f) {
    EXPECT_EQ(f.code(), sim::Code::kInvalidArgument);
  }
}

}  // namespace
