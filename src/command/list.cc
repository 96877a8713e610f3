#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  for (std::size_t k = 0; k < entryCount(archive); ++k) {
    std::optional<Entry> entry = listedEntry(archive, k);
    if (!entry) {
      // The names read again stop here: the archive could not be read, or
      // another program changed it since the walk.
      print(message::kArchiveReadFailed);
      return;
    }
    print(message::kListEntry, entry->name);
  }
}

}  // namespace keslo
