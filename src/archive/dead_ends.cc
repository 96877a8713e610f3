#include "archive/dead_ends.h"

#include <chrono>
#include <cstdint>

namespace keslo {
namespace {

// What no archive written beforehand can know: the clocks to their finest
// tick, where the stack lies (placed anew by each run where the system
// randomises it), and how many tables this run made.
std::uint64_t runKey() {
  static std::uint64_t tables = 0;
  std::uint64_t key = DeadEnds::mix(++tables);
  key = DeadEnds::mix(key ^ static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  key = DeadEnds::mix(key ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int local = 0;
  return DeadEnds::mix(key ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)));
}

// A table of 1024 slots to begin with.
constexpr unsigned kFirstSlotBits = 10;

}  // namespace

DeadEnds::DeadEnds() : DeadEnds(runKey()) {}

DeadEnds::DeadEnds(std::uint64_t key) : multiplier_(mix(key) | 1U), addend_(mix(key ^ 0x9E3779B97F4A7C15U)) {}

bool DeadEnds::add(std::uint32_t position) {
  // At most half full, so that every probe ends soon on an empty slot.
  if ((count_ + 1) * 2 > capacity() && !grow()) return false;
  std::size_t i = slotOf(position);
  for (++probes_; slots_[i] != 0 && slots_[i] != position; ++probes_) i = (i + 1) & mask_;
  if (slots_[i] == 0) ++count_;
  slots_[i] = position;
  return true;
}

bool DeadEnds::grow() {
  const unsigned shift = slots_ == nullptr ? 64 - kFirstSlotBits : shift_ - 1;
  const std::size_t size = std::size_t{1} << (64 - shift);
  auto* slots = static_cast<std::uint32_t*>(std::calloc(size, sizeof(std::uint32_t)));
  if (slots == nullptr) return false;
  std::uint32_t* old = slots_;
  const std::size_t oldCapacity = capacity();
  slots_ = slots;
  mask_ = size - 1;
  shift_ = shift;
  for (std::size_t k = 0; k < oldCapacity; ++k) {
    if (old[k] == 0) continue;
    std::size_t i = slotOf(old[k]);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = old[k];
  }
  std::free(old);
  return true;
}

}  // namespace keslo
