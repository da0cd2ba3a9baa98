#pragma once
// The per-run invoke key: 16 bytes from the system's random source as Z85.
#include <array>
#include <cstdint>
#include <string>

namespace okno {

// Z85 (ZeroMQ base-85) of a byte string whose length is a multiple of 4.
std::string z85_encode(const std::uint8_t* data, std::size_t size);
// A fresh key of 20 characters. Throws std::runtime_error if no random source.
std::string make_invoke_key();

}  // namespace okno
