#pragma once
// The page a window shows in place of a page whose web process keeps ending,
// with the texts the user reads (Russian).
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace okno::gtk {

// How long a page may take to finish loading before its web process counts
// as stuck. A WebKit fault sometimes leaves a page that was loaded while
// another was still starting with its first request never served; ending the
// web process and reloading recovers it.
inline constexpr guint kLoadWatchdogSeconds = 15;
// Consecutive failed recoveries before the window gives up and shows the
// failure page. A recovery fails when its page ends again before it has
// finished loading or within kSteadyLoadSeconds after that.
inline constexpr int kMaxRecoveries = 3;
inline constexpr gint64 kSteadyLoadSeconds = 30;
static_assert(kMaxRecoveries + 1 >= 2 && kMaxRecoveries + 1 <= 4, "the failure text says \"N раза\"");

inline constexpr std::string_view kFailureTitle = "Ошибка при работе приложения Okno.";

// Why the page of a window is given up, for the user (one sentence).
std::string failure_reason(WebKitWebProcessTerminationReason reason);

// The plain HTML page shown in place of the failing one; pageUrl may be empty.
std::string failure_page(std::string_view reason, std::string_view pageUrl);

}  // namespace okno::gtk
