// What holds the ledger's folder, and how long its syncs take: mount tables of the
// cases a test machine cannot mount, and the real /dev/shm and a folder on disk.

#include "app/LedgerStorageCheck.h"

#include "support/TemporaryFolder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace varnello {
namespace {

using Kind = LedgerStorage::Kind;

// The sentence that judgeLedgerStorage puts into the summary for a folder kept in memory; the
// tests match it verbatim after a tmpfs description and inside the summary for a real /dev/shm
// folder.
const std::string inMemory = "the ledger is kept in memory: a power cut forgets which cues ran";

// Mount lines as /proc/self/mountinfo writes them.
std::string line(const std::string& point, const std::string& type, const std::string& source,
                 const std::string& options = "rw,relatime", const std::string& super = "rw") {
    // Mount ID 36, parent 1 and device 0:42 are the same on every line; after them come the root
    // "/", the mount point, the per-mount options, one optional field, the "-" separator, the
    // filesystem type, the source and the superblock options. For example, line("/srv", "ext4",
    // "/dev/sdb1", "ro,relatime") gives "36 1 0:42 / /srv ro,relatime shared:1 - ext4 /dev/sdb1
    // rw".
    return "36 1 0:42 / " + point + " " + options + " shared:1 - " + type + " " + source + " " +
           super + "\n";
}

// "\040" is the octal escape that mountinfo writes for a space in a path. The line with too few
// fields is expected to be dropped, which leaves two mounts.
TEST(LedgerStorageCheck, MountInfoIsReadWithItsEscapesUndone) {
    const auto mounts =
        parseMountInfo(line("/", "ext4", "/dev/sda2") +
                       line("/media/show\\040disk", "ext4", "/dev/sdb1", "ro") + "garbage line\n");
    // ASSERT rather than EXPECT, so that mounts[1] is never read when fewer mounts came back.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].mountPoint, "/media/show disk");
    EXPECT_EQ(mounts[1].type, "ext4");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    // Read-only is taken from the per-mount options ("ro"), even though the superblock options of
    // that line stay "rw".
    EXPECT_TRUE(mounts[1].readOnly);
    EXPECT_FALSE(mounts[0].readOnly);
}

// Each case pairs a mount table and a folder with the kind and the description that
// classifyLedgerStorage must return. In the overlay cases, the kind follows the mount that holds
// upperdir: tmpfs gives memory, ext4 gives disk, no mount gives unknown, and no upperdir gives
// readOnly. /dev/zram is a compressed RAM device, so ext4 on it still counts as memory. "/home2"
// must not match "/home/anna", so a mount point is matched by whole path parts, not as a string
// prefix.
TEST(LedgerStorageCheck, MemoryDiskAndReadOnlyAreToldApart) {
    const std::string root = line("/", "ext4", "/dev/sda2");
    const struct {
        const char* name;
        std::string mounts;
        const char* folder;
        Kind kind;
        std::string description;
    } cases[] = {
        {"disk", root, "/home/anna/.local/share/TessaroBridge", Kind::disk, "ext4 on /dev/sda2"},
        {"tmpfs", root + line("/run", "tmpfs", "tmpfs"), "/run/user/1000/TessaroBridge",
         Kind::memory, "tmpfs"},
        {"ramfs", root + line("/ram", "ramfs", "none"), "/ram/data", Kind::memory, "ramfs"},
        {"zram", root + line("/home", "ext4", "/dev/zram1"), "/home/x", Kind::memory,
         "ext4 on /dev/zram1"},
        // The small stage computer: a read-only root with its changes in RAM.
        {"overlay in RAM",
         line("/", "overlay", "overlay", "rw",
              "rw,lowerdir=/media/root-ro,upperdir=/media/root-rw/overlay,workdir=/media/root-rw/"
              "work") +
             line("/media/root-ro", "ext4", "/dev/mmcblk0p2", "ro") +
             line("/media/root-rw", "tmpfs", "tmpfs-root"),
         "/home/pi/.local/share/TessaroBridge", Kind::memory,
         "an overlay whose upper layer (/media/root-rw/overlay) is on tmpfs"},
        {"overlay on disk",
         line("/", "overlay", "overlay", "rw", "rw,lowerdir=/ro,upperdir=/rw/upper,workdir=/rw/w") +
             line("/rw", "ext4", "/dev/sda3"),
         "/home/x", Kind::disk, "an overlay whose upper layer (/rw/upper) is on ext4 on /dev/sda3"},
        // A container's: the upper layer is a folder of the host.
        {"overlay out of sight",
         line("/", "overlay", "overlay", "rw",
              "rw,lowerdir=/var/lib/docker/l/A,upperdir=/var/lib/docker/overlay2/x/diff"),
         "/root/.local/share", Kind::unknown,
         "an overlay whose upper layer (/var/lib/docker/overlay2/x/diff) is out of sight"},
        {"overlay without upper", line("/", "overlay", "overlay", "rw", "ro,lowerdir=/a:/b"),
         "/home/x", Kind::readOnly, "an overlay without an upper layer"},
        {"read-only", root + line("/srv", "ext4", "/dev/sdb1", "ro,relatime"), "/srv/show",
         Kind::readOnly, "a read-only ext4 on /dev/sdb1"},
        // The deepest mount wins, and a later one hides an earlier on the same point.
        {"nested", root + line("/home", "tmpfs", "tmpfs") + line("/home", "xfs", "/dev/sdc1"),
         "/home/anna", Kind::disk, "xfs on /dev/sdc1"},
        {"prefix is no parent", root + line("/home2", "tmpfs", "tmpfs"), "/home/anna", Kind::disk,
         "ext4 on /dev/sda2"},
    };
    // The case name is streamed after each check, so a failure shows which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(classifyLedgerStorage(c.folder, parseMountInfo(c.mounts)),
                  (LedgerStorage{c.kind, c.description}))
            << c.name;
    }
}

