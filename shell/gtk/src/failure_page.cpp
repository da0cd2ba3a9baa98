/*
 * Builds what a window shows once it stops recovering its page: failure_reason turns a PageEnd
 * into one user-facing Russian sentence, and failure_view packs a red title and three wrapped
 * labels (reason, page address, what to do) into a vertical box. One CSS provider, loaded from
 * kStyle, is attached to the box and to each label.
 */
#include "failure_page.hpp"

#include "glib_ref.hpp"

namespace okno::gtk {
namespace {

constexpr const char* kStyle =
    ".okno-failure{background-color:#fdecea;padding:48px 40px}"
    ".okno-failure label{color:#333333;font-family:sans-serif;font-size:16px;margin-bottom:12px}"
    ".okno-failure label.okno-failure-title{color:#c62828;font-size:24px;font-weight:bold;margin-bottom:16px}";

// The provider is added to this widget's own style context, not to the screen, so it styles only
// the widgets passed here; that is why each label gets it as well as the box.
void style(GtkWidget* widget, GtkCssProvider* css, const char* className) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (className) gtk_style_context_add_class(context, className);
}

GtkWidget* paragraph(GtkCssProvider* css, const std::string& text, const char* className = nullptr) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Wraps at word breaks, and inside a word when it alone is wider than the line, such as a long
  // page address.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  style(label, css, className);
  return label;
}

}  // namespace

std::string failure_reason(PageEnd end) {
  std::string what;
  switch (end) {
    case PageEnd::ExceededMemory: what = "процесс страницы превысил предел памяти"; break;
    case PageEnd::LoadStuck:
      what = "страница не загружалась дольше " + std::to_string(kWatchdogSeconds) + " секунд";
      break;
    case PageEnd::Unresponsive:
      what = "процесс страницы не отвечал дольше " + std::to_string(kWatchdogSeconds) + " секунд";
      break;
    case PageEnd::Crashed: what = "процесс страницы аварийно завершился"; break;
  }
  // The count is attempts, not recoveries: with kMaxRecoveries 3 the sentence ends "4 раза
  // подряд". The header's static_assert keeps this number between 2 and 4, so the word "раза"
  // stays correct.
  return what + " " + std::to_string(kMaxRecoveries + 1) + " раза подряд; перезапуск страницы не помог.";
}

GtkWidget* failure_view(std::string_view reason, std::string_view pageUrl) {
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kStyle, -1, nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  style(box, css.get(), "okno-failure");
  const std::string lines[] = {"Причина: " + std::string(reason), "Страница: " + std::string(pageUrl),
                               "Закройте окно и запустите приложение снова."};
  gtk_box_pack_start(GTK_BOX(box), paragraph(css.get(), std::string(kFailureTitle), "okno-failure-title"),
                     FALSE, FALSE, 0);
  for (const std::string& line : lines)
    gtk_box_pack_start(GTK_BOX(box), paragraph(css.get(), line), FALSE, FALSE, 0);
  // Returned floating; the container it is added to takes ownership.
  return box;
}

}  // namespace okno::gtk
