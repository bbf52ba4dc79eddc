/*
 * Decides at launch whether the game is present in the client folder and, when it is not, where an
 * installation would go. An empty marker file carries that choice from one launch to the next:
 * while it exists, installTarget keeps the folder whatever it holds, and CheckStartup deletes it
 * once the game's executable is found. CheckStartup also reports the free disk space and the
 * auto-start setting.
 */
#include "launcher/startup_check.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"
#include "ini/ini_file.h"
#include "launcher/app.h"
#include "platform/platform.h"

namespace qor::launcher {
namespace {

std::string markerPath(const std::string& clientDir) {
  return joinPath(clientDir, "userdata/install.pending");
}

std::string lowerCase(std::string text) {
  // Taken as unsigned char: std::tolower is undefined for the negative values a plain char may
  // hold, as in UTF-8 names.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The running executable's file name, or "" when it cannot be found.
std::string ownExecutableName() {
  auto exe = platform::executablePath();
  return exe ? baseName(*exe) : std::string();
}

}  // namespace

// Creating "userdata" does not itself make the folder foreign: installTarget skips that name.
qor::Status markInstall(const std::string& clientDir) {
  if (auto made = makeDirs(joinPath(clientDir, "userdata")); !made) return made;
  return writeFileAtomic(markerPath(clientDir), "");
}

bool installPending(const std::string& clientDir) {
  return statPath(markerPath(clientDir), false).has_value();
}

void clearInstall(const std::string& clientDir) { (void)removeFile(markerPath(clientDir)); }

std::string installTarget(const std::string& folder, const std::string& ownExecutableName) {
  // An installation began here and was interrupted: what it downloaded is no foreign content.
  if (installPending(folder)) return folder;
  const auto listing = listFolder(folder);
  if (!listing) return folder;
  const std::string ownName = lowerCase(ownExecutableName);
  // The first foreign entry decides. With "QorLauncher.log" and "notes.txt" the log is skipped by
  // its prefix and the notes send the installation to the subfolder; an empty folder falls through
  // and is kept.
  for (const std::string& entry : *listing) {
    const std::string name = lowerCase(entry);
    // A renamed launcher must not see itself as foreign content, or every relaunch would move
    // it one folder deeper.
    if (name.starts_with("qorlauncher") || name == "userdata") continue;
    if (!ownName.empty() && name == ownName) continue;
    return joinPath(folder, kInstallSubfolder);
  }
  return folder;
}

std::string App::gameExe() const {
  auto ini = ini::loadINI(joinPath(clientDir_, "Veyl_usa.ini"));
  if (!ini) return "Veyl.exe";
  return ini->Get("GAME", "Exec", "Veyl") + ".exe";
}

Startup App::CheckStartup() {
  Startup startup;
  startup.clientDir = clientDir_;
  startup.launcherVersion = std::string(kVersion);

  const std::string exe = gameExe();
  if (!statPath(joinPath(clientDir_, exe))) {
    startup.gameFound = false;
    startup.error = format("%s não encontrado em %s", exe, clientDir_);
    startup.installDir = installTarget(clientDir_, ownExecutableName());
    startup.installPending = installPending(clientDir_);
  } else {
    startup.gameFound = true;
    // From here on the folder is judged by its contents again, should the game later go missing.
    clearInstall(clientDir_);
  }

  if (auto free = platform::freeDiskBytes(clientDir_)) {
    startup.freeBytes = *free;
    startup.diskOk = *free >= kMinimumFreeBytes;
  } else {
    // An unknown amount does not count as too little: 0 is reported, yet diskOk stays true.
    startup.freeBytes = 0;
    startup.diskOk = true;
  }

  if (auto ini = ini::loadINI(joinPath(clientDir_, "ZKR_Launcher.ini"))) {
    startup.autoStart = ini->Get("Veyl Online", "AUTO_START", "0") == "1";
  }
  return startup;
}

}  // namespace qor::launcher
