#include "demo_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "patcher/paths.h"

namespace qor::devserver {
namespace {

struct DemoFile {
  std::string path;  // "/"-separated, relative to the client folder
  std::string content;
  mode_t mode = 0644;
};

// Windows line ends, as the client's own files have them.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `size` bytes that look like packed game data, the same on every run for the same `seed`.
std::string pseudoRandomBytes(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = seed | 1;
  for (char& byte : out) {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return out;
}

constexpr std::string_view kGameIni = "[GAME]\nExec=Veyl\n";

constexpr std::string_view kGraphicsIni =
    "; Veyl Online - opções do cliente\n"
    "[GRAPHIC]\n"
    "SCREEN_WIDTH=1280\n"
    "SCREEN_HEIGHT=720\n"
    "WINDOW=1\n"
    "EFFECT=1\n"
    "SIGHT=2\n"
    "SIGHTCHAR=1\n"
    "SHAPE=1\n"
    "TEXTURE=1\n"
    "CHARSHADOW=1\n"
    "MOTIONBLUR=0\n"
    "BLOOM=0\n"
    "GLASS=0\n"
    "BLOOD=1\n"
    "SHOWNAME=1\n"
    "VOICEON=1\n"
    "\n"
    "[SOUND]\n"
    "BGM_VOLUME=80\n"
    "SFX_VOLUME=70\n"
    "\n"
    "[Veyl Online]\n"
    "AUTO_START=0\n";

// Two login servers and the API key the launcher removes before a start.
constexpr std::string_view kServerIni =
    "; Servidores de login\n"
    "[LOGIN_SERVER]\n"
    "COUNT=2\n"
    "IP_0=127.0.0.1\n"
    "Port_0=15000\n"
    "IP_1=127.0.0.1\n"
    "Port_1=15001\n"
    "\n"
    "[LAUNCHER]\n"
    "API=http://127.0.0.1:15200\n";

// Stands in for the game: reads its server list, logs in through it, learns the game server's
// address from the login server, plays a round there and writes what happened to "game.log".
constexpr std::string_view kGameScript =
    "#!/bin/bash\n"
    "# Veyl Online demo client: stands in for the game in development.\n"
    "exec >>game.log 2>&1\n"
    "echo \"started with: $*\"\n"
    "ini() { sed -n \"s/^$1=\\([^\\r]*\\).*/\\1/p\" Server.ini | head -n 1; }\n"
    "host=$(ini IP_0); port=$(ini Port_0)\n"
    "exec 3<>\"/dev/tcp/$host/$port\" || exit 1\n"
    "read -r -t 5 word game_host game_port <&3 || exit 1\n"
    "printf 'LOGIN %s\\n' \"$1\" >&3; read -r -t 5 reply <&3\n"
    "echo \"login server: $word $game_host $game_port; echoed: $reply\"\n"
    "exec 4<>\"/dev/tcp/$game_host/$game_port\" || exit 1\n"
    "printf 'PLAY\\n' >&4; read -r -t 5 reply <&4\n"
    "echo \"game server echoed: $reply\"\n"
    "sleep \"${VEYL_DEMO_SECONDS:-3}\"\n"
    "exec 3>&- 4>&-\n"
    "echo finished\n";

constexpr std::string_view kReadme =
    "Cliente de demonstração do Veyl Online.\n"
    "Estes arquivos existem apenas para testar o launcher.\n";

std::vector<DemoFile> demoFiles() {
  return {
      {"Veyl_usa.ini", crlf(kGameIni)},
      {"ZKR_Launcher.ini", crlf(kGraphicsIni)},
      {"Server.ini", crlf(kServerIni)},
      {"Veyl.exe", std::string(kGameScript), 0755},
      {"data/readme.txt", std::string(kReadme)},
      {"data/world.pak", pseudoRandomBytes(0x5645594C01, 256u << 10)},
      {"data/sound effects.pak", pseudoRandomBytes(0x5645594C02, 96u << 10)},
      {"data/textures/ui.pak", pseudoRandomBytes(0x5645594C03, 40u << 10)},
      {"data/empty.dat", std::string()},
  };
}

// Permission bits exactly as given, whatever the umask: the patch service may run as another user.
Status setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

Status makeFolder(const std::string& path) {
  if (auto made = makeDirs(path); !made) return made;
  return setMode(path, 0755);
}

// Whether `path` already holds `file` exactly, content and permission bits.
bool isCurrent(const std::string& path, const DemoFile& file) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & 07777) != file.mode) return false;
  if (static_cast<std::size_t>(info.st_size) != file.content.size()) return false;
  auto content = readFile(path, file.content.size() + 1);
  return content && *content == file.content;
}

}  // namespace

Result<std::string> demoClientDir() {
  const std::string cache = patcher::userCacheDir();
  if (cache.empty()) return fail("demo client: neither XDG_CACHE_HOME nor HOME is set");
  return joinPath(cache, "qor-demo-client");
}

Status ensureDemoClient(const std::string& dir) {
  if (auto made = makeFolder(dir); !made) return fail(errorf("demo client: %w", made.error()));
  for (const DemoFile& file : demoFiles()) {
    const std::string path = joinPath(dir, file.path);
    if (isCurrent(path, file)) continue;
    if (auto made = makeFolder(dirName(path)); !made) {
      return fail(errorf("demo client: %w", made.error()));
    }
    if (auto written = writeFileAtomic(path, file.content, file.mode); !written) {
      return fail(errorf("demo client: %w", written.error()));
    }
    if (auto moded = setMode(path, file.mode); !moded) {
      return fail(errorf("demo client: %w", moded.error()));
    }
  }
  return {};
}

}  // namespace qor::devserver
