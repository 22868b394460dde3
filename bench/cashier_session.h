#pragma once
// A cashier ("ana", PIN 1111) signed in on the auth service of a benchmark's
// till, and the headers the sale screen sends with that session.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/auth/pin.h"
#include "internal/auth/service.h"
#include "internal/base/context.h"

namespace cv::benchsupport {

// The sale screen's form headers for a new cashier's session; none (the
// benchmark stopped) when the cashier could not be made or sign in.
inline std::optional<std::vector<std::string>> CashierScreenHeaders(benchmark::State& state, auth::Service& svc) {
  Context ctx;
  auto& repo = svc.Repo();
  auto user = repo.CreateUser(ctx, repo.handle(), "ana", "Ana", "cashier");
  if (!user || !repo.SetUserPIN(ctx, repo.handle(), *user, *auth::HashPIN("1111"))) {
    state.SkipWithError("no cashier");
    return std::nullopt;
  }
  auto login = svc.Login(ctx, "1111");
  if (!login) {
    state.SkipWithError("no session");
    return std::nullopt;
  }
  return std::vector<std::string>{"Cookie: cv_session=" + login->token,
                                  "Content-Type: application/x-www-form-urlencoded", "HX-Request: true"};
}

}  // namespace cv::benchsupport
