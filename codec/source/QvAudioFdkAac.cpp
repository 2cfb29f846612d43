/*
 * Wraps the FDK AAC encoder and decoder for 16-bit stereo PCM at 44100 Hz carried as ADTS frames.
 * Open opens the decoder, then the encoder, then the PCM and bitstream output buffers, and any
 * failure on the way goes through ReleaseAll so nothing stays half open. Encode cuts PCM into
 * whole encoder frames and writes each AAC frame behind a two-byte little-endian length. Decoding
 * runs through mfDecode into the decode buffer and m_pPcmOut; Decode hands that to a callback and
 * DecodeTo copies it out. The AudioSpecificConfig is captured when the encoder opens and is
 * cleared by ReleaseAll.
 */
#include "QvAudioFdkAac.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log4z.h"

namespace {

// Indexed by the ADTS sampling-frequency index 0..12; ParseAdtsHeader rejects indices 13 to 15.
const int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

// m_unFrameBytes holds 2048 only until mfEncOpen replaces it with the encoder's frame size. The
// decode buffer is allocated here and ReleaseAll never frees it.
CQvAudioFdkAac::CQvAudioFdkAac()
    : m_hEncoder(nullptr),
      m_hDecoder(nullptr),
      m_unFrameBytes(2048),
      m_unDecodeRoom(DECODE_ROOM),
      m_pDecodeBuf(QvCallocPtr<uint8_t>(DECODE_ROOM)),
      m_aConfig(),
      m_unConfigSize(0),
      m_ucAacType(0),
      m_unChannels(0),
      m_unBitsPerSample(0),
      m_unSampleRate(0) {}

CQvAudioFdkAac::~CQvAudioFdkAac() {
    // Closing here as well keeps an owner that forgot Close from leaking the coders.
    ReleaseAll();
}

int CQvAudioFdkAac::Open() {
    try {
        m_ucAacType = 1;
        m_unChannels = 2;
        m_unBitsPerSample = 16;
        m_unSampleRate = 44100;
        // The decode buffer comes only from the constructor, so if that allocation failed, every
        // Open fails here.
        if (!m_pDecodeBuf) {
            LOGE("CQvAudioFdkAac::Open failed, alloc failed!");
            return 0;
        }
        if (m_hDecoder || m_hEncoder) ReleaseAll();  // a second open starts afresh
        if (!mfDecOpen()) return 0;
        // The decoder is already open at this point and is closed again, so a failed encoder
        // leaves neither coder open.
        if (!mfEncOpen()) {
            CloseDecoder();
            return 0;
        }
        m_pPcmOut = QvCallocPtr<uint8_t>(OUT_BUF_SIZE);
        // The second buffer is tried only if the first was allocated; if either is null,
        // everything is released.
        if (m_pPcmOut) m_pEncOut = QvCallocPtr<uint8_t>(OUT_BUF_SIZE);
        if (!m_pPcmOut || !m_pEncOut) {
            LOGE("CQvAudioFdkAac::Open failed, alloc failed!");
            ReleaseAll();
            return 0;
        }
        return 1;
    } catch (...) {
        LOGE("CQvAudioFdkAac::Open failed, something error happened!");
        ReleaseAll();
        return 0;
    }
}

int CQvAudioFdkAac::mfDecOpen() {
    m_hDecoder = aacDecoder_Open(TT_MP4_ADTS, 1);
    if (!m_hDecoder) {
        LOGE("mfDecOpen failed aacDecoder_Open failed!");
        return 0;
    }
    return 1;
}

int CQvAudioFdkAac::mfEncOpen() {
    HANDLE_AACENCODER h = nullptr;
    // Asks for an encoder instance that handles up to two channels.
    if (aacEncOpen(&h, 0, 2) != AACENC_OK) {
        LOGE("aacEncOpen failed!");
        return 0;
    }
    static const struct {
        AACENC_PARAM id;
        UINT value;
    } kParams[] = {
        {AACENC_AOT, 2},             // MPEG-4 AAC-LC
        {AACENC_SBR_MODE, 1},
        {AACENC_SAMPLERATE, 44100},
        {AACENC_CHANNELMODE, 2},     // two channels
        {AACENC_CHANNELORDER, 0},    // MPEG order
        {AACENC_BITRATE, 56000},
        {AACENC_TRANSMUX, 2},        // ADTS
        {AACENC_AFTERBURNER, 0},
    };
    // The first parameter the encoder rejects closes the handle, and m_hEncoder stays null.
    for (const auto& p : kParams) {
        if (aacEncoder_SetParam(h, p.id, p.value) != AACENC_OK) {
            LOGE("aacEncoder_SetParam failed!");
            aacEncClose(&h);
            return 0;
        }
    }
    // A call with no buffers makes the encoder apply the parameters set above; aacEncInfo relies
    // on this.
    if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        LOGE("aacEncEncode failed!");
        aacEncClose(&h);
        return 0;
    }
    AACENC_InfoStruct info;
    std::memset(&info, 0, sizeof(info));
    if (aacEncInfo(h, &info) != AACENC_OK) {
        LOGE("aacEncInfo failed!");
        aacEncClose(&h);
        return 0;
    }
    // frameLength is samples per channel, times two channels of two bytes each; a frameLength of
    // 1024 gives 4096 bytes per Encode step.
    const uint32_t frameBytes = info.frameLength * 4;
    m_pEncIn = QvCallocPtr<uint8_t>(frameBytes);
    if (!m_pEncIn) {
        LOGE("CQvAudioFdkAac::Open failed, alloc failed!");
        aacEncClose(&h);
        return 0;
    }
    m_hEncoder = h;
    m_unFrameBytes = frameBytes;
    std::memcpy(m_aConfig, info.confBuf, sizeof(m_aConfig));
    // The whole array is copied, but the size is clamped, so GetAudioSpecificConfig never reads
    // past m_aConfig.
    m_unConfigSize = info.confSize > sizeof(m_aConfig) ? sizeof(m_aConfig) : info.confSize;
    return 1;
}

