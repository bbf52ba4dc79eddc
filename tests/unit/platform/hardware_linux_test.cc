/*
 * Tests how network adapters and the serial of the system disk are read on Linux, using small
 * imitation trees in a temporary folder in place of the real /sys, udev data, mount table and
 * /dev. FakeTree writes the files and links, the two fixtures fill a tree before each of their
 * tests, and the functions under test get its root as an argument. The disk tests start either
 * from a device number or from a mount table whose "/" line leads to the device. The last test
 * reads the real machine, so it checks just the form of the results.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/hwid.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a sysfs-like tree: plain files and relative symbolic links, as the kernel lays them out.
class FakeTree {
 public:
  explicit FakeTree(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  void file(const std::string& path, const std::string& content) const {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    testing::writeBytes(root_ + "/" + path, content);
  }
  void folder(const std::string& path) const { fs::create_directories(root_ + "/" + path); }
  // The target is stored as given and is resolved from the folder that holds the link, not from
  // root_. It need not exist, so links may be made before their targets or left dangling.
  void link(const std::string& path, const std::string& target) const {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    fs::create_symlink(target, root_ + "/" + path);
  }

  // A network interface whose folder lives at `devicePath` and is listed in class/net.
  void netInterface(const std::string& devicePath, const std::string& name, const std::string& type,
                    const std::string& address) const {
    const std::string entry = devicePath + "/" + name;
    file(entry + "/type", type + "\n");
    file(entry + "/address", address + "\n");
    // Each byte takes two digits and a colon, except that the last has no colon: 17 characters
    // give (17 + 1) / 3 = 6. An empty address gives 1 / 3 = 0.
    file(entry + "/addr_len", std::to_string((address.size() + 1) / 3) + "\n");
    // The two steps up lead from class/net back to the root of the tree, where devicePath starts.
    link("class/net/" + name, "../../" + entry);
  }

 private:
  std::string root_;
};

// Returns a pointer into the given vector, or null when no adapter has that name. The vector must
// stay alive and unchanged while the pointer is used, so callers keep it in a local variable.
const NetworkAdapter* find(const std::vector<NetworkAdapter>& adapters, const std::string& name) {
  for (const NetworkAdapter& adapter : adapters) {
    if (adapter.name == name) return &adapter;
  }
  return nullptr;
}

class NetworkAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ethernet on PCI.
    const std::string pci = "devices/pci0000:00/0000:00:03.0";
    tree.file(pci + "/vendor", "0x8086\n");
    tree.file(pci + "/device", "0x100e\n");
    // Nothing is created under bus, so this link dangles and the bus can be learned just from the
    // text of its target.
    tree.link(pci + "/subsystem", "../../../bus/pci");
    tree.netInterface(pci + "/net", "enp0s3", "1", "00:1a:2b:3c:4d:5e");
    // Three steps up from net/enp0s3 reach the folder above the PCI device, and the last part
    // comes back down into it, where vendor and device lie.
    tree.link(pci + "/net/enp0s3/device", "../../../0000:00:03.0");

    // Wireless on USB: the network device hangs off interface 1-2:1.0 of USB device 1-2.
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    tree.file(usb + "/idVendor", "0bda\n");
    tree.file(usb + "/idProduct", "8179\n");
    tree.link(usb + "/subsystem", "../../../../bus/usb");
    // The interface folder has a subsystem link but no ids. They lie one level up in 1-2, so the
    // reader has to climb from the interface to the USB device.
    tree.link(usb + "/1-2:1.0/subsystem", "../../../../../bus/usb");
    tree.netInterface(usb + "/1-2:1.0/net", "wlx3ca9f4102030", "1", "3c:a9:f4:10:20:30");
    tree.link(usb + "/1-2:1.0/net/wlx3ca9f4102030/device", "../../../1-2:1.0");
    // Wireless is marked here by the presence of phy80211, as the type file says 1 just as it does
    // for Ethernet. The target is not created.
    tree.link(usb + "/1-2:1.0/net/wlx3ca9f4102030/phy80211", "../../../../../../../class/phy0");

    // Wireless on PCI, marked by its wireless folder.
    const std::string pciWifi = "devices/pci0000:00/0000:02:00.0";
    tree.file(pciWifi + "/vendor", "0x8086\n");
    tree.file(pciWifi + "/device", "0x2723\n");
    tree.link(pciWifi + "/subsystem", "../../../bus/pci");
    tree.netInterface(pciWifi + "/net", "wlp2s0", "1", "f4:8c:50:aa:bb:cc");
    tree.link(pciWifi + "/net/wlp2s0/device", "../../../0000:02:00.0");
    tree.folder(pciWifi + "/net/wlp2s0/wireless");

    // A paravirtual network card: on neither PCI nor USB itself.
    const std::string virtio = "devices/pci0000:00/0000:00:05.0/virtio2";
    tree.link(virtio + "/subsystem", "../../../../bus/virtio");
    tree.netInterface(virtio + "/net", "eth0", "1", "52:54:00:12:34:56");
    tree.link(virtio + "/net/eth0/device", "../../../virtio2");

    tree.netInterface("devices/virtual/net", "lo", "772", "00:00:00:00:00:00");
    tree.netInterface("devices/virtual/net", "br0", "1", "02:42:ac:11:00:01");
    // An empty address gives addr_len 0, so this interface must come out with no MAC bytes yet
    // still be listed.
    tree.netInterface("devices/virtual/net", "tun0", "65534", "");
    // A plain file among the interface links; it must not be listed as an adapter.
    tree.file("class/net/bonding_masters", "\n");
  }

  testing::TempDir dir;
  // Must stay below dir: members are initialized in the order they are declared, and this one uses
  // dir.path().
  FakeTree tree{dir.path()};
};

TEST_F(NetworkAdaptersTest, ListsEveryInterfaceInNameOrder) {
  std::vector<std::string> names;
  for (const NetworkAdapter& adapter : networkAdapters(tree.root())) names.push_back(adapter.name);
  // The expected order is by byte value, so "enp0s3" comes before "eth0". A folder listing has no
  // promised order, so the function has to sort.
  EXPECT_EQ(names, (std::vector<std::string>{"br0", "enp0s3", "eth0", "lo", "tun0", "wlp2s0",
                                             "wlx3ca9f4102030"}));
}

TEST_F(NetworkAdaptersTest, ReadsTypeAddressAndDeviceId) {
  struct Expected {
    const char* name;
    std::uint32_t ifType;
    Bytes mac;
    const char* pnp;
  };
  // Type 1 becomes 6, or 71 when a wireless mark is present, and 772 becomes 24. A type without a
  // mapping is moved up by 1000, so 65534 becomes 66534. Ids lose their 0x and turn to upper case:
  // 0x100e ends up as DEV_100E. The last part of pnp is the name of the device's folder, which for
  // the USB card is 1-2 and not the interface 1-2:1.0.
  const Expected expected[] = {
      {"enp0s3", 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "PCI\\VEN_8086&DEV_100E\\0000:00:03.0"},
      {"wlx3ca9f4102030", 71, {0x3C, 0xA9, 0xF4, 0x10, 0x20, 0x30}, "USB\\VID_0BDA&PID_8179\\1-2"},
      {"wlp2s0", 71, {0xF4, 0x8C, 0x50, 0xAA, 0xBB, 0xCC}, "PCI\\VEN_8086&DEV_2723\\0000:02:00.0"},
      {"eth0", 6, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, ""},
      {"lo", 24, {0, 0, 0, 0, 0, 0}, ""},
      {"br0", 6, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x01}, ""},
      {"tun0", 1000 + 65534, {}, ""},
  };
  const std::vector<NetworkAdapter> adapters = networkAdapters(tree.root());
  for (const Expected& e : expected) {
    const NetworkAdapter* adapter = find(adapters, e.name);
    // Ends the test here on a missing adapter, before the null pointer is used below.
    ASSERT_NE(adapter, nullptr) << e.name;
    EXPECT_EQ(adapter->ifType, e.ifType) << e.name;
    EXPECT_EQ(adapter->mac, e.mac) << e.name;
    EXPECT_EQ(adapter->pnp, e.pnp) << e.name;
  }
}

TEST_F(NetworkAdaptersTest, UnreadableUsbIdsLeaveTheDeviceIdEmpty) {
  // One missing id must empty the whole device id instead of leaving half of it. The interface
  // type does not depend on the ids and stays 71.
  fs::remove(dir.path() + "/devices/pci0000:00/0000:00:14.0/usb1/1-2/idProduct");
  const std::vector<NetworkAdapter> adapters = networkAdapters(tree.root());
  const NetworkAdapter* wifi = find(adapters, "wlx3ca9f4102030");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->pnp, "");
  EXPECT_EQ(wifi->ifType, 71u);
}

TEST_F(NetworkAdaptersTest, FilteringKeepsThePhysicalCardsAndNoNames) {
  std::vector<launcher::AdapterInfo> infos;
  for (const NetworkAdapter& a : networkAdapters(tree.root())) {
    infos.push_back({a.ifType, a.mac, a.name, a.pnp});
  }
  const launcher::Hardware hw = launcher::buildHardware(infos, "");
  // The order is that of the addresses, not of the adapter names: wlp2s0 sorts before
  // wlx3ca9f4102030, yet its F4 address comes last. The four adapters left out, br0, eth0, lo and
  // tun0, all have an empty pnp.
  EXPECT_EQ(hw.macs, (std::vector<std::string>{"00:1A:2B:3C:4D:5E", "3C:A9:F4:10:20:30",
                                               "F4:8C:50:AA:BB:CC"}));
  EXPECT_TRUE(hw.nics.empty());  // interface names are not GUIDs
}

TEST(NetworkAdapters, MissingFolderGivesNoAdapters) {
  testing::TempDir dir;
  // The first root exists but has no class/net, the second does not exist at all. Both give an
  // empty list rather than a failure.
  EXPECT_TRUE(networkAdapters(dir.path()).empty());
  EXPECT_TRUE(networkAdapters(dir.path() + "/nowhere").empty());
}

TEST(NetworkAdapters, HardwareAddressText) {
  struct Case {
    const char* address;  // nullptr: no address file
    const char* addrLen;  // nullptr: no addr_len file
    Bytes mac;
  };
  // addr_len cuts a longer address: eight pairs with length 6 give six bytes. Without addr_len the
  // pairs found decide, so "00:1a:2b" gives three. At most eight bytes are kept, even where
  // addr_len says 20. One malformed pair empties the whole result rather than leaving the bytes
  // before it, and "+e" is there because common number parsers accept a sign.
  const Case cases[] = {
      {"00:1a:2b:3c:4d:5e", "6", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00:1A:2B:3C:4D:5E", nullptr, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00:1a:2b:3c:4d:5e:6f:70", "6", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de",
       "20",
       {0x80, 0x00, 0x02, 0x08, 0xFE, 0x80, 0x00, 0x00}},
      {"00:1a:2b", nullptr, {0x00, 0x1A, 0x2B}},
      {"", "0", {}},
      {nullptr, "6", {}},
      {"001a2b3c4d5e", "6", {}},
      {"00:1a:2b:3c:4d:", "6", {}},
      {"00:1a:2b:3c:4d:5", "6", {}},
      {"00:1a:2b:3c:4d:zz", "6", {}},
      {"00-1a-2b-3c-4d-5e", "6", {}},
      {"00:1a:2b:3c:4d:+e", "6", {}},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that an address or addr_len file from an earlier case cannot
    // stand in for one that is meant to be absent.
    testing::TempDir dir;
    FakeTree tree(dir.path());
    tree.file("class/net/x/type", "1\n");
    if (c.address) tree.file("class/net/x/address", std::string(c.address) + "\n");
    if (c.addrLen) tree.file("class/net/x/addr_len", std::string(c.addrLen) + "\n");
    const std::vector<NetworkAdapter> adapters = networkAdapters(tree.root());
    // The adapter is still listed when its address is missing or malformed. The check also guards
    // the use of adapters[0] below.
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].mac, c.mac) << (c.address ? c.address : "(no address)");
  }
}

class SystemDiskSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A SATA disk with two partitions, known to udev.
    const std::string scsi = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    const std::string sda = scsi + "/block/sda";
    // Differs from the udev serial on purpose, so a result shows which of the two sources was
    // read.
    tree.file(scsi + "/serial", "FROM-SYSFS\n");
    tree.file(sda + "/dev", "8:0\n");
    tree.link(sda + "/device", "../../../0:0:0:0");
    tree.file(sda + "/sda2/dev", "8:2\n");
    // The partition file sets a partition apart from a whole disk, which has none. The disk is the
    // folder above it.
    tree.file(sda + "/sda2/partition", "2\n");
    tree.link("sys/dev/block/8:0",
              "../../devices/pci0000:00/0000:00:17.0/ata1/host0/"
              "target0:0:0/0:0:0:0/block/sda");
    tree.link("sys/dev/block/8:2",
              "../../devices/pci0000:00/0000:00:17.0/ata1/host0/"
              "target0:0:0/0:0:0:0/block/sda/sda2");
    tree.file("udev/b8:0",
              "S:disk/by-id/ata-Samsung_SSD_860_S3Z9NB0K123456A\n"
              "E:ID_SERIAL=Samsung_SSD_860_S3Z9NB0K123456A\n"
              "E:ID_SERIAL_SHORT=S3Z9NB0K123456A\n"
              "G:systemd\n");
    // A decoy: this value turns up in a result if the partition's own udev record is read instead
    // of the one of its disk.
    tree.file("udev/b8:2", "E:ID_SERIAL_SHORT=PARTITION-RECORD\n");

    // An NVMe disk that udev knows nothing useful about: the controller has the serial.
    const std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    // The padding must be trimmed, as the tests expect the serial without the trailing spaces.
    tree.file(nvme + "/serial", "S4EWNX0R123456      \n");
    tree.file(nvme + "/nvme0n1/dev", "259:0\n");
    tree.link(nvme + "/nvme0n1/device", "../../nvme0");
    tree.file(nvme + "/nvme0n1/nvme0n1p1/dev", "259:1\n");
    tree.file(nvme + "/nvme0n1/nvme0n1p1/partition", "1\n");
    tree.link("sys/dev/block/259:0",
              "../../devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1");
    tree.link("sys/dev/block/259:1",
              "../../devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1");
    // ID_SERIAL_SHORT is present but empty, which has to count as no serial, so that the search
    // goes on to the controller.
    tree.file("udev/b259:0", "E:ID_MODEL=Samsung SSD 970\nE:ID_SERIAL_SHORT=\n");

    // A loop device: no serial anywhere.
    tree.file("sys/devices/virtual/block/loop0/dev", "7:0\n");
    tree.link("sys/dev/block/7:0", "../../devices/virtual/block/loop0");

    // A virtio disk: the serial sits beside the block device; udev has no short form of it.
    const std::string virtio = "sys/devices/pci0000:00/0000:00:02.0/virtio1";
    tree.file(virtio + "/vendor", "0x1af4\n");
    tree.file(virtio + "/block/vda/dev", "254:0\n");
    tree.file(virtio + "/block/vda/serial", "966636070067009\n");
    tree.link(virtio + "/block/vda/device", "../../../virtio1");
    tree.file(virtio + "/block/vda/vda1/dev", "254:1\n");
    tree.file(virtio + "/block/vda/vda1/partition", "1\n");
    tree.file("udev/b254:0", "E:ID_SERIAL=966636070067009\n");
    blockDevice("254:0", "vda", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda");
    blockDevice("254:1", "vda1", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda/vda1");

    // LUKS on the SATA disk's third partition (dm-0), LVM inside it (dm-1), as device-mapper
    // devices, with the names udev gives them under /dev/mapper.
    tree.file(sda + "/sda3/dev", "8:3\n");
    tree.file(sda + "/sda3/partition", "3\n");
    blockDevice("8:3", "sda3",
                "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/"
                "block/sda/sda3");
    tree.file("sys/devices/virtual/block/dm-0/dev", "253:0\n");
    // The slaves folder links a device-mapper device to what it is built on. From dm-1 the way
    // leads over dm-0 to sda3, and from there to the disk sda, so the reader has to follow more
    // than one level.
    tree.link("sys/devices/virtual/block/dm-0/slaves/sda3",
              "../../../../pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda3");
    tree.file("sys/devices/virtual/block/dm-1/dev", "253:1\n");
    tree.link("sys/devices/virtual/block/dm-1/slaves/dm-0", "../../dm-0");
    blockDevice("253:0", "dm-0", "devices/virtual/block/dm-0");
    blockDevice("253:1", "dm-1", "devices/virtual/block/dm-1");
    // Plain empty files without a device number. What they provide is a name, dm-0 or dm-1, for
    // the links in dev/mapper to resolve to and for sys/class/block to look up.
    tree.file("dev/dm-0", "");
    tree.file("dev/dm-1", "");
    tree.link("dev/mapper/luks-root", "../dm-0");
    tree.link("dev/mapper/vg-root", "../dm-1");

    // A device-mapper device over nothing readable.
    tree.file("sys/devices/virtual/block/dm-2/dev", "253:2\n");
    // The folder exists but is empty, so the search ends here without a disk.
    tree.folder("sys/devices/virtual/block/dm-2/slaves");
    blockDevice("253:2", "dm-2", "devices/virtual/block/dm-2");

    // The entry for 259:1 under sys/dev/block was made above, so this call adds just the one in
    // sys/class/block, which is needed when a mount names its source as /dev/nvme0n1p1.
    blockDevice("259:1", "nvme0n1p1",
                "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1");
  }

  // Lists a device under sys/dev/block and sys/class/block, as the kernel does.
  void blockDevice(const std::string& number, const std::string& name,
                   const std::string& folder) const {
    // SetUp links some numbers by hand, and create_symlink throws if the path is already taken.
    // is_symlink looks at the link itself, so it also finds a dangling one.
    if (!fs::is_symlink(dir.path() + "/sys/dev/block/" + number)) {
      tree.link("sys/dev/block/" + number, "../../" + folder);
    }
    tree.link("sys/class/block/" + name, "../../" + folder);
  }

  SystemRoots roots() const {
    return {.sys = dir.path() + "/sys",
            .udevData = dir.path() + "/udev",
            .mountInfo = dir.path() + "/mountinfo",
            .dev = dir.path() + "/dev"};
  }

  std::string serialOf(unsigned int majorNumber, unsigned int minorNumber) const {
    return systemDiskSerial(majorNumber, minorNumber, roots());
  }

  // The serial of the root file system when the mount table holds `mounts` (lines without their
  // leading mount and parent ids).
  std::string serialWithMounts(const std::vector<std::string>& mounts) const {
    std::string table;
    int id = 20;
    // Puts a rising mount id and the parent id 1 in front of each line, so the first becomes "20 1
    // 0:20 / /proc ...".
    for (const std::string& mount : mounts) table += std::to_string(id++) + " 1 " + mount + "\n";
    tree.file("mountinfo", table);
    return systemDiskSerial(roots());
  }

  testing::TempDir dir;
  FakeTree tree{dir.path()};
};

TEST_F(SystemDiskSerialTest, RootDiskThroughTheMountTable) {
  const std::string proc = "0:20 / /proc rw,relatime - proc proc rw";
  const std::string home = "8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw";
  // Where the device number is known under sys/dev/block, it leads straight to the device. The
  // btrfs rows carry numbers such as 0:31 that are not listed there, so the source after the "-"
  // has to be used, with links under /dev/mapper resolved first. /dev/vda1 has no file in this
  // tree, so its name alone must be enough. A source outside /dev gives nothing, although
  // /srv/vda1 ends in a known name.
  const struct {
    const char* name;
    std::string root;  // the mount of "/"
    const char* serial;
  } cases[] = {
      {"virtio disk", "254:0 / / rw,relatime - ext4 /dev/vda rw", "966636070067009"},
      {"virtio partition", "254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw", "966636070067009"},
      {"SATA partition known to udev", "8:2 / / rw - ext4 /dev/sda2 rw", "S3Z9NB0K123456A"},
      {"NVMe partition", "259:1 / / rw - xfs /dev/nvme0n1p1 rw", "S4EWNX0R123456"},
      {"LUKS over a partition", "253:0 / / rw - ext4 /dev/mapper/luks-root rw", "S3Z9NB0K123456A"},
      {"LVM inside LUKS", "253:1 / / rw - ext4 /dev/mapper/vg-root rw", "S3Z9NB0K123456A"},
      {"btrfs on a partition", "0:31 /@ / rw,relatime shared:1 - btrfs /dev/nvme0n1p1 rw",
       "S4EWNX0R123456"},
      {"btrfs on a virtio partition", "0:32 /@ / rw - btrfs /dev/vda1 rw,ssd", "966636070067009"},
      {"btrfs inside LUKS", "0:33 /@root / rw - btrfs /dev/mapper/luks-root rw", "S3Z9NB0K123456A"},
      {"device mapper over nothing", "253:2 / / rw - ext4 /dev/dm-2 rw", ""},
      {"loop device", "7:0 / / rw - squashfs /dev/loop0 ro", ""},
      {"overlay", "0:40 / / rw - overlay overlay rw,lowerdir=/a", ""},
      {"source outside /dev", "0:41 / / rw - btrfs /srv/vda1 rw", ""},
      {"source with a path up", "0:42 / / rw - btrfs /dev/../dev/vda1 rw", "966636070067009"},
  };
  for (const auto& c : cases) {
    // The root line stands between two others, so picking the first or the last line of the table
    // without looking at the mount point would miss it.
    EXPECT_EQ(serialWithMounts({proc, c.root, home}), c.serial) << c.name;
  }
}

TEST_F(SystemDiskSerialTest, TheLastMountOfTheRootCounts) {
  // A later mount on "/" hides the earlier one. In the second table the overlay comes last and has
  // no disk, and the result must be empty rather than fall back to the LUKS device before it.
  EXPECT_EQ(serialWithMounts({"254:1 / / rw - ext4 /dev/vda1 rw",
                              "253:0 / / rw - ext4 /dev/mapper/luks-root rw"}),
            "S3Z9NB0K123456A");
  EXPECT_EQ(serialWithMounts({"253:0 / / rw - ext4 /dev/mapper/luks-root rw",
                              "0:40 / / rw - overlay overlay rw"}),
            "");
}

TEST_F(SystemDiskSerialTest, MalformedMountTableGivesEmpty) {
  // Most rows use 254:1, which has a serial in this tree, so an empty result shows that the line
  // was turned down and not that the device was unknown. They lack fields, the source or the "-"
  // separator; the last is well formed but mounts /mnt.
  const char* tables[] = {
      "",
      "27 1 254:1 / /\n",
      "27 1 254:1 / / rw - ext4\n",
      "27 1 254:1 / / rw ext4 /dev/vda1 rw\n",
      "27 1 254:1 / / rw shared:1 ext4 /dev/vda1 rw\n",
      "27 1 nonsense / / rw - ext4 /dev/nonsense rw\n",
      "27 1 254:1 / /mnt rw - ext4 /dev/vda1 rw\n",
  };
  for (const char* table : tables) {
    tree.file("mountinfo", table);
    EXPECT_EQ(systemDiskSerial(roots()), "") << table;
  }
}

TEST_F(SystemDiskSerialTest, PartitionUsesItsDisksUdevSerial) {
  EXPECT_EQ(serialOf(8, 2), "S3Z9NB0K123456A");
  EXPECT_EQ(serialOf(8, 0), "S3Z9NB0K123456A");
}

TEST_F(SystemDiskSerialTest, WithoutUdevSerialFallsBackToTheDevicesSerial) {
  EXPECT_EQ(serialOf(259, 1), "S4EWNX0R123456");
  EXPECT_EQ(serialOf(259, 0), "S4EWNX0R123456");
  // With the disk's record gone, the serial from sysfs is used. The partition's own record still
  // holds a serial, and it must not be taken.
  fs::remove(dir.path() + "/udev/b8:0");
  EXPECT_EQ(serialOf(8, 2), "FROM-SYSFS");
}

TEST_F(SystemDiskSerialTest, NothingReadableGivesEmpty) {
  EXPECT_EQ(serialOf(7, 0), "");
  EXPECT_EQ(serialOf(8, 5), "");  // no such device
  EXPECT_EQ(
      systemDiskSerial(8, 2, {.sys = dir.path() + "/nowhere", .udevData = dir.path() + "/udev"}),
      "");
  EXPECT_EQ(serialOf(253, 2), "");  // a device-mapper device over nothing
}

TEST(SystemDiskSerial, RootFileSystemDoesNotFail) {
  testing::TempDir dir;
  // mountInfo names a folder here, so reading it as a file cannot give a mount table. The result
  // has to be an empty text, not an exception.
  EXPECT_EQ(
      systemDiskSerial(
          {.sys = dir.path(), .udevData = dir.path(), .mountInfo = dir.path(), .dev = dir.path()}),
      "");
}

// Six pairs of upper-case hexadecimal digits joined with ":".
bool wellFormedMac(const std::string& mac) {
  // Six pairs of digits and five colons make 12 + 5 = 17 characters.
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    // The colons fall on indexes 2, 5, 8, 11 and 14, where i % 3 is 2. Lower-case digits are
    // refused.
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Uses the default paths, so the results differ between machines and may be empty. The values are
// printed for a person to read, while the checks cover what must hold on any machine; with no MACs
// found, the loop over them passes without checking anything.
TEST(CollectHardware, RunsOnThisMachine) {
  for (const NetworkAdapter& a : networkAdapters()) {
    std::cout << "adapter on this machine: " << a.name << " ifType=" << a.ifType
              << " mac=" << launcher::formatMAC(a.mac) << " pnp=\"" << a.pnp << "\"\n";
  }
  std::cout << "raw system disk serial on this machine: \"" << systemDiskSerial() << "\"\n";
  const launcher::Hardware hw = launcher::collectHardware();
  std::string macs, nics;
  // The comma goes in front of each entry but the first, which is recognized by macs still being
  // empty.
  for (const std::string& mac : hw.macs) macs += (macs.empty() ? "" : ",") + mac;
  for (const std::string& nic : hw.nics) nics += (nics.empty() ? "" : ",") + nic;
  std::cout << "hardware on this machine: macs=[" << macs << "] nics=[" << nics << "] disk=\""
            << hw.disk << "\"\n";

  for (const std::string& mac : hw.macs) EXPECT_TRUE(wellFormedMac(mac)) << mac;
  EXPECT_TRUE(hw.nics.empty());  // Linux interface names are never GUIDs
  EXPECT_LE(hw.disk.size(), 128u);
}

}  // namespace
}  // namespace qor::platform
