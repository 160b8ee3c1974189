/*
 * Builds one plain-text message in memory and uploads it to an SMTP relay through libcurl.
 * sendMail first checks the addresses and subject. It then builds the headers and a CRLF body into
 * a Source, and libcurl pulls that text through readMessage until the offset reaches its end. The
 * Source, the recipient list and mailFrom all live on sendMail's stack, so they outlive
 * curl_easy_perform, which reads them.
 */
#include "service/mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ovd::service {
namespace {

// The message text and how much of it libcurl has already taken; offset never exceeds text.size().
struct Source {
  std::string text;
  size_t offset = 0;
};

// libcurl read callback: copies at most size*count bytes from the current offset and advances it,
// and returns 0 once the text is used up, which ends the upload. A 3000-byte message read into
// 1024-byte buffers is served as 1024, 1024, 952, then 0.
size_t readMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  size_t n = std::min(size * count, source->text.size() - source->offset);
  std::memcpy(buffer, source->text.data() + source->offset, n);
  source->offset += n;
  return n;
}

// Each address is written inside "<...>" in headers and SMTP commands, so CR, LF or an angle
// bracket would end that line or bracket early; an empty address is refused as well.
void checkAddress(const std::string& address) {
  if (address.empty() || address.find_first_of("\r\n<>") != std::string::npos)
    throw std::invalid_argument("invalid e-mail address");
}

}  // namespace

void sendMail(const std::string& smtpURL, const std::string& from, const std::string& to, const std::string& subject,
              const std::string& body) {
  checkAddress(from);
  checkAddress(to);
  // A line break here would start another header line.
  if (subject.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("invalid subject");
  Source source;
  source.text = "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
                "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // Lines end in CRLF; a line holding a single "." is escaped by libcurl.
  for (char c : body) {
    // Every bare LF becomes CRLF and every CR is dropped, so "a\r\nb" and "a\nb" both become
    // "a\r\nb" and a lone CR disappears.
    if (c == '\n') source.text += "\r\n";
    else if (c != '\r') source.text += c;
  }
  // curl_easy_cleanup releases the handle on every path, including the throws below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start a mail transfer");
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  std::string mailFrom = "<" + from + ">";
  curl_easy_setopt(curl.get(), CURLOPT_URL, smtpURL.c_str());
  // Limits the transfer to SMTP schemes, so a URL naming any other protocol fails in
  // curl_easy_perform.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &source);
  // Upload mode makes libcurl send the message body by calling readMessage.
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  // Keeps libcurl from using signals for its timeout, which matters in a multi-threaded process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Upgrades to TLS through STARTTLS when the relay offers it and otherwise continues unencrypted.
  curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  CURLcode result = curl_easy_perform(curl.get());
  // Freed before the result is checked, so the list is released on failure too.
  curl_slist_free_all(recipients);
  if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
}

}  // namespace ovd::service
