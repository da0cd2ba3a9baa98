#include "failure_page.hpp"

namespace okno::gtk {
namespace {

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string failure_reason(WebKitWebProcessTerminationReason reason) {
  std::string what;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: what = "процесс страницы превысил предел памяти"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      what = "страница не загружалась дольше " + std::to_string(kLoadWatchdogSeconds) + " секунд";
      break;
    default: what = "процесс страницы аварийно завершился"; break;
  }
  return what + " " + std::to_string(kMaxRecoveries + 1) + " раза подряд; перезапуск страницы не помог.";
}

std::string failure_page(std::string_view reason, std::string_view pageUrl) {
  std::string html =
      "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + std::string(kFailureTitle) +
      "</title><style>"
      "html,body{margin:0;height:100%;background:#fdecea;color:#333;font:16px/1.5 sans-serif}"
      "main{padding:48px 40px}h1{margin:0 0 16px;font-size:24px;color:#c62828}p{margin:0 0 12px}"
      "</style></head><body><main><h1>" +
      std::string(kFailureTitle) + "</h1><p>Причина: " + html_escape(reason) + "</p>";
  if (!pageUrl.empty()) html += "<p>Страница: " + html_escape(pageUrl) + "</p>";
  html += "<p>Закройте окно и запустите приложение снова.</p></main></body></html>";
  return html;
}

}  // namespace okno::gtk