// memory and readOnly fail, unknown only warns, and disk passes. The summary puts the folder in
// curly quotes, then "is on" and the description; for memory it adds the inMemory sentence. The
// advice for memory must name XDG_DATA_HOME.
TEST(LedgerStorageCheck, EachKindIsJudgedWithWhatToDo) {
    const auto memory = judgeLedgerStorage("/run/x", {Kind::memory, "tmpfs"});
    EXPECT_EQ(memory.verdict, DoctorVerdict::fail);
    EXPECT_EQ(memory.summary, "\u2018/run/x\u2019 is on tmpfs: " + inMemory + ".");
    EXPECT_NE(memory.advice.find("XDG_DATA_HOME"), std::string::npos);
    EXPECT_EQ(judgeLedgerStorage("/x", {Kind::readOnly, "a read-only ext4"}).verdict,
              DoctorVerdict::fail);
    EXPECT_EQ(judgeLedgerStorage("/x", {Kind::unknown, "?"}).verdict, DoctorVerdict::warn);
    EXPECT_EQ(judgeLedgerStorage("/x", {Kind::disk, "ext4 on /dev/sda2"}),
              DoctorFinding::passed("\u2018/x\u2019 is on ext4 on /dev/sda2."));
}

// mkdtemp fills in the X's and creates the folder under /dev/shm, which is normally tmpfs. The
// "data/TessaroBridge" below it is never created, so the check must judge the nearest ancestor
// that exists.
TEST(LedgerStorageCheck, ARealFolderInDevShmFailsAndOneOnDiskPasses) {
    char shm[] = "/dev/shm/varnello-doctor-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    // Not made yet: the nearest folder that exists tells.
    const auto inRam = checkLedgerStorage(std::filesystem::path(shm) / "data" / "TessaroBridge");
    std::filesystem::remove_all(shm);
    EXPECT_EQ(inRam.verdict, DoctorVerdict::fail) << inRam.summary;
    EXPECT_NE(inRam.summary.find(inMemory), std::string::npos) << inRam.summary;

    // Beside the test, in the build tree, which lies on a disk.
    char disk[] = "varnello-doctor-XXXXXX";
    // A relative name, so the folder is made in the working directory. It is made absolute before
    // the check because mount points are absolute paths.
    ASSERT_NE(::mkdtemp(disk), nullptr);
    const auto onDisk = checkLedgerStorage(std::filesystem::absolute(disk) / "TessaroBridge");
    std::filesystem::remove_all(disk);
    EXPECT_EQ(onDisk.verdict, DoctorVerdict::pass) << onDisk.summary;
}

// 1 << 20 bytes is 1024 KiB, which is the size the summary reports. The existing
// command-ledger.json and the unchanged list of names show that the timed replaces leave no
// temporary files behind.
TEST(LedgerStorageCheck, SyncsAreTimedInTheFolderAndLeaveNothingBehind) {
    testing::TemporaryFolder folder;
    testing::writeFile(folder.path() / "command-ledger.json", "{}");
    const auto before = testing::namesIn(folder.path());
    const auto replaces = timeDurableReplaces(folder.path(), 1 << 20, 5);
    ASSERT_EQ(replaces.size(), 5u);
    EXPECT_EQ(testing::namesIn(folder.path()), before);
    const auto finding = judgeSyncLatency(replaces, 1 << 20);
    std::printf("ledger-sync here: %s\n", finding.summary.c_str());
    EXPECT_NE(finding.summary.find("5 durable replaces of 1024 KiB: slowest "), std::string::npos);

    using std::chrono::microseconds;
    // 250'000 µs (exactly 250 ms) passes and 250'001 µs warns, so only a slowest sync above 250 ms
    // warns. The median of {4 ms, 250.001 ms} is printed as 250.0 ms, so the upper middle sample
    // is taken, not their mean (127.0 ms).
    const std::vector<microseconds> quick = {microseconds(4000), microseconds(250'000)};
    EXPECT_EQ(judgeSyncLatency(quick, 1024).verdict, DoctorVerdict::pass);
    const std::vector<microseconds> stalled = {microseconds(4000), microseconds(250'001)};
    const auto slow = judgeSyncLatency(stalled, 1024);
    EXPECT_EQ(slow.verdict, DoctorVerdict::warn);
    EXPECT_NE(slow.summary.find("slowest 250.0 ms, median 250.0 ms"), std::string::npos)
        << slow.summary;
    // A folder that takes no files.
    EXPECT_THROW(timeDurableReplaces("/proc", 16, 1), std::exception);
}

} // namespace
} // namespace varnello
