// The format that the loopback capture delivers, and the callback that receives it.
#pragma once

#include <cstdint>

struct AudioCaptureFormat {
    uint32_t sampleRate = 0;     // Hz
    uint32_t bitsPerSample = 0;  // only 16 is produced
    uint32_t channels = 0;       // only 2 is produced
    uint32_t chunkBytes = 0;     // size of every chunk handed to the callback
};

// Called on the capture thread with exactly one chunk of interleaved signed 16-bit
// little-endian PCM. The chunk is freed when the callback returns: copy what is kept.
typedef void (*AudioCollectCallback)(uint8_t* data, int len, void* user);
