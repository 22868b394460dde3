#include "internal/auth/service.h"

namespace cv::auth {

bool User::IsManager() const { return Role == kRoleManager || Role == kRoleAdmin || Role == kRoleSuperAdmin; }

}  // namespace cv::auth
