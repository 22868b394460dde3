// The screens that ask the till themselves, answered as a full disk answers,
// in a real browser against the real program.
#include <gtest/gtest.h>

#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace full_disk_answers {

TEST(Browser, FullDiskAnswersShowTheStorageText) {
  testsupport::TempDir tmp("browser-full-disk");
  // A table on the plan, two categories to put in order, a customer to erase.
  browsertest::SeedSaleItems(
      tmp.path(),
      {"INSERT INTO tables (id, label, area_zone, seat_count, shape, pos_x, pos_y, created_at, updated_at) VALUES "
       "('t-1', 'Window', 'Hall', 4, 'rect', 250, 250, datetime('now'), datetime('now'))",
       "INSERT INTO categories (id, name, sort_order) VALUES ('cat-hot', 'Hot drinks', 0), ('cat-cake', 'Cakes', 1)",
       "INSERT INTO customers (id, name, phone) VALUES ('cust-rosa', 'Rosa Lind', '0161 496 0000')"});
  browsertest::RunScriptOnProgram(tmp.path(), "full_disk_answers.js");
}

}  // namespace full_disk_answers
}  // namespace cv
