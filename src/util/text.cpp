#include "util/text.h"

#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <memory>
#include <vector>

namespace ovd::util {
namespace {

// Decodes with ICU's converter, refusing any invalid or unmapped sequence.
std::optional<std::string> decodeStrict(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.c_str(), &status), ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> out(ucnv_open("UTF-8", &status), ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result(static_cast<size_t>(n) * 4 + 16, '\0');
  int32_t m = ucnv_fromUChars(out.get(), result.data(), static_cast<int32_t>(result.size()), wide.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  result.resize(static_cast<size_t>(m));
  return result;
}

struct Guess {
  std::string charset;
  int confidence = 0;
};

Guess detect(std::string_view bytes) {
  Guess g;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) return g;
  ucsdet_setText(det.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(det.get(), &status);
  if (U_FAILURE(status) || !match) return g;
  const char* name = ucsdet_getName(match, &status);
  if (U_SUCCESS(status) && name) g.charset = name;
  g.confidence = ucsdet_getConfidence(match, &status);
  return g;
}

}  // namespace


std::optional<std::string> utf8(std::string_view bytes, bool throwOnError) {
  Guess guess = detect(bytes);
  const char* localeCharset = ::nl_langinfo(CODESET);
  std::string locale = localeCharset && *localeCharset ? localeCharset : "UTF-8";
  std::vector<std::string> order;
  if (!guess.charset.empty() && guess.confidence > 80) {
    order = {guess.charset, locale, "cp950"};
  } else {
    order = {locale, "cp950"};
    if (!guess.charset.empty()) order.push_back(guess.charset);
  }
  for (const auto& charset : order) {
    if (auto decoded = decodeStrict(bytes, charset)) return decoded;
  }
  if (throwOnError) throw EncodingError("cannot decode the text with " + order.back());
  return std::nullopt;
}

}  // namespace ovd::util
