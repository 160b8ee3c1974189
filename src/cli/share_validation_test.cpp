/*
 * Tests share-argument validation against a temporary folder, one per process, that holds four
 * small files. The tests cover sorted wildcard expansion, "@" list files whose relative entries
 * resolve against the list's own folder, and how recipient-verification modes are inferred. Each
 * test builds a request from a core::Object and runs validateShareArguments with window mode off,
 * collecting any printed lines. A result of nullopt means the request was accepted.
 */
#include "cli/share_validation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/settings.h"

namespace ovd::cli {
namespace {

namespace fs = std::filesystem;

class ShareValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test runs that happen at the same time from sharing
    // or deleting each other's files.
    dir_ = fs::temp_directory_path() / ("ovd-validate-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "lists");
    // The files are created out of name order, so a sorted result proves that expansion sorts
    // rather than following directory order.
    for (const char* name : {"b.log", "a.log", "c.log", "notes.txt"}) std::ofstream(dir_ / name) << "x";
    // The settings singleton outlives each test, so it is created only when no instance exists
    // yet.
    if (!config::SettingsGetter::tryInstance()) config::SettingsGetter::create(config::SettingsOptions{});
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::optional<int> validate(share::ShareRequest& request) {
    // Window mode is off here, and any error lines land in lines_ instead of the terminal.
    return validateShareArguments(request, false, [this](const std::string& l) { lines_.push_back(l); });
  }
  static share::ShareRequest request(const core::Object& args) { return share::createShareRequest(args); }
  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(ShareValidationTest, WildcardsExpandSorted) {
  EXPECT_EQ(expandWildcard((dir_ / "*.log").string()),
            (std::vector<std::string>{(dir_ / "a.log").string(), (dir_ / "b.log").string(), (dir_ / "c.log").string()}));
  auto args = request({{"file", core::Array{(dir_ / "*.log").string()}}});
  EXPECT_FALSE(validate(args));
  const auto& files = args.file.asArray();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].asString(), (dir_ / "a.log").string());
  EXPECT_EQ(files[2].asString(), (dir_ / "c.log").string());
}

TEST_F(ShareValidationTest, ListFileResolvesRelativePathsAgainstItsFolder) {
  // The list holds a comment line, a blank line, a relative entry and an indented absolute entry,
  // and only the last two must survive.
  std::ofstream(dir_ / "lists" / "files.txt") << "# comment\n\n../notes.txt\n  " << (dir_ / "a.log").string() << "\n";
  auto args = request({{"file", core::Array{"@" + (dir_ / "lists" / "files.txt").string()}}});
  EXPECT_FALSE(validate(args));
  const auto& files = args.file.asArray();
  ASSERT_EQ(files.size(), 2u);
  // The result may still carry "lists/../notes.txt", so both sides are compared after lexical
  // normalisation.
  EXPECT_EQ(fs::path(files[0].asString()).lexically_normal(), dir_ / "notes.txt");
  EXPECT_EQ(files[1].asString(), (dir_ / "a.log").string());
}

TEST_F(ShareValidationTest, RecipientModesAreInferred) {
  auto pickup = request({{"file", core::Array{(dir_ / "notes.txt").string()}}, {"pickupCode", "123456"}});
  EXPECT_FALSE(validate(pickup));
  EXPECT_EQ(pickup.recipientAuth, "pickup");
  EXPECT_EQ(pickup.file.asString(), (dir_ / "notes.txt").string());  // one path stays a text

  auto both = request({{"file", core::Array{(dir_ / "notes.txt").string()}},
                       {"pickupCode", "654321"},
                       {"recipientPublicKey", (dir_ / "a.log").string()}});
  EXPECT_FALSE(validate(both));
  // A pickup code together with a public key infers the combined mode.
  EXPECT_EQ(both.recipientAuth, "pubkey+pickup");

  auto email = request({{"file", core::Array{"-"}},
                        {"recipientAuth", "pickup"},
                        {"recipientEmail", " Bob@Example.com , bob@example.com,alice@example.com "},
                        {"recipientOTPAPIBase", "http://127.0.0.1:9/api/"}});
  EXPECT_FALSE(validate(email));
  EXPECT_EQ(email.recipientAuth, "email");
  // The addresses are trimmed and lowercased, duplicates are dropped in first-seen order, and an
  // explicit "pickup" mode becomes "email".
  EXPECT_EQ(email.recipientEmail, "bob@example.com,alice@example.com");
}

}  // namespace
}  // namespace ovd::cli
