// QR codes of share links: in the terminal (half-block characters, two
// module rows per text line) or as an image file chosen by extension.
#pragma once

#include <string>
#include <vector>

namespace ovd::share {

// The modules of the QR code for `text` (true = dark), without quiet zone.
// Throws std::runtime_error when the text cannot be encoded.
std::vector<std::vector<bool>> encodeQR(const std::string& text);

// Lines of the terminal rendering, with a quiet zone of two modules.
std::vector<std::string> renderQRTerminal(const std::string& text);

// Saves the code to `path`: ".png" (each module `scale` pixels, quiet zone
// of four modules) or ".svg". Throws std::runtime_error for other
// extensions or write failures.
void saveQRImage(const std::string& text, const std::string& path, int scale = 5);

}  // namespace ovd::share
