/*
 * Captures sound from the sound server's default device of the kind m_bType selects. CaptureCreate
 * connects, looks up the device, keeps its rate and channel count with a 16-bit sample format,
 * opens the conversion to the caller's channels and rate, then creates, waits for and starts the
 * record stream. After that a caller waits with WaitTick, sizes the data with GetNextPacketSize
 * and takes it with GetBuffer, which holds one peeked packet across calls until it is converted.
 * CaptureCreate's failures leave text in m_strError; CaptureClose resets everything, and the
 * destructor calls it.
 */
#include "WSAPICaptureRender.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log4z.h"

CWSAPICaptureRender::CWSAPICaptureRender()
    : m_bType(TYPE_SPEAKER),
      m_hnsDefaultDevicePeriod(0),
      m_nOutputLen(0),
      m_pOutputBuf(static_cast<uint8_t*>(calloc(kOutputCapacity, 1))),
      m_bStarted(0),
      m_nOutputCapacity(kOutputCapacity),
      m_bConnected(false),
      m_pPacket(nullptr),
      m_nPacketBytes(0),
      m_nPacketDone(0),
      m_bHolding(false) {}

CWSAPICaptureRender::~CWSAPICaptureRender() {
    CaptureClose();
    free(m_pOutputBuf);
    m_ConversionStreamFFmpeg.Close();
}

int CWSAPICaptureRender::AdjustFormatTo16Bits(QvPulseSampleSpec* spec) {
    // The server converts any of its sample formats to 16-bit for a record stream, so
    // every valid format is accepted; the rate and the channel count stay.
    if (!spec) return 0;
    if (!QvPulseSampleSpecValid(*spec)) {
        LOGI("AdjustFormatTo16Bits failed! unsupport format:%d", spec->format);
        return 0;
    }
    spec->format = QvPulseFormatS16();
    return 1;
}

void CWSAPICaptureRender::Fail(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_strError = text;
}

bool CWSAPICaptureRender::GetDefaultDevice(int type) {
    m_strSource.clear();
    // A failed connection is closed here; when no default device is found, the connection stays
    // open, with m_bConnected set, until CaptureClose.
    int err = m_pulse.Connect(kServerTimeoutMs);
    if (err != 0) {
        Fail("GetDefaultDevice failed:%d return:%d! bType:%d", errno, err, type);
        m_pulse.Close();
        return false;
    }
    m_bConnected = true;
    m_strSource = m_pulse.DefaultDevice(type == TYPE_SPEAKER, kServerTimeoutMs);
    if (m_strSource.empty()) {
        Fail("GetDefaultDevice failed! bType:%d", type);
        return false;
    }
    return true;
}

bool CWSAPICaptureRender::CaptureCreate(const AudioCaptureFormat& format) {
    // Cleared so that a success leaves no message and a failure leaves only its own.
    m_strError.clear();
    if (!GetDefaultDevice(m_bType)) return false;

    std::string source;
    QvPulseSampleSpec spec;
    if (!m_pulse.DeviceInfo(m_strSource, m_bType == TYPE_SPEAKER, source, spec, kServerTimeoutMs)) {
        Fail("Device Activate failed! bType:%d", m_bType);
        return false;
    }
    m_hnsDefaultDevicePeriod = kDefaultDevicePeriod;
    if (spec.rate == 0 || spec.channels == 0) {
        Fail("GetMixFormat failed! bType:%d", m_bType);
        return false;
    }
    m_mixFormat = spec;
    if (!AdjustFormatTo16Bits(&m_mixFormat)) {
        Fail("AdjustFormatTo16Bits failed! bType:%d", m_bType);
        return false;
    }

    if (!m_ConversionStreamFFmpeg.OpenStream((int)m_mixFormat.channels, (int)m_mixFormat.rate,
                                             (int)format.channels, (int)format.sampleRate)) {
        Fail("m_ConversionStreamFFmpeg.OpenStream failed!! with params: IN:%d-%d OUT:%d-%d",
             (int)m_mixFormat.channels, (int)m_mixFormat.rate, (int)format.channels, (int)format.sampleRate);
        return false;
    }
    if (!m_pulse.CreateRecord(source, m_mixFormat.rate, m_mixFormat.channels,
                              (uint32_t)(m_hnsDefaultDevicePeriod / 10))) {
        Fail("CaptureCreate Initialize failed! bType:%d", m_bType);
        return false;
    }
    if (!m_pulse.WaitReady(kServerTimeoutMs)) {
        Fail("CaptureCreate GetService failed! bType:%d", m_bType);
        return false;
    }
    if (!m_pulse.Start(kServerTimeoutMs)) {
        Fail("CaptureCreate Start failed! bType:%d", m_bType);
        return false;
    }
    // These gate the read methods; the packet state is reset so that no packet is kept from an
    // earlier stream.
    m_bStarted = 1;
    m_pPacket = nullptr;
    m_bHolding = false;
    return true;
}

