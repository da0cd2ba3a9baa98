#pragma once
// What a window shows in place of a page whose web process keeps failing:
// a native widget with the texts the user reads (Russian), so that it shows
// even when no web process can paint any more.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace okno::gtk {

// How long a requested load may take to finish, and how long a web process
// may stay unresponsive, before it counts as stuck. A WebKit fault sometimes
// leaves a page that was loaded while another was still starting with its
// first request never served; ending the web process and reloading recovers
// it, as it does a web process that hangs.
inline constexpr guint kWatchdogSeconds = 15;
// WebKit itself finds a web process unresponsive only when input goes
// unanswered: a loaded page is asked how it is this often, so that a web
// process that hangs while nobody types is noticed too.
inline constexpr guint kPingSeconds = 5;
// Consecutive failed recoveries before the window gives up and shows the
// failure message. A recovery fails when its page ends again before it has
// finished loading or within kSteadyLoadSeconds after that.
inline constexpr int kMaxRecoveries = 3;
inline constexpr gint64 kSteadyLoadSeconds = 30;
static_assert(kMaxRecoveries + 1 >= 2 && kMaxRecoveries + 1 <= 4, "the failure text says \"N раза\"");

inline constexpr std::string_view kFailureTitle = "Ошибка при работе приложения Okno.";

// How a page's web process ended.
enum class PageEnd {
  Crashed,
  ExceededMemory,
  LoadStuck,     // ended by the window: its load did not finish in time
  Unresponsive,  // ended by the window: it did not respond in time
};

// Why the page of a window is given up, for the user (one sentence).
std::string failure_reason(PageEnd end);

// The failure message for the page at pageUrl: a new floating widget.
GtkWidget* failure_view(std::string_view reason, std::string_view pageUrl);

}  // namespace okno::gtk
