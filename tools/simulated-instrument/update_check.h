// What the simulated instrument checks before it installs an update: the
// "install.info" of the updater folder and the MD5 digest of every file it
// lists.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "instrument_folder.h"

namespace Orrery::Simulator {

struct InstallInfo {
  std::string version;
  std::string time_text;
  int time_estimate_seconds = 0;
  // Listed files in the order of their lines: name and digest text.
  std::vector<std::pair<std::string, std::string>> files;
};

// Reads an "install.info" text. Lines end at LF, CR, CR LF or NUL. A line that
// contains "VERSION" is the version line (the text from its ninth character
// on); one that contains "TIME_EST" is the time line (the number from its tenth
// character on, in minutes when the line says "Minute", else seconds); any
// other line must be a file name and a 32-character digest separated by one
// blank. False, with the reason, for anything else or when a part is missing.
bool ParseInstallInfo(const std::string& text, InstallInfo* info, std::string* error);

// MD5 of a whole file in the folder, as 32 lowercase hexadecimal digits. A
// set `cancel` ends it early with RESULT_GENERIC_FAILURE.
FolderResult FileMd5(const InstrumentFolder& folder, const std::string& path, std::string* digest,
                     const std::atomic<bool>* cancel = nullptr);

struct UpdateCheck {
  bool passed = false;
  InstallInfo info;
  // Why the check failed; empty when it passed.
  std::string reason;
};

// Reads `updater_path`/install.info and checks every listed file below
// `updater_path`, each read once: a description that names one file twice is
// refused before any is read. A listed file that is missing counts as present
// and empty when its digest is that of no bytes: the updater writes nothing
// for it. A set `cancel` ends the check early, failed.
UpdateCheck CheckUpdaterFolder(const InstrumentFolder& folder, const std::string& updater_path,
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace Orrery::Simulator