bool CWSAPICaptureRender::WaitTick(unsigned timeoutMs) { return m_pulse.Iterate(timeoutMs); }

bool CWSAPICaptureRender::GetNextPacketSize(uint32_t& frames) {
    frames = 0;
    if (!m_bStarted || BlockAlign() == 0) return false;
    if (m_bHolding) {
        // While a packet is held, its whole frames left are counted without asking the server:
        // 4000 bytes with 3840 done and 4-byte frames give 40.
        frames = (uint32_t)((m_nPacketBytes - m_nPacketDone) / BlockAlign());
        if (frames) return true;
    }
    size_t bytes = 0;
    if (!m_pulse.ReadableBytes(bytes)) return false;
    // A trailing part of a frame counts as one, so that it gets taken and dropped.
    frames = (uint32_t)((bytes + BlockAlign() - 1) / BlockAlign());
    return true;
}

bool CWSAPICaptureRender::GetBuffer() {
    m_nOutputLen = 0;
    if (!m_bStarted || !m_pOutputBuf) return false;
    const uint32_t align = BlockAlign();

    if (!m_bHolding) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (!m_pulse.Peek(&data, &bytes)) return false;
        if (bytes == 0) return true;  // nothing yet
        if (!data) return m_pulse.Drop();  // a hole in the record stream: nothing to convert
        m_pPacket = static_cast<const uint8_t*>(data);
        m_nPacketBytes = bytes;
        m_nPacketDone = 0;
        m_bHolding = true;
    }

    // A 4096-byte packet of 4-byte frames, with 512 frames fitting the output, is converted in two
    // calls of 512 frames, and the second call drops it.
    size_t leftFrames = (m_nPacketBytes - m_nPacketDone) / align;
    if (leftFrames > 0) {
        // Convert at most what fits the output buffer; the rest of the packet follows
        // in further pieces.
        size_t piece = (size_t)m_ConversionStreamFFmpeg.MaxInputFrames(m_nOutputCapacity);
        if (piece == 0 || piece > leftFrames) piece = leftFrames;
        unsigned int out = m_nOutputCapacity;
        // When the resampling fails, the piece still counts as done and m_nOutputLen stays 0.
        if (m_ConversionStreamFFmpeg.ReSample((int)(piece * align), m_pPacket + m_nPacketDone, m_pOutputBuf, out))
            m_nOutputLen = out;
        m_nPacketDone += piece * align;
    }
    // Less than one frame left, a trailing partial frame included, ends the packet; Drop hands it
    // back to the server and decides the result.
    if (m_nPacketBytes - m_nPacketDone < align) {
        m_bHolding = false;
        m_pPacket = nullptr;
        return m_pulse.Drop();
    }
    return true;
}

void CWSAPICaptureRender::CaptureClose() {
    // The server connection closes first, then the flags and the mix format go back to their start
    // values.
    m_pulse.Close();
    m_bConnected = false;
    m_bStarted = 0;
    m_bHolding = false;
    m_pPacket = nullptr;
    m_mixFormat = QvPulseSampleSpec();
    m_ConversionStreamFFmpeg.Close();
}
