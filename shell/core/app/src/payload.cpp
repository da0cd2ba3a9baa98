#include "payload.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "okno/text.hpp"

namespace okno::detail {

namespace {

constexpr std::size_t kMaxJsonDepth = 512;

std::string not_whole_text(const std::string& name, std::size_t characters) {
  return "invalid invoke payload for " + name + ": not whole base64 text (" + std::to_string(characters) +
         " characters)";
}

std::string too_large_text(const std::string& name, std::size_t limit) {
  return "payload of " + name + " is larger than the limit of " + size_text(limit);
}

std::string longer_than_declared_text(const std::string& name, std::size_t size) {
  return "payload of " + name + " is longer than the " + std::to_string(size) + " bytes it declared";
}

std::string no_room_text(const std::string& name, std::size_t limit) {
  return "payload of " + name + " does not fit in the " + size_text(limit) +
         " that calls in flight may hold; try again when they have answered";
}

std::string unknown_upload_text(std::string_view number, const std::string& name) {
  return "unknown payload upload " + std::string(number) + " for " + name;
}

// A size or an upload number: decimal digits only.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::optional<PayloadBudget::Share> PayloadBudget::take(std::size_t bytes) {
  MutexLock lock(mu_);
  if (bytes > limit_ - used_) return std::nullopt;
  used_ += bytes;
  return Share(shared_from_this(), bytes);
}

std::size_t PayloadBudget::used() const {
  MutexLock lock(mu_);
  return used_;
}

void PayloadBudget::give_back(std::size_t bytes) {
  MutexLock lock(mu_);
  used_ -= bytes;
}

// A payload arriving in parts. Its bytes belong to the worker decoding a part
// while busy is set, otherwise to the dispatching thread.
struct Upload {
  std::uint64_t id = 0;
  std::string name;  // the command, its media type and the window it came from
  std::string type;
  std::string windowLabel;
  std::size_t size = 0;             // declared, decoded
  std::vector<std::uint8_t> bytes;  // received so far; capacity size
  PayloadBudget::Share share;
  bool busy = false;  // a part is being decoded
  std::chrono::steady_clock::time_point lastPart;
};

// The uploads in progress, by number. A dropped upload's memory and share go
// once no part of it is being decoded.
class Uploads {
 public:
  std::shared_ptr<Upload> add() {
    auto upload = std::make_shared<Upload>();
    upload->id = ++last_;
    kept_.emplace(upload->id, upload);
    return upload;
  }
  std::shared_ptr<Upload> find(std::uint64_t id) const {
    auto it = kept_.find(id);
    return it == kept_.end() ? nullptr : it->second;
  }
  bool kept(const std::shared_ptr<Upload>& upload) const { return find(upload->id) == upload; }
  void drop(const Upload& upload) {
    if (auto it = kept_.find(upload.id); it != kept_.end() && it->second.get() == &upload) kept_.erase(it);
  }
  void drop_if(const std::function<bool(const Upload&)>& which) {
    std::erase_if(kept_, [&](const auto& entry) { return which(*entry.second); });
  }
  bool empty() const { return kept_.empty(); }
  // The earliest time one of them becomes idle for idle (a busy one: idle from now).
  std::chrono::steady_clock::time_point next_idle(std::chrono::milliseconds idle) const {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + idle;
    for (const auto& [id, upload] : kept_)
      if (!upload->busy) next = std::min(next, upload->lastPart + idle);
    return next;
  }

