// keslo list: the heading, then every stored name, newest first.
#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  NameLines lines(message::kListEntry);
  // A run at a time, as the archive is read again, each newest first.
  for (std::size_t r = 0; r < listedRunCount(archive); ++r) {
    const std::optional<ListedRun> run = listedRun(archive, r);
    if (!run) {
      // The names read again stop here: the archive could not be read, or
      // another program changed it since the walk.
      print(message::kArchiveReadFailed);
      return;
    }
    for (std::size_t i = run->count; i-- > 0;) lines.print(storedName(run->bytes + run->at[i]));
  }
}

}  // namespace keslo
