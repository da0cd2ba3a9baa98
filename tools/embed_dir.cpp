// Turns a directory into a C++ source defining an okno::EmbeddedFileTable.
//
//   okno_embed_dir <dir> <out.cpp> <out.hpp> <qualified function> <header include name>
//
// Every regular file under <dir> becomes one entry: its path relative to <dir>
// ("/" + segments), its bytes as a Brotli stream (quality 11, 22-bit window;
// always compressed, even when the stream is longer). Every ".js" file also
// gets a script hash "'sha256-<base64>'". Entries and hashes are sorted by
// path in byte order, so the output depends only on the directory's content.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "common.hpp"

namespace fs = std::filesystem;
using namespace okno_tools;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return data;
}

std::string brotli_compress(const std::string& plain) {
  struct Free {
    void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliEncoderState, Free> enc(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!enc || !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 11) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(plain.size(), 1u << 30))))
    throw std::runtime_error("cannot set up the Brotli encoder");
  std::string out;
  std::size_t availIn = plain.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(plain.data());
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t availOut = sizeof buf;
    std::uint8_t* nextOut = buf;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &availIn, &nextIn, &availOut,
                                     &nextOut, nullptr))
      throw std::runtime_error("Brotli compression failed");
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - availOut);
    if (BrotliEncoderIsFinished(enc.get())) break;
  }
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// Bytes as adjacent string literals of \xNN escapes, 32 bytes a line. Every
// byte is escaped, so no escape can swallow the next character.
std::string byte_literal(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 8 + 8);
  if (bytes.empty()) return "    \"\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) out += i == 0 ? "    \"" : "\"\n    \"";
    auto c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out += "\"";
  return out;
}

struct Entry {
  std::string path;  // "/assets/x.js"
  fs::path source;
};

int run(int argc, char** argv) {
  if (argc != 6) {
    std::cerr
        << "usage: okno_embed_dir <dir> <out.cpp> <out.hpp> <qualified function> <header include name>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string outCpp = argv[2], outHpp = argv[3], headerName = argv[5];
  const QualifiedName fn = split_qualified(argv[4]);
  if (!fs::is_directory(dir)) throw std::runtime_error("not a directory: " + dir.string());

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    entries.push_back({"/" + it->path().lexically_relative(dir).generic_string(), it->path()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::string data, table, hashes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string plain = read_file(entries[i].source);
    const std::string stored = brotli_compress(plain);
    const std::string name = "kStored" + std::to_string(i);
    data += "// " + std::to_string(plain.size()) + " plain bytes\n";
    data += "constexpr unsigned char " + name + "[] =\n" + byte_literal(stored) + ";\n\n";
    table += "    {" + cpp_string_literal(entries[i].path) + ", " + name + ", " +
             std::to_string(stored.size()) + "},\n";
    if (entries[i].path.ends_with(".js")) hashes += "    \"" + script_hash(plain) + "\",\n";
  }

  std::string cpp = "// Generated by okno_embed_dir; do not edit.\n#include \"" + headerName + "\"\n\n";
  cpp += "namespace {\n\n" + data;
  if (!entries.empty()) cpp += "constexpr okno::EmbeddedFile kFiles[] = {\n" + table + "};\n\n";
  if (!hashes.empty()) cpp += "constexpr std::string_view kScriptHashes[] = {\n" + hashes + "};\n\n";
  cpp += "}  // namespace\n\n" + open_namespace(fn);
  cpp += "okno::EmbeddedFileTable " + fn.name + "() {\n  okno::EmbeddedFileTable table;\n";
  if (!entries.empty()) cpp += "  table.files = kFiles;\n";
  if (!hashes.empty()) cpp += "  table.scriptHashes = kScriptHashes;\n";
  cpp += "  return table;\n}\n" + close_namespace(fn);

  std::string hpp =
      "// Generated by okno_embed_dir; do not edit.\n#pragma once\n#include <okno/embedded.hpp>\n\n";
  hpp += open_namespace(fn);
  hpp += "// The embedded files (" + std::to_string(entries.size()) +
         " entries). The table refers to constant data only.\n";
  hpp += "okno::EmbeddedFileTable " + fn.name + "();\n" + close_namespace(fn);

  write_file(outCpp, cpp);
  write_file(outHpp, hpp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "okno_embed_dir: " << e.what() << "\n";
    return 1;
  }
}
