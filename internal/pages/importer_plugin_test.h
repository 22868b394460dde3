#pragma once
// Test support: the C source of an importer plug-in (compiled at test time
// with wasm::testing::WasiC) for the tests that import through plug-ins on
// the real server and in a real browser.

namespace cv::pages::testing {

// An importer of another till system and of that system's exported files. The
// account ("shop") holds two good products and one with a negative price; an
// export is a CSV of "id,name,price" lines under a header row; "locked"
// declines with a reason that carries markup.
inline constexpr const char* kCatalogImporter = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(import_file_read) int import_file_read(int, char*, int);
CV(import_rows_submit) int import_rows_submit(const char*, int);

static char in[1 << 16];
static char file[1 << 16];
static char body[1 << 17];

static int submit(const char *s) { return import_rows_submit(s, (int)strlen(s)); }

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (strstr(in, "\"entry_key\":\"locked\"")) {
    puts("{\"ok\":false,\"error\":\"<b>account locked</b>\"}");
    return 0;
  }
  if (strstr(in, "\"entry_key\":\"shop\"")) {
    submit("{\"entity\":\"items\",\"rows\":["
           "{\"external_id\":\"A1\",\"name\":\"Cola\",\"price_minor\":150,\"barcode\":\"4006381333931\","
           "\"category_path\":[\"Drinks\"],\"vat_rate_bp\":1900,\"stock_qty\":12},"
           "{\"external_id\":\"A2\",\"name\":\"Tea\",\"price_minor\":90},"
           "{\"external_id\":\"A3\",\"name\":\"Broken\",\"price_minor\":-5}]}");
    puts("{\"ok\":true,\"message\":\"3 products read\"}");
    return 0;
  }
  const char *fh = strstr(in, "\"file_handle\":");
  if (!fh) { puts("{\"ok\":false}"); return 0; }
  int h = atoi(fh + 14), len = 0;
  for (;;) {
    int got = import_file_read(h, file + len, (int)sizeof file - 1 - len);
    if (got <= 0) break;
    len += got;
  }
  file[len] = 0;
  strcpy(body, "{\"entity\":\"items\",\"rows\":[");
  int rows = 0;
  char *line = strchr(file, '\n');
  while (line && *++line) {
    char id[64], name[64];
    int price;
    if (sscanf(line, "%63[^,],%63[^,],%d", id, name, &price) == 3) {
      sprintf(body + strlen(body), "%s{\"external_id\":\"%s\",\"name\":\"%s\",\"price_minor\":%d}",
              rows++ ? "," : "", id, name, price);
    }
    line = strchr(line, '\n');
  }
  strcat(body, "]}");
  submit(body);
  printf("{\"ok\":true,\"message\":\"%d rows in the export\"}", rows);
  return 0;
}
)";

}  // namespace cv::pages::testing
