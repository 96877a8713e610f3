// keslo: keeps files in one archive, archive.bin, in the current directory.
//
//   keslo append <file>    copy a file into the archive
//   keslo list             print the stored names, newest first
//   keslo extract <file>   write a stored file back to its path
//
// Messages are EUC-KR; KESLO_CHARSET=UTF-8 makes them UTF-8 (message/charset.h).
//
// Exit status: 0 after the usage and after every command, whatever its
// outcome; 1 for a command that lacks its file name, or when standard output
// could not be written; -1 (255) when the archive cannot be opened, created
// or loaded.
#include <optional>
#include <string_view>

#include "archive/archive.h"
#include "command/command.h"
#include "file/terminal.h"
#include "message/messages.h"
#include "message/output.h"

namespace keslo {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 1;
constexpr int kStatusOutputFailed = 1;
// What -1 gives on POSIX, where a status is one byte; Windows would keep a
// -1 whole, and its shells would show -1 or 4294967295.
constexpr int kStatusNoArchive = 255;

// Cuts off what an interrupted append left, then stores the file unless its
// name is taken.
void handleAppend(Archive& archive, std::string_view name) {
  if (!repairTornTail(archive)) {
    print(message::kAppendFailed, name);
    return;
  }
  if (isExist(archive, name)) {
    print(message::kAlreadyAdded, name);
    return;
  }
  switch (append(archive, name)) {
    case 0:
      break;
    case kMayStillHold:
      // The entry was written whole and could not be cut off again: the
      // archive holds it (or may, after a power cut), though it was never
      // promised stored; list tells which.
      print(message::kAlreadyAdded, name);
      break;
    default:
      print(message::kAppendFailed, name);
      break;
  }
}

// The walk is done: the lock goes before the first name is printed, so a
// slow reader of the listing holds up no other run. What the listing reads
// again no run changes (see Trail).
void handleList(Archive& archive, std::string_view /*name*/) {
  releaseLock(archive);
  list(archive);
}

void handleExtract(Archive& archive, std::string_view name) {
  std::optional<Entry> entry = findEntry(archive, name);
  if (!entry) {
    print(message::kNoSuchFile, name);
    return;
  }
  if (extract(archive, *entry) == -1) print(message::kExtractFailed, name);
}

struct Command {
  std::string_view word;
  void (*handler)(Archive&, std::string_view);
  bool needsName;
  bool update;      // writes to the archive
  bool wholeIndex;  // needs every entry, not just those under its name
};

constexpr Command kCommands[] = {
    {"append", handleAppend, true, true, false},
    {"list", handleList, false, false, true},
    {"extract", handleExtract, true, false, false},
};

const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

int run(int argc, char** argv) {
  if (argc <= 1) {
    print(message::kUsage);
    return kStatusOk;
  }
  const std::string_view word = argv[1];
  const char* name = argc > 2 ? argv[2] : nullptr;
  const Command* command = findCommand(word);
  if (command != nullptr && command->needsName && name == nullptr) {
    print(message::kUsage);
    return kStatusUsage;
  }

  // An unknown word does nothing, but still opens (or creates) and checks
  // the archive, and so needs no entry of it.
  Access access;
  if (command != nullptr) {
    access = Access{command->update, command->wholeIndex, name != nullptr ? name : ""};
  }
  std::unique_ptr<Archive> archive = initialize(access);
  if (!archive) return kStatusNoArchive;
  if (command != nullptr) command->handler(*archive, name != nullptr ? name : "");
  finalize(std::move(archive));
  return kStatusOk;
}

}  // namespace
}  // namespace keslo

int main(int argc, char** argv) {
  keslo::useCharset(keslo::takesCharacters(keslo::kStandardOutput)
                        ? keslo::Charset::utf8
                        : keslo::charsetNamed(keslo::environmentValue("KESLO_CHARSET")));
  // A descriptor 0, 1 or 2 that the caller left closed would be handed to
  // archive.bin by the next open, and messages would be written into the
  // archive: each is held open on the null device instead, and a missing
  // standard output still counts as output that could not be written.
  if (!keslo::holdStandardDescriptors()) keslo::markOutputFailed();
  keslo::refuseOutputInto(keslo::kArchiveFileName);
  // A write past the file size limit (ulimit -f) and a write to a closed
  // pipe would otherwise kill keslo in the middle of its work: each is a
  // failed write that keslo reports, after putting the archive back.
  keslo::ignoreWriteSignals();
  char** arguments = keslo::commandLineArguments(argc, argv);
  int status = keslo::run(argc, arguments);
  if (!keslo::flushOutput() && status == keslo::kStatusOk) status = keslo::kStatusOutputFailed;
  return status;
}
