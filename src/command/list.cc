#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  for (std::size_t k = 0; k < entryCount(archive); ++k) print(message::kListEntry, entryAt(archive, k).name);
}

}  // namespace keslo
