#pragma once

// What the api tests and the program they start afresh agree on: its second
// argument, and the bits of its exit status.
namespace tidelark::testing::tuneprobe {

constexpr const char* tuneArgument = "tune"; // any other: left alone
constexpr int stdinOnDevNull = 1;
constexpr int largeBlockMapped = 2;
constexpr int startFailed = 10;
constexpr int usageFailed = 11;

} // namespace tidelark::testing::tuneprobe
