// AAC-LC encoder and decoder with fixed settings: 44100 Hz, two channels, 16-bit PCM,
// 56 kbit/s, ADTS framing.
#pragma once

#include <cstdint>

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include "QvOwner.h"

// Receives the PCM of one decoded frame: (owner, stream index, PCM, length in bytes).
typedef void (*AacDecodeOutFunc)(void* owner, int streamIndex, const uint8_t* pcm, int len);

class CQvAudioFdkAac {
public:
    enum {
        DECODE_ROOM = 16384,
        OUT_BUF_SIZE = 20480,
        CONFIG_SIZE = 64,
        // A record: 2-byte length plus at most a 7-byte ADTS header and 6144 bits per channel.
        MAX_RECORD = 2 + 7 + 1536,
    };

    CQvAudioFdkAac();
    virtual ~CQvAudioFdkAac();
    CQvAudioFdkAac(const CQvAudioFdkAac&) = delete;
    CQvAudioFdkAac& operator=(const CQvAudioFdkAac&) = delete;

    // Opens the decoder, then the encoder, then the output buffers. 1 on success.
    int Open();
    // Encodes a whole number of frames (FrameBytes() each) of interleaved stereo PCM into a
    // run of records (16-bit little-endian length L, then L bytes of one ADTS frame).
    // Number of records, 0 on refusal or failure; *outLen = bytes of records written.
    // Output that would not fit outCapacity is refused rather than written.
    int Encode(const uint8_t* pcm, int len, uint8_t* out, int outCapacity, int* outLen);
    // Decodes one ADTS frame and hands its PCM (possibly 0 bytes while the decoder fills)
    // to cb. False on a decode error, in which case cb is not called.
    bool Decode(AacDecodeOutFunc cb, void* owner, const uint8_t* frame, int len, int streamIndex);
    // Decodes one ADTS frame into the caller's buffer. 1 on success (*outLen may be 0).
    int DecodeTo(const uint8_t* frame, int len, uint8_t* out, int outCapacity, int* outLen);
    void Close();
    void CloseDecoder();

    int GetAudioSpecificConfig(uint8_t* buf, int bufSize);
    // Reads an ADTS header: 1 when it is a supported one (mono or stereo, known rate).
    static int ParseAdtsHeader(const uint8_t* frame, int len, int* channels, int* sampleRate,
                               int* bitsPerSample);
    void GetFormat(int* sampleRate, int* bitsPerSample, int* channels) const;
    uint32_t FrameBytes() const { return m_unFrameBytes; }

private:
    int mfDecOpen();
    int mfEncOpen();
    // Encodes one frame of m_unFrameBytes bytes to `dst` (room bytes); bytes written or -1.
    int mfEncode(const uint8_t* pcm, uint8_t* dst, int room);
    // Decodes one frame into m_pPcmOut; the PCM length or -1.
    int mfDecode(const uint8_t* frame, int len);
    void ReleaseAll();

    HANDLE_AACENCODER m_hEncoder;
    HANDLE_AACDECODER m_hDecoder;
    uint32_t m_unFrameBytes;
    QvMallocPtr<uint8_t> m_pEncIn;
    uint32_t m_unDecodeRoom;
    QvMallocPtr<uint8_t> m_pDecodeBuf;
    QvMallocPtr<uint8_t> m_pPcmOut;
    QvMallocPtr<uint8_t> m_pEncOut;
    uint8_t m_aConfig[CONFIG_SIZE];
    uint32_t m_unConfigSize;
    uint8_t m_ucAacType;
    uint32_t m_unChannels;
    uint32_t m_unBitsPerSample;
    uint32_t m_unSampleRate;
};
