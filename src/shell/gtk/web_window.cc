#include "shell/gtk/web_window.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/utf8.h"

namespace qor::shell {
namespace {

// A context of the window's own, so that the page's storage lives in the launcher's folder and
// nowhere else. Without a folder nothing is stored at all.
WebKitWebContext* newWebContext(const std::string& dataDir) {
  WebKitWebsiteDataManager* data =
      dataDir.empty() ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new(
                            "base-data-directory", dataDir.c_str(), "base-cache-directory",
                            joinPath(dataDir, "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page, served from memory: nothing to gain from a large cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  registerPageScheme(context);
  return context;
}

// What the page needs of the engine, and no more. Compositing on the GPU (or, without one, in
// Mesa's software renderer) made the first frame seconds late and held layer buffers for a page
// that is still nearly all the time; drawn in software it shows seconds sooner, with less memory,
// and costs nothing between frames. The page plays no media, uses no WebGL and never goes back.
WebKitSettings* newSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

WebKitUserContentManager* newContent(const GtkOptions& gtk, WindowShell& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connectBridge(content, shell);
  if (!gtk.testScript.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(gtk.testScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  return content;
}

// The launcher's window shows its own page only: a link or a script that would take it
// elsewhere, or open another window, is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with(kPageOrigin) || target == "about:blank")) {
    return FALSE;
  }
  try {
    static_cast<WindowShell*>(data)->log(Level::Warning,
                                         format("navigation to %q refused", target));
  } catch (...) {
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  try {
    static_cast<WindowShell*>(data)->log(
        Level::Error, format("the page %q did not load: %s", uri, error->message));
  } catch (...) {
  }
  return FALSE;
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  try {
    static_cast<WindowShell*>(data)->log(
        Level::Error, format("the page's web process ended (reason %d)", static_cast<int>(reason)));
  } catch (...) {
  }
}

GdkRGBA backgroundOf(const WindowOptions& options) {
  return GdkRGBA{options.background[0] / 255.0, options.background[1] / 255.0,
                 options.background[2] / 255.0, options.background[3] / 255.0};
}

// The window's own background, under the view while it paints its first frame.
void paintBackground(GtkWidget* window, const GdkRGBA& colour) {
  gchar* css = gdk_rgba_to_string(&colour);
  const std::string rule = format("window { background-color: %s; }", css);
  g_free(css);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

WebWindow createWebWindow(const WindowOptions& options, const GtkOptions& gtk, WindowShell& shell) {
  WebKitWebContext* context = newWebContext(options.webviewDataDir);
  WebKitUserContentManager* content = newContent(gtk, shell);
  WebKitSettings* settings = newSettings();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  const GdkRGBA background = backgroundOf(options);
  // The view paints this until the page has drawn, so nothing flashes white.
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&onDecidePolicy), &shell);
  g_signal_connect(view, "load-failed", G_CALLBACK(&onLoadFailed), &shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&onWebProcessGone), &shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), validUtf8(options.title).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), options.frameless ? FALSE : TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
  if (options.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  } else {
    // A window that cannot be resized takes its content's size: the view's, exactly.
    gtk_widget_set_size_request(GTK_WIDGET(view), options.width, options.height);
  }
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  paintBackground(window, background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return WebWindow{GTK_WINDOW(window), view};
}

}  // namespace qor::shell
