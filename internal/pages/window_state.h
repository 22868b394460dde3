#pragma once
// The server's side of the window-mode link with the desktop shell: the
// shell's long poll "GET /api/window-mode", the pages' input heartbeat "POST
// /api/window/input-heartbeat" and the F11 toggle "POST
// /api/settings/window-mode/toggle". Only a live poll from this machine ever
// learns a mode that hides the desktop ("fullscreen", "kiosk"); a browser or a
// device elsewhere is told "normal".

#include <chrono>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;
struct DeviceServices;

// The three routes (the toggle first); deps outlives the router.
void registerWindowState(auth::Router& router, const Deps& deps, const DeviceServices& devices);
void registerWindowToggle(auth::Router& router, const Deps& deps, const DeviceServices& devices);

// Whether "host:port" (or a bare host) is a loopback IP literal (127.0.0.0/8,
// ::1, IPv4-mapped forms included); a name is not.
bool isLoopbackAddr(std::string_view addr);
// The long poll's wait: whole seconds as sent, clamped to 0..25 s; anything
// that is not a number is 0.
std::chrono::nanoseconds longPollWait(std::string_view wait);

// The request comes from this machine and a shell with an exit path polled
// within the last 60 s.
bool windowToggleShellReady(const DeviceServices& devices, const http::Request& r);
// windowToggleShellReady and the user's permission "settings"; never on the
// self-order pages. The base layout then marks the page for the F11 script.
bool windowToggleOffered(const Deps& deps, const DeviceServices& devices, const http::Request* r);

// Forgets the process's last input heartbeat (tests only).
void resetInputHeartbeatForTest();

}  // namespace cv::pages
