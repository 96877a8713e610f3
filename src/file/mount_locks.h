// Network file systems whose locks stay on this machine: mounted so that a
// lock is kept by this client's kernel alone and never reaches the server,
// where another client takes the same lock at once; and the SMB client,
// whose names need asking the server. POSIX systems only; Windows sends
// every LockFileEx on a share to the server.
#pragma once

#include <cstdint>
#include <string_view>

namespace keslo {

// Which of the two POSIX locks keslo takes: flock, or a record lock (fcntl).
// An NFS mount can keep either one on the client and send the other.
enum class LockCall { flock, record };

// Whether `mountInfo`, the text of /proc/self/mountinfo, says that the file
// system whose device numbers are `major`:`minor` keeps `call`'s locks on
// this machine: NFS mounted nolock, local_lock=all, or local_lock=flock
// (for flock) or local_lock=posix (for a record lock); cifs mounted nobrl.
// False where no line is of that device, or the text cannot be read.
[[nodiscard]] bool mountKeepsLocksHere(std::string_view mountInfo, std::uint64_t major, std::uint64_t minor,
                                       LockCall call);

// Whether the open file `fd` is on an SMB share mounted by Linux's cifs
// client, which may answer a stat, and even an open, of a name from what it
// cached of it (see namesFile). False where the system cannot tell.
[[nodiscard]] bool onSmbClient(int fd);

// Whether the file system that holds the open file `fd` is a network one
// whose `call` locks stay on this machine (above). Only Linux tells, through
// fstatfs and /proc/self/mountinfo; false where the system cannot tell.
[[nodiscard]] bool locksStayHere(int fd, LockCall call);

}  // namespace keslo
