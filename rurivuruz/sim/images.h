// Fingerprint image conversions. Every format goes through 8-bit grey: raw pixels, PNG
// (libpng), JPEG (libjpeg), BMP, and the ISO/IEC 19794-4 and ANSI INCITS 381 finger image
// records. The records are written uncompressed; read, they may also hold PNG or JPEG data.
// WSQ and JPEG 2000 inside a record are refused with UNIMPLEMENTED.
#pragma once

#include <cstdint>
#include <vector>

#include "Rurivuruz/model/image.pb.h"

namespace sim {

struct GrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t res = 0;             // pixels per inch; 0 when unknown
  std::vector<uint8_t> pixels;  // row by row, top first
};

// Throws Failure: INVALID_ARGUMENT for data that is not an image of its format,
// UNIMPLEMENTED for a format or record compression the simulator cannot read.
GrayImage Decode(const Rurivuruz::model::Image& image);
Rurivuruz::model::Image Encode(const GrayImage& gray, Rurivuruz::model::ImageFormat format);
Rurivuruz::model::Image Convert(const Rurivuruz::model::Image& image, Rurivuruz::model::ImageFormat format);

}  // namespace sim
