/*
 * Tests for the share module: how ShareRequest moves between maps, extra options and command-line
 * arguments, how ShareSession changes status, how ShareResult normalises its values and writes
 * JSON keys, what ShareReporter publishes and prints, and the QR encoder's PNG and terminal
 * output. The reporter test resets the process-wide event service before and after it runs, so it
 * only sees its own events. The QR test needs the zbarimg tool on PATH to decode the PNG it
 * writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/event_service.h"
#include "core/json.h"
#include "core/ovd_event.h"
#include "share/qr_code.h"
#include "share/share_model.h"
#include "share/share_request.h"

namespace ovd::share {
namespace {

namespace fs = std::filesystem;

// "alias" is not a field, so fromDict puts it in extraOptions and toDict lifts it back to the top
// level. With snake keys, each capital letter becomes an underscore plus its lower-case form, so
// recipientOTPAPIBase becomes recipient_o_t_p_a_p_i_base.
TEST(ShareRequest, UnknownOptionsLiveInExtraOptionsAndComeBackOnTop) {
  auto request = ShareRequest::fromDict(core::Object{{"file", "a.txt"}, {"e2ee", true}, {"alias", "team"}});
  EXPECT_TRUE(request.e2ee);
  ASSERT_TRUE(request.extra("alias"));
  EXPECT_EQ(request.extra("alias")->asString(), "team");
  auto dict = request.toDict();
  EXPECT_EQ(dict.get("alias").asString(), "team");
  EXPECT_FALSE(dict.contains("extraOptions"));
  auto snake = request.toDict(true);
  EXPECT_TRUE(snake.contains("max_downloads"));
  EXPECT_TRUE(snake.contains("recipient_o_t_p_a_p_i_base"));
}

TEST(ShareRequest, SerializationSkipsDefaultsAndKeepsSecretsOffTheCommandLine) {
  auto request = ShareRequest::fromDict(core::Object{{"file", core::Array{"a", "b"}},
                                                     {"maxDownloads", 2},
                                                     {"upload", "6 hours"},
                                                     {"qr", true},
                                                     {"e2ee", true},
                                                     {"authPassword", "hunter2"},
                                                     {"pickupCode", "123456"},
                                                     {"stdinCache", "on"}});
  // Positional paths come first, then options in field order. stdinCache is absent because it
  // equals its default "on". The password and the pickup code never appear, and upload is written
  // as the bare flag without its "6 hours" value.
  auto s = serializeShareRequest(request);
  EXPECT_EQ(s.arguments,
            (std::vector<std::string>{"a", "b", "--upload", "--max-downloads", "2", "--e2ee", "--qr"}));
  // Each argument is searched for the password as a substring, so a combined "--option=value" form
  // would also fail the test.
  for (const auto& a : s.arguments) EXPECT_EQ(a.find("hunter2"), std::string::npos);
  // The two secrets come back in a fixed order, and the password comes first, under
  // OVD_AUTH_PASSWORD.
  ASSERT_EQ(s.secrets.size(), 2u);
  EXPECT_EQ(s.secrets[0], (std::pair<std::string, std::string>{"OVD_AUTH_PASSWORD", "hunter2"}));
}

// stop() leaves a COMPLETED share as it is and turns an ONLINE one into STOPPED. toDict then
// writes the status in lower case.
TEST(ShareSession, CreateStopAndRecord) {
  auto s = ShareSession::create({"a.txt"});
  EXPECT_EQ(s.id.size(), 8u);
  EXPECT_EQ(s.filePaths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(s.status, ShareStatus::CREATING);
  s.status = ShareStatus::COMPLETED;
  s.stop();
  EXPECT_EQ(s.status, ShareStatus::COMPLETED);
  s.status = ShareStatus::ONLINE;
  s.stop();
  EXPECT_EQ(s.status, ShareStatus::STOPPED);
  EXPECT_EQ(util::toDict(s).get("status").asString(), "stopped");
}

// A missing size becomes -1 and an empty tunnel type becomes "default". The snake-key JSON keeps
// field order and writes unset optionals as null.
TEST(ShareResult, NormalisesSizeAndTunnelAndUsesSnakeKeysForJSON) {
  auto r = ShareResult::make("a.txt", "a.txt", std::nullopt, "p2p", "", "http://127.0.0.1:1/abcdefgh", false);
  EXPECT_EQ(r.fileSize, -1);
  EXPECT_EQ(r.tunnelType, "default");
  EXPECT_EQ(core::dumpJSON(util::toDict(r, true)),
            R"({"file":"a.txt","content_name":"a.txt","file_size":-1,"upload_mode":"p2p","tunnel_type":"default",)"
            R"("link":"http://127.0.0.1:1/abcdefgh","e2ee":false,"pickup_code":null,"pubkey_enabled":false,"user":null})");
}

// After the reset, registerOvdEvents registers the events again. The "*" subscriber records every
// payload that is published.
TEST(ShareReporter, EventsCarryTheirPayload) {
  core::EventService::resetForTests();
  core::registerOvdEvents();
  std::vector<core::Payload> seen;
  core::EventService::instance().subscribe("*", core::makeObserver([&](const core::Payload& p) { seen.push_back(p); }));
  std::vector<std::string> lines;
  ShareReporter reporter([&](const std::string& l) { lines.push_back(l); });
  std::string linked;
  reporter.shareLinkCallback = [&](const ShareResult& r, const std::string&) { linked = r.link; };
  reporter.notifyShareCreated("u1", "a.txt", std::nullopt, "p2p");
  auto result = ShareResult::make("a.txt", "a.txt", 5, "server", "bore", "https://x/y", true);
  result.pickupCode = "123456";
  result.recipientAuth = "pickup";
  reporter.notifyShareLinkCreated(result, "u1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get("eventName").asString(), "/share/create");
  // The create event reports a missing size as 0, unlike ShareResult, which stores -1.
  EXPECT_EQ(seen[0].get("fileSize").asInt(), 0);
  EXPECT_TRUE(seen[0].get("occurredAt").asString().ends_with("+00:00"));
  EXPECT_EQ(seen[1].get("eventName").asString(), "/share/link/create");
  EXPECT_TRUE(seen[1].get("upload").asBool());
  EXPECT_EQ(seen[1].get("filePath").asString(), "a.txt");
  EXPECT_EQ(seen[1].get("contentName").asString(), "a.txt");
  // Observers learn the verification mode, never the code.
  EXPECT_EQ(seen[1].get("recipientAuth").asString(), "pickup");
  EXPECT_EQ(seen[1].find("pickupCode"), nullptr);
  EXPECT_EQ(linked, "https://x/y");

  // Even with a null exception, the message is printed with its prefix, followed by a separate
  // retry hint.
  reporter.sendException(nullptr, "disk full");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Oops, something went wrong: disk full");
  EXPECT_EQ(lines[1], "Please try again or try later.");
  // Resetting again drops the subscriber, whose lambda holds a reference to the local `seen`.
  core::EventService::resetForTests();
}

TEST(QRCode, PNGDecodesToTheLinkAndTerminalRenderingIsSquare) {
  const std::string link = "https://127.0.0.1:4443/AbCdEfGh";
  // The process id in the name keeps concurrent test runs from writing to the same file.
  fs::path png = fs::temp_directory_path() / ("ovd-qr-" + std::to_string(::getpid()) + ".png");
  saveQRImage(link, png.string());
  std::string cmd = "zbarimg --quiet --raw '" + png.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  fs::remove(png);
  std::string decoded(buf, n);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, link);

  auto lines = renderQRTerminal(link);
  auto modules = encodeQR(link);
  // Rendering adds 4 rows of margin and packs two rows into each text line, rounding up. For
  // example, a 25-module code gives (25 + 4 + 1) / 2 = 15 lines.
  EXPECT_EQ(lines.size(), (modules.size() + 4 + 1) / 2);
  EXPECT_THROW(saveQRImage(link, "/tmp/x.bmp"), std::runtime_error);
}

}  // namespace
}  // namespace ovd::share
