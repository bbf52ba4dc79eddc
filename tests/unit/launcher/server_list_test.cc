#include "launcher/server_list.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qor::launcher {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

TEST(ExtraServerKey, Table) {
  struct Case {
    const char* key;
    bool extra;
  };
  // The number after IP_ or Port_ must be whole and above zero: PORT_01 and IP_+3 pass, IP_0 is
  // the server that stays, and the long run of nines overflows 64 bits.
  const Case cases[] = {{"IP_1", true},
                        {"port_2", true},
                        {"PORT_01", true},
                        {"IP_+3", true},
                        {"IP_0", false},
                        {"Port_0", false},
                        {"IP_x", false},
                        {"Name_1", false},
                        {"IP_1_2", false},
                        {"IP_-1", false},
                        {"IP", false},
                        {"IP_", false},
                        {"IP_99999999999999999999", false}};
  for (const Case& c : cases) EXPECT_EQ(extraServerKey(c.key), c.extra) << c.key;
}

TEST(WriteServerINI, LeavesOneServerAtTheRelay) {
  TempDir dir;
  const std::string path = dir.file("Server.ini");
  writeBytes(
      path,
      "; servers\r\n[LOGIN_SERVER]\r\nCOUNT=3\r\nIP_0=10.0.0.1\r\nPort_0=4000\r\n"
      "; backup\r\nIP_1=10.0.0.2\r\nPort_1=4001\r\nip_2=10.0.0.3\r\nPORT_2=4002\r\nName=x\r\n"
      "\r\n[LAUNCHER]\r\nApi=http://x\r\nTheme=dark\r\n[login_server]\r\nIP_5=1\r\nKeep=1\r\n");
  // Sections and keys match in any letter case, so ip_2 goes, and IP_5 under the second login
  // section as well. Api is dropped while its neighbour Theme stays.
  ASSERT_TRUE(writeServerINI(path, 50123));
  EXPECT_EQ(readBytes(path),
            "; servers\r\n[LOGIN_SERVER]\r\nCOUNT=1\r\nIP_0=127.0.0.1\r\nPort_0=50123\r\n"
            "; backup\r\nName=x\r\n\r\n[LAUNCHER]\r\nTheme=dark\r\n[login_server]\r\nKeep=1\r\n");
}

TEST(WriteServerINI, StartupCleaningKeepsThePortAndCreatesNothingNew) {
  TempDir dir;
  const std::string path = dir.file("Server.ini");
  writeBytes(path, "[LOGIN_SERVER]\r\nCOUNT=2\r\nIP_0=1.2.3.4\r\nPort_0=7000\r\nIP_1=x\r\n");
  // Port 0 keeps the port already there, 7000, but the address is still replaced.
  ASSERT_TRUE(writeServerINI(path, 0));
  EXPECT_EQ(readBytes(path), "[LOGIN_SERVER]\r\nCOUNT=1\r\nIP_0=127.0.0.1\r\nPort_0=7000\r\n");

  const std::string fresh = dir.file("fresh/Server.ini");
  ASSERT_FALSE(writeServerINI(fresh, 1)) << "a missing folder is not created";
  ASSERT_TRUE(writeServerINI(dir.file("new.ini"), 4321));
  EXPECT_EQ(readBytes(dir.file("new.ini")),
            "[LOGIN_SERVER]\r\nCOUNT=1\r\nIP_0=127.0.0.1\r\nPort_0=4321\r\n");
}

TEST(WriteServerINI, UnloadableFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("Server.ini");
  const std::string content = "[LOGIN_SERVER]\r\n" + std::string(70000, 'x') + "\r\n";
  writeBytes(path, content);
  // The overlong line makes loading fail, and nothing may be written after that.
  EXPECT_FALSE(writeServerINI(path, 5));
  EXPECT_EQ(readBytes(path), content);
}

}  // namespace
}  // namespace qor::launcher
