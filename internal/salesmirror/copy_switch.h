#pragma once
// Whether this till keeps the shop's sales copy going: switched on for the
// shop ("sales_mirror.enabled"), and not switched off on this till
// ("sync.sales_mirror_off") nor in its environment (CV_SALES_MIRROR=off).
// The pull of the copy, its feed and the day closes a till sends its main
// till all ask here. Reads only; safe from any thread.

#include "internal/base/context.h"

namespace cv::db {
class Querier;
}

namespace cv::salesmirror {

// "CV_SALES_MIRROR" is "off" in this process's environment.
bool CopyOffInEnvironment();
// Switched off on this till: in its environment or by its own setting.
bool CopyOffHere(const Context& ctx, db::Querier& q);
// On for the shop and not switched off here.
bool CopyOn(const Context& ctx, db::Querier& q);

}  // namespace cv::salesmirror
