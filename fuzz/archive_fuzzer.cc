// libFuzzer target: any bytes as archive.bin. Each input is loaded as list
// loads it, listed, and every stored name without a '/' is extracted (so
// nothing is written outside the scratch directory); then it is loaded as
// append loads it and one small file is appended. Besides crashes, hangs and
// sanitizer reports, it traps on a broken promise: an extraction reported as
// a success that did not write the stored bytes, an archive changed by list
// or extract, or an append that did not leave the complete entries alone and
// add exactly the new entry (on success) or nothing (on failure). The only
// bytes an append may cut off are those after the last complete entry that
// an interrupted append leaves: NULs or some sectors of a descriptor, a
// descriptor cut short, or data cut short, and never with a whole entry
// hidden in them (one whose walk ends as over entries keslo wrote); and
// whatever it cuts but NULs is kept first in archive.bin.cut-1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/format.h"
#include "command/command.h"
#include "file/file.h"
#include "message/output.h"

namespace {

constexpr const char* kSourceName = "fuzz-source";
constexpr std::string_view kSourceBytes = "appended by the fuzzer";

std::string scratchDirectory;
int startingDirectory = -1;  // libFuzzer's own paths are relative to it
std::string messages;        // keslo's output, kept off the fuzzer's own

void check(bool promise) {
  if (!promise) __builtin_trap();
}

std::string readWhole(const char* name) {
  std::string bytes;
  keslo::Fd file(::open(name, O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) return bytes;
  char buffer[4096];
  for (;;) {
    std::size_t got = keslo::readFull(file.get(), buffer, sizeof buffer);
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  return bytes;
}

bool writeWhole(const char* name, const void* bytes, std::size_t size) {
  keslo::Fd file(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.isOpen()) return false;
  bool wrote = keslo::writeFull(file.get(), bytes, size) == size;
  return file.close() && wrote;
}

// Removes every file that extraction and append left in the scratch
// directory, the current one.
void emptyScratchDirectory() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(".", ignored)) {
    std::filesystem::remove(entry.path(), ignored);
  }
}

void removeScratchDirectory() {
  if (::chdir(scratchDirectory.c_str()) == 0) emptyScratchDirectory();
  if (::fchdir(startingDirectory) == 0) ::rmdir(scratchDirectory.c_str());
}

// The stored names that extraction may write: inside this directory only.
std::vector<std::string> namesToExtract(const keslo::Archive& archive) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < keslo::entryCount(archive); ++k) {
    std::string_view name = keslo::entryAt(archive, k).name;
    if (!name.empty() && name.find('/') == std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

std::uint32_t u32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// Whether a whole descriptor that keslo could have written is at `at`: its
// offset its own position + 264, a name of at least one byte ending in NULs
// only, and data of at least one byte ending below 4 GiB.
bool isWrittenDescriptorAt(const std::string& input, std::size_t at) {
  const std::string_view name(input.data() + at, keslo::kNameSize);
  const std::size_t nul = name.find('\0');
  const std::uint64_t size = u32At(input, at + keslo::kNameSize);
  return u32At(input, at + keslo::kNameSize + 4) == at + keslo::kInfoSize && nul != 0 &&
         nul != std::string_view::npos && name.find_first_not_of('\0', nul) == std::string_view::npos && size != 0 &&
         at + keslo::kInfoSize + size < (std::uint64_t{1} << 32);
}

// Whether the walk over the descriptors from `position` ends the way an
// archive of entries keslo wrote can end: where the input does, or in the
// shapes of a torn tail, every descriptor on the way one keslo could have
// written.
bool walkEndsAsWritten(const std::string& input, std::uint64_t position) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  while (position < input.size()) {
    const auto at = static_cast<std::size_t>(position);
    const std::size_t rest = input.size() - at;
    if (keslo::isUncommittedDescriptor(bytes + at, std::min(rest, keslo::kInfoSize), at, input.size())) return true;
    if (rest < keslo::kInfoSize) return keslo::couldBeWrittenAt(bytes + at, rest, at);
    if (!isWrittenDescriptorAt(input, at)) return false;
    position += keslo::kInfoSize + u32At(input, at + keslo::kNameSize);
  }
  return true;
}

// Whether an entry that a size gone wrong made the walk jump over starts at
// `at`: a descriptor keslo could have written, its data inside the input,
// and the walk from there ending as over entries keslo wrote.
bool hidesEntryAt(const std::string& input, std::size_t at) {
  if (!isWrittenDescriptorAt(input, at)) return false;
  const std::uint64_t dataEnd = at + keslo::kInfoSize + u32At(input, at + keslo::kNameSize);
  return dataEnd <= input.size() && walkEndsAsWritten(input, dataEnd);
}

// Whether an append may cut `input` back to `length`: the walk over the
// descriptors, done here by their sizes alone, reaches `length`, and what
// is there is what an interrupted append leaves: a descriptor that did not
// make it whole (isUncommittedDescriptor), a fragment of one that starts
// with a name, or a descriptor that checks out whose data runs past the end.
// And no entry hides (hidesEntryAt) where a size gone wrong could have made
// the walk jump over entries that the cut would then damage: in the cut-off
// entry's data, or, for anything else, in the data of the entry before it.
// What an append cut off leaves of its own descriptor, read at another
// alignment, hides none: a window that checks out there either has no walk
// that ends as keslo's or lies within 264 bytes of that descriptor.
bool mayCutTo(const std::string& input, std::size_t length) {
  std::uint64_t position = keslo::kFirstEntryPosition;
  std::uint64_t lastData = position;
  while (position < length) {
    if (input.size() - position < keslo::kInfoSize) return false;
    lastData = position + keslo::kInfoSize;
    position += keslo::kInfoSize + u32At(input, position + keslo::kNameSize);
  }
  if (position != length) return false;
  const std::size_t rest = input.size() - length;
  const auto* there = reinterpret_cast<const unsigned char*>(input.data()) + length;
  const bool uncommitted =
      keslo::isUncommittedDescriptor(there, std::min(rest, keslo::kInfoSize), length, input.size());
  const bool dataCut = !uncommitted && rest >= keslo::kInfoSize &&
                       u32At(input, length + keslo::kNameSize + 4) == length + keslo::kInfoSize &&
                       length + keslo::kInfoSize + u32At(input, length + keslo::kNameSize) > input.size();
  const bool fragment = !uncommitted && rest < keslo::kInfoSize && input[length] != '\0';
  if (!uncommitted && !dataCut && !fragment) return false;
  // A descriptor that did not make it whole but holds some of its size or
  // offset as keslo wrote them is the last append's: nothing it jumped over
  // starts within 264 bytes of it.
  const bool ownTorn =
      uncommitted && rest >= keslo::kInfoSize &&
      std::any_of(there + keslo::kNameSize, there + keslo::kInfoSize, [](unsigned char byte) { return byte != 0; });
  for (std::size_t at = dataCut ? length + keslo::kInfoSize : lastData; at + keslo::kInfoSize <= input.size(); ++at) {
    if (ownTorn && at + keslo::kInfoSize > length && at < length + keslo::kInfoSize) continue;
    if (hidesEntryAt(input, at)) return false;
  }
  return true;
}

// Runs one input in the scratch directory.
void runInput(const std::string& input) {
  messages.clear();
  if (!writeWhole(keslo::kArchiveFileName, input.data(), input.size())) std::abort();

  std::unique_ptr<keslo::Archive> archive = keslo::initialize(keslo::Access{false, true, {}});
  if (!archive) {
    check(readWhole(keslo::kArchiveFileName) == input);
    return;
  }
  keslo::list(*archive);
  for (const std::string& name : namesToExtract(*archive)) {
    std::optional<keslo::Entry> entry = keslo::findEntry(*archive, name);
    check(entry.has_value());
    if (keslo::extract(*archive, *entry) == 0) {
      check(std::uint64_t{entry->offset} + entry->size <= input.size());
      check(readWhole(name.c_str()) == input.substr(entry->offset, entry->size));
    }
  }
  keslo::finalize(std::move(archive));
  check(readWhole(keslo::kArchiveFileName) == input);

  if (!writeWhole(kSourceName, kSourceBytes.data(), kSourceBytes.size())) std::abort();
  archive = keslo::initialize(keslo::Access{true, false, kSourceName});
  check(archive != nullptr);
  if (!keslo::repairTornTail(*archive)) return;
  const auto kept = static_cast<std::size_t>(archive->length);
  check(kept == input.size() || mayCutTo(input, kept));
  const std::string before = input.substr(0, kept);
  check(readWhole(keslo::kArchiveFileName) == before);
  // What the cut removed is kept beside the archive, unless it held NULs
  // alone.
  const std::string removed = input.substr(kept);
  const bool nulsAlone = removed.find_first_not_of('\0') == std::string::npos;
  check(std::filesystem::exists("archive.bin.cut-1") == !nulsAlone);
  if (!nulsAlone) check(readWhole("archive.bin.cut-1") == removed);
  if (!keslo::isExist(*archive, kSourceName)) {
    if (keslo::append(*archive, kSourceName) == 0) {
      std::string entry(keslo::kInfoSize, '\0');
      keslo::FileInfo info;
      std::memcpy(info.name, kSourceName, std::strlen(kSourceName));
      info.size = static_cast<std::uint32_t>(kSourceBytes.size());
      info.offset = static_cast<std::uint32_t>(kept + keslo::kInfoSize);
      keslo::encodeInfo(info, reinterpret_cast<unsigned char*>(entry.data()));
      check(readWhole(keslo::kArchiveFileName) == before + entry + std::string(kSourceBytes));
    } else {
      check(readWhole(keslo::kArchiveFileName) == before);
    }
  }
  keslo::finalize(std::move(archive));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/keslo-fuzz-XXXXXX";
  startingDirectory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (startingDirectory < 0 || ::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratchDirectory = pattern;
  if (std::atexit(removeScratchDirectory) != 0) std::abort();
  keslo::captureOutput(&messages);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (::chdir(scratchDirectory.c_str()) != 0) std::abort();
  runInput(std::string(reinterpret_cast<const char*>(data), size));
  emptyScratchDirectory();
  if (::fchdir(startingDirectory) != 0) std::abort();
  return 0;
}
