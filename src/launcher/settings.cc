// The client's graphics settings in "ZKR_Launcher.ini", and the Linux runner beside them.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "ini/ini_file.h"
#include "launcher/app.h"
#include "launcher/download_limit.h"
#include "launcher/runner.h"
#include "patcher/paths.h"
#include "patcher/rate_limit.h"
#include "platform/platform.h"

namespace qor::launcher {
namespace {

constexpr const char* kGraphic = "GRAPHIC";
constexpr const char* kLauncherSection = "Veyl Online";

const std::vector<std::string> kResolutions = {
    "1024x768",  "1280x720",  "1280x800",  "1366x768",  "1440x900",  "1600x900", "1680x1050",
    "1920x1080", "1920x1200", "2560x1080", "2560x1440", "3440x1440", "3840x2160"};

// A decimal integer (optional sign, digits only, 64 bits), else the default.
std::int64_t iInt(const ini::IniFile& document, const char* section, const char* key,
                  std::int64_t fallback) {
  const std::string text = document.Get(section, key, std::to_string(fallback));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return fallback;
  }
  if (text.starts_with('+') && digits.starts_with('-')) return fallback;
  return value;
}

// On unless the value is exactly "0".
bool iBool(const ini::IniFile& document, const char* section, const char* key, bool fallback) {
  return document.Get(section, key, fallback ? "1" : "0") != "0";
}

std::string flag(bool on) { return on ? "1" : "0"; }

std::string limited(std::int64_t value, std::int64_t high) {
  return std::to_string(std::clamp<std::int64_t>(value, 0, high));
}

// The screen sizes the game can be given: a zero (a member the page left out) or a size beyond
// any display would leave the game unable to open its window.
constexpr std::int64_t kMaxScreenSide = 16384;

// The runner's paths are file names; this bounds them well below what runner.json is read
// through, so that every saved runner is read back.
constexpr std::size_t kMaxRunnerText = 4096;

// Why `settings` cannot be saved, in the player's words; empty when it can.
std::string refusal(const Settings& settings) {
  auto side = [](std::int64_t value, const char* name) -> std::string {
    if (value >= 1 && value <= kMaxScreenSide) return {};
    return format("A %s da tela deve estar entre 1 e 16.384 (recebida: %d).", name, value);
  };
  auto path = [](const std::string& value, const char* name) -> std::string {
    if (value.size() <= kMaxRunnerText) return {};
    return format("%s é longo demais (máximo de 4.096 bytes).", name);
  };
  auto limit = [](std::int64_t value) -> std::string {
    if (value >= 0 && value <= kMaxDownloadLimit) return {};
    return format("O limite de download deve estar entre 0 e 1.048.576 KiB/s (recebido: %d).",
                  value);
  };
  for (const std::string& problem :
       {side(settings.width, "largura"), side(settings.height, "altura"),
        limit(settings.downloadLimit), path(settings.runner.umuRun, "O caminho do umu-run"),
        path(settings.runner.protonPath, "O caminho do Proton"),
        path(settings.runner.prefix, "O prefixo do Wine")}) {
    if (!problem.empty()) return problem;
  }
  return {};
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

Result<Settings> App::GetSettings() {
  auto document = ini::loadINI(joinPath(clientDir_, "ZKR_Launcher.ini"));
  if (!document) return fail(document.error());
  const ini::IniFile& d = *document;
  Settings s;
  s.width = iInt(d, kGraphic, "SCREEN_WIDTH", 1280);
  s.height = iInt(d, kGraphic, "SCREEN_HEIGHT", 720);
  s.windowed = iBool(d, kGraphic, "WINDOW", false);
  s.effects = iBool(d, kGraphic, "EFFECT", true);
  s.sight = iInt(d, kGraphic, "SIGHT", 2);
  s.sightChar = iInt(d, kGraphic, "SIGHTCHAR", 1);
  s.shape = iInt(d, kGraphic, "SHAPE", 1);
  s.texture = iInt(d, kGraphic, "TEXTURE", 1);
  s.shadow = iBool(d, kGraphic, "CHARSHADOW", true);
  s.motionBlur = iInt(d, kGraphic, "MOTIONBLUR", 0);
  s.bloom = iBool(d, kGraphic, "BLOOM", false);
  s.glass = iBool(d, kGraphic, "GLASS", false);
  s.blood = iBool(d, kGraphic, "BLOOD", true);
  s.showName = iBool(d, kGraphic, "SHOWNAME", true);
  s.voice = iBool(d, kGraphic, "VOICEON", true);
  s.autoStart = iBool(d, kLauncherSection, "AUTO_START", false);
  s.platform = platform::name();
  s.runner = loadRunner(patcher::stateDir(clientDir_));
  if (auto found = protonInstallations(homeFolder()); !found.empty()) s.protonOptions = found;
  s.downloadLimit = loadDownloadLimit(patcher::stateDir(clientDir_));
  return s;
}

qor::Status App::SaveSettings(const Settings& s) {
  if (std::string refused = refusal(s); !refused.empty()) return fail(std::move(refused));
  auto document = ini::loadINI(joinPath(clientDir_, "ZKR_Launcher.ini"));
  if (!document) return fail(document.error());
  ini::IniFile& d = *document;
  d.Set(kGraphic, "SCREEN_WIDTH", std::to_string(s.width));
  d.Set(kGraphic, "SCREEN_HEIGHT", std::to_string(s.height));
  d.Set(kGraphic, "WINDOW", flag(s.windowed));
  d.Set(kGraphic, "EFFECT", flag(s.effects));
  d.Set(kGraphic, "SIGHT", limited(s.sight, 2));
  d.Set(kGraphic, "SIGHTCHAR", limited(s.sightChar, 2));
  d.Set(kGraphic, "SHAPE", limited(s.shape, 2));
  d.Set(kGraphic, "TEXTURE", limited(s.texture, 1));
  d.Set(kGraphic, "CHARSHADOW", flag(s.shadow));
  d.Set(kGraphic, "MOTIONBLUR", limited(s.motionBlur, 2));
  d.Set(kGraphic, "BLOOM", flag(s.bloom));
  d.Set(kGraphic, "GLASS", flag(s.glass));
  d.Set(kGraphic, "BLOOD", flag(s.blood));
  d.Set(kGraphic, "SHOWNAME", flag(s.showName));
  d.Set(kGraphic, "VOICEON", flag(s.voice));
  d.Set(kLauncherSection, "AUTO_START", flag(s.autoStart));
  if (auto saved = d.Save(); !saved) return saved;
  if (auto saved = saveRunner(patcher::stateDir(clientDir_), s.runner); !saved) return saved;
  if (auto saved = saveDownloadLimit(patcher::stateDir(clientDir_), s.downloadLimit); !saved) {
    return saved;
  }
  // The update under way, if any, goes on at the new rate at once.
  downloadLimit_->setRate(downloadLimitBytes(s.downloadLimit));
  return {};
}

std::vector<std::string> App::GetResolutions() { return kResolutions; }

}  // namespace qor::launcher
