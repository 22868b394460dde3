/*
 * Checks how a signed-in user and a session key are carried on a request, and which roles count as
 * manager class. Values are put on a FakeRequest with WithUser and WithSessionKey and read back
 * through FromContext, UserID and SessionKey, so no server or database takes part. The remaining
 * checks fix the output of DeriveSessionKey and the exact role matching of IsManager.
 */
#include "internal/auth/middleware.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fake_request.h"

namespace cv::auth {
namespace {

using dbtest::FakeRequest;

TEST(SignedInUser, ARequestWithoutOneActsAsSystem) {
  FakeRequest req;
  EXPECT_EQ(FromContext(req), std::nullopt);
  EXPECT_EQ(UserID(req), "system");
  EXPECT_EQ(SessionKey(req), "");
  // A value of the same shape set by other code is not the signed-in user.
  req.SetValue(User{"intruder", "x", "X", "admin"});
  EXPECT_EQ(FromContext(req), std::nullopt);
  EXPECT_EQ(UserID(req), "system");
}

TEST(SignedInUser, TheUserAndSessionKeyTravelWithTheRequest) {
  FakeRequest req;
  User ana{"u-1", "ana", "Ana", "manager"};
  WithUser(req, ana);
  EXPECT_EQ(FromContext(req), ana);
  EXPECT_EQ(UserID(req), "u-1");
  // This second call replaces the user set above. UserID falls back to "system" only when no user
  // is carried, not when the id is empty.
  WithUser(req, User{"", "ghost", "Ghost", "cashier"});
  EXPECT_EQ(UserID(req), "") << "a carried user with an empty id is not the system";

  const std::string token(64, 'a');
  WithSessionKey(req, token);
  EXPECT_EQ(SessionKey(req), DeriveSessionKey(token));
  EXPECT_EQ(SessionKey(req).find(token), std::string::npos) << "never the token itself";
}

TEST(SignedInUser, SessionKeys) {
  // printf '%s' "cv-session-key:abc" | sha256sum, first 32 digits.
  EXPECT_EQ(DeriveSessionKey("abc"), "32389f0ae6d3e304d5013be188a18ba9");
  EXPECT_EQ(DeriveSessionKey("abc"), DeriveSessionKey("abc"));
  EXPECT_NE(DeriveSessionKey("abc"), DeriveSessionKey("abd"));
  // The key stays at 32 characters although the token has 64.
  EXPECT_EQ(DeriveSessionKey(std::string(64, 'f')).size(), 32u);
}

TEST(SignedInUser, OnlyTheThreeExactNamesAreManagerClass) {
  struct Case {
    const char* role;
    bool manager;
  } cases[] = {
      {"manager", true},  {"admin", true},        {"super_admin", true}, {"cashier", false},
      {"Manager", false}, {"super-admin", false}, {"", false},          {"c_manager", false},
      {"admin ", false},
  };
  // The whole name must match, case included: "Manager" and "admin " with its trailing space both
  // fail.
  for (const auto& c : cases) EXPECT_EQ((User{"id", "u", "U", c.role}.IsManager()), c.manager) << c.role;
}

}  // namespace
}  // namespace cv::auth
