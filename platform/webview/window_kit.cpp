/*
 * Shows a web view in a GTK window and drives it until the user closes the window or Terminate is
 * called. Create builds the WebKit context, view and window; their shared state sits in an Impl
 * that the destroy handler and queued callbacks also reach. Dispatch queues work for the main loop
 * in Run, and Terminate ends the loop through that same queue. Once the window is gone its
 * pointers are null and the setters do nothing.
 */
#include "platform/webview/window_kit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/webview/window_placement.h"

namespace cv::webview {

// WindowKit holds this by shared_ptr, queued callbacks only by weak_ptr. The widgets belong to
// GTK, and loop is non-null only during Run.
struct WindowKit::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  bool closed = false;  // the user closed the window; GTK destroyed it
  std::atomic<bool> stop{false};  // Terminate was called
};

namespace {

std::atomic<uint32_t> last_error{0};

bool toolkitStarted() {
  // The static runs gtk_init_check once, so a failed start is not tried again and each later
  // Create reports kErrNoDisplay.
  static const bool started = gtk_init_check(nullptr, nullptr);
  return started;
}

WebKitWebContext* newContext() {
  const char* dir = std::getenv("WEBVIEW2_USER_DATA_FOLDER");
  // Unset or empty gives a context that keeps its data in memory; otherwise data, cache and
  // cookies go below the named folder.
  if (!dir || !*dir) return webkit_web_context_new_ephemeral();
  std::string base(dir);
  std::string data = base + "/data", cache = base + "/cache", cookies = base + "/cookies.sqlite";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitCookieManager* jar = webkit_web_context_get_cookie_manager(ctx);
  webkit_cookie_manager_set_persistent_storage(jar, cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(jar, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  return ctx;
}

void onDestroy(GtkWidget* w, gpointer data) {
  auto* impl = static_cast<WindowKit::Impl*>(data);
  ForgetSavedFrame(w);
  // GTK is destroying both widgets, so the pointers are cleared for the methods that test them;
  // quitting the loop lets Run return.
  impl->closed = true;
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->loop) g_main_loop_quit(impl->loop);
}

struct Dispatched {
  std::weak_ptr<WindowKit::Impl> impl;
  std::function<void()> fn;
};

gboolean runDispatched(gpointer data) {
  auto* d = static_cast<Dispatched*>(data);
  // The lock keeps Impl alive while fn runs. Once the kit is gone or the window closed, fn is
  // dropped unrun.
  if (auto impl = d->impl.lock(); impl && !impl->closed) d->fn();
  return G_SOURCE_REMOVE;
}

void freeDispatched(gpointer data) { delete static_cast<Dispatched*>(data); }

}  // namespace

std::unique_ptr<WindowKit> WindowKit::Create(bool debug, void* parent) {
  if (!toolkitStarted()) {
    last_error = kErrNoDisplay;
    return nullptr;
  }
  WebKitWebContext* ctx = newContext();
  // Each page runs in a confined process; WebKit honours
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS on its own where that cannot work.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_object_unref(ctx);
  if (!view) {
    last_error = kErrNoWebView;
    return nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, debug ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto impl = std::make_shared<Impl>();
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->view = WEBKIT_WEB_VIEW(view);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(impl->window), GTK_WINDOW(parent));
  gtk_container_add(GTK_CONTAINER(impl->window), view);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(onDestroy), impl.get());
  gtk_widget_show_all(impl->window);
  last_error = 0;
  return std::unique_ptr<WindowKit>(new WindowKit(std::move(impl)));
}

uint32_t WindowKit::LastInitError() { return last_error.load(); }

std::string WindowKit::EngineVersion() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

WindowKit::~WindowKit() {
  if (impl_->window) {
    GtkWidget* w = impl_->window;
    ForgetSavedFrame(w);
    // Disconnected before the destroy below, so onDestroy does not run; the steps it would take
    // are done here.
    g_signal_handlers_disconnect_by_data(w, impl_.get());
    impl_->window = nullptr;
    impl_->view = nullptr;
    gtk_widget_destroy(w);
  }
  // Set before the drain below, which can reach callbacks still queued by Dispatch: Impl is alive
  // at that point, so this flag is what makes runDispatched drop them.
  impl_->closed = true;
  // Let the toolkit finish tearing the window down before anything else runs.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void WindowKit::SetTitle(std::string_view title) {
  if (!impl_->window) return;
  gtk_window_set_title(GTK_WINDOW(impl_->window), std::string(title).c_str());
}

void WindowKit::SetSize(int width, int height, SizeHint hint) {
  if (!impl_->window) return;
  GtkWindow* w = GTK_WINDOW(impl_->window);
  gtk_window_set_resizable(w, hint != SizeHint::kFixed);
  if (hint == SizeHint::kMin || hint == SizeHint::kMax) {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(w, nullptr, &g, hint == SizeHint::kMin ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE);
    return;
  }
  gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
}

void WindowKit::Navigate(std::string_view url) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, std::string(url).c_str());
}

void WindowKit::SetHtml(std::string_view html) {
  if (impl_->view) webkit_web_view_load_html(impl_->view, std::string(html).c_str(), nullptr);
}

void WindowKit::Dispatch(std::function<void()> fn) {
  // Uses the default priority instead of the lower idle one, so redraws do not hold the callback
  // back.
  g_idle_add_full(G_PRIORITY_DEFAULT, runDispatched, new Dispatched{impl_, std::move(fn)}, freeDispatched);
}

void* WindowKit::NativeWindow() const { return impl_->window; }

void WindowKit::Run() {
  if (impl_->closed) return;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // A Terminate before this point is seen here; one after it queued its quit,
  // which the loop below runs.
  if (!impl_->stop.load()) g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

void WindowKit::Terminate() {
  // Nothing clears stop, so a later Run returns without looping. The raw pointer in the callback
  // stays valid because runDispatched holds Impl during the call.
  impl_->stop = true;
  Dispatch([impl = impl_.get()] {
    if (impl->loop) g_main_loop_quit(impl->loop);
  });
}

}  // namespace cv::webview
