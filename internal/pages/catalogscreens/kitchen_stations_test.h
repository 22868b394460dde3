#pragma once
// Test support for the catalogue screens' kitchen routing: two stations, a
// printing "Grill" and a switched-off display "Bar". Header-only.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/kitchen/station_repo.h"

namespace cv::pages::catalogscreens {

struct grillAndBar {
  std::string grill, bar;
};

inline grillAndBar MakeGrillAndBar(const Context& ctx, db::DB& db) {
  cv::kitchen::StationRepo repo;
  auto grill = repo.CreateKitchenStation(ctx, db, "Grill", "printer", "192.168.1.60:9100");
  auto bar = repo.CreateKitchenStation(ctx, db, "Bar", "display", "");
  EXPECT_TRUE(grill && bar);
  if (bar) {
    EXPECT_TRUE(repo.SetKitchenStationEnabled(ctx, db, *bar, false));
  }
  return {grill.value_or(""), bar.value_or("")};
}

}  // namespace cv::pages::catalogscreens
