#include "share/qr_code.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "console/i18n.h"
#include "storage/atomic_file.h"

namespace ovd::share {

std::vector<std::vector<bool>> encodeQR(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) throw std::runtime_error(console::_("the text is too long for a QR code"));
  int w = code->width;
  std::vector<std::vector<bool>> modules(static_cast<size_t>(w), std::vector<bool>(static_cast<size_t>(w)));
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) modules[y][x] = code->data[y * w + x] & 1;
  }
  return modules;
}

std::vector<std::string> renderQRTerminal(const std::string& text) {
  auto modules = encodeQR(text);
  const int quiet = 2;
  const int w = static_cast<int>(modules.size());
  const int size = w + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    return x >= 0 && y >= 0 && x < w && y < w && modules[y][x];
  };
  // Light modules are drawn as blocks so the code reads on dark terminals
  // (dark on light): a dark module is a blank cell.
  std::vector<std::string> lines;
  for (int y = 0; y < size; y += 2) {
    std::string line;
    for (int x = 0; x < size; ++x) {
      bool top = !dark(x, y);
      bool bottom = y + 1 < size ? !dark(x, y + 1) : false;
      if (top && bottom) {
        line += "\u2588";
      } else if (top) {
        line += "\u2580";
      } else if (bottom) {
        line += "\u2584";
      } else {
        line += " ";
      }
    }
    lines.push_back(line);
  }
  return lines;
}

namespace {

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

std::string encodePNG(const std::vector<std::vector<bool>>& modules, int scale) {
  const int quiet = 4;
  const int w = static_cast<int>(modules.size());
  const int px = (w + 2 * quiet) * scale;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("cannot create the PNG writer");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("cannot encode the PNG image");
  }
  png_set_write_fn(png, &out, appendToString, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(px), static_cast<png_uint_32>(px), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(px));
  for (int y = 0; y < px; ++y) {
    int my = y / scale - quiet;
    for (int x = 0; x < px; ++x) {
      int mx = x / scale - quiet;
      bool dark = mx >= 0 && my >= 0 && mx < w && my < w && modules[my][mx];
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string encodeSVG(const std::vector<std::vector<bool>>& modules, int scale) {
  const int quiet = 4;
  const int w = static_cast<int>(modules.size());
  const int size = (w + 2 * quiet) * scale;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(size) + "\" height=\"" + std::to_string(size) + "\" viewBox=\"0 0 " +
                    std::to_string(size) + " " + std::to_string(size) + "\">\n<rect width=\"100%\" height=\"100%\" " +
                    "fill=\"#fff\"/>\n<path fill=\"#000\" d=\"";
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!modules[y][x]) continue;
      svg += "M" + std::to_string((x + quiet) * scale) + "," + std::to_string((y + quiet) * scale) + "h" +
             std::to_string(scale) + "v" + std::to_string(scale) + "h-" + std::to_string(scale) + "z";
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace

void saveQRImage(const std::string& text, const std::string& path, int scale) {
  std::string ext = lowerExtension(path);
  auto modules = encodeQR(text);
  std::string data;
  if (ext == ".png") {
    data = encodePNG(modules, scale);
  } else if (ext == ".svg") {
    data = encodeSVG(modules, scale);
  } else {
    throw std::runtime_error(console::_f("unsupported image format '{}' (use .png or .svg)", ext));
  }
  storage::replaceFileAtomically(path, data, 0644);
}

}  // namespace ovd::share