int CQvAudioFdkAac::Encode(const uint8_t* pcm, int len, uint8_t* out, int outCapacity, int* outLen) {
    if (!m_hEncoder || !m_pEncIn || !m_pEncOut) {
        LOGE("aacEncEncode mfEncode failed!");
        return 0;
    }
    // len must be a whole number of encoder frames. A len of 0 passes this check, encodes nothing
    // and returns 0, the same value as a failure.
    if (len < 0 || (len > 0 && (!pcm || !out)) || static_cast<uint32_t>(len) % m_unFrameBytes != 0) {
        LOGE("aacEncEncode sample size:%d not support!", len);
        return 0;
    }
    const int frames = static_cast<int>(static_cast<uint32_t>(len) / m_unFrameBytes);
    int pos = 0;
    for (int i = 0; i < frames; ++i) {
        // Two bytes of the remaining capacity are kept for the length prefix of this frame.
        const int room = outCapacity - pos - 2;
        const int n = mfEncode(pcm + static_cast<size_t>(i) * m_unFrameBytes, room > 0 ? out + pos + 2 : nullptr,
                               room);
        if (n < 0) {
            LOGE("aacEncEncode mfEncode failed!");
            return 0;
        }
        // The prefix is little-endian: a 371-byte frame is written as 0x73, 0x01, followed by its
        // bytes.
        out[pos] = static_cast<uint8_t>(n & 0xFF);
        out[pos + 1] = static_cast<uint8_t>((n >> 8) & 0xFF);
        pos += 2 + n;
    }
    if (outLen) *outLen = pos;
    return frames;
}

int CQvAudioFdkAac::mfEncode(const uint8_t* pcm, uint8_t* dst, int room) {
    std::memcpy(m_pEncIn.get(), pcm, m_unFrameBytes);
    void* inPtr = m_pEncIn.get();
    INT inId = IN_AUDIO_DATA;
    INT inSize = static_cast<INT>(m_unFrameBytes);
    INT inElSize = 2;
    AACENC_BufDesc inDesc = {1, &inPtr, &inId, &inSize, &inElSize};
    void* outPtr = m_pEncOut.get();
    INT outId = OUT_BITSTREAM_DATA;
    INT outSize = OUT_BUF_SIZE;
    INT outElSize = 1;
    AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outElSize};
    // The sample count covers both channels together, one sample per two bytes.
    AACENC_InArgs inArgs = {static_cast<INT>(m_unFrameBytes / 2), 0};
    AACENC_OutArgs outArgs;
    std::memset(&outArgs, 0, sizeof(outArgs));
    const AACENC_ERROR err = aacEncEncode(m_hEncoder, &inDesc, &outDesc, &inArgs, &outArgs);
    // End of stream counts as success, and its output bytes are still taken.
    if (err != AACENC_OK && err != AACENC_ENCODE_EOF) return -1;
    const int n = outArgs.numOutBytes;
    if (n < 0 || n > OUT_BUF_SIZE) return -1;
    // A frame that does not fit the caller's room fails the whole Encode.
    if (n > room || (n > 0 && !dst) || room < 0) {
        LOGE("AAC output buffer too small:%d for a %d byte frame!", room < 0 ? 0 : room, n);
        return -1;
    }
    if (n > 0) std::memcpy(dst, m_pEncOut.get(), static_cast<size_t>(n));
    return n;
}

