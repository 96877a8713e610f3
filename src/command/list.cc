#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  // Into a pipe or a file every name goes out as stored, and the listing
  // costs nothing for the terminal's sake.
  if (!outputIsTerminal()) {
    for (std::size_t k = 0; k < entryCount(archive); ++k) print(message::kListEntry, entryAt(archive, k).name);
    return;
  }
  for (std::size_t k = 0; k < entryCount(archive); ++k) printStoredName(message::kListEntry, entryAt(archive, k).name);
}

}  // namespace keslo
