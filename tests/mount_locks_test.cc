// Which mounts keep keslo's lock on this machine, read from crafted
// /proc/self/mountinfo text: NFS and cifs options, lines of other devices
// and of other file systems, and lines that do not parse.
#include "file/mount_locks.h"

#include <gtest/gtest.h>

#include <string>

namespace keslo::test {
namespace {

// A line of mountinfo for the device 0:53 mounted at /srv/team, with
// `optional` fields before the separator.
std::string line(const std::string& type, const std::string& options, const std::string& optional = "shared:7",
                 const std::string& device = "0:53") {
  return "412 30 " + device + " / /srv/team rw,relatime " + optional + " - " + type + " server:/export " + options +
         "\n";
}

const std::string kRoot = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n";

TEST(MountLocks, NetworkMountsThatKeepTheLockHere) {
  const std::string nfs3 = "rw,vers=3,rsize=1048576,hard,proto=tcp,timeo=600,retrans=2,sec=sys,mountaddr=10.0.0.1,";
  const std::string cifs = "rw,vers=3.1.1,cache=strict,username=team,uid=0,noforceuid,gid=0,noforcegid,addr=10.0.0.1,";
  struct Case {
    const char* what;
    std::string text;
    bool flockHere;   // the lock of a default build on Linux
    bool recordHere;  // the fcntl record lock of a build without flock
  };
  const Case cases[] = {
      {"NFS 3, default", kRoot + line("nfs", nfs3 + "mountvers=3,local_lock=none"), false, false},
      {"NFS 3, nolock", kRoot + line("nfs", nfs3 + "nolock,mountvers=3,local_lock=all"), true, true},
      {"NFS 3, nolock alone", line("nfs", "rw,vers=3,nolock"), true, true},
      {"NFS 3, local_lock=all", line("nfs", nfs3 + "local_lock=all"), true, true},
      {"NFS 3, local_lock=flock", line("nfs", nfs3 + "local_lock=flock"), true, false},
      {"NFS 3, local_lock=posix", line("nfs", nfs3 + "local_lock=posix"), false, true},
      {"NFS 4.2, default", line("nfs4", "rw,vers=4.2,rsize=1048576,hard,proto=tcp,local_lock=none"), false, false},
      {"NFS 4.2, local_lock=all", line("nfs4", "rw,vers=4.2,local_lock=all"), true, true},
      {"cifs, default", kRoot + line("cifs", cifs + "actimeo=1,closetimeo=1"), false, false},
      {"cifs, nobrl", kRoot + line("cifs", cifs + "nobrl,actimeo=1"), true, true},
      {"smb3, nobrl", line("smb3", "rw,vers=3.1.1,nobrl"), true, true},
      {"no optional field", line("nfs", "rw,nolock", ""), true, true},
      {"several optional fields", line("nfs", "rw,nolock", "shared:7 master:3 propagate_from:2"), true, true},
      // Only the options that the file system shows decide, each whole.
      {"nolock in the mount's own options", "412 30 0:53 / /srv rw,nolock - nfs s:/e rw,local_lock=none\n", false,
       false},
      {"an option that only begins alike", line("nfs", "rw,nolockx,local_lock=allx,local_lock=flocks"), false, false},
      {"nobrl on NFS", line("nfs", "rw,nobrl"), false, false},
      {"nolock on cifs", line("cifs", "rw,nolock"), false, false},
      {"nolock on a FUSE file system", line("fuse.sshfs", "rw,nolock"), false, false},
      // Another device's line, one whose number only begins alike, or a
      // device that no line shows says nothing of this one.
      {"another device", kRoot + line("nfs", "rw,nolock", "shared:7", "0:54"), false, false},
      {"a device that only begins alike", line("nfs", "rw,nolock", "", "0:531"), false, false},
      {"a major number that differs", line("nfs", "rw,nolock", "", "10:53"), false, false},
      {"no line of the device", kRoot, false, false},
      {"nothing", "", false, false},
      // Each line of the device counts: a bind mount of the same file
      // system, and a last line without its newline.
      {"the second line of the device", line("nfs", "rw,local_lock=none") + line("nfs", "rw,nolock"), true, true},
      {"a last line without a newline", kRoot + "9 1 0:53 / /a rw - cifs //s/t rw,nobrl", true, true},
      // Lines cut short never read as keeping the lock here.
      {"no separator", "412 30 0:53 / /srv rw shared:7 nfs s:/e rw,nolock\n", false, false},
      {"nothing after the separator", "412 30 0:53 / /srv rw -\n", false, false},
      {"a device without a colon", "412 30 053 / /srv rw - nfs s:/e rw,nolock\n", false, false},
      {"a device that is no number", "412 30 0:5x / /srv rw - nfs s:/e rw,nolock\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mountKeepsLocksHere(c.text, 0, 53, LockCall::flock), c.flockHere);
    EXPECT_EQ(mountKeepsLocksHere(c.text, 0, 53, LockCall::record), c.recordHere);
  }
}

// A mount point with a space, written \040, stays one field.
TEST(MountLocks, AMountPointWithASpaceIsOneField) {
  EXPECT_TRUE(mountKeepsLocksHere("5 1 0:53 / /srv/team\\040drive rw - nfs s:/e rw,nolock\n", 0, 53, LockCall::flock));
}

}  // namespace
}  // namespace keslo::test
