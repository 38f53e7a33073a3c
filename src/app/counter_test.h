// The frame-counter test (--counter-test): counts the foreground app's frames second by
// second from SurfaceFlinger's frame counter and prints them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/analysis.h"

namespace corvane {

class Adb;

// Returns the exit code, 0 or 1.
int counter_test(Adb& adb, int seconds);

// Its pieces, apart for testing. A sample is (time in seconds, frame counter).
// Frames per whole second since the first sample; a difference outside 0..4999 is dropped.
std::map<long long, long long> counter_buckets(const std::vector<CounterSample>& samples);
// "每帧数（每秒）:" and one line per bucket, then min/median/max when there is a bucket.
std::string counter_report(const std::map<long long, long long>& buckets);

}  // namespace corvane
