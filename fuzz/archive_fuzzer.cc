// libFuzzer target: any bytes as archive.bin. Each input is loaded, listed,
// every stored name without a '/' is extracted (so nothing is written outside
// the scratch directory), one small file is appended, and the archive is
// released. Besides crashes, hangs and sanitizer reports, it traps on a
// broken promise: an extraction reported as a success that did not write the
// stored bytes, or an append that left the archive anything but unchanged
// (on failure) or grown by exactly the new entry (on success).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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
  for (const keslo::FileNode* node = archive.fileList.next; node != nullptr; node = node->next) {
    std::string_view name = keslo::storedName(node->info);
    if (!name.empty() && name.find('/') == std::string_view::npos) names.emplace_back(name);
  }
  return names;
}

// Runs one input in the scratch directory.
void runInput(const std::string& input) {
  messages.clear();
  if (!writeWhole(keslo::kArchiveFileName, input.data(), input.size())) std::abort();

  std::unique_ptr<keslo::Archive> archive = keslo::initialize();
  if (!archive) {
    check(readWhole(keslo::kArchiveFileName) == input);
    return;
  }
  keslo::list(*archive);

  for (const std::string& name : namesToExtract(*archive)) {
    const keslo::FileNode* node = keslo::findEntry(*archive, name);
    if (keslo::extract(*archive, name) == 0) {
      check(std::uint64_t{node->info.offset} + node->info.size <= input.size());
      check(readWhole(name.c_str()) == input.substr(node->info.offset, node->info.size));
    }
  }
  check(readWhole(keslo::kArchiveFileName) == input);

  if (!writeWhole(kSourceName, kSourceBytes.data(), kSourceBytes.size())) std::abort();
  if (!keslo::isExist(*archive, kSourceName)) {
    if (keslo::append(*archive, kSourceName) == 0) {
      std::string entry(keslo::kInfoSize, '\0');
      keslo::FileInfo info;
      std::memcpy(info.name, kSourceName, std::strlen(kSourceName));
      info.size = static_cast<std::uint32_t>(kSourceBytes.size());
      info.offset = static_cast<std::uint32_t>(input.size() + keslo::kInfoSize);
      keslo::encodeInfo(info, reinterpret_cast<unsigned char*>(entry.data()));
      check(readWhole(keslo::kArchiveFileName) == input + entry + std::string(kSourceBytes));
    } else {
      check(readWhole(keslo::kArchiveFileName) == input);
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
