// SipHash-1-3: a keyed 64-bit hash. Record type names use it with zero keys
// because its output is fixed across runs, machines and builds.
#pragma once

#include <cstdint>
#include <string_view>

namespace velorin::dialects {

// Incremental SipHash-1-3; feeding bytes in pieces gives the same hash as
// feeding them at once.
class SipHasher13 {
 public:
  SipHasher13(uint64_t key0 = 0, uint64_t key1 = 0);
  void write(std::string_view bytes);
  void write_byte(uint8_t byte);
  uint64_t finish() const;

 private:
  void compress(uint64_t message);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;       // bytes not yet compressed, little-endian
  unsigned tail_size_ = 0;  // how many (0..7)
  uint64_t length_ = 0;     // total bytes written
};

uint64_t siphash13(std::string_view bytes, uint64_t key0 = 0, uint64_t key1 = 0);

}  // namespace velorin::dialects
