/*
 * Classifies a User-Agent by substring tests on its ASCII lower-cased form. isPreviewBot is true
 * for agents carrying a preview-bot token, unless they also match the direct-download or in-app
 * tests; wantsPage is true for in-app, preview-bot or browser agents and false for direct-download
 * ones.
 */
#include "server/user_agent.h"

#include <initializer_list>

#include "core/text.h"

namespace ovd::server {
namespace {

// Matching is case-sensitive, so callers pass the lower-cased string; every token must occur,
// anywhere and in any order.
bool containsAll(const std::string& ua, std::initializer_list<const char*> tokens) {
  for (const char* t : tokens) {
    if (ua.find(t) == std::string::npos) return false;
  }
  return true;
}

bool isDirectDownload(const std::string& ua) { return containsAll(ua, {"windowspowershell"}); }

bool isInApp(const std::string& ua) {
  return containsAll(ua, {"micromessenger"}) || containsAll(ua, {"line/", "iab"}) ||
         containsAll(ua, {"telegram-android/"}) || containsAll(ua, {"mqqbrowser", " qq"}) ||
         containsAll(ua, {"qqtheme"}) || containsAll(ua, {"whatsapp"});
}

bool isBrowser(const std::string& ua) {
  // Any one token is enough here, unlike containsAll.
  for (const char* t : {"chrome/", "crios/", "safari/", "firefox/", "fxios", "edg/", "mozilla"}) {
    if (ua.find(t) != std::string::npos) return true;
  }
  return false;
}

bool matchesPreviewBot(const std::string& ua) {
  for (const char* t : {"facebookexternalhit", "line-", "grokbot", "slackbot", "twitterbot", "discordbot",
                        "telegrambot", "linkedinbot", "skypeuripreview", "preview", "linkexpanding", "unfurl",
                        "crawler", "spider"}) {
    if (ua.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isPreviewBot(const std::string& userAgent) {
  std::string ua = core::asciiLower(userAgent);
  return matchesPreviewBot(ua) && !isDirectDownload(ua) && !isInApp(ua);
}

bool wantsPage(const std::optional<std::string>& userAgent) {
  // A missing header never gets the page, and the direct-download test overrides all the others.
  if (!userAgent) return false;
  std::string ua = core::asciiLower(*userAgent);
  if (isDirectDownload(ua)) return false;
  return isInApp(ua) || matchesPreviewBot(ua) || isBrowser(ua);
}

}  // namespace ovd::server
