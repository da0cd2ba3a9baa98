/*
 * Makes the invoke key: 16 bytes from the kernel's random source, encoded four bytes at a time
 * into five characters of an 85-character alphabet, giving a 20-character text.
 */
#include <sys/random.h>

#include <stdexcept>

#include "okno/invoke_key.hpp"

namespace okno {

std::string z85_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  // A 16-byte key always passes this check; 16 / 4 * 5 gives the 20 characters reserved below.
  if (size % 4 != 0) throw std::invalid_argument("z85: length must be a multiple of 4");
  std::string out;
  out.reserve(size / 4 * 5);
  for (std::size_t i = 0; i < size; i += 4) {
    // Each group is read big-endian, first byte highest, and its base-85 digits are written from
    // the last position back, so the most significant digit comes first.
    std::uint32_t v = (std::uint32_t(data[i]) << 24) | (std::uint32_t(data[i + 1]) << 16) |
                      (std::uint32_t(data[i + 2]) << 8) | std::uint32_t(data[i + 3]);
    char block[5];
    for (int j = 4; j >= 0; --j) {
      block[j] = kAlphabet[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked for, so the loop asks again for the rest.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) throw std::runtime_error("no random source for the invoke key");
    got += static_cast<std::size_t>(n);
  }
  return z85_encode(bytes, sizeof bytes);
}

}  // namespace okno
