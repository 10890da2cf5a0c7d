/*
 * Checks an updater folder before installing: CheckUpdaterFolder reads install.info through the
 * InstrumentFolder and hands the text to ParseInstallInfo, which uses SplitLines, Tokenize and
 * LeadingInteger to fill version, time estimate and file list. Duplicate names are refused before
 * any file is read. Each listed file is then hashed by FileMd5 and compared with its listed
 * digest. A shared cancel flag is polled between reads, and any failure returns at once with a
 * reason.
 */
#include "update_check.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cctype>
#include <climits>
#include <set>
#include <vector>

namespace Orrery::Simulator {

namespace {

// The description file is small; anything much larger is not one.
constexpr std::size_t kMaxInstallInfoSize = 1 << 20;
// MD5 of no bytes: the updater writes nothing for an empty file, so such a
// file is not there at all.
const char kEmptyDigest[] = "d41d8cd98f00b204e9800998ecf8427e";

// A CR LF pair counts as one break, so "a\r\nb" gives {"a","b"}. A trailing break adds no empty
// line, but "a\n\nb" keeps an empty middle line. Empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\0') {
      lines.push_back(line);
      line.clear();
      pending = false;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(line);
  return lines;
}

// Every separator ends a token, so doubled or outer separators give empty
// tokens; double quotes protect separators inside a token.
std::vector<std::string> Tokenize(const std::string& line) {
  std::vector<std::string> tokens;
  std::string token;
  // A quote toggles this flag and is dropped from the token; an unclosed quote keeps every later
  // blank inside the token.
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  tokens.push_back(token);
  return tokens;
}

// Reads the optional sign and digits after leading spaces and stops at the first other character,
// so "3 Minutes" gives 3 and "abc" gives 0.
int LeadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at INT_MAX / 60 keeps the later multiplication by 60 from overflowing; the 0
    // returned makes ParseInstallInfo report no time estimate.
    if (value > INT_MAX / 60) return 0;  // nonsense, not an estimate
  }
  return static_cast<int>(negative ? -value : value);
}

// "upd/" or "upd" with "a" both give "upd/a"; an empty folder gives "/a".
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

bool ParseInstallInfo(const std::string& text, InstallInfo* info, std::string* error) {
  *info = InstallInfo{};
  for (const std::string& line : SplitLines(text)) {
    if (line.find("VERSION") != std::string::npos) {
      // The keyword may sit anywhere, but the offset counts from the line start: "VERSION 1.2"
      // gives "1.2".
      info->version = line.size() > 8 ? line.substr(8) : std::string();
    } else if (line.find("TIME_EST") != std::string::npos) {
      info->time_text = line.size() > 9 ? line.substr(9) : std::string();
      const int amount = LeadingInteger(info->time_text);
      // "TIME_EST 3 Minutes" gives time_text "3 Minutes" and 180 seconds; without "Minute" the 3
      // means 3 seconds.
      info->time_estimate_seconds = line.find("Minute") != std::string::npos ? amount * 60 : amount;
    } else {
      const std::vector<std::string> tokens = Tokenize(line);
      // Only the digest length is checked, not its digits. An empty line also lands here and
      // fails, since it tokenizes to one empty token.
      if (tokens.size() != 2 || tokens[1].size() != 32 || tokens[0].empty()) {
        *error = "bad line in install.info: \"" + line + "\"";
        return false;
      }
      info->files.emplace_back(tokens[0], tokens[1]);
    }
  }
  // The order of these tests decides which error is reported when several parts are missing.
  if (info->version.empty()) {
    *error = "install.info has no version";
  } else if (info->time_estimate_seconds == 0 || info->time_text.empty()) {
    *error = "install.info has no time estimate";
  } else if (info->files.empty()) {
    *error = "install.info lists no files";
  } else {
    return true;
  }
  return false;
}

FolderResult FileMd5(const InstrumentFolder& folder, const std::string& path, std::string* digest,
                     const std::atomic<bool>* cancel) {
  ReadableFile file;
  FolderResult result = folder.Open(path, &file);
  if (!result.ok()) return result;
  Poco::MD5Engine md5;
  std::vector<char> buffer(1 << 17);
  for (;;) {
    // Checked before every chunk, so a cancel takes effect within one 128 KiB read.
    if (cancel != nullptr && cancel->load())
      return FolderResult{VeskProtocolMessage::RESULT_GENERIC_FAILURE, "cancelled"};
    const long n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return FolderResult{VeskProtocolMessage::RESULT_FILE_IO_ERROR, path + ": read failed"};
    if (n == 0) break;
    md5.update(buffer.data(), static_cast<unsigned>(n));
  }
  *digest = Poco::DigestEngine::digestToHex(md5.digest());
  return {};
}

UpdateCheck CheckUpdaterFolder(const InstrumentFolder& folder, const std::string& updater_path,
                               const std::atomic<bool>* cancel) {
  UpdateCheck check;
  const std::string info_path = JoinPath(updater_path, "install.info");
  ReadableFile file;
  FolderResult opened = folder.Open(info_path, &file);
  if (!opened.ok()) {
    check.reason = "Cannot read install.info (" + opened.detail + ")";
    return check;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const long n = file.Read(buffer, sizeof buffer);
    if (n < 0) {
      check.reason = "Cannot read install.info";
      return check;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Reading stops as soon as the text passes 1 MiB, so an oversized file is never read to its
    // end.
    if (text.size() > kMaxInstallInfoSize) {
      check.reason = "install.info is too large";
      return check;
    }
  }
  std::string error;
  if (!ParseInstallInfo(text, &check.info, &error)) {
    check.reason = "Invalid install.info: " + error;
    return check;
  }
  // Names are compared as the paths they reach, so "a" and "/a" are one
  // file; a name that reaches no valid path is compared as written.
  std::set<std::vector<std::string>> listed_paths;
  for (const auto& [name, listed] : check.info.files) {
    std::vector<std::string> components;
    if (!InstrumentFolder::SplitPath(JoinPath(updater_path, name), &components)) components = {"", name};
    if (!listed_paths.insert(components).second) {
      check.reason = "Invalid install.info: it lists " + name + " twice";
      return check;
    }
  }
  for (const auto& [name, listed] : check.info.files) {
    std::string digest;
    FolderResult hashed = FileMd5(folder, JoinPath(updater_path, name), &digest, cancel);
    // Tested whatever FileMd5 returned, so a cancel during hashing is reported as a cancel rather
    // than as a missing file or a mismatch.
    if (cancel != nullptr && cancel->load()) {
      check.reason = "Update check cancelled";
      return check;
    }
    // A missing file whose listed digest is kEmptyDigest is accepted without any comparison.
    if (hashed.result == VeskProtocolMessage::RESULT_NO_OBJECT && listed == kEmptyDigest) continue;
    if (!hashed.ok()) {
      check.reason = "Missing updater file " + name + " (" + hashed.detail + ")";
      return check;
    }
    if (digest != listed) {
      check.reason = "Checksum mismatch for " + name;
      return check;
    }
  }
  // Reached only when every listed file passed, so reason stays empty.
  check.passed = true;
  return check;
}

}  // namespace Orrery::Simulator
