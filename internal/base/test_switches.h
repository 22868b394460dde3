#pragma once
// Switches only a test build has (CMake option CV_TEST_SWITCHES, off in
// release packaging): the fleet's soak test shortens the tills' sync loops
// and stops a till at named points of its work, as a power cut would, the
// memory benchmark shortens the idle shed's period, and the window test the
// desktop shell's wait for a till server it cannot reach, and the full-disk
// harness holds a till at a named point. In a
// release build both are inert whatever the environment says.

#include <chrono>
#include <string_view>

namespace cv {

// The loop interval d, multiplied by CV_TEST_SYNC_INTERVAL_SCALE (a factor
// in (0, 1]) in a test build; never below 200 ms.
std::chrono::nanoseconds SyncInterval(std::chrono::nanoseconds d);

// The idle shed's period d, or CV_TEST_IDLE_SHED_SECONDS (whole seconds, 1
// to d) in a test build: the memory benchmark watches a quiet till give back
// what it took without waiting minutes for each quiet spell.
std::chrono::nanoseconds IdleShedPeriod(std::chrono::nanoseconds d);

// How long the desktop shell waits for a till server it cannot reach before
// it leaves a window mode that hides the desktop: d, or
// CV_TEST_SHELL_UNREACHABLE_SECONDS (whole seconds, 1 to d) in a test build,
// so that the window test meets the fallback without waiting a minute.
std::chrono::nanoseconds ShellUnreachableAfter(std::chrono::nanoseconds d);

// Kills this process with SIGKILL at the n-th pass of the point that
// CV_FAULT_POINT names as "name:n" (n from 1), in a test build.
void FaultPoint(std::string_view name);

// Holds this thread at the n-th pass of the point that CV_PAUSE_POINT names
// as "name:n", in a test build: it makes the file CV_PAUSE_FILE names and
// goes on once the harness removed it, so a harness can change the world
// (fill the disk, say) exactly there.
void PausePoint(std::string_view name);

}  // namespace cv