 private:
  std::map<std::uint64_t, std::shared_ptr<Upload>> kept_;
  std::uint64_t last_ = 0;
};

// One request's payload while it is taken.
struct PayloadIntake::Taking {
  std::shared_ptr<AdmittedCall> call;
  PayloadText payload;              // this request's text, until decoded
  std::shared_ptr<Upload> upload;   // when the payload comes in parts
  std::vector<std::uint8_t> bytes;  // the whole payload, decoded
};

PayloadIntake::PayloadIntake(PayloadLimits limits, DispatchThreads threads, HandOver handOver)
    : limits_(limits),
      threads_(std::move(threads)),
      handOver_(std::move(handOver)),
      budget_(std::make_shared<PayloadBudget>(limits.inFlightMax)),
      uploads_(std::make_unique<Uploads>()) {}

PayloadIntake::~PayloadIntake() = default;

void PayloadIntake::take(std::shared_ptr<AdmittedCall> call, std::optional<PayloadText> payload,
                         const PartHeaders& parts) {
  const std::string& name = call->name;
  // Taken whole or not at all: a payload that does not decode completely is
  // refused, so no plugin ever acts on part of what the page sent. Its size
  // is judged from its length, before any of it is decoded.
  if (!payload) return call->refuse("missing invoke payload for " + name);
  const std::optional<std::size_t> partSize = base64_decoded_size(payload->text);
  if (!partSize) return call->refuse(not_whole_text(name, payload->text.size()));

  auto t = std::make_shared<Taking>();
  if (parts.upload) {
    // A further part of a payload sent in parts.
    drop_idle_uploads();
    std::shared_ptr<Upload> upload;
    if (auto id = parse_number(*parts.upload)) upload = uploads_->find(*id);
    if (!upload || upload->name != name || upload->type != call->type ||
        upload->windowLabel != call->windowLabel)
      return call->refuse(unknown_upload_text(*parts.upload, name));
    if (upload->busy) {
      uploads_->drop(*upload);
      return call->refuse("payload part for " + name + " came before the previous one was taken");
    }
    if (*partSize > upload->size - upload->bytes.size()) {
      uploads_->drop(*upload);
      return call->refuse(longer_than_declared_text(name, upload->size));
    }
    upload->busy = true;
    t->upload = std::move(upload);
  } else if (parts.size) {
    // The first part of a payload sent in parts.
    const std::optional<std::uint64_t> size = parse_number(*parts.size);
    if (!size) return call->refuse("invalid payload size for " + name + ": \"" + *parts.size + "\"");
    if (*size > limits_.callMax) return call->refuse(too_large_text(name, limits_.callMax));
    if (*partSize > *size) return call->refuse(longer_than_declared_text(name, *size));
    drop_idle_uploads();
    std::optional<PayloadBudget::Share> share = budget_->take(*size);
    if (!share) return call->refuse(no_room_text(name, limits_.inFlightMax));
    std::shared_ptr<Upload> upload = uploads_->add();
    upload->name = name;
    upload->type = call->type;
    upload->windowLabel = call->windowLabel;
    upload->size = *size;
    upload->bytes.reserve(*size);
    upload->share = std::move(*share);
    upload->busy = true;
    t->upload = std::move(upload);
    arm_idle_timer();
  } else {
    // The whole payload in this request.
    if (*partSize > limits_.callMax) return call->refuse(too_large_text(name, limits_.callMax));
    if (*partSize > limits_.inlineMax) {
      drop_idle_uploads();
      std::optional<PayloadBudget::Share> share = budget_->take(*partSize);
      if (!share) return call->refuse(no_room_text(name, limits_.inFlightMax));
      call->share = std::move(*share);
    }
  }
  t->call = std::move(call);
  t->payload = std::move(*payload);
  take_part(t, *partSize);
}

void PayloadIntake::drop_uploads_of(std::string_view windowLabel) {
  uploads_->drop_if([&](const Upload& upload) { return upload.windowLabel == windowLabel; });
}

void PayloadIntake::drop_idle_uploads() {
  const auto now = std::chrono::steady_clock::now();
  uploads_->drop_if(
      [&](const Upload& upload) { return !upload.busy && now - upload.lastPart > limits_.uploadIdle; });
}

// One timer at a time, due when the first upload would become idle; it
// drops what is idle then and arms the next while uploads remain. So an
// upload that its page left gives its memory and its share back without a
// later call.
void PayloadIntake::arm_idle_timer() {
  if (idleTimer_ || !threads_.toMainAfter || uploads_->empty()) return;
  idleTimer_ = true;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(uploads_->next_idle(limits_.uploadIdle) -
                                                                 std::chrono::steady_clock::now());
  threads_.toMainAfter(std::max(wait, std::chrono::milliseconds(1)) + std::chrono::milliseconds(1),
                       [weak = weak_from_this()] {
                         const auto self = weak.lock();
                         if (!self) return;
                         self->idleTimer_ = false;
                         self->drop_idle_uploads();
                         self->arm_idle_timer();
                       });
}

// Runs work, then next on the dispatching thread: work on a worker and next
// through toMain when offload is asked and there are threads, otherwise both
// at once. work returns a refusal text or nothing; an exception it throws
// becomes "command ... failed: ...".
void PayloadIntake::step(const std::shared_ptr<AdmittedCall>& call, bool offload, Work work, Next next) {
  auto guarded = [call, work = std::move(work)]() -> std::optional<std::string> {
    try {
      return work();
    } catch (const std::exception& e) {
      return "command " + call->name + " failed: " + e.what();
    }
  };
  if (!offload || threads_.runtime == nullptr || !threads_.toMain) return next(guarded());
  threads_.runtime->spawn([self = shared_from_this(), guarded = std::move(guarded), next = std::move(next)] {
    self->threads_.toMain([refusal = guarded(), next] { next(refusal); });
  });
}

// Decodes the request's part of the payload, then goes on with the call.
void PayloadIntake::take_part(const std::shared_ptr<Taking>& t, std::size_t partSize) {
  step(
      t->call, partSize > limits_.inlineMax,
      [t]() -> std::optional<std::string> {
        const std::size_t characters = t->payload.text.size();
        std::vector<std::uint8_t>& into = t->upload ? t->upload->bytes : t->bytes;
        const bool whole = base64_decode_append(t->payload.text, into);
        t->payload = {};  // the request's text is no longer needed
        if (!whole) return not_whole_text(t->call->name, characters);
        return std::nullopt;
      },
      [self = shared_from_this(), t](std::optional<std::string> refusal) {
        self->after_part(t, std::move(refusal));
      });
}

void PayloadIntake::after_part(const std::shared_ptr<Taking>& t, std::optional<std::string> refusal) {
  AdmittedCall& call = *t->call;
  if (const std::shared_ptr<Upload> upload = std::move(t->upload)) {
    upload->busy = false;
    upload->lastPart = std::chrono::steady_clock::now();
    if (!refusal && !uploads_->kept(upload))  // dropped meanwhile
      refusal = unknown_upload_text(std::to_string(upload->id), call.name);
    if (refusal) {
      uploads_->drop(*upload);
    } else if (upload->bytes.size() < upload->size) {
      arm_idle_timer();
      return call.answer(CommandAnswer::ok(Json(upload->id)));  // the next part may come
    } else {
      t->bytes = std::move(upload->bytes);
      call.share = std::move(upload->share);
      uploads_->drop(*upload);
    }
  }
  if (refusal) return call.refuse(std::move(*refusal));
  make_body(t);
}

// The payload as the plugin gets it: raw bytes, or parsed JSON.
void PayloadIntake::make_body(const std::shared_ptr<Taking>& t) {
  if (t->call->type != "application/json") {
    t->call->body.kind = InvokeBody::Kind::Raw;
    t->call->body.raw = std::move(t->bytes);
    return handOver_(*t->call);
  }
  step(
      t->call, t->bytes.size() > limits_.inlineMax,
      [t]() -> std::optional<std::string> {
        const std::vector<std::uint8_t> bytes = std::move(t->bytes);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (json_nesting_depth(text) > kMaxJsonDepth)
          return "invalid JSON body for " + t->call->name + ": nested deeper than " +
                 std::to_string(kMaxJsonDepth);
        try {
          t->call->body.json = Json::parse(text);
        } catch (const std::exception& e) {
          return "invalid JSON body for " + t->call->name + ": " + e.what();
        }
        return std::nullopt;
      },
      [self = shared_from_this(), t](std::optional<std::string> refusal) {
        if (refusal) return t->call->refuse(std::move(*refusal));
        self->handOver_(*t->call);
      });
}

}  // namespace okno::detail

namespace okno {

PayloadText PayloadText::copy_of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  return PayloadText{*owned, owned};
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace okno
