#pragma once
// What the persistent page shell depends on and every page reads without
// asking the database: the display values the page layer publishes, the
// versions appended to asset URLs (so browsers fetch a file again exactly when
// it may have changed), the shell-navigation test, and the shell signature that
// tells the page script whether a new page fits the shell it runs in. Readers
// take no lock; each value is replaced whole by its setter.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace cv::http {
class Request;
}

namespace cv::render {

// Display values. Setters store what they are given, with unknown words
// replaced by the default; readers give the default until a value is stored.
void InitUIScale(double factor);
void InitOSKMode(std::string_view mode);               // "on", "off", "auto"
void InitEffectsLevel(std::string_view level);         // "full", "balanced", "light"
void InitOrderTypePromptMode(std::string_view mode);   // "top", "off", "at_pay", "before_item"
void InitIdleLock(int64_t minutes);                    // stored as seconds, never negative
void InitKiosk(bool on);
// Whether this server serves the shop-name reminder the layout polls.
void InitShopNameNotice(bool served);
void InitDisplayMode(std::string_view mode);           // "", "backoffice", "self_order"
void InitTheme(std::string_view theme);
// The names the shop's tenders go by where they are not the till's own: a
// plug-in's payment entry's label (a message key of its own, or a text) by
// the entry's key. The page layer publishes them whenever the plug-ins'
// tenders may have changed.
void InitTenderNames(std::map<std::string, std::string, std::less<>> names);
// Moves whenever one of the values above is stored.
uint64_t DisplayValuesStamp();

double currentUIScale();
// The scale in its shortest exact decimal form ("1", "1.25"), and times 16 px.
std::string uiScaleCSS();
inline std::string UIScaleCSS() { return uiScaleCSS(); }
std::string uiScalePx();
std::string oskModeVal();
std::string effectsLevelVal();
std::string orderTypePromptModeVal();
bool OrderTypeOff();
int64_t CurrentIdleLockSeconds();
bool CurrentKiosk();
bool ShopNameNoticeServed();
std::string CurrentDisplayMode();
std::string currentThemeVal();
// The published name of a tender, when it has one.
std::optional<std::string> TenderName(std::string_view method);
inline std::string CurrentTheme() { return currentThemeVal(); }

// The process start in whole Unix seconds: the version of assets that exist
// only inside the program.
int64_t processStart();

// A file that overrides an embedded asset: first under the data folder, then
// under "web/" of the working folder. Paths that climb out (".." segments) are
// never looked up.
std::optional<struct stat> statAsset(std::string_view path);
// The asset's modification time in Unix seconds, else the process start.
int64_t assetVersionSeconds(std::string_view path);
// The same as decimal text.
std::string assetVersion(std::string_view path);
// Equal stamps mean assetVersionSeconds answers every path as it did when
// the first was read: the versions are read afresh once a second of the
// coarse clock and whenever the data folder moves, and the stamp moves with
// the second, the folder, and every fresh read that finds a version moved.
struct AssetVersionsStamp {
  uint64_t changes = 0;
  uint64_t data_dir = 0;
  int64_t second = 0;
  bool operator==(const AssetVersionsStamp&) const = default;
};
// Read before the versions it stands for.
AssetVersionsStamp assetVersionsStamp();
inline std::string AssetVersion(std::string_view path) { return assetVersion(path); }
// An uploaded file's modification time in nanoseconds and its size, both in
// base 36 and joined by "-"; else the process start.
std::string uploadVersion(std::string_view path);
// "/public/..." paths get "?v=" and their upload version; others stay as given.
std::string imgVersion(std::string_view path);
inline std::string ImgVersion(std::string_view path) { return imgVersion(path); }
// Whether an absolute path ("/public/...") names a file on disk or in the program.
bool imgExists(std::string_view path);
inline bool AssetExists(std::string_view path) { return imgExists(path); }

// The 26 static files the shell loads, in the order the signature reads them.
extern const std::string_view kShellAssets[26];

// Where the signature reads asset versions; assetVersion unless replaced (tests).
void SetAssetVersionFuncForTest(std::function<std::string(std::string_view)> f);

// A navigation of the page shell itself: "HX-Boosted: true" (any case) and "CV-Shell-Nav: 1".
bool IsBoosted(const http::Request& r);

// 16 hex digits over the program version, the shell assets' versions, the
// theme and its stylesheet, the scale, keyboard, effects and idle-lock values
// and the language and its direction. Equal signatures mean a page fits the
// shell already loaded.
std::string ShellSignature(std::string_view locale, std::string_view theme);

// Forgets every display value (tests only).
void ResetShellValuesForTest();

}  // namespace cv::render
