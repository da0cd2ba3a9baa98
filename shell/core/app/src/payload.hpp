#pragma once
// The payload of a bridge call that passed the access check: its size
// limits, the budget that calls in flight share, payloads sent in parts
// (uploads, which belong to the page that sent them), and decoding, large
// payloads on a worker. The dispatcher hands each admitted call here and
// gets it back with its body, ready for its plugin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "okno/dispatch.hpp"
#include "okno/ipc.hpp"
#include "okno/mutex.hpp"

namespace okno::detail {

// The payloads above the inline size of the calls in flight, bounded
// together. Shares are given back from any thread.
class PayloadBudget : public std::enable_shared_from_this<PayloadBudget> {
 public:
  explicit PayloadBudget(std::size_t limit) : limit_(limit) {}

  // Bytes of the budget, given back when the share is released or destroyed.
  class Share {
   public:
    Share() = default;
    Share(std::shared_ptr<PayloadBudget> budget, std::size_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Share(Share&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }
    void release() {
      if (budget_) budget_->give_back(bytes_);
      budget_.reset();
      bytes_ = 0;
    }

   private:
    std::shared_ptr<PayloadBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A share of bytes; nothing when the shares out would pass the limit.
  std::optional<Share> take(std::size_t bytes) OKNO_EXCLUDES(mu_);
  // The bytes shared out now.
  std::size_t used() const OKNO_EXCLUDES(mu_);

 private:
  void give_back(std::size_t bytes) OKNO_EXCLUDES(mu_);

  const std::size_t limit_;
  mutable Mutex mu_;
  std::size_t used_ OKNO_GUARDED_BY(mu_) = 0;  // never above limit_
};

// A call past the access check, on its way to its plugin.
struct AdmittedCall {
  std::string name;  // the full command name
  Plugin* plugin = nullptr;
  std::string pluginName;
  std::string command;
  std::string type;                            // the payload's media type
  std::map<std::string, std::string> headers;  // without the bridge's own
  std::vector<std::uint64_t> scopeIds;
  std::string windowLabel;
  std::string replyOrigin;
  std::function<void(InvokeReply)> reply;

  InvokeBody body;             // the payload, once taken
  PayloadBudget::Share share;  // for a payload above the inline size

  void answer(CommandAnswer a) { reply(make_invoke_reply(std::move(a), replyOrigin)); }
  void refuse(std::string text) { answer(CommandAnswer::refuse(std::move(text))); }
};

// The bridge's own headers of a payload in parts, as the request sent them.
struct PartHeaders {
  std::optional<std::string> size;    // Okno-Payload-Size: the first part
  std::optional<std::string> upload;  // Okno-Payload-Upload: a further part
};

class Uploads;
struct Upload;

// Takes the payloads of admitted calls. Called on the dispatching thread
// only; the work it sends to workers comes back there through the threads.
class PayloadIntake : public std::enable_shared_from_this<PayloadIntake> {
 public:
  using HandOver = std::function<void(AdmittedCall&)>;
  PayloadIntake(PayloadLimits limits, DispatchThreads threads, HandOver handOver);
  ~PayloadIntake();
  PayloadIntake(const PayloadIntake&) = delete;
  PayloadIntake& operator=(const PayloadIntake&) = delete;

  // Judges the payload by its size (and, for a part, by its upload), then
  // decodes it and hands the call over when the payload is whole; or answers
  // the call: with a refusal, or with the upload's number for a part that is
  // not the last.
  void take(std::shared_ptr<AdmittedCall> call, std::optional<PayloadText> payload, const PartHeaders& parts);

  // Drops the uploads that the window's page left unfinished.
  void drop_uploads_of(std::string_view windowLabel);
  // The bytes of the in-flight budget held now.
  std::size_t held() const { return budget_->used(); }

 private:
  using Work = std::function<std::optional<std::string>()>;
  using Next = std::function<void(std::optional<std::string>)>;
  void step(const std::shared_ptr<AdmittedCall>& call, bool offload, Work work, Next next);
  struct Taking;
  void take_part(const std::shared_ptr<Taking>& t, std::size_t partSize);
  void after_part(const std::shared_ptr<Taking>& t, std::optional<std::string> refusal);
  void make_body(const std::shared_ptr<Taking>& t);
  // Drops idle uploads now, and from a timer of its own while any remain.
  void drop_idle_uploads();
  void arm_idle_timer();

  const PayloadLimits limits_;
  const DispatchThreads threads_;
  const HandOver handOver_;
  const std::shared_ptr<PayloadBudget> budget_;
  std::unique_ptr<Uploads> uploads_;
  bool idleTimer_ = false;  // a timer is armed
};

}  // namespace okno::detail
