/*
 * Checks and normalises a parsed ShareRequest before sharing. validateShareArguments runs fixed
 * steps in order: clipboard default, wildcard expansion, path resolution, upload-only options, the
 * authentication user, recipient-verification modes, e-mail and public-key checks, and remote
 * file-system limits. A failure prints its messages through print and returns 1; success returns
 * nullopt, with file, recipientAuth and recipientEmail possibly rewritten in the request.
 * expandWildcard is the glob helper used by the wildcard step.
 */
#include "cli/share_validation.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/settings.h"
#include "console/i18n.h"
#include "core/env.h"
#include "core/text.h"

namespace ovd::cli {
namespace fs = std::filesystem;

namespace {

// Pickup codes must be exactly this many digits, e.g. "123456".
constexpr size_t PICKUP_CODE_LENGTH = 6;

// Filesystem errors count as not existing instead of throwing.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Items are trimmed and blanks dropped: "a, ,b," gives {"a","b"}.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) {
    item = core::trimmed(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool isSpecialPath(const std::string& p) { return p == "-" || p.rfind("vfs://", 0) == 0; }

}  // namespace

// Sorting after GLOB_NOSORT gives lexicographic order; a glob error or no match gives an empty
// list, and globfree runs either way on the zeroed glob_t.
std::vector<std::string> expandWildcard(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> validateShareArguments(share::ShareRequest& request, bool windowMode,
                                          const std::function<void(const std::string&)>& print) {
  // Prints each line and yields exit code 1.
  auto fail = [&](std::initializer_list<std::string> lines) {
    for (const auto& l : lines) print(l);
    return std::optional<int>(1);
  };

  // 1. The clipboard default depends on the mode.
  if (!request.disableClipboard) request.disableClipboard = windowMode;

  // 2. Wildcards a shell did not expand.
  std::vector<std::string> paths = request.paths();
  std::vector<std::string> expanded;
  for (const auto& p : paths) {
    bool wild = p.find_first_of("*?[") != std::string::npos;
    if (p != "-" && p.rfind("@", 0) != 0 && p.rfind("vfs://", 0) != 0 && !exists(p) && wild) {
      auto matches = expandWildcard(p);
      if (matches.empty()) return fail({console::_f("Error: no files match pattern: {}", p)});
      expanded.insert(expanded.end(), matches.begin(), matches.end());
    } else {
      expanded.push_back(p);
    }
  }
  paths = expanded;

  // 3. The paths.
  auto check = [&](const std::vector<std::string>& list, std::vector<std::string>& out) -> bool {
    // Every path is checked before returning, so all missing files are reported at once; each is
    // made absolute and normalised, e.g. "./x/../a.txt" becomes "a.txt" under the current
    // directory.
    bool ok = true;
    for (const auto& p : list) {
      fs::path abs = fs::absolute(p).lexically_normal();
      if (!exists(abs)) {
        print(console::_f("Error: file not found: {}", abs.string()));
        ok = false;
      }
      out.push_back(abs.string());
    }
    return ok;
  };
  // No paths leaves file null.
  if (paths.empty()) {
    request.file = core::Value();
  } else if (paths.size() == 1 && paths[0].rfind("@", 0) == 0) {
    // An @ list counts only as the sole path; lines are trimmed, blank and #-prefixed lines
    // skipped, and relative entries resolved against the list file's own directory rather than the
    // current one.
    fs::path listFile = fs::absolute(paths[0].substr(1)).lexically_normal();
    std::ifstream in(listFile);
    if (!in) return fail({console::_f("Error: file list not found: {}", listFile.string())});
    std::vector<std::string> listed;
    for (std::string line; std::getline(in, line);) {
      line = core::trimmed(line);
      if (line.empty() || line[0] == '#') continue;
      fs::path p(line);
      listed.push_back((p.is_absolute() ? p : listFile.parent_path() / p).string());
    }
    if (listed.empty()) return fail({console::_f("Error: file list is empty: {}", listFile.string())});
    std::vector<std::string> checked;
    if (!check(listed, checked)) return 1;
    request.file = core::Array(checked.begin(), checked.end());
  } else if (paths.size() == 1 && isSpecialPath(paths[0])) {
    request.file = paths[0];
  } else if (paths.size() == 1) {
    std::vector<std::string> checked;
    if (!check(paths, checked)) return 1;
    // One regular path becomes a string, several become an array.
    request.file = checked[0];
  } else {
    std::vector<std::string> checked;
    if (!check(paths, checked)) return 1;
    request.file = core::Array(checked.begin(), checked.end());
  }

  const bool upload = request.upload.has_value();
  // 4. Uploads need their add-on.
  if (upload && !config::SettingsGetter::instance().hasUploadSupport())
    return fail({console::_("Error: --upload option requires Upload addon (not included in this build)")});
  // 5-8. Upload-only options.
  const std::optional<int64_t> pause = request.pause;
  if (pause && !upload)
    return fail({console::_("Error: --pause requires --upload"),
                 console::_("Use: --upload <duration> --pause <percentage>")});
  // 1 to 99 pass; 0 and 100 fail.
  if (pause && (*pause < 1 || *pause > 99))
    return fail({console::_("Error: --pause percentage must be between 1 and 99")});
  if (request.resume && !upload)
    return fail({console::_("Error: --resume flag can only be used with --upload")});
  if (request.legacyLink && !upload)
    return fail({console::_("Error: --legacy-link requires --upload"),
                 console::_("Use: --upload <duration> --legacy-link <old-share-url>")});
  // Runs after the upload-only checks, so --pause with --resume but no --upload reports the
  // missing --upload first.
  if (pause && request.resume)
    return fail({console::_("Error: --pause and --resume cannot be used together"),
                 console::_("Use --pause to pause a new upload, or --resume to continue a paused upload")});

  // 9. A user name without a password.
  const std::string defaultUser(config::DEFAULT_AUTH_USER_NAME);
  // The password may come from the option or the OVD_AUTH_PASSWORD environment variable; only a
  // non-default user name demands one.
  bool hasPassword = request.authPassword.has_value() || core::getEnv("OVD_AUTH_PASSWORD").has_value();
  if (request.authUser != defaultUser && !hasPassword)
    return fail({console::_("Error: --auth-user requires --auth-password"),
                 console::_f("Use --auth-password to enable authentication (username defaults to '{}' if not "
                             "specified)",
                             defaultUser)});

  // 10-12. Recipient verification modes.
  auto mode = request.recipientAuth;
  // A valid pickup code alone gives "pickup", a public key without an explicit --recipient-auth
  // gives "pubkey", or "pubkey+pickup" with a pickup code, and an e-mail address overrides all of
  // these with "email". E.g. --pickup-code 123456 --recipient-public-key a.ovdpub yields
  // "pubkey+pickup".
  auto pickup = request.pickupCode;
  if (pickup) {
    bool digits = pickup->size() == PICKUP_CODE_LENGTH &&
                  std::all_of(pickup->begin(), pickup->end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits)
      return fail({console::_f("Error: --pickup-code must be exactly {} digits", PICKUP_CODE_LENGTH)});
    if (!mode) mode = "pickup";
  }
  auto publicKey = request.recipientPublicKey;
  // Tests the original recipientAuth, not mode, so a mode derived from the pickup code is still
  // replaced here.
  if (publicKey && !request.recipientAuth) mode = pickup ? "pubkey+pickup" : "pubkey";
  auto email = request.recipientEmail;
  if (email) mode = "email";
  // The mode is written back only when one was given or derived.
  if (mode) request.recipientAuth = mode;

  // 13. E-mail verification.
  if (mode == "email") {
    std::vector<std::string> addresses;
    for (auto a : splitComma(email.value_or(""))) {
      std::transform(a.begin(), a.end(), a.begin(), ::tolower);
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    }
    if (addresses.empty())
      return fail({console::_("Error: --recipient-email is required with --recipient-auth email"),
                   console::_("Use: --recipient-auth email --recipient-email alice@example.com")});
    std::string joined;
    for (const auto& a : addresses) joined += (joined.empty() ? "" : ",") + a;
    request.recipientEmail = joined;
    // The normalised list is already stored in the request when this check fails.
    if (!request.recipientOTPAPIBase)
      return fail({console::_("Error: --recipient-auth email requires an OTP API server"),
                   console::_("Use --recipient-otp-api-base to specify one")});
  }

  // 14. Public-key verification.
  bool pubkeyMode = mode == "pubkey" || mode == "pubkey+pickup";
  // A public key and a public-key mode must come together; since an e-mail address turns the mode
  // into "email", a public key given with one is rejected by the next check.
  if (pubkeyMode && !publicKey)
    return fail({console::_f("Error: --recipient-public-key is required with --recipient-auth {}", *mode),
                 console::_("Use --recipient-public-key alice.ovdpub")});
  if (publicKey && !pubkeyMode)
    return fail(
        {console::_("Error: --recipient-public-key requires --recipient-auth pubkey or pubkey+pickup")});
  if (publicKey) {
    // Several comma-separated key files may be given, and each must exist.
    for (const auto& key : splitComma(*publicKey)) {
      if (!exists(key)) return fail({console::_f("Error: public key file not found: {}", key)});
    }
  }

  // 15. Remote file-system shares.
  if (request.vfs) {
    // Remote file-system shares take a single path only, with no upload, no list and no stdin.
    if (upload)
      return fail({console::_("Error: --vfs cannot be used with --upload"),
                   console::_("VFS mode is only for P2P sharing. Remove --upload to use --vfs")});
    if (request.file.isArray())
      return fail({console::_("Error: --vfs does not support multiple files"),
                   console::_("Please specify a single file or folder path for VFS mode")});
    if (request.file.isString() && request.file.asString() == "-")
      return fail({console::_("Error: --vfs does not support stdin input"),
                   console::_("Please specify a file or folder path instead of '-'")});
  }
  // nullopt tells the caller that every check passed.
  return std::nullopt;
}

}  // namespace ovd::cli
