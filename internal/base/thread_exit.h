#pragma once
// Work a thread does before it reports itself finished. Libraries that keep
// state per thread (the TLS library's random generator and error queue) free
// it on their own only after the thread's body has returned; a thread that
// says it is done before that races a program exiting on its word, which then
// finds that state half freed. Threads that others wait for by a count rather
// than by joining run these hooks last, before they count themselves out.

namespace cv::base {

// Adds fn (at most once; thread-safe). Hooks run in the order they were added.
void AddThreadExitHook(void (*fn)());

// Runs every hook on the calling thread.
void RunThreadExitHooks();

}  // namespace cv::base
