#pragma once
// The journal push of a till that follows a main till, woken at once after
// anything that changes what the main till must count: a sale, a return, a
// void. Until it arrives there, the main till's journal, X and close do not
// show it, and its refunds and voids read the sale without it. Never blocks;
// wakes that come while a push runs are folded into one.

namespace cv::pages::checkout {

void wakeJournalPush();

}  // namespace cv::pages::checkout