// Returns the PCM byte count, 0 when the decoder needs more input before a frame is ready, or -1
// on any error.
int CQvAudioFdkAac::mfDecode(const uint8_t* frame, int len) {
    if (!m_hDecoder || !m_pPcmOut || !frame || len <= 0) return -1;
    UCHAR* in = const_cast<UCHAR*>(frame);
    UINT size = static_cast<UINT>(len);
    UINT valid = size;
    if (aacDecoder_Fill(m_hDecoder, &in, &size, &valid) != AAC_DEC_OK) return -1;
    // The output room is given in INT_PCM samples, not in bytes.
    const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(
        m_hDecoder, reinterpret_cast<INT_PCM*>(m_pDecodeBuf.get()), static_cast<INT>(m_unDecodeRoom / sizeof(INT_PCM)), 0);
    if (err == AAC_DEC_NOT_ENOUGH_BITS) return 0;
    if (err != AAC_DEC_OK) return -1;
    const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
    if (!info || info->sampleRate <= 0) return -1;
    // Frame size times channels times two bytes; for example, 1024 samples in stereo give 4096
    // bytes, and this must fit the decode room.
    const long bytes = static_cast<long>(info->frameSize) * info->numChannels * 2;
    if (bytes < 0 || bytes > static_cast<long>(m_unDecodeRoom)) return -1;
    std::memcpy(m_pPcmOut.get(), m_pDecodeBuf.get(), static_cast<size_t>(bytes));
    return static_cast<int>(bytes);
}

bool CQvAudioFdkAac::Decode(AacDecodeOutFunc cb, void* owner, const uint8_t* frame, int len, int streamIndex) {
    const int n = mfDecode(frame, len);
    if (n < 0) return false;
    // When the decoder still needs more input, n is 0 and the callback still runs, with 0 bytes.
    if (cb) cb(owner, streamIndex, m_pPcmOut.get(), n);
    return true;
}

int CQvAudioFdkAac::DecodeTo(const uint8_t* frame, int len, uint8_t* out, int outCapacity, int* outLen) {
    if (outLen) *outLen = 0;
    const int n = mfDecode(frame, len);
    if (n < 0) return 0;
    // A result too large for out fails without copying anything, and *outLen stays 0.
    if (n > outCapacity || (n > 0 && !out)) {
        LOGE("AAC decode output buffer too small:%d for %d bytes!", outCapacity, n);
        return 0;
    }
    if (n > 0) std::memcpy(out, m_pPcmOut.get(), static_cast<size_t>(n));
    if (outLen) *outLen = n;
    return 1;
}

void CQvAudioFdkAac::CloseDecoder() {
    if (m_hDecoder) {
        aacDecoder_Close(m_hDecoder);
        m_hDecoder = nullptr;
    }
}

// The decode buffer and the format fields survive this, so Open can be called again.
void CQvAudioFdkAac::ReleaseAll() {
    CloseDecoder();
    if (m_hEncoder) aacEncClose(&m_hEncoder);
    m_hEncoder = nullptr;
    m_pEncIn.reset();
    std::memset(m_aConfig, 0, sizeof(m_aConfig));
    m_unConfigSize = 0;
    m_pPcmOut.reset();
    m_pEncOut.reset();
}

void CQvAudioFdkAac::Close() { ReleaseAll(); }

int CQvAudioFdkAac::GetAudioSpecificConfig(uint8_t* buf, int bufSize) {
    // bufSize must be at least CONFIG_SIZE even when the stored config is shorter.
    if (!buf || bufSize < CONFIG_SIZE) {
        LOGE("GetAudioSpecificConfig failed, bufsize:%d is invalid!", bufSize);
        return 0;
    }
    if (!m_hEncoder || m_unConfigSize == 0) {
        LOGE("AAC enc is not invalid when call GetAudioSpecificConfig!");
        return 0;
    }
    std::memcpy(buf, m_aConfig, m_unConfigSize);
    return static_cast<int>(m_unConfigSize);
}

int CQvAudioFdkAac::ParseAdtsHeader(const uint8_t* frame, int len, int* channels, int* sampleRate,
                                    int* bitsPerSample) {
    // At least 8 bytes are required, and the first 12 bits must be the ADTS syncword.
    if (!frame || len < 8) {
        LOGE("Invalid audio adts packet found, len:%d!", len);
        return 0;
    }
    if (frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) {
        LOGE("Invalid audio adts packet found!");
        return 0;
    }
    int ok = 1;
    const int rateIndex = (frame[2] >> 2) & 0x0F;
    int rate = 0;
    if (rateIndex < 13) {
        rate = kAdtsRates[rateIndex];
    } else {
        LOGE("Unsupport audio sample rate with index:%d!", rateIndex);
        ok = 0;
    }
    // The three channel-configuration bits span the lowest bit of byte 2 and the top two bits of
    // byte 3.
    int ch = ((frame[2] & 0x01) << 2) | (frame[3] >> 6);
    if (ch != 1 && ch != 2) {
        LOGE("Unsupport audio channel num:%d!", ch);
        ch = 0;
        ok = 0;
    }
    // Outputs are written even on failure, with rate 0 for a bad index or channels 0 for an
    // unsupported count.
    if (sampleRate) *sampleRate = rate;
    if (channels) *channels = ch;
    if (bitsPerSample) *bitsPerSample = 16;
    return ok;
}

// Reports the format set by Open; the values stay after Close.
void CQvAudioFdkAac::GetFormat(int* sampleRate, int* bitsPerSample, int* channels) const {
    if (sampleRate) *sampleRate = static_cast<int>(m_unSampleRate);
    if (bitsPerSample) *bitsPerSample = static_cast<int>(m_unBitsPerSample);
    if (channels) *channels = static_cast<int>(m_unChannels);
}
