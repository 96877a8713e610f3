// The positions of descriptors from which the search for hidden entries is
// known to run into bytes that are no entry (hidden_scan.cc), in a table of its
// own so that the tests can count what it costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace keslo {

// A walk goes the same way from a position whoever starts it, so each is
// followed once: bytes crafted to hold long chains of descriptors that check
// out cost the search no more than their length, where walking each chain
// again from each of its descriptors took time that grew with the square of
// it. An open-addressed table of the positions, all below 4 GiB and none 0,
// which marks an empty slot.
//
// The positions come from the archive, which may be crafted: the slot of a
// position is the high bits of a product keyed anew for each table, then
// mixed, so that no bytes written beforehand can put many positions into
// one run of slots.
// Where memory runs out the table cannot grow, and add() says so: a search
// that went on without it would walk the chains again and again.
class DeadEnds {
 public:
  // Keyed from what differs between runs and between tables.
  DeadEnds();
  // Keyed with `key`, for the tests.
  explicit DeadEnds(std::uint64_t key);
  DeadEnds(const DeadEnds&) = delete;
  DeadEnds& operator=(const DeadEnds&) = delete;
  ~DeadEnds() { std::free(slots_); }

  [[nodiscard]] bool contains(std::uint32_t position) const {
    if (count_ == 0) return false;
    for (std::size_t i = slotOf(position);; i = (i + 1) & mask_) {
      ++probes_;
      if (slots_[i] == position) return true;
      if (slots_[i] == 0) return false;
    }
  }

  // False if the table had to grow for it and memory ran out.
  [[nodiscard]] bool add(std::uint32_t position);

  // The slots looked at so far, by contains() and add().
  [[nodiscard]] std::uint64_t probes() const { return probes_; }
  // The slot of a position in a table of 2^b slots is the highest b bits
  // of this. The keyed product alone was not enough: positions that share
  // a slot under one key lie on a lattice that a product under another key
  // still crowds into a few runs of slots, about once in a few hundred keys,
  // so the product is mixed as well.
  [[nodiscard]] std::uint64_t hashOf(std::uint32_t position) const {
    return mix(std::uint64_t{position} * multiplier_ + addend_);
  }

  // A bijection of 64-bit values whose every output bit depends on every
  // input bit (the finalizer of SplitMix64).
  static std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30U;
    value *= 0xBF58476D1CE4E5B9U;
    value ^= value >> 27U;
    value *= 0x94D049BB133111EBU;
    return value ^ (value >> 31U);
  }

 private:
  [[nodiscard]] std::size_t slotOf(std::uint32_t position) const {
    return static_cast<std::size_t>(hashOf(position) >> shift_);
  }
  [[nodiscard]] std::size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }
  bool grow();

  std::uint64_t multiplier_ = 1;  // odd
  std::uint64_t addend_ = 0;
  std::uint32_t* slots_ = nullptr;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;  // 64 less the bits of a slot's number
  std::size_t count_ = 0;
  mutable std::uint64_t probes_ = 0;
};

}  // namespace keslo
