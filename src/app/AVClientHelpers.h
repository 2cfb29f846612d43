// Pure helpers of the controller dialog: the sound level its meter shows and the name of
// the recording of a connection. No state, no window; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// 10 log10 of the mean square of every eighth 16-bit sample, 0..100 (0 for silence and
// for fewer than two bytes).
int SoundLevel(const uint8_t* pcm, int len);

// The recording's file name for a local time: "YYYY-MM-DD_hh-mm-ss.ts".
std::string RecordingFileName(time_t localTime);
