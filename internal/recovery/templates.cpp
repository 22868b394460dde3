// The two pages of the recovery site. They stand alone: the site serves no
// static files, so styles and the script travel inside the page.
#include <fmt/format.h>

#include "internal/recovery/recovery_internal.h"

namespace cv::recovery {

namespace {

// Goes into the page as a fmt argument, so its single braces need no doubling. The result is still
// template text, so the CSS must not contain two opening braces in a row, which would start a
// template action. Table cells align to start and end and so mirror in a right-to-left page, while
// .detail stays left to right.
constexpr std::string_view kStyle = R"(<style>
*{box-sizing:border-box}
body{margin:0;font-family:system-ui,-apple-system,"Segoe UI","Noto Sans","Noto Sans Arabic",Tahoma,sans-serif;
background:#f3f4f6;color:#1f2937;font-size:18px;line-height:1.5}
main{max-width:46rem;margin:0 auto;padding:2.5rem 1.5rem}
.card{background:#fff;border-radius:14px;box-shadow:0 2px 10px rgba(0,0,0,.08);padding:2rem}
h1{margin:0 0 1rem;font-size:1.75rem}
.message{font-size:1.15rem;margin:0 0 1.25rem}
.detail{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:.9rem;background:#f9fafb;
border:1px solid #e5e7eb;border-radius:8px;padding:.75rem 1rem;white-space:pre-wrap;overflow-wrap:anywhere;
direction:ltr;text-align:left;max-height:12rem;overflow:auto;margin:0 0 1rem}
.ref{margin:0 0 1.5rem;color:#4b5563}
.ref code{font-size:1.05rem;color:#111827;direction:ltr;unicode-bidi:isolate}
.actions{display:flex;flex-wrap:wrap;gap:1rem;align-items:center}
button,.button{display:inline-flex;align-items:center;justify-content:center;min-height:3.25rem;min-width:9rem;
padding:.75rem 1.75rem;border-radius:10px;border:0;font:inherit;font-weight:600;cursor:pointer;text-decoration:none}
button{background:#1d4ed8;color:#fff}
button:disabled{background:#93a3c4;cursor:progress}
.button{background:#e5e7eb;color:#111827}
.banner{background:#fef3c7;border:1px solid #f59e0b;color:#78350f;border-radius:10px;padding:.9rem 1.1rem;
margin:1.5rem 0 1rem}
.card>.banner:first-child{margin-top:0}
.note{color:#4b5563;margin-top:1.5rem}
table{width:100%;border-collapse:collapse;margin-top:1rem}
th,td{padding:.6rem .75rem;border-bottom:1px solid #e5e7eb;text-align:start}
td.num{text-align:end;white-space:nowrap}
</style>)";

// The start of a page up to its card, titled by the template text title.
std::string pageStart(std::string_view name, std::string_view title) {
  // This text is read twice, first by fmt and then by the template engine. Four braces here become
  // two, so the first line comes out as a define action holding name, while a single pair is
  // filled from the arguments. html, body, main and the card div stay open, as does the define:
  // each caller must close them and finish with the end action.
  return fmt::format(R"({{{{define "{}"}}}}<!DOCTYPE html>
<html lang="{{{{locale}}}}" dir="{{{{dir}}}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{} · Corvane</title>
{}
</head>
<body>
<main>
<div class="card">
)",
                     name, title, kStyle);
}

}  // namespace

// The script reads its labels from data attributes, which keeps translation in the markup. After a
// click it posts the retry, ignores whether that succeeded, and polls "/". Any HTTP answer, even
// an error status, reloads the page; only a failed connection counts in failed. Failures 1 to 29
// wait 500 ms each, 30 to 149 wait 2 s, and the 150th gives the button back: about 255 s plus the
// time of the requests. A new click starts the count again from 0.
std::string recoveryPageText() {
  return pageStart("recovery", R"({{T "recovery.title"}})") + R"(<h1>{{T "recovery.title"}}</h1>
<p class="message">{{.Message}}</p>
{{- if .Detail}}
<pre class="detail">{{.Detail}}</pre>
{{- end}}
<p class="ref">{{T "recovery.ref_code"}}: <code>{{.RefCode}}</code></p>
<div class="actions">
<button type="button" id="retry" data-retry="{{T "recovery.retry_button"}}" data-retrying="{{T "recovery.retrying"}}" data-longer="{{T "recovery.taking_longer"}}">{{T "recovery.retry_button"}}</button>
</div>
{{- if .SafeModeAvailable}}
<div class="banner">{{T "recovery.safe_mode_banner"}}</div>
<a class="button" href="/recovery/safe-mode">{{T "recovery.safe_mode_sales_today"}}</a>
{{- else if .SafeModeElsewhere}}
<p class="note">{{T "recovery.safe_mode_this_device_only"}}</p>
{{- end}}
</div>
</main>
<script>
(function () {
  var button = document.getElementById("retry");
  var failed = 0;
  function poll() {
    fetch("/", {cache: "no-store"}).then(function () {
      location.reload();
    }, function () {
      failed++;
      if (failed >= 150) {
        button.disabled = false;
        button.textContent = button.dataset.retry;
        return;
      }
      if (failed === 30) button.textContent = button.dataset.longer;
      setTimeout(poll, failed < 30 ? 500 : 2000);
    });
  }
  button.addEventListener("click", function () {
    button.disabled = true;
    button.textContent = button.dataset.retrying;
    failed = 0;
    fetch("/api/recovery/retry", {method: "POST"}).catch(function () {}).then(function () {
      setTimeout(poll, 500);
    });
  });
})();
</script>
</body>
</html>
{{end}})";
}

// Needs no script: the rows are rendered from .Entries, and an empty list leaves just the table
// head. The bdi elements keep receipt numbers and times from being reordered in a right-to-left
// page.
std::string safeModePageText() {
  // The banner comes first in the card, where the style sheet drops its top margin.
  return pageStart("safemode", R"({{T "recovery.safe_mode_sales_today"}})") + R"(<div class="banner">{{T "recovery.safe_mode_banner"}}</div>
<h1>{{T "recovery.safe_mode_sales_today"}}</h1>
<div class="actions">
<a class="button" href="/">{{T "recovery.title"}}</a>
<a class="button" href="/recovery/safe-mode/export.csv">{{T "recovery.safe_mode_export"}}</a>
</div>
<table>
<thead><tr><th>{{T "recovery.safe_mode_col_receipt"}}</th><th>{{T "recovery.safe_mode_col_total"}}</th><th>{{T "recovery.safe_mode_col_time"}}</th></tr></thead>
<tbody>
{{- range .Entries}}
<tr><td><bdi dir="ltr">{{.ReceiptNo}}</bdi></td><td class="num">{{money .Total}}</td><td><bdi>{{.CreatedAt}}</bdi></td></tr>
{{- end}}
</tbody>
</table>
</div>
</main>
</body>
</html>
{{end}})";
}

}  // namespace cv::recovery
