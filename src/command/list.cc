#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  // Into a pipe or a file every name goes out as stored, and the listing
  // costs nothing for the terminal's sake.
  const bool terminal = outputIsTerminal();
  for (std::size_t k = 0; k < entryCount(archive); ++k) {
    std::optional<Entry> entry = listedEntry(archive, k);
    if (!entry) {
      // The names read again stop here: the archive could not be read, or
      // another program changed it since the walk.
      print(message::kArchiveReadFailed);
      return;
    }
    if (terminal) {
      printStoredName(message::kListEntry, entry->name);
    } else {
      print(message::kListEntry, entry->name);
    }
  }
}

}  // namespace keslo
