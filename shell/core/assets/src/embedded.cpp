/*
 * Finds a file in the embedded table by binary search on its path. Each time it decompresses that
 * file's Brotli stream into a new vector the caller owns, giving nothing when the stream fails,
 * ends early or has bytes after it.
 */
#include "okno/embedded.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace okno {

const EmbeddedFile* EmbeddedFileTable::find(std::string_view key) const {
  // lower_bound depends on files being sorted ascending by path. The equality check then rules out
  // a mere neighbour.
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
  if (it == files.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> EmbeddedFileTable::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (!file) return std::nullopt;
  return brotli_decompress({file->data, file->size});
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  struct Free {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // Start with the stored length and grow as the stream unfolds.
  std::vector<std::uint8_t> out(stream.size());
  std::size_t availIn = stream.size();
  const std::uint8_t* nextIn = stream.data();
  std::size_t produced = 0;
  for (;;) {
    std::size_t availOut = out.size() - produced;
    std::uint8_t* nextOut = out.data() + produced;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    // produced is worked out from the output room that is left, so it counts every byte written
    // across resizes.
    produced = out.size() - availOut;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling has a floor of 1024, so an empty stored stream still grows: 0 becomes 1024, then
      // 2048.
      out.resize(std::max<std::size_t>(out.size() * 2, 1024));
      continue;
    }
    return std::nullopt;  // error, or the stream ends too early
  }
  // The decoder reported the stream finished while input was still left over.
  if (availIn != 0) return std::nullopt;  // stray bytes after the stream
  out.resize(produced);
  return out;
}

}  // namespace okno
