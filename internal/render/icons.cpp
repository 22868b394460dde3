/*
 * Turns an icon name into a complete inline SVG element, using a fixed table compiled into the
 * program. A lookup walks the table, wraps the matching shapes in one shared opening tag and
 * returns the text, or an empty text for an unknown name. The list of names is derived from the
 * same table at compile time, so a new row appears in both the lookup and the list with no second
 * edit. Nothing here changes at run time, so calls need no order and no locking.
 */
#include "internal/render/icons.h"

#include <array>

#include "platform/template/template.h"

namespace cv::render {

namespace {

// One row of the table. Both members are views of string literals, which live as long as the
// program, so rows and copies of them own nothing and cannot dangle.
struct IconDef {
  // Matched exactly, including case and hyphens, so "Menu" does not find "menu". It should be
  // unique: with two rows of the same name the lookup would stop at the first, while the list of
  // names would show both.
  std::string_view name;
  // The shapes alone, without the outer element. They set no colour, width or fill of their own
  // and inherit these from the tag iconHTML writes. A line of length .01, as in "M12 17h.01", is
  // how a dot is drawn: the round ends of a stroke of width 2 turn it into a disc about 2 units
  // across. The rows are raw strings, so a body must not contain a closing bracket directly
  // followed by a double quote.
  std::string_view body;
};

// Drawn on a 24 x 24 grid with round strokes of width 2 and no fill.
constexpr IconDef kIcons[] = {
    {"receipt", R"(<path d="M5 2v20l3-2 2 2 2-2 2 2 2-2 3 2V2l-3 2-2-2-2 2-2-2-2 2z"/><path d="M9 8h6"/><path d="M9 12h6"/><path d="M9 16h4"/>)"},
    {"menu", R"(<path d="M4 6h16"/><path d="M4 12h16"/><path d="M4 18h16"/>)"},
    {"package", R"(<path d="M12 2 3 7v10l9 5 9-5V7z"/><path d="M3 7l9 5 9-5"/><path d="M12 12v10"/><path d="m7.5 4.5 9 5"/>)"},
    {"bell", R"(<path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9"/><path d="M10.3 21a1.94 1.94 0 0 0 3.4 0"/>)"},
    {"help", R"(<circle cx="12" cy="12" r="10"/><path d="M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3"/><path d="M12 17h.01"/>)"},
    {"pulse", R"(<path d="M22 12h-4l-3 9L9 3l-3 9H2"/>)"},
    {"bug", R"(<rect x="8" y="6" width="8" height="14" rx="4"/><path d="M12 20v-9"/><path d="M9 6l-2-3"/><path d="m15 6 2-3"/><path d="M4 13h4"/><path d="M16 13h4"/><path d="M5 19l3-2"/><path d="m19 19-3-2"/><path d="M5 7l3 2"/><path d="m19 7-3 2"/>)"},
    {"users", R"(<circle cx="9" cy="7" r="4"/><path d="M2 21v-2a4 4 0 0 1 4-4h6a4 4 0 0 1 4 4v2"/><path d="M16 3.1a4 4 0 0 1 0 7.8"/><path d="M22 21v-2a4 4 0 0 0-3-3.9"/>)"},
    {"tag", R"(<path d="M12.6 2.6A2 2 0 0 0 11.2 2H4a2 2 0 0 0-2 2v7.2a2 2 0 0 0 .6 1.4l8.7 8.7a2.4 2.4 0 0 0 3.4 0l6.6-6.6a2.4 2.4 0 0 0 0-3.4z"/><circle cx="7.5" cy="7.5" r="1.5"/>)"},
    {"percent", R"(<path d="M19 5 5 19"/><circle cx="6.5" cy="6.5" r="2.5"/><circle cx="17.5" cy="17.5" r="2.5"/>)"},
    {"globe", R"(<circle cx="12" cy="12" r="10"/><path d="M2 12h20"/><path d="M12 2a15 15 0 0 1 0 20 15 15 0 0 1 0-20"/>)"},
    {"user", R"(<circle cx="12" cy="8" r="5"/><path d="M20 21a8 8 0 0 0-16 0"/>)"},
    {"lock", R"(<rect x="3" y="11" width="18" height="11" rx="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/>)"},
    {"sync", R"(<path d="M21 12a9 9 0 0 0-15.5-6.2L3 8"/><path d="M3 3v5h5"/><path d="M3 12a9 9 0 0 0 15.5 6.2L21 16"/><path d="M16 16h5v5"/>)"},
    {"fiscal", R"(<path d="M12 2 4 5v6c0 5 3.5 9.5 8 11 4.5-1.5 8-6 8-11V5z"/><path d="m9 12 2 2 4-4"/>)"},
    {"bluetooth", R"(<path d="m7 7 10 10-5 5V2l5 5L7 17"/>)"},
    {"puzzle", R"(<path d="M19.4 14.4a2.5 2.5 0 1 0 0-3.5L18 12V7a1 1 0 0 0-1-1h-5l1.1-1.4a2.5 2.5 0 1 0-3.5 0L11 6H6a1 1 0 0 0-1 1v4l1.4-1.1a2.5 2.5 0 1 1 0 3.5L5 12v5a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-4z"/>)"},
    {"scissors", R"(<circle cx="6" cy="6" r="3"/><circle cx="6" cy="18" r="3"/><path d="M20 4 8.1 15.9"/><path d="M14.5 14.5 20 20"/><path d="M8.1 8.1 12 12"/>)"},
    {"palette", R"(<path d="M12 22a10 10 0 1 1 10-10c0 2.8-2.2 4-4 4h-2a2 2 0 0 0-1.5 3.3A1.7 1.7 0 0 1 12 22z"/><circle cx="7.5" cy="10.5" r="1"/><circle cx="10.5" cy="6.5" r="1"/><circle cx="15.5" cy="7.5" r="1"/>)"},
    {"clock", R"(<circle cx="12" cy="12" r="10"/><path d="M12 6v6l4 2"/>)"},
    {"book-open", R"(<path d="M2 4h6a4 4 0 0 1 4 4v13a3 3 0 0 0-3-3H2z"/><path d="M22 4h-6a4 4 0 0 0-4 4v13a3 3 0 0 1 3-3h7z"/>)"},
    {"chart-column", R"(<path d="M3 3v18h18"/><path d="M8 17v-4"/><path d="M13 17V9"/><path d="M18 17V5"/>)"},
    {"settings", R"(<circle cx="12" cy="12" r="3"/><path d="M12 2v3"/><path d="M12 19v3"/><path d="m4.9 4.9 2.1 2.1"/><path d="m17 17 2.1 2.1"/><path d="M2 12h3"/><path d="M19 12h3"/><path d="m4.9 19.1 2.1-2.1"/><path d="m17 7 2.1-2.1"/>)"},
    {"map-pin", R"(<path d="M20 10c0 6-8 12-8 12S4 16 4 10a8 8 0 0 1 16 0"/><circle cx="12" cy="10" r="3"/>)"},
    {"calculator", R"(<rect x="4" y="2" width="16" height="20" rx="2"/><path d="M8 6h8"/><path d="M8 12h.01"/><path d="M12 12h.01"/><path d="M16 12h.01"/><path d="M8 16h.01"/><path d="M12 16h.01"/><path d="M16 16v2"/>)"},
    {"chef-hat", R"(<path d="M6 13.9A4 4 0 0 1 7.3 6a5 5 0 0 1 9.4 0A4 4 0 0 1 18 13.9V21H6z"/><path d="M6 17h12"/>)"},
    {"utensils-crossed", R"(<path d="m16 2-2.3 2.3a3 3 0 0 0 0 4.2l1.8 1.8a3 3 0 0 0 4.2 0L22 8"/><path d="M15 15 3.3 3.3a4.2 4.2 0 0 0 0 6l7.3 7.3c.7.7 2 .7 2.8 0L15 15"/><path d="m2 22 7-7"/><path d="m22 22-8-8"/>)"},
    {"flag", R"(<path d="M4 22V4"/><path d="M4 15s1-1 4-1 5 2 8 2 4-1 4-1V3s-1 1-4 1-5-2-8-2-4 1-4 1"/>)"},
    {"monitor", R"(<rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8"/><path d="M12 17v4"/>)"},
    {"clipboard-list", R"(<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/><path d="M12 11h4"/><path d="M12 16h4"/><path d="M8 11h.01"/><path d="M8 16h.01"/>)"},
    {"recycle", R"(<path d="M7 19H4.8a1.8 1.8 0 0 1-1.6-2.7L7.2 9"/><path d="M11 19h8.2a1.8 1.8 0 0 0 1.6-2.7l-1.2-2.1"/><path d="m14 16-3 3 3 3"/><path d="M8.3 13.6 7.2 9 2.7 10.1"/><path d="m9.3 5.6 1.1-1.9a1.8 1.8 0 0 1 3.1 0l3.9 6.8"/><path d="m13.4 9.5 4.5 1.2 1.2-4.5"/>)"},
    {"shopping-cart", R"(<circle cx="8" cy="21" r="1"/><circle cx="19" cy="21" r="1"/><path d="M2 2h2.5l2.7 12.4a2 2 0 0 0 2 1.6h9.7a2 2 0 0 0 2-1.6L22.5 7H5.1"/>)"},
    {"trash-2", R"(<path d="M3 6h18"/><path d="M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6"/><path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2"/><path d="M10 11v6"/><path d="M14 11v6"/>)"},
    {"plus", R"(<path d="M5 12h14"/><path d="M12 5v14"/>)"},
    {"pencil", R"(<path d="M17 3a2.8 2.8 0 1 1 4 4L7.5 20.5 2 22l1.5-5.5z"/><path d="m15 5 4 4"/>)"},
    {"x", R"(<path d="M18 6 6 18"/><path d="m6 6 12 12"/>)"},
    {"pause", R"(<rect x="6" y="4" width="4" height="16" rx="1"/><rect x="14" y="4" width="4" height="16" rx="1"/>)"},
    {"keyboard", R"(<rect x="2" y="5" width="20" height="14" rx="2"/><path d="M6 9h.01"/><path d="M10 9h.01"/><path d="M14 9h.01"/><path d="M18 9h.01"/><path d="M6 13h.01"/><path d="M18 13h.01"/><path d="M10 13h4"/><path d="M7 16h10"/>)"},
    {"search", R"(<circle cx="11" cy="11" r="8"/><path d="m21 21-4.3-4.3"/>)"},
    {"chevron-up", R"(<path d="m18 15-6-6-6 6"/>)"},
    {"chevron-down", R"(<path d="m6 9 6 6 6-6"/>)"},
    {"check", R"(<path d="M20 6 9 17l-5-5"/>)"},
    {"camera", R"(<path d="M14.5 4h-5L7 7H4a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V9a2 2 0 0 0-2-2h-3z"/><circle cx="12" cy="13" r="3"/>)"},
    {"arrow-up", R"(<path d="m5 12 7-7 7 7"/><path d="M12 19V5"/>)"},
    {"sparkles", R"(<path d="M9.9 2.9 11.5 8l5.1 1.6-5.1 1.6-1.6 5.1-1.6-5.1-5.1-1.6L8.3 8z"/><path d="M19 14v4"/><path d="M17 16h4"/><path d="M5 3v3"/><path d="M3.5 4.5h3"/>)"},
    {"upload", R"(<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m17 8-5-5-5 5"/><path d="M12 3v12"/>)"},
    {"download", R"(<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m7 10 5 5 5-5"/><path d="M12 15V3"/>)"},
    {"landmark", R"(<path d="M3 22h18"/><path d="M6 18v-7"/><path d="M10 18v-7"/><path d="M14 18v-7"/><path d="M18 18v-7"/><path d="M12 2 20 7H4z"/>)"},
    {"scan-barcode", R"(<path d="M3 7V5a2 2 0 0 1 2-2h2"/><path d="M17 3h2a2 2 0 0 1 2 2v2"/><path d="M21 17v2a2 2 0 0 1-2 2h-2"/><path d="M7 21H5a2 2 0 0 1-2-2v-2"/><path d="M8 7v10"/><path d="M12 7v10"/><path d="M17 7v10"/>)"},
    {"log-out", R"(<path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4"/><path d="m16 17 5-5-5-5"/><path d="M21 12H9"/>)"},
    {"filter", R"(<path d="M22 3H2l8 9.5V19l4 2v-8.5z"/>)"},
    {"arrow-left", R"(<path d="m12 19-7-7 7-7"/><path d="M19 12H5"/>)"},
    {"chevron-left", R"(<path d="m15 18-6-6 6-6"/>)"},
    {"chevron-right", R"(<path d="m9 18 6-6-6-6"/>)"},
    {"rotate-ccw", R"(<path d="M3 12a9 9 0 1 0 9-9 9.8 9.8 0 0 0-6.7 2.7L3 8"/><path d="M3 3v5h5"/>)"},
    {"eye", R"(<path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12"/><circle cx="12" cy="12" r="3"/>)"},
    {"contrast", R"(<circle cx="12" cy="12" r="10"/><path d="M12 18a6 6 0 0 0 0-12z"/>)"},
    {"eye-off", R"(<path d="M10.7 5.1A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-2.2 3.1"/><path d="M6.6 6.6A17 17 0 0 0 2 12s3.5 7 10 7a9.7 9.7 0 0 0 5.4-1.6"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="m2 2 20 20"/>)"},
    {"ellipsis", R"(<circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/><circle cx="5" cy="12" r="1"/>)"},
    {"store", R"(<path d="M3 9 5 3h14l2 6"/><path d="M3 9a3 3 0 0 0 6 0 3 3 0 0 0 6 0 3 3 0 0 0 6 0"/><path d="M5 12v9h14v-9"/><path d="M10 21v-5h4v5"/>)"},
    {"credit-card", R"(<rect x="2" y="5" width="20" height="14" rx="2"/><path d="M2 10h20"/><path d="M6 15h4"/>)"},
    {"folder-input", R"(<path d="M2 9V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.7.9l.8 1.2a2 2 0 0 0 1.7.9H20a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H4a2 2 0 0 1-2-1"/><path d="M2 13h10"/><path d="m9 16 3-3-3-3"/>)"},
    {"hard-drive", R"(<path d="M22 12H2"/><path d="M5.5 5.1 2 12v6a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-6l-3.5-6.9A2 2 0 0 0 16.8 4H7.2a2 2 0 0 0-1.7 1.1"/><path d="M6 16h.01"/><path d="M10 16h.01"/>)"},
    {"gift", R"(<rect x="3" y="8" width="18" height="4" rx="1"/><path d="M12 8v13"/><path d="M19 12v7a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-7"/><path d="M7.5 8a2.5 2.5 0 0 1 0-5C10 3 12 8 12 8s2-5 4.5-5a2.5 2.5 0 0 1 0 5"/>)"},
    {"notice-bell", R"(<path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9"/><path d="M10.3 21a1.94 1.94 0 0 0 3.4 0"/>)"},
    {"notice-empty", R"(<path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9"/><path d="M10.3 21a1.94 1.94 0 0 0 3.4 0"/><path d="m9 11.5 2 2 4-4"/>)"},
    {"notice-info", R"(<circle cx="12" cy="12" r="9.5"/><path d="M12 11v6"/><path d="M12 7.5v.01"/>)"},
    {"notice-important", R"(<path d="M12 3 22 20H2z"/><path d="M12 10v5"/><path d="M12 17.5v.01"/>)"},
    {"notice-critical", R"(<path d="M8 2h8l6 6v8l-6 6H8l-6-6V8z"/><path d="M12 7v6"/><path d="M12 16v.01"/>)"},
    {"notice-building", R"(<path d="M4 21V5l8-2v18"/><path d="M12 9h8v12"/><path d="M2 21h20"/><path d="M7 8v.01"/><path d="M7 12v.01"/><path d="M7 16v.01"/><path d="M16 13v.01"/><path d="M16 17v.01"/>)"},
    {"notice-cv", R"(<rect x="2" y="2" width="20" height="20" rx="5"/><path d="M11 8.5a3.5 3.5 0 1 0 0 7"/><path d="m13 8.5 2 7 2-7"/>)"},
};

// Built by a lambda that runs at compile time, because IconNames hands out a span and needs an
// array of names lying side by side, which the rows of the table do not offer. Being at namespace
// scope, the array lasts for the whole program. The order is that of the table, so the first name
// is "receipt".
constexpr auto kNames = [] {
  // The length comes from the table itself, so the two cannot drift apart when a row is added or
  // removed.
  std::array<std::string_view, std::size(kIcons)> names{};
  // Copies the view and not the characters, so a name in this list and the one in its row share
  // the same literal.
  for (size_t i = 0; i < names.size(); ++i) names[i] = kIcons[i].name;
  return names;
}();

}  // namespace

// Gives the element as plain text, for callers that join it into a larger string. With "x" the
// result is the shared opening tag carrying "x" as its data-icon value, then the two crossing
// strokes, then the closing tag. The returned string is the caller's own and does not depend on
// name staying alive.
std::string iconHTML(std::string_view name) {
  // A plain search from the top, at most one comparison per row. The table is short and fixed, so
  // there is no index to keep in step with it.
  for (const auto& icon : kIcons) {
    if (icon.name != name) continue;
    // The view box matches the 24 by 24 grid of the shapes, and no width or height is given, so
    // the page's styles decide the size; drawn at 48 pixels, a stroke of 2 becomes 4 pixels wide.
    // currentColor makes the icon follow the colour of the text around it. It is hidden from
    // screen readers and kept out of the tab order, so a button showing just an icon needs a label
    // of its own.
    std::string out =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false" data-icon=")";
    // The text above ends inside the open quote of data-icon, so the name must come next. It
    // equals a name from the table at this point, and those hold just letters, digits and hyphens,
    // so escaping leaves it unchanged.
    out += tmpl::HTMLEscapeString(name);
    // Ends the attribute and the opening tag together; the shapes have to follow it to become
    // children and inherit the stroke settings.
    out += "\">";
    // Added as it stands, because it is markup and escaping would show it as text. Table bodies
    // must therefore be well-formed, with every shape closed.
    out += icon.body;
    out += "</svg>";
    return out;
  }
  // An unknown name is no error: the page shows nothing in that place, so a misspelt name goes
  // unnoticed unless someone looks for the missing icon or checks it against IconNames.
  return {};
}

// The same text in the type that templates print without escaping; a plain string would appear on
// the page as visible markup. An unknown name gives an empty value of this type.
tmpl::HTML Icon(std::string_view name) { return tmpl::HTML{iconHTML(name)}; }

// A view of the compile-time array, so the call copies nothing and the result stays valid for the
// life of the program. Callers can read the names but not change them, and get them in table
// order, which is not alphabetical.
std::span<const std::string_view> IconNames() { return kNames; }

}  // namespace cv::render
