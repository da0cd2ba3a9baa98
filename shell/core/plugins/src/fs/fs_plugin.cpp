// The "fs" command set: read_text_file and write_text_file, whole files
// inside the path scope granted to the call.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/args.hpp"
#include "common/plugin_base.hpp"
#include "common/plugin_support.hpp"
#include "fs/new_file.hpp"
#include "fs/open.hpp"
#include "fs/paths.hpp"
#include "fs/scope.hpp"
#include "okno/plugins.hpp"
#include "okno/text.hpp"

namespace okno::plugins {
namespace {

namespace fs = std::filesystem;

// Uses the same text shape as Args::invalid, for options that come from a header rather than from
// the argument object.
[[noreturn]] void invalid_options(const CommandCall& call, const std::string& reason) {
  throw Refusal{"invalid args `options` for command `" + call.command + "`: " + reason};
}

// The member baseDir of a command's options object.
std::optional<BaseDir> base_dir_option(const CommandCall& call, const Json& options) {
  // Both the argument member and the parsed header land here; a string or array in place of the
  // map is refused rather than ignored.
  if (!options.is_object())
    invalid_options(call, "invalid type: " + describe_json(options) + ", expected a map");
  auto it = options.find("baseDir");
  // A missing or null baseDir leaves the path without a base directory.
  if (it == options.end() || it->is_null()) return std::nullopt;
  auto dir = base_dir_from_json(*it);
  if (!dir.ok()) invalid_options(call, "baseDir: " + dir.error());
  return *dir;
}

CommandAnswer read_text_file(const FsScope& scope, PluginHost& host, const CommandCall& call) {
  const Args args(call);
  const std::string text = args.required_string("path");
  std::optional<BaseDir> base;
  // options may be absent or null; only a present, non-null member is checked.
  if (const Json* options = args.optional("options")) base = base_dir_option(call, *options);
  const auto path = file_path_from_text(text);
  if (!path.ok()) args.invalid("path", path.error());
  const fs::path absolute = absolute_file_path(*path, base, host.identifier);
  // The scope check happens in this open. The read then works only through this descriptor, so the
  // file read is the one that was admitted.
  const UniqueFd fd = open_admitted_for_reading(scope, host, call, absolute);
  std::vector<std::uint8_t> bytes;
  // The loop reads in 64 KiB chunks and gathers the whole file in memory before answering.
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error becomes a refusal naming the
      // path.
      if (errno == EINTR) continue;
      throw Refusal{read_failure_text(absolute, errno)};
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return CommandAnswer::bytes(std::move(bytes));
}

// The payload's bytes: raw bytes as they arrived (not copied), or an array of
// byte values converted into storage.
std::span<const std::uint8_t> payload_bytes(const InvokeBody& body, std::vector<std::uint8_t>& bytes) {
  // Raw bodies are returned as a view into call.body, so the span is valid only while the call
  // lives.
  if (body.kind == InvokeBody::Kind::Raw) return body.raw;
  if (!body.json.is_array()) throw Refusal{"unexpected invoke body"};
  bytes.reserve(body.json.size());
  for (const Json& v : body.json) {
    if (!v.is_number_integer()) throw Refusal{"unexpected invoke body"};
    // Each integer is checked in its own signedness before the cast, so 300 and -1 are refused and
    // 255 becomes the byte 0xff.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255
                               : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255))
      throw Refusal{"unexpected invoke body"};
    bytes.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
  }
  return bytes;
}

// The "options" header of write_text_file.
struct WriteHeader {
  std::optional<BaseDir> base;
  WriteOptions write;
};

// Defaults when the header is absent, not JSON, or null. A JSON value that is
// no options object is refused rather than guessed at.
WriteHeader write_header(const CommandCall& call) {
  WriteHeader o;
  auto header = call.headers.find("options");
  if (header == call.headers.end()) return o;
  // Parsing runs without exceptions: text that is not JSON yields a discarded value, which falls
  // back to the defaults.
  const Json json = Json::parse(header->second, nullptr, false);
  if (json.is_discarded() || json.is_null()) return o;
  o.base = base_dir_option(call, json);
  // Each flag keeps its default when absent or null; any other non-boolean value is refused, with
  // the key in the reason.
  auto flag = [&](const char* key, bool& out) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return;
    if (!it->is_boolean())
      invalid_options(call,
                      std::string(key) + ": invalid type: " + describe_json(*it) + ", expected a boolean");
    out = it->get<bool>();
  };
  flag("append", o.write.append);
  flag("create", o.write.create);
  flag("createNew", o.write.create_new);
  if (auto it = json.find("mode"); it != json.end() && !it->is_null()) {
    // Only 0 to 07777 is accepted: 0644 sent as 420 passes, while 4096 is refused.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 07777)
      invalid_options(call, "mode: invalid value: " + describe_json(*it) + ", expected a file mode");
    o.write.mode = static_cast<mode_t>(it->get<std::int64_t>());
  }
  return o;
}

CommandAnswer write_text_file(const FsScope& scope, PluginHost& host, const CommandCall& call) {
  std::vector<std::uint8_t> storage;
  // storage must outlive bytes, because a JSON array body is converted into it.
  const std::span<const std::uint8_t> bytes = payload_bytes(call.body, storage);
  auto header = call.headers.find("path");
  if (header == call.headers.end()) throw Refusal{"missing file path"};
  // The path arrives percent-encoded in a header and must decode to valid UTF-8 before it is
  // parsed.
  const std::string text = percent_decode(header->second);
  if (!is_valid_utf8(text)) throw Refusal{"path is not a valid UTF-8"};
  const auto path = file_path_from_text(text);
  if (!path.ok()) throw Refusal{path.error()};
  // The options are read after the path, so a bad path is refused before a bad options header.
  const WriteHeader options = write_header(call);
  const fs::path absolute = absolute_file_path(*path, options.base, host.identifier);
  write_admitted_file(scope, host, call, absolute, options.write, bytes);
  // A successful write answers with JSON null.
  return CommandAnswer::ok(Json(nullptr));
}

class FsPlugin final : public PluginBase {
 public:
  // Both handlers share one FsScope through a shared_ptr, so worker tasks that hold a copy of a
  // handler keep the scope alive after the plugin is gone.
  FsPlugin() : FsPlugin(std::make_shared<FsScope>()) {}

  // Removes, on a worker, what writes of processes that ended left in the
  // folders of the granted scope.
  Result<void> setup(PluginHost& host) override {
    // The base setup stores the host first; if it fails, its failure is returned unchanged.
    if (auto done = PluginBase::setup(host); !done.ok()) return done;
    // The sweep needs both a worker runtime and the granted scopes; without either one, setup
    // skips it.
    if (host.runtime != nullptr && host.scopes != nullptr) {
      // The task captures copies of the scope lists and the identifier rather than the host.
      host.runtime->spawn([lists = host.scopes->global_scope("fs"), identifier = host.identifier] {
        try {
          for (const fs::path& folder : scope_file_folders(lists, identifier))
            remove_new_file_leftovers(folder);
        } catch (...) {  // a task must not throw; nothing is lost by a sweep left undone
        }
      });
    }
    return {};
  }

 private:
  explicit FsPlugin(const std::shared_ptr<const FsScope>& scope)
      : PluginBase("fs",
                   {{"read_text_file", Runs::OnWorker,
                     [scope](PluginHost& host, const CommandCall& call) {
                       return read_text_file(*scope, host, call);
                     }},
                    {"write_text_file", Runs::OnWorker, [scope](PluginHost& host, const CommandCall& call) {
                       return write_text_file(*scope, host, call);
                     }}}) {}
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace okno::plugins
