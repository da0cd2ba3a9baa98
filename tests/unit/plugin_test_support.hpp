#pragma once
// Shared by the plugin tests: a temporary HOME/XDG tree and a synchronous way
// to call a plugin command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "okno/ipc.hpp"
#include "okno/task_runtime.hpp"

namespace plugin_test {

inline constexpr const char* kIdentifier = "org.tikora.app";

// A fresh directory with HOME and the XDG folders pointed inside it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "okno-plugins-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app_config() const { return root_ / "config" / kIdentifier; }
  std::filesystem::path app_local_data() const { return root_ / "data" / kIdentifier; }

 private:
  std::filesystem::path root_;
};

struct Request {
  okno::InvokeBody body;
  std::map<std::string, std::string> headers;
};

inline Request args(okno::Json json) {
  Request r;
  r.body.json = std::move(json);
  return r;
}

inline Request raw(std::string bytes, std::map<std::string, std::string> headers = {}) {
  Request r;
  r.body.kind = okno::InvokeBody::Kind::Raw;
  r.body.raw.assign(bytes.begin(), bytes.end());
  r.headers = std::move(headers);
  return r;
}

// Invokes plugin:{plugin}|{command} and waits for its one answer.
inline okno::CommandAnswer call(okno::Plugin& plugin, const std::string& command, Request request) {
  okno::CommandCall c;
  c.plugin = std::string(plugin.name());
  c.command = command;
  c.fullName = "plugin:" + c.plugin + "|" + command;
  c.body = std::move(request.body);
  c.headers = std::move(request.headers);
  auto answer = std::make_shared<std::promise<okno::CommandAnswer>>();
  auto future = answer->get_future();
  plugin.invoke(std::move(c), [answer](okno::CommandAnswer a) { answer->set_value(std::move(a)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from " << command;
    return okno::CommandAnswer::refuse("<no answer>");
  }
  return future.get();
}

// The refusal text, or "<answered: ...>" when the call was not refused.
inline std::string refusal(const okno::CommandAnswer& a) {
  if (a.refused()) return a.refusal;
  return "<answered: " + (a.kind == okno::CommandAnswer::Kind::Json ? a.json.dump() : std::string("bytes")) +
         ">";
}

// The JSON answer; fails the test on a refusal.
inline okno::Json value(const okno::CommandAnswer& a) {
  EXPECT_FALSE(a.refused()) << a.refusal;
  return a.json;
}

}  // namespace plugin_test
