#include "command/command.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {

void list(const Archive& archive) {
  print(message::kListHeading);
  for (const FileNode* node = archive.fileList.next; node != nullptr; node = node->next) {
    print(message::kListEntry, storedName(node->info));
  }
}

}  // namespace keslo
