// SipHash-1-3 (one compression round per word, three finalisation rounds).
#include "velorin/compiler/dialects/siphash.h"

#include <bit>

namespace velorin::dialects {

namespace {

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t key0, uint64_t key1)
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t message) {
  v3_ ^= message;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= message;
}

void SipHasher13::write_byte(uint8_t byte) {
  tail_ |= static_cast<uint64_t>(byte) << (8 * tail_size_);
  ++length_;
  if (++tail_size_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_size_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  size_t i = 0;
  // Fill a pending word byte by byte, then take whole words.
  while (i < bytes.size() && tail_size_ != 0) write_byte(static_cast<uint8_t>(bytes[i++]));
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (unsigned k = 0; k < 8; ++k) word |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + k])) << (8 * k);
    compress(word);
    length_ += 8;
  }
  while (i < bytes.size()) write_byte(static_cast<uint8_t>(bytes[i++]));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t last = ((length_ & 0xff) << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes, uint64_t key0, uint64_t key1) {
  SipHasher13 hasher(key0, key1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace velorin::dialects
